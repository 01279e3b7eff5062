// The technician's end of the WebRTC link to the shared computer. The computer
// always offers; this side answers, commits to its own certificate when asked,
// works out the check code once connected, and hands tracks, data-channel
// messages and statistics to the page.
import {
  ControlEventSchema,
  CursorAtSchema,
  decodeMessage,
  type ControlEvent,
  type CursorAt,
  type CursorShape,
  type IceServer,
} from "../proto";
import {
  CHECK_REQUEST,
  checkCode,
  checkCommitment,
  combine,
  firstFingerprintLine,
  sdpFingerprint,
  statsFingerprint,
} from "./check";
import { validCursorShape } from "./displays";

export type CheckState =
  | { state: "pending" }
  | { state: "none"; renewed: boolean }
  | { state: "code"; code: string; renewed: boolean };

export interface ViewerStats {
  width: number;
  height: number;
  fps: number;
  kbps: number;
  rttMs: number | undefined;
  packetsLost: number;
  freezes: number;
  jitterBufferMs: number | undefined;
  decoder: string;
  codec: string;
  candidate: string;
  framesDecoded: number;
  packetsReceived: number;
  freezeMs: number;
  localCandidate: string;
  remoteCandidate: string;
}

export type SignalOut =
  | { case: "sdpAnswer"; value: string }
  | { case: "iceCandidate"; value: string }
  | { case: "checkCommitment"; value: string };

export interface ViewerPeerOptions {
  iceServers(): IceServer[];
  send(payload: SignalOut): void;
  onStream(stream: MediaStream | undefined): void;
  onState(state: RTCPeerConnectionState): void;
  onSound?(stream: MediaStream | undefined): void;
  onWindowTrack?(mid: string, stream: MediaStream): void;
  onCheck?(state: CheckState): void;
  onControl?(event: ControlEvent): void;
  onPreview?(bytes: Uint8Array): void;
  onPreviewsOpen?(): void;
  onClipboard?(bytes: Uint8Array): void;
  onCursorShape?(shape: CursorShape): void;
  onCursorAt?(at: CursorAt): void;
  onInputOpen?(): void;
  onInputClosed?(): void;
  onFiles?(bytes: Uint8Array): void;
  onFilesOpen?(): void;
  onFilesDrain?(): void;
  acceptsChannels?(): boolean;
  createPeer?(config: RTCConfiguration): RTCPeerConnection;
  makeCertificate?(): Promise<RTCCertificate>;
  certificateEveryMs?: number;
  now?(): number;
  sleep?(ms: number): Promise<void>;
}

interface Prepared {
  certificate: RTCCertificate;
  fingerprint: Uint8Array;
  committed: boolean;
}

// Control events list participants (sound, recording, displays): they may be as large as a
// data-channel message, which both ends cap at 256 KiB.
export const CONTROL_MAX_BYTES = 262_144;
export const CURSOR_AT_MAX_BYTES = 256;
const FILES_LOW_WATER = 131072;

async function defaultCertificate(): Promise<RTCCertificate> {
  if (typeof RTCPeerConnection === "undefined" || typeof RTCPeerConnection.generateCertificate !== "function") {
    throw new Error("no WebRTC certificates");
  }
  return RTCPeerConnection.generateCertificate({ name: "ECDSA", namedCurve: "P-256" } as EcKeyGenParams);
}

// The position of the computer's cursor: at most 256 bytes, coordinates capped.
export function decodeCursorAt(bytes: Uint8Array): CursorAt | undefined {
  if (bytes.length > CURSOR_AT_MAX_BYTES) return undefined;
  try {
    const at = decodeMessage(CursorAtSchema, bytes);
    at.x = Math.min(at.x, 65535);
    at.y = Math.min(at.y, 65535);
    return at;
  } catch {
    return undefined;
  }
}

export function decodeControl(bytes: Uint8Array): ControlEvent | undefined {
  if (bytes.length > CONTROL_MAX_BYTES) return undefined;
  try {
    return decodeMessage(ControlEventSchema, bytes);
  } catch {
    return undefined;
  }
}

function toBytes(data: unknown): Uint8Array | undefined {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return undefined; // text messages are not read
}

// The screen is shown as soon as a frame is decoded: the receiver holds no frames back for
// smoothness (browsers without the setting keep their own buffering).
function showAtOnce(receiver: RTCRtpReceiver | undefined): void {
  if (!receiver || !("jitterBufferTarget" in receiver)) return;
  try {
    receiver.jitterBufferTarget = 0;
  } catch {
    // a value the browser does not take leaves its own
  }
}

export class ViewerPeer {
  pc: RTCPeerConnection | undefined;
  next: Prepared | undefined;
  private preparing: Promise<void> = Promise.resolve();
  private lastMade = Number.NEGATIVE_INFINITY;
  private early: RTCIceCandidateInit[] = [];
  readonly channels = new Map<string, RTCDataChannel>();
  private queue: Promise<void> = Promise.resolve();
  everChecked = false;
  private lastBytes: number | undefined;
  private lastAt: number | undefined;
  private committedNow = false;
  private usedFingerprint: Uint8Array | undefined;
  private mainMid: string | null | undefined;
  private readonly options: ViewerPeerOptions;
  private readonly now: () => number;
  private readonly sleep: (ms: number) => Promise<void>;

  constructor(options: ViewerPeerOptions) {
    this.options = options;
    this.now = options.now ?? (() => Date.now());
    this.sleep = options.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
    this.prepare();
  }

  // Generates the next certificate, at least certificateEveryMs after the previous one started.
  private prepare(): void {
    const every = this.options.certificateEveryMs ?? 3000;
    const now = this.now();
    const start = Math.max(now, this.lastMade + every);
    this.lastMade = start;
    this.next = undefined;
    this.preparing = (async () => {
      try {
        if (start > now) await this.sleep(start - now);
        const certificate = await (this.options.makeCertificate ?? defaultCertificate)();
        const fingerprint = await this.fingerprintOf(certificate);
        this.next = fingerprint ? { certificate, fingerprint, committed: false } : undefined;
      } catch {
        this.next = undefined;
      }
    })();
  }

  private async fingerprintOf(certificate: RTCCertificate): Promise<Uint8Array | undefined> {
    const listed = typeof certificate.getFingerprints === "function" ? certificate.getFingerprints() : [];
    for (const f of listed) {
      const bytes = statsFingerprint(f.algorithm, f.value);
      if (bytes) return bytes;
    }
    const scratch = this.makePeer({ certificates: [certificate] });
    try {
      scratch.createDataChannel("fingerprint");
      const offer = await scratch.createOffer();
      return sdpFingerprint(offer.sdp ?? "");
    } finally {
      scratch.close();
    }
  }

  private makePeer(config: RTCConfiguration): RTCPeerConnection {
    return this.options.createPeer ? this.options.createPeer(config) : new RTCPeerConnection(config);
  }

  private enqueue(step: () => Promise<void>): Promise<void> {
    const run = this.queue.then(step);
    this.queue = run.catch(() => undefined);
    return this.queue;
  }

  checkRequest(text: string): Promise<void> {
    return this.enqueue(async () => {
      if (!CHECK_REQUEST.test(text)) return;
      await this.preparing;
      const prepared = this.next;
      if (!prepared) return;
      prepared.committed = true;
      this.options.send({ case: "checkCommitment", value: await checkCommitment(text, prepared.fingerprint) });
    });
  }

  offer(sdp: string): Promise<void> {
    return this.enqueue(() => this.applyOffer(sdp));
  }

  candidate(json: string): Promise<void> {
    return this.enqueue(async () => {
      let candidate: RTCIceCandidateInit;
      try {
        candidate = JSON.parse(json) as RTCIceCandidateInit;
      } catch {
        return;
      }
      const pc = this.pc;
      if (pc && pc.remoteDescription) await pc.addIceCandidate(candidate);
      else this.early.push(candidate);
    });
  }

  setIceServers(list: IceServer[]): void {
    const pc = this.pc;
    if (!pc) return;
    try {
      pc.setConfiguration({ ...pc.getConfiguration(), iceServers: iceConfig(list) });
    } catch {
      // a configuration the connection does not take changes nothing
    }
  }

  sendInput(label: string, bytes: Uint8Array): boolean {
    const channel = this.channels.get(label);
    if (!channel || channel.readyState !== "open") return false;
    try {
      channel.send(bytes as Uint8Array<ArrayBuffer>);
      return true;
    } catch {
      return false;
    }
  }

  buffered(label: string): number {
    return this.channels.get(label)?.bufferedAmount ?? 0;
  }

  close(): void {
    const pc = this.pc;
    this.pc = undefined;
    if (pc) {
      pc.ontrack = null;
      pc.onicecandidate = null;
      pc.onconnectionstatechange = null;
      pc.ondatachannel = null;
      for (const channel of this.channels.values()) {
        channel.onmessage = null;
        channel.onclose = null;
        channel.onopen = null;
      }
      pc.close();
    }
    this.channels.clear();
    this.lastBytes = undefined;
    this.lastAt = undefined;
    this.options.onStream(undefined);
    this.options.onSound?.(undefined);
  }

  private async applyOffer(sdp: string): Promise<void> {
    const current = this.pc;
    const line = firstFingerprintLine(sdp);
    const renegotiation =
      current !== undefined && line !== undefined && line === firstFingerprintLine(current.remoteDescription?.sdp ?? "");
    if (!renegotiation) await this.open();
    await this.answer(this.pc!, sdp);
  }

  private async open(): Promise<void> {
    if (this.pc) this.close();
    await this.preparing; // an offer waits only for a generation still running
    const prepared = this.next;
    this.prepare(); // the next connection's certificate is made meanwhile
    const config: RTCConfiguration = { iceServers: iceConfig(this.options.iceServers()) };
    if (prepared) config.certificates = [prepared.certificate];
    const pc = this.makePeer(config);
    this.pc = pc;
    this.committedNow = prepared?.committed ?? false;
    this.usedFingerprint = prepared?.fingerprint;
    this.mainMid = undefined;
    this.options.onCheck?.({ state: "pending" });
    const isCurrent = () => this.pc === pc;
    let reported = false;
    pc.ontrack = (event) => {
      if (!isCurrent()) return;
      const track = event.track;
      const stream = event.streams[0] ?? new MediaStream([track]);
      if (track.kind === "audio") {
        this.options.onSound?.(stream);
        return;
      }
      if (track.kind !== "video") return;
      showAtOnce(event.receiver);
      const mid = event.transceiver?.mid ?? null;
      if (this.mainMid === undefined) this.mainMid = mid;
      if (mid === this.mainMid) this.options.onStream(stream);
      else if (mid !== null) this.options.onWindowTrack?.(mid, stream);
    };
    pc.onicecandidate = (event) => {
      if (!isCurrent() || !event.candidate) return;
      this.options.send({ case: "iceCandidate", value: JSON.stringify(event.candidate.toJSON()) });
    };
    pc.onconnectionstatechange = () => {
      if (!isCurrent()) return;
      const state = pc.connectionState;
      this.options.onState(state);
      if (state === "connected" && !reported) {
        reported = true;
        void this.checkReport(pc);
      }
    };
    pc.ondatachannel = (event) => {
      if (isCurrent()) this.adopt(event.channel);
    };
  }

  private async answer(pc: RTCPeerConnection, sdp: string): Promise<void> {
    await pc.setRemoteDescription({ type: "offer", sdp });
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    if (this.pc !== pc) return;
    this.options.send({ case: "sdpAnswer", value: pc.localDescription?.sdp ?? answer.sdp ?? "" });
    const early = this.early;
    this.early = [];
    for (const candidate of early) await pc.addIceCandidate(candidate).catch(() => undefined);
  }

  // The check code from the certificates the connection really uses.
  private async checkReport(pc: RTCPeerConnection): Promise<void> {
    let localStats: Uint8Array | undefined;
    let remoteStats: Uint8Array | undefined;
    try {
      const report = await pc.getStats();
      let transport: { localCertificateId?: string; remoteCertificateId?: string } | undefined;
      report.forEach((entry: { type: string; remoteCertificateId?: string }) => {
        if (!transport && entry.type === "transport" && entry.remoteCertificateId) transport = entry;
      });
      const read = (id: string | undefined) => {
        const c = id ? (report.get(id) as { fingerprintAlgorithm?: unknown; fingerprint?: unknown } | undefined) : undefined;
        return c ? statsFingerprint(c.fingerprintAlgorithm, c.fingerprint) : undefined;
      };
      if (transport) {
        localStats = read(transport.localCertificateId);
        remoteStats = read(transport.remoteCertificateId);
      }
    } catch {
      // no statistics: the descriptions decide
    }
    const remote = combine(remoteStats, sdpFingerprint(pc.remoteDescription?.sdp ?? ""));
    const local = combine(localStats, this.usedFingerprint ?? sdpFingerprint(pc.localDescription?.sdp ?? ""));
    const renewed = this.everChecked;
    this.everChecked = true;
    let result: CheckState;
    if (!this.committedNow || !remote || !local) result = { state: "none", renewed };
    else result = { state: "code", code: await checkCode(remote, local), renewed };
    if (this.pc === pc) this.options.onCheck?.(result);
  }

  private adopt(channel: RTCDataChannel): void {
    if (this.options.acceptsChannels && !this.options.acceptsChannels()) {
      channel.close();
      return;
    }
    const o = this.options;
    channel.binaryType = "arraybuffer";
    const label = channel.label;
    this.channels.set(label, channel);
    channel.onclose = () => {
      if (this.channels.get(label) !== channel) return;
      this.channels.delete(label);
      if (label === "input") o.onInputClosed?.();
    };
    const whenOpen = (callback: (() => void) | undefined) => {
      if (!callback) return;
      if (channel.readyState === "open") callback();
      else channel.addEventListener("open", () => {
        if (this.channels.get(label) === channel) callback();
      });
    };
    const onBytes = (handle: (bytes: Uint8Array) => void) => {
      channel.onmessage = (event: MessageEvent) => {
        const bytes = toBytes(event.data);
        if (bytes) handle(bytes);
      };
    };
    switch (label) {
      case "control":
        onBytes((bytes) => {
          const event = decodeControl(bytes);
          if (event) o.onControl?.(event);
        });
        break;
      case "previews":
        onBytes((bytes) => o.onPreview?.(bytes));
        whenOpen(o.onPreviewsOpen);
        break;
      case "clipboard":
        onBytes((bytes) => o.onClipboard?.(bytes));
        break;
      case "cursor":
        onBytes((bytes) => {
          const shape = validCursorShape(bytes);
          if (shape.ok) o.onCursorShape?.(shape.value);
        });
        break;
      case "pointer":
        onBytes((bytes) => {
          const at = decodeCursorAt(bytes);
          if (at) o.onCursorAt?.(at);
        });
        break;
      case "input":
        whenOpen(o.onInputOpen);
        break;
      case "files":
        onBytes((bytes) => o.onFiles?.(bytes));
        channel.bufferedAmountLowThreshold = FILES_LOW_WATER;
        channel.onbufferedamountlow = () => o.onFilesDrain?.();
        whenOpen(o.onFilesOpen);
        break;
      default:
        break; // kept, not read
    }
  }

  async stats(): Promise<ViewerStats | undefined> {
    const pc = this.pc;
    if (!pc) return undefined;
    const report = await pc.getStats();
    const result = readStats(report, this.lastBytes, this.lastAt);
    if (!result) return undefined;
    this.lastBytes = result.bytes;
    this.lastAt = result.at;
    return result.stats;
  }
}

export function iceConfig(list: IceServer[]): RTCIceServer[] {
  return list.map((s) => ({ urls: [...s.urls], username: s.username, credential: s.credential }));
}

type Entry = Record<string, unknown> & { type: string; id: string };
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

// The statistics snapshot the page shows, from one report.
export function readStats(
  report: { forEach(cb: (entry: Entry) => void): void; get(id: string): unknown },
  lastBytes: number | undefined,
  lastAt: number | undefined,
): { stats: ViewerStats; bytes: number; at: number } | undefined {
  let inbound: Entry | undefined;
  let pair: Entry | undefined;
  report.forEach((e) => {
    if (!inbound && e.type === "inbound-rtp" && e.kind === "video") inbound = e;
    if (!pair && e.type === "candidate-pair" && e.nominated === true && e.state === "succeeded") pair = e;
  });
  if (!inbound) return undefined;
  const bytes = num(inbound.bytesReceived);
  const at = num(inbound.timestamp);
  const kbps =
    lastBytes !== undefined && lastAt !== undefined && at > lastAt ? Math.round(((bytes - lastBytes) * 8) / (at - lastAt)) : 0;
  const codecEntry = report.get(str(inbound.codecId)) as Entry | undefined;
  const mime = str(codecEntry?.mimeType);
  let codec = mime.includes("/") ? mime.slice(mime.indexOf("/") + 1).toUpperCase() : mime.toUpperCase();
  if (codec === "H264") codec = "H.264";
  const local = pair ? (report.get(str(pair.localCandidateId)) as Entry | undefined) : undefined;
  const remote = pair ? (report.get(str(pair.remoteCandidateId)) as Entry | undefined) : undefined;
  const localCandidate = str(local?.candidateType);
  const remoteCandidate = str(remote?.candidateType);
  const emitted = num(inbound.jitterBufferEmittedCount);
  const rtt = pair?.currentRoundTripTime;
  return {
    bytes,
    at,
    stats: {
      width: num(inbound.frameWidth),
      height: num(inbound.frameHeight),
      fps: num(inbound.framesPerSecond),
      kbps,
      rttMs: typeof rtt === "number" ? Math.round(rtt * 1000) : undefined,
      packetsLost: num(inbound.packetsLost),
      freezes: num(inbound.freezeCount),
      jitterBufferMs: emitted > 0 ? Math.round((num(inbound.jitterBufferDelay) * 1000) / emitted) : undefined,
      decoder: str(inbound.decoderImplementation),
      codec,
      candidate: localCandidate || remoteCandidate ? `${localCandidate} ↔ ${remoteCandidate}` : "",
      framesDecoded: num(inbound.framesDecoded),
      packetsReceived: num(inbound.packetsReceived),
      freezeMs: Math.round(num(inbound.totalFreezesDuration) * 1000),
      localCandidate,
      remoteCandidate,
    },
  };
}
