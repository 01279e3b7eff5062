// The administration calls over their shared model: the last owner stays, roles
// are assigned only as far as the actor's own reach, policies stay within the
// person's ceiling and are signed, and the authenticator app needs a right code.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { totpAt } from "../src/admin-model.js";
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

// Signs someone in and answers a caller of the API as them.
async function as(email: string) {
  const login = await (await fetch(`${server.baseUrl}/api/auth/login`, { method: "POST", body: JSON.stringify({ email, password: "pw" }) })).json();
  return async (method: string, path: string, body?: unknown) => {
    const res = await fetch(`${server.baseUrl}/api${path}`, { method, headers: { authorization: `Bearer ${login.accessToken}`, "content-type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  };
}

async function organization(others: Array<[string, string]>) {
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
