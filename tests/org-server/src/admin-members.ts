// The Members and Roles pages' calls: members with their roles and the computers
// they reach, removal, second-factor reset, invitations, the members export, and
// custom roles built from permissions. The last owner stays an owner.
import { randomUUID } from "node:crypto";

import { type AdminModel, BUILT_IN_ROLES, failReply, isReply, type Json, type MemberExtra, type MembershipRecord, noContent, OFFERED_PERMISSIONS, okReply, type Reply, totpValid } from "./admin-model.js";
import { type Caller, type Context, refuseUnless, route, type Route } from "./admin-routes.js";

const MAX_ROLES = 20;

function assignable(actor: string): string[] {
  if (actor === "owner") return BUILT_IN_ROLES;
  if (actor === "admin") return ["admin", "technician", "viewer"];
  if (actor === "custom") return ["technician", "viewer"];
  return [];
}

function mayManage(actor: string, target: string): boolean {
  if (actor === "owner") return true;
  if (actor === "admin") return target !== "owner";
  if (actor === "custom") return target !== "owner" && target !== "admin";
  return false;
}

function memberView(m: { account: { userId: string; displayName: string; email: string }; membership: MembershipRecord; extra: MemberExtra }, model: AdminModel): Json {
  const custom = m.membership.role === "custom" && m.extra.orgRoleId ? model.roles.get(m.extra.orgRoleId) : undefined;
  return {
    userId: m.account.userId,
    displayName: m.account.displayName,
    email: m.account.email,
    role: m.membership.role,
    ...(custom ? { orgRoleId: custom.id, roleName: custom.name } : {}),
    roleFromProvider: m.extra.roleFromProvider === true,
    fromProvider: m.extra.fromProvider === true,
    deviceAccess: m.extra.deviceAccess,
    groupIds: m.extra.groupIds,
    joinedAt: m.extra.joinedAt,
  };
}

// The member a call names, when the caller may manage them; else the refusal.
function target(ctx: Context, who: Caller): ReturnType<AdminModel["membersOf"]>[number] | Reply {
  const found = ctx.model.membersOf(who.organizationId).find((m) => m.account.userId === ctx.params[0]);
  if (!found) return failReply(404, "not_found");
  if (found.account.userId === who.account.userId) return failReply(403, "not_yourself");
  if (!mayManage(who.membership.role, found.membership.role)) return failReply(403, found.membership.role === "owner" ? "owner_only" : "forbidden");
  return found;
}

const ownersOf = (model: AdminModel, organizationId: string) => model.membersOf(organizationId).filter((m) => m.membership.role === "owner").length;

function roleView(model: AdminModel, organizationId: string, roleId: string): Json {
  const r = model.roles.get(roleId)!;
  const members = model.membersOf(organizationId).filter((m) => m.membership.role === "custom" && m.extra.orgRoleId === roleId).length;
  return { id: r.id, name: r.name, description: r.description, permissions: r.permissions, members };
}

// A refusal when the role body is not a sound one.
function roleRefusal(model: AdminModel, organizationId: string, body: Json, selfId?: string): Reply | undefined {
  const name = typeof body.name === "string" ? body.name.trim() : "";
  if (name === "" || name.length > 120) return failReply(400, "bad_request");
  if (typeof body.description === "string" && body.description.length > 500) return failReply(400, "bad_request");
  const permissions = Array.isArray(body.permissions) ? body.permissions.map(String) : [];
  if (permissions.length === 0) return failReply(400, "one_role_needed");
  for (const p of permissions) {
    const offered = OFFERED_PERMISSIONS.find((o) => o.key === p);
    if (!offered) return failReply(400, "bad_request");
    if (offered.needs.some((n) => !permissions.includes(n))) return failReply(400, "permission_needs");
  }
  for (const r of model.roles.values()) {
    if (r.organizationId === organizationId && r.id !== selfId && r.name.toLowerCase() === name.toLowerCase()) return failReply(409, "role_exists");
  }
  return undefined;
}

export function memberRoutes(): Route[] {
  return [
    route("GET", /^\/orgs\/current\/members$/, (ctx, who) => refuseUnless(ctx, who, "member.read") ?? okReply({ members: ctx.model.membersOf(who.organizationId).map((m) => memberView(m, ctx.model)) })),
    route("GET", /^\/orgs\/current\/members\/export$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "member.export");
      if (refused) return refused;
      const quote = (v: string) => `"${v.replace(/"/g, '""')}"`;
      const lines = ["name,email,role,joined", ...ctx.model.membersOf(who.organizationId).map((m) => [m.account.displayName, m.account.email, m.membership.role, m.extra.joinedAt].map(quote).join(","))];
      return { status: 200, raw: Buffer.from(lines.join("\n") + "\n"), headers: { "content-type": "text/csv", "content-disposition": 'attachment; filename="members.csv"' } };
    }),
    route("PATCH", /^\/orgs\/current\/members\/([^/]+)$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "role.assign");
      if (refused) return refused;
      const m = target(ctx, who);
      if (isReply(m)) return m;
      if (m.extra.roleFromProvider) return failReply(409, "role_from_provider");
      const { body, model } = ctx;
      let role: string;
      let orgRoleId: string | undefined;
      if (typeof body.orgRoleId === "string") {
        const custom = model.roles.get(body.orgRoleId);
        if (!custom || custom.organizationId !== who.organizationId) return failReply(404, "role_not_found");
        role = "custom";
        orgRoleId = custom.id;
      } else if (typeof body.role === "string" && BUILT_IN_ROLES.includes(body.role)) {
        role = body.role;
      } else {
        return failReply(400, "one_role_needed");
      }
      if (role !== "custom" && !assignable(who.membership.role).includes(role)) return failReply(403, role === "owner" ? "owner_only" : "forbidden");
      if (m.membership.role === "owner" && role !== "owner" && ownersOf(model, who.organizationId) <= 1) return failReply(409, "last_owner");
      m.membership.role = role;
      m.membership.roleName = role === "custom" ? model.roles.get(orgRoleId!)?.name : undefined;
      // a custom role's holders carry its permissions in their session
      if (role === "custom") m.membership.permissions = [...model.roles.get(orgRoleId!)!.permissions];
      else delete m.membership.permissions;
      m.extra.orgRoleId = orgRoleId;
      if (role === "owner" || role === "admin") m.extra.deviceAccess = "all";
      return okReply(memberView(m, model));
    }),
    route("PATCH", /^\/orgs\/current\/members\/([^/]+)\/device-access$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "role.assign");
      if (refused) return refused;
      const m = target(ctx, who);
      if (isReply(m)) return m;
      if (m.membership.role === "owner" || m.membership.role === "admin") return failReply(409, "reaches_every_device");
      const { body, model } = ctx;
      if (body.access === "all") {
        m.extra.deviceAccess = "all";
        m.extra.groupIds = [];
      } else if (body.access === "groups") {
        const ids = Array.isArray(body.groupIds) ? body.groupIds.map(String) : [];
        if (ids.some((id) => model.groups.get(id)?.organizationId !== who.organizationId)) return failReply(404, "group_not_found");
        m.extra.deviceAccess = "groups";
        m.extra.groupIds = ids;
      } else {
        return failReply(400, "bad_request");
      }
      return okReply(memberView(m, model));
    }),
    route("DELETE", /^\/orgs\/current\/members\/([^/]+)$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "member.remove");
      if (refused) return refused;
      const m = target(ctx, who);
      if (isReply(m)) return m;
      if (m.membership.role === "owner" && ownersOf(ctx.model, who.organizationId) <= 1) return failReply(409, "last_owner");
      const i = m.account.memberships.indexOf(m.membership);
      m.account.memberships.splice(i, 1);
      ctx.model.members.delete(`${who.organizationId}/${m.account.userId}`);
      return noContent();
    }),
    route("POST", /^\/orgs\/current\/members\/([^/]+)\/reset-factors$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "member.reset_factors");
      if (refused) return refused;
      const m = target(ctx, who);
      if (isReply(m)) return m;
      const { model } = ctx;
      // the acting member proves their own second factor
      const actorHasFactor = model.totpSecrets.has(who.account.userId) || who.account.totpCode !== undefined || [...model.passkeys.values()].some((p) => p.userId === who.account.userId) || who.account.passkey !== undefined;
      if (!actorHasFactor) return failReply(403, "second_factor_needed");
      const secret = model.totpSecrets.get(who.account.userId);
      const code = ctx.body.code;
      const recovery = ctx.body.recoveryCode;
      const proven =
        ctx.body.password === who.account.password &&
        ((typeof code === "string" && (who.account.totpCode === code || (secret !== undefined && totpValid(secret, code)))) ||
          (typeof recovery === "string" && who.account.recoveryCodes.delete(recovery)) ||
          ctx.body.passkey !== undefined);
      if (!proven) return failReply(401, ctx.body.password === who.account.password ? "invalid_code" : "invalid_credentials");
      model.totpSecrets.delete(m.account.userId);
      m.account.totpCode = undefined;
      m.account.recoveryCodes.clear();
      m.account.passkey = undefined;
      for (const p of [...model.passkeys.values()]) if (p.userId === m.account.userId) model.passkeys.delete(p.id);
      model.directory.signOutEverywhere(m.account.userId);
      model.outbox.push({ kind: "factors-reset", to: m.account.email });
      return noContent();
    }),
    route("GET", /^\/orgs\/current\/invites$/, (ctx, who) =>
      refuseUnless(ctx, who, "member.read") ?? okReply({ invites: [...ctx.model.invites.values()].filter((i) => i.organizationId === who.organizationId).map(({ organizationId: _o, ...i }) => i) }),
    ),
    route("POST", /^\/orgs\/current\/invites$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "member.invite");
      if (refused) return refused;
      const email = typeof ctx.body.email === "string" ? ctx.body.email.trim().toLowerCase() : "";
      const role = String(ctx.body.role ?? "");
      if (!/^[^@\s]+@[^@\s]+$/.test(email)) return failReply(400, "bad_request");
      if (!assignable(who.membership.role).includes(role)) return failReply(403, role === "owner" ? "owner_only" : "forbidden");
      if (ctx.model.membersOf(who.organizationId).some((m) => m.account.email === email)) return failReply(409, "already_member");
      const limit = ctx.model.settings(who.organizationId).maxMembers;
      if (typeof limit === "number" && ctx.model.membersOf(who.organizationId).length >= limit) return failReply(402, "plan_limit", { limit: "org.max_members", max: limit });
      const invite = { id: randomUUID(), organizationId: who.organizationId, email, role, expiresAt: new Date(Date.now() + 7 * 86_400_000).toISOString() };
      ctx.model.invites.set(invite.id, invite);
      ctx.model.outbox.push({ kind: "invite", to: email });
      return okReply({ id: invite.id, email, role, expiresAt: invite.expiresAt }, 201);
    }),
    route("DELETE", /^\/orgs\/current\/invites\/([^/]+)$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "member.invite");
      if (refused) return refused;
      const invite = ctx.model.invites.get(ctx.params[0]);
      if (!invite || invite.organizationId !== who.organizationId) return failReply(404, "not_found");
      ctx.model.invites.delete(invite.id);
      return noContent();
    }),
    route("GET", /^\/orgs\/current\/roles$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "role.assign", "role.manage");
      if (refused) return refused;
      const roles = [...ctx.model.roles.values()].filter((r) => r.organizationId === who.organizationId).map((r) => roleView(ctx.model, who.organizationId, r.id));
      return okReply({ roles, permissions: OFFERED_PERMISSIONS });
    }),
    route("POST", /^\/orgs\/current\/roles$/, (ctx, who) => {
      const refused = refuseUnless(ctx, who, "role.manage") ?? roleRefusal(ctx.model, who.organizationId, ctx.body);
      if (refused) return refused;
      if ([...ctx.model.roles.values()].filter((r) => r.organizationId === who.organizationId).length >= MAX_ROLES) return failReply(409, "too_many_roles");
      const id = randomUUID();
      ctx.model.roles.set(id, {
        id,
        organizationId: who.organizationId,
        name: String(ctx.body.name).trim(),
        description: typeof ctx.body.description === "string" ? ctx.body.description.trim() : "",
        permissions: (ctx.body.permissions as unknown[]).map(String),
      });
      return okReply(roleView(ctx.model, who.organizationId, id), 201);
    }),
    route("PATCH", /^\/orgs\/current\/roles\/([^/]+)$/, (ctx, who) => {
      const r = ctx.model.roles.get(ctx.params[0]);
      const refused = refuseUnless(ctx, who, "role.manage") ?? (!r || r.organizationId !== who.organizationId ? failReply(404, "role_not_found") : roleRefusal(ctx.model, who.organizationId, ctx.body, r.id));
      if (refused || !r) return refused!;
      r.name = String(ctx.body.name).trim();
      r.description = typeof ctx.body.description === "string" ? ctx.body.description.trim() : "";
      r.permissions = (ctx.body.permissions as unknown[]).map(String);
      for (const m of ctx.model.membersOf(who.organizationId)) {
        if (m.extra.orgRoleId !== r.id || m.membership.role !== "custom") continue;
        m.membership.roleName = r.name;
        m.membership.permissions = [...r.permissions];
      }
      return okReply(roleView(ctx.model, who.organizationId, r.id));
    }),
    route("DELETE", /^\/orgs\/current\/roles\/([^/]+)$/, (ctx, who) => {
      const r = ctx.model.roles.get(ctx.params[0]);
      const refused = refuseUnless(ctx, who, "role.manage") ?? (!r || r.organizationId !== who.organizationId ? failReply(404, "role_not_found") : undefined);
      if (refused || !r) return refused!;
      if (ctx.model.membersOf(who.organizationId).some((m) => m.extra.orgRoleId === r.id && m.membership.role === "custom")) return failReply(409, "role_in_use");
      ctx.model.roles.delete(r.id);
      return noContent();
    }),
  ];
}

// Control: {command "member", organizationId, email, ...extra} sets a member's
// provider flags, groups or join time; "customRole" makes a role; "orgLimits" sets maxMembers.
export function memberControl(model: AdminModel, command: string, body: Json): unknown {
  switch (command) {
    case "member": {
      const account = model.directory.byEmail(String(body.email ?? ""));
      const organizationId = String(body.organizationId ?? account?.memberships[0]?.organizationId ?? "");
      if (!account) return { error: "no_account" };
      const extra = model.memberExtra(organizationId, account.userId);
      if (typeof body.roleFromProvider === "boolean") extra.roleFromProvider = body.roleFromProvider;
      if (typeof body.fromProvider === "boolean") extra.fromProvider = body.fromProvider;
      if (typeof body.joinedAt === "string") extra.joinedAt = body.joinedAt;
      if (Array.isArray(body.groupIds)) {
        extra.deviceAccess = "groups";
        extra.groupIds = body.groupIds.map(String);
      }
      if (typeof body.orgRoleId === "string") {
        extra.orgRoleId = body.orgRoleId;
        const m = account.memberships.find((x) => x.organizationId === organizationId);
        if (m) {
          m.role = "custom";
          m.roleName = model.roles.get(body.orgRoleId)?.name;
          m.permissions = [...(model.roles.get(body.orgRoleId)?.permissions ?? [])];
        }
      }
      return {};
    }
    case "customRole": {
      const id = randomUUID();
      model.roles.set(id, {
        id,
        organizationId: String(body.organizationId),
        name: String(body.name),
        description: String(body.description ?? ""),
        permissions: Array.isArray(body.permissions) ? body.permissions.map(String) : [],
      });
      return { id };
    }
    case "orgLimits":
      Object.assign(model.settings(String(body.organizationId)), { maxMembers: body.maxMembers });
      return {};
    default:
      return undefined;
  }
}
