// The viewer's chat list: merging live messages and histories, pending lines and sending.
import { describe, expect, it } from "vitest";

import { create, ChatMessageSchema, ParticipantKind } from "../../src/proto";
import { chatAccess, chatRefusal, mergeChatHistory, mergeChatMessage, newFromOthers, sendChatLine, type ChatEntry } from "../../src/viewer/chat";

const msg = (id: string, from = "cust", clientId = "", kind = ParticipantKind.CUSTOMER) =>
  create(ChatMessageSchema, { id, senderParticipantId: from, senderName: from, senderKind: kind, text: `t${id}`, sentAtMs: 1_700_000_000_000n, clientId });

const keys = (entries: ChatEntry[]) => entries.map((e) => e.key);

describe("chat merge", () => {
  it("lists a message that arrives live and again in a history once", () => {
    let entries = mergeChatMessage([], msg("b"), "me");
    entries = mergeChatMessage(entries, msg("a"), "me");
    entries = mergeChatMessage(entries, msg("b"), "me");
    expect(keys(entries)).toEqual(["b", "a"]);
    entries = mergeChatHistory(entries, [msg("b"), msg("a"), msg("c")], "me");
    expect(keys(entries)).toEqual(["b", "a", "c"]);
    expect(entries[0]).toMatchObject({ fromCustomer: true, mine: false, pending: false });
  });

  it("replaces a pending line by its confirmation, live or in a history, and keeps other pending lines last", () => {
    let entries: ChatEntry[] = [];
    const ids = ["c1", "c2"];
    for (const text of ["one", "two"]) entries = sendChatLine(entries, text, "yes", "Tech", { sendChat: () => true }, () => ids.shift()!).entries;
    expect(keys(entries)).toEqual(["pending:c1", "pending:c2"]);
    entries = mergeChatMessage(entries, msg("m1", "me", "c1", ParticipantKind.TECHNICIAN), "me");
    expect(keys(entries)).toEqual(["m1", "pending:c2"]);
    expect(entries[0].mine).toBe(true);
    entries = mergeChatMessage(entries, msg("m0"), "me");
    expect(keys(entries)).toEqual(["m1", "m0", "pending:c2"]);
    entries = mergeChatHistory(entries, [msg("m2", "me", "c2", ParticipantKind.TECHNICIAN)], "me");
    expect(keys(entries)).toEqual(["m2"]);
  });

  it("keeps the newest 500 confirmed entries", () => {
    const history = Array.from({ length: 600 }, (_, i) => msg(String(i).padStart(4, "0")));
    let entries = mergeChatHistory([], history, "me");
    expect(entries).toHaveLength(500);
    expect(entries[0].key).toBe("0100");
    entries = mergeChatMessage(entries, msg("9999"), "me");
    expect(entries).toHaveLength(500);
    expect(entries[499].key).toBe("9999");
  });

  it("shows lines in the order written whatever ids the server gives them", () => {
    // Ids as random as a server may make them, in the order the lines were written.
    const ids = ["f3a9", "07c1", "zz", "a", "9b2e-x", "0", "b7", "5"];
    const written = ids.map((id, k) => msg(id, k % 2 ? "cust" : "me", "", k % 2 ? ParticipantKind.CUSTOMER : ParticipantKind.TECHNICIAN));
    let entries: ChatEntry[] = [];
    for (const m of written) entries = mergeChatMessage(entries, m, "me");
    expect(keys(entries)).toEqual(ids);
    // A reconnection's history, one line listed twice: the order written, the first copy kept.
    const history = [...written.slice(0, 3), { ...written[1], text: "later copy" }, ...written.slice(3)];
    entries = mergeChatHistory(entries, history, "me");
    expect(keys(entries)).toEqual(ids);
    expect(entries[1].text).toBe("t07c1");
    entries = mergeChatMessage(entries, msg("00"), "me");
    expect(keys(entries).at(-1)).toBe("00");
  });

  it("counts new lines from others as unread, never own lines or known ones", () => {
    const before = mergeChatMessage([], msg("a"), "me");
    const after = mergeChatHistory(before, [msg("a"), msg("b"), msg("c", "me", "", ParticipantKind.TECHNICIAN)], "me");
    expect(newFromOthers(before, after)).toBe(1);
  });
});

describe("chat send", () => {
  it("trims, and sends nothing when empty or without access", () => {
    const calls: string[] = [];
    const signal = { sendChat: (text: string) => (calls.push(text), true) };
    expect(sendChatLine([], "   ", "yes", "T", signal).sent).toBe(false);
    expect(sendChatLine([], "hi", "waiting_approval", "T", signal).sent).toBe(false);
    const r = sendChatLine([], "  hi \n", "yes", "T", signal, () => "id");
    expect(calls).toEqual(["hi"]);
    expect(r.entries).toMatchObject([{ key: "pending:id", text: "hi", mine: true, pending: true, senderName: "T" }]);
  });

  it("removes the line and says it was not sent while disconnected", () => {
    const r = sendChatLine([], "hi", "yes", "T", { sendChat: () => false }, () => "id");
    expect(r).toEqual({ entries: [], error: "chat.notSent", sent: false });
  });

  it.each([
    ["too many chat messages", "chat.tooFast"],
    ["not allowed to chat", "chat.notAllowed"],
    ["asked too soon", undefined],
  ])("the refusal %j shows %s", (message, key) => expect(chatRefusal(message)).toBe(key));

  it.each([
    [{ over: false, available: true, approved: true, pending: false }, "yes"],
    [{ over: false, available: true, approved: false, pending: true }, "waiting_approval"],
    [{ over: true, available: true, approved: true, pending: false }, "unavailable"],
    [{ over: false, available: false, approved: true, pending: false }, "unavailable"],
  ] as const)("access %j is %s", (flags, access) => expect(chatAccess(flags)).toBe(access));
});
