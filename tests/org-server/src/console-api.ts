// The console's side of the organization server: the REST calls under "/api" that
// the sign-in pages make (password, second factor with authenticator code, recovery
// code or passkey, refresh by cookie, logout, single sign-on through a stand-in
// identity provider, sign-up, invitations, e-mail links, support), the bot-check
// frame, and the built console itself on the web paths.
//
// Accounts, invitations and one-time link tokens are made through the control API;
// nothing is kept across runs.
import { createHash, createPublicKey, randomBytes, randomUUID, verify, type KeyObject } from "node:crypto";
import { existsSync, readFileSync, statSync } from "node:fs";
import type { IncomingMessage, ServerResponse } from "node:http";
import { basename, join } from "node:path";
import { DesktopAuth } from "./desktop-auth.js";

export const TERMS_VERSION = "2025-01-01";
export const TEST_BOT_TOKEN = "mock-okay";
const REFRESH_COOKIE = "vq_refresh";
const MAX_FAILED_LOGINS = 5;

type Json = Record<string, unknown>;

export interface Membership {
  organizationId: string;
  organizationName: string;
  kind: string;
  role: string;
  roleName?: string;
  permissions?: string[];
  requireMfa?: boolean;
}

interface Passkey {
  credentialId: string; // base64url
  publicKey: KeyObject;
}

interface SsoSetting {
  required: boolean;
  // what finishing the identity provider's sign-in leads to
  outcome: "session" | "password" | "mfa";
}

export interface Account {
  userId: string;
  email: string;
  password: string;
  displayName: string;
  emailVerified: boolean;
  totpCode?: string; // the one authenticator code this stand-in accepts
  recoveryCodes: Set<string>;
  passkey?: Passkey;
  locked: boolean;
  failures: number;
  sso?: SsoSetting;
  memberships: Membership[];
  termsAccepted: boolean;
  termsNext?: string;
}

interface AccessGrant {
  userId: string;
  organizationId: string;
  expiresAt: number;
}

interface RefreshGrant {
  userId: string;
  organizationId: string;
  authMethods: string[];
}

interface MfaPending {
  userId: string;
  organizationId?: string;
  authMethods: string[];
  challenge?: string;
}

// The administration calls (security, members, devices), answered over their own
// model: this side lends them its accounts and who a request comes from.
export interface AdminCalls {
  serve(req: IncomingMessage, res: ServerResponse, path: string, query: URLSearchParams, body: Json, unreadable: boolean): boolean;
  control(command: string, body: Json): unknown;
  reset(): void;
  orgFields(organizationId: string): Json;
  // whether the account's authenticator app (set up on the security page) is on, and a code of it
  totpOn(userId: string): boolean;
  totpValid(userId: string, code: string): boolean;
}

export interface ConsoleApiOptions {
  // the built console (web/console/dist) served on the web paths
  consoleDir?: string;
}

// What the signalling side offers the sessions list: a real session a customer can
// join with its code, ending one, and whether an id is one of its sessions.
export interface SessionRoads {
  open(code: string): string | undefined;
  end(sessionId: string): boolean;
  has(sessionId: string): boolean;
  // A session on a computer enrolled here that has its own connection open: the computer
  // is asked for it on that connection, on behalf of the member. Undefined for any other
  // computer (the Devices page's made-up computers).
  openOnDevice?(deviceId: string, userId: string, displayName: string): string | undefined;
}

interface ChatLine {
  id: string;
  senderKind: string;
  senderName: string;
  sentAt: string;
  text: string;
}

// A session as the console's lists and the viewer see it.
interface SessionRecord {
  id: string;
  organizationId: string;
  status: string;
  endedReason?: string;
  createdAt: string;
  createdBy?: string;
  createdByName?: string;
  participants: number;
  mode: string;
  messages: ChatLine[];
  letIn: Set<string>;
  code?: string;
  codeExpiresAt?: string;
  deviceId?: string;
  deviceReach?: string;
  recordEverySession: boolean;
}

const SESSION_ID = /^[A-Za-z0-9-]{1,64}$/;

// The answer of one request: a JSON body, or nothing (204).
interface Answer {
  status: number;
  body?: unknown;
  cookie?: string | null; // a refresh cookie to set, null to clear it
}

const ok = (body: unknown, cookie?: string | null): Answer => ({ status: 200, body, cookie });
const fail = (status: number, error: string, extra: Json = {}): Answer => ({ status, body: { error, ...extra } });

function b64url(bytes: Uint8Array): string {
  return Buffer.from(bytes).toString("base64url");
}

function cookieOf(req: IncomingMessage, name: string): string | undefined {
  for (const part of (req.headers.cookie ?? "").split(";")) {
    const [key, ...rest] = part.trim().split("=");
    if (key === name) return rest.join("=");
  }
  return undefined;
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".txt": "text/plain; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

// The policy the desktop app serves the console with, for the web origin.
export function consoleCsp(host: string): string {
  return [
    "default-src 'none'",
    "script-src 'self'",
    "style-src 'self'",
    "img-src 'self' data: blob:",
    "media-src 'self' blob:",
    "font-src 'self'",
    `connect-src 'self' ws://${host} wss://${host}`,
    "frame-src 'self'",
  ].join("; ");
}

// The stand-in of the bot check: a frame with one button that hands the page a
// token. Its script is a file of its own, so the frame runs under the same policy.
const BOT_CHECK_HTML = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Bot check</title>
<link rel="stylesheet" href="/bot-check.css"><script src="/bot-check.js" defer></script></head>
<body><button type="button" id="check">I am not a robot</button><span id="done" hidden>Checked</span></body></html>
`;
const BOT_CHECK_CSS = "body{margin:0;font:14px system-ui,sans-serif}button{padding:.5rem 1rem}";
const BOT_CHECK_JS = `"use strict";
(() => {
  const params = new URLSearchParams(location.hash.slice(1));
  const parent = params.get("parent");
  const button = document.getElementById("check");
  const done = document.getElementById("done");
  const send = (token) => { if (parent) window.parent.postMessage({ type: "vq-bot-check", token }, parent); };
  button.addEventListener("click", () => {
    const bytes = new Uint8Array(8);
    crypto.getRandomValues(bytes);
    send("stand-in-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join(""));
    button.hidden = true;
    done.hidden = false;
  });
  window.addEventListener("message", (event) => {
    if (event.origin !== parent || !event.data || event.data.type !== "vq-bot-check-reset") return;
    button.hidden = false;
    done.hidden = true;
  });
})();
`;

export class ConsoleApi {
  private readonly accounts = new Map<string, Account>(); // by lower-case e-mail
  private readonly access = new Map<string, AccessGrant>();
  private readonly refreshTokens = new Map<string, RefreshGrant>();
  private readonly mfa = new Map<string, MfaPending>();
  private readonly ssoRequests = new Map<string, { email: string; returnOrigin: string }>();
  private readonly ssoCodes = new Map<string, string>(); // code -> e-mail
  private readonly ssoConfirms = new Map<string, string>(); // confirm token -> e-mail
  private readonly invites = new Map<string, Membership>(); // token -> membership offered
  private readonly links = new Map<string, { kind: string; email: string }>();
  private readonly outbox: Json[] = [];
  private readonly supportRequests: Json[] = [];
  private accessSeconds = 900;
  private botCheck: "turnstile" | "test" | "none" | "broken" = "turnstile";
  idpBaseUrl: string | undefined;
  private readonly sessionRecords = new Map<string, SessionRecord>();
  private readonly watermarks = new Set<string>(); // organizations that mark recordings
  private roads: SessionRoads | undefined;
  private admin: AdminCalls | undefined;
  // The desktop app's sign-in calls, over the same accounts and sessions.
  private readonly desktop = new DesktopAuth({
    call: (req, route, body) => this.route(req, route.split(" ")[0], route.split(" ")[1], new URLSearchParams(), body),
    hasSso: (email) => this.accounts.get(email)?.sso !== undefined,
    issueSsoCode: (email) => {
      const code = b64url(randomBytes(18));
      this.ssoCodes.set(code, email);
      return code;
    },
  });

  constructor(private readonly options: ConsoleApiOptions = {}) {}

  reset(): void {
    for (const map of [this.accounts, this.access, this.refreshTokens, this.mfa, this.ssoRequests, this.ssoCodes, this.ssoConfirms, this.invites, this.links]) {
      map.clear();
    }
    this.desktop.reset();
    this.outbox.length = 0;
    this.supportRequests.length = 0;
    this.sessionRecords.clear();
    this.watermarks.clear();
    this.accessSeconds = 900;
    this.botCheck = "turnstile";
    this.admin?.reset();
  }

  attachAdmin(admin: AdminCalls): void {
    this.admin = admin;
  }

  // What the administration calls see of the accounts: the records themselves
  // (changed in place), who a bearer token is, signing someone out everywhere,
  // and an unattended session on a computer for the sessions list and the viewer.
  adminDirectory() {
    return {
      all: () => this.accounts.values(),
      byEmail: (email: string) => this.accounts.get(email.trim().toLowerCase()),
      caller: (req: IncomingMessage) => {
        const grant = this.bearer(req);
        const account = grant ? this.accountById(grant.userId) : undefined;
        return grant && account ? { account, organizationId: grant.organizationId, token: (req.headers.authorization ?? "").slice(7) } : undefined;
      },
      signOutEverywhere: (userId: string) => {
        for (const [token, grant] of this.access) if (grant.userId === userId) this.access.delete(token);
        for (const [token, grant] of this.refreshTokens) if (grant.userId === userId) this.refreshTokens.delete(token);
      },
      openUnattended: (organizationId: string, userId: string, deviceId: string, reach: string): string => {
        const account = this.accountById(userId);
        const id =
          this.roads?.openOnDevice?.(deviceId, userId, account?.displayName ?? "") ??
          this.roads?.open(String(1_000_000_000 + Math.floor(Math.random() * 8_999_999_999)).slice(0, 10)) ??
          randomUUID();
        this.sessionRecords.set(id, {
          id,
          organizationId,
          status: "created",
          createdAt: new Date().toISOString(),
          createdBy: userId,
          createdByName: account?.displayName,
          participants: 1,
          mode: "unattended",
          messages: [],
          letIn: new Set([userId]),
          deviceId,
          deviceReach: reach,
          recordEverySession: false,
        });
        return id;
      },
    };
  }

  // ---- what the signalling server asks ----

  // A session the computer declined: its record ends with the reason the console shows.
  sessionDeclined(sessionId: string, endedReason: string): void {
    const record = this.sessionRecords.get(sessionId);
    if (!record || record.status === "ended") return;
    record.status = "ended";
    record.endedReason = endedReason;
  }

  // The member behind a console access token, while it is valid.
  technicianFor(token: string): { userId: string; displayName: string } | undefined {
    const grant = this.access.get(token);
    if (!grant || grant.expiresAt <= Date.now()) return undefined;
    const account = this.accountById(grant.userId);
    return account ? { userId: account.userId, displayName: account.displayName } : undefined;
  }

  // ---- control ----

  // Handles a control command; undefined when it is not one of the console's.
  control(command: string, body: Json): unknown {
    switch (command) {
      case "account":
        return this.makeAccount(body);
      case "console":
        if (typeof body.accessTokenSeconds === "number") this.accessSeconds = body.accessTokenSeconds;
        if (typeof body.botCheck === "string") this.botCheck = body.botCheck as typeof this.botCheck;
        return {};
      case "invite": {
        const token = b64url(randomBytes(18));
        this.invites.set(token, {
          organizationId: String(body.organizationId ?? randomUUID()),
          organizationName: String(body.organizationName ?? "Invited Org"),
          kind: "business",
          role: String(body.role ?? "technician"),
        });
        return { token };
      }
      case "link": {
        const token = b64url(randomBytes(18));
        this.links.set(token, { kind: String(body.kind), email: String(body.email).toLowerCase() });
        return { token };
      }
      case "outbox":
        return { mails: this.outbox, support: this.supportRequests };
      case "expire":
        // every access token expires now; refresh cookies stay valid
        for (const grant of this.access.values()) grant.expiresAt = 0;
        return {};
      case "sessionRecord":
        return this.putSessionRecord(body);
      case "organization":
        // {organizationId, recordingWatermark}
        if (body.recordingWatermark === true) this.watermarks.add(String(body.organizationId));
        else this.watermarks.delete(String(body.organizationId));
        return {};
      default:
        return this.admin?.control(command, body);
    }
  }

  private makeAccount(body: Json): Json {
    const email = String(body.email).toLowerCase();
    const userId = randomUUID();
    const memberships: Membership[] = Array.isArray(body.memberships)
      ? (body.memberships as Membership[]).map((m) => ({ ...m, organizationId: m.organizationId ?? randomUUID() }))
      : [
          {
            organizationId: randomUUID(),
            organizationName: String(body.organizationName ?? "Acme Support"),
            kind: String(body.kind ?? "business"),
            role: String(body.role ?? "owner"),
            ...(Array.isArray(body.permissions) ? { permissions: body.permissions as string[] } : {}),
          },
        ];
    let passkey: Passkey | undefined;
    const pk = body.passkey as { credentialId?: string; publicKeySpki?: string } | undefined;
    if (pk?.credentialId && pk.publicKeySpki) {
      passkey = {
        credentialId: pk.credentialId,
        publicKey: createPublicKey({ key: Buffer.from(pk.publicKeySpki, "base64"), format: "der", type: "spki" }),
      };
    }
    const sso = body.sso as Partial<SsoSetting> | undefined;
    this.accounts.set(email, {
      userId,
      email,
      password: String(body.password ?? ""),
      displayName: String(body.displayName ?? "Tess Technician"),
      emailVerified: body.emailVerified !== false,
      totpCode: text(body.totpCode),
      recoveryCodes: new Set(Array.isArray(body.recoveryCodes) ? (body.recoveryCodes as string[]) : []),
      passkey,
      locked: body.locked === true,
      failures: 0,
      sso: sso ? { required: sso.required === true, outcome: sso.outcome ?? "session" } : undefined,
      memberships,
      termsAccepted: body.termsAccepted !== false,
      termsNext: text(body.termsNext),
    });
    return { userId, organizationIds: memberships.map((m) => m.organizationId) };
  }

  private accountById(userId: string): Account | undefined {
    for (const a of this.accounts.values()) if (a.userId === userId) return a;
    return undefined;
  }

  // ---- the session every sign-in answers ----

  private session(account: Account, organizationId: string | undefined, authMethods: string[]): Answer {
    const membership = account.memberships.find((m) => m.organizationId === organizationId) ?? account.memberships[0];
    const accessToken = b64url(randomBytes(24));
    this.access.set(accessToken, { userId: account.userId, organizationId: membership.organizationId, expiresAt: Date.now() + this.accessSeconds * 1000 });
    const refresh = b64url(randomBytes(24));
    this.refreshTokens.set(refresh, { userId: account.userId, organizationId: membership.organizationId, authMethods });
    return ok(
      {
        accessToken,
        user: { id: account.userId, email: account.email, displayName: account.displayName, emailVerified: account.emailVerified },
        organization: { ...membership },
        memberships: account.memberships.map(({ organizationId: id, organizationName, kind, role, roleName }) => ({
          organizationId: id,
          organizationName,
          kind,
          role,
          ...(roleName ? { roleName } : {}),
        })),
        authMethods,
        terms: { accepted: account.termsAccepted, version: TERMS_VERSION, ...(account.termsNext ? { next: account.termsNext } : {}) },
      },
      refresh,
    );
  }

  private secondFactor(account: Account, organizationId: string | undefined, authMethods: string[]): Answer | undefined {
    const methods = [
      ...(account.passkey ? ["passkey"] : []),
      ...(account.totpCode || this.admin?.totpOn(account.userId) ? ["totp"] : []),
      ...(account.recoveryCodes.size > 0 ? ["recovery_code"] : []),
    ];
    if (methods.length === 0) return undefined;
    const mfaToken = b64url(randomBytes(18));
    this.mfa.set(mfaToken, { userId: account.userId, organizationId, authMethods });
    return ok({ mfaRequired: true, mfaToken, methods });
  }

  // ---- HTTP ----

  // Answers one of the console's calls (the path without the "/api" of the web);
  // false when the path is not one of them.
  async api(req: IncomingMessage, res: ServerResponse, path: string, query: URLSearchParams, raw: string): Promise<boolean> {
    let body: Json = {};
    let unreadable = false;
    if (raw !== "") {
      try {
        const parsed = JSON.parse(raw) as unknown;
        body = typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? (parsed as Json) : {};
      } catch {
        unreadable = true;
      }
    }
    const answer = this.route(req, req.method ?? "GET", path, query, body);
    if (answer === undefined) return this.admin?.serve(req, res, path, query, body, unreadable) ?? false;
    send(res, unreadable ? fail(400, "bad_request") : answer);
    return true;
  }

  private route(req: IncomingMessage, method: string, path: string, query: URLSearchParams, body: Json): Answer | undefined {
    const desktop = this.desktop.route(req, method, path, body, this.idpBaseUrl);
    if (desktop) return desktop;
    switch (`${method} ${path}`) {
      case "POST /auth/login":
        return this.login(body);
      case "POST /auth/login/mfa":
        return this.loginMfa(req, body);
      case "POST /auth/login/mfa/passkey/options":
        return this.passkeyOptions(req, body);
      case "POST /auth/refresh":
        return this.refresh(req, query);
      case "POST /auth/logout": {
        const token = cookieOf(req, REFRESH_COOKIE);
        if (token) this.refreshTokens.delete(token);
        return { status: 204, cookie: null };
      }
      case "POST /auth/sso/lookup": {
        const account = this.accounts.get(String(body.email ?? "").trim().toLowerCase());
        return ok({ sso: account?.sso !== undefined, required: account?.sso?.required === true });
      }
      case "POST /auth/sso/start":
        return this.ssoStart(req, body);
      case "POST /auth/sso/finish":
        return this.ssoFinish(body);
      case "POST /auth/sso/confirm": {
        const email = this.ssoConfirms.get(String(body.confirmToken));
        const account = email ? this.accounts.get(email) : undefined;
        if (!account) return fail(400, "sso_expired");
        if (body.password !== account.password) return fail(401, "invalid_credentials");
        this.ssoConfirms.delete(String(body.confirmToken));
        return this.session(account, undefined, ["sso", "password"]);
      }
      case "POST /auth/switch-org": {
        const grant = this.bearer(req);
        if (!grant) return fail(401, "unauthenticated");
        const account = this.accountById(grant.userId)!;
        if (!account.memberships.some((m) => m.organizationId === body.organizationId)) return fail(403, "no_membership");
        return this.session(account, String(body.organizationId), ["password"]);
      }
      case "GET /auth/terms":
        return ok({ version: TERMS_VERSION });
      case "POST /auth/terms/accept": {
        const grant = this.bearer(req);
        if (!grant) return fail(401, "unauthenticated");
        if (body.version !== TERMS_VERSION) return fail(409, "terms_changed", { current: TERMS_VERSION });
        const account = this.accountById(grant.userId)!;
        account.termsAccepted = true;
        return ok({ terms: { accepted: true, version: TERMS_VERSION } });
      }
      case "GET /auth/bot-check":
        if (this.botCheck === "broken") return fail(503, "unavailable");
        if (this.botCheck === "test") return ok({ provider: "test", siteKey: "", action: "" });
        if (this.botCheck === "none") return ok({ provider: "none" });
        return ok({ provider: "turnstile", siteKey: "stand-in-site-key", action: "console" });
      case "POST /auth/signup":
        return this.signup(body);
      case "POST /auth/verify-email":
        return this.linkStep(body, "verify", (account) => {
          const refused = this.termsRefusal(body);
          if (refused) return refused;
          account.emailVerified = true;
          account.password = String(body.password ?? "");
          return ok({});
        });
      case "POST /auth/account/email/confirm":
        return this.linkStep(body, "email-change", (account) => (body.password === account.password ? ok({}) : fail(401, "invalid_credentials")));
      case "POST /auth/account/email/undo":
        return this.linkStep(body, "email-undo", () => ok({}));
      case "POST /auth/mfa/first-factor/confirm":
        return this.linkStep(body, "first-factor", () => ok({}));
      case "POST /auth/password-reset/request":
        if (!this.botTokenValid(body.botToken)) return fail(400, "bot_check_failed");
        this.outbox.push({ kind: "reset", to: String(body.email) });
        return ok({});
      case "POST /auth/password-reset/confirm":
        return this.linkStep(body, "reset", (account) => {
          account.password = String(body.password ?? "");
          return ok({});
        });
      case "GET /orgs/current": {
        const grant = this.bearer(req);
        if (!grant) return fail(401, "unauthenticated");
        const m = this.accountById(grant.userId)!.memberships.find((x) => x.organizationId === grant.organizationId)!;
        return ok({ organizationId: m.organizationId, name: m.organizationName, kind: m.kind, recordingWatermark: this.watermarks.has(m.organizationId), ...this.admin?.orgFields(m.organizationId) });
      }
      case "POST /invites/accept": {
        const grant = this.bearer(req);
        if (!grant) return fail(401, "unauthenticated");
        const offered = this.invites.get(String(body.token));
        if (!offered || offered.organizationId !== body.organizationId) return fail(400, "invalid_token");
        const account = this.accountById(grant.userId)!;
        if (!account.memberships.some((m) => m.organizationId === offered.organizationId)) account.memberships.push({ ...offered });
        this.invites.delete(String(body.token));
        return ok({ ...offered });
      }
      case "POST /support/requests":
        if (!this.botTokenValid(body.botToken)) return fail(400, "bot_check_failed");
        if (typeof body.message !== "string" || body.message.trim() === "") return fail(400, "bad_request");
        this.supportRequests.push({ email: body.email, topic: body.topic, message: body.message, reference: body.reference });
        return { status: 201, body: {} };
      default:
        return this.sessionCall(req, method, path, query);
    }
  }

  // ---- sessions ----

  // Lets the sessions list create and end real sessions on the signalling side.
  attachRoads(roads: SessionRoads): void {
    this.roads = roads;
  }

  // Creates or changes a session record from a test: {id?, email (creator), ...fields}.
  private putSessionRecord(body: Json): Json {
    const creator = typeof body.email === "string" ? this.accounts.get(body.email.toLowerCase()) : undefined;
    const id = typeof body.id === "string" ? body.id : randomUUID();
    const old = this.sessionRecords.get(id);
    const organizationId = String(body.organizationId ?? old?.organizationId ?? creator?.memberships[0]?.organizationId ?? "");
    const count = typeof body.messageCount === "number" ? body.messageCount : 0;
    const start = Date.parse("2026-03-02T09:00:00Z");
    const messages: ChatLine[] = Array.isArray(body.messages)
      ? (body.messages as Json[]).map((m, i) => ({
          id: String(m.id ?? `m${String(i).padStart(6, "0")}`),
          senderKind: String(m.senderKind ?? "customer"),
          senderName: String(m.senderName ?? ""),
          sentAt: String(m.sentAt ?? new Date(start + i * 60_000).toISOString()),
          text: String(m.text ?? ""),
        }))
      : Array.from({ length: count }, (_, i) => ({
          id: `m${String(i).padStart(6, "0")}`,
          senderKind: i % 2 === 0 ? "customer" : "technician",
          senderName: i % 2 === 0 ? "Casey Customer" : "Tess Technician",
          sentAt: new Date(start + i * 1000).toISOString(),
          text: `Message ${i + 1}`,
        }));
    const record: SessionRecord = {
      id,
      organizationId,
      status: String(body.status ?? old?.status ?? "waiting_for_customer"),
      endedReason: text(body.endedReason) ?? old?.endedReason,
      createdAt: String(body.createdAt ?? old?.createdAt ?? new Date().toISOString()),
      // a name of its own makes the creator another member
      createdBy: body.deletedCreator === true ? undefined : typeof body.createdByName === "string" ? randomUUID() : (creator?.userId ?? old?.createdBy),
      createdByName: body.deletedCreator === true ? undefined : (text(body.createdByName) ?? creator?.displayName ?? old?.createdByName),
      participants: typeof body.participants === "number" ? body.participants : (old?.participants ?? 1),
      mode: String(body.mode ?? old?.mode ?? "attended"),
      messages: messages.length > 0 || body.messages !== undefined || body.messageCount !== undefined ? messages : (old?.messages ?? []),
      letIn: new Set(
        Array.isArray(body.letIn)
          ? (body.letIn as string[]).map((email) => this.accounts.get(email.toLowerCase())?.userId ?? "")
          : (old?.letIn ?? []),
      ),
      deviceId: text(body.deviceId) ?? old?.deviceId,
      deviceReach: text(body.deviceReach) ?? old?.deviceReach,
      recordEverySession: typeof body.recordEverySession === "boolean" ? body.recordEverySession : (old?.recordEverySession ?? false),
    };
    this.sessionRecords.set(id, record);
    return { id };
  }

  private sessionView(r: SessionRecord, userId: string): Json {
    return {
      id: r.id,
      status: r.status,
      ...(r.endedReason ? { endedReason: r.endedReason } : {}),
      createdAt: r.createdAt,
      ...(r.createdBy ? { createdBy: r.createdBy } : {}),
      ...(r.createdByName ? { createdByName: r.createdByName } : {}),
      participants: r.participants,
      mode: r.mode,
      messages: r.messages.length,
      letIn: r.letIn.has(userId),
      ...(r.deviceId ? { deviceId: r.deviceId } : {}),
      ...(r.deviceReach ? { deviceReach: r.deviceReach } : {}),
      recordEverySession: r.recordEverySession,
    };
  }

  // The sessions calls; undefined for any other path, and for ending a session this
  // list does not know (the signalling side answers that one).
  private sessionCall(req: IncomingMessage, method: string, path: string, query: URLSearchParams): Answer | undefined {
    const parts = path.split("/");
    if (parts[1] !== "sessions" || parts.length > 4) return undefined;
    const id = parts[2] === undefined ? undefined : decodeURIComponent(parts[2]);
    const action = parts[3];
    // on the web the same paths are the console's pages
    if (method === "GET" && !(req.url ?? "").startsWith("/api/") && req.headers.authorization === undefined) return undefined;
    if (id !== undefined && !SESSION_ID.test(id)) return method === "GET" || method === "POST" ? fail(404, "not_found") : undefined;
    const known = id !== undefined ? this.sessionRecords.get(id) : undefined;
    if (method === "POST" && action === "end" && id !== undefined && !known) return undefined;
    const grant = this.bearer(req);
    if (!grant) return fail(401, "unauthenticated");
    const account = this.accountById(grant.userId)!;
    const record = known && known.organizationId === grant.organizationId ? known : undefined;
    const route = `${method} ${id === undefined ? "" : ":id"}${action === undefined ? "" : `/${action}`}`;
    switch (route) {
      case "GET ": {
        const open = query.get("open") === "true";
        const list = [...this.sessionRecords.values()]
          .filter((r) => r.organizationId === grant.organizationId && (!open || r.status !== "ended"))
          .sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0))
          .map((r) => this.sessionView(r, grant.userId));
        return ok({ sessions: list });
      }
      case "POST ": {
        const code = String(1_000_000_000 + Math.floor(Math.random() * 8_999_999_999)).slice(0, 10);
        const sessionId = this.roads?.open(code) ?? randomUUID();
        const codeExpiresAt = new Date(Date.now() + 600_000).toISOString();
        this.sessionRecords.set(sessionId, {
          id: sessionId,
          organizationId: grant.organizationId,
          status: "waiting_for_customer",
          createdAt: new Date().toISOString(),
          createdBy: account.userId,
          createdByName: account.displayName,
          participants: 1,
          mode: "attended",
          messages: [],
          letIn: new Set([account.userId]),
          code,
          codeExpiresAt,
          recordEverySession: false,
        });
        return { status: 201, body: { id: sessionId, code, codeExpiresAt } };
      }
      case "GET :id": {
        if (record) return ok(this.sessionView(record, grant.userId));
        // a session the signalling side made for a test: waiting, attended
        if (id !== undefined && this.roads?.has(id)) {
          return ok({ id, status: "waiting_for_customer", createdAt: new Date().toISOString(), participants: 1, mode: "attended", messages: 0, letIn: true, recordEverySession: false });
        }
        return fail(404, "not_found");
      }
      case "POST :id/end": {
        if (!record) return fail(404, "not_found");
        if (record.status === "ended") return fail(409, "session_ended");
        record.status = "ended";
        record.endedReason = "technician_ended";
        this.roads?.end(record.id);
        return { status: 204 };
      }
      case "GET :id/chat": {
        if (!record) return fail(404, "not_found");
        return ok({ messages: record.messages.slice(-1000) });
      }
      default:
        return undefined;
    }
  }

  private bearer(req: IncomingMessage): AccessGrant | undefined {
    const header = req.headers.authorization ?? "";
    if (!header.startsWith("Bearer ")) return undefined;
    const grant = this.access.get(header.slice(7));
    return grant && grant.expiresAt > Date.now() ? grant : undefined;
  }

  private login(body: Json): Answer {
    const account = this.accounts.get(String(body.email ?? "").toLowerCase());
    if (account && account.failures >= MAX_FAILED_LOGINS) return fail(429, "rate_limited", { retryAfter: 60 });
    if (!account || account.password === "" || body.password !== account.password) {
      if (account) account.failures++;
      return fail(401, "invalid_credentials");
    }
    if (account.locked) return fail(403, "account_disabled");
    account.failures = 0;
    const organizationId = text(body.organizationId);
    return this.secondFactor(account, organizationId, ["password", "mfa"]) ?? this.session(account, organizationId, ["password"]);
  }

  private loginMfa(req: IncomingMessage, body: Json): Answer {
    const pending = this.mfa.get(String(body.mfaToken));
    const account = pending ? this.accountById(pending.userId) : undefined;
    if (!pending || !account) return fail(401, "invalid_token");
    let passed = false;
    if (typeof body.code === "string") passed = (account.totpCode !== undefined && body.code === account.totpCode) || this.admin?.totpValid(account.userId, body.code) === true;
    else if (typeof body.recoveryCode === "string") passed = account.recoveryCodes.delete(body.recoveryCode);
    else if (body.passkey !== undefined) passed = this.passkeyValid(req, account, pending, body.passkey);
    if (!passed) return fail(401, body.passkey !== undefined ? "passkey_invalid" : "invalid_code");
    this.mfa.delete(String(body.mfaToken));
    return this.session(account, pending.organizationId, pending.authMethods);
  }

  private passkeyOptions(req: IncomingMessage, body: Json): Answer {
    const pending = this.mfa.get(String(body.mfaToken));
    const account = pending ? this.accountById(pending.userId) : undefined;
    if (!pending || !account?.passkey) return fail(400, "passkey_not_enabled");
    pending.challenge = b64url(randomBytes(32));
    return ok({
      challenge: pending.challenge,
      rpId: hostName(req),
      allowCredentials: [{ id: account.passkey.credentialId, type: "public-key" }],
      userVerification: "preferred",
      timeout: 60_000,
    });
  }

  // An assertion by the account's passkey over this step's challenge, made for
  // this origin and relying party.
  private passkeyValid(req: IncomingMessage, account: Account, pending: MfaPending, assertion: unknown): boolean {
    const a = assertion as { id?: unknown; response?: Record<string, unknown> } | null;
    if (!account.passkey || !pending.challenge || a?.id !== account.passkey.credentialId || !a.response) return false;
    try {
      const clientDataJSON = Buffer.from(String(a.response.clientDataJSON), "base64url");
      const authenticatorData = Buffer.from(String(a.response.authenticatorData), "base64url");
      const signature = Buffer.from(String(a.response.signature), "base64url");
      const clientData = JSON.parse(clientDataJSON.toString("utf8")) as { type?: string; challenge?: string; origin?: string };
      if (clientData.type !== "webauthn.get" || clientData.challenge !== pending.challenge) return false;
      if (clientData.origin !== `http://${req.headers.host}` && clientData.origin !== `https://${req.headers.host}`) return false;
      const rpIdHash = createHash("sha256").update(hostName(req)).digest();
      if (authenticatorData.length < 37 || !authenticatorData.subarray(0, 32).equals(rpIdHash)) return false;
      if ((authenticatorData[32] & 0x01) === 0) return false; // user present
      const signed = Buffer.concat([authenticatorData, createHash("sha256").update(clientDataJSON).digest()]);
      return verify("sha256", signed, account.passkey.publicKey, signature);
    } catch {
      return false;
    } finally {
      pending.challenge = undefined;
    }
  }

  private refresh(req: IncomingMessage, query: URLSearchParams): Answer {
    const token = cookieOf(req, REFRESH_COOKIE);
    const grant = token ? this.refreshTokens.get(token) : undefined;
    const account = grant ? this.accountById(grant.userId) : undefined;
    if (!token || !grant || !account) return { status: 401, body: { error: "unauthenticated" }, cookie: null };
    this.refreshTokens.delete(token); // rotated
    const wanted = query.get("organizationId");
    const organizationId = wanted && account.memberships.some((m) => m.organizationId === wanted) ? wanted : grant.organizationId;
    return this.session(account, organizationId, grant.authMethods);
  }

  private ssoStart(req: IncomingMessage, body: Json): Answer {
    const email = String(body.email ?? "").trim().toLowerCase();
    const account = this.accounts.get(email);
    if (!account?.sso) return fail(400, "sso_not_available");
    const request = b64url(randomBytes(18));
    this.ssoRequests.set(request, { email, returnOrigin: `http://${req.headers.host}` });
    // Without its HTTPS listener the stand-in provider has only a plain address,
    // which the console refuses to leave for.
    const base = this.idpBaseUrl ?? `http://${req.headers.host}`;
    return ok({ url: `${base}/idp/authorize?request=${request}` });
  }

  private ssoFinish(body: Json): Answer {
    const email = this.ssoCodes.get(String(body.code));
    const account = email ? this.accounts.get(email) : undefined;
    if (!email || !account?.sso) return fail(400, "sso_expired");
    this.ssoCodes.delete(String(body.code));
    if (account.sso.outcome === "password") {
      const confirmToken = b64url(randomBytes(18));
      this.ssoConfirms.set(confirmToken, email);
      return ok({ ssoPasswordRequired: true, confirmToken });
    }
    if (account.sso.outcome === "mfa") return this.secondFactor(account, undefined, ["sso", "mfa"]) ?? this.session(account, undefined, ["sso"]);
    return this.session(account, undefined, ["sso"]);
  }

  // The stand-in identity provider's two pages (on its own HTTPS listener).
  identityProvider(req: IncomingMessage, res: ServerResponse): void {
    if (this.desktop.identityProvider(req, res)) return;
    const url = new URL(req.url ?? "/", "https://idp.invalid");
    const request = url.searchParams.get("request") ?? "";
    const pending = this.ssoRequests.get(request);
    if (url.pathname === "/idp/authorize" && pending) {
      const page = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Stand-in identity provider</title></head>
<body><h1>Stand-in identity provider</h1><p>Signing in as <span id="who"></span>.</p>
<p><a id="approve" href="/idp/approve?request=${request}">Continue</a> · <a id="cancel" href="/idp/cancel?request=${request}">Cancel</a></p></body></html>`;
      res.writeHead(200, { "content-type": "text/html; charset=utf-8", "content-security-policy": "default-src 'none'" });
      res.end(page.replace('<span id="who"></span>', `<span id="who">${escapeHtml(pending.email)}</span>`));
      return;
    }
    if ((url.pathname === "/idp/approve" || url.pathname === "/idp/cancel") && pending) {
      this.ssoRequests.delete(request);
      let fragment = "error=sso_cancelled";
      if (url.pathname === "/idp/approve") {
        const code = b64url(randomBytes(18));
        this.ssoCodes.set(code, pending.email);
        fragment = `code=${code}`;
      }
      res.writeHead(302, { location: `${pending.returnOrigin}/sso/finish#${fragment}` }).end();
      return;
    }
    res.writeHead(404).end();
  }

  private botTokenValid(token: unknown): boolean {
    if (typeof token !== "string") return false;
    if (this.botCheck === "test") return token === TEST_BOT_TOKEN;
    return /^stand-in-[0-9a-f]{16}$/.test(token);
  }

  private termsRefusal(body: Json): Answer | undefined {
    if (body.termsVersion === undefined) return fail(400, "terms_required");
    if (body.termsVersion !== TERMS_VERSION) return fail(409, "terms_changed", { current: TERMS_VERSION });
    return undefined;
  }

  private signup(body: Json): Answer {
    if (!this.botTokenValid(body.botToken)) return fail(400, "bot_check_failed");
    const refused = this.termsRefusal(body);
    if (refused) return refused;
    const email = String(body.email ?? "").toLowerCase();
    if (this.accounts.has(email)) return fail(409, "email_taken");
    const personal = body.account === "personal";
    this.makeAccount({
      email,
      password: body.password,
      displayName: body.displayName,
      emailVerified: false,
      kind: personal ? "personal" : "business",
      organizationName: personal ? String(body.displayName ?? "") : String(body.orgName ?? ""),
    });
    const token = b64url(randomBytes(18));
    this.links.set(token, { kind: "verify", email });
    this.outbox.push({ kind: "verify", to: email, token });
    return { status: 201, body: {} };
  }

  private linkStep(body: Json, kind: string, step: (account: Account) => Answer): Answer {
    const link = this.links.get(String(body.token));
    const account = link && link.kind === kind ? this.accounts.get(link.email) : undefined;
    if (!account) return fail(400, "invalid_token");
    const answer = step(account);
    if (answer.status < 400) this.links.delete(String(body.token));
    return answer;
  }

  // ---- static files ----

  // The bot-check frame and, when configured, the built console: any path whose
  // last two parts are "assets/<file>" is that asset (the page refers to its
  // assets relative to itself), every other path is the console's page.
  serveStatic(req: IncomingMessage, res: ServerResponse, path: string): boolean {
    if (req.method !== "GET") return false;
    const csp = consoleCsp(req.headers.host ?? "");
    if (path === "/bot-check.html") return file(res, BOT_CHECK_HTML, ".html", csp);
    if (path === "/bot-check.js") return file(res, BOT_CHECK_JS, ".js", csp);
    if (path === "/bot-check.css") return file(res, BOT_CHECK_CSS, ".css", csp);
    const dir = this.options.consoleDir;
    if (!dir) return false;
    const parts = path.split("/").filter((p) => p !== "");
    if (parts.length >= 2 && parts[parts.length - 2] === "assets") {
      const name = basename(parts[parts.length - 1]);
      const full = join(dir, "assets", name);
      if (!/^[\w.-]+$/.test(name) || !existsSync(full) || !statSync(full).isFile()) {
        res.writeHead(404).end();
        return true;
      }
      return file(res, readFileSync(full), name.slice(name.lastIndexOf(".")), csp);
    }
    if (path === "/third-party-notices.txt") return file(res, "Third-party notices of the console.\n", ".txt", csp);
    return file(res, readFileSync(join(dir, "index.html")), ".html", csp);
  }
}

function hostName(req: IncomingMessage): string {
  return (req.headers.host ?? "").replace(/:\d+$/, "");
}

function escapeHtml(value: string): string {
  return value.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function file(res: ServerResponse, content: string | Buffer, ext: string, csp: string): true {
  res.writeHead(200, {
    "content-type": CONTENT_TYPES[ext] ?? "application/octet-stream",
    "content-security-policy": csp,
    "cache-control": "no-store",
  });
  res.end(content);
  return true;
}

function send(res: ServerResponse, answer: Answer): void {
  const headers: Record<string, string> = {};
  if (answer.cookie !== undefined) {
    headers["set-cookie"] =
      answer.cookie === null
        ? `${REFRESH_COOKIE}=; Path=/api/auth; HttpOnly; SameSite=Strict; Max-Age=0`
        : `${REFRESH_COOKIE}=${answer.cookie}; Path=/api/auth; HttpOnly; SameSite=Strict`;
  }
  if (answer.body === undefined) {
    res.writeHead(answer.status, headers).end();
    return;
  }
  const text = JSON.stringify(answer.body);
  res.writeHead(answer.status, {
    ...headers,
    "content-type": "application/json; charset=utf-8",
    "content-length": Buffer.byteLength(text),
  });
  res.end(text);
}
