import { describe, expect, it } from "vitest";

import { checkCode, checkCommitment, combine, firstFingerprintLine, sdpFingerprint, spacedCode, statsFingerprint } from "../../src/viewer/check";
import { ViewerPeer, readStats, type CheckState, type SignalOut } from "../../src/viewer/peer";

const seq = (first: number) => new Uint8Array(Array.from({ length: 32 }, (_, i) => (first + i) & 255));
const twoBytes = (i: number) => {
  const v = new Uint8Array(32);
  v[0] = i & 255;
  v[1] = i >> 8;
  return v;
};
const colons = (b: Uint8Array, upper = false) =>
  Array.from(b, (x) => x.toString(16).padStart(2, "0")).map((p) => (upper ? p.toUpperCase() : p)).join(":");

describe("check commitment and code (the computer's values)", () => {
  it("commits to the fingerprint bytes with the request in front", async () => {
    const request = "0123456789abcdef0123456789abcdef";
    expect(await checkCommitment(request, seq(0))).toBe(`${request}:20c53508ca415dffdc88a88d2d33ca7e17695515037b7093b69d70fabf55d18f`);
  });

  it.each([
    [seq(0), seq(100), "738418"],
    [seq(100), seq(0), "998922"],
    [twoBytes(17717), seq(100), "000016"],
    [twoBytes(5), seq(100), "025276"],
  ])("six digits, the computer's fingerprint first (%#)", async (computer, viewer, code) => {
    expect(await checkCode(computer, viewer)).toBe(code);
  });

  it("shows the code with a blank after the third digit", () => {
    expect(spacedCode("025276")).toBe("025 276");
  });
});

describe("fingerprints from SDP and statistics", () => {
  const good = `a=fingerprint:sha-256 ${colons(seq(7))}`;
  it.each([
    ["one line", `v=0\r\n${good}\r\n`, true],
    ["upper-case hex", `a=fingerprint:sha-256 ${colons(seq(7), true)}`, true],
    ["the same line twice", `${good}\n${good}\n`, true],
    ["two lines that differ", `${good}\na=fingerprint:sha-256 ${colons(seq(8))}`, false],
    ["another hash", `a=fingerprint:sha-1 ${colons(seq(7)).slice(0, 59)}`, false],
    ["a SHA-256 line beside another hash", `${good}\na=FINGERPRINT:sha-1 00`, false],
    ["31 pairs", good.slice(0, -3), false],
    ["a trailing blank", `${good} `, false],
    ["no line", "v=0\r\n", false],
  ])("%s", (_name, sdp, ok) => {
    const fp = sdpFingerprint(sdp);
    if (ok) expect(fp).toEqual(seq(7));
    else expect(fp).toBeUndefined();
  });

  it("reads statistics and combines two readings", () => {
    expect(statsFingerprint(" SHA-256 ", colons(seq(1)))).toEqual(seq(1));
    expect(statsFingerprint("sha-1", colons(seq(1)))).toBeUndefined();
    expect(combine(seq(1), seq(1))).toEqual(seq(1));
    expect(combine(seq(1), seq(2))).toBeUndefined();
    expect(combine(undefined, seq(2))).toEqual(seq(2));
    expect(firstFingerprintLine(`v=0\r\n${good}\r\n`)).toBe(`sha-256 ${colons(seq(7))}`);
  });
});

// ---- a fake peer connection for ViewerPeer ----

class FakeChannel {
  readyState: RTCDataChannelState = "open";
  binaryType = "blob";
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  onmessage: ((e: MessageEvent) => void) | null = null;
  onclose: (() => void) | null = null;
  onopen: (() => void) | null = null;
  onbufferedamountlow: (() => void) | null = null;
  closed = false;
  sent: Uint8Array[] = [];
  constructor(readonly label: string) {}
  addEventListener() {}
  send(b: Uint8Array) {
    this.sent.push(b);
  }
  close() {
    this.closed = true;
  }
}

class FakePeer {
  static made: FakePeer[] = [];
  remoteDescription: { type: string; sdp: string } | null = null;
  localDescription: { type: string; sdp: string } | null = null;
  connectionState: RTCPeerConnectionState = "new";
  candidates: unknown[] = [];
  closed = false;
  ontrack: unknown = null;
  onicecandidate: unknown = null;
  onconnectionstatechange: (() => void) | null = null;
  ondatachannel: ((e: { channel: FakeChannel }) => void) | null = null;
  stats = new Map<string, Record<string, unknown>>();
  constructor(readonly config: RTCConfiguration, readonly localFp: Uint8Array) {
    FakePeer.made.push(this);
  }
  async setRemoteDescription(d: { type: string; sdp: string }) {
    this.remoteDescription = d;
  }
  async createAnswer() {
    return { type: "answer", sdp: `v=0\r\na=fingerprint:sha-256 ${colons(this.localFp)}\r\n` };
  }
  async setLocalDescription(d: { type: string; sdp: string }) {
    this.localDescription = d;
  }
  async addIceCandidate(c: unknown) {
    this.candidates.push(c);
  }
  getConfiguration() {
    return this.config;
  }
  setConfiguration() {}
  close() {
    this.closed = true;
  }
  async getStats() {
    return this.stats;
  }
  connect(remoteFp: Uint8Array) {
    this.stats.set("t", { type: "transport", id: "t", localCertificateId: "l", remoteCertificateId: "r" });
    this.stats.set("l", { type: "certificate", id: "l", fingerprintAlgorithm: "sha-256", fingerprint: colons(this.localFp) });
    this.stats.set("r", { type: "certificate", id: "r", fingerprintAlgorithm: "sha-256", fingerprint: colons(remoteFp) });
    this.connectionState = "connected";
    this.onconnectionstatechange?.();
  }
}

const offerWith = (fp: Uint8Array) => `v=0\r\na=fingerprint:sha-256 ${colons(fp)}\r\na=setup:actpass\r\n`;

function makePeer(extra: Partial<ConstructorParameters<typeof ViewerPeer>[0]> = {}) {
  FakePeer.made = [];
  const sent: SignalOut[] = [];
  const checks: CheckState[] = [];
  let n = 0;
  const ownFp = seq(100);
  const peer = new ViewerPeer({
    iceServers: () => [],
    send: (p) => sent.push(p),
    onStream: () => undefined,
    onState: () => undefined,
    onCheck: (c) => checks.push(c),
    createPeer: (config) => new FakePeer(config, ownFp) as unknown as RTCPeerConnection,
    makeCertificate: async () => {
      n += 1;
      return { expires: 0, getFingerprints: () => [{ algorithm: "sha-256", value: colons(ownFp) }] } as unknown as RTCCertificate;
    },
    sleep: async () => undefined,
    ...extra,
  });
  return { peer, sent, checks, ownFp, made: () => n };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("ViewerPeer", () => {
  it("answers a lower-case check request and ignores an upper-case one", async () => {
    const { peer, sent, ownFp } = makePeer();
    await peer.checkRequest("0123456789ABCDEF0123456789ABCDEF");
    expect(sent).toEqual([]);
    const request = "0123456789abcdef0123456789abcdef";
    await peer.checkRequest(request);
    expect(sent).toEqual([{ case: "checkCommitment", value: await checkCommitment(request, ownFp) }]);
  });

  it("agrees with the computer's code once connected after a commitment; renewed on the next connection", async () => {
    const { peer, sent, checks, ownFp } = makePeer();
    const computer = seq(0);
    await peer.checkRequest("0123456789abcdef0123456789abcdef");
    await peer.offer(offerWith(computer));
    expect(sent.map((s) => s.case)).toEqual(["checkCommitment", "sdpAnswer"]);
    FakePeer.made[0].connect(computer);
    await settle();
    await settle();
    expect(checks).toEqual([{ state: "pending" }, { state: "code", code: await checkCode(computer, ownFp), renewed: false }]);

    // the same fingerprint again: a renegotiation on the same connection, no new report
    await peer.offer(offerWith(computer));
    expect(FakePeer.made).toHaveLength(1);

    // a restarted computer: a fresh connection, no commitment this time -> no code, renewed
    await peer.offer(offerWith(seq(50)));
    expect(FakePeer.made).toHaveLength(2);
    expect(FakePeer.made[0].closed).toBe(true);
    FakePeer.made[1].connect(seq(50));
    await settle();
    await settle();
    expect(checks.at(-1)).toEqual({ state: "none", renewed: true });
  });

  it("gives no code when the statistics name another certificate than the offer", async () => {
    const { peer, checks } = makePeer();
    await peer.checkRequest("0123456789abcdef0123456789abcdef");
    await peer.offer(offerWith(seq(0)));
    FakePeer.made[0].connect(seq(1)); // someone else's certificate on the wire
    await settle();
    await settle();
    expect(checks.at(-1)).toEqual({ state: "none", renewed: false });
  });

  it("asks the video receivers to hold no frames back; sound and older browsers are left alone", async () => {
    const streams: unknown[] = [];
    const windows: string[] = [];
    const { peer } = makePeer({ onStream: (s) => streams.push(s), onWindowTrack: (mid) => windows.push(mid) });
    await peer.offer(offerWith(seq(0)));
    const ontrack = FakePeer.made[0].ontrack as (e: unknown) => void;
    const fire = (kind: string, mid: string, receiver: object | undefined) =>
      ontrack({ track: { kind }, streams: [{ id: mid }], transceiver: { mid }, receiver });
    const screen = { jitterBufferTarget: null as number | null };
    const sound = { jitterBufferTarget: null as number | null };
    const older = {};
    const refusing = {
      get jitterBufferTarget() {
        return null;
      },
      set jitterBufferTarget(_v: number | null) {
        throw new RangeError("not taken");
      },
    };
    fire("video", "0", screen);
    fire("audio", "1", sound);
    fire("video", "3", older);
    fire("video", "4", refusing);
    fire("video", "5", undefined);
    expect(screen.jitterBufferTarget).toBe(0);
    expect(sound.jitterBufferTarget).toBeNull();
    expect(older).toEqual({});
    expect(streams).toEqual([{ id: "0" }]);
    expect(windows).toEqual(["3", "4", "5"]);
  });

  it("adds candidates that came before the offer after the answer, in order", async () => {
    const { peer } = makePeer();
    await peer.candidate('{"candidate":"a"}');
    await peer.candidate("not json");
    await peer.candidate('{"candidate":"b"}');
    await peer.offer(offerWith(seq(0)));
    await peer.candidate('{"candidate":"c"}');
    expect(FakePeer.made[0].candidates).toEqual([{ candidate: "a" }, { candidate: "b" }, { candidate: "c" }]);
  });

  it("closes every data channel while channels are not accepted, keeps them otherwise", async () => {
    let accepts = false;
    const { peer } = makePeer({ acceptsChannels: () => accepts });
    await peer.offer(offerWith(seq(0)));
    const pc = FakePeer.made[0];
    const refused = new FakeChannel("input");
    pc.ondatachannel?.({ channel: refused });
    expect(refused.closed).toBe(true);
    expect(peer.sendInput("input", new Uint8Array([1]))).toBe(false);
    accepts = true;
    const kept = new FakeChannel("input");
    pc.ondatachannel?.({ channel: kept });
    expect(peer.sendInput("input", new Uint8Array([1]))).toBe(true);
    expect(kept.sent).toHaveLength(1);
  });

  it("spaces certificate generations at least 3000 ms apart", async () => {
    let now = 10_000;
    const waits: number[] = [];
    const { peer, made } = makePeer({ now: () => now, sleep: async (ms) => void waits.push(ms) });
    await peer.offer(offerWith(seq(0)));
    now += 500;
    await peer.offer(offerWith(seq(1)));
    await settle();
    expect(made()).toBe(3);
    expect(waits).toEqual([3000, 5500]);
  });
});

describe("statistics", () => {
  it("reads the inbound video, the nominated pair and the bit rate", () => {
    const entries: Record<string, Record<string, unknown>> = {
      in: { type: "inbound-rtp", id: "in", kind: "video", frameWidth: 1280, frameHeight: 720, framesPerSecond: 30, bytesReceived: 250_000, timestamp: 2000, codecId: "c", jitterBufferDelay: 3, jitterBufferEmittedCount: 100, packetsLost: 2, freezeCount: 1, totalFreezesDuration: 0.25 },
      c: { type: "codec", id: "c", mimeType: "video/H264" },
      p: { type: "candidate-pair", id: "p", nominated: true, state: "succeeded", currentRoundTripTime: 0.0123, localCandidateId: "lc", remoteCandidateId: "rc" },
      lc: { type: "local-candidate", id: "lc", candidateType: "host" },
      rc: { type: "remote-candidate", id: "rc", candidateType: "prflx" },
    };
    const report = { forEach: (cb: (e: never) => void) => Object.values(entries).forEach((e) => cb(e as never)), get: (id: string) => entries[id] };
    const first = readStats(report, undefined, undefined)!;
    expect(first.stats).toMatchObject({ width: 1280, height: 720, fps: 30, kbps: 0, rttMs: 12, jitterBufferMs: 30, codec: "H.264", candidate: "host ↔ prflx", freezeMs: 250 });
    const second = readStats(report, 0, 1000)!;
    expect(second.stats.kbps).toBe(2000); // 250 000 bytes in 1000 ms
  });
});
