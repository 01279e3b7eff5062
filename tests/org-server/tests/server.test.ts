import { generateKeyPairSync, sign } from "node:crypto";
import { describe, expect, it } from "vitest";

import { ClientKind, DEVICE_AUTH_CONTEXT, DEVICE_DEREGISTER_CONTEXT } from "../src/proto.js";
import { control, server, useOrgServer } from "./fixture.js";
import { Client } from "./ws-client.js";
import { contextMessage } from "../src/signing.js";

useOrgServer();

async function post(path: string, body: unknown): Promise<{ status: number; body: any }> {
  const res = await fetch(server.baseUrl + path, {
    method: "POST",
    headers: { "content-type": "application/json; charset=utf-8" },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

function deviceKey() {
  const pair = generateKeyPairSync("ed25519");
  const der = pair.publicKey.export({ format: "der", type: "spki" });
  return { pair, publicHex: Buffer.from(der.subarray(der.length - 32)).toString("hex") };
}

// A client that records every envelope and the close code.
async function greeted(kind: ClientKind): Promise<Client> {
  const c = new Client(server.signalUrl);
  await c.opened();
  c.send({ case: "hello", value: { protocolVersion: { major: 1, minor: 36 }, clientKind: kind, clientVersion: "t" } });
  await c.until(() => c.received.length === 1);
  return c;
}

describe("API requests", () => {
  it("creates guest sessions, redeems scripted codes once and deregisters signed devices only", async () => {
    const guest = await post("/guest/sessions", {});
    expect(guest.status).toBe(201);
    expect(guest.body.code).toMatch(/^\d{10}$/);

    await control("session", { code: "0123456789" });
    const redeemed = await post("/join/redeem", { code: "0123456789" });
    expect(redeemed.status).toBe(200);
    expect(redeemed.body.organization.name).toBe("Acme Support");
    expect((await post("/join/redeem", { code: "0123456789" })).status).toBe(400);

    const { pair, publicHex } = deviceKey();
    await control("device", { deviceId: "d1", publicKey: publicHex });
    const issuedAt = 1_700_000_000_000;
    const good = sign(null, contextMessage(DEVICE_DEREGISTER_CONTEXT, Buffer.from(`d1:${issuedAt}`)), pair.privateKey);
    const wrong = sign(null, contextMessage(DEVICE_DEREGISTER_CONTEXT, Buffer.from(`d1:${issuedAt + 1}`)), pair.privateKey);
    expect((await post("/devices/deregister", { deviceId: "d1", issuedAt, signature: wrong.toString("base64url") })).status).toBe(403);
    expect((await post("/devices/deregister", { deviceId: "d1", issuedAt, signature: good.toString("base64url") })).status).toBe(204);
    expect((await post("/devices/deregister", { deviceId: "d1", issuedAt, signature: good.toString("base64url") })).status).toBe(404);
  });

  it("answers as scripted and records what it received", async () => {
    await control("http", { path: "/guest/sessions", replies: [{ status: 429, body: { error: "rate_limited" } }, { status: 502, raw: "<html>" }] });
    expect((await post("/guest/sessions", { a: 1 })).status).toBe(429);
    const res = await fetch(server.baseUrl + "/guest/sessions", { method: "POST", body: "{}" });
    expect(res.status).toBe(502);
    expect(await res.text()).toBe("<html>");
    expect((await post("/guest/sessions", {})).status).toBe(201);
    const received = await control("received", {});
    expect(received.http.map((r: any) => r.body)).toEqual(['{"a":1}', "{}", "{}"]);
  });
});

describe("signalling", () => {
  it("greets, authenticates an agent token and re-authenticates with a new token", async () => {
    const session = await control("session", {});
    const c = await greeted(ClientKind.AGENT);
    expect(c.received[0].payload.case).toBe("helloAck");
    expect(c.received[0].seq).toBe(1n);
    c.send({ case: "authenticate", value: { credential: { case: "agentToken", value: session.token }, sessionId: "" } });
    await c.until(() => c.received.length === 2);
    const auth = c.received[1].payload;
    expect(auth.case).toBe("authenticated");
    if (auth.case === "authenticated") expect(auth.value.session?.sessionId).toBe(session.sessionId);
    c.send({ case: "reauthenticate", value: { credential: { case: "agentToken", value: session.token } } });
    await c.until(() => c.received.length === 3);
    expect(c.received[2].payload.case).toBe("reauthenticated");
    c.ws.close();
  });

  it("lets a device join a session of its own and relays technicians' signals to it", async () => {
    const { pair, publicHex } = deviceKey();
    expect((await post("/_control/deviceSession", { deviceId: "dev-s" })).status).toBe(400);
    const session = await control("deviceSession", { deviceId: "dev-s", publicKey: publicHex });
    expect(session.participantId).toBe("device-dev-s");
    const device = await greeted(ClientKind.DEVICE);
    const ack = device.received[0].payload;
    const challenge = ack.case === "helloAck" ? ack.value.deviceChallenge : new Uint8Array();
    const signature = sign(null, Buffer.concat([contextMessage(DEVICE_AUTH_CONTEXT, challenge), Buffer.from("dev-s")]), pair.privateKey);
    device.send({ case: "authenticate", value: { credential: { case: "device", value: { deviceId: "dev-s", signature } }, sessionId: session.sessionId } });
    await device.until(() => device.received.some((e) => e.payload.case === "authenticated"));
    const authenticated = device.received.find((e) => e.payload.case === "authenticated")!.payload;
    expect(authenticated.case === "authenticated" && authenticated.value.participantId).toBe("device-dev-s");

    const tech = await control("technician", { sessionId: session.sessionId });
    const t = await greeted(ClientKind.CONSOLE);
    t.send({ case: "authenticate", value: { credential: { case: "consoleAccessToken", value: tech.token }, sessionId: session.sessionId } });
    await t.until(() => t.received.some((e) => e.payload.case === "authenticated"));
    t.send({ case: "signal", value: { toParticipantId: "device-dev-s", payload: { case: "checkCommitment", value: "x" } } });
    await device.until(() => device.received.some((e) => e.payload.case === "signal"));
    const relayed = device.received.find((e) => e.payload.case === "signal")!.payload;
    expect(relayed.case === "signal" && relayed.value.fromParticipantId).toBe(tech.participantId);
    device.ws.close();
    t.ws.close();
  });

  it("authenticates a device by its proof over the challenge and closes 4401 on a bad one", async () => {
    const { pair, publicHex } = deviceKey();
    await control("device", { deviceId: "dev-1", publicKey: publicHex });
    for (const forge of [false, true]) {
      const c = await greeted(ClientKind.DEVICE);
      const ack = c.received[0].payload;
      expect(ack.case).toBe("helloAck");
      const challenge = ack.case === "helloAck" ? ack.value.deviceChallenge : new Uint8Array();
      expect(challenge.length).toBe(32);
      const message = Buffer.concat([contextMessage(DEVICE_AUTH_CONTEXT, challenge), Buffer.from("dev-1")]);
      const signature = sign(null, message, pair.privateKey);
      if (forge) signature[0] ^= 1;
      c.send({ case: "authenticate", value: { credential: { case: "device", value: { deviceId: "dev-1", signature } } } });
      await c.until(() => c.received.length === 2 || c.closeCode !== null);
      if (forge) expect(c.closeCode).toBe(4401);
      else expect(c.received[1].payload.case).toBe("authenticated");
      c.ws.close();
    }
  });

  it("refuses a computer the console removed, and closes its live connection", async () => {
    const { pair, publicHex } = deviceKey();
    await control("device", { deviceId: "dev-2", publicKey: publicHex });
    await control("account", { email: "own@example.com", password: "pw", organizationName: "Acme" });
    const login = await (await fetch(`${server.baseUrl}/api/auth/login`, { method: "POST", body: JSON.stringify({ email: "own@example.com", password: "pw" }) })).json();
    const org = login.organization.organizationId;
    await control("devices", { organizationId: org, devices: [{ id: "dev-2", name: "Desk", online: true }] });
    const connect = async () => {
      const c = await greeted(ClientKind.DEVICE);
      const ack = c.received[0].payload;
      const challenge = ack.case === "helloAck" ? ack.value.deviceChallenge : new Uint8Array();
      const signature = sign(null, Buffer.concat([contextMessage(DEVICE_AUTH_CONTEXT, challenge), Buffer.from("dev-2")]), pair.privateKey);
      c.send({ case: "authenticate", value: { credential: { case: "device", value: { deviceId: "dev-2", signature } } } });
      await c.until(() => c.received.length === 2 || c.closeCode !== null);
      return c;
    };
    const live = await connect();
    expect(live.received[1].payload.case).toBe("authenticated");
    const removed = await fetch(`${server.baseUrl}/api/devices/dev-2/remove`, { method: "POST", headers: { authorization: `Bearer ${login.accessToken}` } });
    expect(removed.status).toBe(204);
    await live.until(() => live.closeCode !== null);
    expect(live.closeCode).toBe(4403);
    // refused from then on with the code that says it was removed
    const again = await connect();
    expect(again.closeCode).toBe(4403);
  });

  it("follows a connection script and pushes envelopes and closes on request", async () => {
    await control("signal", { scripts: [{ hello: [{ text: "hi" }, { error: 3, seq: 0 }] }] });
    const c = await greeted(ClientKind.AGENT);
    expect(c.received[0].payload.case).toBe("errorReply");
    expect(c.received[0].seq).toBe(0n);

    await control("push", { actions: [{ send: { chatMessage: { text: "hello" } } }, { close: 4409 }] });
    await c.until(() => c.closeCode !== null);
    expect(c.received[1].payload.case).toBe("chatMessage");
    expect(c.received[1].seq).toBe(1n);
    expect(c.closeCode).toBe(4409);
    const received = await control("received", {});
    expect(received.connections[0].envelopes[0].hello.clientVersion).toBe("t");
  });
});
