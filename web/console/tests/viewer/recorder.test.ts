// The recorder's conversation with the computer, its phases and notes, and a
// recording that is finished whole or reported as failed, never cut silently.
import { describe, expect, it } from "vitest";

import {
  cleanMarkPart,
  formatElapsed,
  markedSize,
  markText,
  markTime,
  pickFormat,
  RecordingWriter,
  SessionRecorder,
  suggestedRecordingName,
  type MediaRecorderLike,
  type RecordingFormat,
  type RecordingNote,
  type RecordingPhase,
  type RecordingState,
  type RecordingWriterLike,
  type SoundMixerLike,
} from "../../src/viewer/recorder";
import { beginRecording } from "../../src/viewer/recorder-start";
import type { RecordingSink } from "../../src/viewer/transfers";

const R = (over: Partial<RecordingState>): RecordingState => ({ available: true, allowed: false, asking: false, recorders: [], notShown: false, ...over });
const FORMAT: RecordingFormat = { mimeType: "video/webm;codecs=vp9,opus", extension: "webm", sound: true };
const STREAM = { id: "main" } as unknown as MediaStream;
const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

class Sink implements RecordingSink {
  log: string[] = [];
  failWrite = false;
  failClose = false;
  async write(bytes: Uint8Array) {
    if (this.failWrite) throw new Error("io");
    this.log.push(`write ${bytes.length}`);
  }
  async close() {
    if (this.failClose) throw new Error("io");
    this.log.push("close");
  }
  async abort() {
    this.log.push("abort");
  }
}

function setup(options: { ask?: boolean; steadied?: boolean; writerResult?: boolean } = {}) {
  const asks: boolean[] = [];
  const shown: [RecordingPhase["kind"], RecordingNote | undefined][] = [];
  const writers: { stream: MediaStream; progress(bytes: number): void; failed(): void; stops: number; finish(ok: boolean): void }[] = [];
  let released = 0;
  const recorder = new SessionRecorder({
    ask: (on) => (asks.push(on), options.ask ?? true),
    show: (phase, note) => shown.push([phase.kind, note]),
    makeRecorder: (stream, _sink, _format, onProgress, onFailed) => {
      let finish: (ok: boolean) => void = () => undefined;
      const done = new Promise<boolean>((resolve) => (finish = resolve));
      const w = { stream, progress: onProgress, failed: onFailed, stops: 0, finish };
      writers.push(w);
      return { stop: () => (w.stops++, done) } satisfies RecordingWriterLike;
    },
    steadied: (stream, mark) => (options.steadied === false && mark ? undefined : { stream, stop: () => undefined }),
    combine: (video) => video,
    released: () => released++,
    now: () => 5000,
  });
  return { recorder, asks, shown, writers, released: () => released };
}

const mixer = (): SoundMixerLike & { closed: boolean; following: MediaStream | undefined } => ({
  live: true,
  track: undefined,
  closed: false,
  following: undefined,
  follow(stream) {
    this.following = stream;
  },
  close() {
    this.closed = true;
  },
});

describe("SessionRecorder", () => {
  it("starts only after the computer allows it", () => {
    const { recorder, asks, shown, writers } = setup();
    recorder.chosen(new Sink(), FORMAT);
    expect(asks).toEqual([true]);
    expect(shown).toEqual([["asking", undefined]]);
    recorder.notice(R({ asking: true }), STREAM);
    recorder.notice(R({ allowed: false, asking: true }), STREAM);
    expect(writers).toHaveLength(0);
    recorder.notice(R({ allowed: true }), STREAM);
    expect(writers).toHaveLength(1);
    expect(shown.at(-1)).toEqual(["recording", undefined]);
    expect(recorder.busy()).toBe(true);
    writers[0].progress(1234);
    expect(shown.at(-1)).toEqual(["recording", undefined]);
  });

  it.each([
    ["declined after the question was seen", [R({ asking: true }), R({})], "declined", 1],
    ["the question timed out unseen", [R({ asking: true }), R({ notShown: true })], "notShown", 0],
    ["recording not available", [R({ available: false })], "notAllowed", 1],
  ] as const)("drops the chosen file when %s", (_what, states, note, releases) => {
    const { recorder, shown, released } = setup();
    const sink = new Sink();
    const m = mixer();
    recorder.chosen(sink, FORMAT, m);
    for (const s of states) recorder.notice(s, STREAM);
    expect(shown.at(-1)).toEqual(["idle", note]);
    expect(sink.log).toEqual(["abort"]);
    expect(m.closed).toBe(true);
    expect(released()).toBe(releases);
  });

  it("ignores a refusal before the question was seen", () => {
    const { recorder, shown } = setup();
    recorder.chosen(new Sink(), FORMAT);
    recorder.notice(R({}), STREAM);
    expect(shown).toEqual([["asking", undefined]]);
  });

  it("drops with interrupted when the question cannot be sent, and aborts a second sink", () => {
    const a = setup({ ask: false });
    const sink = new Sink();
    a.recorder.chosen(sink, FORMAT);
    expect(a.shown.at(-1)).toEqual(["idle", "interrupted"]);
    expect(sink.log).toEqual(["abort"]);

    const b = setup();
    b.recorder.chosen(new Sink(), FORMAT);
    const second = new Sink();
    const m = mixer();
    b.recorder.chosen(second, FORMAT, m);
    expect(second.log).toEqual(["abort"]);
    expect(m.closed).toBe(true);
  });

  it("asks the computer to stop when it still counts the technician as recording after a reload", () => {
    const { recorder, asks } = setup();
    recorder.notice(R({ allowed: true, recorders: ["me"] }), STREAM);
    expect(asks).toEqual([false]);
  });

  it("refuses to record without the mark the organization requires", () => {
    const { recorder, asks, shown, writers } = setup({ steadied: false });
    recorder.chosen(new Sink(), FORMAT, undefined, { who: "T", organization: "O", computer: "C" });
    recorder.notice(R({ allowed: true }), STREAM);
    expect(writers).toHaveLength(0);
    expect(asks).toEqual([true, false]);
    expect(shown.at(-1)).toEqual(["idle", "noMark"]);
  });

  it.each([
    ["the technician stops", (r: SessionRecorder) => r.stop(), undefined, 1],
    ["the computer withdraws", (r: SessionRecorder) => r.notice(R({}), STREAM), "stopped", 1],
    ["the session ends", (r: SessionRecorder) => r.ended(), "interrupted", 0],
  ] as const)("finishes when %s and stays busy until the file is written", async (_what, act, note, releases) => {
    const { recorder, shown, writers, released } = setup();
    recorder.chosen(new Sink(), FORMAT);
    recorder.notice(R({ allowed: true }), STREAM);
    act(recorder);
    expect(shown.at(-1)).toEqual(["idle", note]);
    expect(writers[0].stops).toBe(1);
    expect(released()).toBe(releases);
    expect(recorder.busy()).toBe(true);
    writers[0].finish(true);
    await flush();
    expect(recorder.busy()).toBe(false);
    expect(shown.at(-1)).toEqual(["idle", note]);
  });

  it("reports a recording whose last slices could not be written as failed", async () => {
    const { recorder, shown, writers } = setup();
    recorder.chosen(new Sink(), FORMAT);
    recorder.notice(R({ allowed: true }), STREAM);
    recorder.ended();
    writers[0].finish(false);
    await flush();
    expect(shown.at(-1)).toEqual(["idle", "failed"]);
    expect(recorder.busy()).toBe(false);
  });

  it("a write failure asks to stop and finishes with failed", () => {
    const { recorder, asks, shown, writers } = setup();
    recorder.chosen(new Sink(), FORMAT);
    recorder.notice(R({ allowed: true }), STREAM);
    writers[0].failed();
    expect(asks).toEqual([true, false]);
    expect(shown.at(-1)).toEqual(["idle", "failed"]);
  });

  it("lets the mixer follow the sound stream and closes it after the file is finished", async () => {
    const { recorder, writers } = setup();
    const m = mixer();
    const sound = { id: "sound" } as unknown as MediaStream;
    recorder.sound(sound);
    recorder.chosen(new Sink(), FORMAT, m);
    expect(m.following).toBe(sound);
    recorder.notice(R({ allowed: true }), STREAM);
    recorder.stop();
    expect(m.closed).toBe(false);
    writers[0].finish(true);
    await flush();
    expect(m.closed).toBe(true);
  });
});

class FakeMediaRecorder implements MediaRecorderLike {
  state: "inactive" | "recording" | "paused" = "inactive";
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  timeslice = 0;
  start(timeslice?: number) {
    this.state = "recording";
    this.timeslice = timeslice ?? 0;
  }
  stop() {
    this.state = "inactive";
    // the final slice comes before the stop event, a moment later
    setTimeout(() => {
      this.ondataavailable?.({ data: new Blob([new Uint8Array(7)]) });
      this.onstop?.();
    }, 0);
  }
  emit(n: number) {
    this.ondataavailable?.({ data: new Blob([new Uint8Array(n)]) });
  }
}

describe("RecordingWriter", () => {
  function writer(sink: Sink) {
    let media!: FakeMediaRecorder;
    const progress: number[] = [];
    let failed = 0;
    const w = new RecordingWriter(
      STREAM,
      sink,
      FORMAT,
      (n) => progress.push(n),
      () => failed++,
      () => (media = new FakeMediaRecorder()),
    );
    return { w, media: () => media, progress, failed: () => failed };
  }

  it("writes every slice, the last one included, before closing the file", async () => {
    const sink = new Sink();
    const { w, media, progress } = writer(sink);
    expect(media().timeslice).toBe(1000);
    media().emit(100);
    media().emit(0);
    media().emit(50);
    expect(await w.stop()).toBe(true);
    expect(sink.log).toEqual(["write 100", "write 50", "write 7", "close"]);
    expect(progress).toEqual([100, 150, 157]);
    expect(await w.stop()).toBe(true); // runs once
    expect(sink.log.filter((l) => l === "close")).toHaveLength(1);
  });

  it("discards a recording that wrote nothing", async () => {
    const sink = new Sink();
    const { w, media } = writer(sink);
    media().stop = () => {
      media().state = "inactive";
      setTimeout(() => media().onstop?.(), 0);
    };
    expect(await w.stop()).toBe(true);
    expect(sink.log).toEqual(["abort"]);
  });

  it("after a failed write reports once, skips later slices, keeps what was written and says not whole", async () => {
    const sink = new Sink();
    const { w, media, failed } = writer(sink);
    media().emit(10);
    await flush();
    sink.failWrite = true;
    media().emit(10);
    media().emit(10);
    await flush();
    expect(failed()).toBe(1);
    expect(await w.stop()).toBe(false);
    expect(sink.log).toEqual(["write 10", "close"]);
  });

  it("says not whole when the file cannot be closed", async () => {
    const sink = new Sink();
    sink.failClose = true;
    const { w, media } = writer(sink);
    media().emit(10);
    expect(await w.stop()).toBe(false);
  });
});

describe("formats, names and the mark", () => {
  it.each([
    [["video/mp4;codecs=avc1,opus", "video/webm"], "video/mp4;codecs=avc1,opus"],
    [["video/webm;codecs=vp9,opus", "video/webm;codecs=vp9", "video/webm"], "video/webm;codecs=vp9,opus"],
    [["video/webm"], "video/webm"],
    [[], undefined],
  ] as [string[], string | undefined][])("with %j records %s", (supported, type) => {
    expect(pickFormat((t) => supported.includes(t))?.mimeType).toBe(type);
  });

  it("names the file by the local date and time", () => {
    expect(suggestedRecordingName(new Date(2026, 0, 5, 9, 7, 3), "mp4")).toBe("Velmarquin session 2026-01-05 09-07.mp4");
  });

  it.each([
    [2560, 1440, 1920, 1080],
    [1366, 768, 1366, 768],
    [3840, 1600, 1920, 800],
    [1, 1, 2, 2],
    [1001, 777, 1000, 776],
  ])("a display of %d × %d records at %d × %d", (w, h, ow, oh) => expect(markedSize(w, h)).toEqual({ width: ow, height: oh }));

  it("cleans and cuts the mark's parts and joins the present ones", () => {
    expect(cleanMarkPart("  a\u202Eb\u200Fc\u0007 ")).toBe("abc");
    expect(cleanMarkPart("👍🏽".repeat(61))).toBe("👍🏽".repeat(60) + "…");
    const at = new Date(2026, 11, 14, 8, 5, 9);
    expect(markTime(at)).toMatch(/^2026-12-14 08:05:09 [+-]\d\d:\d\d$/);
    expect(markText({ who: " ", organization: "Org", computer: "PC" }, at, (n) => `By ${n}`)).toBe(`Org · PC · ${markTime(at)}`);
    expect(markText({ who: "Tech", organization: "", computer: "PC" }, at, (n) => `By ${n}`)).toBe(`By Tech · PC · ${markTime(at)}`);
  });

  it.each([
    [59_000, "0:59"],
    [61_000, "1:01"],
    [3_600_000, "1:00:00"],
    [3_725_000, "1:02:05"],
  ])("%d ms show as %s", (ms, text) => expect(formatElapsed(ms)).toBe(text));
});

describe("beginning a recording", () => {
  function options(over: Partial<Parameters<typeof beginRecording>[0]> = {}) {
    const chosen: unknown[][] = [];
    const log: string[] = [];
    const m = mixer();
    const sink = new Sink();
    const o: Parameters<typeof beginRecording>[0] = {
      recorder: { chosen: (...args: unknown[]) => void chosen.push(args) } as never,
      organization: async () => ({ name: "Acme", recordingWatermark: false }),
      format: () => FORMAT,
      mixer: () => m,
      picker: async (opts) => {
        log.push(`picker ${opts.suggestedName}`);
        return { getFile: async () => new Blob([]), createWritable: async () => ({ write: async () => undefined, close: async () => undefined, abort: async () => undefined }) };
      },
      who: "Tess",
      computer: "PC-1",
      now: () => new Date(2026, 2, 2, 9, 5),
      noMark: () => log.push("noMark"),
      ...over,
    };
    return { o, chosen, log, m, sink };
  }

  it("asks with the picked file and the organization's mark", async () => {
    const { o, chosen, log } = options({ organization: async () => ({ name: "Acme", recordingWatermark: true }) });
    await beginRecording(o);
    expect(log).toEqual(["picker Velmarquin session 2026-03-02 09-05.webm"]);
    expect(chosen).toHaveLength(1);
    expect(chosen[0][3]).toEqual({ who: "Tess", organization: "Acme", computer: "PC-1" });
  });

  it("uses the desktop folder, and falls back to the picker marking the folder failed", async () => {
    const desktop = new Sink();
    const a = options({ desktopFolder: () => true, createDesktopSink: async () => desktop });
    await beginRecording(a.o);
    expect(a.log).toEqual([]);
    expect(a.chosen[0][0]).toBe(desktop);
    let failed = 0;
    const b = options({ desktopFolder: () => true, createDesktopSink: async () => undefined, folderFailed: () => void failed++ });
    await beginRecording(b.o);
    expect(failed).toBe(1);
    expect(b.log).toHaveLength(1);
    expect(b.chosen).toHaveLength(1);
  });

  it("records nothing without an answer from the organization, and closes what it made", async () => {
    const { o, chosen, log, m } = options({ organization: async () => Promise.reject(new Error("offline")) });
    await beginRecording(o);
    expect(chosen).toEqual([]);
    expect(log.at(-1)).toBe("noMark");
    expect(m.closed).toBe(true);
  });

  it("does nothing when the picker is cancelled or no format is supported", async () => {
    const a = options({ picker: async () => Promise.reject(new DOMException("cancelled", "AbortError")) });
    await beginRecording(a.o);
    expect(a.chosen).toEqual([]);
    expect(a.m.closed).toBe(true);
    const b = options({ format: () => undefined });
    await beginRecording(b.o);
    expect(b.chosen).toEqual([]);
    expect(b.log).toEqual([]);
  });
});
