import { describe, expect, it, vi } from "vitest";

import { ApiClient, type NativeAuth } from "../src/api/client";
import { ApiRequestError, toApiRequestError } from "../src/api/errors";
import type { AuthSession } from "../src/api/types";

function session(token: string, organizationId = "org-1"): AuthSession {
  return {
    accessToken: token,
    user: { id: "u", email: "ada@example.com", displayName: "Ada", emailVerified: true },
    organization: { organizationId, organizationName: "Acme", kind: "business", role: "owner" },
    memberships: [],
    authMethods: ["password"],
  };
}

const json = (status: number, body?: unknown) =>
  new Response(body === undefined ? null : JSON.stringify(body), { status, headers: { "content-type": "application/json" } });

interface Call {
  method: string;
  url: string;
  authorization: string | undefined;
  credentials: RequestCredentials | undefined;
  body: unknown;
}

// A server for the client: each handler answers one path; calls are recorded.
function fakeServer(routes: Record<string, (call: Call) => Response | Promise<Response>>) {
  const calls: Call[] = [];
  const fetchFn = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const headers = (init?.headers ?? {}) as Record<string, string>;
    const call: Call = {
      method: init?.method ?? "GET",
      url: String(input),
      authorization: headers.authorization,
      credentials: init?.credentials,
      body: init?.body ? JSON.parse(String(init.body)) : undefined,
    };
    calls.push(call);
    const route = routes[call.url.split("?")[0]];
    if (!route) return json(404, { error: "not_found" });
    return route(call);
  }) as typeof fetch;
  return { calls, fetchFn };
}

function client(fetchFn: typeof fetch, now = () => 0) {
  const storage = new Map<string, string>();
  const api = new ApiClient({
    fetchFn,
    now,
    storage: {
      getItem: (k) => storage.get(k) ?? null,
      setItem: (k, v) => void storage.set(k, v),
      removeItem: (k) => void storage.delete(k),
    },
  });
  return { api, storage };
}

describe("API client: refresh once", () => {
  it("refreshes once for two requests answered 401 unauthenticated together, and retries each once", async () => {
    let refreshes = 0;
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    const server = fakeServer({
      "/api/devices": (c) => (c.authorization === "Bearer fresh" ? json(200, { devices: [] }) : json(401, { error: "unauthenticated" })),
      "/api/auth/refresh": async () => {
        refreshes++;
        await gate;
        return json(200, session("fresh"));
      },
    });
    const { api } = client(server.fetchFn);
    api.setAccessToken("stale");
    const refreshed = vi.fn();
    api.onSessionRefreshed = refreshed;
    const both = Promise.all([api.request("GET", "/devices"), api.request("GET", "/devices")]);
    await vi.waitFor(() => expect(refreshes).toBe(1));
    release();
    expect(await both).toEqual([{ devices: [] }, { devices: [] }]);
    expect(refreshes).toBe(1);
    expect(refreshed).toHaveBeenCalledTimes(1);
    expect(server.calls.filter((c) => c.url === "/api/devices").map((c) => c.authorization)).toEqual([
      "Bearer stale",
      "Bearer stale",
      "Bearer fresh",
      "Bearer fresh",
    ]);
    // the refresh carries the cookie, never the bearer
    const refresh = server.calls.find((c) => c.url === "/api/auth/refresh")!;
    expect(refresh.authorization).toBeUndefined();
    expect(refresh.credentials).toBe("same-origin");
  });

  it("retries only once, and hands back a 401 of any other kind without refreshing", async () => {
    const server = fakeServer({
      "/api/always": () => json(401, { error: "unauthenticated" }),
      "/api/step-up": () => json(401, { error: "invalid_credentials" }),
      "/api/auth/refresh": () => json(200, session("fresh")),
    });
    const { api } = client(server.fetchFn);
    api.setAccessToken("t");
    await expect(api.request("GET", "/always")).rejects.toMatchObject({ status: 401, code: "unauthenticated" });
    expect(server.calls.map((c) => c.url)).toEqual(["/api/always", "/api/auth/refresh", "/api/always"]);

    server.calls.length = 0;
    await expect(api.request("POST", "/step-up", { password: "x" })).rejects.toMatchObject({ code: "invalid_credentials" });
    expect(server.calls.map((c) => c.url)).toEqual(["/api/step-up"]);
  });

  it("ends the session when the refresh finds none, and throws the first 401", async () => {
    const server = fakeServer({
      "/api/devices": () => json(401, { error: "unauthenticated", hint: 1 }),
      "/api/auth/refresh": () => json(401, { error: "unauthenticated" }),
    });
    const { api } = client(server.fetchFn);
    api.setAccessToken("t");
    const lost = vi.fn();
    api.onSessionLost = lost;
    const error = await api.request("GET", "/devices").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiRequestError);
    expect(error).toMatchObject({ status: 401, code: "unauthenticated", details: { hint: 1 } });
    expect(lost).toHaveBeenCalledTimes(1);
    expect(server.calls.filter((c) => c.url === "/api/devices")).toHaveLength(1);
  });

  it("asks for the tab's organization, adopts the answer and reports server failures", async () => {
    let answer: Response = json(200, session("t2", "org-2"));
    const server = fakeServer({ "/api/auth/refresh": () => answer });
    const { api, storage } = client(server.fetchFn);
    storage.set("vq-tab-org", "org 1");
    const again = new ApiClient({ fetchFn: server.fetchFn, storage: { getItem: (k) => storage.get(k) ?? null, setItem: () => undefined, removeItem: () => undefined } });
    expect((await again.refresh())?.accessToken).toBe("t2");
    expect(server.calls[0].url).toBe("/api/auth/refresh?organizationId=org%201");
    expect(again.accessToken).toBe("t2");
    expect(again.tabOrg).toBe("org-2");

    answer = json(500, { error: "db_down" });
    await expect(api.refresh()).rejects.toMatchObject({ status: 500, code: "db_down" });
    answer = new Response("oops", { status: 502 });
    await expect(api.refresh()).rejects.toMatchObject({ status: 502, code: "unavailable" });
    answer = json(403, { error: "forbidden" });
    expect(await api.refresh()).toBeNull();
  });
});

describe("API client: re-read on 403", () => {
  it("re-reads the session in the background at most once in 30 s, only for a plain forbidden outside /auth/", async () => {
    let clock = 100_000;
    let refreshes = 0;
    const server = fakeServer({
      "/api/devices": () => json(403, { error: "forbidden" }),
      "/api/members": () => json(403, { error: "forbidden", reason: "owner_only" }),
      "/api/auth/account": () => json(403, { error: "forbidden" }),
      "/api/auth/refresh": () => {
        refreshes++;
        return json(200, session(`t${refreshes}`));
      },
    });
    const { api } = client(server.fetchFn, () => clock);
    api.setAccessToken("t0");
    const refreshed = vi.fn();
    api.onSessionRefreshed = refreshed;

    await expect(api.request("GET", "/devices")).rejects.toMatchObject({ status: 403, code: "forbidden" });
    await vi.waitFor(() => expect(refreshed).toHaveBeenCalledTimes(1));
    clock += 29_999;
    await expect(api.request("GET", "/devices")).rejects.toMatchObject({ code: "forbidden" });
    await expect(api.request("GET", "/members")).rejects.toMatchObject({ reason: "owner_only" });
    await expect(api.request("GET", "/auth/account")).rejects.toMatchObject({ code: "forbidden" });
    clock += 1;
    await expect(api.request("GET", "/members")).rejects.toMatchObject({ code: "forbidden" });
    await expect(api.request("GET", "/auth/account")).rejects.toMatchObject({ code: "forbidden" });
    expect(refreshes).toBe(1);
    await expect(api.request("GET", "/devices")).rejects.toMatchObject({ code: "forbidden" });
    await vi.waitFor(() => expect(refreshes).toBe(2));
  });

  it("ends the session when the background re-read finds none", async () => {
    const server = fakeServer({
      "/api/devices": () => json(403, { error: "forbidden" }),
      "/api/auth/refresh": () => json(401, { error: "unauthenticated" }),
    });
    const { api } = client(server.fetchFn, () => 1e9);
    const lost = vi.fn();
    api.onSessionLost = lost;
    await expect(api.request("GET", "/devices")).rejects.toBeInstanceOf(ApiRequestError);
    await vi.waitFor(() => expect(lost).toHaveBeenCalledTimes(1));
  });
});

describe("API client: answers", () => {
  it("parses empty, no-content and non-JSON answers as specified", async () => {
    const server = fakeServer({
      "/api/empty": () => new Response("", { status: 200 }),
      "/api/none": () => new Response(null, { status: 204 }),
      "/api/html": () => new Response("<html>", { status: 500 }),
      "/api/plain": () => json(409, ["x"]),
    });
    const { api } = client(server.fetchFn);
    expect(await api.request("GET", "/empty")).toEqual({});
    expect(await api.request("GET", "/none")).toBeUndefined();
    await expect(api.request("GET", "/html")).rejects.toBeInstanceOf(SyntaxError);
    await expect(api.request("GET", "/plain")).rejects.toMatchObject({ status: 409, code: "unknown_error", details: {} });
  });

  it("signs in on the web: second factor, then a session that becomes the tab's", async () => {
    const server = fakeServer({
      "/api/auth/login": () => json(200, { mfaRequired: true, mfaToken: "m", methods: ["passkey", "sms", "totp"] }),
      "/api/auth/login/mfa": () => json(200, session("after-mfa", "org-9")),
    });
    const { api, storage } = client(server.fetchFn);
    expect(await api.login("a@b.c", "pw", undefined, "inv")).toEqual({ kind: "mfa_required", mfaToken: "m", methods: ["passkey", "totp"] });
    expect(server.calls[0].body).toEqual({ email: "a@b.c", password: "pw", invite: "inv" });
    const s = await api.completeMfa("m", { code: "123456" });
    expect(server.calls[1].body).toEqual({ mfaToken: "m", code: "123456" });
    expect(s.accessToken).toBe("after-mfa");
    expect(api.accessToken).toBe("after-mfa");
    expect(storage.get("vq-tab-org")).toBe("org-9");
  });

  it("logs out without the bearer and forgets the token and tab even when the server fails", async () => {
    const server = fakeServer({ "/api/auth/logout": () => new Response("", { status: 503 }) });
    const { api, storage } = client(server.fetchFn);
    api.adopt(session("t"));
    await expect(api.logout()).rejects.toMatchObject({ status: 503, code: "unavailable" });
    expect(server.calls[0].authorization).toBeUndefined();
    expect(api.accessToken).toBeUndefined();
    expect(storage.has("vq-tab-org")).toBe(false);
  });
});

describe("API client in the desktop app", () => {
  function native(overrides: Partial<NativeAuth> = {}): NativeAuth {
    const fail = () => Promise.reject(new Error("not scripted"));
    return {
      login: fail,
      completeMfa: fail,
      refresh: fail,
      ssoLookup: fail,
      sso: fail,
      ssoConfirm: fail,
      logout: fail,
      ...overrides,
    };
  }

  it("refuses a passkey proof before invoking anything, and uses the configured API URL", async () => {
    const completeMfa = vi.fn();
    const server = fakeServer({ "https://api.example/orgs/current": () => json(200, { ok: true }) });
    const { api } = client(server.fetchFn);
    api.useDesktop("https://api.example/", native({ completeMfa }));
    await expect(api.completeMfa("m", { passkey: {} })).rejects.toMatchObject({ status: 400, code: "passkey_not_supported_here" });
    expect(completeMfa).not.toHaveBeenCalled();
    expect(await api.request("GET", "/orgs/current")).toEqual({ ok: true });
    expect(api.webOrigin()).toBe("https://api.example");
  });

  it("maps command rejections to ApiRequestError", () => {
    const busy = toApiRequestError({ status: 0, error: "busy" });
    expect(busy).toBeInstanceOf(ApiRequestError);
    expect([busy.status, busy.code, busy.details]).toEqual([0, "busy", {}]);
    const rich = toApiRequestError({ status: 429, error: "rate_limited", retryAfter: 30, reason: "x", other: 1, feature: {} });
    expect(rich.details).toEqual({ retryAfter: 30, reason: "x" });
    expect(rich.reason).toBe("x");
    expect(toApiRequestError("not allowed")).toMatchObject({ status: 0, code: "unknown_error" });
  });
});
