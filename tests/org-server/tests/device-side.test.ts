import { generateKeyPairSync, type KeyObject, sign } from "node:crypto";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { ClientKind, ConsentMode, DEVICE_AUTH_CONTEXT, DEVICE_CEILING_CONTEXT, DEVICE_DEREGISTER_CONTEXT, DEVICE_POLICY_CONTEXT, DevicePolicySchema, fromBinary } from "../src/proto.js";
import { startOrgServer, type OrgServer } from "../src/server.js";
import { contextMessage, verifyEd25519 } from "../src/signing.js";
import { Client } from "./ws-client.js";

let server: OrgServer;
beforeAll(async () => {
  server = await startOrgServer();
});
afterAll(async () => {
  await server.close();
});

async function post(path: string, body: unknown, token?: string): Promise<{ status: number; body: any }> {
  const headers: Record<string, string> = token ? { authorization: `Bearer ${token}` } : {};
  const res = await fetch(server.baseUrl + path, { method: "POST", headers, body: JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

function newKey() {
  const pair = generateKeyPairSync("ed25519");
  const der = pair.publicKey.export({ format: "der", type: "spki" });
  return { pair, publicKey: Buffer.from(der.subarray(der.length - 32)) };
}

// A signalling connection of an enrolled computer that proved who it is: hello, then the
// computer's signature over the challenge (the answer to it is the second message received).
async function connectDevice(deviceId: string, privateKey: KeyObject): Promise<Client> {
  const c = new Client(server.signalUrl);
  await c.opened();
  c.send({ case: "hello", value: { clientKind: ClientKind.DEVICE, clientVersion: "unattended-0.1.5" } });
  await c.until(() => c.received.length === 1);
  const ack = c.received[0].payload;
  const challenge = ack.case === "helloAck" ? ack.value.deviceChallenge : new Uint8Array();
  const signature = sign(null, Buffer.concat([contextMessage(DEVICE_AUTH_CONTEXT, challenge), Buffer.from(deviceId)]), privateKey);
  c.send({ case: "authenticate", value: { credential: { case: "device", value: { deviceId, signature } } } });
  await c.until(() => c.received.length === 2);
  return c;
}

async function owner(): Promise<{ accessToken: string; org: string }> {
  const { organizationIds } = await post("/_control/account", { email: "own@example.com", password: "pw", role: "owner" }).then((r) => r.body);
  const login = await post("/api/auth/login", { email: "own@example.com", password: "pw" });
  return { accessToken: login.body.accessToken, org: organizationIds[0] };
}

describe("the enrolled computer's side", () => {
  it("enrolls once with a token into the token's organization, which lists the computer", async () => {
    const { accessToken, org } = await owner();
    const { token } = (await post("/_control/devices/token", { organizationId: org })).body;
    const { publicKey } = newKey();
    const bad = await post("/devices/enroll", { token, publicKey: "not base64!", name: "pc", os: "Linux" });
    expect(bad.status).toBe(400);
    const enrolled = await post("/devices/enroll", { token, publicKey: publicKey.toString("base64url"), name: "pc", os: "Linux" });
    expect(enrolled.status).toBe(201);
    expect(enrolled.body.organizationId).toBe(org);
    // A used token and one never made are refused as the device API refuses a bad token (400),
    // which ends the service's enrollment instead of having it retry for ever.
    const again = await post("/devices/enroll", { token, publicKey: newKey().publicKey.toString("base64url"), name: "pc", os: "Linux" });
    expect(again).toMatchObject({ status: 400, body: { error: "invalid_token" } });
    const unknown = await post("/devices/enroll", { token: `vqe_${"Z".repeat(43)}`, publicKey: newKey().publicKey.toString("base64url"), name: "pc", os: "Linux" });
    expect(unknown.status).toBe(400);
    // A scripted answer still stands in for the server's own.
    await post("/_control/http", { path: "/devices/enroll", replies: [{ status: 503, body: { error: "busy" } }] });
    expect((await post("/devices/enroll", { token: `vqe_${"Z".repeat(43)}`, publicKey: "x", name: "pc", os: "Linux" })).status).toBe(503);
    const res = await fetch(`${server.baseUrl}/api/devices`, { headers: { authorization: `Bearer ${accessToken}` } });
    const list = await res.json();
    expect(list.devices.map((d: { id: string }) => d.id)).toContain(enrolled.body.deviceId);
  });

  it("answers the device's proof with DeviceOnline and a policy the run key signed", async () => {
    const { token } = (await post("/_control/devices/token", {})).body;
    const { pair, publicKey } = newKey();
    const { deviceId } = (await post("/devices/enroll", { token, publicKey: publicKey.toString("base64url"), name: "pc", os: "Linux" })).body;
    const info = (await post("/_control/info", {})).body;
    const c = await connectDevice(deviceId, pair.privateKey);
    const online = c.received[1].payload;
    expect(online.case).toBe("deviceOnline");
    if (online.case !== "deviceOnline" || !online.value.policy) throw new Error("no policy");
    const { policy, signature: policySignature, keyId } = online.value.policy;
    expect(keyId).toBe(info.keyId);
    expect(verifyEd25519(Buffer.from(info.publicKey, "hex"), contextMessage(DEVICE_POLICY_CONTEXT, policy), policySignature)).toBe(true);
    expect(fromBinary(DevicePolicySchema, policy)).toMatchObject({ deviceId, allowView: true });
    const wake = await post("/_control/devices/wake", { deviceId, mac: "02:00:00:00:00:09", broadcast: "10.0.0.255", requestId: "w1" });
    expect(wake.body.requestId).toBe("w1");
    await c.until(() => c.received.length === 3);
    expect(c.received[2].payload.case).toBe("signedWake");
    c.ws.close();
  });

  it("keeps a changed policy for every later DeviceOnline; a date given does not move its own", async () => {
    const { token } = (await post("/_control/devices/token", {})).body;
    const { pair, publicKey } = newKey();
    const { deviceId } = (await post("/devices/enroll", { token, publicKey: publicKey.toString("base64url"), name: "pc", os: "Linux" })).body;
    const connect = () => connectDevice(deviceId, pair.privateKey);
    const policyOf = (c: Client, i: number) => {
      const p = c.received[i].payload;
      if (p.case !== "deviceOnline" || !p.value.policy) throw new Error("no policy");
      return fromBinary(DevicePolicySchema, p.value.policy.policy);
    };
    const first = await connect();
    const ahead = Date.now() + 23 * 3_600_000;
    // Dated ahead and not kept, then a kept change dated by the server's clock.
    await post("/_control/devices/online", { deviceId, issuedAt: ahead, policy: { consentMode: "always_ask" } });
    await post("/_control/devices/online", { deviceId, keep: true, policy: { consentMode: "notify", allowControl: false, unknown: 1 } });
    await first.until(() => first.received.length === 4);
    expect(policyOf(first, 2)).toMatchObject({ issuedAt: BigInt(ahead) });
    const kept = policyOf(first, 3);
    expect(Number(kept.issuedAt)).toBeLessThan(ahead);
    first.ws.close();
    const again = await connect();
    const next = policyOf(again, 1);
    expect(next).toMatchObject({ consentMode: ConsentMode.NOTIFY, allowControl: false, allowView: true });
    expect(next.issuedAt).toBeGreaterThan(kept.issuedAt);
    expect(Number(next.issuedAt)).toBeLessThan(ahead);
    again.ws.close();
  });

  it("changes a ceiling only with the computer's signature", async () => {
    const { token } = (await post("/_control/devices/token", {})).body;
    const { pair, publicKey } = newKey();
    const { deviceId } = (await post("/devices/enroll", { token, publicKey: publicKey.toString("base64url"), name: "pc", os: "Linux" })).body;
    const ceiling = { allowControl: false, allowSecureDesktop: false, allowView: true, consentMode: "always_ask" };
    const issuedAt = Date.now();
    const text = `${deviceId}:${issuedAt}:always_ask 1 0 0:tok`;
    const good = sign(null, contextMessage(DEVICE_CEILING_CONTEXT, Buffer.from(text)), pair.privateKey);
    const body = { ceiling, deviceId, issuedAt, signature: good.toString("base64url"), token: "tok" };
    expect((await post("/devices/ceiling", { ...body, token: "other" })).status).toBe(403);
    expect((await post("/devices/ceiling", body)).status).toBe(204);
    expect((await post("/devices/ceiling", { ...body, deviceId: "unknown" })).status).toBe(404);
  });

  it("serves the console's link page and the member's device token only to a signed-in member", async () => {
    const { accessToken } = await owner();
    const start = await post("/devices/link", { name: "desk", os: "Linux" });
    expect((await post("/api/devices/link/lookup", { userCode: start.body.userCode })).status).toBe(401);
    const found = await post("/api/devices/link/lookup", { userCode: start.body.userCode }, accessToken);
    expect(found.body).toEqual({ name: "desk", os: "Linux" });
    expect((await post("/api/devices/link/lookup", { userCode: "NOPE-NOPE" }, accessToken)).status).toBe(404);
    expect((await post("/api/devices/link/approve", { userCode: start.body.userCode, consentMode: "notify", allowView: true, allowControl: false }, accessToken)).status).toBe(200);
    const poll = await post("/devices/link/poll", { deviceCode: start.body.deviceCode });
    expect(poll.body).toMatchObject({ status: "approved", approvedBy: "own@example.com", consentMode: "notify", allowControl: false });
    expect((await post("/devices/own/token", {})).status).toBe(401);
    const own = await post("/devices/own/token", {}, accessToken);
    expect(own.status).toBe(201);
    expect(own.body.token).toMatch(/^vqe_[A-Za-z0-9_-]{43}$/);
    expect(own.body).toMatchObject({
      organizationName: expect.any(String),
      verificationLevel: "business",
      email: "own@example.com",
      personalEmail: null,
      policy: { consentMode: "ask_if_present", allowView: true, allowControl: true, allowFileTransfer: true },
    });
    expect(Date.parse(own.body.expiresAt) - Date.now()).toBeGreaterThan(500_000);
    // The token enrolls this computer once; it then shows among the organization's computers.
    const { publicKey, privateKey } = generateKeyPairSync("ed25519");
    const raw = publicKey.export({ format: "der", type: "spki" }).subarray(12);
    const enroll = { token: own.body.token, publicKey: raw.toString("base64url"), name: "mine", os: "Linux", ceiling: { consentMode: "always_ask", allowView: true, allowControl: false, allowSecureDesktop: false } };
    const enrolled = await post("/devices/enroll", enroll);
    expect(enrolled.status).toBe(201);
    expect((await post("/devices/enroll", enroll)).status).not.toBe(201);
    const listed = async () => (await post("/_control/devices/enrolled", {})).body.devices.find((d: { deviceId: string }) => d.deviceId === enrolled.body.deviceId);
    expect(await listed()).toMatchObject({ name: "mine", online: false, registered: true, state: "active" });
    // It leaves by itself: signed over its id and the time.
    const issuedAt = Date.now();
    const message = contextMessage(DEVICE_DEREGISTER_CONTEXT, Buffer.from(`${enrolled.body.deviceId}:${issuedAt}`, "utf8"));
    const signature = sign(null, message, privateKey).toString("base64url");
    expect((await post("/devices/deregister", { deviceId: enrolled.body.deviceId, issuedAt, signature })).status).toBe(204);
    expect(await listed()).toMatchObject({ registered: false, state: "deregistered", online: false });
    // It is no longer among the organization's computers, and a second deregistration finds nothing.
    const devices = await fetch(`${server.baseUrl}/api/devices`, { headers: { authorization: `Bearer ${accessToken}` } }).then((r) => r.json());
    expect(devices.devices.map((d: { id: string }) => d.id)).not.toContain(enrolled.body.deviceId);
    expect((await post("/devices/deregister", { deviceId: enrolled.body.deviceId, issuedAt, signature })).status).toBe(404);
  });
});
