// The Members and Roles pages' rules, apart from their components: which cell a
// member's role gets, what their computers read, the permission areas and the
// ticking of permissions that need one another.
import type { SessionOrganization } from "../api/types";
import { assignableRoles, can, canAssignRole } from "../shell/roles";

type Org = Pick<SessionOrganization, "role" | "permissions" | "kind">;

export interface Member {
  userId: string;
  displayName: string;
  email: string;
  role: string;
  orgRoleId?: string;
  roleName?: string;
  roleFromProvider?: boolean;
  fromProvider?: boolean;
  deviceAccess?: string;
  groupIds?: string[];
  joinedAt: string;
}

export interface Invite {
  id: string;
  email: string;
  role: string;
  expiresAt: string;
}

export interface OfferedPermission {
  key: string;
  description: string;
  needs?: string[];
}

export interface CustomRole {
  id: string;
  name: string;
  description?: string;
  permissions: string[];
  members: number;
}

// Whether the acting member may change this member's role, computers, membership or factors.
export function mayManage(org: Org, actorId: string, m: Member): boolean {
  return m.userId !== actorId && canAssignRole(org.role, m.role);
}

export type RoleCell = "provider" | "select" | "text";

export function roleCell(org: Org, actorId: string, m: Member): RoleCell {
  if (m.roleFromProvider) return "provider";
  return can(org, "role.assign") && mayManage(org, actorId, m) ? "select" : "text";
}

// The roles offered in a member's selector: the assignable built-in roles and the
// custom ones, with the member's own role kept in the list.
export function roleChoices(org: Org, m: Member, custom: readonly CustomRole[]): Array<{ value: string; key?: string; name?: string }> {
  const builtIn: Array<{ value: string; key?: string; name?: string }> = assignableRoles(org.role).map((r) => ({ value: r, key: `role.${r}` }));
  if (m.role !== "custom" && !builtIn.some((c) => c.value === m.role)) builtIn.unshift({ value: m.role, key: `role.${m.role}` });
  return [...builtIn, ...custom.map((r) => ({ value: `custom:${r.id}`, name: r.name }))];
}

export const roleValue = (m: Member) => (m.role === "custom" && m.orgRoleId ? `custom:${m.orgRoleId}` : m.role);

// The body that saves a selector's value.
export function roleChangeBody(value: string): { role: string } | { orgRoleId: string } {
  return value.startsWith("custom:") ? { orgRoleId: value.slice("custom:".length) } : { role: value };
}

// The computers cell: all computers, the names of the member's groups, or none.
export function computersText(m: Member, groups: ReadonlyArray<{ id: string; name: string }>): { key: string; names?: string } {
  if (m.deviceAccess !== "groups") return { key: "members.allComputers" };
  const names = (m.groupIds ?? []).map((id) => groups.find((g) => g.id === id)?.name).filter((n): n is string => n !== undefined);
  return names.length === 0 ? { key: "members.noComputers" } : { key: "", names: names.join(", ") };
}

export function mayChangeComputers(org: Org, actorId: string, m: Member): boolean {
  return roleCell(org, actorId, m) === "select" && m.role !== "owner" && m.role !== "admin";
}

const AREAS = ["sessions", "devices", "members", "organization", "records"] as const;
export type Area = (typeof AREAS)[number];

export function areaOf(key: string): Area {
  if (key.startsWith("session.")) return "sessions";
  if (key.startsWith("device.")) return "devices";
  if (key.startsWith("member.") || key.startsWith("role.")) return "members";
  if (key.startsWith("org.")) return "organization";
  return "records";
}

// The offered permissions by area, in the page's order of areas.
export function byArea(offered: readonly OfferedPermission[]): Array<[Area, OfferedPermission[]]> {
  return AREAS.map((a) => [a, offered.filter((p) => areaOf(p.key) === a)] as [Area, OfferedPermission[]]).filter(([, list]) => list.length > 0);
}

// Ticking a permission ticks what it needs, and what those need.
export function tick(selected: ReadonlySet<string>, key: string, offered: readonly OfferedPermission[]): Set<string> {
  const out = new Set(selected);
  const stack = [key];
  while (stack.length > 0) {
    const k = stack.pop()!;
    if (out.has(k) && k !== key) continue;
    out.add(k);
    for (const need of offered.find((p) => p.key === k)?.needs ?? []) if (!out.has(need)) stack.push(need);
  }
  return out;
}

// Unticking a permission unticks every ticked one that needs it, directly or through others.
export function untick(selected: ReadonlySet<string>, key: string, offered: readonly OfferedPermission[]): Set<string> {
  const out = new Set(selected);
  const stack = [key];
  while (stack.length > 0) {
    const k = stack.pop()!;
    if (!out.delete(k)) continue;
    for (const p of offered) if (out.has(p.key) && (p.needs ?? []).includes(k)) stack.push(p.key);
  }
  return out;
}

export const ROLE_NAME_MAX = 120;
export const ROLE_DESCRIPTION_MAX = 500;

// What saving the role editor sends; a new role's blank description is left out.
export function roleBody(name: string, description: string, permissions: ReadonlySet<string>, creating: boolean): Record<string, unknown> {
  const body: Record<string, unknown> = { name: name.trim(), permissions: [...permissions] };
  if (!creating || description.trim() !== "") body.description = description.trim();
  return body;
}
