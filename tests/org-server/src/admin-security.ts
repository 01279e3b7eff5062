// The security page's calls: the authenticator app (set up, replace, turn off),
// recovery codes, passkeys (created and checked with the browser's WebAuthn),
// signed-in browsers and apps, the helpdesk link code, and the account's data
// (name, e-mail change, export, deletion), also with credentials on the public page.
import { createHash, createPublicKey, randomBytes, randomUUID, verify, type KeyObject } from "node:crypto";
import type { IncomingMessage } from "node:http";

import {
  type AccountRecord,
  type AdminModel,
  base32,
  failReply,
  isReply,
  type Json,
  noContent,
  okReply,
  type PasskeyRecord,
  recoveryCodes,
  type Reply,
  totpValid,
} from "./admin-model.js";
import { type Caller, type Context, publicRoute, route, type Route } from "./admin-routes.js";
import { decodeCbor } from "./cbor.js";

const host = (req: IncomingMessage) => (req.headers.host ?? "").replace(/:\d+$/, "");

function passkeysOf(model: AdminModel, account: AccountRecord): PasskeyRecord[] {
  // a passkey the test gave the account at its making counts as one of them
  if (account.passkey && ![...model.passkeys.values()].some((p) => p.credentialId === account.passkey!.credentialId)) {
    const seeded: PasskeyRecord = {
      id: randomUUID(),
      userId: account.userId,
      name: "Security key",
      backedUp: false,
      createdAt: "2026-01-10T09:00:00.000Z",
      credentialId: account.passkey.credentialId,
      publicKey: account.passkey.publicKey,
    };
    model.passkeys.set(seeded.id, seeded);
  }
  return [...model.passkeys.values()].filter((p) => p.userId === account.userId).sort((a, b) => a.createdAt.localeCompare(b.createdAt));
}

// The sign-in side knows one passkey per account: the newest one stands for them all.
function syncSignInPasskey(model: AdminModel, account: AccountRecord): void {
  const list = passkeysOf(model, account);
  const last = list[list.length - 1];
  account.passkey = last ? { credentialId: last.credentialId, publicKey: last.publicKey } : undefined;
}

function totpOn(model: AdminModel, account: AccountRecord): boolean {
  return model.totpSecrets.has(account.userId) || account.totpCode !== undefined;
}

function codeValid(model: AdminModel, account: AccountRecord, code: string): boolean {
  const secret = model.totpSecrets.get(account.userId);
  return (secret !== undefined && totpValid(secret, code)) || (account.totpCode !== undefined && account.totpCode === code);
}

// An assertion by one of the account's passkeys over its latest step-up challenge.
function assertionValid(model: AdminModel, req: IncomingMessage, account: AccountRecord, assertion: unknown): boolean {
  const challenge = model.checkChallenges.get(account.userId);
  model.checkChallenges.delete(account.userId);
  const a = assertion as { id?: unknown; response?: Record<string, unknown> } | null;
  const key = passkeysOf(model, account).find((p) => p.credentialId === a?.id);
  if (!challenge || !key || !a?.response) return false;
  try {
    const clientDataJSON = Buffer.from(String(a.response.clientDataJSON), "base64url");
    const authenticatorData = Buffer.from(String(a.response.authenticatorData), "base64url");
    const signature = Buffer.from(String(a.response.signature), "base64url");
    const clientData = JSON.parse(clientDataJSON.toString("utf8")) as { type?: string; challenge?: string; origin?: string };
    if (clientData.type !== "webauthn.get" || clientData.challenge !== challenge) return false;
    if (clientData.origin !== `http://${req.headers.host}` && clientData.origin !== `https://${req.headers.host}`) return false;
    if (!authenticatorData.subarray(0, 32).equals(createHash("sha256").update(host(req)).digest())) return false;
    if ((authenticatorData[32] & 1) === 0) return false;
    const signed = Buffer.concat([authenticatorData, createHash("sha256").update(clientDataJSON).digest()]);
    if (!verify("sha256", signed, key.publicKey, signature)) return false;
    key.lastUsedAt = new Date().toISOString();
    return true;
  } catch {
    return false;
  }
}

// The second factor's proof in a body: {code}, {recoveryCode} or {passkey}; a
// refusal when it is missing or wrong, undefined when it holds.
function factorRefusal(model: AdminModel, req: IncomingMessage, account: AccountRecord, body: Json, codeKey = "code"): Reply | undefined {
  const code = body[codeKey];
  if (typeof code === "string") return codeValid(model, account, code) ? undefined : failReply(401, "invalid_code");
  if (typeof body.recoveryCode === "string") return account.recoveryCodes.delete(body.recoveryCode.trim()) ? undefined : failReply(401, "invalid_code");
  if (body.passkey !== undefined) return assertionValid(model, req, account, body.passkey) ? undefined : failReply(401, "passkey_invalid");
  return failReply(400, "factor_proof_required");
}

function hasFactor(model: AdminModel, account: AccountRecord): boolean {
  return totpOn(model, account) || passkeysOf(model, account).length > 0;
}

// Password and, when the account has one, its second factor.
export function stepUpRefusal(model: AdminModel, req: IncomingMessage, account: AccountRecord, body: Json): Reply | undefined {
  if (body.password !== account.password) return failReply(401, "invalid_credentials");
  return hasFactor(model, account) ? factorRefusal(model, req, account, body) : undefined;
}

function freshCodes(account: AccountRecord): string[] {
  const codes = recoveryCodes();
  account.recoveryCodes = new Set(codes);
  return codes;
}

function startTotp(model: AdminModel, account: AccountRecord): Reply {
  const secret = base32(randomBytes(20));
  model.totpPending.set(account.userId, secret);
  const label = encodeURIComponent(`Velmarquin:${account.email}`);
  return okReply({ otpauthUri: `otpauth://totp/${label}?secret=${secret}&issuer=Velmarquin`, secret });
}

// The pending set-up confirmed by a code of the new authenticator.
function finishTotp(model: AdminModel, account: AccountRecord, code: unknown): Reply | undefined {
  const secret = model.totpPending.get(account.userId);
  if (!secret) return failReply(409, "totp_setup_stale");
  if (typeof code !== "string" || !totpValid(secret, code)) return failReply(401, "new_code_invalid");
  model.totpPending.delete(account.userId);
  model.totpSecrets.set(account.userId, secret);
  account.totpCode = undefined;
  return undefined;
}

// P-256 public key of a COSE key map (the virtual and platform authenticators' ES256).
function coseToKey(cose: Map<number, unknown>): KeyObject {
  const x = cose.get(-2) as Uint8Array;
  const y = cose.get(-3) as Uint8Array;
  if (cose.get(3) !== -7 || !(x instanceof Uint8Array) || !(y instanceof Uint8Array)) throw new Error("unsupported key");
  return createPublicKey({ key: { kty: "EC", crv: "P-256", x: Buffer.from(x).toString("base64url"), y: Buffer.from(y).toString("base64url") }, format: "jwk" });
}

function registerPasskey(model: AdminModel, req: IncomingMessage, account: AccountRecord, body: Json): Reply {
  const name = typeof body.name === "string" ? body.name.trim() : "";
  if (name === "" || name.length > 64) return failReply(400, "bad_request");
  const challenge = model.createChallenges.get(account.userId);
  model.createChallenges.delete(account.userId);
  const r = body.response as { id?: unknown; response?: Record<string, unknown> } | undefined;
  if (!challenge || !r?.response) return failReply(400, "challenge_expired");
  try {
    const clientDataJSON = Buffer.from(String(r.response.clientDataJSON), "base64url");
    const clientData = JSON.parse(clientDataJSON.toString("utf8")) as { type?: string; challenge?: string };
    if (clientData.type !== "webauthn.create" || clientData.challenge !== challenge) return failReply(400, "challenge_expired");
    const attestation = decodeCbor(Buffer.from(String(r.response.attestationObject), "base64url")) as Map<string, unknown>;
    const authData = Buffer.from(attestation.get("authData") as Uint8Array);
    if (!authData.subarray(0, 32).equals(createHash("sha256").update(host(req)).digest())) return failReply(400, "passkey_invalid");
    const flags = authData[32];
    const idLength = authData.readUInt16BE(53);
    const credentialId = authData.subarray(55, 55 + idLength).toString("base64url");
    const publicKey = coseToKey(decodeCbor(authData.subarray(55 + idLength)) as Map<number, unknown>);
    if (passkeysOf(model, account).some((p) => p.credentialId === credentialId)) return failReply(409, "passkey_exists");
    const first = !hasFactor(model, account);
    const record: PasskeyRecord = {
      id: randomUUID(),
      userId: account.userId,
      name,
      backedUp: (flags & 0x10) !== 0,
      createdAt: new Date().toISOString(),
      credentialId,
      publicKey,
    };
    model.passkeys.set(record.id, record);
    syncSignInPasskey(model, account);
    return okReply({ passkey: { id: record.id, name }, ...(first ? { recoveryCodes: freshCodes(account) } : {}) }, 201);
  } catch {
    return failReply(400, "passkey_invalid");
  }
}

function exportOf(model: AdminModel, account: AccountRecord): Json {
  return {
    account: { id: account.userId, email: account.email, displayName: account.displayName },
    memberships: account.memberships.map((m) => ({ organization: m.organizationName, role: m.role })),
    passkeys: passkeysOf(model, account).map((p) => ({ name: p.name, createdAt: p.createdAt })),
  };
}

function deletion(model: AdminModel, account: AccountRecord): { blockedBy: Json[]; goesWith: Json[]; underReview: boolean } {
  const blockedBy: Json[] = [];
  const goesWith: Json[] = [];
  for (const m of account.memberships) {
    const members = model.membersOf(m.organizationId);
    if (members.length === 1) goesWith.push({ id: m.organizationId, name: m.organizationName });
    else if (m.role === "owner" && members.filter((x) => x.membership.role === "owner").length === 1) blockedBy.push({ id: m.organizationId, name: m.organizationName });
  }
  return { blockedBy, goesWith, underReview: model.underReview.has(account.userId) };
}

function deleteAccount(model: AdminModel, account: AccountRecord): Reply {
  const d = deletion(model, account);
  if (d.underReview) return failReply(409, "under_review");
  if (d.blockedBy.length > 0) return failReply(409, "last_owner");
  model.directory.signOutEverywhere(account.userId);
  account.memberships.length = 0;
  account.password = "";
  account.email = `deleted-${account.userId}@deleted.invalid`;
  return noContent();
}

// The account named by e-mail and password (and second factor when it has one), for the public data page.
function byCredentials(ctx: Context): AccountRecord | Reply {
  const account = ctx.model.directory.byEmail(String(ctx.body.email ?? "").trim());
  if (!account || account.password === "" || ctx.body.password !== account.password) return failReply(401, "invalid_credentials");
  if (totpOn(ctx.model, account)) {
    if (ctx.body.code === undefined && ctx.body.recoveryCode === undefined) return failReply(401, "second_factor_required");
    const refused = factorRefusal(ctx.model, ctx.req, account, ctx.body);
    if (refused) return refused;
  }
  return account;
}

function signedInOf(model: AdminModel, who: Caller, req: IncomingMessage): Json[] {
  // the calling session is always listed, as this device
  let current = [...model.signedIn.values()].find((s) => s.accessToken === who.token);
  if (!current) {
    const now = new Date().toISOString();
    current = { id: randomUUID(), userId: who.account.userId, client: "web", userAgent: String(req.headers["user-agent"] ?? ""), ip: "127.0.0.1", lastActiveAt: now, signedInAt: now, accessToken: who.token };
    model.signedIn.set(current.id, current);
  }
  return [...model.signedIn.values()]
    .filter((s) => s.userId === who.account.userId)
    .map(({ accessToken, userId: _u, ...s }) => ({ ...s, current: accessToken === who.token }));
}

export function securityRoutes(): Route[] {
  return [
    route("GET", /^\/auth\/mfa$/, ({ model }, { account }) =>
      okReply({
        totpEnabled: totpOn(model, account),
        passkeys: passkeysOf(model, account).length,
        recoveryCodesRemaining: account.recoveryCodes.size,
        emailConfirmationNeeded: model.needsFirstFactorEmail.has(account.userId),
      }),
    ),
    route("POST", /^\/auth\/mfa\/first-factor\/request$/, ({ model }, { account }) => {
      model.outbox.push({ kind: "first-factor", to: account.email });
      model.firstFactorRequested.add(account.userId);
      return okReply({});
    }),
    route("POST", /^\/auth\/mfa\/totp\/setup$/, ({ model }, { account }) => {
      if (model.needsFirstFactorEmail.has(account.userId)) return failReply(403, "email_confirmation_required");
      return startTotp(model, account);
    }),
    route("POST", /^\/auth\/mfa\/totp\/enable$/, ({ model, req, body }, { account }) => {
      if (totpOn(model, account)) return failReply(409, "mfa_already_enabled");
      // with passkeys already protecting the account, adding the app needs one of them or a recovery code
      if (passkeysOf(model, account).length > 0) {
        const refused = body.passkey !== undefined || typeof body.recoveryCode === "string" ? factorRefusal(model, req, account, { passkey: body.passkey, recoveryCode: body.recoveryCode }) : failReply(400, "factor_proof_required");
        if (refused) return refused;
      }
      const refused = finishTotp(model, account, body.code);
      if (refused) return refused;
      return okReply({ recoveryCodes: freshCodes(account) });
    }),
    route("POST", /^\/auth\/mfa\/totp\/replace$/, ({ model, req, body }, { account }) => {
      if (!totpOn(model, account)) return failReply(409, "mfa_not_enabled");
      if (body.password !== account.password) return failReply(401, "invalid_credentials");
      const refused = factorRefusal(model, req, account, body, "currentCode") ?? finishTotp(model, account, body.code);
      if (refused) return refused;
      return okReply({ recoveryCodes: freshCodes(account) });
    }),
    route("POST", /^\/auth\/mfa\/totp\/disable$/, ({ model, req, body }, { account }) => {
      if (!totpOn(model, account)) return failReply(409, "mfa_not_enabled");
      const refused = body.password !== account.password ? failReply(401, "invalid_credentials") : factorRefusal(model, req, account, body);
      if (refused) return refused;
      model.totpSecrets.delete(account.userId);
      account.totpCode = undefined;
      if (passkeysOf(model, account).length === 0) account.recoveryCodes.clear();
      return noContent();
    }),
    route("POST", /^\/auth\/mfa\/recovery-codes$/, ({ model, req, body }, { account }) => {
      if (!hasFactor(model, account)) return failReply(409, "mfa_not_enabled");
      return factorRefusal(model, req, account, body) ?? okReply({ recoveryCodes: freshCodes(account) });
    }),
    route("POST", /^\/auth\/mfa\/passkey\/options$/, ({ model, req }, { account }) => {
      const keys = passkeysOf(model, account);
      if (keys.length === 0) return failReply(400, "passkey_not_enabled");
      const challenge = randomBytes(32).toString("base64url");
      model.checkChallenges.set(account.userId, challenge);
      return okReply({ challenge, rpId: host(req), allowCredentials: keys.map((k) => ({ id: k.credentialId, type: "public-key" })), userVerification: "preferred", timeout: 60_000 });
    }),
    route("GET", /^\/auth\/passkeys$/, ({ model }, { account }) =>
      okReply({
        passkeys: passkeysOf(model, account).map((p) => ({ id: p.id, name: p.name, backedUp: p.backedUp, createdAt: p.createdAt, ...(p.lastUsedAt ? { lastUsedAt: p.lastUsedAt } : {}) })),
      }),
    ),
    route("POST", /^\/auth\/passkeys\/options$/, ({ model, req, body }, { account }) => {
      if (model.needsFirstFactorEmail.has(account.userId)) return failReply(403, "email_confirmation_required");
      const keys = passkeysOf(model, account);
      if (keys.length >= 10) return failReply(409, "passkey_limit");
      const refused = hasFactor(model, account) ? factorRefusal(model, req, account, body) : body.password === account.password ? undefined : failReply(401, "invalid_credentials");
      if (refused) return refused;
      const challenge = randomBytes(32).toString("base64url");
      model.createChallenges.set(account.userId, challenge);
      return okReply({
        challenge,
        rp: { id: host(req), name: "Velmarquin" },
        user: { id: Buffer.from(account.userId).toString("base64url"), name: account.email, displayName: account.displayName },
        pubKeyCredParams: [{ type: "public-key", alg: -7 }],
        excludeCredentials: keys.map((k) => ({ id: k.credentialId, type: "public-key" })),
        authenticatorSelection: { residentKey: "preferred", userVerification: "preferred" },
        attestation: "none",
        timeout: 60_000,
      });
    }),
    route("POST", /^\/auth\/passkeys$/, ({ model, req, body }, { account }) => registerPasskey(model, req, account, body)),
    route("PATCH", /^\/auth\/passkeys\/([^/]+)$/, ({ model, body, params }, { account }) => {
      const p = model.passkeys.get(params[0]);
      if (!p || p.userId !== account.userId) return failReply(404, "not_found");
      const name = typeof body.name === "string" ? body.name.trim() : "";
      if (name === "" || name.length > 64) return failReply(400, "bad_request");
      p.name = name;
      return okReply({ passkey: { id: p.id, name } });
    }),
    route("DELETE", /^\/auth\/passkeys\/([^/]+)$/, ({ model, body, params }, { account }) => {
      const p = model.passkeys.get(params[0]);
      if (!p || p.userId !== account.userId) return failReply(404, "not_found");
      if (body.password !== account.password) return failReply(401, "invalid_credentials");
      const orgNeedsFactor = account.memberships.some((m) => m.requireMfa === true);
      if (orgNeedsFactor && !totpOn(model, account) && passkeysOf(model, account).length === 1) return failReply(409, "last_second_factor");
      model.passkeys.delete(p.id);
      syncSignInPasskey(model, account);
      return noContent();
    }),
    route("GET", /^\/auth\/sessions$/, ({ model, req }, who) => okReply({ sessions: signedInOf(model, who, req) })),
    route("POST", /^\/auth\/sessions\/revoke-others$/, ({ model, req }, who) => {
      signedInOf(model, who, req);
      let revoked = 0;
      for (const s of [...model.signedIn.values()]) {
        if (s.userId === who.account.userId && s.accessToken !== who.token) {
          model.signedIn.delete(s.id);
          revoked++;
        }
      }
      return okReply({ revoked });
    }),
    route("POST", /^\/auth\/sessions\/([^/]+)\/revoke$/, ({ model, params }, who) => {
      const s = model.signedIn.get(params[0]);
      if (!s || s.userId !== who.account.userId) return failReply(404, "not_found");
      if (s.accessToken === who.token) return failReply(400, "bad_request");
      model.signedIn.delete(s.id);
      return noContent();
    }),
    route("POST", /^\/integrations\/link-codes$/, ({ model }, { account }) => {
      const code = randomBytes(6).toString("hex").toUpperCase();
      model.linkCodes.push({ userId: account.userId, code });
      return okReply({ code, account: "acme.zendesk.com" });
    }),
    route("GET", /^\/auth\/account\/deletion$/, ({ model }, { account }) => okReply(deletion(model, account))),
    route("PATCH", /^\/auth\/account$/, ({ body }, { account }) => {
      const name = typeof body.displayName === "string" ? body.displayName.trim() : "";
      if (name === "" || name.length > 120) return failReply(400, "name_invalid");
      account.displayName = name;
      return okReply({ displayName: name });
    }),
    route("POST", /^\/auth\/account\/email$/, ({ model, req, body }, { account }) => {
      if (model.underReview.has(account.userId)) return failReply(409, "under_review");
      if (!account.emailVerified) return failReply(409, "email_unverified");
      if (!hasFactor(model, account)) return failReply(409, "second_factor_needed");
      const refused = stepUpRefusal(model, req, account, body);
      if (refused) return refused;
      const email = typeof body.newEmail === "string" ? body.newEmail.trim().toLowerCase() : "";
      if (!/^[^@\s]+@[^@\s]+$/.test(email) || email.length > 254) return failReply(400, "bad_request");
      if (email === account.email) return failReply(400, "same_email");
      if (model.directory.byEmail(email)) return failReply(409, "email_taken");
      model.outbox.push({ kind: "email-change", to: email });
      return okReply({});
    }),
    route("GET", /^\/auth\/account\/export$/, ({ model }, { account }) => ({
      status: 200,
      raw: Buffer.from(JSON.stringify(exportOf(model, account), null, 2)),
      headers: { "content-type": "application/json", "content-disposition": 'attachment; filename="velmarquin-my-data.json"' },
    })),
    route("POST", /^\/auth\/account\/delete$/, ({ model, req, body }, { account }) => stepUpRefusal(model, req, account, body) ?? deleteAccount(model, account)),
    publicRoute("POST", /^\/auth\/account\/export\/credentials$/, (ctx) => {
      const account = byCredentials(ctx);
      return isReply(account) ? account : okReply(exportOf(ctx.model, account));
    }),
    publicRoute("POST", /^\/auth\/account\/delete\/credentials$/, (ctx) => {
      const account = byCredentials(ctx);
      return isReply(account) ? account : deleteAccount(ctx.model, account);
    }),
  ];
}

// Control: {command "signedIn", email, client, userAgent, ...} adds another signed-in
// browser or app; "firstFactorEmail" and "underReview" mark an account.
export function securityControl(model: AdminModel, command: string, body: Json): unknown {
  const account = () => model.directory.byEmail(String(body.email ?? ""));
  switch (command) {
    case "signedIn": {
      const a = account();
      if (!a) return { error: "no_account" };
      const id = randomUUID();
      model.signedIn.set(id, {
        id,
        userId: a.userId,
        client: String(body.client ?? "web"),
        userAgent: String(body.userAgent ?? ""),
        ...(typeof body.ip === "string" ? { ip: body.ip } : {}),
        lastActiveAt: String(body.lastActiveAt ?? "2026-03-01T10:00:00.000Z"),
        signedInAt: String(body.signedInAt ?? "2026-02-20T09:00:00.000Z"),
      });
      return { id };
    }
    case "accountFlags": {
      const a = account();
      if (!a) return { error: "no_account" };
      if (body.firstFactorEmail === true) model.needsFirstFactorEmail.add(a.userId);
      else model.needsFirstFactorEmail.delete(a.userId);
      if (body.underReview === true) model.underReview.add(a.userId);
      else model.underReview.delete(a.userId);
      return {};
    }
    case "totpSecret": {
      // the current authenticator secret of an account, for a test to make codes
      const a = account();
      return { secret: a ? (model.totpSecrets.get(a.userId) ?? model.totpPending.get(a.userId)) : undefined };
    }
    case "adminOutbox":
      return { mails: model.outbox, linkCodes: model.linkCodes };
    default:
      return undefined;
  }
}
