// The session page's rules as plain functions of its state: which message is
// shown over the picture, what watching and asking for control look like, the
// labels of end reasons and statuses, and which session ids open the page.
import { catalogText, variantText } from "../catalog/index";
import {
  AbuseReason,
  CustomerClient,
  EndReason,
  ParticipantKind,
  ParticipantStatus,
  SessionStatus,
  ShareProblem,
  type Participant,
  type SessionSnapshot,
  type ShareUnavailable,
} from "../proto";
import { displayName } from "../text/display-name";

export const SESSION_ID = /^[A-Za-z0-9-]{1,64}$/;

export function validSessionId(id: string | undefined): id is string {
  return typeof id === "string" && SESSION_ID.test(id);
}

// ---- end reasons and statuses ----

const END_REASON_KEYS: Partial<Record<EndReason, string>> = {
  [EndReason.TECHNICIAN_ENDED]: "technician_ended",
  [EndReason.CUSTOMER_ENDED]: "customer_ended",
  [EndReason.CODE_EXPIRED]: "code_expired",
  [EndReason.CONNECTION_LOST]: "connection_lost",
  [EndReason.REVOKED]: "revoked",
  [EndReason.ORG_SUSPENDED]: "org_suspended",
  [EndReason.EXPIRED]: "expired",
  [EndReason.DEVICE_DENIED]: "device_denied",
  [EndReason.DEVICE_POLICY]: "device_policy",
  [EndReason.DEVICE_UNAVAILABLE]: "device_unavailable",
  [EndReason.TECHNICIAN_LEFT]: "technician_left",
  [EndReason.DEVICE_RESTARTING]: "device_restarting",
};

export const END_REASON_NAMES: ReadonlySet<string> = new Set(Object.values(END_REASON_KEYS));

// The catalog name of an end reason; unknown reasons read as "expired".
export function endReasonName(reason: EndReason | string): string {
  if (typeof reason === "string") return END_REASON_NAMES.has(reason) ? reason : "expired";
  return END_REASON_KEYS[reason] ?? "expired";
}

export function endReasonLabel(reason: EndReason | string, personal: boolean): string {
  return variantText("endReason", endReasonName(reason), personal);
}

const STATUS_KEYS: Partial<Record<SessionStatus, string>> = {
  [SessionStatus.CREATED]: "created",
  [SessionStatus.WAITING_FOR_CUSTOMER]: "waiting_for_customer",
  [SessionStatus.PENDING_CONSENT]: "pending_consent",
  [SessionStatus.ACTIVE]: "active",
  [SessionStatus.RECONNECTING]: "reconnecting",
  [SessionStatus.ENDED]: "ended",
};

export function statusName(status: SessionStatus | undefined, ended: boolean): string | undefined {
  if (ended) return "ended";
  return status === undefined ? undefined : STATUS_KEYS[status];
}

export function statusLabel(status: SessionStatus | undefined, ended: boolean, personal: boolean): string {
  const name = statusName(status, ended);
  return name ? variantText("status", name, personal) : "";
}

// ---- participants ----

export function customerOf(snapshot: SessionSnapshot | undefined): Participant | undefined {
  return snapshot?.participants.find((p) => p.kind === ParticipantKind.CUSTOMER);
}

export function participantOf(snapshot: SessionSnapshot | undefined, id: string | undefined): Participant | undefined {
  return id === undefined ? undefined : snapshot?.participants.find((p) => p.participantId === id);
}

// ---- the screen message ----

export interface Text {
  key: string;
  twin?: boolean; // looked up with the personal twin rule
  vars?: Record<string, string | number>;
}

export interface SessionRecordView {
  status?: string;
  endedReason?: string;
  deviceId?: string;
  deviceReach?: string;
  recordEverySession?: boolean;
}

export interface ScreenState {
  refused: boolean;
  record: SessionRecordView | undefined;
  endReason: EndReason | undefined;
  reported: AbuseReason | undefined;
  signal: "connecting" | "connected" | "reconnecting" | "closed";
  snapshot: SessionSnapshot | undefined;
  me: string | undefined;
  canDecodeH264: boolean;
  peerState: RTCPeerConnectionState | undefined;
  live: boolean;
  deviceSession: boolean;
  joinUrl: string;
  personal: boolean;
  /** Why the computer cannot share its screen, when it said so. */
  cannotShare?: ShareUnavailable;
}

const REPORTED: Partial<Record<AbuseReason, string>> = {
  [AbuseReason.ASKED_FOR_PAYMENT]: "view.reported.payment",
  [AbuseReason.ASKED_FOR_CREDENTIALS]: "view.reported.credentials",
  [AbuseReason.UNEXPECTED]: "view.reported.unexpected",
  [AbuseReason.OTHER]: "view.reported.other",
};

const CANNOT_SHARE_KEYS: Partial<Record<ShareProblem, string>> = {
  [ShareProblem.UNSUPPORTED_DESKTOP]: "view.cannotShare.unsupportedDesktop",
  [ShareProblem.CAPTURE_REFUSED]: "view.cannotShare.captureRefused",
  [ShareProblem.NO_DISPLAY]: "view.cannotShare.noDisplay",
};

/** Why the computer cannot share its screen, with what its system said when it said something. */
export function cannotShareText(why: ShareUnavailable): Text {
  const said = why.detail ? ` ${catalogText("view.cannotShareSaid", { detail: why.detail })}` : "";
  return { key: CANNOT_SHARE_KEYS[why.problem] ?? "view.cannotShare.notStarted", vars: { desktop: why.desktop, said } };
}

function endedText(reason: EndReason | string, personal: boolean): Text {
  return { key: "view.ended", vars: { reason: endReasonLabel(reason, personal) } };
}

// The one text over the picture area, or undefined when none applies.
export function screenMessage(s: ScreenState): Text | undefined {
  const ended = s.endReason !== undefined;
  const recordEnded = s.record?.status === "ended" && s.record.endedReason !== undefined && END_REASON_NAMES.has(s.record.endedReason);
  if (s.refused && recordEnded) return endedText(s.record!.endedReason!, s.personal);
  if (s.refused) return { key: "view.refused" };
  const reportedKey = s.reported !== undefined ? REPORTED[s.reported] : undefined;
  if (ended && reportedKey) return { key: reportedKey, twin: true };
  if (!ended) {
    if (s.signal === "connecting") return { key: "view.connecting" };
    if (s.signal === "reconnecting") return { key: "view.reconnecting" };
    const customer = customerOf(s.snapshot);
    const me = participantOf(s.snapshot, s.me);
    if (customer?.online) {
      if (me?.status === ParticipantStatus.APPROVED) {
        if (!s.live && s.cannotShare) return cannotShareText(s.cannotShare);
        if (!s.canDecodeH264) return { key: "view.noH264", twin: true };
        if (s.peerState === "failed" || s.peerState === "disconnected") return { key: "view.screenLost", twin: true };
        if (!s.live) return { key: "view.waitingScreen", twin: true };
        return undefined;
      }
      return { key: s.deviceSession ? "view.waitingDeviceConsent" : "view.waitingConsent", twin: !s.deviceSession };
    }
    const status = s.snapshot?.status;
    if (status === SessionStatus.PENDING_CONSENT || status === SessionStatus.ACTIVE || status === SessionStatus.RECONNECTING) {
      return { key: "view.customerDropped", twin: true };
    }
    if (s.deviceSession) {
      const name = displayName(customer?.displayName ?? "");
      return name ? { key: "view.waitingDevice", vars: { name } } : { key: "view.waitingComputer" };
    }
    return { key: "view.waitingCustomer", twin: true, vars: { url: `${s.joinUrl}/join` } };
  }
  return endedText(s.endReason!, s.personal);
}

/**
 * Said beside a picture that is still shown: the computer's sharing stopped during the session,
 * so what stands on the screen is its last picture. Only where no other text takes the screen's
 * place; the picture coming back puts it away.
 */
export function stalledMessage(s: ScreenState): Text | undefined {
  if (!s.live || !s.cannotShare || screenMessage(s) !== undefined) return undefined;
  return cannotShareText(s.cannotShare);
}

// ---- watching and asking for control ----

export interface WatchState {
  live: boolean;
  held: boolean;
  ended: boolean;
  approved: boolean;
  browserCustomer: boolean;
  mayControlRole: boolean;
  canControl: boolean;
  deviceSession: boolean;
  codeSession: boolean;
  personal: boolean;
}

export function watchOnlyKey(w: WatchState): string | undefined {
  if (!w.live || w.held || w.ended || !w.approved || w.browserCustomer) return undefined;
  if (!w.mayControlRole) return "view.roleWatchOnly";
  if (w.canControl) return undefined;
  if (w.deviceSession) return "view.deviceWatchOnly";
  return w.personal && w.codeSession ? "view.personalWatchOnly" : "view.watchOnly";
}

export function askOffered(w: WatchState): boolean {
  return w.personal && w.codeSession && watchOnlyKey(w) !== undefined && w.mayControlRole && !w.canControl;
}

export interface AskState {
  askedAt: number;
  retryUntil: number;
  never: boolean;
  yes: boolean;
}

export const NO_ASK: AskState = { askedAt: 0, retryUntil: 0, never: false, yes: false };
export const ASK_WAIT_MS = 30_000;

export interface AskView {
  button: "hidden" | "disabled" | "enabled";
  note: Text | undefined;
}

export function askView(a: AskState, now: number): AskView {
  if (a.never) return { button: "hidden", note: { key: "view.askNever" } };
  if (a.yes) return { button: "hidden", note: { key: "view.askYes" } };
  if (now < a.retryUntil) {
    const minutes = Math.ceil((a.retryUntil - now) / 60000);
    return {
      button: "disabled",
      note: minutes <= 1 ? { key: "view.askNoMinute" } : { key: "view.askNoMinutes", vars: { minutes } },
    };
  }
  if (a.askedAt > 0 && now - a.askedAt < ASK_WAIT_MS) return { button: "disabled", note: { key: "view.askWaiting" } };
  return { button: "enabled", note: undefined };
}

export function asked(a: AskState, now: number): AskState {
  return { ...a, askedAt: now, yes: false };
}

export function answered(a: AskState, answer: { allowed: boolean; never: boolean; retryAfter: number }, now: number): AskState {
  if (answer.allowed) return { ...a, askedAt: 0, yes: true };
  if (answer.never) return { ...a, askedAt: 0, never: true, yes: false };
  return { ...a, askedAt: 0, retryUntil: now + answer.retryAfter * 1000, yes: false };
}

// Messages of an error reply that end a pending ask.
export const ASK_ERRORS: ReadonlySet<string> = new Set([
  "asked too soon",
  "not allowed to see yet",
  "not allowed to control",
  "view only",
  "only a guest asks",
]);

// ---- input state ----

export interface InputStateView {
  holder: string;
  policy: "FREE_FOR_ALL" | "SOFT_LOCK" | "OTHER";
  restrictedTo: string;
  me: string | undefined;
  capturing: boolean;
}

export function inputStateText(s: InputStateView, nameOf: (id: string) => string): Text {
  if (s.restrictedTo !== "" && s.restrictedTo !== s.me) return { key: "view.restrictedTo", twin: true, vars: { name: nameOf(s.restrictedTo) } };
  if (s.policy !== "FREE_FOR_ALL" && s.holder !== "" && s.holder !== s.me) return { key: "view.lockedBy", vars: { name: nameOf(s.holder) } };
  if (s.capturing) return { key: "view.controlling" };
  if (s.policy === "FREE_FOR_ALL") return { key: "view.sharedControl" };
  return { key: "view.clickToControl" };
}

// ---- leaving ----

export interface LeaveState {
  ended: boolean;
  refused: boolean;
  codeSession: boolean;
  otherTechnicianOnline: boolean;
  hasCustomer: boolean;
  mayEnd: boolean;
}

// The confirmation Leave asks, or undefined when it leaves at once.
export function leaveConfirmation(l: LeaveState): string | undefined {
  if (l.ended || l.refused || !l.codeSession || l.otherTechnicianOnline) return undefined;
  if (l.hasCustomer) return l.mayEnd ? "view.confirmLeave" : "view.confirmLeaveNoEnd";
  return l.mayEnd ? "view.confirmLeaveBeforeJoinEnd" : "view.confirmLeaveBeforeJoin";
}

// ---- the every-session recording hold ----

export interface HoldState {
  live: boolean;
  ended: boolean;
  everySession: boolean | undefined;
  released: boolean;
  recordingOwn: boolean;
  heard: boolean;
  recordingAvailable: boolean;
}

export function held(h: HoldState): boolean {
  return h.live && !h.ended && !(h.everySession === false || h.released || h.recordingOwn) && (!h.heard || h.recordingAvailable);
}

// ---- picture reduced ----

export function pictureReduced(
  stats: { width: number; height: number } | undefined,
  display: { width: number; height: number } | undefined,
): boolean {
  if (!stats || !display || stats.height <= 0 || display.height <= 0) return false;
  return Math.abs(stats.width / stats.height - display.width / display.height) < 0.02 && stats.width < 0.9 * display.width;
}

/** Clipboard sharing with the computer. Both ways need the session to allow the clipboard, a
 * customer program (a browser customer has no clipboard road), the computer sharing its clipboard
 * and this technician's own id known. What arrives is taken while this technician may control
 * and input is not restricted to someone else: the computer sends a copy to the lease holder, or
 * when nobody holds it to the last holder, so an item copied while this technician was idle (the
 * lease lapsed, or taken just now by another) is still this technician's. The technician's
 * clipboard is sent only while input is not restricted to someone else. */
export function clipboardGates(
  snapshot: SessionSnapshot | undefined,
  input: { clipboardShared: boolean; restrictedTo: string },
  me: string | undefined,
): { accepts: boolean; sends: boolean } {
  const customer = customerOf(snapshot);
  const base =
    snapshot?.clipboardAllowed === true &&
    customer !== undefined &&
    customer.customerClient !== CustomerClient.BROWSER &&
    input.clipboardShared &&
    me !== undefined &&
    me !== "";
  const notRestricted = input.restrictedTo === "" || input.restrictedTo === me;
  const mine = participantOf(snapshot, me);
  const mayControl = mine?.status === ParticipantStatus.APPROVED && mine.canControl;
  return { accepts: base && notRestricted && mayControl, sends: base && notRestricted };
}

/** The size a recording's picture is made at: the shown display's own size, so that the file
 * keeps one size when the link slows down and the video shrinks; the video's size only while the
 * display is not known. */
export function recordingSize(
  displays: { list: readonly { id: number; width: number; height: number }[]; current: number | undefined },
  video: { videoWidth: number; videoHeight: number } | undefined,
): { width: number; height: number } {
  const shown = displays.list.find((d) => d.id === displays.current);
  if (shown && shown.width > 0 && shown.height > 0) return { width: shown.width, height: shown.height };
  return { width: video?.videoWidth ?? 0, height: video?.videoHeight ?? 0 };
}

/** Whether this page can record: with the save picker, or in the desktop app with a recordings
 * folder that has not failed in this page; MediaRecorder either way. */
export function recordingPossible(o: { picker: boolean; mediaRecorder: boolean; desktopFolder: boolean }): boolean {
  return o.mediaRecorder && (o.picker || o.desktopFolder);
}

/** The desktop app's automatic start of an every-session recording: once per page, while the
 * picture is held for it, recording is available, the input channel is open, a recordings folder
 * is set and has not failed, nothing is being recorded or asked, and recording is possible. */
export function autoStartRecording(o: {
  inApp: boolean;
  held: boolean;
  everySession: boolean | undefined;
  available: boolean;
  inputOpen: boolean;
  folderSet: boolean;
  folderFailed: boolean;
  idle: boolean;
  supported: boolean;
  startedBefore: boolean;
}): boolean {
  return (
    o.inApp && o.held && o.everySession === true && o.available && o.inputOpen && o.folderSet && !o.folderFailed && o.idle && o.supported && !o.startedBefore
  );
}
