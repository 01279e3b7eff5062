// The security page's rules, apart from its components: second-factor proofs, the
// names of signed-in browsers, the second-factor banner and the QR code's drawing.
import type { AuthSession } from "../api/types";
import { catalogText } from "../catalog/index";
import { hasAdminArea } from "../shell/roles";

export type Proof = { code: string } | { recoveryCode: string };

// Exactly six digits are an authenticator code; anything else is a recovery code.
export function parseProof(text: string): Proof {
  const t = text.trim();
  return /^\d{6}$/.test(t) ? { code: t } : { recoveryCode: t };
}

// For replacing the authenticator the current app's code is sent as currentCode.
export function parseReplaceProof(text: string): { currentCode: string } | { recoveryCode: string } {
  const t = text.trim();
  return /^\d{6}$/.test(t) ? { currentCode: t } : { recoveryCode: t };
}

export const SIX_DIGITS = "\\d{6}";

const BROWSERS: Array<[string, RegExp]> = [
  ["Edge", /\bEdg(?:e|A|iOS)?\//],
  ["Opera", /\b(?:OPR|OPiOS|Opera)\//],
  ["Samsung Internet", /\bSamsungBrowser\//],
  ["Firefox", /\b(?:Firefox|FxiOS)\//],
  ["Chrome", /\b(?:Chrome|CriOS|Chromium)\//],
  ["Safari", /\bVersion\/[\d.]+.*\bSafari\//],
];

const SYSTEMS: Array<[string, RegExp]> = [
  ["Windows", /\bWindows\b/],
  ["Android", /\bAndroid\b/],
  ["iPhone", /\biPhone\b/],
  ["iPad", /\biPad\b/],
  ["ChromeOS", /\bCrOS\b/],
  ["macOS", /\b(?:Macintosh|Mac OS X)\b/],
  ["Linux", /\bLinux\b/],
];

const first = (table: Array<[string, RegExp]>, text: string) => table.find(([, re]) => re.test(text))?.[0];

// A signed-in browser or app as the page names it.
export function describeClient(client: string, userAgent: string): string {
  const os = first(SYSTEMS, userAgent ?? "");
  if (client === "desktop") return catalogText("signedIn.appOn", { os: os ?? "Windows" });
  const browser = first(BROWSERS, userAgent ?? "");
  if (browser && os) return catalogText("signedIn.browserOn", { browser, os });
  if (browser) return browser;
  if (os) return catalogText("signedIn.unknownBrowserOn", { os });
  return catalogText("signedIn.unknownBrowser");
}

// Whether the second-factor banner stands on the overview, members and devices pages.
export function needsMfaBanner(session: Pick<AuthSession, "organization" | "authMethods">): boolean {
  return (hasAdminArea(session.organization) || session.organization.requireMfa === true) && !session.authMethods.includes("mfa");
}

export interface MfaState {
  totpEnabled: boolean;
  passkeys?: number;
  recoveryCodesRemaining: number;
  emailConfirmationNeeded: boolean;
}

// The banner's text: by the factors the account has, in the organization's,
// the personal or the general wording.
export function mfaBannerKey(mfa: Pick<MfaState, "totpEnabled" | "passkeys">, byOrg: boolean, personal: boolean): string {
  const kind = (mfa.passkeys ?? 0) > 0 ? "passkey" : mfa.totpEnabled ? "totp" : "none";
  const keys: Record<string, [string, string, string]> = {
    passkey: ["overview.orgMfaSignInPasskey", "overview.mfaSignInPasskeyPersonal", "overview.mfaSignInPasskey"],
    totp: ["overview.orgMfaSignIn", "overview.mfaSignInPersonal", "overview.mfaSignIn"],
    none: ["overview.orgMfaNeeded", "overview.mfaNeededPersonal", "overview.mfaNeeded"],
  };
  const [org, own, general] = keys[kind];
  return byOrg ? org : personal ? own : general;
}

// Member names of organizations joined for a notice.
export const joinNames = (list: ReadonlyArray<{ name: string }>) => list.map((o) => o.name).join(", ");
