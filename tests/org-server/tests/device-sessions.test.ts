// A technician's Open on an enrolled computer: the request on the computer's own connection,
// the member's technician in the session, the computer's session connection, and its refusal.
import { generateKeyPairSync, sign } from "node:crypto";

import { describe, expect, it } from "vitest";

import { ClientKind, DEVICE_AUTH_CONTEXT, DeclineReason, EndReason, SessionStatus, type Envelope } from "../src/proto.js";
import { contextMessage } from "../src/signing.js";
import { control, server, useOrgServer } from "./fixture.js";
import { Client } from "./ws-client.js";

useOrgServer();

async function call(method: string, path: string, body: unknown, token?: string): Promise<{ status: number; body: any }> {
  const headers: Record<string, string> = token ? { authorization: `Bearer ${token}` } : {};
  const res = await fetch(server.baseUrl + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

const payloadOf = <C extends Envelope["payload"]["case"]>(c: Client, kind: C) =>
  c.received.find((e) => e.payload.case === kind)?.payload as Extract<Envelope["payload"], { case: C }> | undefined;

async function greeted(kind: ClientKind): Promise<Client> {
  const c = new Client(server.signalUrl);
  await c.opened();
  c.send({ case: "hello", value: { clientKind: kind, clientVersion: "test" } });
  await c.until(() => c.received.length === 1);
  return c;
}

// A computer enrolled here: its key, and a connection proving itself, into `sessionId` if given.
async function enrolled(organizationId: string) {
  const { token } = await control("devices/token", { organizationId });
  const pair = generateKeyPairSync("ed25519");
  const der = pair.publicKey.export({ format: "der", type: "spki" });
  const publicKey = Buffer.from(der.subarray(der.length - 32)).toString("base64url");
  const { deviceId } = (await call("POST", "/devices/enroll", { token, publicKey, name: "desk", os: "Linux" })).body;
  const connect = async (id: string, sessionId = "") => {
    const c = await greeted(ClientKind.DEVICE);
    const ack = c.received[0].payload;
    const challenge = ack.case === "helloAck" ? ack.value.deviceChallenge : new Uint8Array();
    const signature = sign(null, Buffer.concat([contextMessage(DEVICE_AUTH_CONTEXT, challenge), Buffer.from(id)]), pair.privateKey);
    c.send({ case: "authenticate", value: { credential: { case: "device", value: { deviceId: id, signature } }, sessionId } });
    await c.until(() => c.received.length >= 2 || c.closeCode !== null);
    return c;
  };
  return { deviceId: deviceId as string, connect };
}

// The computer as the console's Devices page lists it (undefined once it is not listed).
async function listed(accessToken: string, deviceId: string) {
  const { devices } = (await call("GET", "/api/devices", undefined, accessToken)).body;
  return devices.find((d: { id: string }) => d.id === deviceId);
}

// The computer in the server's own list of computers enrolled here.
async function enrolledEntry(deviceId: string) {
  return (await control("devices/enrolled", {})).devices.find((d: { deviceId: string }) => d.deviceId === deviceId);
}

async function until(done: () => Promise<boolean>): Promise<void> {
  while (!(await done())) await new Promise((r) => setTimeout(r, 20));
}

async function member() {
  const { organizationIds } = await control("account", { email: "tess@acme.example", password: "pw", displayName: "Tess Technician", role: "owner" });
  const login = await call("POST", "/api/auth/login", { email: "tess@acme.example", password: "pw" });
  return { accessToken: login.body.accessToken as string, org: organizationIds[0] as string };
}

async function viewer(accessToken: string, sessionId: string): Promise<Client> {
  const c = await greeted(ClientKind.CONSOLE);
  c.send({ case: "authenticate", value: { credential: { case: "consoleAccessToken", value: accessToken }, sessionId } });
  await c.until(() => payloadOf(c, "authenticated") !== undefined || c.closeCode !== null);
  return c;
}

describe("a technician's Open on an enrolled computer", () => {
  it("asks the computer on its own connection for the member's technician, whom the console becomes", async () => {
    const { accessToken, org } = await member();
    const pc = await enrolled(org);
    const online = await pc.connect(pc.deviceId);
    expect(online.received[1].payload.case).toBe("deviceOnline");

    const opened = await call("POST", `/api/devices/${pc.deviceId}/sessions`, {}, accessToken);
    expect(opened.status).toBe(201);
    const sessionId = opened.body.id as string;
    await online.until(() => payloadOf(online, "sessionRequest") !== undefined);
    const request = payloadOf(online, "sessionRequest")!.value;
    expect(request).toMatchObject({ sessionId, technicianName: "Tess Technician" });

    // The console's viewer is that same technician; the computer's session connection is the customer.
    const tech = await viewer(accessToken, sessionId);
    expect(payloadOf(tech, "authenticated")!.value.participantId).toBe(request.technicianParticipantId);
    const session = await pc.connect(pc.deviceId, sessionId);
    expect(payloadOf(session, "authenticated")!.value.participantId).toBe(`device-${pc.deviceId}`);
    const road = (await control("sessions", {})).sessions.find((s: { sessionId: string }) => s.sessionId === sessionId);
    expect(road.participants.map((p: { participantId: string; kind: string }) => [p.kind, p.participantId])).toEqual([
      ["customer", `device-${pc.deviceId}`],
      ["technician", request.technicianParticipantId],
    ]);
    const record = await call("GET", `/api/sessions/${sessionId}`, undefined, accessToken);
    expect(record.body).toMatchObject({ id: sessionId, mode: "unattended", deviceId: pc.deviceId });

    // Another computer's proof does not join this session.
    const other = await enrolled(org);
    const intruder = await other.connect(other.deviceId, sessionId);
    expect(intruder.closeCode).toBe(4401);
    for (const c of [online, tech, session, intruder]) c.ws.close();
  });

  it.each([
    [DeclineReason.DENIED, EndReason.DEVICE_DENIED, "device_denied"],
    [DeclineReason.POLICY, EndReason.DEVICE_POLICY, "device_policy"],
    [DeclineReason.UNAVAILABLE, EndReason.DEVICE_UNAVAILABLE, "device_unavailable"],
  ])("ends the session when the computer declines it (%s), for that computer's sessions only", async (reason, endReason, name) => {
    const { accessToken, org } = await member();
    const pc = await enrolled(org);
    const other = await enrolled(org);
    const online = await pc.connect(pc.deviceId);
    const otherOnline = await other.connect(other.deviceId);
    const sessionId = (await call("POST", `/api/devices/${pc.deviceId}/sessions`, {}, accessToken)).body.id as string;
    const tech = await viewer(accessToken, sessionId);

    // Neither another computer nor the computer's session connection declines it.
    otherOnline.send({ case: "sessionDeclined", value: { sessionId, reason } });
    const session = await pc.connect(pc.deviceId, sessionId);
    session.send({ case: "sessionDeclined", value: { sessionId, reason } });
    await new Promise((r) => setTimeout(r, 200));
    expect(payloadOf(tech, "sessionEnded")).toBeUndefined();

    online.send({ case: "sessionDeclined", value: { sessionId, reason } });
    await tech.until(() => payloadOf(tech, "sessionEnded") !== undefined);
    expect(payloadOf(tech, "sessionEnded")!.value.reason).toBe(endReason);
    const record = await call("GET", `/api/sessions/${sessionId}`, undefined, accessToken);
    expect(record.body).toMatchObject({ status: "ended", endedReason: name });
    const road = (await control("sessions", {})).sessions.find((s: { sessionId: string }) => s.sessionId === sessionId);
    expect(road.ended).toBe(true);
    for (const c of [online, otherOnline, tech, session]) c.ws.close();
  });

  it("keeps the made-up computers' sessions, and tells the viewer a computer without its connection is unavailable", async () => {
    const { accessToken, org } = await member();
    const [fake] = (await control("devices", { organizationId: org, devices: [{ name: "made-up", online: true, allowView: true }] })).ids;
    const opened = await call("POST", `/api/devices/${fake}/sessions`, {}, accessToken);
    expect(opened.status).toBe(201);
    const road = (await control("sessions", {})).sessions.find((s: { sessionId: string }) => s.sessionId === opened.body.id);
    expect(road).toMatchObject({ ended: false });
    expect(road.participants[0].participantId).not.toMatch(/^device-/);

    const pc = await enrolled(org);
    const online = await pc.connect(pc.deviceId);
    online.ws.close();
    await until(async () => !(await listed(accessToken, pc.deviceId)).online);
    expect((await call("POST", `/api/devices/${pc.deviceId}/sessions`, {}, accessToken)).body).toMatchObject({ error: "device_offline" });
    // Still listed online (its going not yet noticed) while its connection is gone: unavailable.
    await control("deviceState", { id: pc.deviceId, online: true });
    const gone = await call("POST", `/api/devices/${pc.deviceId}/sessions`, {}, accessToken);
    expect(gone.status).toBe(201);
    const tech = await viewer(accessToken, gone.body.id);
    const snapshot = payloadOf(tech, "authenticated")!.value.session;
    expect(snapshot?.status).toBe(SessionStatus.ENDED);
    tech.ws.close();
  });

  it("cuts a computer off and lets it back when told", async () => {
    const { accessToken, org } = await member();
    const pc = await enrolled(org);
    const online = await pc.connect(pc.deviceId);
    const sessionId = (await call("POST", `/api/devices/${pc.deviceId}/sessions`, {}, accessToken)).body.id as string;
    const session = await pc.connect(pc.deviceId, sessionId);
    const tech = await viewer(accessToken, sessionId);
    await control("devices/unreachable", { deviceId: pc.deviceId });
    await online.until(() => online.closeCode !== null);
    await session.until(() => session.closeCode !== null);
    const refused = await pc.connect(pc.deviceId);
    expect(refused.closeCode).toBe(1006); // no answer, the connection cut
    expect(tech.closeCode).toBeNull(); // the technician keeps its connection
    await control("devices/unreachable", { deviceId: pc.deviceId, on: false });
    const back = await pc.connect(pc.deviceId, sessionId);
    expect(payloadOf(back, "authenticated")).toBeDefined();
    for (const c of [back, tech]) c.ws.close();
  });
});

describe("an enrolled computer in the organization's list", () => {
  it("is online while its own connection is open, and offline with the time it was last seen once that ends", async () => {
    const { accessToken, org } = await member();
    const pc = await enrolled(org);
    const first = await pc.connect(pc.deviceId);
    expect(await listed(accessToken, pc.deviceId)).toMatchObject({ online: true });
    expect(await enrolledEntry(pc.deviceId)).toMatchObject({ online: true, registered: true, state: "active" });
    // A second connection of its own replaces the first: the first one's end leaves it online.
    const second = await pc.connect(pc.deviceId);
    first.ws.close();
    await first.until(() => first.closeCode !== null);
    // neither does a session connection's end
    const sessionId = (await call("POST", `/api/devices/${pc.deviceId}/sessions`, {}, accessToken)).body.id as string;
    const session = await pc.connect(pc.deviceId, sessionId);
    session.ws.close();
    await session.until(() => session.closeCode !== null);
    await new Promise((r) => setTimeout(r, 100));
    expect(await listed(accessToken, pc.deviceId)).toMatchObject({ online: true });

    const before = Date.now();
    second.ws.close();
    await until(async () => !(await listed(accessToken, pc.deviceId)).online);
    expect(Date.parse((await listed(accessToken, pc.deviceId)).lastSeenAt)).toBeGreaterThanOrEqual(before - 1000);
    expect(await enrolledEntry(pc.deviceId)).toMatchObject({ online: false, registered: true, state: "active" });
    // The server cutting it off shows it offline too.
    const again = await pc.connect(pc.deviceId);
    expect(await listed(accessToken, pc.deviceId)).toMatchObject({ online: true });
    await control("devices/drop", { deviceId: pc.deviceId });
    await again.until(() => again.closeCode !== null);
    await until(async () => !(await listed(accessToken, pc.deviceId)).online);
  });

  it("removed by the organization during a session: its own connection closes with 4403, the session runs to its end", async () => {
    const { accessToken, org } = await member();
    const pc = await enrolled(org);
    const online = await pc.connect(pc.deviceId);
    const sessionId = (await call("POST", `/api/devices/${pc.deviceId}/sessions`, {}, accessToken)).body.id as string;
    const session = await pc.connect(pc.deviceId, sessionId);
    const tech = await viewer(accessToken, sessionId);

    expect((await call("POST", `/api/devices/${pc.deviceId}/remove`, {}, accessToken)).status).toBe(204);
    await online.until(() => online.closeCode !== null);
    expect(online.closeCode).toBe(4403);
    // Gone from the Devices page; the server's list says it was removed.
    expect(await listed(accessToken, pc.deviceId)).toBeUndefined();
    expect(await enrolledEntry(pc.deviceId)).toMatchObject({ online: false, registered: false, state: "removed" });
    // Its own connection is refused from now on with the same code.
    const refused = await pc.connect(pc.deviceId);
    expect(refused.closeCode).toBe(4403);

    // The session goes on: both its connections stay, signals pass, and a lost session
    // connection of the computer's joins it again.
    const signal = (from: Client, to: string, text: string) =>
      from.send({ case: "signal", value: { toParticipantId: to, payload: { case: "sdpOffer", value: text } } });
    const technicianId = payloadOf(tech, "authenticated")!.value.participantId;
    signal(session, technicianId, "still here");
    await tech.until(() => payloadOf(tech, "signal") !== undefined);
    expect(session.closeCode).toBeNull();
    session.ws.close();
    await session.until(() => session.closeCode !== null);
    const back = await pc.connect(pc.deviceId, sessionId);
    expect(payloadOf(back, "authenticated")!.value.participantId).toBe(`device-${pc.deviceId}`);
    expect(payloadOf(tech, "sessionEnded")).toBeUndefined();

    // It ends as sessions end; after that the removed computer joins it no more.
    tech.send({ case: "endSession", value: {} });
    await back.until(() => payloadOf(back, "sessionEnded") !== undefined);
    const late = await pc.connect(pc.deviceId, sessionId);
    expect(late.closeCode).toBe(4401);
    for (const c of [back, tech]) c.ws.close();
  });
});
