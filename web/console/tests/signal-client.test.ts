import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ApiRequestError } from "../src/api/errors";
import { SignalClient, type SignalSocket, type SignalState } from "../src/signal/client";
import { create, decodeEnvelope, encodeEnvelope, EnvelopeSchema, type Envelope, type MessageInitShape } from "../src/proto";

type Payload = MessageInitShape<typeof EnvelopeSchema>["payload"];

class FakeSocket implements SignalSocket {
  binaryType = "blob";
  readyState = 0;
  sent: Envelope[] = [];
  closedWith: number | undefined;
  onopen: SignalSocket["onopen"] = null;
  onmessage: SignalSocket["onmessage"] = null;
  onclose: SignalSocket["onclose"] = null;
  onerror: SignalSocket["onerror"] = null;
  constructor(readonly url: string) {}
  send(data: Uint8Array) {
    this.sent.push(decodeEnvelope(data));
  }
  close(code?: number) {
    this.closedWith = code ?? 1005;
  }
  // the server's side
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  deliver(seq: number, payload: Payload) {
    this.onmessage?.({ data: encodeEnvelope(create(EnvelopeSchema, { seq: BigInt(seq), payload })).slice().buffer });
  }
  drop(code: number) {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  kinds() {
    return this.sent.map((e) => e.payload.case);
  }
}

function setup(token: (force: boolean) => Promise<string> = async (force) => (force ? "fresh" : "first")) {
  const sockets: FakeSocket[] = [];
  const states: SignalState[] = [];
  const refused: number[] = [];
  const tokens: boolean[] = [];
  const client = new SignalClient({
    url: "wss://org.example/api/signal",
    sessionId: "s-1",
    token: (force) => {
      tokens.push(force);
      return token(force);
    },
    socket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    handlers: { state: (s) => states.push(s), refused: (c) => refused.push(c) },
  });
  return { client, sockets, states, refused, tokens };
}

async function authenticate(socket: FakeSocket, opts: { minor?: number; expiresIn?: number; firstSeq?: number } = {}) {
  socket.open();
  const seq = opts.firstSeq ?? 1;
  socket.deliver(seq, { case: "helloAck", value: { negotiated: { major: 1, minor: opts.minor ?? 36 } } });
  await vi.waitFor(() => expect(socket.kinds()).toContain("authenticate"));
  socket.deliver(seq + 1, { case: "authenticated", value: { participantId: "me", expiresIn: opts.expiresIn ?? 0 } });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("signal client", () => {
  it("says hello as a console, authenticates, and after a drop resumes with a forced token and seq 1 again", async () => {
    const { client, sockets, states, tokens } = setup();
    client.start();
    await authenticate(sockets[0], { firstSeq: 5 });
    const [hello, auth] = sockets[0].sent;
    expect(hello.seq).toBe(1n);
    expect(hello.payload).toMatchObject({ case: "hello", value: { protocolVersion: { major: 1, minor: 36 }, clientKind: 1, clientVersion: "console" } });
    expect(auth.seq).toBe(2n);
    expect(auth.payload).toMatchObject({
      case: "authenticate",
      value: { credential: { case: "consoleAccessToken", value: "first" }, sessionId: "s-1", lastReceivedSeq: 5n },
    });

    sockets[0].drop(1006);
    expect(states).toEqual(["connecting", "connected", "reconnecting"]);
    await vi.advanceTimersByTimeAsync(500);
    expect(sockets).toHaveLength(2);
    await authenticate(sockets[1], { firstSeq: 1 });
    const again = sockets[1].sent;
    expect(again[0].seq).toBe(1n);
    expect(again[1].payload).toMatchObject({ value: { credential: { value: "fresh" }, lastReceivedSeq: 6n } });
    expect(tokens).toEqual([false, true]);
    expect(states.at(-1)).toBe("connected");
  });

  it("backs off 500, 1000, 2000, 4000, 8000, 8000 ms while connecting keeps failing, and ignores an old socket's close", async () => {
    const { client, sockets } = setup();
    client.start();
    const delays = [500, 1000, 2000, 4000, 8000, 8000];
    for (const [i, delay] of delays.entries()) {
      sockets[i].drop(1006);
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(sockets).toHaveLength(i + 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(sockets).toHaveLength(i + 2);
    }
    sockets[0].drop(1006); // long gone: nothing happens
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sockets).toHaveLength(delays.length + 1);
  });

  it.each([
    [4403, [4403]],
    [4409, [4409]],
    [4410, []],
  ])("stops for good on close code %i", async (code, refusedWith) => {
    const { client, sockets, states, refused } = setup();
    client.start();
    await authenticate(sockets[0]);
    sockets[0].drop(code);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sockets).toHaveLength(1);
    expect(refused).toEqual(refusedWith);
    expect(states.at(-1)).toBe("closed");
  });

  it("closes and retries when the token cannot be had before authentication", async () => {
    const { client, sockets } = setup(async () => {
      throw new ApiRequestError(0, "unreachable");
    });
    client.start();
    sockets[0].open();
    sockets[0].deliver(1, { case: "helloAck", value: { negotiated: { major: 1, minor: 36 } } });
    await vi.waitFor(() => expect(sockets[0].closedWith).toBeDefined());
    expect(sockets[0].kinds()).toEqual(["hello"]);
  });

  it("renews at four fifths of the lifetime and retries a failed renewal every 5 s until the deadline", async () => {
    let fail = true;
    const { client, sockets, tokens } = setup(async (force) => {
      if (force && fail) throw new TypeError("network");
      return "t";
    });
    client.start();
    await authenticate(sockets[0], { expiresIn: 300 });
    tokens.length = 0;
    await vi.advanceTimersByTimeAsync(240_000 - 1);
    expect(tokens).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(tokens).toEqual([true]);
    // 245, 250 ... 295: tries while now + 5 s is before the 300 s deadline
    await vi.advanceTimersByTimeAsync(60_000);
    expect(tokens).toHaveLength(12);
    expect(sockets[0].kinds()).not.toContain("reauthenticate");

    fail = false;
    sockets[0].deliver(3, { case: "reauthenticated", value: { expiresIn: 10 } });
    await vi.advanceTimersByTimeAsync(8000);
    expect(sockets[0].sent.at(-1)?.payload).toMatchObject({ case: "reauthenticate", value: { credential: { case: "consoleAccessToken", value: "t" } } });
  });

  it("does not retry a renewal once the sign-in is gone", async () => {
    const { client, sockets, tokens } = setup(async (force) => {
      if (force) throw new ApiRequestError(401, "unauthenticated");
      return "t";
    });
    client.start();
    await authenticate(sockets[0], { expiresIn: 10 });
    tokens.length = 0;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(tokens).toEqual([true]);
  });

  it("gates chat, quality reports and asking for control by the negotiated minor version", async () => {
    const { client, sockets } = setup();
    client.start();
    await authenticate(sockets[0], { minor: 6 });
    expect(client.chatAvailable()).toBe(false);
    expect(client.sendChat("hi", "c1")).toBe(false);
    client.sendQuality({ intervalMs: 1000 });
    expect(client.askForControl()).toBe(false);
    client.signal("p", { case: undefined });
    expect(sockets[0].kinds()).toEqual(["hello", "authenticate"]);

    client.stop();
    const { client: modern, sockets: s2 } = setup();
    modern.start();
    await authenticate(s2[0], { minor: 36 });
    expect(modern.sendChat("hi", "c1")).toBe(true);
    modern.sendQuality({ intervalMs: 1000 });
    expect(modern.askForControl()).toBe(true);
    modern.signal("p", { case: "sdpAnswer", value: "v=0" });
    expect(s2[0].kinds()).toEqual(["hello", "authenticate", "chatSend", "qualityReport", "askForControl", "signal"]);
    modern.stop();
    expect(s2[0].closedWith).toBe(1000);
  });

  it("drops undecodable and oversized messages and keeps the connection", async () => {
    const { client, sockets } = setup();
    const seen: string[] = [];
    client.start();
    await authenticate(sockets[0]);
    (client as unknown as { handlers: { error: (c: number, m: string) => void } }).handlers.error = (_c, m) => seen.push(m);
    sockets[0].onmessage?.({ data: new Uint8Array([0x52, 0x03, 0x1a, 0x01, 0xff]).buffer });
    sockets[0].onmessage?.({ data: new Uint8Array(65_537).buffer });
    sockets[0].onmessage?.({ data: "text" });
    sockets[0].deliver(9, { case: "errorReply", value: { code: 3, message: "not allowed to chat" } });
    expect(seen).toEqual(["not allowed to chat"]);
    expect(client.lastReceived).toBe(9n);
    expect(sockets[0].closedWith).toBeUndefined();
  });
});
