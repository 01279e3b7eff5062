// The sessions list's rules, apart from the page so they can be checked alone.
import { can } from "../shell/roles";
import type { SessionOrganization } from "../api/types";

export interface SessionListItem {
  id: string;
  status: string;
  endedReason?: string;
  createdAt: string;
  createdBy?: string;
  createdByName?: string;
  participants: number;
  mode?: string;
  messages: number;
  letIn?: boolean;
}

export interface NewSession {
  id: string;
  code: string;
  codeExpiresAt: string;
}

export interface TranscriptMessage {
  id: string;
  senderKind: string;
  senderName: string;
  sentAt: string;
  text: string;
}

export const REFRESH_MS = 15_000;
export const REFRESH_GAP_MS = 2_000;
export const TRANSCRIPT_LIMIT = 1000;

type Org = Pick<SessionOrganization, "role" | "permissions" | "kind">;

export interface RowActions {
  open: boolean;
  readChat: boolean;
  end: boolean;
}

/** What a member may do with one listed session. */
export function rowActions(s: SessionListItem, org: Org, userId: string): RowActions {
  const ended = s.status === "ended";
  const mine = s.createdBy !== undefined && s.createdBy === userId;
  return {
    open: !ended && can(org, "session.join") && (s.mode !== "unattended" || mine),
    readChat: ended && s.messages >= 1 && (can(org, "session.read_chat") || (s.letIn === true && can(org, "session.join"))),
    end: !ended && ((mine && can(org, "session.create")) || can(org, "session.end_any")),
  };
}

/** Whether the list needs refreshing: some listed session has not ended. */
export function needsRefresh(sessions: readonly SessionListItem[]): boolean {
  return sessions.some((s) => s.status !== "ended");
}

/** Lets a reload through unless one went out less than two seconds ago. */
export class RefreshGate {
  private last = -Infinity;
  constructor(private readonly gapMs = REFRESH_GAP_MS) {}
  take(now: number): boolean {
    if (now - this.last < this.gapMs) return false;
    this.last = now;
    return true;
  }
}

/** The digits one by one, for a screen reader. */
export function spokenCode(code: string): string {
  return code.split("").join(" ");
}

/** What the sessions table shows for a read of `path`: the list as read, or while a read is under
 * way or failed the last list read for that path, so a refresh neither blanks the table (and the
 * row that had the focus) nor shows "Loading..." again; nothing only before the first read. */
export function shownSessions(
  read: { status: "loading" } | { status: "ok"; data: { sessions?: SessionListItem[] } } | { status: "error"; error: unknown },
  lastRead: Map<string, SessionListItem[]>,
  path: string,
): SessionListItem[] | undefined {
  if (read.status === "ok") lastRead.set(path, Array.isArray(read.data.sessions) ? read.data.sessions : []);
  return lastRead.get(path);
}
