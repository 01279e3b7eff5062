// The sessions list's rules: row actions by permission, refresh and the spoken code.
import { describe, expect, it } from "vitest";

import { needsRefresh, RefreshGate, rowActions, shownSessions, spokenCode, type SessionListItem } from "../../src/pages/sessions-rules";

const S = (over: Partial<SessionListItem>): SessionListItem => ({
  id: "s1",
  status: "active",
  createdAt: "2026-03-02T09:00:00Z",
  createdBy: "me",
  participants: 2,
  messages: 0,
  ...over,
});

const owner = { role: "owner", kind: "business" };
const viewer = { role: "viewer", kind: "business" };
const custom = (permissions: string[]) => ({ role: "custom", kind: "business", permissions });

describe("row actions", () => {
  it.each([
    ["an open session of mine, as owner", S({}), owner, { open: true, readChat: false, end: true }],
    ["an unattended session of someone else: no Open", S({ mode: "unattended", createdBy: "other" }), owner, { open: false, readChat: false, end: true }],
    ["an unattended session of mine", S({ mode: "unattended" }), custom(["session.join", "session.create"]), { open: true, readChat: false, end: true }],
    ["someone else's session without end_any", S({ createdBy: "other" }), custom(["session.join", "session.create"]), { open: true, readChat: false, end: false }],
    ["an ended session with chat, read_chat", S({ status: "ended", messages: 3 }), custom(["session.read_chat"]), { open: false, readChat: true, end: false }],
    ["an ended session without chat", S({ status: "ended", messages: 0 }), owner, { open: false, readChat: false, end: false }],
    ["an ended session the viewer took part in", S({ status: "ended", messages: 1, letIn: true, createdBy: "other" }), viewer, { open: false, readChat: true, end: false }],
    ["an ended session the viewer did not take part in", S({ status: "ended", messages: 1, createdBy: "other" }), viewer, { open: false, readChat: false, end: false }],
    ["a deleted creator's session", S({ createdBy: undefined }), custom(["session.join", "session.create"]), { open: true, readChat: false, end: false }],
  ])("%s", (_what, session, org, actions) => expect(rowActions(session, org, "me")).toEqual(actions));
});

describe("refresh", () => {
  it("runs only while some listed session is not ended", () => {
    expect(needsRefresh([S({ status: "ended" }), S({ status: "ended" })])).toBe(false);
    expect(needsRefresh([S({ status: "ended" }), S({ status: "waiting_for_customer" })])).toBe(true);
    expect(needsRefresh([])).toBe(false);
  });

  it("does not reload twice within two seconds", () => {
    const gate = new RefreshGate();
    expect(gate.take(10_000)).toBe(true);
    expect(gate.take(11_999)).toBe(false);
    expect(gate.take(12_000)).toBe(true);
  });
});

it("reads the code out digit by digit", () => {
  expect(spokenCode("1234567890")).toBe("1 2 3 4 5 6 7 8 9 0");
});

describe("the table while it is read again", () => {
  it("keeps the last list of the same filter while a refresh runs or fails", () => {
    const last = new Map<string, SessionListItem[]>();
    const open = "/sessions?open=true";
    expect(shownSessions({ status: "loading" }, last, open)).toBeUndefined(); // the first read
    const first = [S({ id: "a" }), S({ id: "b" })];
    expect(shownSessions({ status: "ok", data: { sessions: first } }, last, open)).toEqual(first);
    // A refresh under way or failed: the same rows (same ids, so the focused row stays).
    expect(shownSessions({ status: "loading" }, last, open)).toEqual(first);
    expect(shownSessions({ status: "error", error: new Error("down") }, last, open)).toEqual(first);
    // Another filter has its own list.
    expect(shownSessions({ status: "loading" }, last, "/sessions")).toBeUndefined();
    expect(shownSessions({ status: "ok", data: {} }, last, open)).toEqual([]);
  });
});
