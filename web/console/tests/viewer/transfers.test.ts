// File transfers with the computer over a fake "files" channel: both directions,
// the technician's and the computer's decisions, the digest check and the credit.
import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";

import { FileStopReason } from "../../src/proto";
import {
  cleanFileName,
  decodeFileMessage,
  encodeFileMessage,
  FileTransfers,
  formatSize,
  isProgramName,
  Sha256Stream,
  type FileTransferState,
  type RecordingSink,
} from "../../src/viewer/transfers";

type Sent = ReturnType<typeof decodeFileMessage>["message"];

class FakeChannel {
  sent: Sent[] = [];
  open = true;
  buffer = 0;
  send(bytes: Uint8Array): boolean {
    if (!this.open) return false;
    this.sent.push(decodeFileMessage(bytes).message);
    return true;
  }
  buffered(): number {
    return this.buffer;
  }
  take(): Sent[] {
    const out = this.sent;
    this.sent = [];
    return out;
  }
}

class MemorySink implements RecordingSink {
  parts: Uint8Array[] = [];
  closed = false;
  aborted = false;
  failWrites = false;
  gate: Promise<void> | undefined;
  async write(bytes: Uint8Array) {
    if (this.gate) await this.gate;
    if (this.failWrites) throw new Error("disk full");
    this.parts.push(bytes.slice());
  }
  async close() {
    this.closed = true;
  }
  async abort() {
    this.aborted = true;
  }
  bytes(): Buffer {
    return Buffer.concat(this.parts);
  }
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
async function settle() {
  for (let i = 0; i < 20; i++) await tick();
}

function setup() {
  const channel = new FakeChannel();
  const states: FileTransferState[] = [];
  const files = new FileTransfers(channel, (s) => states.push(s));
  const from = (message: Parameters<typeof encodeFileMessage>[0]) => files.receive(encodeFileMessage(message));
  return { channel, files, from, last: () => states[states.length - 1] };
}

function bytesOf(n: number, seed = 7): Uint8Array {
  const out = new Uint8Array(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

const sha = (b: Uint8Array) => new Uint8Array(createHash("sha256").update(b).digest());

describe("Sha256Stream", { timeout: 30_000 }, () => {
  it("matches the standard digest however the bytes are split", () => {
    const data = bytesOf(100_003);
    for (const step of [1, 55, 64, 65, 32_768, 100_003]) {
      const h = new Sha256Stream();
      for (let i = 0; i < data.length; i += step) h.update(data.subarray(i, i + step));
      expect(Buffer.from(h.digest()).toString("hex")).toBe(createHash("sha256").update(data).digest("hex"));
    }
    expect(Buffer.from(new Sha256Stream().digest()).toString("hex")).toBe(createHash("sha256").digest("hex"));
  });

  it("refuses use after the digest", () => {
    const h = new Sha256Stream();
    h.digest();
    expect(() => h.update(new Uint8Array(1))).toThrow("sha256: already finished");
    expect(() => h.digest()).toThrow("sha256: already finished");
  });
});

describe("file messages", () => {
  it.each([
    [{ case: "offer", value: { transfer: 1, name: "", size: 1n } }, "file message: empty name"],
    [{ case: "offer", value: { transfer: 1, name: "é".repeat(128), size: 1n } }, "file message: name too long"],
    [{ case: "offer", value: { transfer: 1, name: "a", size: 2_147_483_649n } }, "file message: file too large"],
    [{ case: "chunk", value: { transfer: 1, data: new Uint8Array(32_769) } }, "file message: chunk too large"],
    [{ case: "end", value: { transfer: 1, sha256: new Uint8Array(31) } }, "file message: hash"],
    [{ case: undefined }, "file message: empty"],
  ] as const)("refuses case %#", (message, error) => {
    expect(() => encodeFileMessage(message as Parameters<typeof encodeFileMessage>[0])).toThrow(error);
  });

  it("keeps the limits themselves", () => {
    expect(() => encodeFileMessage({ case: "offer", value: { transfer: 1, name: "a".repeat(255), size: 2_147_483_648n } })).not.toThrow();
    expect(encodeFileMessage({ case: "chunk", value: { transfer: 4_294_967_295, data: new Uint8Array(32_768) } }).length).toBeLessThanOrEqual(32_832);
    expect(() => decodeFileMessage(new Uint8Array(32_833))).toThrow("file message exceeds 32832 bytes");
  });
});

describe("names and sizes", () => {
  it.each([
    ["C:\\Users\\x\\report.pdf", "report.pdf"],
    ["a/b/c.txt", "c.txt"],
    ["evil\u202Etxt.exe", "eviltxt.exe"],
    ["   ", "file"],
    ["two\u2003\u2800  words", "two words"],
    ["tab\there", "tabhere"],
  ])("cleans %j to %j", (raw, clean) => expect(cleanFileName(raw)).toBe(clean));

  it.each([
    ["setup.EXE", true],
    ["setup.exe. . ", true],
    ["archive.tar.zip", true],
    ["photo.png", false],
    ["exe", false],
  ])("%j is a program: %s", (name, program) => expect(isProgramName(name)).toBe(program));

  it.each([
    [0, "0 bytes"],
    [1023, "1023 bytes"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [52_428_800, "50.0 MB"],
    [3 * 1024 ** 3, "3.0 GB"],
  ])("%d bytes show as %j", (n, text) => expect(formatSize(n)).toBe(text));
});

describe("files from the computer", { timeout: 30_000 }, () => {
  it("saves an accepted file, acknowledging what is written, and checks its digest", async () => {
    const { channel, files, from, last } = setup();
    from({ case: "ability", value: { allowed: true } });
    const data = bytesOf(600_000);
    from({ case: "offer", value: { transfer: 3, name: "dir/notes.txt", size: BigInt(data.length) } });
    expect(last().transfers).toMatchObject([{ key: "in:3", name: "notes.txt", state: "asking", incoming: true }]);
    const sink = new MemorySink();
    await files.accept("in:3", async (name, size) => {
      expect([name, size]).toEqual(["notes.txt", 600_000]);
      return sink;
    });
    expect(channel.take()).toEqual([{ case: "accept", value: expect.objectContaining({ transfer: 3 }) }]);
    for (let at = 0; at < data.length; at += 32_768) from({ case: "chunk", value: { transfer: 3, data: data.subarray(at, at + 32_768) } });
    from({ case: "end", value: { transfer: 3, sha256: sha(data) } });
    await settle();
    const sent = channel.take();
    const progress = sent.filter((m) => m.case === "progress").map((m) => Number((m.value as { received: bigint }).received));
    expect(progress).toEqual([262_144, 524_288, 600_000]);
    expect(sent[sent.length - 1]).toMatchObject({ case: "received", value: { transfer: 3 } });
    expect(sink.closed).toBe(true);
    expect(Buffer.compare(sink.bytes(), Buffer.from(data))).toBe(0);
    expect(last().transfers[0]).toMatchObject({ state: "done", done: 600_000, incoming: true });
  });

  it("fails a file whose digest does not match and aborts what was written", async () => {
    const { channel, files, from, last } = setup();
    from({ case: "ability", value: { allowed: true } });
    from({ case: "offer", value: { transfer: 1, name: "a.bin", size: 4n } });
    const sink = new MemorySink();
    await files.accept("in:1", async () => sink);
    channel.take();
    from({ case: "chunk", value: { transfer: 1, data: new Uint8Array([1, 2, 3, 4]) } });
    from({ case: "end", value: { transfer: 1, sha256: sha(new Uint8Array([1, 2, 3, 5])) } });
    await settle();
    expect(channel.take().filter((m) => m.case !== "progress")).toEqual([
      { case: "reject", value: expect.objectContaining({ transfer: 1, reason: FileStopReason.FAILED }) },
    ]);
    expect(sink.aborted).toBe(true);
    expect(sink.closed).toBe(false);
    expect(last().transfers[0]).toMatchObject({ state: "failed" });
  });

  it.each([
    ["more bytes than announced", (from: ReturnType<typeof setup>["from"]) => from({ case: "chunk", value: { transfer: 1, data: new Uint8Array(11) } })],
    ["a chunk after the end", (from: ReturnType<typeof setup>["from"]) => {
      from({ case: "end", value: { transfer: 1, sha256: new Uint8Array(32) } });
      from({ case: "chunk", value: { transfer: 1, data: new Uint8Array(1) } });
    }],
    ["an undecodable message", (_from: ReturnType<typeof setup>["from"], files: FileTransfers) => files.receive(new Uint8Array([0xff, 0xff]))],
  ])("fails the incoming file on %s", async (_what, act) => {
    const { channel, files, from, last } = setup();
    from({ case: "ability", value: { allowed: true } });
    from({ case: "offer", value: { transfer: 1, name: "a", size: 10n } });
    const sink = new MemorySink();
    sink.gate = new Promise(() => undefined); // writes never finish, so the end waits
    await files.accept("in:1", async () => sink);
    channel.take();
    act(from, files);
    await settle();
    expect(channel.take()).toContainEqual({ case: "reject", value: expect.objectContaining({ transfer: 1, reason: FileStopReason.FAILED }) });
    expect(sink.aborted).toBe(true);
    expect(last().transfers[0].state).toBe("failed");
  });

  it("fails when the sender runs further ahead of the writes than its window", async () => {
    const { channel, files, from } = setup();
    from({ case: "ability", value: { allowed: true } });
    from({ case: "offer", value: { transfer: 1, name: "big", size: 10_000_000n } });
    const sink = new MemorySink();
    sink.gate = new Promise(() => undefined);
    await files.accept("in:1", async () => sink);
    channel.take();
    const chunk = new Uint8Array(32_768);
    for (let i = 0; i < 136; i++) from({ case: "chunk", value: { transfer: 1, data: chunk } }); // exactly 4,456,448
    expect(channel.take()).toEqual([]);
    from({ case: "chunk", value: { transfer: 1, data: new Uint8Array(1) } });
    expect(channel.take()).toEqual([{ case: "reject", value: expect.objectContaining({ reason: FileStopReason.FAILED }) }]);
  });

  it("answers offers: not allowed, the seventeenth waiting, and old numbers ignored", () => {
    const { channel, from, last } = setup();
    from({ case: "offer", value: { transfer: 1, name: "a", size: 1n } });
    expect(channel.take()).toEqual([{ case: "reject", value: expect.objectContaining({ transfer: 1, reason: FileStopReason.NOT_ALLOWED }) }]);
    from({ case: "ability", value: { allowed: true } });
    for (let t = 2; t <= 18; t++) from({ case: "offer", value: { transfer: t, name: `f${t}`, size: 1n } });
    expect(channel.take()).toEqual([{ case: "reject", value: expect.objectContaining({ transfer: 18, reason: FileStopReason.DECLINED }) }]);
    from({ case: "offer", value: { transfer: 5, name: "again", size: 1n } });
    expect(channel.take()).toEqual([]);
    expect(last().transfers.filter((r) => r.state === "asking")).toHaveLength(16);
  });

  it("declines, cancels and takes back offers", async () => {
    const { channel, files, from, last } = setup();
    from({ case: "ability", value: { allowed: true } });
    from({ case: "offer", value: { transfer: 1, name: "one", size: 5n } });
    from({ case: "offer", value: { transfer: 2, name: "two", size: 5n } });
    from({ case: "offer", value: { transfer: 3, name: "three", size: 5n } });
    files.decline("in:2");
    expect(channel.take()).toEqual([{ case: "reject", value: expect.objectContaining({ transfer: 2, reason: FileStopReason.DECLINED }) }]);
    // only the front offer can be saved
    await files.accept("in:3", async () => new MemorySink());
    expect(channel.take()).toEqual([]);
    // the save picker was cancelled
    await files.accept("in:1", async () => FileStopReason.DECLINED);
    expect(channel.take()).toEqual([{ case: "reject", value: expect.objectContaining({ transfer: 1, reason: FileStopReason.DECLINED }) }]);
    // the computer takes its offer back
    from({ case: "cancel", value: { transfer: 3, reason: FileStopReason.CANCELLED } });
    expect(channel.take()).toEqual([]);
    expect(last().transfers.map((r) => [r.name, r.state])).toEqual([
      ["three", "cancelled"],
      ["one", "declined"],
      ["two", "declined"],
    ]);
  });

  it("aborts a chosen file when the offer went away while the technician chose", async () => {
    const { channel, files, from } = setup();
    from({ case: "ability", value: { allowed: true } });
    from({ case: "offer", value: { transfer: 1, name: "a", size: 5n } });
    const sink = new MemorySink();
    await files.accept("in:1", async () => {
      from({ case: "cancel", value: { transfer: 1, reason: FileStopReason.CANCELLED } });
      return sink;
    });
    expect(sink.aborted).toBe(true);
    expect(channel.take()).toEqual([]);
  });

  it("cancels the file being received, both ways", async () => {
    const { channel, files, from, last } = setup();
    from({ case: "ability", value: { allowed: true } });
    from({ case: "offer", value: { transfer: 1, name: "a", size: 50n } });
    const mine = new MemorySink();
    await files.accept("in:1", async () => mine);
    from({ case: "chunk", value: { transfer: 1, data: new Uint8Array(10) } });
    files.cancel("in:1");
    await settle();
    expect(channel.take().pop()).toEqual({ case: "reject", value: expect.objectContaining({ transfer: 1, reason: FileStopReason.CANCELLED }) });
    expect(mine.aborted).toBe(true);
    expect(last().transfers[0]).toMatchObject({ state: "cancelled", done: 10 });

    from({ case: "offer", value: { transfer: 2, name: "b", size: 50n } });
    const theirs = new MemorySink();
    await files.accept("in:2", async () => theirs);
    channel.take();
    from({ case: "cancel", value: { transfer: 2, reason: FileStopReason.CANCELLED } });
    expect(channel.take()).toEqual([]);
    expect(theirs.aborted).toBe(true);
    expect(last().transfers[0]).toMatchObject({ name: "b", state: "cancelled" });
  });

  it("fails the file when the sink cannot write", async () => {
    const { channel, files, from, last } = setup();
    from({ case: "ability", value: { allowed: true } });
    from({ case: "offer", value: { transfer: 1, name: "a", size: 4n } });
    const sink = new MemorySink();
    sink.failWrites = true;
    await files.accept("in:1", async () => sink);
    channel.take();
    from({ case: "chunk", value: { transfer: 1, data: new Uint8Array(4) } });
    from({ case: "end", value: { transfer: 1, sha256: sha(new Uint8Array(4)) } });
    await settle();
    expect(channel.take()).toEqual([{ case: "reject", value: expect.objectContaining({ reason: FileStopReason.FAILED }) }]);
    expect(last().transfers[0].state).toBe("failed");
  });
});

describe("files to the computer", { timeout: 30_000 }, () => {
  it("offers, sends within the credit, ends with the digest and finishes on received", async () => {
    const { channel, files, from, last } = setup();
    from({ case: "ability", value: { allowed: true } });
    const data = bytesOf(6_000_000);
    files.send(new Blob([data as BlobPart]), "C:\\tmp\\big.bin");
    await settle();
    expect(channel.take()).toEqual([{ case: "offer", value: expect.objectContaining({ transfer: 1, name: "big.bin", size: 6_000_000n }) }]);
    expect(last().transfers[0]).toMatchObject({ key: "out:1", state: "waiting" });
    from({ case: "accept", value: { transfer: 1 } });
    await settle();
    let chunks = channel.take();
    const sent = () => chunks.reduce((n, m) => n + (m.case === "chunk" ? m.value.data.length : 0), 0);
    // stops at the 4 MiB credit
    expect(sent()).toBe(4_194_304);
    let total = 0;
    const received: Uint8Array[] = [];
    for (;;) {
      for (const m of chunks) if (m.case === "chunk") received.push(m.value.data);
      total += sent();
      if (chunks.some((m) => m.case === "end")) break;
      from({ case: "progress", value: { transfer: 1, received: BigInt(total) } });
      await settle();
      chunks = channel.take();
    }
    expect(total).toBe(6_000_000);
    const end = chunks.find((m) => m.case === "end")!;
    expect(Buffer.from((end.value as { sha256: Uint8Array }).sha256)).toEqual(Buffer.from(sha(data)));
    expect(Buffer.compare(Buffer.concat(received), Buffer.from(data))).toBe(0);
    from({ case: "received", value: { transfer: 1 } });
    expect(last().transfers[0]).toMatchObject({ state: "done", done: 6_000_000, incoming: false });
  }, 60_000);

  it("waits while the channel holds 256 KiB and resumes when pumped again", async () => {
    const { channel, files, from } = setup();
    from({ case: "ability", value: { allowed: true } });
    files.send(new Blob([new Uint8Array(100_000) as BlobPart]), "a");
    channel.buffer = 262_144;
    from({ case: "accept", value: { transfer: 1 } });
    await settle();
    expect(channel.take().filter((m) => m.case === "chunk")).toEqual([]);
    channel.buffer = 131_072;
    await files.pump();
    await settle();
    expect(channel.take().filter((m) => m.case === "chunk")).toHaveLength(4);
  });

  it("does not count a chunk the channel refused into the digest", async () => {
    const { channel, files, from } = setup();
    from({ case: "ability", value: { allowed: true } });
    const data = bytesOf(40_000);
    files.send(new Blob([data as BlobPart]), "a");
    channel.open = false;
    await settle();
    channel.open = true;
    await files.pump(); // the offer now goes out
    from({ case: "accept", value: { transfer: 1 } });
    channel.open = false;
    await settle();
    channel.open = true;
    await files.pump();
    await settle();
    const end = channel.sent.find((m) => m.case === "end")!;
    expect(Buffer.from((end.value as { sha256: Uint8Array }).sha256)).toEqual(Buffer.from(sha(data)));
  });

  it.each([
    [FileStopReason.DECLINED, "declined"],
    [FileStopReason.CANCELLED, "cancelled"],
    [FileStopReason.ENDED, "cancelled"],
    [FileStopReason.NO_SPACE, "failed"],
  ])("a reject with reason %i finishes the file as %s and the next one is offered", async (reason, state) => {
    const { channel, files, from, last } = setup();
    from({ case: "ability", value: { allowed: true } });
    files.send(new Blob(["one"]), "one");
    files.send(new Blob(["two"]), "two");
    await settle();
    channel.take();
    from({ case: "reject", value: { transfer: 1, reason } });
    await settle();
    expect(channel.take()).toEqual([{ case: "offer", value: expect.objectContaining({ transfer: 2, name: "two" }) }]);
    expect(last().transfers.find((r) => r.name === "one")?.state).toBe(state);
  });

  it("cancels: a queued file silently, an offered one with a cancel", async () => {
    const { channel, files, from, last } = setup();
    from({ case: "ability", value: { allowed: true } });
    files.send(new Blob(["one"]), "one");
    files.send(new Blob(["two"]), "two");
    await settle();
    channel.take();
    files.cancel("out:2");
    expect(channel.take()).toEqual([]);
    files.cancel("out:1");
    expect(channel.take()).toEqual([{ case: "cancel", value: expect.objectContaining({ transfer: 1, reason: FileStopReason.CANCELLED }) }]);
    expect(last().transfers.map((r) => r.state)).toEqual(["cancelled", "cancelled"]);
  });

  it("fails at once when not allowed or too large", () => {
    const { channel, files, from, last } = setup();
    files.send(new Blob(["x"]), "x");
    expect(last().transfers[0]).toMatchObject({ state: "failed", name: "x" });
    from({ case: "ability", value: { allowed: true } });
    files.send({ size: 2_147_483_649 } as Blob, "huge");
    expect(last().transfers[0]).toMatchObject({ state: "failed", name: "huge" });
    expect(channel.take()).toEqual([]);
  });
});

describe("stopping everything", { timeout: 30_000 }, () => {
  it("ability off stops every transfer with a reply to the file being received; reset replies nothing", async () => {
    for (const how of ["ability", "reset"] as const) {
      const { channel, files, from, last } = setup();
      from({ case: "ability", value: { allowed: true } });
      from({ case: "offer", value: { transfer: 1, name: "in", size: 5n } });
      from({ case: "offer", value: { transfer: 2, name: "waiting", size: 5n } });
      const sink = new MemorySink();
      await files.accept("in:1", async () => sink);
      files.send(new Blob(["out"]), "out");
      await settle();
      channel.take();
      if (how === "ability") from({ case: "ability", value: { allowed: false } });
      else files.reset();
      expect(channel.take()).toEqual(how === "ability" ? [{ case: "reject", value: expect.objectContaining({ transfer: 1, reason: FileStopReason.NOT_ALLOWED }) }] : []);
      expect(sink.aborted).toBe(true);
      expect(last().allowed).toBe(false);
      expect(last().transfers.map((r) => r.state)).toEqual(["failed", "failed", "failed"]);
      if (how === "reset") expect(files.lastOffer).toBe(0);
    }
  });

  it("keeps the last ten finished rows, newest first", () => {
    const { files, last } = setup();
    for (let i = 1; i <= 12; i++) files.send(new Blob(["x"]), `f${i}`);
    expect(last().transfers.map((r) => r.name)).toEqual(["f12", "f11", "f10", "f9", "f8", "f7", "f6", "f5", "f4", "f3"]);
    expect(new Set(last().transfers.map((r) => r.key)).size).toBe(10);
  });
});
