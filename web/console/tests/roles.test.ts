import { describe, expect, it } from "vitest";

import { assignableRoles, can, canAssignRole, hasAdminArea, navigationLinks } from "../src/shell/roles";

const org = (role: string, extra: { kind?: string; permissions?: string[] } = {}) => ({ role, kind: extra.kind ?? "business", permissions: extra.permissions });
const links = (o: ReturnType<typeof org>) => navigationLinks(o).map((l) => `${l.to} ${l.label}`);

describe("role model: navigation", () => {
  it.each([
    ["an explicit permission list wins over the role", org("owner", { permissions: ["session.join"] }), ["/ nav.overview", "/sessions nav.sessions", "/security nav.security"]],
    [
      "an owner of a business sees every link",
      org("owner"),
      [
        "/ nav.overview",
        "/sessions nav.sessions",
        "/devices nav.devices",
        "/members nav.members",
        "/roles nav.roles",
        "/audit nav.audit",
        "/usage nav.usage",
        "/settings/billing nav.billing",
        "/settings/domains nav.domains",
        "/settings/sso nav.sso",
        "/settings/branding nav.branding",
        "/settings/integrations nav.integrations",
        "/settings/api nav.api",
        "/settings nav.settings",
        "/security nav.security",
      ],
    ],
    [
      "an admin has settings and audit but not SSO or domains",
      org("admin"),
      [
        "/ nav.overview",
        "/sessions nav.sessions",
        "/devices nav.devices",
        "/members nav.members",
        "/roles nav.roles",
        "/audit nav.audit",
        "/usage nav.usage",
        "/settings/billing nav.billing",
        "/settings/branding nav.branding",
        "/settings/integrations nav.integrations",
        "/settings/api nav.api",
        "/settings nav.settings",
        "/security nav.security",
      ],
    ],
    [
      "a technician",
      org("technician"),
      ["/ nav.overview", "/sessions nav.sessions", "/devices nav.devices", "/members nav.members", "/settings nav.settings", "/security nav.security"],
    ],
    ["a viewer", org("viewer"), ["/ nav.overview", "/sessions nav.sessions", "/members nav.members", "/settings nav.settings", "/security nav.security"]],
    ["a custom role without a list has nothing", org("custom"), ["/ nav.overview", "/security nav.security"]],
    [
      "a personal workspace: no business pages, its own labels",
      org("owner", { kind: "personal" }),
      ["/ nav.overview", "/sessions nav.sessions", "/devices nav.devices", "/audit nav.activity", "/usage nav.usage", "/settings/billing nav.plan", "/settings nav.settings", "/security nav.security"],
    ],
    [
      "usage and devices through single permissions",
      org("custom", { permissions: ["usage.read", "device.enroll"] }),
      ["/ nav.overview", "/devices nav.devices", "/usage nav.usage", "/security nav.security"],
    ],
  ])("%s", (_, o, expected) => {
    expect(links(o)).toEqual(expected);
  });
});

describe("role model: permissions and roles", () => {
  it("keeps the owner's three permissions from an admin", () => {
    for (const p of ["org.delete", "billing.manage", "sso.manage"]) {
      expect(can(org("admin"), p)).toBe(false);
      expect(can(org("owner"), p)).toBe(true);
    }
    expect(can(org("admin"), "audit.read")).toBe(true);
    expect(hasAdminArea(org("technician"))).toBe(false);
    expect(hasAdminArea(org("custom", { permissions: ["device.manage"] }))).toBe(true);
  });

  it("assigns roles by rank", () => {
    expect(assignableRoles("owner")).toEqual(["owner", "admin", "technician", "viewer"]);
    expect(assignableRoles("admin")).toEqual(["admin", "technician", "viewer"]);
    expect(assignableRoles("custom")).toEqual(["technician", "viewer"]);
    expect(assignableRoles("technician")).toEqual([]);
    expect([canAssignRole("admin", "owner"), canAssignRole("admin", "admin"), canAssignRole("custom", "admin"), canAssignRole("custom", "viewer"), canAssignRole("viewer", "viewer")]).toEqual([
      false,
      true,
      false,
      true,
      false,
    ]);
  });
});
