// The rules behind the single sign-on, domains, branding, API and integration pages.

export const ISSUER_MAX = 500;
export const CLIENT_ID_MAX = 255;
export const CLIENT_SECRET_MAX = 1024;
export const SSO_URL_MAX = 2000;
export const LABEL_MAX = 120;
export const DOMAIN_MAX = 300;
export const BRAND_NAME_MAX = 40;
export const WELCOME_MAX = 160;
export const WEBHOOK_URL_MAX = 2048;
export const ACCOUNT_MAX = 300;
export const LOGO_MAX_BYTES = 49_152;
export const DEFAULT_ACCENT = "#1f6feb";
const LOGO_CHUNK = 32_768;

export interface SavedConnection {
  kind?: string;
  issuer?: string;
  clientId?: string;
  ssoUrl?: string;
  certificates?: Array<{ pem?: string; subject?: string; notAfter?: string; fingerprint?: string }>;
  mfaContexts?: string[];
  enabled?: boolean;
  required?: boolean;
  autoAdd?: boolean;
  autoAddRole?: string;
  lastError?: string | null;
  updatedAt?: string;
}

export interface ConnectionDraft {
  kind: "oidc" | "saml";
  issuer: string;
  clientId: string;
  clientSecret: string;
  ssoUrl: string;
  certificates: string;
  mfaContexts: string;
  enabled: boolean;
  required: boolean;
  autoAdd: boolean;
  autoAddRole: "viewer" | "technician";
}

export function draftOf(c: SavedConnection | undefined): ConnectionDraft {
  return {
    kind: c?.kind === "saml" ? "saml" : "oidc",
    issuer: c?.issuer ?? "",
    clientId: c?.clientId ?? "",
    clientSecret: "",
    ssoUrl: c?.ssoUrl ?? "",
    certificates: "",
    mfaContexts: (c?.mfaContexts ?? []).join("\n"),
    enabled: c?.enabled === true,
    required: c?.required === true,
    autoAdd: c?.autoAdd === true,
    autoAddRole: c?.autoAddRole === "technician" ? "technician" : "viewer",
  };
}

// The saved secret is kept when the saved connection is OIDC with the same trimmed issuer and client id.
export function keepsSecret(draft: Pick<ConnectionDraft, "kind" | "issuer" | "clientId">, saved: SavedConnection | undefined): boolean {
  return draft.kind === "oidc" && saved?.kind === "oidc" && saved.issuer === draft.issuer.trim() && saved.clientId === draft.clientId.trim();
}

// Every PEM block is one certificate; text without one is sent whole (trimmed); empty text as none.
export function splitCertificates(text: string): string[] {
  const blocks = text.match(/-----BEGIN CERTIFICATE-----[\s\S]*?-----END CERTIFICATE-----/g);
  if (blocks) return blocks;
  const t = text.trim();
  return t === "" ? [] : [t];
}

export const mfaContextLines = (text: string): string[] =>
  text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");

// The connection's body: required only while enabled; the secret only when typed.
export function connectionBody(d: ConnectionDraft): Record<string, unknown> {
  const switches = { enabled: d.enabled, required: d.enabled && d.required, autoAdd: d.autoAdd, autoAddRole: d.autoAddRole };
  if (d.kind === "oidc") {
    return { kind: "oidc", issuer: d.issuer.trim(), clientId: d.clientId.trim(), ...(d.clientSecret !== "" ? { clientSecret: d.clientSecret } : {}), ...switches };
  }
  return { kind: "saml", issuer: d.issuer.trim(), ssoUrl: d.ssoUrl.trim(), certificates: splitCertificates(d.certificates), mfaContexts: mfaContextLines(d.mfaContexts), ...switches };
}

// ---- group mapping ----

export interface ScimGroup {
  id: string;
  displayName: string;
  members?: number;
  role: string | null;
  orgRoleId?: string | null;
}

// The selector's value of a group: "", a built-in role, or "custom:<id>".
export const groupChoice = (g: Pick<ScimGroup, "role" | "orgRoleId">): string => (g.role === null ? "" : g.role === "custom" ? `custom:${g.orgRoleId ?? ""}` : g.role);

export function groupBody(choice: string): Record<string, unknown> {
  if (choice === "") return { role: null };
  if (choice.startsWith("custom:")) return { role: "custom", orgRoleId: choice.slice("custom:".length) };
  return { role: choice };
}

// The mapped groups' ids after moving one a place up (-1) or down (+1); undefined when it cannot move.
export function moveMapped(groups: ScimGroup[], id: string, by: -1 | 1): string[] | undefined {
  const ids = groups.filter((g) => g.role !== null).map((g) => g.id);
  const i = ids.indexOf(id);
  const j = i + by;
  if (i < 0 || j < 0 || j >= ids.length) return undefined;
  [ids[i], ids[j]] = [ids[j], ids[i]];
  return ids;
}

// ---- branding ----

function channel(c: number): number {
  const s = c / 255;
  return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

// White or black, whichever contrasts more with the accent.
export function textOn(accent: string): "#ffffff" | "#000000" {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(accent);
  if (!m) return "#ffffff";
  const [r, g, b] = m.slice(1).map((h) => channel(parseInt(h, 16)));
  const l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return 1.05 / (l + 0.05) >= (l + 0.05) / 0.05 ? "#ffffff" : "#000000";
}

// The domain the form starts with: the saved one, else the only one.
export function defaultDomain(saved: string | undefined, domains: ReadonlyArray<{ id: string }>): string {
  if (saved && domains.some((d) => d.id === saved)) return saved;
  return domains.length === 1 ? domains[0].id : "";
}

// Bytes as base64, encoded a chunk at a time.
export function toBase64(bytes: Uint8Array): string {
  let out = "";
  for (let i = 0; i < bytes.length; i += LOGO_CHUNK) out += String.fromCharCode(...bytes.subarray(i, i + LOGO_CHUNK));
  return btoa(out);
}

// ---- the rest ----

export const appIdValue = (text: string): string | undefined => {
  const t = text.replace(/\s+/g, "");
  return /^\d{1,20}$/.test(t) ? t : undefined;
};

export function zendeskState(z: { enabled?: boolean; installationId?: string | null }): "working" | "waiting" | "off" {
  if (z.enabled !== true) return "off";
  return z.installationId ? "working" : "waiting";
}

export function webhookState(e: { enabled?: boolean; failingSince?: string | null; disabledReason?: string | null }): { key: string; since?: string } {
  if (e.enabled) return e.failingSince ? { key: "webhooks.failing", since: e.failingSince } : { key: "webhooks.on" };
  return { key: e.disabledReason ? "webhooks.offFailing" : "webhooks.off" };
}

export const CHECK_ERRORS: Readonly<Record<string, string>> = { not_found: "sso.check.notFound", wrong_value: "sso.check.wrongValue", taken: "sso.check.taken" };
export const checkErrorKey = (error: string): string => CHECK_ERRORS[error] ?? "sso.check.dnsError";
