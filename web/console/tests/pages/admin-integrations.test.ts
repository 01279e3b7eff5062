// The identity and integration pages' rules: the connection's body (a kept secret
// is not sent, certificates split by block), group order moves, the accent's text
// colour, the logo's base64, and the states shown for webhooks and Zendesk.
import { httpsLink } from "../../src/admin/common";
import { describe, expect, it } from "vitest";

import {
  appIdValue,
  checkErrorKey,
  connectionBody,
  defaultDomain,
  draftOf,
  groupBody,
  groupChoice,
  keepsSecret,
  mfaContextLines,
  moveMapped,
  type ScimGroup,
  splitCertificates,
  textOn,
  toBase64,
  webhookState,
  zendeskState,
} from "../../src/admin/integration-rules";

const PEM = (n: number) => `-----BEGIN CERTIFICATE-----\nMIIB${n}\n-----END CERTIFICATE-----`;

describe("the connection form", () => {
  const saved = { kind: "oidc", issuer: "https://idp.example.com", clientId: "vq", enabled: true, required: false, updatedAt: "t" };
  it("keeps the saved secret only for the same OIDC issuer and client, and then sends none", () => {
    const d = { ...draftOf(saved), issuer: " https://idp.example.com " };
    expect(keepsSecret(d, saved)).toBe(true);
    expect(connectionBody(d)).toEqual({ kind: "oidc", issuer: "https://idp.example.com", clientId: "vq", enabled: true, required: false, autoAdd: false, autoAddRole: "viewer" });
    expect(keepsSecret({ ...d, clientId: "other" }, saved)).toBe(false);
    expect(keepsSecret({ ...d, kind: "saml" }, saved)).toBe(false);
    expect(keepsSecret(d, undefined)).toBe(false);
    expect(connectionBody({ ...d, clientSecret: " s " }).clientSecret).toBe(" s ");
  });
  it("sends required only while enabled", () => {
    expect(connectionBody({ ...draftOf(undefined), enabled: false, required: true }).required).toBe(false);
    expect(connectionBody({ ...draftOf(undefined), enabled: true, required: true }).required).toBe(true);
  });
  it("splits certificates by PEM block; other text goes whole, trimmed; empty as none", () => {
    expect(splitCertificates(`${PEM(1)}\nsubject=CN=x issuer=y\n\n${PEM(2)}\n`)).toEqual([PEM(1), PEM(2)]);
    expect(splitCertificates("  MIIBraw  ")).toEqual(["MIIBraw"]);
    expect(splitCertificates(" \n ")).toEqual([]);
    expect(mfaContextLines(" a \n\n b\r\n")).toEqual(["a", "b"]);
    const body = connectionBody({ ...draftOf(undefined), kind: "saml", issuer: " urn:idp ", ssoUrl: " https://idp/sso ", certificates: `${PEM(1)} junk ${PEM(2)}`, mfaContexts: "x\n" });
    expect(body).toMatchObject({ kind: "saml", issuer: "urn:idp", ssoUrl: "https://idp/sso", certificates: [PEM(1), PEM(2)], mfaContexts: ["x"] });
    expect(body).not.toHaveProperty("clientSecret");
  });
});

describe("group mapping", () => {
  const g = (id: string, role: string | null, orgRoleId: string | null = null): ScimGroup => ({ id, displayName: id, role, orgRoleId });
  const groups = [g("a", "admin"), g("b", null), g("c", "custom", "r1"), g("d", "viewer")];
  it("moves a mapped group among the mapped ones, never past either end", () => {
    expect(moveMapped(groups, "a", -1)).toBeUndefined();
    expect(moveMapped(groups, "d", 1)).toBeUndefined();
    expect(moveMapped(groups, "a", 1)).toEqual(["c", "a", "d"]);
    expect(moveMapped(groups, "d", -1)).toEqual(["a", "d", "c"]);
    expect(moveMapped(groups, "b", 1)).toBeUndefined();
  });
  it("turns choices into bodies and back", () => {
    expect(groups.map(groupChoice)).toEqual(["admin", "", "custom:r1", "viewer"]);
    expect(groupBody("")).toEqual({ role: null });
    expect(groupBody("technician")).toEqual({ role: "technician" });
    expect(groupBody("custom:r1")).toEqual({ role: "custom", orgRoleId: "r1" });
  });
});

describe("branding", () => {
  it.each([
    ["#1f6feb", "#ffffff"],
    ["#ffff00", "#000000"],
    ["#000000", "#ffffff"],
    ["#ffffff", "#000000"],
    ["#777777", "#000000"],
  ])("the accent %s gets %s text", (accent, text) => expect(textOn(accent)).toBe(text));
  it("chooses the saved domain, else the only one", () => {
    expect(defaultDomain("d2", [{ id: "d1" }, { id: "d2" }])).toBe("d2");
    expect(defaultDomain(undefined, [{ id: "d1" }])).toBe("d1");
    expect(defaultDomain("gone", [{ id: "d1" }, { id: "d2" }])).toBe("");
  });
  it("encodes a logo in chunks the same as at once", () => {
    const bytes = new Uint8Array(49_152).map((_, i) => (i * 31) % 256);
    expect(toBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
    expect(toBase64(new Uint8Array())).toBe("");
  });
});

describe("states", () => {
  it("names a webhook's state", () => {
    expect(webhookState({ enabled: true, failingSince: "t" })).toEqual({ key: "webhooks.failing", since: "t" });
    expect(webhookState({ enabled: true })).toEqual({ key: "webhooks.on" });
    expect(webhookState({ enabled: false, disabledReason: "failures" })).toEqual({ key: "webhooks.offFailing" });
    expect(webhookState({ enabled: false })).toEqual({ key: "webhooks.off" });
  });
  it("names the Zendesk state and cleans the app id", () => {
    expect(zendeskState({ enabled: true, installationId: "i" })).toBe("working");
    expect(zendeskState({ enabled: true, installationId: null })).toBe("waiting");
    expect(zendeskState({ enabled: false, installationId: "i" })).toBe("off");
    expect(appIdValue(" 12 345 ")).toBe("12345");
    expect(appIdValue("123456789012345678901")).toBeUndefined();
    expect(appIdValue("12a")).toBeUndefined();
    expect(appIdValue("")).toBeUndefined();
  });
  it("names a domain check's error", () => {
    expect(["not_found", "wrong_value", "taken", "servfail"].map(checkErrorKey)).toEqual(["sso.check.notFound", "sso.check.wrongValue", "sso.check.taken", "sso.check.dnsError"]);
  });
});

describe("server addresses as links", () => {
  it.each([
    ["https://idp.example.test/saml/metadata", "https://idp.example.test/saml/metadata"],
    ["http://idp.example.test/saml/metadata", undefined],
    ["javascript:alert(1)", undefined],
    ["data:text/html,<script>1</script>", undefined],
    ["https://user:pass@idp.example.test/", undefined],
    ["/relative/path", undefined],
    [undefined, undefined],
  ])("%s -> %s", (address, link) => {
    expect(httpsLink(address)).toBe(link);
  });
});
