// The Members and Roles pages' rules: who sees which role cell, the computers
// cell, the permission areas, and ticking permissions that need one another.
import { describe, expect, it } from "vitest";

import { byArea, computersText, type Member, mayChangeComputers, roleBody, roleCell, roleChangeBody, roleChoices, tick, untick } from "../../src/admin/members-rules";

const org = (role: string, permissions?: string[]) => ({ role, kind: "business", ...(permissions ? { permissions } : {}) });
const member = (userId: string, role: string, extra: Partial<Member> = {}): Member => ({ userId, displayName: userId, email: `${userId}@example.com`, role, joinedAt: "2026-01-01T00:00:00Z", ...extra });

describe("the role cell", () => {
  const rows = [member("o", "owner"), member("a", "admin"), member("t", "technician"), member("v", "viewer"), member("p", "technician", { roleFromProvider: true })];
  it.each([
    ["owner", ["select", "select", "select", "select", "provider"]],
    ["admin", ["text", "text", "select", "select", "provider"]],
    ["technician", ["text", "text", "text", "text", "provider"]],
    ["viewer", ["text", "text", "text", "text", "provider"]],
  ])("as %s", (role, cells) => {
    // the actor is the member "a" (never managed by themselves)
    expect(rows.map((m) => roleCell(org(role), "a", m))).toEqual(cells.map((c, i) => (rows[i].userId === "a" && c !== "provider" ? "text" : c)));
  });
  it("a custom role holder with role.assign re-roles technicians and viewers only", () => {
    const actor = org("custom", ["role.assign", "member.read"]);
    expect(rows.map((m) => roleCell(actor, "x", m))).toEqual(["text", "text", "select", "select", "provider"]);
    expect(roleChoices(actor, rows[2], []).map((c) => c.value)).toEqual(["technician", "viewer"]);
  });
  it("an admin never offers owner; custom roles come after the built-in ones", () => {
    const choices = roleChoices(org("admin"), member("t", "technician"), [{ id: "r1", name: "Helpdesk", permissions: ["session.join"], members: 0 }]);
    expect(choices.map((c) => c.value)).toEqual(["admin", "technician", "viewer", "custom:r1"]);
    expect(roleChangeBody("custom:r1")).toEqual({ orgRoleId: "r1" });
    expect(roleChangeBody("viewer")).toEqual({ role: "viewer" });
  });
  it("a provider-given role has no computers editor, nor an admin's", () => {
    expect(mayChangeComputers(org("owner"), "o", member("p", "technician", { roleFromProvider: true }))).toBe(false);
    expect(mayChangeComputers(org("owner"), "o", member("a", "admin"))).toBe(false);
    expect(mayChangeComputers(org("owner"), "o", member("t", "technician"))).toBe(true);
  });
});

describe("the computers cell", () => {
  const groups = [
    { id: "g1", name: "Front office" },
    { id: "g2", name: "Warehouse" },
  ];
  it.each([
    [{}, { key: "members.allComputers" }],
    [{ deviceAccess: "groups", groupIds: ["g1", "g2"] }, { key: "", names: "Front office, Warehouse" }],
    [{ deviceAccess: "groups", groupIds: ["gone"] }, { key: "members.noComputers" }],
  ])("%j", (extra, text) => {
    expect(computersText(member("t", "technician", extra), groups)).toEqual(text);
  });
});

describe("permissions that need one another", () => {
  const offered = [
    { key: "session.join", description: "", needs: [] },
    { key: "session.control", description: "", needs: ["session.join"] },
    { key: "session.transfer_files", description: "", needs: ["session.control"] },
    { key: "session.record", description: "", needs: ["session.join"] },
    { key: "device.connect", description: "", needs: [] },
    { key: "role.assign", description: "", needs: [] },
    { key: "org.read", description: "", needs: [] },
    { key: "usage.read", description: "", needs: [] },
  ];
  it("ticking pulls in what is needed, transitively", () => {
    expect([...tick(new Set(), "session.transfer_files", offered)].sort()).toEqual(["session.control", "session.join", "session.transfer_files"]);
  });
  it("unticking one that two others need unticks all three", () => {
    const all = new Set(["session.join", "session.control", "session.record", "device.connect"]);
    expect([...untick(all, "session.join", offered)]).toEqual(["device.connect"]);
  });
  it("areas come in the page's order", () => {
    expect(byArea(offered).map(([a]) => a)).toEqual(["sessions", "devices", "members", "organization", "records"]);
  });
  it("a new role with a blank description sends none; an edited one sends it", () => {
    expect(roleBody(" Helpdesk ", "   ", new Set(["session.join"]), true)).toEqual({ name: "Helpdesk", permissions: ["session.join"] });
    expect(roleBody("Helpdesk", "  ", new Set(["session.join"]), false)).toEqual({ name: "Helpdesk", description: "", permissions: ["session.join"] });
  });
});
