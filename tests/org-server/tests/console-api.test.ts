// The console's calls: sign-in, the rotating refresh cookie, refusals, and the
// console access token on the signalling connection.
import { describe, expect, it } from "vitest";

import { ClientKind } from "../src/proto.js";
import { control, server, useOrgServer } from "./fixture.js";
import { Client } from "./ws-client.js";

useOrgServer();

async function call(path: string, body?: unknown, headers: Record<string, string> = {}) {
  const res = await fetch(`${server.baseUrl}/api${path}`, {
    method: "POST",
    headers: { "content-type": "application/json", ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  const cookie = res.headers.get("set-cookie")?.split(";")[0];
  return { status: res.status, body: text ? JSON.parse(text) : null, cookie };
}

describe("console sign-in", () => {
  it("answers a session with a refresh cookie that works once", async () => {
    await control("account", { email: "ada@example.com", password: "pw-pw-pw-pw-pw", organizationName: "Acme" });
    const login = await call("/auth/login", { email: "ADA@example.com", password: "pw-pw-pw-pw-pw" });
    expect(login.status).toBe(200);
    expect(login.body).toMatchObject({ organization: { organizationName: "Acme", role: "owner" }, authMethods: ["password"] });
    const first = await call("/auth/refresh", undefined, { cookie: login.cookie! });
    expect(first.status).toBe(200);
    expect(first.body.accessToken).not.toBe(login.body.accessToken);
    expect((await call("/auth/refresh", undefined, { cookie: login.cookie! })).status).toBe(401); // rotated
    expect((await call("/auth/refresh", undefined, { cookie: first.cookie! })).status).toBe(200);
  });

  it("refuses wrong passwords, then rate-limits; a locked account says so", async () => {
    await control("account", { email: "bob@example.com", password: "right-right-right" });
    for (let i = 0; i < 5; i++) {
      expect((await call("/auth/login", { email: "bob@example.com", password: "wrong" })).body).toEqual({ error: "invalid_credentials" });
    }
    expect((await call("/auth/login", { email: "bob@example.com", password: "right-right-right" })).body).toMatchObject({
      error: "rate_limited",
    });
    await control("account", { email: "cy@example.com", password: "right-right-right", locked: true });
    expect((await call("/auth/login", { email: "cy@example.com", password: "right-right-right" })).body).toEqual({ error: "account_disabled" });
  });

  it("asks for a second factor and takes each recovery code once", async () => {
    await control("account", { email: "di@example.com", password: "pw", totpCode: "123456", recoveryCodes: ["r1"] });
    const step = await call("/auth/login", { email: "di@example.com", password: "pw" });
    expect(step.body).toMatchObject({ mfaRequired: true, methods: ["totp", "recovery_code"] });
    expect((await call("/auth/login/mfa", { mfaToken: step.body.mfaToken, code: "000000" })).body).toEqual({ error: "invalid_code" });
    const done = await call("/auth/login/mfa", { mfaToken: step.body.mfaToken, recoveryCode: "r1" });
    expect(done.body.authMethods).toEqual(["password", "mfa"]);
    const again = await call("/auth/login", { email: "di@example.com", password: "pw" });
    expect((await call("/auth/login/mfa", { mfaToken: again.body.mfaToken, recoveryCode: "r1" })).status).toBe(401);
  });

  it("lets a console access token join a session as one technician, and not once it expired", async () => {
    await control("account", { email: "ed@example.com", password: "pw", displayName: "Ed" });
    const { body } = await call("/auth/login", { email: "ed@example.com", password: "pw" });
    const { sessionId } = await control("session", {});
    const connect = async () => {
      const client = new Client(server.signalUrl);
      await client.opened();
      client.send({ case: "hello", value: { protocolVersion: { major: 1, minor: 36 }, clientKind: ClientKind.CONSOLE, clientVersion: "console" } });
      client.send({ case: "authenticate", value: { credential: { case: "consoleAccessToken", value: body.accessToken }, sessionId } });
      await client.until(() => client.closeCode !== null || client.received.some((e) => e.payload.case === "authenticated"));
      return client;
    };
    const one = await connect();
    const two = await connect();
    const me = (c: Client) => c.received.find((e) => e.payload.case === "authenticated")?.payload.value as { participantId: string } | undefined;
    expect(me(one)?.participantId).toBeTruthy();
    expect(me(two)?.participantId).toBe(me(one)?.participantId);
    one.ws.close();
    two.ws.close();
    await control("expire", {});
    const late = await connect();
    expect(late.closeCode).toBe(4401);
  });
});

describe("console sessions", () => {
  async function signedIn(email: string, extra: Record<string, unknown> = {}) {
    const made = await control("account", { email, password: "pw-pw-pw-pw-pw", ...extra });
    const login = await call("/auth/login", { email, password: "pw-pw-pw-pw-pw" });
    const token = login.body.accessToken as string;
    const get = async (path: string) => {
      const res = await fetch(`${server.baseUrl}/api${path}`, { headers: { authorization: `Bearer ${token}` } });
      return { status: res.status, body: await res.json() };
    };
    const post = (path: string) => call(path, undefined, { authorization: `Bearer ${token}` });
    return { get, post, organizationId: made.organizationIds[0] as string };
  }

  it("creates a session with a ten-digit code, lists it, ends it and keeps it out of the open list", async () => {
    const ada = await signedIn("ada@example.com");
    const created = await ada.post("/sessions");
    expect(created.status).toBe(201);
    expect(created.body.code).toMatch(/^\d{10}$/);
    expect(Date.parse(created.body.codeExpiresAt)).toBeGreaterThan(Date.now());
    const listed = await ada.get("/sessions?open=true");
    expect(listed.body.sessions).toEqual([
      expect.objectContaining({ id: created.body.id, status: "waiting_for_customer", createdByName: "Tess Technician", letIn: true, messages: 0 }),
    ]);
    expect((await ada.post(`/sessions/${created.body.id}/end`)).status).toBe(204);
    expect((await ada.get("/sessions?open=true")).body.sessions).toEqual([]);
    expect((await ada.get("/sessions")).body.sessions).toEqual([expect.objectContaining({ status: "ended", endedReason: "technician_ended" })]);
    expect((await ada.get(`/sessions/${created.body.id}`)).body).toMatchObject({ status: "ended", recordEverySession: false });
  });

  it("answers transcripts, at most the newest 1000 lines, and only within the organization", async () => {
    const ada = await signedIn("ada@example.com");
    const other = await signedIn("eve@example.com");
    const { id } = await control("sessionRecord", { email: "ada@example.com", status: "ended", endedReason: "customer_ended", messageCount: 1001 });
    const chat = await ada.get(`/sessions/${id}/chat`);
    expect(chat.body.messages).toHaveLength(1000);
    expect(chat.body.messages[999]).toMatchObject({ text: "Message 1001" });
    expect((await other.get(`/sessions/${id}/chat`)).status).toBe(404);
    expect((await other.get("/sessions")).body.sessions).toEqual([]);
    expect((await ada.get("/sessions/bad_id")).status).toBe(404);
  });

  it("tells whether the organization marks recordings", async () => {
    const ada = await signedIn("ada@example.com", { organizationName: "Acme" });
    expect((await ada.get("/orgs/current")).body).toMatchObject({ name: "Acme", recordingWatermark: false });
    await control("organization", { organizationId: ada.organizationId, recordingWatermark: true });
    expect((await ada.get("/orgs/current")).body).toMatchObject({ recordingWatermark: true });
  });

  it("refuses without a signed-in member", async () => {
    const res = await fetch(`${server.baseUrl}/api/sessions`);
    expect(res.status).toBe(401);
  });
});
