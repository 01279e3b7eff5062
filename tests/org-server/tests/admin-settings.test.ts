// The organization-wide and integration calls over the shared model: settings keys
// one at a time, the audit export in parts, the checkout's questions, secrets that
// are answered once and never listed, and refusals for members without the right.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { startOrgServer, type OrgServer } from "../src/server.js";

let server: OrgServer;
beforeAll(async () => {
  server = await startOrgServer();
});
afterAll(async () => {
  await server.close();
});
beforeEach(async () => {
  await control("reset", {});
});

async function control(command: string, body: unknown): Promise<any> {
  return (await fetch(`${server.baseUrl}/_control/${command}`, { method: "POST", body: JSON.stringify(body) })).json();
}

async function as(email: string) {
  const login = await (await fetch(`${server.baseUrl}/api/auth/login`, { method: "POST", body: JSON.stringify({ email, password: "pw" }) })).json();
  return async (method: string, path: string, body?: unknown) => {
    const res = await fetch(`${server.baseUrl}/api${path}`, { method, headers: { authorization: `Bearer ${login.accessToken}`, "content-type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    let parsed: any = null;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      parsed = text;
    }
    return { status: res.status, body: parsed, headers: res.headers };
  };
}

async function organization(others: Array<[string, string]> = []) {
  const { organizationIds: [org] } = await control("account", { email: "owner@example.com", password: "pw", role: "owner" });
  for (const [email, role] of others) await control("account", { email, password: "pw", memberships: [{ organizationId: org, organizationName: "Acme Support", kind: "business", role }] });
  return org as string;
}

describe("settings", () => {
  it("saves known keys with checks and shows them on the organization", async () => {
    await organization([["tech@example.com", "technician"]]);
    const owner = await as("owner@example.com");
    expect((await owner("PATCH", "/orgs/current", { chatRetentionDays: 6 })).status).toBe(400);
    expect((await owner("PATCH", "/orgs/current", { clipboardSync: "yes" })).status).toBe(400);
    expect((await owner("PATCH", "/orgs/current", { computerSound: true })).status).toBe(400); // not offered
    expect((await owner("PATCH", "/orgs/current", { chatRetentionDays: 30 })).status).toBe(200);
    expect((await owner("PATCH", "/orgs/current", { memberComputers: "approval" })).status).toBe(200);
    expect((await owner("PATCH", "/orgs/current", { name: "  New Name " })).status).toBe(200);
    const org = (await owner("GET", "/orgs/current")).body;
    expect(org).toMatchObject({ name: "New Name", chatRetentionDays: 30, memberComputers: "approval", planId: "trial" });
    const tech = await as("tech@example.com");
    expect((await tech("PATCH", "/orgs/current", { clipboardSync: true })).status).toBe(403);
    expect((await tech("GET", "/orgs/current/usage?from=2026-01-01&to=2026-01-02")).status).toBe(403);
  });
});

describe("the audit log", () => {
  it("pages by cursor and exports a range in parts that hold every event once", async () => {
    const org = await organization();
    await control("auditEvents", { organizationId: org, count: 7 });
    await control("orgSettings", { organizationId: org, exportPartRows: 4 });
    const owner = await as("owner@example.com");
    const first = (await owner("GET", "/orgs/current/audit?limit=5")).body;
    expect(first.events).toHaveLength(5);
    const rest = (await owner("GET", `/orgs/current/audit?limit=5&before=${first.nextBefore}`)).body;
    expect(rest).toMatchObject({ nextBefore: null });
    expect(rest.events).toHaveLength(2);
    const from = new Date(Date.now() - 86_400_000).toISOString();
    const to = new Date(Date.now() + 86_400_000).toISOString();
    const a = await owner("GET", `/orgs/current/audit/export?from=${from}&to=${to}&format=csv`);
    expect(a.headers.get("x-export-rows")).toBe("4");
    const b = await owner("GET", `/orgs/current/audit/export?from=${from}&to=${to}&format=csv&after=${a.headers.get("x-export-next-after")}`);
    expect(b.headers.get("x-export-rows")).toBe("3");
    expect(b.headers.get("x-export-next-after")).toBe("");
    const rows = [...String(a.body).trim().split("\r\n").slice(1), ...String(b.body).trim().split("\r\n").slice(1)];
    expect(new Set(rows.map((r) => r.split(",")[0])).size).toBe(7);
    const long = new Date(Date.parse(from) + 32 * 86_400_000).toISOString();
    expect((await owner("GET", `/orgs/current/audit/export?from=${from}&to=${long}`)).status).toBe(400);
  });
});

describe("billing", () => {
  it("asks before shortening the audit log, then pays through the test checkout", async () => {
    const org = await organization();
    await control("auditEvents", { organizationId: org, count: 3 });
    await control("orgSettings", { organizationId: org, auditDays: 365 });
    const owner = await as("owner@example.com");
    const asked = await owner("POST", "/billing/checkout", { plan: "standard", interval: "month", seats: 2 });
    expect(asked).toMatchObject({ status: 409, body: { error: "audit_log_shortened", days: 90 } });
    const { body } = await owner("POST", "/billing/checkout", { plan: "standard", interval: "month", seats: 2, shortenAuditLog: true });
    const token = new URL(body.url).searchParams.get("checkout")!;
    expect(JSON.parse(Buffer.from(token.split(".")[0], "base64url").toString())).toEqual({ planId: "standard", interval: "month", seats: 2 });
    expect((await owner("POST", "/billing/stand-in/complete", { token: "forged", outcome: "paid" })).status).toBe(404);
    expect((await owner("POST", "/billing/stand-in/complete", { token, outcome: "paid" })).status).toBe(204);
    expect((await owner("GET", "/billing")).body).toMatchObject({ plan: "standard", seats: 2, interval: "month", status: "active" });
  });
});

describe("integrations", () => {
  it("answers each secret once and never lists it", async () => {
    const org = await organization();
    void org;
    const owner = await as("owner@example.com");
    const key = (await owner("POST", "/orgs/current/api-keys", { name: "CI", scopes: ["sessions:read"] })).body.key;
    const hook = (await owner("POST", "/orgs/current/webhooks", { url: "https://hooks.example.com/x", events: ["session.ended"] })).body.secret;
    expect((await owner("POST", "/orgs/current/sso/connection", { kind: "oidc", issuer: "https://idp.example.com", clientId: "vq", clientSecret: "shh", enabled: true })).status).toBe(200);
    // the same issuer and client keep the secret; another client needs one
    expect((await owner("POST", "/orgs/current/sso/connection", { kind: "oidc", issuer: "https://idp.example.com", clientId: "vq", enabled: true })).status).toBe(200);
    expect((await owner("POST", "/orgs/current/sso/connection", { kind: "oidc", issuer: "https://idp.example.com", clientId: "other", enabled: true })).body.error).toBe("client_secret_required");
    const token = (await owner("POST", "/orgs/current/sso/scim/tokens", { label: "Okta" })).body.token;
    const listed = JSON.stringify([(await owner("GET", "/orgs/current/api-keys")).body, (await owner("GET", "/orgs/current/webhooks")).body, (await owner("GET", "/orgs/current/sso")).body, (await owner("GET", "/orgs/current/sso/scim")).body]);
    for (const secret of [key, hook, token, "shh"]) expect(listed).not.toContain(secret);
  });
  it("checks SAML certificates and keeps the mapped groups in order", async () => {
    const org = await organization([["adm@example.com", "admin"]]);
    await control("integrations", { organizationId: org, groups: [{ id: "a", role: "admin" }, { id: "b", role: null }, { id: "c", role: "viewer" }] });
    const owner = await as("owner@example.com");
    const pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
    expect((await owner("POST", "/orgs/current/sso/connection", { kind: "saml", issuer: "urn:idp", ssoUrl: "https://idp/sso", certificates: ["not a cert"], mfaContexts: [] })).body.error).toBe("invalid_certificate");
    expect((await owner("POST", "/orgs/current/sso/connection", { kind: "saml", issuer: "urn:idp", ssoUrl: "https://idp/sso", certificates: [pem, pem], mfaContexts: [] })).status).toBe(200);
    expect((await owner("POST", "/orgs/current/sso/scim/groups/order", { ids: ["a"] })).status).toBe(400);
    expect((await owner("POST", "/orgs/current/sso/scim/groups/order", { ids: ["c", "a"] })).status).toBe(204);
    expect((await owner("GET", "/orgs/current/sso/scim/groups")).body.groups.map((g: { id: string }) => g.id)).toEqual(["c", "a", "b"]);
    const admin = await as("adm@example.com");
    expect((await admin("GET", "/orgs/current/sso")).status).toBe(403);
  });
});
