// The organization-wide calls: its settings, turning a personal workspace into a
// business, deleting it, billing with the test checkout, usage by day and the audit
// log with its integrity check and export. Everything lives in the shared model's
// per-organization settings, so that a reset clears it.
import { randomBytes } from "node:crypto";

import { type AdminModel, failReply, type Json, noContent, okReply, type Reply } from "./admin-model.js";
import { type Caller, type Context, refuseUnless, type Route, route } from "./admin-routes.js";
import { stepUpRefusal } from "./admin-security.js";

const FLAGS = ["requireMfa", "clipboardSync", "fileTransfer", "sessionRecording", "recordingWatermark", "recordEverySession", "computerSound"];
const MEMBER_COMPUTERS = ["memberComputers", "memberComputersGroupId", "memberComputersConsentMode", "memberComputersAllowView", "memberComputersAllowControl", "memberComputersAllowFileTransfer"];
const PLANS = ["standard", "professional", "business"];
const EXPORT_DAYS = 31;
const DAY_MS = 86_400_000;

export interface AuditEvent {
  id: string;
  at: string;
  actorKind: string;
  actorName: string | null;
  action: string;
  resourceType: string;
  ip: string | null;
}

interface Billing extends Json {
  billing: string;
  status: string;
  plan: string;
  seats: number | null;
  interval: string | null;
}

function billingOf(model: AdminModel, organizationId: string): Billing {
  const s = model.settings(organizationId);
  if (!s.billing) {
    s.billing = { billing: "on", status: "trialing", trialEndsAt: new Date(Date.now() + 14 * DAY_MS).toISOString(), plan: "trial", seats: null, interval: null, devicesMax: null };
  }
  return s.billing as Billing;
}

export function auditOf(model: AdminModel, organizationId: string): AuditEvent[] {
  const s = model.settings(organizationId);
  if (!Array.isArray(s.audit)) s.audit = [];
  return s.audit as AuditEvent[];
}

// Records what a member did, newest first.
export function audit(model: AdminModel, who: Caller, action: string, resourceType: string): void {
  const list = auditOf(model, who.organizationId);
  const id = String((Number(list[0]?.id ?? 0) || 0) + 1);
  list.unshift({ id, at: new Date().toISOString(), actorKind: "user", actorName: who.account.displayName ?? who.account.email, action, resourceType, ip: "127.0.0.1" });
}

function renameOrganization(model: AdminModel, organizationId: string, fields: { name?: string; kind?: string }): void {
  for (const account of model.directory.all()) {
    for (const m of account.memberships) {
      if (m.organizationId !== organizationId) continue;
      if (fields.name !== undefined) m.organizationName = fields.name;
      if (fields.kind !== undefined) m.kind = fields.kind;
    }
  }
}

// What GET /orgs/current adds: the settings the pages read, the plan and the member-computers keys.
export function settingsFields(model: AdminModel, organizationId: string): Json {
  const s = model.settings(organizationId);
  const out: Json = { status: s.orgStatus ?? "active", region: s.region ?? "eu", planId: billingOf(model, organizationId).plan };
  for (const key of [...FLAGS, "chatRetentionDays", ...MEMBER_COMPUTERS]) if (s[key] !== undefined) out[key] = s[key];
  if (s.recordingWatermark !== undefined) out.recordingWatermark = s.recordingWatermark;
  return out;
}

function patchOrganization(ctx: Context, who: Caller): Reply {
  const refused = refuseUnless(ctx, who, "org.update");
  if (refused) return refused;
  const s = ctx.model.settings(who.organizationId);
  const body = ctx.body;
  if ("name" in body) {
    const name = typeof body.name === "string" ? body.name.trim() : "";
    if (name === "" || name.length > 120) return failReply(400, "bad_request");
    renameOrganization(ctx.model, who.organizationId, { name });
  }
  for (const key of FLAGS) {
    if (!(key in body)) continue;
    if (typeof body[key] !== "boolean") return failReply(400, "bad_request");
    if (key === "computerSound" && s.computerSound === undefined) return failReply(400, "bad_request");
    s[key] = body[key];
  }
  if ("chatRetentionDays" in body) {
    const days = body.chatRetentionDays;
    if (typeof days !== "number" || !Number.isInteger(days) || days < 7 || days > 3650) return failReply(400, "bad_request");
    s.chatRetentionDays = days;
  }
  if (body.unattendedUpdates !== undefined) {
    if (body.unattendedUpdates !== "automatic" && body.unattendedUpdates !== "hold") return failReply(400, "bad_request");
    s.unattendedUpdates = body.unattendedUpdates;
  }
  if ("memberComputers" in body && !["on", "approval", "off"].includes(String(body.memberComputers))) return failReply(400, "bad_request");
  for (const key of MEMBER_COMPUTERS) if (key in body) s[key] = body[key];
  audit(ctx.model, who, "org.updated", "organization");
  return okReply({ unattendedUpdates: s.unattendedUpdates, ...settingsFields(ctx.model, who.organizationId) });
}

// A day's synthetic figures, the same on every read.
function dayFigures(day: string): { sessions: number; sessionSeconds: number; turnBytes: number } {
  const n = Math.floor(Date.parse(`${day}T00:00:00Z`) / DAY_MS);
  const sessions = (n * 7) % 5;
  return { sessions, sessionSeconds: sessions * (600 + ((n * 13) % 7) * 90), turnBytes: sessions * ((n % 3) * 3_500_000 + 12_000) };
}

const isDay = (v: string | null): v is string => v !== null && /^\d{4}-\d{2}-\d{2}$/.test(v) && !Number.isNaN(Date.parse(`${v}T00:00:00Z`));

function usage(ctx: Context, who: Caller): Reply {
  const refused = refuseUnless(ctx, who, "usage.read");
  if (refused) return refused;
  const from = ctx.query.get("from");
  const to = ctx.query.get("to");
  if (!isDay(from) || !isDay(to) || from > to) return failReply(400, "bad_request");
  const metered = ctx.model.settings(who.organizationId).turnMetered !== false;
  const days = [];
  for (let t = Date.parse(`${from}T00:00:00Z`); t <= Date.parse(`${to}T00:00:00Z`); t += DAY_MS) {
    const day = new Date(t).toISOString().slice(0, 10);
    const f = dayFigures(day);
    days.push({ day, sessions: f.sessions, sessionSeconds: f.sessionSeconds, turnBytes: metered ? f.turnBytes : null });
  }
  const totals = { sessions: days.reduce((a, d) => a + d.sessions, 0), sessionSeconds: days.reduce((a, d) => a + d.sessionSeconds, 0) };
  return okReply({ days, totals, turnBytes: metered ? days.reduce((a, d) => a + (d.turnBytes ?? 0), 0) : null });
}

function auditPage(ctx: Context, who: Caller): Reply {
  const refused = refuseUnless(ctx, who, "audit.read");
  if (refused) return refused;
  const limit = Math.min(Math.max(Number(ctx.query.get("limit") ?? 50) || 50, 1), 200);
  const before = ctx.query.get("before");
  let list = auditOf(ctx.model, who.organizationId);
  if (before !== null) list = list.filter((e) => Number(e.id) < Number(before));
  const events = list.slice(0, limit);
  return okReply({ events, nextBefore: list.length > limit ? events[events.length - 1].id : null });
}

const csvCell = (v: unknown) => {
  const text = v === null || v === undefined ? "" : String(v);
  return /[",\n\r]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
};

function auditExport(ctx: Context, who: Caller): Reply {
  const refused = refuseUnless(ctx, who, "audit.export");
  if (refused) return refused;
  const from = Date.parse(ctx.query.get("from") ?? "");
  const to = Date.parse(ctx.query.get("to") ?? "");
  const format = ctx.query.get("format") ?? "jsonl";
  if (Number.isNaN(from) || Number.isNaN(to) || from >= to || to - from > EXPORT_DAYS * DAY_MS || (format !== "jsonl" && format !== "csv")) return failReply(400, "bad_request");
  const s = ctx.model.settings(who.organizationId);
  const partRows = typeof s.exportPartRows === "number" ? s.exportPartRows : 1000;
  const after = ctx.query.get("after");
  // oldest first in an export, so that the next part goes on where the last ended
  let rows = auditOf(ctx.model, who.organizationId)
    .filter((e) => Date.parse(e.at) >= from && Date.parse(e.at) < to)
    .reverse();
  if (after !== null) rows = rows.filter((e) => Number(e.id) > Number(after));
  const part = rows.slice(0, partRows);
  const next = rows.length > partRows ? part[part.length - 1].id : "";
  const columns = ["id", "at", "actorKind", "actorName", "action", "resourceType", "ip"] as const;
  const text =
    format === "csv"
      ? [columns.join(","), ...part.map((e) => columns.map((c) => csvCell(e[c])).join(","))].join("\r\n") + "\r\n"
      : part.map((e) => JSON.stringify(e) + "\n").join("");
  const day = (t: number) => new Date(t).toISOString().slice(0, 10);
  return {
    status: 200,
    raw: Buffer.from(text, "utf8"),
    headers: {
      "content-type": format === "csv" ? "text/csv; charset=utf-8" : "application/x-ndjson",
      "content-disposition": `attachment; filename="audit-${day(from)}-${day(to - 1)}${after ? "-next" : ""}.${format}"`,
      "x-export-rows": String(part.length),
      "x-export-next-after": next,
      "access-control-expose-headers": "x-export-rows, x-export-next-after, content-disposition",
    },
  };
}

function checkout(ctx: Context, who: Caller): Reply {
  const refused = refuseUnless(ctx, who, "billing.manage");
  if (refused) return refused;
  const { plan, interval, seats } = ctx.body;
  if (!PLANS.includes(String(plan)) || (interval !== "year" && interval !== "month") || typeof seats !== "number" || !Number.isInteger(seats) || seats < 1 || seats > 10_000) {
    return failReply(400, "bad_request");
  }
  const s = ctx.model.settings(who.organizationId);
  const used = ctx.model.membersOf(who.organizationId).filter((m) => m.membership.role !== "viewer").length;
  const over = [...(seats < used ? ["billing.seats"] : []), ...(plan === "standard" && ctx.model.roles.size > 0 ? ["feature.custom_roles"] : [])];
  if (over.length > 0) return failReply(409, "plan_too_small", { over });
  const older = auditOf(ctx.model, who.organizationId).length;
  if (plan === "standard" && ctx.body.shortenAuditLog !== true && typeof s.auditDays === "number" && older > 0) {
    return failReply(409, "audit_log_shortened", { days: 90, older });
  }
  const payload = Buffer.from(JSON.stringify({ planId: plan, interval, seats })).toString("base64url");
  const token = `${payload}.${randomBytes(12).toString("base64url")}`;
  s.checkout = { token, plan, interval, seats };
  const origin = typeof s.checkoutOrigin === "string" ? s.checkoutOrigin : `http://${ctx.req.headers.host}`;
  return okReply({ url: `${origin}/billing/stand-in?checkout=${encodeURIComponent(token)}` });
}

function completeCheckout(ctx: Context, who: Caller): Reply {
  const refused = refuseUnless(ctx, who, "billing.manage");
  if (refused) return refused;
  const s = ctx.model.settings(who.organizationId);
  const pending = s.checkout as { token: string; plan: string; interval: string; seats: number } | undefined;
  if (!pending || pending.token !== ctx.body.token) return failReply(404, "not_found");
  if (ctx.body.outcome !== "paid" && ctx.body.outcome !== "declined") return failReply(400, "bad_request");
  delete s.checkout;
  if (ctx.body.outcome === "paid") {
    const b = billingOf(ctx.model, who.organizationId);
    Object.assign(b, { plan: pending.plan, interval: pending.interval, seats: pending.seats, status: "active" });
    delete b.trialEndsAt;
    audit(ctx.model, who, "billing.plan_changed", "organization");
  }
  return noContent();
}

export function settingsRoutes(): Route[] {
  return [
    route("PATCH", /^\/orgs\/current$/, patchOrganization),
    route("POST", /^\/orgs\/current\/convert$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "billing.manage") ?? refuseUnless(ctx, who, "org.update");
      if (refused) return refused;
      if (who.membership.kind !== "personal") return failReply(409, "bad_request");
      const name = typeof ctx.body.name === "string" ? ctx.body.name.trim() : "";
      if (name === "" || name.length > 120) return failReply(400, "bad_request");
      const proof = stepUpRefusal(ctx.model, ctx.req, who.account, ctx.body);
      if (proof) return proof;
      renameOrganization(ctx.model, who.organizationId, { name, kind: "business" });
      audit(ctx.model, who, "org.converted", "organization");
      return okReply({ name });
    }),
    route("POST", /^\/orgs\/current\/delete$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "org.delete");
      if (refused) return refused;
      if (ctx.body.confirmName !== who.membership.organizationName) return failReply(400, "confirm_name_mismatch");
      const proof = stepUpRefusal(ctx.model, ctx.req, who.account, ctx.body);
      if (proof) return proof;
      // the other members' sessions named the organization: they sign in again; the
      // member who deleted it goes on in another membership when one is left
      for (const account of [...ctx.model.directory.all()]) {
        const before = account.memberships.length;
        account.memberships = account.memberships.filter((m) => m.organizationId !== who.organizationId);
        if (account.memberships.length === before) continue;
        if (account !== who.account || account.memberships.length === 0) ctx.model.directory.signOutEverywhere(account.userId);
      }
      return noContent();
    }),
    route("GET", /^\/billing$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "org.update", "billing.manage");
      if (refused) return refused;
      const b = billingOf(ctx.model, who.organizationId);
      const members = ctx.model.membersOf(who.organizationId);
      return okReply({
        ...b,
        seatsUsed: members.filter((m) => m.membership.role !== "viewer").length,
        devices: ctx.model.devicesOf(who.organizationId).length,
      });
    }),
    route("POST", /^\/billing\/checkout$/, checkout),
    route("POST", /^\/billing\/stand-in\/complete$/, completeCheckout),
    route("GET", /^\/orgs\/current\/usage$/, usage),
    route("GET", /^\/orgs\/current\/audit$/, auditPage),
    route("GET", /^\/orgs\/current\/audit\/verify$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "audit.read");
      if (refused) return refused;
      const s = ctx.model.settings(who.organizationId);
      const events = auditOf(ctx.model, who.organizationId).length;
      if (typeof s.auditProblem === "string") return okReply({ ok: false, events, purgedEvents: 0, problem: { kind: s.auditProblem } });
      return okReply({ ok: true, events, purgedEvents: typeof s.auditPurged === "number" ? s.auditPurged : 0 });
    }),
    route("GET", /^\/orgs\/current\/audit\/export$/, auditExport),
  ];
}

// Control: "orgSettings" sets keys of an organization's settings {organizationId, ...};
// "billing" merges into its billing answer; "auditEvents" adds {count} events a
// minute apart ending now (or the given {events}).
export function settingsControl(model: AdminModel, command: string, body: Json): unknown {
  const organizationId = String(body.organizationId ?? "");
  switch (command) {
    case "orgSettings": {
      const { organizationId: _id, ...rest } = body;
      Object.assign(model.settings(organizationId), rest);
      return {};
    }
    case "billing":
      Object.assign(billingOf(model, organizationId), body.billing as Json);
      return {};
    case "auditEvents": {
      const list = auditOf(model, organizationId);
      const given = Array.isArray(body.events) ? (body.events as Json[]) : [];
      const count = given.length || Number(body.count ?? 0);
      const now = Date.now();
      for (let i = count - 1; i >= 0; i--) {
        const id = String((Number(list[0]?.id ?? 0) || 0) + 1);
        const e = given[count - 1 - i] ?? {};
        list.unshift({ id, at: new Date(now - i * 60_000).toISOString(), actorKind: "user", actorName: "Olive Owner", action: `member.event_${id}`, resourceType: "member", ip: "203.0.113.9", ...e } as AuditEvent);
      }
      return { events: list.length };
    }
    default:
      return undefined;
  }
}
