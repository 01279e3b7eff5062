// Cross-origin calls from the desktop app's console page (origin "vq://localhost"):
// preflights, the origin on every answer, and nothing for other origins.
import { request } from "node:http";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { startOrgServer, type OrgServer } from "../src/server.js";

const APP = "vq://localhost";

interface Answer {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  body: string;
}

// node:http rather than fetch, which would not send an Origin of our choosing.
function call(server: OrgServer, method: string, path: string, headers: Record<string, string>, body?: string): Promise<Answer> {
  return new Promise((resolve, reject) => {
    const req = request(server.baseUrl + path, { method, headers }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d: string) => (text += d));
      res.on("end", () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: text }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

const preflight = (server: OrgServer, path: string, origin: string, method = "POST") =>
  call(server, "OPTIONS", path, {
    origin,
    "access-control-request-method": method,
    "access-control-request-headers": "authorization,content-type",
  });

const postJson = (server: OrgServer, path: string, body: unknown, origin?: string) =>
  call(server, "POST", path, { "content-type": "application/json", ...(origin ? { origin } : {}) }, JSON.stringify(body));

async function control(server: OrgServer, command: string, body: unknown = {}): Promise<any> {
  return JSON.parse((await postJson(server, `/_control/${command}`, body)).body);
}

const list = (value: string | string[] | undefined) =>
  String(value ?? "")
    .split(",")
    .map((s) => s.trim().toLowerCase())
    .filter((s) => s !== "");

describe("CORS with the default origins", () => {
  let server: OrgServer;
  beforeAll(async () => {
    server = await startOrgServer();
  });
  afterAll(async () => {
    await server.close();
  });
  beforeEach(async () => {
    await control(server, "reset");
  });

  it("answers the app page's preflights with the console's methods and headers", async () => {
    for (const [path, method] of [
      ["/auth/login", "POST"],
      ["/sessions", "GET"],
      ["/sessions", "POST"],
      ["/api/auth/login", "POST"],
    ]) {
      const answer = await preflight(server, path, APP, method);
      expect(answer.status, `${method} ${path}`).toBe(204);
      expect(answer.headers["access-control-allow-origin"]).toBe(APP);
      expect(list(answer.headers["access-control-allow-methods"])).toEqual(expect.arrayContaining(["get", "post"]));
      expect(list(answer.headers["access-control-allow-headers"])).toEqual(expect.arrayContaining(["content-type", "authorization"]));
      expect(answer.headers["access-control-allow-credentials"]).toBeUndefined();
      expect(list(answer.headers.vary)).toContain("origin");
    }
  });

  it("names only the admitted origin on answers, errors included", async () => {
    const cases: Array<[string, string | undefined, string | undefined]> = [
      // [what, Origin sent, Access-Control-Allow-Origin expected]
      ["the app's page", APP, APP],
      ["another page", "https://elsewhere.example", undefined],
      ["a look-alike", "vq://localhost.example", undefined],
      ["a native program (no Origin)", undefined, undefined],
    ];
    for (const [what, origin, expected] of cases) {
      const created = await postJson(server, "/guest/sessions", {}, origin);
      expect(created.status, what).toBe(201);
      expect(created.headers["access-control-allow-origin"], what).toBe(expected);
      const refused = await postJson(server, "/auth/login", { email: "nobody@example.com", password: "x" }, origin);
      expect(refused.status, what).toBeGreaterThanOrEqual(400);
      expect(refused.headers["access-control-allow-origin"], what).toBe(expected);
      const missing = await call(server, "GET", "/api/nothing-here", origin ? { origin } : {});
      expect(missing.status, what).toBe(404);
      expect(missing.headers["access-control-allow-origin"], what).toBe(expected);
    }
  });

  it("refuses other origins' preflights", async () => {
    for (const origin of ["https://elsewhere.example", "null", "vq://other"]) {
      const answer = await preflight(server, "/auth/login", origin);
      expect(answer.status, origin).toBe(403);
      expect(answer.headers["access-control-allow-origin"], origin).toBeUndefined();
      expect(answer.headers["access-control-allow-methods"], origin).toBeUndefined();
    }
  });

  it("keeps preflights out of the record and away from scripted replies", async () => {
    await control(server, "http", { path: "/guest/sessions", replies: [{ status: 429, body: { error: "rate_limited" } }] });
    expect((await preflight(server, "/guest/sessions", APP)).status).toBe(204);
    const scripted = await postJson(server, "/guest/sessions", { a: 1 }, APP);
    expect(scripted.status).toBe(429);
    expect(scripted.headers["access-control-allow-origin"]).toBe(APP);
    const received = await control(server, "received");
    expect(received.http.map((r: any) => `${r.method} ${r.path}`)).toEqual(["POST /guest/sessions"]);
  });

  it("keeps the control API out of reach of pages", async () => {
    const answer = await call(server, "POST", "/_control/info", { origin: APP }, "{}");
    expect(answer.status).toBe(200);
    expect(answer.headers["access-control-allow-origin"]).toBeUndefined();
    await control(server, "http", { path: "/guest/sessions", replies: [{ status: 429 }] });
    const asked = await preflight(server, "/_control/reset", APP);
    expect(asked.status).toBe(403);
    expect(asked.headers["access-control-allow-origin"]).toBeUndefined();
    // the preflight did not reset the server: the scripted reply is still there
    expect((await postJson(server, "/guest/sessions", {})).status).toBe(429);
  });
});

describe("CORS with configured origins", () => {
  it("admits the listed origins instead of the default", async () => {
    const server = await startOrgServer({ corsOrigins: ["https://console.example", "vq://other"] });
    try {
      for (const [origin, admitted] of [
        ["https://console.example", true],
        ["vq://other", true],
        [APP, false],
      ] as const) {
        const answer = await preflight(server, "/auth/login", origin);
        expect(answer.status, origin).toBe(admitted ? 204 : 403);
        expect(answer.headers["access-control-allow-origin"], origin).toBe(admitted ? origin : undefined);
      }
    } finally {
      await server.close();
    }
  });
});
