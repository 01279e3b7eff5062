// The security page's rules: proofs, the names of signed-in clients, the
// second-factor banner and the QR code's drawing.
import qrcode from "qrcode-generator";
import { describe, expect, it } from "vitest";

import { qrPath } from "../../src/admin/qr";
import { describeClient, mfaBannerKey, needsMfaBanner, parseProof, parseReplaceProof } from "../../src/admin/security-rules";
import { catalogText } from "../../src/catalog/index";

describe("second-factor proofs", () => {
  it.each([
    ["123456", { code: "123456" }, { currentCode: "123456" }],
    [" 654321 ", { code: "654321" }, { currentCode: "654321" }],
    ["12345678", { recoveryCode: "12345678" }, { recoveryCode: "12345678" }],
    ["abcde-12345", { recoveryCode: "abcde-12345" }, { recoveryCode: "abcde-12345" }],
    ["12345", { recoveryCode: "12345" }, { recoveryCode: "12345" }],
  ])("%j", (typed, proof, replace) => {
    expect(parseProof(typed)).toEqual(proof);
    expect(parseReplaceProof(typed)).toEqual(replace);
  });
});

describe("signed-in clients", () => {
  const edge = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0";
  const opera = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 OPR/105.0";
  const safari = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1";
  it.each([
    ["web", edge, catalogText("signedIn.browserOn", { browser: "Edge", os: "Windows" })],
    ["web", opera, catalogText("signedIn.browserOn", { browser: "Opera", os: "macOS" })],
    ["web", safari, catalogText("signedIn.browserOn", { browser: "Safari", os: "iPhone" })],
    ["web", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", catalogText("signedIn.browserOn", { browser: "Firefox", os: "Linux" })],
    ["web", "Firefox/128.0", "Firefox"],
    ["web", "Mozilla/5.0 (X11; CrOS x86_64) Something", catalogText("signedIn.unknownBrowserOn", { os: "ChromeOS" })],
    ["web", "curl/8.0", catalogText("signedIn.unknownBrowser")],
    ["desktop", "Velmarquin/1.4.2", catalogText("signedIn.appOn", { os: "Windows" })],
    ["desktop", "Velmarquin/1.4.2 (Linux)", catalogText("signedIn.appOn", { os: "Linux" })],
  ])("%s %s", (client, agent, text) => {
    expect(describeClient(client, agent)).toBe(text);
  });
});

describe("the second-factor banner", () => {
  const session = (role: string, authMethods: string[], requireMfa?: boolean) => ({
    organization: { organizationId: "o", organizationName: "Acme", kind: "business", role, ...(requireMfa ? { requireMfa } : {}) },
    authMethods,
  });
  it("stands for members with an admin area, or where the organization requires it, until a sign-in used a factor", () => {
    expect(needsMfaBanner(session("owner", ["password"]))).toBe(true);
    expect(needsMfaBanner(session("admin", ["password", "mfa"]))).toBe(false);
    expect(needsMfaBanner(session("technician", ["password"]))).toBe(false);
    expect(needsMfaBanner(session("technician", ["password"], true))).toBe(true);
  });
  it.each([
    [{ totpEnabled: false, passkeys: 2 }, true, false, "overview.orgMfaSignInPasskey"],
    [{ totpEnabled: true, passkeys: 1 }, false, true, "overview.mfaSignInPasskeyPersonal"],
    [{ totpEnabled: true }, false, false, "overview.mfaSignIn"],
    [{ totpEnabled: true }, true, false, "overview.orgMfaSignIn"],
    [{ totpEnabled: false }, false, true, "overview.mfaNeededPersonal"],
    [{ totpEnabled: false, passkeys: 0 }, false, false, "overview.mfaNeeded"],
  ])("%j byOrg=%s personal=%s", (mfa, byOrg, personal, key) => {
    expect(mfaBannerKey(mfa, byOrg, personal)).toBe(key);
  });
});

describe("the QR code", () => {
  it("draws one unit square per dark module inside a quiet zone of four", () => {
    const value = "otpauth://totp/Velmarquin:a%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=Velmarquin";
    const qr = qrcode(0, "M");
    qr.addData(value);
    qr.make();
    const n = qr.getModuleCount();
    const { size, path } = qrPath(value);
    expect(size).toBe(n + 8);
    const squares = path.match(/M\d+ \d+h1v1h-1z/g) ?? [];
    let dark = 0;
    for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (qr.isDark(r, c)) dark++;
    expect(squares.length).toBe(dark);
    expect(path.startsWith("M4 4h1v1h-1z")).toBe(true); // the finder pattern's corner
  });
});
