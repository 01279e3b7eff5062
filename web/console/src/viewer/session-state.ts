// What the session page knows, in one store: the model, the actions that change it and the
// reducer that applies them. The page's parts read from the store what they show and dispatch
// actions; everything with a side effect (the peer, the input channel, the signalling) lives in
// the page's objects, which dispatch what they learn.
import {
  CustomerClient,
  InputPolicy,
  type AbuseReason,
  type ChatMessage,
  type ControlEvent,
  type EndReason,
  type SessionSnapshot,
  type ShareUnavailable,
} from "../proto";
import type { SignalState } from "../signal/client";
import { CHAT_ASIDE_KEEP, chatRefusal, mergeChatHistory, mergeChatMessage, newLinesFromOthers, removePending, type ChatEntry } from "./chat";
import {
  displayListFrom,
  EMPTY_DISPLAYS,
  EMPTY_WINDOWS,
  switchNotice,
  windowRefusalKey,
  windowsStateFrom,
  type DisplayList,
  type PreviewPicture,
  type SwitchNotice,
  type WindowsState,
} from "./displays";
import { DEFAULT_LAYOUT, filledInForce, type ViewerLayout } from "./layout";
import type { CheckState, ViewerStats } from "./peer";
import { DEFAULT_PRIVACY_VIEW, pausedLocked, privacyChanged, privacyStateOf, setPrivacyScreen, type PrivacyView } from "./privacy";
import { DEFAULT_RECORDING_STATE, recordingStateOf, type RecordingNote, type RecordingPhase, type RecordingState } from "./recorder";
import { answered, ASK_ERRORS, asked, customerOf, held, NO_ASK, type AskState, type SessionRecordView, type Text } from "./rules";
import { DEFAULT_SOUND_VIEW, hearSound, soundChanged, soundStateOf, stopSound, type SoundView } from "./sound";
import type { FileTransferState } from "./transfers";

export interface InputStateModel {
  holder: string;
  policy: InputPolicy;
  restrictedTo: string;
  clipboardShared: boolean;
}

export const DEFAULT_INPUT: InputStateModel = { holder: "", policy: InputPolicy.SOFT_LOCK, restrictedTo: "", clipboardShared: false };

export type Panel = "session" | "chat";

export interface Model {
  signal: SignalState;
  me: string | undefined;
  snapshot: SessionSnapshot | undefined;
  endReason: EndReason | undefined;
  reported: AbuseReason | undefined;
  refused: boolean;
  record: SessionRecordView | undefined;
  stream: MediaStream | undefined;
  everHadPicture: boolean;
  /** Why the computer cannot share its screen, as it said instead of offering a picture or when
   *  its picture stopped during the session (until the picture moves again or a new one comes). */
  cannotShare: ShareUnavailable | undefined;
  peerState: RTCPeerConnectionState | undefined;
  check: CheckState;
  stats: ViewerStats | undefined;
  input: InputStateModel;
  capturing: boolean;
  inputOpen: boolean;
  textMode: boolean;
  policyPending: boolean;
  policyError: string | undefined;
  displays: DisplayList;
  previews: Map<number, PreviewPicture>;
  previewsOn: boolean;
  previewsOpen: boolean;
  notice: SwitchNotice | undefined;
  windows: WindowsState;
  windowNote: Text | undefined;
  pausedLocked: boolean;
  privacy: PrivacyView;
  sound: SoundView;
  soundStream: MediaStream | undefined;
  muted: boolean;
  volume: number;
  recording: RecordingState;
  recPhase: RecordingPhase;
  recNote: RecordingNote | undefined;
  released: boolean;
  recordingHeard: boolean;
  layout: ViewerLayout;
  panel: Panel | undefined;
  unread: number;
  ask: AskState;
  askPending: boolean;
  now: number;
  error: string;
  ending: boolean;
  chatAvailable: boolean;
  chat: ChatEntry[];
  // Lines from someone else that came while the chat could not be seen (the filled layout with
  // its chat panel closed): a polite status reads them out; emptied when the chat is seen.
  chatAside: ChatEntry[];
  chatError: string | undefined;
  files: FileTransferState;
  clipboardArrived: boolean;
  windowStreams: Map<string, MediaStream>;
  openWindows: readonly number[];
  actual: { width: number; height: number } | undefined;
  /** Counts the moves of the cursor and of the picture on the page: the pointer overlay is placed again. */
  cursorTick: number;
}

export function initialModel(o: { released?: boolean; layout?: ViewerLayout; volume?: number; now?: number } = {}): Model {
  return {
    signal: "connecting",
    me: undefined,
    snapshot: undefined,
    endReason: undefined,
    reported: undefined,
    refused: false,
    record: undefined,
    stream: undefined,
    everHadPicture: false,
    cannotShare: undefined,
    peerState: undefined,
    check: { state: "pending" },
    stats: undefined,
    input: DEFAULT_INPUT,
    capturing: false,
    inputOpen: false,
    textMode: false,
    policyPending: false,
    policyError: undefined,
    displays: EMPTY_DISPLAYS,
    previews: new Map(),
    previewsOn: true,
    previewsOpen: false,
    notice: undefined,
    windows: EMPTY_WINDOWS,
    windowNote: undefined,
    pausedLocked: false,
    privacy: DEFAULT_PRIVACY_VIEW,
    sound: DEFAULT_SOUND_VIEW,
    soundStream: undefined,
    muted: false,
    volume: o.volume ?? 1,
    recording: DEFAULT_RECORDING_STATE,
    recPhase: { kind: "idle" },
    recNote: undefined,
    released: o.released ?? false,
    recordingHeard: false,
    layout: o.layout ?? DEFAULT_LAYOUT,
    panel: undefined,
    unread: 0,
    ask: NO_ASK,
    askPending: false,
    now: o.now ?? Date.now(),
    error: "",
    ending: false,
    chatAvailable: false,
    chat: [],
    chatAside: [],
    chatError: undefined,
    files: { allowed: false, transfers: [] },
    clipboardArrived: false,
    windowStreams: new Map(),
    openWindows: [],
    actual: undefined,
    cursorTick: 0,
  };
}

// Resets of everything the picture stream carried.
function pictureGone(): Partial<Model> {
  return {
    inputOpen: false,
    recording: DEFAULT_RECORDING_STATE,
    recordingHeard: false,
    input: DEFAULT_INPUT,
    displays: EMPTY_DISPLAYS,
    windows: EMPTY_WINDOWS,
    previewsOpen: false,
    previews: new Map(),
    windowStreams: new Map(),
    notice: undefined,
    privacy: DEFAULT_PRIVACY_VIEW,
    sound: DEFAULT_SOUND_VIEW,
    pausedLocked: false,
  };
}

// ---- what is derived from the model alone ----

/** The picture is live: a stream and a connection that has not failed or closed. */
export function isLive(m: Model): boolean {
  return m.stream !== undefined && m.peerState !== "failed" && m.peerState !== "closed";
}

/** The picture is held until the every-session recording runs. */
export function isHeld(m: Model): boolean {
  const everySession = m.record === undefined ? undefined : m.record.recordEverySession === true;
  return held({
    live: isLive(m),
    ended: m.endReason !== undefined,
    everySession,
    released: m.released,
    recordingOwn: m.recPhase.kind === "recording",
    heard: m.recordingHeard || customerOf(m.snapshot)?.customerClient === CustomerClient.BROWSER,
    recordingAvailable: m.recording.available,
  });
}

/** The filled layout is in force (chosen, a picture there or once there, not held, not over). */
export function isFilled(m: Model): boolean {
  return filledInForce(m.layout, { live: isLive(m), everHadPicture: m.everHadPicture, held: isHeld(m), ended: m.endReason !== undefined, refused: m.refused });
}

// ---- actions ----

export type Action =
  // the session record and the signalling
  | { type: "record"; record: SessionRecordView }
  | { type: "signal"; state: SignalState }
  | { type: "me"; id: string }
  | { type: "snapshot"; snapshot: SessionSnapshot }
  | { type: "controlAnswer"; answer: { allowed: boolean; never: boolean; retryAfter: number }; now: number }
  | { type: "signalError"; message: string }
  | { type: "ended"; reason: EndReason; reported: AbuseReason | undefined }
  | { type: "refused" }
  | { type: "chatAvailable"; available: boolean }
  | { type: "chatMessage"; message: ChatMessage }
  | { type: "chatHistory"; list: readonly ChatMessage[] }
  | { type: "chatSent"; entries: ChatEntry[]; error: string | undefined }
  | { type: "cannotShare"; why: ShareUnavailable }
  // the picture that stood still since the computer said it cannot share moves again
  | { type: "framesAgain" }
  // the peer and its channels
  | { type: "stream"; stream: MediaStream }
  | { type: "streamGone" }
  | { type: "peerState"; state: RTCPeerConnectionState }
  | { type: "check"; check: CheckState }
  | { type: "stats"; stats: ViewerStats | undefined }
  | { type: "soundStream"; stream: MediaStream | undefined }
  | { type: "files"; files: FileTransferState }
  | { type: "clipboardWritten" }
  | { type: "previews"; previews: Map<number, PreviewPicture> }
  | { type: "previewsOpen" }
  | { type: "windowTrack"; mid: string; stream: MediaStream }
  | { type: "openWindows"; ids: readonly number[] }
  | { type: "cursorMoved" }
  | { type: "inputOpen"; open: boolean }
  | { type: "control"; event: ControlEvent }
  | { type: "recordingPhase"; phase: RecordingPhase; note: RecordingNote | undefined }
  | { type: "recordingNote"; note: RecordingNote }
  | { type: "released" }
  | { type: "recordingHeard" }
  // timers
  | { type: "noticeOver" }
  | { type: "tick"; now: number }
  // what the technician does
  | { type: "capturing"; on: boolean }
  | { type: "textMode"; on: boolean }
  | { type: "policyAsked" }
  | { type: "askedControl"; now: number }
  | { type: "endStarted" }
  | { type: "endFailed"; error: string }
  | { type: "endFinished" }
  | { type: "layout"; layout: ViewerLayout }
  | { type: "panel"; panel: Panel | undefined }
  | { type: "previewsToggled" }
  | { type: "windowNote"; note: Text | undefined }
  | { type: "privacyScreen"; on: boolean }
  | { type: "soundAsked"; on: boolean; sent: boolean }
  | { type: "muted"; muted: boolean }
  | { type: "volume"; volume: number }
  | { type: "actualSize"; size: { width: number; height: number } };

function control(m: Model, event: ControlEvent): Partial<Model> {
  const e = event.event;
  switch (e.case) {
    case "lease":
      return { input: { ...m.input, holder: e.value.holderParticipantId } };
    case "policy":
      return { input: { ...m.input, policy: e.value.policy, restrictedTo: e.value.restrictedToParticipantId, clipboardShared: e.value.clipboardShared } };
    case "displays": {
      const next = displayListFrom(e.value);
      const previous = m.displays.list.length > 0 ? m.displays : undefined;
      const notice = switchNotice(previous, next, m.me);
      return notice ? { displays: next, notice } : { displays: next };
    }
    case "windows": {
      const windows = windowsStateFrom(e.value);
      const refusal = e.value.refused;
      return refusal && refusal.display > 0 ? { windows, windowNote: { key: windowRefusalKey(refusal.reason), vars: { id: refusal.display } } } : { windows };
    }
    case "privacy":
      return { privacy: privacyChanged(m.privacy, privacyStateOf(e.value), m.me) };
    case "sound":
      return { sound: soundChanged(m.sound, soundStateOf(e.value)) };
    case "recording":
      return { recording: recordingStateOf(e.value), recordingHeard: true };
    case "paused":
      return { pausedLocked: pausedLocked(e.value) };
    default:
      return {};
  }
}

// Chat lines from someone else count as unread, and are kept for the status that reads them
// out, while the filled layout hides the chat.
function withChat(m: Model, chat: ChatEntry[]): Partial<Model> {
  const hidden = isFilled(m) && m.panel !== "chat";
  if (!hidden) return { chat, chatAside: m.chatAside.length > 0 ? [] : m.chatAside };
  const fresh = newLinesFromOthers(m.chat, chat);
  if (fresh.length === 0) return { chat };
  return { chat, unread: m.unread + fresh.length, chatAside: [...m.chatAside, ...fresh].slice(-CHAT_ASIDE_KEEP) };
}

function change(m: Model, a: Action): Partial<Model> {
  switch (a.type) {
    case "record":
      return { record: a.record };
    case "signal":
      return { signal: a.state };
    case "me":
      return { me: a.id };
    case "snapshot": {
      const mine = a.snapshot.participants.find((p) => p.participantId === m.me);
      const patch: Partial<Model> = { snapshot: a.snapshot, policyError: undefined };
      if (mine?.canControl) {
        patch.askPending = false;
        if (m.ask.yes || m.ask.askedAt) patch.ask = NO_ASK;
      }
      return patch;
    }
    case "controlAnswer":
      return { askPending: false, now: a.now, ask: answered(m.ask, a.answer, a.now) };
    case "signalError": {
      const chatError = chatRefusal(a.message);
      if (m.askPending && ASK_ERRORS.has(a.message)) return { askPending: false, ask: { ...m.ask, askedAt: 0 } };
      if (chatError) return { chat: removePending(m.chat), chatError };
      if (m.policyPending) return { policyPending: false, policyError: a.message === "not_entitled" ? "view.policyNotInPlan" : "view.policyRefused" };
      return {};
    }
    case "ended":
      return { endReason: a.reason, reported: a.reported };
    case "refused":
      return { refused: true };
    case "chatAvailable":
      return { chatAvailable: a.available };
    case "chatMessage":
      return withChat(m, mergeChatMessage(m.chat, a.message, m.me));
    case "chatHistory":
      return withChat(m, mergeChatHistory(m.chat, a.list, m.me));
    case "chatSent":
      return { chat: a.entries, chatError: a.error };
    case "cannotShare":
      return { cannotShare: a.why };
    case "framesAgain":
      return m.cannotShare === undefined ? {} : { cannotShare: undefined };
    case "stream":
      return { stream: a.stream, everHadPicture: true, cannotShare: undefined };
    case "streamGone":
      return { stream: undefined, ...pictureGone() };
    case "peerState":
      return a.state === "failed" || a.state === "closed" ? { peerState: a.state, pausedLocked: false } : { peerState: a.state };
    case "check":
      return { check: a.check };
    case "stats":
      return { stats: a.stats };
    case "soundStream":
      return { soundStream: a.stream };
    case "files":
      return { files: a.files };
    case "clipboardWritten":
      return { clipboardArrived: true };
    case "previews":
      return { previews: a.previews };
    case "previewsOpen":
      return { previewsOpen: true };
    case "windowTrack":
      return { windowStreams: new Map(m.windowStreams).set(a.mid, a.stream) };
    case "openWindows":
      return { openWindows: a.ids };
    case "cursorMoved":
      return { cursorTick: m.cursorTick + 1 };
    case "inputOpen":
      return { inputOpen: a.open };
    case "control":
      return control(m, a.event);
    case "recordingPhase":
      return { recPhase: a.phase, recNote: a.note };
    case "recordingNote":
      return { recNote: a.note };
    case "released":
      return { released: true };
    case "recordingHeard":
      return { recordingHeard: true };
    case "noticeOver":
      return { notice: undefined };
    case "tick":
      return { now: a.now };
    case "capturing":
      return { capturing: a.on };
    case "textMode":
      return { textMode: a.on };
    case "policyAsked":
      return { policyPending: true, policyError: undefined };
    case "askedControl":
      return { askPending: true, now: a.now, ask: asked(m.ask, a.now) };
    case "endStarted":
      return { ending: true, error: "" };
    case "endFailed":
      return { error: a.error };
    case "endFinished":
      return { ending: false };
    case "layout":
      return { layout: a.layout };
    case "panel":
      return a.panel === "chat" ? { panel: a.panel, unread: 0, chatAside: [] } : { panel: a.panel };
    case "previewsToggled":
      return { previewsOn: !m.previewsOn };
    case "windowNote":
      return { windowNote: a.note };
    case "privacyScreen":
      return { privacy: setPrivacyScreen(m.privacy, a.on, () => true) };
    case "soundAsked":
      return { sound: a.on ? hearSound(m.sound, () => a.sent) : stopSound(m.sound, () => a.sent) };
    case "muted":
      return { muted: a.muted };
    case "volume":
      return { volume: a.volume };
    case "actualSize":
      return { actual: a.size };
  }
}

export function reduce(m: Model, a: Action): Model {
  const patch = change(m, a);
  return Object.keys(patch).length === 0 ? m : { ...m, ...patch };
}

// ---- the store ----

export class SessionStore {
  private model: Model;
  private readonly listeners = new Set<() => void>();

  constructor(model: Model) {
    this.model = model;
  }

  readonly getState = (): Model => this.model;

  readonly dispatch = (action: Action): void => {
    const next = reduce(this.model, action);
    if (next === this.model) return;
    this.model = next;
    for (const listener of [...this.listeners]) listener();
  };

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}
