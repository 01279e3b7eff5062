// The administration calls over their shared model: the last owner stays, roles
// are assigned only as far as the actor's own reach, policies stay within the
// person's ceiling and are signed, and the authenticator app needs a right code;
// settings keys one at a time, the audit export in parts, the checkout's question,
// and secrets that are answered once and never listed.
import { describe, expect, it } from "vitest";

import { totpAt } from "../src/admin-model.js";
import { control, server, useOrgServer } from "./fixture.js";

useOrgServer();

// Signs someone in and answers a caller of the API as them.
async function as(email: string) {
  const login = await (await fetch(`${server.baseUrl}/api/auth/login`, { method: "POST", body: JSON.stringify({ email, password: "pw" }) })).json();
  return async (method: string, path: string, body?: unknown) => {
    const res = await fetch(`${server.baseUrl}/api${path}`, { method, headers: { authorization: `Bearer ${login.accessToken}`, "content-type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    const json = res.headers.get("content-type")?.startsWith("application/json") === true;
    return { status: res.status, body: json && text ? JSON.parse(text) : text || null, headers: res.headers };
  };
}

async function organization(others: Array<[string, string]> = []) {
  const { organizationIds: [org] } = await control("account", { email: "owner@example.com", password: "pw", role: "owner" });
  for (const [email, role] of others) await control("account", { email, password: "pw", memberships: [{ organizationId: org, organizationName: "Acme Support", kind: "business", role }] });
  return org as string;
}

describe("members", () => {
  it("keeps the last owner, and lets an admin neither make nor touch owners", async () => {
    await organization([["admin@example.com", "admin"], ["tech@example.com", "technician"]]);
    const owner = await as("owner@example.com");
    const admin = await as("admin@example.com");
    const { body } = await owner("GET", "/orgs/current/members");
    const id = (email: string) => body.members.find((m: { email: string }) => m.email === email).userId;
    expect((await admin("PATCH", `/orgs/current/members/${id("tech@example.com")}`, { role: "owner" })).body.error).toBe("owner_only");
    expect((await admin("DELETE", `/orgs/current/members/${id("owner@example.com")}`)).body.error).toBe("owner_only");
    expect((await owner("PATCH", `/orgs/current/members/${id("owner@example.com")}`, { role: "admin" })).body.error).toBe("not_yourself");
    expect((await owner("PATCH", `/orgs/current/members/${id("admin@example.com")}`, { role: "owner" })).status).toBe(200);
    // two owners now: one may step the other down, but not the last one
    const second = await as("admin@example.com");
    expect((await second("PATCH", `/orgs/current/members/${id("owner@example.com")}`, { role: "viewer" })).status).toBe(200);
    expect((await (await as("owner@example.com"))("GET", "/orgs/current/members")).status).toBe(200);
    const tech = await as("tech@example.com");
    expect((await tech("POST", "/orgs/current/invites", { email: "new@example.com", role: "viewer" })).body.error).toBe("forbidden");
  });

  it("refuses a role whose permission lacks what it needs, and a held role's deletion", async () => {
    await organization([["tech@example.com", "technician"]]);
    const owner = await as("owner@example.com");
    expect((await owner("POST", "/orgs/current/roles", { name: "Files", permissions: ["session.transfer_files"] })).body.error).toBe("permission_needs");
    const made = await owner("POST", "/orgs/current/roles", { name: "Files", permissions: ["session.transfer_files", "session.control", "session.join"] });
    expect(made.status).toBe(201);
    expect((await owner("POST", "/orgs/current/roles", { name: "files", permissions: ["session.join"] })).body.error).toBe("role_exists");
    const { body } = await owner("GET", "/orgs/current/members");
    const tech = body.members.find((m: { email: string }) => m.email === "tech@example.com").userId;
    expect((await owner("PATCH", `/orgs/current/members/${tech}`, { orgRoleId: made.body.id })).body.roleName).toBe("Files");
    expect((await owner("DELETE", `/orgs/current/roles/${made.body.id}`)).body.error).toBe("role_in_use");
  });
});

describe("computers", () => {
  it("keeps a policy within the person's ceiling and signs what it keeps", async () => {
    const org = await organization([]);
    const ceiling = { consentMode: "ask_if_present", allowView: true, allowControl: false, allowSecureDesktop: false, allowFileTransfer: false };
    const { ids: [id] } = await control("devices", { organizationId: org, devices: [{ name: "Home", ceiling, consentMode: "always_ask", allowControl: false, allowSecureDesktop: false }] });
    const owner = await as("owner@example.com");
    const base = { consentMode: "always_ask", allowView: true, allowControl: false, allowSecureDesktop: false, allowFileTransfer: false, allowPrivacyScreen: false, allowRecording: false, allowSound: false };
    for (const [change, error] of [
      [{ consentMode: "notify" }, "above_ceiling"],
      [{ allowControl: true }, "above_ceiling"],
      [{ allowSound: true }, "above_ceiling"],
      [{ allowView: false, allowControl: true }, "control_needs_view"],
      [{ allowView: false, allowRecording: true }, "recording_needs_view"],
    ] as const) {
      expect((await owner("PATCH", `/devices/${id}/policy`, { ...base, ...change })).body.error).toBe(error);
    }
    expect((await owner("PATCH", `/devices/${id}/policy`, base)).status).toBe(200);
    const state = await control("deviceState", { id });
    expect(JSON.parse(Buffer.from(state.signedPolicy.payload, "base64").toString())).toMatchObject({ deviceId: id, version: 2, consentMode: "always_ask", allowControl: false });
    expect(state.signedPolicy.signature).toMatch(/^[A-Za-z0-9+/]{86}==$/);
  });

  it("shows a member limited to groups only their groups' computers", async () => {
    const org = await organization([["tech@example.com", "technician"]]);
    const { id: group } = await control("group", { organizationId: org, name: "Front" });
    await control("devices", { organizationId: org, devices: [{ name: "In", groupId: group }, { name: "Out" }] });
    await control("member", { email: "tech@example.com", groupIds: [group] });
    const tech = await as("tech@example.com");
    const { body } = await tech("GET", "/devices");
    expect(body.limited).toBe(true);
    expect(body.devices.map((d: { name: string }) => d.name)).toEqual(["In"]);
  });
});

describe("the authenticator app", () => {
  it("is turned on only with a code of the new secret, and answers ten recovery codes", async () => {
    await organization([]);
    const owner = await as("owner@example.com");
    const { body: setup } = await owner("POST", "/auth/mfa/totp/setup");
    expect(setup.otpauthUri).toContain(`secret=${setup.secret}`);
    const now = totpAt(setup.secret, Math.floor(Date.now() / 30000));
    expect((await owner("POST", "/auth/mfa/totp/enable", { code: now === "000000" ? "111111" : "000000" })).body.error).toBe("new_code_invalid");
    const on = await owner("POST", "/auth/mfa/totp/enable", { code: now });
    expect(on.body.recoveryCodes).toHaveLength(10);
    expect((await owner("GET", "/auth/mfa")).body).toMatchObject({ totpEnabled: true, recoveryCodesRemaining: 10 });
    // the next sign-in asks for the app's code
    const login = await (await fetch(`${server.baseUrl}/api/auth/login`, { method: "POST", body: JSON.stringify({ email: "owner@example.com", password: "pw" }) })).json();
    expect(login.methods).toContain("totp");
    const done = await fetch(`${server.baseUrl}/api/auth/login/mfa`, { method: "POST", body: JSON.stringify({ mfaToken: login.mfaToken, code: now }) });
    expect(done.status).toBe(200);
    // a recovery code proves the factor once
    expect((await owner("POST", "/auth/mfa/recovery-codes", { recoveryCode: on.body.recoveryCodes[0] })).status).toBe(200);
    expect((await owner("POST", "/auth/mfa/recovery-codes", { recoveryCode: on.body.recoveryCodes[0] })).body.error).toBe("invalid_code");
  });

  it("computes RFC 6238's SHA-1 reference code", () => {
    // the RFC's secret "12345678901234567890" at 59 s gives 94287082 (eight digits; six here)
    const secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    expect(totpAt(secret, 1)).toBe("287082");
  });
});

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
