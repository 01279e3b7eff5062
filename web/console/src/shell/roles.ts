// The role and permission model: what a member may do, and so which links and
// pages the console offers. The server decides; this only shapes the pages.
import type { SessionOrganization } from "../api/types";

export const ROLES = ["owner", "admin", "technician", "viewer"] as const;
export type Role = (typeof ROLES)[number];

export const TECHNICIAN_PERMISSIONS: readonly string[] = [
  "org.read",
  "member.read",
  "session.create",
  "session.join",
  "session.control",
  "session.transfer_files",
  "session.privacy_screen",
  "session.record",
  "device.connect",
];

export const VIEWER_PERMISSIONS: readonly string[] = ["org.read", "member.read", "session.join"];

export const ADMIN_AREA_PERMISSIONS: readonly string[] = [
  "org.update",
  "org.delete",
  "billing.manage",
  "sso.manage",
  "api.manage",
  "branding.manage",
  "integration.manage",
  "member.invite",
  "member.remove",
  "member.export",
  "member.reset_factors",
  "role.assign",
  "role.manage",
  "audit.read",
  "audit.export",
  "session.read_chat",
  "device.enroll",
  "device.manage",
];

const OWNER_ONLY = ["org.delete", "billing.manage", "sso.manage"];

type Org = Pick<SessionOrganization, "role" | "permissions" | "kind">;

export function can(org: Org, permission: string): boolean {
  if (Array.isArray(org.permissions)) return org.permissions.includes(permission);
  switch (org.role) {
    case "owner":
      return true;
    case "admin":
      return !OWNER_ONLY.includes(permission);
    case "technician":
      return TECHNICIAN_PERMISSIONS.includes(permission);
    case "viewer":
      return VIEWER_PERMISSIONS.includes(permission);
    default:
      return false;
  }
}

export const isPersonal = (org: Pick<SessionOrganization, "kind">): boolean => org.kind === "personal";
export const isOwnerOrAdmin = (role: string): boolean => role === "owner" || role === "admin";
export const hasAdminArea = (org: Org): boolean => ADMIN_AREA_PERMISSIONS.some((p) => can(org, p));
export const canReadUsage = (org: Org): boolean => can(org, "usage.read");
export const canCreateSessions = (org: Org): boolean => can(org, "session.create");
export const canConnectDevices = (org: Org): boolean => can(org, "device.connect");
export const canSeeDevices = (org: Org): boolean => can(org, "device.connect") || can(org, "device.manage");
export const canOpenDevicesPage = (org: Org): boolean => canSeeDevices(org) || can(org, "device.enroll");
export const canOpenSessionsPage = (org: Org): boolean =>
  can(org, "session.join") || can(org, "session.end_any") || can(org, "session.read_chat");
export const canEndAnySession = (org: Org): boolean => can(org, "session.end_any");

export function assignableRoles(role: string): Role[] {
  switch (role) {
    case "owner":
      return [...ROLES];
    case "admin":
      return ROLES.filter((r) => r !== "owner");
    case "custom":
      return ["technician", "viewer"];
    default:
      return [];
  }
}

export function canAssignRole(actorRole: string, targetRole: string): boolean {
  switch (actorRole) {
    case "owner":
      return true;
    case "admin":
      return targetRole !== "owner";
    case "custom":
      return targetRole !== "owner" && targetRole !== "admin";
    default:
      return false;
  }
}

export interface NavLinkSpec {
  to: string;
  label: string; // catalog key
  end?: boolean;
}

// The signed-in layout's links, in order, for this member.
export function navigationLinks(org: Org): NavLinkSpec[] {
  const personal = isPersonal(org);
  const business = !personal;
  const links: Array<NavLinkSpec & { shown: boolean }> = [
    { to: "/", label: "nav.overview", end: true, shown: true },
    { to: "/sessions", label: "nav.sessions", shown: canOpenSessionsPage(org) },
    { to: "/devices", label: "nav.devices", shown: canOpenDevicesPage(org) },
    { to: "/members", label: "nav.members", shown: business && can(org, "member.read") },
    { to: "/roles", label: "nav.roles", shown: business && can(org, "role.manage") },
    { to: "/audit", label: personal ? "nav.activity" : "nav.audit", shown: can(org, "audit.read") },
    { to: "/usage", label: "nav.usage", shown: canReadUsage(org) },
    { to: "/settings/billing", label: personal ? "nav.plan" : "nav.billing", shown: can(org, "org.update") },
    { to: "/settings/domains", label: "nav.domains", shown: business && can(org, "sso.manage") },
    { to: "/settings/sso", label: "nav.sso", shown: business && can(org, "sso.manage") },
    { to: "/settings/branding", label: "nav.branding", shown: business && can(org, "branding.manage") },
    { to: "/settings/integrations", label: "nav.integrations", shown: business && can(org, "integration.manage") },
    { to: "/settings/api", label: "nav.api", shown: business && can(org, "api.manage") },
    { to: "/settings", label: "nav.settings", shown: can(org, "org.read"), end: true },
    { to: "/security", label: "nav.security", shown: true },
  ];
  return links.filter((l) => l.shown).map(({ shown: _shown, ...link }) => link);
}

// Paths that only a business organization has; a personal workspace is sent home.
export const BUSINESS_ONLY_PATHS: readonly string[] = [
  "/members",
  "/roles",
  "/settings/domains",
  "/settings/sso",
  "/settings/branding",
  "/settings/integrations",
  "/settings/api",
];
