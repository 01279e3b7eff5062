// The session chat as the viewer keeps it: confirmed messages in the order the server sent
// them (a history in the order written, then each live message as it comes; the ids are the
// server's own and say nothing about order), at most 500 of them, followed by the lines still
// on their way.
import { ParticipantKind, type ChatMessage } from "../proto";
import { displayName } from "../text/display-name";

export const CHAT_KEEP = 500;
export const CHAT_TEXT_LIMIT = 2000;

export interface ChatEntry {
  key: string;
  senderName: string;
  fromCustomer: boolean;
  mine: boolean;
  text: string;
  sentAt: Date | undefined;
  pending: boolean;
  clientId: string;
}

export type ChatAccess = "yes" | "waiting_approval" | "unavailable";

export function chatEntryOf(message: ChatMessage, me: string | undefined): ChatEntry {
  return {
    key: message.id,
    senderName: displayName(message.senderName),
    fromCustomer: message.senderKind === ParticipantKind.CUSTOMER,
    mine: me !== undefined && me !== "" && message.senderParticipantId === me,
    text: message.text,
    sentAt: new Date(Number(message.sentAtMs)),
    pending: false,
    clientId: message.clientId,
  };
}

function capped(confirmed: ChatEntry[], pending: ChatEntry[]): ChatEntry[] {
  return confirmed.slice(Math.max(0, confirmed.length - CHAT_KEEP)).concat(pending);
}

/**
 * A history replaces the confirmed entries, in its order (of two messages with one id the
 * first stays); pending lines it contains are dropped.
 */
export function mergeChatHistory(entries: readonly ChatEntry[], history: readonly ChatMessage[], me: string | undefined): ChatEntry[] {
  const seen = new Set<string>();
  const confirmed: ChatEntry[] = [];
  for (const message of history) {
    if (seen.has(message.id)) continue;
    seen.add(message.id);
    confirmed.push(chatEntryOf(message, me));
  }
  const clientIds = new Set(history.map((m) => m.clientId).filter((id) => id !== ""));
  const pending = entries.filter((e) => e.pending && !clientIds.has(e.clientId));
  return capped(confirmed, pending);
}

/** One live message, after those listed; a message already listed is ignored. */
export function mergeChatMessage(entries: readonly ChatEntry[], message: ChatMessage, me: string | undefined): ChatEntry[] {
  if (entries.some((e) => !e.pending && e.key === message.id)) return entries as ChatEntry[];
  const confirmed = entries.filter((e) => !e.pending).concat(chatEntryOf(message, me));
  const pending = entries.filter((e) => e.pending && !(message.clientId !== "" && e.clientId === message.clientId));
  return capped(confirmed, pending);
}

/** The entries from someone else that the merge added. */
export function newLinesFromOthers(before: readonly ChatEntry[], after: readonly ChatEntry[]): ChatEntry[] {
  const known = new Set(before.filter((e) => !e.pending).map((e) => e.key));
  return after.filter((e) => !e.pending && !e.mine && !known.has(e.key));
}

/** How many entries from someone else the merge added (for the unread count). */
export function newFromOthers(before: readonly ChatEntry[], after: readonly ChatEntry[]): number {
  return newLinesFromOthers(before, after).length;
}

/** How many of the lines that came while the chat could not be seen are kept for the status that reads them out. */
export const CHAT_ASIDE_KEEP = 5;

export function addPending(entries: readonly ChatEntry[], text: string, clientId: string, senderName: string): ChatEntry[] {
  return [
    ...entries,
    { key: `pending:${clientId}`, senderName, fromCustomer: false, mine: true, text, sentAt: undefined, pending: true, clientId },
  ];
}

export function removePending(entries: readonly ChatEntry[], clientId?: string): ChatEntry[] {
  return entries.filter((e) => !(e.pending && (clientId === undefined || e.clientId === clientId)));
}

export interface ChatSender {
  sendChat(text: string, clientId: string): boolean;
}

export interface ChatSendResult {
  entries: ChatEntry[];
  error: string | undefined;
  sent: boolean;
}

/**
 * Sends a typed line: trimmed; nothing happens when empty or chat is not open to
 * the technician. A line that cannot be sent is removed again with "chat.notSent".
 */
export function sendChatLine(
  entries: readonly ChatEntry[],
  typed: string,
  access: ChatAccess,
  senderName: string,
  signal: ChatSender,
  newId: () => string = () => crypto.randomUUID(),
): ChatSendResult {
  const text = typed.trim();
  if (text === "" || access !== "yes") return { entries: entries as ChatEntry[], error: undefined, sent: false };
  const clientId = newId();
  const withLine = addPending(entries, text, clientId, senderName);
  if (!signal.sendChat(text, clientId)) return { entries: removePending(withLine, clientId), error: "chat.notSent", sent: false };
  return { entries: withLine, error: undefined, sent: true };
}

/** A refusal from the server: its chat error key, or undefined when the message is about something else. */
export function chatRefusal(message: string): string | undefined {
  if (message === "too many chat messages") return "chat.tooFast";
  if (message === "not allowed to chat") return "chat.notAllowed";
  return undefined;
}

export function chatAccess(options: { over: boolean; available: boolean; approved: boolean; pending: boolean }): ChatAccess {
  if (options.over || !options.available) return "unavailable";
  if (options.approved) return "yes";
  if (options.pending) return "waiting_approval";
  return "unavailable";
}
