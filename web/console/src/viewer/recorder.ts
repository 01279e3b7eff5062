// Recording the session's picture (and sound, when the format carries it) into a
// file on the technician's computer. The computer is asked first; recording
// starts only once it says the technician may record.
import type { Recording } from "../proto";
import type { RecordingSink } from "./transfers";

export type { RecordingSink } from "./transfers";

export interface RecordingState {
  available: boolean;
  allowed: boolean;
  asking: boolean;
  recorders: string[];
  notShown: boolean;
}

export const DEFAULT_RECORDING_STATE: RecordingState = Object.freeze({ available: false, allowed: false, asking: false, recorders: [], notShown: false }) as RecordingState;

export function recordingStateOf(event: Recording): RecordingState {
  return {
    available: event.available,
    allowed: event.allowed,
    asking: event.asking,
    recorders: [...event.recordingParticipantIds],
    notShown: event.notShown,
  };
}

export type RecordingPhase = { kind: "idle" } | { kind: "asking" } | { kind: "recording"; startedAt: number; bytes: number };

export type RecordingNote = "declined" | "notShown" | "stopped" | "failed" | "notAllowed" | "noMark" | "interrupted";

export const RECORDING_NOTE_KEYS: Readonly<Record<RecordingNote, string>> = {
  declined: "recording.declined",
  notShown: "recording.notShown",
  stopped: "recording.stopped",
  failed: "recording.failed",
  notAllowed: "recording.notAllowed",
  noMark: "recording.noMark",
  interrupted: "recording.interrupted",
};

export interface RecordingFormat {
  mimeType: string;
  extension: "mp4" | "webm";
  sound: boolean;
}

export const RECORDING_FORMATS: readonly RecordingFormat[] = [
  { mimeType: "video/mp4;codecs=avc1,opus", extension: "mp4", sound: true },
  { mimeType: "video/mp4;codecs=avc1,mp4a.40.2", extension: "mp4", sound: true },
  { mimeType: "video/webm;codecs=vp9,opus", extension: "webm", sound: true },
  { mimeType: "video/mp4;codecs=avc1", extension: "mp4", sound: false },
  { mimeType: "video/mp4", extension: "mp4", sound: false },
  { mimeType: "video/webm;codecs=vp9", extension: "webm", sound: false },
  { mimeType: "video/webm", extension: "webm", sound: false },
];

export const VIDEO_BITS_PER_SECOND = 1_000_000;
export const AUDIO_BITS_PER_SECOND = 64_000;
export const SLICE_MS = 1000;

/** The first format the web view's recorder supports. */
export function pickFormat(isTypeSupported: ((type: string) => boolean) | undefined = mediaRecorderSupport()): RecordingFormat | undefined {
  if (!isTypeSupported) return undefined;
  return RECORDING_FORMATS.find((format) => {
    try {
      return isTypeSupported(format.mimeType);
    } catch {
      return false;
    }
  });
}

function mediaRecorderSupport(): ((type: string) => boolean) | undefined {
  const recorder = (globalThis as { MediaRecorder?: { isTypeSupported(type: string): boolean } }).MediaRecorder;
  return recorder ? (type) => recorder.isTypeSupported(type) : undefined;
}

const two = (n: number) => String(n).padStart(2, "0");

export function suggestedRecordingName(at: Date, extension: string): string {
  const date = `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`;
  return `Velmarquin session ${date} ${two(at.getHours())}-${two(at.getMinutes())}.${extension}`;
}

/** "h:mm:ss" from one hour on, else "m:ss". */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// ---- the released flag of every-session recording ----

export const RELEASED_PREFIX = "vq.recording.released.";

export function recordingReleased(sessionId: string, store: Pick<Storage, "getItem"> | undefined = sessionStore()): boolean {
  try {
    return store?.getItem(RELEASED_PREFIX + sessionId) === "1";
  } catch {
    return false;
  }
}

export function releaseRecording(sessionId: string, store: Pick<Storage, "setItem"> | undefined = sessionStore()): void {
  try {
    store?.setItem(RELEASED_PREFIX + sessionId, "1");
  } catch {
    // storage refused: the hold comes back after a reload
  }
}

function sessionStore(): Storage | undefined {
  try {
    return typeof sessionStorage !== "undefined" ? sessionStorage : undefined;
  } catch {
    return undefined;
  }
}

// ---- the mark line ----

export interface RecordingMark {
  who: string;
  organization: string;
  computer: string;
}

const MARK_STRIP = /[\p{Cc}\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/gu;

/** One part of the mark: no control or direction characters, at most 60 characters as a reader counts them. */
export function cleanMarkPart(text: string): string {
  const cleaned = text.replace(MARK_STRIP, "").trim();
  const segmenter = typeof Intl !== "undefined" && "Segmenter" in Intl ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : undefined;
  const clusters = segmenter ? Array.from(segmenter.segment(cleaned), (s) => s.segment) : Array.from(cleaned);
  return clusters.length > 60 ? clusters.slice(0, 60).join("") + "…" : cleaned;
}

export function markTime(at: Date): string {
  const offset = -at.getTimezoneOffset();
  const sign = offset >= 0 ? "+" : "-";
  const abs = Math.abs(offset);
  return (
    `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())} ` +
    `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())} ${sign}${two(Math.floor(abs / 60))}:${two(abs % 60)}`
  );
}

export function markText(mark: RecordingMark, at: Date, byText: (name: string) => string): string {
  const who = cleanMarkPart(mark.who);
  const parts = [who === "" ? "" : byText(who), cleanMarkPart(mark.organization), cleanMarkPart(mark.computer), markTime(at)];
  return parts.filter((p) => p !== "").join(" · ");
}

/** The recorded picture's size: at most 1920 × 1080, even sides, never below 2. */
export function markedSize(width: number, height: number): { width: number; height: number } {
  const factor = Math.min(1, 1920 / width, 1080 / height);
  const side = (n: number) => Math.max(2, Math.floor(Math.floor(n * factor) / 2) * 2);
  return { width: side(width), height: side(height) };
}

// ---- the parts the recorder drives ----

export interface MarkedStreamLike {
  stream: MediaStream;
  stop(): void;
}

export interface SoundMixerLike {
  readonly live: boolean;
  readonly track: MediaStreamTrack | undefined;
  follow(stream: MediaStream | undefined): void;
  close(): void;
}

export interface RecordingWriterLike {
  /** Finishes the file; true when every slice was written and the file closed (or, empty, discarded). */
  stop(): Promise<boolean>;
}

export type MakeRecorder = (
  stream: MediaStream,
  sink: RecordingSink,
  format: RecordingFormat,
  onProgress: (bytes: number) => void,
  onFailed: () => void,
) => RecordingWriterLike;

export interface SessionRecorderOptions {
  ask(on: boolean): boolean;
  show(phase: RecordingPhase, note?: RecordingNote): void;
  makeRecorder: MakeRecorder;
  steadied(stream: MediaStream, mark: RecordingMark | undefined): MarkedStreamLike | undefined;
  /** Puts the recorded tracks together (the web view's MediaStream by default). */
  combine?(video: MediaStream, audio: MediaStreamTrack | undefined): MediaStream;
  /** Called when the technician stopped, or a recording ended with a note that releases the hold. */
  released?(): void;
  now?(): number;
}

interface Chosen {
  sink: RecordingSink;
  format: RecordingFormat;
  mixer: SoundMixerLike | undefined;
  mark: RecordingMark | undefined;
}

function defaultCombine(video: MediaStream, audio: MediaStreamTrack | undefined): MediaStream {
  const tracks = video.getVideoTracks();
  return new MediaStream(audio ? [...tracks, audio] : tracks);
}

export class SessionRecorder {
  private chosenSink: Chosen | undefined;
  private marked: MarkedStreamLike | undefined;
  private writer: RecordingWriterLike | undefined;
  private recording = false;
  private sawAsking = false;
  private soundStream: MediaStream | undefined;
  private phase: RecordingPhase = { kind: "idle" };
  private flushes = 0;
  private generation = 0;

  constructor(private readonly options: SessionRecorderOptions) {}

  /** True while a recording runs or its last slices are still being written. */
  busy(): boolean {
    return this.recording || this.flushes > 0;
  }

  get current(): RecordingPhase {
    return this.phase;
  }

  /** A sink was chosen: ask the computer. */
  chosen(sink: RecordingSink, format: RecordingFormat, mixer?: SoundMixerLike, mark?: RecordingMark): void {
    if (this.chosenSink) {
      void sink.abort().catch(() => undefined);
      mixer?.close();
      return;
    }
    this.chosenSink = { sink, format, mixer, mark };
    mixer?.follow(this.soundStream);
    this.sawAsking = false;
    this.showPhase({ kind: "asking" });
    if (!this.options.ask(true)) this.drop("interrupted");
  }

  /** The computer's recording state, with the main picture stream when there is one. */
  notice(state: RecordingState, mainStream: MediaStream | undefined): void {
    if (this.recording) {
      if (!state.allowed) this.finish("stopped");
      return;
    }
    const chosen = this.chosenSink;
    if (!chosen) {
      // The computer still counts this technician as recording (after a reload, say).
      if (state.allowed) this.options.ask(false);
      return;
    }
    if (state.allowed && mainStream) {
      this.start(chosen, mainStream);
    } else if (state.asking) {
      this.sawAsking = true;
    } else if (state.available) {
      if (this.sawAsking) this.drop(state.notShown ? "notShown" : "declined");
    } else {
      this.drop("notAllowed");
    }
  }

  /** The sound stream the mixer follows (only while the technician may hear). */
  sound(stream: MediaStream | undefined): void {
    this.soundStream = stream;
    this.chosenSink?.mixer?.follow(stream);
  }

  /** The technician's Stop or Cancel. */
  stop(): void {
    this.options.ask(false);
    if (this.recording) {
      this.finish(undefined);
    } else if (this.chosenSink) {
      this.drop(undefined);
    }
  }

  /** The session ended, was refused, or the picture went away. */
  ended(): void {
    if (this.recording) this.finish("interrupted");
    else if (this.chosenSink) this.drop("interrupted");
  }

  private start(chosen: Chosen, mainStream: MediaStream): void {
    const marked = this.options.steadied(mainStream, chosen.mark);
    if (chosen.mark && !marked) {
      this.options.ask(false);
      this.drop("noMark");
      return;
    }
    this.marked = marked;
    const video = marked?.stream ?? mainStream;
    const audio = chosen.format.sound && chosen.mixer?.live ? chosen.mixer.track : undefined;
    const stream = (this.options.combine ?? defaultCombine)(video, audio);
    const startedAt = this.now();
    const generation = ++this.generation;
    this.recording = true;
    this.writer = this.options.makeRecorder(
      stream,
      chosen.sink,
      chosen.format,
      (bytes) => {
        if (this.generation === generation && this.recording) this.showPhase({ kind: "recording", startedAt, bytes });
      },
      () => {
        if (this.generation !== generation || !this.recording) return;
        this.options.ask(false);
        this.finish("failed");
      },
    );
    this.showPhase({ kind: "recording", startedAt, bytes: 0 });
  }

  // Ends a running recording. The note shows at once; if the file then cannot be
  // written whole, "failed" replaces it rather than leaving a cut file looking done.
  private finish(note: RecordingNote | undefined): void {
    const chosen = this.chosenSink;
    const writer = this.writer;
    const marked = this.marked;
    this.chosenSink = undefined;
    this.writer = undefined;
    this.marked = undefined;
    this.recording = false;
    this.showPhase({ kind: "idle" }, note);
    if (note !== "interrupted" && note !== "notShown") this.options.released?.();
    const generation = this.generation;
    this.flushes += 1;
    void (async () => {
      let whole = false;
      try {
        whole = writer ? await writer.stop() : false;
      } catch {
        whole = false;
      }
      this.flushes -= 1;
      chosen?.mixer?.close();
      marked?.stop();
      if (!whole && note !== "failed" && this.generation === generation && this.phase.kind === "idle") {
        this.showPhase({ kind: "idle" }, "failed");
      }
    })();
  }

  private drop(note: RecordingNote | undefined): void {
    const chosen = this.chosenSink;
    this.chosenSink = undefined;
    if (chosen) {
      void chosen.sink.abort().catch(() => undefined);
      chosen.mixer?.close();
    }
    this.showPhase({ kind: "idle" }, note);
    if (note !== undefined && note !== "interrupted" && note !== "notShown") this.options.released?.();
  }

  private showPhase(phase: RecordingPhase, note?: RecordingNote): void {
    this.phase = phase;
    this.options.show(phase, note);
  }

  private now(): number {
    return this.options.now ? this.options.now() : Date.now();
  }
}

// ---- the web view's recorder ----

export interface MediaRecorderLike {
  readonly state: "inactive" | "recording" | "paused";
  ondataavailable: ((event: { data: Blob }) => void) | null;
  onstop: (() => void) | null;
  onerror?: ((event: unknown) => void) | null;
  start(timeslice?: number): void;
  stop(): void;
}

export type MakeMediaRecorder = (stream: MediaStream, options: MediaRecorderOptions) => MediaRecorderLike;

const webMediaRecorder: MakeMediaRecorder = (stream, options) => new MediaRecorder(stream, options) as unknown as MediaRecorderLike;

/** Drives MediaRecorder into a sink: one slice a second, written one after another. */
export class RecordingWriter implements RecordingWriterLike {
  private chain: Promise<void> = Promise.resolve();
  private bytes = 0;
  private failed = false;
  private stopping: Promise<boolean> | undefined;
  private readonly recorder: MediaRecorderLike;
  private stopped: Promise<void>;
  private markStopped: () => void = () => undefined;

  constructor(
    stream: MediaStream,
    private readonly sink: RecordingSink,
    format: RecordingFormat,
    private readonly onProgress: (bytes: number) => void,
    private readonly onFailed: () => void,
    make: MakeMediaRecorder = webMediaRecorder,
  ) {
    this.stopped = new Promise((resolve) => (this.markStopped = resolve));
    this.recorder = make(stream, {
      mimeType: format.mimeType,
      videoBitsPerSecond: VIDEO_BITS_PER_SECOND,
      ...(format.sound ? { audioBitsPerSecond: AUDIO_BITS_PER_SECOND } : {}),
    });
    this.recorder.ondataavailable = (event) => this.slice(event.data);
    this.recorder.onstop = () => this.markStopped();
    this.recorder.start(SLICE_MS);
  }

  private slice(data: Blob): void {
    if (!data || data.size === 0) return;
    this.chain = this.chain.then(async () => {
      if (this.failed) return;
      try {
        const bytes = new Uint8Array(await data.arrayBuffer());
        await this.sink.write(bytes);
        this.bytes += bytes.length;
        this.onProgress(this.bytes);
      } catch {
        this.failed = true;
        this.onFailed();
      }
    });
  }

  stop(): Promise<boolean> {
    this.stopping ??= this.finish();
    return this.stopping;
  }

  private async finish(): Promise<boolean> {
    if (this.recorder.state !== "inactive") {
      try {
        this.recorder.stop();
      } catch {
        this.markStopped();
      }
      await this.stopped;
    }
    // The last slice arrives before the stop event; wait until it is written too.
    await this.chain;
    try {
      if (this.bytes > 0) await this.sink.close();
      else await this.sink.abort();
    } catch {
      return false;
    }
    return !this.failed;
  }
}

// ---- the sound track ----

/** An audio track that always carries something: silence, or the computer's sound while it may be heard. */
export class SoundMixer implements SoundMixerLike {
  readonly context: AudioContext | undefined;
  private readonly destination: MediaStreamAudioDestinationNode | undefined;
  private silence: ConstantSourceNode | undefined;
  private source: MediaStreamAudioSourceNode | undefined;

  constructor() {
    try {
      this.context = new AudioContext();
      this.destination = this.context.createMediaStreamDestination();
      this.silence = this.context.createConstantSource();
      this.silence.offset.value = 0;
      this.silence.connect(this.destination);
      this.silence.start();
    } catch {
      this.context = undefined;
      this.destination = undefined;
    }
  }

  get live(): boolean {
    return this.context?.state === "running";
  }

  get track(): MediaStreamTrack | undefined {
    return this.destination?.stream.getAudioTracks()[0];
  }

  follow(stream: MediaStream | undefined): void {
    try {
      this.source?.disconnect();
    } catch {
      // already disconnected
    }
    this.source = undefined;
    if (!stream || !this.context || !this.destination || stream.getAudioTracks().length === 0) return;
    try {
      this.source = this.context.createMediaStreamSource(stream);
      this.source.connect(this.destination);
    } catch {
      this.source = undefined;
    }
  }

  close(): void {
    this.follow(undefined);
    try {
      this.silence?.stop();
    } catch {
      // never started
    }
    this.silence = undefined;
    void this.context?.close().catch(() => undefined);
  }
}

/** A mixer, or none when the web view gives it no track. */
export function makeSoundMixer(): SoundMixer | undefined {
  try {
    const mixer = new SoundMixer();
    if (mixer.track) {
      void mixer.context?.resume().catch(() => undefined);
      return mixer;
    }
    mixer.close();
  } catch {
    // no audio context
  }
  return undefined;
}
