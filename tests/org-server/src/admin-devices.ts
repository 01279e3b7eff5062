// The Devices page's calls: the computer list (limited to a member's groups),
// approval, removal (the signalling side then refuses the computer), groups, the
// signed policy within the person's ceiling, wake and restart requests, enrollment
// tokens and invitations with the public invitation preview, the update setting,
// and the installer downloads on the console's own origin.
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";

import {
  type AdminModel,
  CONSENT_MODES,
  type DeviceRecord,
  failReply,
  isReply,
  type Json,
  noContent,
  okReply,
  type Policy,
  type Reply,
  type TokenRecord,
} from "./admin-model.js";
import { type Caller, type Context, publicRoute, refuseUnless, route, type Route } from "./admin-routes.js";

const MAX_GROUPS = 50;
const TOKEN_DAYS = 7;

function deviceView(d: DeviceRecord): Json {
  const { organizationId: _o, policyVersion: _v, signedPolicy, ...rest } = d;
  return { ...rest, status: d.status === "pending" ? "pending" : "active", policyVersion: d.policyVersion, policySigned: signedPolicy !== undefined };
}

// The computer a call names, when the member reaches it.
function deviceOf(ctx: Context, who: Caller): DeviceRecord | Reply {
  const d = ctx.model.devices.get(ctx.params[0]);
  if (!d || d.organizationId !== who.organizationId || !ctx.model.reaches(who.account, who.organizationId, d)) return failReply(404, "not_found");
  return d;
}

const rank = (mode: string) => CONSENT_MODES.indexOf(mode);

// The policy an editor's body asks for, or the refusal: the rules between the
// rights, then the person's ceiling.
export function policyFrom(body: Json, d: DeviceRecord): Policy | Reply {
  const mode = String(body.consentMode ?? "");
  if (rank(mode) < 0) return failReply(400, "bad_request");
  const flag = (k: string) => body[k] === true;
  const p: Policy = {
    consentMode: mode,
    allowView: flag("allowView"),
    allowControl: flag("allowControl"),
    allowSecureDesktop: flag("allowSecureDesktop"),
    allowFileTransfer: flag("allowFileTransfer"),
    allowPrivacyScreen: flag("allowPrivacyScreen"),
    allowRecording: flag("allowRecording"),
    allowSound: flag("allowSound"),
  };
  if (p.allowControl && !p.allowView) return failReply(400, "control_needs_view");
  if (p.allowFileTransfer && !p.allowView) return failReply(400, "files_need_view");
  if (p.allowPrivacyScreen && !p.allowControl) return failReply(400, "privacy_needs_control");
  if (p.allowRecording && !p.allowView) return failReply(400, "recording_needs_view");
  if (p.allowSound && !p.allowView) return failReply(400, "sound_needs_view");
  const c = d.ceiling;
  if (c) {
    const above =
      rank(p.consentMode) < rank(c.consentMode) ||
      (p.allowView && !c.allowView) ||
      (p.allowControl && !c.allowControl) ||
      (p.allowSecureDesktop && !c.allowSecureDesktop) ||
      (p.allowFileTransfer && !c.allowFileTransfer) ||
      p.allowPrivacyScreen ||
      p.allowRecording ||
      p.allowSound;
    if (above) return failReply(400, "above_ceiling");
  }
  return p;
}

function tokenView(t: TokenRecord): Json {
  return {
    id: t.id,
    label: t.label,
    kind: t.kind,
    ...(t.inviteeEmail ? { inviteeEmail: t.inviteeEmail } : {}),
    uses: t.uses,
    maxUses: t.maxUses,
    expiresAt: t.expiresAt,
    ...(t.revokedAt ? { revokedAt: t.revokedAt } : {}),
  };
}

function label(body: Json): string | undefined {
  const text = typeof body.label === "string" ? body.label.trim() : "";
  return text === "" || text.length > 120 ? undefined : text;
}

function groupRefusal(model: AdminModel, organizationId: string, groupId: unknown): Reply | undefined {
  if (groupId === undefined || groupId === null) return undefined;
  const g = model.groups.get(String(groupId));
  return g && g.organizationId === organizationId ? undefined : failReply(404, "group_not_found");
}

// A Windows executable of the smallest shape the console's tagging accepts: "MZ",
// e_lfanew at 60, "PE\0\0", a PE32+ optional header and an empty certificate entry;
// `signed` puts a size into that entry.
export function stubInstaller(signed = false): Buffer {
  const bytes = Buffer.alloc(512);
  bytes.writeUInt16LE(0x5a4d, 0);
  bytes.writeUInt32LE(64, 60);
  bytes.writeUInt32LE(0x4550, 64);
  bytes.writeUInt16LE(0x20b, 88);
  if (signed) {
    bytes.writeUInt32LE(400, 232);
    bytes.writeUInt32LE(16, 236);
  }
  return bytes;
}

// The unattended installer the build made when VQ_UNATTENDED_INSTALLER names it, else a
// stand-in executable (a signed one when asked).
function unattendedInstaller(signed: boolean): Buffer {
  const built = process.env.VQ_UNATTENDED_INSTALLER;
  return built && !signed ? readFileSync(built) : stubInstaller(signed);
}

export function deviceRoutes(): Route[] {
  return [
    route("GET", /^\/devices$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.connect", "device.manage");
      if (refused) return refused;
      const limited = ctx.model.memberExtra(who.organizationId, who.account.userId).deviceAccess === "groups";
      const devices = ctx.model.devicesOf(who.organizationId).filter((d) => ctx.model.reaches(who.account, who.organizationId, d));
      return okReply({ devices: devices.map(deviceView), limited });
    }),
    route("POST", /^\/devices\/([^/]+)\/sessions$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.connect");
      if (refused) return refused;
      const d = deviceOf(ctx, who);
      if (isReply(d)) return d;
      if (d.status === "pending") return failReply(409, "device_pending");
      if (!d.online) return failReply(409, "device_offline");
      if (!d.allowView) return failReply(403, "not_allowed_by_policy");
      const id = ctx.model.directory.openUnattended(who.organizationId, who.account.userId, d.id, d.reach);
      d.lastConnection = { at: new Date().toISOString(), by: { name: who.account.displayName, email: who.account.email } };
      return okReply({ id }, 201);
    }),
    route("POST", /^\/devices\/([^/]+)\/approve$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.manage");
      if (refused) return refused;
      const d = deviceOf(ctx, who);
      if (isReply(d)) return d;
      if (d.status !== "pending") return failReply(409, "invalid_state");
      d.status = "active";
      return okReply(deviceView(d));
    }),
    route("POST", /^\/devices\/([^/]+)\/remove$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.manage");
      if (refused) return refused;
      const d = deviceOf(ctx, who);
      if (isReply(d)) return d;
      ctx.model.removeDevice(d);
      return noContent();
    }),
    route("PATCH", /^\/devices\/([^/]+)\/group$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.manage");
      if (refused) return refused;
      const d = deviceOf(ctx, who);
      if (isReply(d)) return d;
      const bad = groupRefusal(ctx.model, who.organizationId, ctx.body.groupId);
      if (bad) return bad;
      if (ctx.body.groupId === null || ctx.body.groupId === undefined) delete d.groupId;
      else d.groupId = String(ctx.body.groupId);
      return okReply(deviceView(d));
    }),
    route("PATCH", /^\/devices\/([^/]+)\/policy$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.manage");
      if (refused) return refused;
      const d = deviceOf(ctx, who);
      if (isReply(d)) return d;
      const p = policyFrom(ctx.body, d);
      if (isReply(p)) return p;
      Object.assign(d, p);
      ctx.model.signPolicy(d);
      return okReply(deviceView(d));
    }),
    route("POST", /^\/devices\/([^/]+)\/wake$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.connect");
      if (refused) return refused;
      const d = deviceOf(ctx, who);
      if (isReply(d)) return d;
      if (d.online) return failReply(409, "device_online");
      if (d.reach === "signed_in") return failReply(409, "not_for_signed_in");
      if (!d.wakeable) return failReply(409, "not_wakeable");
      const requestId = randomUUID();
      ctx.model.wakes.set(requestId, { deviceId: d.id, sent: 0, refused: 0, failed: 0, pending: 1, comesOnline: ctx.model.settings(who.organizationId).wakeFails !== true });
      return okReply({ requestId }, 202);
    }),
    route("GET", /^\/devices\/([^/]+)\/wakes\/([^/]+)$/, (ctx, who) => {
      const d = deviceOf(ctx, who);
      if (isReply(d)) return d;
      const w = ctx.model.wakes.get(ctx.params[1]);
      if (!w || w.deviceId !== d.id) return failReply(404, "not_found");
      if (w.pending > 0) {
        // another computer on its network sends the packet; the computer comes up a little later
        w.pending = 0;
        if (w.comesOnline) {
          w.sent = 1;
          setTimeout(() => ctx.model.setDeviceOnline(d.id, true), 2500).unref();
        } else {
          w.failed = 1;
        }
      }
      return okReply({ sent: w.sent, refused: w.refused, failed: w.failed, pending: w.pending });
    }),
    route("POST", /^\/devices\/([^/]+)\/restart$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.manage");
      if (refused) return refused;
      const d = deviceOf(ctx, who);
      if (isReply(d)) return d;
      if (!d.online) return failReply(409, "device_offline");
      if (d.reach === "signed_in") return failReply(409, "not_for_signed_in");
      const requestId = randomUUID();
      ctx.model.wakes.set(requestId, { deviceId: d.id, sent: 0, refused: 0, failed: 0, pending: 1, comesOnline: true, safeMode: ctx.body.safeMode === true });
      return okReply({ requestId }, 202);
    }),
    route("GET", /^\/devices\/([^/]+)\/restarts\/([^/]+)$/, (ctx, who) => {
      const d = deviceOf(ctx, who);
      if (isReply(d)) return d;
      const r = ctx.model.wakes.get(ctx.params[1]);
      if (!r || r.deviceId !== d.id) return failReply(404, "not_found");
      if (r.pending > 0) {
        r.pending = 0;
        ctx.model.setDeviceOnline(d.id, false);
        setTimeout(() => ctx.model.setDeviceOnline(d.id, true), 3000).unref();
      }
      return okReply({ state: "restarting" });
    }),
    route("GET", /^\/device-groups$/, ({ model }, who) =>
      okReply({ groups: model.groupsOf(who.organizationId).map((g) => ({ id: g.id, name: g.name, devices: model.devicesOf(who.organizationId).filter((d) => d.groupId === g.id).length })) }),
    ),
    route("POST", /^\/device-groups$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.manage", "device.enroll");
      if (refused) return refused;
      const name = typeof ctx.body.name === "string" ? ctx.body.name.trim() : "";
      if (name === "" || name.length > 120) return failReply(400, "bad_request");
      const groups = ctx.model.groupsOf(who.organizationId);
      if (groups.some((g) => g.name.toLowerCase() === name.toLowerCase())) return failReply(409, "group_exists");
      if (groups.length >= MAX_GROUPS) return failReply(409, "too_many_groups");
      const g = { id: randomUUID(), organizationId: who.organizationId, name };
      ctx.model.groups.set(g.id, g);
      return okReply({ id: g.id, name, devices: 0 }, 201);
    }),
    route("PATCH", /^\/device-groups\/([^/]+)$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.manage", "device.enroll");
      if (refused) return refused;
      const g = ctx.model.groups.get(ctx.params[0]);
      if (!g || g.organizationId !== who.organizationId) return failReply(404, "group_not_found");
      const name = typeof ctx.body.name === "string" ? ctx.body.name.trim() : "";
      if (name === "" || name.length > 120) return failReply(400, "bad_request");
      if (ctx.model.groupsOf(who.organizationId).some((x) => x.id !== g.id && x.name.toLowerCase() === name.toLowerCase())) return failReply(409, "group_exists");
      g.name = name;
      return okReply({ id: g.id, name });
    }),
    route("DELETE", /^\/device-groups\/([^/]+)$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.manage", "device.enroll");
      if (refused) return refused;
      const g = ctx.model.groups.get(ctx.params[0]);
      if (!g || g.organizationId !== who.organizationId) return failReply(404, "group_not_found");
      ctx.model.groups.delete(g.id);
      for (const d of ctx.model.devicesOf(who.organizationId)) if (d.groupId === g.id) delete d.groupId;
      for (const m of ctx.model.membersOf(who.organizationId)) m.extra.groupIds = m.extra.groupIds.filter((id) => id !== g.id);
      return noContent();
    }),
    route("GET", /^\/devices\/enrollment-tokens$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.enroll");
      if (refused) return refused;
      const tokens = [...ctx.model.tokens.values()].filter((t) => t.organizationId === who.organizationId).map(tokenView);
      return okReply({ tokens, deviceInvites: ctx.model.settings(who.organizationId).deviceInvites !== false });
    }),
    route("POST", /^\/devices\/enrollment-tokens$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.enroll");
      if (refused) return refused;
      const name = label(ctx.body);
      const maxUses = ctx.body.maxUses;
      if (!name || typeof maxUses !== "number" || !Number.isInteger(maxUses) || maxUses < 1 || maxUses > 10_000 || rank(String(ctx.body.consentMode)) < 0) return failReply(400, "bad_request");
      if (ctx.body.allowControl === true && ctx.body.allowView !== true) return failReply(400, "control_needs_view");
      const bad = groupRefusal(ctx.model, who.organizationId, ctx.body.groupId);
      if (bad) return bad;
      const t = ctx.model.newToken(who.organizationId, {
        label: name,
        kind: "token",
        maxUses,
        expiresAt: new Date(Date.now() + TOKEN_DAYS * 86_400_000).toISOString(),
        policy: { consentMode: ctx.body.consentMode, allowView: true, allowControl: ctx.body.allowControl === true, groupId: ctx.body.groupId },
      });
      return okReply({ ...tokenView(t), token: t.secret }, 201);
    }),
    route("POST", /^\/devices\/enrollment-tokens\/([^/]+)\/revoke$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.enroll");
      if (refused) return refused;
      const t = ctx.model.tokens.get(ctx.params[0]);
      if (!t || t.organizationId !== who.organizationId) return failReply(404, "not_found");
      t.revokedAt ??= new Date().toISOString();
      return noContent();
    }),
    route("POST", /^\/devices\/invites$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "device.enroll");
      if (refused) return refused;
      if (ctx.model.settings(who.organizationId).deviceInvites === false) return failReply(403, "not_entitled", { feature: "feature.device_invites" });
      const name = label(ctx.body);
      const email = typeof ctx.body.email === "string" ? ctx.body.email.trim() : undefined;
      if (!name || rank(String(ctx.body.consentMode)) < 0 || (email !== undefined && (email.length > 254 || !/^[^@\s]+@[^@\s]+$/.test(email)))) return failReply(400, "bad_request");
      const bad = groupRefusal(ctx.model, who.organizationId, ctx.body.groupId);
      if (bad) return bad;
      const t = ctx.model.newToken(who.organizationId, {
        label: name,
        kind: "invite",
        ...(email ? { inviteeEmail: email } : {}),
        maxUses: 1,
        expiresAt: new Date(Date.now() + TOKEN_DAYS * 86_400_000).toISOString(),
        policy: {
          consentMode: ctx.body.consentMode,
          allowView: true,
          allowControl: ctx.body.allowControl === true,
          allowSecureDesktop: ctx.body.allowSecureDesktop === true,
          allowFileTransfer: ctx.body.allowFileTransfer === true,
          organizationName: who.membership.organizationName,
        },
      });
      if (email) ctx.model.outbox.push({ kind: "device-invite", to: email });
      const origin = `http://${ctx.req.headers.host}`;
      return okReply({ link: `${origin}/get#t=${t.secret}`, expiresAt: t.expiresAt, emailed: email !== undefined }, 201);
    }),
    publicRoute("POST", /^\/devices\/enroll\/preview$/, ({ model, body }) => {
      const t = [...model.tokens.values()].find((x) => x.secret === body.token);
      if (!t || t.revokedAt || Date.parse(t.expiresAt) < Date.now() || t.uses >= t.maxUses) return failReply(404, "not_found");
      const { organizationName, ...policy } = t.policy;
      return okReply({ kind: t.kind, organizationName, verificationLevel: "business", ...policy });
    }),
    publicRoute("GET", /^\/download\/Velmarquin-Unattended-setup\.exe$/, ({ model }) => ({
      status: 200,
      raw: unattendedInstaller(model.settings("").signedInstaller === true),
      headers: { "content-type": "application/octet-stream", "cache-control": "no-store" },
    })),
    publicRoute("GET", /^\/download\/Velmarquin-setup\.json$/, () =>
      ({ status: 200, body: { version: "1.4.2", sha256: "AB".repeat(32) }, headers: { "cache-control": "no-store" } }),
    ),
  ];
}

// Control: "devices" adds computers {organizationId, devices: [...]} (answers their
// ids); "deviceState" changes one {id, online?, ...}; "group" adds a group;
// "restartRequests" answers each restart request's safe mode in order;
// "deviceSettings" sets {organizationId, deviceInvites?, wakeFails?, signedInstaller?}.
export function deviceControl(model: AdminModel, command: string, body: Json): unknown {
  switch (command) {
    case "devices": {
      const organizationId = String(body.organizationId);
      const list = Array.isArray(body.devices) ? (body.devices as Json[]) : [];
      return { ids: list.map((d) => model.addDevice(d, organizationId).id) };
    }
    case "deviceState": {
      const d = model.devices.get(String(body.id));
      if (!d) return { error: "not_found" };
      if (typeof body.online === "boolean") model.setDeviceOnline(d.id, body.online);
      return { device: deviceView(d), signedPolicy: d.signedPolicy, removed: model.deviceRefused(d.id) };
    }
    case "restartRequests":
      return { requests: [...model.wakes.values()].filter((w) => w.safeMode !== undefined).map((w) => w.safeMode) };
    case "deviceRemoved":
      return { removed: model.deviceRefused(String(body.id)) };
    case "group": {
      const g = { id: randomUUID(), organizationId: String(body.organizationId), name: String(body.name) };
      model.groups.set(g.id, g);
      return { id: g.id };
    }
    case "deviceSettings": {
      const s = model.settings(String(body.organizationId ?? ""));
      for (const key of ["deviceInvites", "wakeFails", "signedInstaller"]) if (key in body) s[key] = body[key];
      return {};
    }
    default:
      return undefined;
  }
}
