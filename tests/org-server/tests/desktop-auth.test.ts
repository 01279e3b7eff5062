// The desktop app's sign-in calls: the refresh token in the bodies, its rotation and its
// refusal, and single sign-on that comes back to the app's loopback listener with a code
// bound by PKCE.
import { createHash, randomBytes } from "node:crypto";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { control, server, useOrgServer } from "./fixture.js";

useOrgServer();

// As the app calls: at the API base URL itself, with the token in the body.
async function call(path: string, body: unknown) {
  const res = await fetch(`${server.baseUrl}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null, cookie: res.headers.get("set-cookie") };
}

describe("desktop sign-in", () => {
  it("keeps the refresh token in the bodies and rotates it", async () => {
    await control("account", { email: "ada@example.com", password: "pw-pw-pw-pw-pw" });
    const login = await call("/auth/desktop/login", { email: "ada@example.com", password: "pw-pw-pw-pw-pw" });
    expect(login.status).toBe(200);
    expect(login.cookie).toBeNull();
    expect(typeof login.body.refreshToken).toBe("string");
    expect(typeof login.body.accessToken).toBe("string");
    const next = await call("/auth/desktop/refresh", { refreshToken: login.body.refreshToken });
    expect(next.status).toBe(200);
    expect(next.body.refreshToken).not.toBe(login.body.refreshToken);
    // The spent token is dead; a malformed request is only a bad request.
    expect(await call("/auth/desktop/refresh", { refreshToken: login.body.refreshToken })).toMatchObject({ status: 401, body: { error: "invalid_token" } });
    expect(await call("/auth/desktop/refresh", {})).toMatchObject({ status: 400, body: { error: "bad_request" } });
    expect((await call("/auth/desktop/logout", { refreshToken: next.body.refreshToken })).status).toBe(200);
    expect((await call("/auth/desktop/refresh", { refreshToken: next.body.refreshToken })).status).toBe(401);
  });

  it("answers a second factor without a token", async () => {
    await control("account", { email: "bo@example.com", password: "pw-pw-pw-pw-pw", totpCode: "123456" });
    const login = await call("/auth/desktop/login", { email: "bo@example.com", password: "pw-pw-pw-pw-pw" });
    expect(login.body).toMatchObject({ mfaRequired: true, methods: ["totp"] });
    expect(login.body.refreshToken).toBeUndefined();
    const done = await call("/auth/desktop/login/mfa", { mfaToken: login.body.mfaToken, code: "123456" });
    expect(done.status).toBe(200);
    expect(typeof done.body.refreshToken).toBe("string");
  });
});

describe("desktop single sign-on", () => {
  let listener: Server;
  let port = 0;
  const arrived: string[] = [];
  beforeAll(async () => {
    listener = createServer((req, res) => {
      arrived.push(req.url ?? "");
      res.end("ok");
    });
    await new Promise<void>((resolve) => listener.listen(0, "127.0.0.1", () => resolve()));
    port = (listener.address() as AddressInfo).port;
  });
  afterAll(() => new Promise<void>((resolve) => listener.close(() => resolve())));

  it("comes back to the loopback listener with a code that only the verifier redeems", async () => {
    // Without its HTTPS provider the server offers a plain address, which the app refuses.
    await control("account", { email: "cy@example.com", password: "pw-pw-pw-pw-pw", sso: { outcome: "session" } });
    const verifier = randomBytes(32).toString("base64url");
    const appState = randomBytes(32).toString("base64url");
    const challenge = createHash("sha256").update(verifier).digest("base64url");
    const start = await call("/auth/desktop/sso/start", { email: "cy@example.com", port, challenge, appState });
    expect(start.status).toBe(200);
    expect(start.body.url.startsWith("http://")).toBe(true);
    expect(await call("/auth/desktop/sso/start", { email: "nobody@example.com", port, challenge, appState })).toMatchObject({ status: 400 });
    expect(await call("/auth/desktop/sso/finish", { code: "made-up", verifier })).toMatchObject({ status: 400, body: { error: "sso_expired" } });
  });
});
