// The calls that connect an organization to other systems: single sign-on with
// linked identities, SCIM tokens and group mapping, proven domains, branding with
// its logo, API keys, webhooks with their deliveries, and the Zendesk integration.
// Secrets (client secret, tokens, keys, signing secrets) are answered once when
// made and kept only as hashes afterwards.
import { createHash, randomBytes, randomUUID } from "node:crypto";

import { type AdminModel, failReply, type Json, noContent, okReply, type Reply } from "./admin-model.js";
import { type Caller, type Context, publicRoute, refuseUnless, type Route, route } from "./admin-routes.js";
import { audit } from "./admin-settings.js";

const hash = (secret: string) => createHash("sha256").update(secret).digest("hex");
const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const now = () => new Date().toISOString();
const CERT = /-----BEGIN CERTIFICATE-----[\s\S]*?-----END CERTIFICATE-----/g;

interface Domain { id: string; domain: string; proven: boolean; txtName: string; txtValue: string; lastError: string | null }
interface Connection extends Json { kind: string; issuer: string; updatedAt: string }
interface Endpoint { id: string; url: string; events: string[]; enabled: boolean; failingSince: string | null; disabledReason: string | null; secretHash: string; deliveries: Json[] }
interface Integrations {
  entitled: Record<string, boolean>;
  domains: Domain[];
  connection?: Connection;
  clientSecretHash?: string;
  identities: Json[];
  scimTokens: Array<Json & { hash: string }>;
  groups: Json[];
  branding?: Json;
  logo?: { bytes: Buffer; type: string; version: number };
  keys: Array<Json & { hash: string }>;
  endpoints: Endpoint[];
  zendesk: Json | null;
}

const FEATURES = ["sso", "scim", "domains", "branding", "api", "webhooks", "integrations"];
const SCOPES = ["sessions:read", "sessions:write", "devices:read", "members:read", "audit:read", "usage:read"];
const EVENTS = ["session.created", "session.ended", "device.enrolled", "device.removed", "member.joined", "member.removed", "member.role_changed"];

export function integrationsOf(model: AdminModel, organizationId: string): Integrations {
  const s = model.settings(organizationId);
  if (!s.integrations) {
    s.integrations = {
      entitled: Object.fromEntries(FEATURES.map((f) => [f, true])),
      domains: [],
      identities: [],
      scimTokens: [],
      groups: [],
      keys: [],
      endpoints: [],
      zendesk: null,
    } satisfies Integrations;
  }
  return s.integrations as Integrations;
}

type Handler = (ctx: Context, who: Caller, state: Integrations) => Reply;

// A route that needs one permission and hands over the organization's state.
function guarded(method: string, path: RegExp, permission: string, run: Handler): Route {
  return route(method, path, (ctx, who) => refuseUnless(ctx, who, permission) ?? run(ctx, who, integrationsOf(ctx.model, who.organizationId)));
}

const notEntitled = (feature: string) => failReply(403, "not_entitled", { feature: `feature.${feature}` });
const origin = (ctx: Context) => `http://${ctx.req.headers.host}`;

function ssoAnswer(ctx: Context, st: Integrations): Json {
  const o = origin(ctx);
  const { ...connection } = st.connection ?? {};
  return {
    entitled: st.entitled.sso,
    domainsEntitled: st.entitled.domains,
    domains: st.domains,
    ...(st.connection ? { connection } : {}),
    redirectUri: `${o}/api/auth/sso/callback`,
    saml: { entityId: `${o}/api/auth/saml`, acsUrl: `${o}/api/auth/saml/acs`, metadataUrl: `${o}/api/auth/saml/metadata` },
  };
}

function saveConnection(ctx: Context, who: Caller, st: Integrations): Reply {
  if (!st.entitled.sso) return notEntitled("sso");
  const b = ctx.body;
  const kind = b.kind === "saml" ? "saml" : b.kind === "oidc" ? "oidc" : "";
  const issuer = text(b.issuer);
  if (!kind || issuer === "" || issuer.length > 500) return failReply(400, "invalid_issuer");
  if (b.required === true && b.enabled !== true) return failReply(400, "sso_required_needs_enabled");
  const common = { enabled: b.enabled === true, required: b.required === true, autoAdd: b.autoAdd === true, autoAddRole: b.autoAddRole === "technician" ? "technician" : "viewer" };
  let connection: Connection;
  if (kind === "oidc") {
    if (!/^https:\/\//.test(issuer)) return failReply(400, "invalid_issuer");
    const clientId = text(b.clientId);
    if (clientId === "" || clientId.length > 255) return failReply(400, "bad_request");
    const same = st.connection?.kind === "oidc" && st.connection.issuer === issuer && st.connection.clientId === clientId;
    const secret = typeof b.clientSecret === "string" ? b.clientSecret : undefined;
    if (secret === undefined && !same) return failReply(400, "client_secret_required");
    if (secret !== undefined) st.clientSecretHash = hash(secret);
    connection = { kind, issuer, clientId, ...common, lastError: null, updatedAt: now() };
  } else {
    const ssoUrl = text(b.ssoUrl);
    if (!/^https:\/\//.test(ssoUrl) || ssoUrl.length > 2000) return failReply(400, "invalid_sso_url");
    const pems = Array.isArray(b.certificates) ? (b.certificates as unknown[]) : [];
    if (pems.length === 0 || pems.some((p) => typeof p !== "string" || !(p.match(CERT)?.length === 1))) return failReply(400, "invalid_certificate");
    const mfaContexts = Array.isArray(b.mfaContexts) ? (b.mfaContexts as unknown[]).map(String) : [];
    if (mfaContexts.some((c) => /PasswordProtectedTransport$/.test(c))) return failReply(400, "mfa_context_single_factor");
    const certificates = (pems as string[]).map((pem, i) => ({
      pem,
      subject: `CN=Identity provider ${i + 1}`,
      notAfter: "2028-06-30T00:00:00.000Z",
      fingerprint: createHash("sha256").update(pem).digest("hex").slice(0, 40),
    }));
    connection = { kind, issuer, ssoUrl, certificates, mfaContexts, ...common, lastError: null, updatedAt: now() };
    delete st.clientSecretHash;
  }
  st.connection = connection;
  audit(ctx.model, who, "sso.connection_saved", "sso_connection");
  return okReply(ssoAnswer(ctx, st));
}

function addDomain(ctx: Context, who: Caller, st: Integrations): Reply {
  if (!st.entitled.domains) return notEntitled("domains");
  const domain = text(ctx.body.domain).toLowerCase();
  if (domain === "" || domain.length > 300 || !/^(?=.{1,253}$)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$/.test(domain)) return failReply(400, "invalid_domain");
  if (st.domains.some((d) => d.domain === domain)) return failReply(409, "domain_exists");
  if (st.domains.length >= 20) return failReply(409, "too_many_domains");
  const d: Domain = { id: randomUUID(), domain, proven: false, txtName: `_velmarquin.${domain}`, txtValue: `velmarquin-verify=${randomBytes(12).toString("hex")}`, lastError: null };
  st.domains.push(d);
  audit(ctx.model, who, "domain.added", "domain");
  return okReply(d, 201);
}

function checkDomain(ctx: Context, _who: Caller, st: Integrations): Reply {
  const d = st.domains.find((x) => x.id === ctx.params[0]);
  if (!d) return failReply(404, "not_found");
  if (!st.entitled.domains) return notEntitled("domains");
  // the test's DNS: a domain under "proven." is found with the right value; "taken." is someone else's
  const verdict = /(^|\.)proven\.test$/.test(d.domain) ? null : /(^|\.)taken\.test$/.test(d.domain) ? "taken" : /(^|\.)wrong\.test$/.test(d.domain) ? "wrong_value" : "not_found";
  d.proven = verdict === null;
  d.lastError = verdict;
  return okReply({ state: d.proven ? "proven" : "pending", error: verdict });
}

function saveBranding(ctx: Context, who: Caller, st: Integrations): Reply {
  if (!st.entitled.branding) return notEntitled("branding");
  const b = ctx.body;
  const name = text(b.name);
  if (name === "" || name.length > 40) return failReply(400, "name_invalid");
  const d = st.domains.find((x) => x.id === b.domainId);
  if (!d || !d.proven) return failReply(400, "domain_not_proven");
  if (b.accent !== null && (typeof b.accent !== "string" || !/^#[0-9a-f]{6}$/i.test(b.accent))) return failReply(400, "accent_invalid");
  if (b.welcome !== null && (typeof b.welcome !== "string" || b.welcome.length > 160)) return failReply(400, "welcome_invalid");
  st.branding = { name, domainId: d.id, accent: b.accent, welcome: b.welcome, shown: true, updatedAt: now() };
  audit(ctx.model, who, "branding.saved", "branding");
  return okReply({});
}

function saveLogo(ctx: Context, _who: Caller, st: Integrations): Reply {
  if (!st.entitled.branding) return notEntitled("branding");
  if (!st.branding) return failReply(409, "branding_not_set");
  const bytes = Buffer.from(typeof ctx.body.image === "string" ? ctx.body.image : "", "base64");
  if (bytes.length > 49_152) return failReply(413, "logo_too_big");
  const png = bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  const jpeg = bytes[0] === 0xff && bytes[1] === 0xd8;
  if (!png && !jpeg) return failReply(400, "logo_type");
  st.logo = { bytes, type: png ? "image/png" : "image/jpeg", version: (st.logo?.version ?? 0) + 1 };
  return okReply({});
}

function brandingAnswer(ctx: Context, who: Caller, st: Integrations): Json {
  const logo = st.logo ? `${origin(ctx)}/api/branding-logos/${who.organizationId}?v=${st.logo.version}` : null;
  return {
    entitled: st.entitled.branding,
    ...(st.branding ? { branding: { ...st.branding, logo } } : {}),
    domains: st.domains.filter((d) => d.proven).map(({ id, domain }) => ({ id, domain })),
  };
}

function makeKey(ctx: Context, who: Caller, st: Integrations): Reply {
  if (!st.entitled.api) return notEntitled("api");
  const name = text(ctx.body.name);
  const scopes = Array.isArray(ctx.body.scopes) ? (ctx.body.scopes as unknown[]).map(String) : [];
  if (name === "" || name.length > 120 || scopes.length === 0 || scopes.some((s) => !SCOPES.includes(s))) return failReply(400, "bad_request");
  let expiresAt: string | null = null;
  if (ctx.body.expiresAt !== undefined) {
    const at = Date.parse(String(ctx.body.expiresAt));
    if (!/^\d{4}-\d{2}-\d{2}T23:59:59Z$/.test(String(ctx.body.expiresAt)) || Number.isNaN(at) || at < Date.now()) return failReply(400, "invalid_expiry");
    expiresAt = String(ctx.body.expiresAt);
  }
  if (st.keys.length >= 25) return failReply(409, "too_many_keys");
  const key = `vqk_${randomBytes(24).toString("base64url")}`;
  const id = randomUUID();
  st.keys.push({ id, name, scopes, createdAt: now(), createdBy: who.account.displayName ?? who.account.email, lastUsedAt: null, expiresAt, hash: hash(key) });
  audit(ctx.model, who, "api_key.created", "api_key");
  return okReply({ id, key }, 201);
}

function addEndpoint(ctx: Context, who: Caller, st: Integrations): Reply {
  if (!st.entitled.webhooks) return notEntitled("webhooks");
  const url = text(ctx.body.url);
  const events = Array.isArray(ctx.body.events) ? (ctx.body.events as unknown[]).map(String) : [];
  let parsed: URL | undefined;
  try {
    parsed = new URL(url);
  } catch {
    parsed = undefined;
  }
  if (!parsed || parsed.protocol !== "https:" || url.length > 2048) return failReply(400, "invalid_webhook_url");
  if (events.length === 0 || events.some((e) => !EVENTS.includes(e))) return failReply(400, "bad_request");
  if (st.endpoints.length >= 10) return failReply(409, "too_many_endpoints");
  const secret = `whsec_${randomBytes(24).toString("base64url")}`;
  const e: Endpoint = { id: randomUUID(), url, events, enabled: true, failingSince: null, disabledReason: null, secretHash: hash(secret), deliveries: [] };
  st.endpoints.push(e);
  audit(ctx.model, who, "webhook.created", "webhook");
  return okReply({ id: e.id, secret }, 201);
}

const endpointView = ({ secretHash: _h, deliveries: _d, ...e }: Endpoint) => e;

function findEndpoint(st: Integrations, id: string): Endpoint | undefined {
  return st.endpoints.find((e) => e.id === id);
}

function saveZendesk(ctx: Context, who: Caller, st: Integrations): Reply {
  if (!st.entitled.integrations) return notEntitled("integrations");
  const account = text(ctx.body.account).toLowerCase();
  const appId = String(ctx.body.appId ?? "").replace(/\s+/g, "");
  if (account === "" || account.length > 300 || !/^[a-z0-9-]+\.zendesk\.com$/.test(account)) return failReply(400, "invalid_zendesk_account");
  if (!/^\d{1,20}$/.test(appId)) return failReply(400, "bad_request");
  const s = ctx.model.settings("");
  const taken = (s.zendeskAccounts as Record<string, string> | undefined) ?? {};
  if (taken[account] && taken[account] !== who.organizationId) return failReply(409, "zendesk_account_taken");
  taken[account] = who.organizationId;
  s.zendeskAccounts = taken;
  st.zendesk = { accountHost: account, appId, enabled: true, installationId: (st.zendesk?.installationId as string | null) ?? null, links: (st.zendesk?.links as Json[]) ?? [] };
  audit(ctx.model, who, "integration.zendesk_saved", "integration");
  return okReply({});
}

export function integrationRoutes(): Route[] {
  const found = (ok: boolean): Reply | undefined => (ok ? undefined : failReply(404, "not_found"));
  return [
    // single sign-on
    guarded("GET", /^\/orgs\/current\/sso$/, "sso.manage", (ctx, _w, st) => okReply(ssoAnswer(ctx, st))),
    guarded("POST", /^\/orgs\/current\/sso\/connection$/, "sso.manage", saveConnection),
    guarded("DELETE", /^\/orgs\/current\/sso\/connection$/, "sso.manage", (ctx, who, st) => {
      if (!st.connection) return failReply(404, "not_found");
      delete st.connection;
      delete st.clientSecretHash;
      audit(ctx.model, who, "sso.connection_removed", "sso_connection");
      return noContent();
    }),
    guarded("GET", /^\/orgs\/current\/sso\/identities$/, "sso.manage", (_c, _w, st) => okReply({ identities: st.identities })),
    guarded("DELETE", /^\/orgs\/current\/sso\/identities\/([^/]+)$/, "sso.manage", (ctx, _w, st) => {
      const i = st.identities.findIndex((x) => x.userId === ctx.params[0]);
      return found(i >= 0) ?? (st.identities.splice(i, 1), noContent());
    }),
    guarded("GET", /^\/orgs\/current\/sso\/scim$/, "sso.manage", (ctx, _w, st) =>
      okReply({
        entitled: st.entitled.scim,
        baseUrl: `${origin(ctx)}/api/scim/v2`,
        users: { total: st.groups.length > 0 ? 7 : 0, waiting: st.groups.length > 0 ? 2 : 0, inactive: st.groups.length > 0 ? 1 : 0 },
        tokens: st.scimTokens.map(({ hash: _h, ...t }) => t),
      }),
    ),
    guarded("POST", /^\/orgs\/current\/sso\/scim\/tokens$/, "sso.manage", (ctx, who, st) => {
      if (!st.entitled.scim) return notEntitled("scim");
      const label = text(ctx.body.label);
      if (label === "" || label.length > 120) return failReply(400, "bad_request");
      if (st.scimTokens.length >= 5) return failReply(409, "too_many_tokens");
      const token = `scim_${randomBytes(24).toString("base64url")}`;
      const id = randomUUID();
      st.scimTokens.push({ id, label, createdAt: now(), lastUsedAt: null, hash: hash(token) });
      audit(ctx.model, who, "scim.token_created", "scim_token");
      return okReply({ id, token }, 201);
    }),
    guarded("DELETE", /^\/orgs\/current\/sso\/scim\/tokens\/([^/]+)$/, "sso.manage", (ctx, _w, st) => {
      const i = st.scimTokens.findIndex((x) => x.id === ctx.params[0]);
      return found(i >= 0) ?? (st.scimTokens.splice(i, 1), noContent());
    }),
    guarded("GET", /^\/orgs\/current\/sso\/scim\/groups$/, "sso.manage", (_c, _w, st) => okReply({ groups: st.groups })),
    guarded("PATCH", /^\/orgs\/current\/sso\/scim\/groups\/([^/]+)$/, "sso.manage", (ctx, _w, st) => {
      const g = st.groups.find((x) => x.id === ctx.params[0]);
      if (!g) return failReply(404, "not_found");
      const role = ctx.body.role;
      if (role === "custom") {
        const r = ctx.model.roles.get(String(ctx.body.orgRoleId));
        if (!r) return failReply(400, "bad_request");
        Object.assign(g, { role, orgRoleId: r.id });
      } else if (role === null || role === "viewer" || role === "technician" || role === "admin") {
        Object.assign(g, { role, orgRoleId: null });
        // a group mapped anew goes after the other mapped ones
        if (role !== null) st.groups.sort((a, b) => Number(a.role === null) - Number(b.role === null));
      } else return failReply(400, "bad_request");
      return okReply(g);
    }),
    guarded("POST", /^\/orgs\/current\/sso\/scim\/groups\/order$/, "sso.manage", (ctx, _w, st) => {
      const ids = Array.isArray(ctx.body.ids) ? (ctx.body.ids as unknown[]).map(String) : [];
      const mapped = st.groups.filter((g) => g.role !== null);
      if (ids.length !== mapped.length || !mapped.every((g) => ids.includes(String(g.id)))) return failReply(400, "bad_request");
      st.groups = [...ids.map((id) => mapped.find((g) => g.id === id)!), ...st.groups.filter((g) => g.role === null)];
      return noContent();
    }),
    // domains
    guarded("POST", /^\/orgs\/current\/sso\/domains$/, "sso.manage", addDomain),
    guarded("POST", /^\/orgs\/current\/sso\/domains\/([^/]+)\/check$/, "sso.manage", checkDomain),
    guarded("DELETE", /^\/orgs\/current\/sso\/domains\/([^/]+)$/, "sso.manage", (ctx, _w, st) => {
      const i = st.domains.findIndex((x) => x.id === ctx.params[0]);
      return found(i >= 0) ?? (st.domains.splice(i, 1), noContent());
    }),
    // branding
    guarded("GET", /^\/orgs\/current\/branding$/, "branding.manage", (ctx, who, st) => okReply(brandingAnswer(ctx, who, st))),
    guarded("POST", /^\/orgs\/current\/branding$/, "branding.manage", saveBranding),
    guarded("DELETE", /^\/orgs\/current\/branding$/, "branding.manage", (_c, _w, st) => {
      delete st.branding;
      delete st.logo;
      return noContent();
    }),
    guarded("POST", /^\/orgs\/current\/branding\/logo$/, "branding.manage", saveLogo),
    guarded("DELETE", /^\/orgs\/current\/branding\/logo$/, "branding.manage", (_c, _w, st) => {
      delete st.logo;
      return noContent();
    }),
    publicRoute("GET", /^\/branding-logos\/([^/]+)$/, (ctx) => {
      const logo = (ctx.model.settings(ctx.params[0]).integrations as Integrations | undefined)?.logo;
      return logo ? { status: 200, raw: logo.bytes, headers: { "content-type": logo.type, "x-content-type-options": "nosniff" } } : failReply(404, "not_found");
    }),
    // API keys
    guarded("GET", /^\/orgs\/current\/api-keys$/, "api.manage", (ctx, _w, st) =>
      okReply({
        entitled: st.entitled.api,
        baseUrl: `${origin(ctx)}/api/v1`,
        scopes: SCOPES,
        keys: st.keys.map(({ hash: _h, ...k }) => ({ ...k, expired: k.expiresAt !== null && Date.parse(String(k.expiresAt)) < Date.now() })),
      }),
    ),
    guarded("POST", /^\/orgs\/current\/api-keys$/, "api.manage", makeKey),
    guarded("DELETE", /^\/orgs\/current\/api-keys\/([^/]+)$/, "api.manage", (ctx, _w, st) => {
      const i = st.keys.findIndex((x) => x.id === ctx.params[0]);
      return found(i >= 0) ?? (st.keys.splice(i, 1), noContent());
    }),
    // webhooks
    guarded("GET", /^\/orgs\/current\/webhooks$/, "api.manage", (_c, _w, st) => okReply({ entitled: st.entitled.webhooks, events: EVENTS, endpoints: st.endpoints.map(endpointView) })),
    guarded("POST", /^\/orgs\/current\/webhooks$/, "api.manage", addEndpoint),
    guarded("PATCH", /^\/orgs\/current\/webhooks\/([^/]+)$/, "api.manage", (ctx, _w, st) => {
      const e = findEndpoint(st, ctx.params[0]);
      if (!e) return failReply(404, "not_found");
      if (typeof ctx.body.enabled !== "boolean") return failReply(400, "bad_request");
      e.enabled = ctx.body.enabled;
      if (e.enabled) Object.assign(e, { failingSince: null, disabledReason: null });
      return okReply(endpointView(e));
    }),
    guarded("POST", /^\/orgs\/current\/webhooks\/([^/]+)\/secret$/, "api.manage", (ctx, _w, st) => {
      const e = findEndpoint(st, ctx.params[0]);
      if (!e) return failReply(404, "not_found");
      const secret = `whsec_${randomBytes(24).toString("base64url")}`;
      e.secretHash = hash(secret);
      return okReply({ secret });
    }),
    guarded("DELETE", /^\/orgs\/current\/webhooks\/([^/]+)$/, "api.manage", (ctx, _w, st) => {
      const i = st.endpoints.findIndex((x) => x.id === ctx.params[0]);
      return found(i >= 0) ?? (st.endpoints.splice(i, 1), noContent());
    }),
    guarded("GET", /^\/orgs\/current\/webhooks\/([^/]+)\/deliveries$/, "api.manage", (ctx, _w, st) => {
      const e = findEndpoint(st, ctx.params[0]);
      return e ? okReply({ deliveries: e.deliveries }) : failReply(404, "not_found");
    }),
    guarded("POST", /^\/orgs\/current\/webhooks\/([^/]+)\/deliveries\/([^/]+)\/retry$/, "api.manage", (ctx, _w, st) => {
      const d = findEndpoint(st, ctx.params[0])?.deliveries.find((x) => x.id === ctx.params[1]);
      if (!d) return failReply(404, "not_found");
      if (d.status === "pending") return failReply(409, "bad_request");
      Object.assign(d, { status: "pending", attempts: 0, lastStatus: null });
      return noContent();
    }),
    // the helpdesk
    guarded("GET", /^\/orgs\/current\/integrations$/, "integration.manage", (_c, _w, st) => okReply({ entitled: st.entitled.integrations, zendesk: st.zendesk })),
    guarded("POST", /^\/orgs\/current\/integrations\/zendesk$/, "integration.manage", saveZendesk),
    guarded("PATCH", /^\/orgs\/current\/integrations\/zendesk$/, "integration.manage", (ctx, _w, st) => {
      if (!st.zendesk) return failReply(404, "not_found");
      if (typeof ctx.body.enabled !== "boolean") return failReply(400, "bad_request");
      st.zendesk.enabled = ctx.body.enabled;
      return okReply({});
    }),
    guarded("DELETE", /^\/orgs\/current\/integrations\/zendesk$/, "integration.manage", (_c, _w, st) => {
      if (!st.zendesk) return failReply(404, "not_found");
      st.zendesk = null;
      return noContent();
    }),
    guarded("DELETE", /^\/orgs\/current\/integrations\/zendesk\/links\/([^/]+)$/, "integration.manage", (ctx, _w, st) => {
      const links = (st.zendesk?.links as Json[] | undefined) ?? [];
      const i = links.findIndex((x) => x.id === ctx.params[0]);
      return found(i >= 0) ?? (links.splice(i, 1), noContent());
    }),
    publicRoute("GET", /^\/downloads\/velmarquin-zendesk-app\.zip$/, () => ({
      status: 200,
      // an empty zip archive: the end-of-central-directory record alone
      raw: Buffer.from([0x50, 0x4b, 0x05, 0x06, ...new Array(18).fill(0)]),
      headers: { "content-type": "application/zip", "content-disposition": 'attachment; filename="velmarquin-zendesk-app.zip"' },
    })),
  ];
}

// Control: "integrations" merges {organizationId, entitled?, identities?, groups?,
// deliveries? {endpointId: [...]}, zendesk?} into an organization's state.
export function integrationControl(model: AdminModel, command: string, body: Json): unknown {
  if (command !== "integrations") return undefined;
  const st = integrationsOf(model, String(body.organizationId ?? ""));
  if (body.entitled) Object.assign(st.entitled, body.entitled);
  if (Array.isArray(body.identities)) st.identities = body.identities as Json[];
  if (Array.isArray(body.groups)) st.groups = body.groups as Json[];
  if (Array.isArray(body.domains)) for (const d of body.domains as Json[]) st.domains.push({ id: randomUUID(), txtName: `_velmarquin.${d.domain}`, txtValue: "velmarquin-verify=0", lastError: null, proven: false, ...d } as Domain);
  if (body.zendesk !== undefined) st.zendesk = body.zendesk as Json | null;
  if (body.deliveries && typeof body.deliveries === "object") {
    for (const e of st.endpoints) e.deliveries = ((body.deliveries as Json)[e.url] as Json[] | undefined) ?? e.deliveries;
  }
  if (body.failing !== undefined) for (const e of st.endpoints) if (e.url === body.failing) e.failingSince = now();
  return { domains: st.domains.map((d) => ({ id: d.id, domain: d.domain })), endpoints: st.endpoints.map((e) => e.id) };
}
