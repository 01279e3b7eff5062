// The page a technician works in during one live session: it joins the
// session's signalling, answers the computer's offer, shows the picture and
// hosts the session's controls in the page or the filled layout.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Link, useNavigate } from "react-router";

import { api } from "../api/client";
import { useSignedInSession } from "../api/session";
import { apiErrorText, catalogText, personalTextFor } from "../catalog/index";
import {
  CustomerClient,
  InputPolicy,
  ParticipantKind,
  ParticipantStatus,
  type AbuseReason,
  type ControlAnswer,
  type ControlEvent,
  type EndReason,
  type IceServer,
  type SessionSnapshot,
} from "../proto";
import { Card } from "../shell/forms";
import {
  closeWindow,
  desktopBridgeObject,
  isSessionWindow,
  keyboardCapture,
  notifyAlert,
  NotifyTracker,
  releaseKeyboard,
} from "../shell/desktop";
import { noteLeftRecording } from "../shell/left-recording";
import { can } from "../shell/roles";
import { SignalClient, type SignalState } from "../signal/client";
import { signalUrl } from "../signal/url";
import { chatAccess, chatRefusal, mergeChatHistory, mergeChatMessage, newFromOthers, removePending, sendChatLine, type ChatEntry } from "./chat";
import { ChatPanel } from "./chat-panel";
import { spacedCode } from "./check";
import { ClipboardSync, webClipboard } from "./clipboard";
import {
  CursorModel,
  displayListFrom,
  EMPTY_DISPLAYS,
  EMPTY_WINDOWS,
  maySwitch,
  overlayPlace,
  PreviewPictures,
  rgbaDataUrl,
  shownPicture,
  switchNotice,
  windowRefusalKey,
  windowsStateFrom,
  type DisplayList,
  type PreviewPicture,
  type SwitchNotice,
  type WindowsState,
} from "./displays";
import { buttonOf, picturePosition, ViewerInput, wheelPixels, type KeyRecord } from "./input";
import { actualSize, filledInForce, readLayout, writeLayout, type ViewerLayout } from "./layout";
import { MonitorWindows } from "./monitor-windows";
import { ViewerPeer, type CheckState, type ViewerStats } from "./peer";
import { DEFAULT_PRIVACY_VIEW, pausedLocked as isPausedLocked, privacyChanged, privacyPanelShown, privacyStateOf, setPrivacyScreen, type PrivacyView } from "./privacy";
import { PrivacyPanel } from "./privacy-panel";
import { QualitySampler } from "./quality";
import {
  RECORDING_NOTE_KEYS,
  DEFAULT_RECORDING_STATE,
  recordingReleased,
  recordingStateOf,
  RecordingWriter,
  releaseRecording,
  SessionRecorder,
  type RecordingNote,
  type RecordingPhase,
  type RecordingState,
} from "./recorder";
import { makeMarkedStream } from "./recorder-marked";
import { RecordingHoldPanel, RecordingPanel, recordingPanelShown } from "./recorder-panel";
import { useDesktopRecording } from "./desktop-recording";
import { beginRecording, desktopRecordingSink, organizationOf } from "./recorder-start";
import { allowedSoundStream, DEFAULT_SOUND_VIEW, hearSound, loadVolume, soundChanged, soundPanelShown, soundStateOf, stopSound, storeVolume, type SoundView } from "./sound";
import { SoundPanel } from "./sound-panel";
import { FileTransfers, type FileTransferState } from "./transfers";
import { FileTransfersList } from "./transfers-list";
import { chooseFileSink } from "./transfers-sink";
import {
  answered,
  ASK_ERRORS,
  askOffered,
  askView,
  asked,
  clipboardGates,
  customerOf,
  recordingSize,
  held as holdApplies,
  inputStateText,
  leaveConfirmation,
  NO_ASK,
  participantOf,
  pictureReduced,
  screenMessage,
  statusLabel,
  statusName,
  watchOnlyKey,
  END_REASON_NAMES,
  type AskState,
  type SessionRecordView,
  type Text,
} from "./rules";

/** How often the connection's statistics are sampled (and quality reported) while live. */
export const STATS_INTERVAL_MS = 1000;

interface InputStateModel {
  holder: string;
  policy: InputPolicy;
  restrictedTo: string;
  clipboardShared: boolean;
}

const DEFAULT_INPUT: InputStateModel = { holder: "", policy: InputPolicy.SOFT_LOCK, restrictedTo: "", clipboardShared: false };

interface Model {
  signal: SignalState;
  me: string | undefined;
  snapshot: SessionSnapshot | undefined;
  endReason: EndReason | undefined;
  reported: AbuseReason | undefined;
  refused: boolean;
  record: SessionRecordView | undefined;
  stream: MediaStream | undefined;
  everHadPicture: boolean;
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
  panel: "session" | "chat" | undefined;
  unread: number;
  ask: AskState;
  askPending: boolean;
  now: number;
  error: string;
  ending: boolean;
  chatAvailable: boolean;
  chat: ChatEntry[];
  chatError: string | undefined;
  files: FileTransferState;
  clipboardArrived: boolean;
  windowStreams: Map<string, MediaStream>;
  openWindows: readonly number[];
  actual: { width: number; height: number } | undefined;
  cursorTick: number;
}

function initialModel(): Model {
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
    volume: loadVolume(),
    recording: DEFAULT_RECORDING_STATE,
    recPhase: { kind: "idle" },
    recNote: undefined,
    released: false,
    recordingHeard: false,
    layout: readLayout(),
    panel: undefined,
    unread: 0,
    ask: NO_ASK,
    askPending: false,
    now: Date.now(),
    error: "",
    ending: false,
    chatAvailable: false,
    chat: [],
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

function canDecodeH264(): boolean {
  try {
    if (typeof RTCRtpReceiver === "undefined" || typeof RTCRtpReceiver.getCapabilities !== "function") return true;
    const caps = RTCRtpReceiver.getCapabilities("video");
    if (!caps) return true;
    return caps.codecs.some((c) => c.mimeType.toLowerCase() === "video/h264");
  } catch {
    return true;
  }
}

function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target instanceof HTMLTextAreaElement) return true;
  if (target instanceof HTMLInputElement) return !["checkbox", "radio", "button", "submit", "reset"].includes(target.type);
  return target.isContentEditable;
}

function keyRecord(e: KeyboardEvent | React.KeyboardEvent, metaHeld: boolean): KeyRecord {
  return {
    code: e.code,
    key: e.key,
    ctrlKey: e.ctrlKey,
    altKey: e.altKey,
    metaKey: e.metaKey || metaHeld,
    repeat: e.repeat,
    isComposing: "isComposing" in e ? Boolean((e as KeyboardEvent).isComposing) : false,
    getModifierState: (name) => e.getModifierState(name as "AltGraph"),
  };
}

export function SessionView({ sessionId }: { sessionId: string }) {
  const session = useSignedInSession();
  const navigate = useNavigate();
  const organization = session.organization;
  const personal = organization.kind === "personal";
  const mayControlRole = can(organization, "session.control");
  const mayEnd = can(organization, "session.create") || can(organization, "session.end_any");
  const bridge = useMemo(() => desktopBridgeObject(), []);
  const inSessionWindow = bridge !== undefined && isSessionWindow(bridge);

  const [model, setModel] = useState<Model>(() => ({ ...initialModel(), released: recordingReleased(sessionId) }));
  const ref = useRef(model);
  const update = useCallback((patch: Partial<Model> | ((m: Model) => Partial<Model>)) => {
    const next = { ...ref.current, ...(typeof patch === "function" ? patch(ref.current) : patch) };
    ref.current = next;
    setModel(next);
  }, []);

  const t = useCallback((text: Text | string | undefined): string => {
    if (text === undefined) return "";
    if (typeof text === "string") return catalogText(text);
    return text.twin ? personalTextFor(personal, text.key, text.vars) : catalogText(text.key, text.vars);
  }, [personal]);
  const tt = useCallback((key: string, vars?: Record<string, string | number>) => personalTextFor(personal, key, vars), [personal]);

  const videoRef = useRef<HTMLVideoElement>(null);
  const screenRef = useRef<HTMLDivElement>(null);
  const overlayRef = useRef<HTMLImageElement>(null);
  const shellRef = useRef<HTMLDivElement>(null);
  const iceRef = useRef<IceServer[]>([]);
  // Set once the page is being left: what the recorder says after that is not this page's to show.
  const left = useRef(false);
  const objects = useRef<{
    peer: ViewerPeer;
    input: ViewerInput;
    signal: SignalClient;
    previews: PreviewPictures;
    cursor: CursorModel;
    files: FileTransfers;
    clipboard: ClipboardSync;
    monitors: MonitorWindows;
    recorder: SessionRecorder;
  } | null>(null);
  const recordTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const cursorSent = useRef(false);
  const shapeArrived = useRef(false);
  const quality = useRef(new QualitySampler());
  const metaHeld = useRef(new Set<string>());

  // ---- derived ----
  const m = model;
  const customer = customerOf(m.snapshot);
  const me = participantOf(m.snapshot, m.me);
  const browserCustomer = customer?.customerClient === CustomerClient.BROWSER;
  const deviceSession = m.record !== undefined && Boolean(m.record.deviceId);
  const codeSession = m.record !== undefined && !m.record.deviceId;
  const everySession = m.record === undefined ? undefined : m.record.recordEverySession === true;
  const signedInReach = m.record?.deviceReach === "signed_in";
  const ended = m.endReason !== undefined;
  const live = m.stream !== undefined && m.peerState !== "failed" && m.peerState !== "closed";
  const heard = m.recordingHeard || browserCustomer;
  const held = holdApplies({
    live,
    ended,
    everySession,
    released: m.released,
    recordingOwn: m.recPhase.kind === "recording",
    heard,
    recordingAvailable: m.recording.available,
  });
  const approved = me?.status === ParticipantStatus.APPROVED;
  if (approved && me?.canView) quality.current.approved(Date.now());
  const canControl = me?.canControl === true;
  const mayControlNow = live && !held && m.inputOpen && !ended && canControl && mayControlRole;
  const filled = filledInForce(m.layout, { live, everHadPicture: m.everHadPicture, held, ended, refused: m.refused });
  const filledRef = useRef(filled);
  filledRef.current = filled;
  const nameOf = (id: string) => participantOf(m.snapshot, id)?.displayName || catalogText("view.someone");
  const currentDisplay = m.displays.list.find((d) => d.id === m.displays.current);
  const freeForAll = m.input.policy === InputPolicy.FREE_FOR_ALL;
  const switchingAllowed = maySwitch({
    held,
    approvedWithView: approved && me?.canView === true,
    freeForAll,
    holder: m.input.holder,
    me: m.me,
  });
  const lockText = switchingAllowed
    ? undefined
    : !freeForAll && m.input.holder !== "" && m.input.holder !== m.me
      ? catalogText("view.displayLocked", { name: nameOf(m.input.holder) })
      : catalogText("view.displayNotAllowed");
  const pickerShown = live && !ended && m.displays.list.length > 1;
  const previewsShown = m.previewsOpen && live && !ended && m.displays.list.length > 1 && !held;

  // ---- the session record ----
  const loadRecord = useCallback(() => {
    if (recordTimer.current !== undefined) clearTimeout(recordTimer.current);
    recordTimer.current = undefined;
    api.request<SessionRecordView>("GET", `/sessions/${encodeURIComponent(sessionId)}`).then(
      (record) => update({ record: record ?? {} }),
      () => {
        recordTimer.current = setTimeout(loadRecord, 3000);
      },
    );
  }, [sessionId, update]);

  // ---- the objects of this page ----
  useEffect(() => {
    const send = (payload: { case: "sdpAnswer" | "iceCandidate" | "checkCommitment"; value: string }) => {
      const target = customerOf(ref.current.snapshot);
      if (!target) return;
      signal.signal(target.participantId, payload);
    };
    const peer = new ViewerPeer({
      iceServers: () => iceRef.current,
      send,
      onStream: (stream) => {
        if (stream) {
          update({ stream, everHadPicture: true });
          loadRecord();
          return;
        }
        cursor.reset();
        cursorSent.current = false;
        shapeArrived.current = false;
        recorder.ended();
        input.setDisplay(0);
        previews.clear();
        update({ stream: undefined, ...pictureGone() });
      },
      onState: (state) => {
        update(state === "failed" || state === "closed" ? { peerState: state, pausedLocked: false } : { peerState: state });
      },
      onCheck: (check) => update({ check }),
      acceptsChannels: () => customerOf(ref.current.snapshot)?.customerClient !== CustomerClient.BROWSER,
      createPeer: (config) => {
        const relayOnly = personal && !(ref.current.record !== undefined && Boolean(ref.current.record.deviceId));
        return new RTCPeerConnection(relayOnly ? { ...config, iceTransportPolicy: "relay" } : config);
      },
      onControl: (event) => onControl(event),
      onSound: (stream) => update({ soundStream: stream }),
      onClipboard: (bytes) => clipboard.receive(bytes),
      onFiles: (bytes) => files.receive(bytes),
      // A new files channel (the computer's transport started again) starts a new engine there:
      // what was moving failed, and its offers are numbered afresh.
      onFilesOpen: () => files.reset(),
      onFilesDrain: () => void files.pump(),
      onPreview: (bytes) => previews.take(bytes),
      onPreviewsOpen: () => update({ previewsOpen: true }),
      onWindowTrack: (mid, stream) => update((cur) => ({ windowStreams: new Map(cur.windowStreams).set(mid, stream) })),
      onCursorShape: (shape) => {
        shapeArrived.current = true;
        cursor.shape(shape);
        update((cur) => ({ cursorTick: cur.cursorTick + 1 }));
        maybeDrawCursorHere();
      },
      onCursorAt: (at) => {
        cursor.place(at);
        update((cur) => ({ cursorTick: cur.cursorTick + 1 }));
      },
      onInputOpen: () => {
        input.reset();
        clipboard.reset();
        cursorSent.current = false;
        update({ inputOpen: true });
        maybeDrawCursorHere();
      },
      onInputClosed: () => {
        cursor.reset();
        cursorSent.current = false;
        update({ inputOpen: false });
      },
    });
    const input = new ViewerInput((label, bytes) => peer.sendInput(label, bytes));
    const files = new FileTransfers(
      { send: (bytes) => peer.sendInput("files", bytes), buffered: () => peer.buffered("files") },
      (state) => update({ files: state }),
    );
    const clipboard: ClipboardSync = new ClipboardSync({
      send: (bytes) => peer.sendInput("clipboard", bytes),
      clipboard: webClipboard(),
      hasFocus: () => document.hasFocus(),
      // `shared` is the sync's own, set by the computer's policy after each opening of the
      // input channel.
      accepts: (): boolean => clipboardGates(ref.current.snapshot, { ...ref.current.input, clipboardShared: clipboard.shared }, ref.current.me).accepts,
      sends: (): boolean => clipboardGates(ref.current.snapshot, { ...ref.current.input, clipboardShared: clipboard.shared }, ref.current.me).sends,
      written: () => update({ clipboardArrived: true }),
    });
    const previews = new PreviewPictures((map) => update({ previews: map }));
    const cursor = new CursorModel(rgbaDataUrl);
    const recorder = new SessionRecorder({
      ask: (on) => input.setRecording(on),
      show: (phase, note) => {
        // After the page was left its outcome goes to the console's frame, which is still there.
        if (left.current) {
          if (note) noteLeftRecording(RECORDING_NOTE_KEYS[note]);
          return;
        }
        update({ recPhase: phase, recNote: note });
      },
      makeRecorder: (stream, sink, format, onProgress, onFailed) => new RecordingWriter(stream, sink, format, onProgress, onFailed),
      steadied: (stream, mark) => {
        const video = videoRef.current;
        const size = recordingSize(ref.current.displays, video ?? undefined);
        return makeMarkedStream(stream, size, mark, (name) => catalogText("recording.markBy", { name }));
      },
      released: () => {
        releaseRecording(sessionId);
        update({ released: true });
      },
    });
    const monitors = new MonitorWindows();
    monitors.setInput(input);
    monitors.setOnClosed((display) => input.closeWindow(display));
    const unsubscribeMonitors = monitors.subscribe(() => update({ openWindows: monitors.getSnapshot() }));
    const maybeDrawCursorHere = () => {
      if (cursorSent.current || !ref.current.inputOpen || !shapeArrived.current) return;
      if (input.drawCursorHere()) cursorSent.current = true;
    };
    const onControl = (event: ControlEvent) => {
      const e = event.event;
      switch (e.case) {
        case "lease":
          update((cur) => ({ input: { ...cur.input, holder: e.value.holderParticipantId } }));
          break;
        case "policy":
          clipboard.setShared(e.value.clipboardShared);
          update((cur) => ({
            input: { ...cur.input, policy: e.value.policy, restrictedTo: e.value.restrictedToParticipantId, clipboardShared: e.value.clipboardShared },
          }));
          break;
        case "displays": {
          const next = displayListFrom(e.value);
          input.setDisplay(next.current);
          const previous = ref.current.displays.list.length > 0 ? ref.current.displays : undefined;
          const notice = switchNotice(previous, next, ref.current.me);
          update(notice ? { displays: next, notice } : { displays: next });
          break;
        }
        case "windows": {
          const windows = windowsStateFrom(e.value);
          const refusal = e.value.refused;
          monitors.tracks(new Set(windows.tracks.keys()));
          if (refusal && refusal.display > 0) monitors.close(refusal.display);
          update(
            refusal && refusal.display > 0
              ? { windows, windowNote: { key: windowRefusalKey(refusal.reason), vars: { id: refusal.display } } }
              : { windows },
          );
          break;
        }
        case "privacy":
          update((cur) => ({ privacy: privacyChanged(cur.privacy, privacyStateOf(e.value), cur.me) }));
          break;
        case "sound":
          update((cur) => ({ sound: soundChanged(cur.sound, soundStateOf(e.value)) }));
          break;
        case "recording": {
          const recording = recordingStateOf(e.value);
          update({ recording, recordingHeard: true });
          recorder.notice(recording, ref.current.stream);
          break;
        }
        case "paused":
          update({ pausedLocked: isPausedLocked(e.value) });
          break;
        default:
          break;
      }
    };
    const signal = new SignalClient({
      url: signalUrl(),
      sessionId,
      token: (force) => api.token(force),
      handlers: {
        state: (s) => update({ signal: s }),
        me: (id) => update({ me: id }),
        snapshot: (s) => {
          const mine = s.participants.find((p) => p.participantId === ref.current.me);
          const patch: Partial<Model> = { snapshot: s, policyError: undefined };
          if (mine?.canControl) {
            patch.askPending = false;
            if (ref.current.ask.yes || ref.current.ask.askedAt) patch.ask = NO_ASK;
          }
          update(patch);
        },
        controlAnswer: (a: ControlAnswer) => {
          const now = Date.now();
          const answer = { allowed: a.allowed, never: a.never, retryAfter: a.retryAfter };
          update((cur) => ({ askPending: false, now, ask: answered(cur.ask, answer, now) }));
        },
        iceServers: (list) => {
          iceRef.current = list;
          peer.setIceServers(list);
        },
        signal: (from, payload) => {
          if (from !== customerOf(ref.current.snapshot)?.participantId) return;
          if (payload.case === "sdpOffer") void peer.offer(payload.value);
          else if (payload.case === "checkRequest") void peer.checkRequest(payload.value);
          else if (payload.case === "iceCandidate") void peer.candidate(payload.value);
        },
        ended: (reason, reported) => {
          recorder.ended();
          update({ endReason: reason, reported });
          files.reset();
          peer.close();
        },
        refused: () => {
          recorder.ended();
          files.reset();
          peer.close();
          update({ refused: true });
          loadRecord();
        },
        chatAvailable: (b) => update({ chatAvailable: b }),
        chat: (message) => addChat((entries) => mergeChatMessage(entries, message, ref.current.me)),
        chatHistory: (list) => addChat((entries) => mergeChatHistory(entries, list, ref.current.me)),
        error: (_code, message) => {
          const cur = ref.current;
          const chatError = chatRefusal(message);
          if (cur.askPending && ASK_ERRORS.has(message)) update({ askPending: false, ask: { ...cur.ask, askedAt: 0 } });
          else if (chatError) update({ chat: removePending(cur.chat), chatError });
          else if (cur.policyPending) {
            update({ policyPending: false, policyError: message === "not_entitled" ? "view.policyNotInPlan" : "view.policyRefused" });
          }
        },
      },
    });
    // Chat lines from someone else count as unread while the filled layout hides the chat.
    const addChat = (merge: (entries: ChatEntry[]) => ChatEntry[]) => {
      update((cur) => {
        const chat = merge(cur.chat);
        const hidden = filledRef.current && cur.panel !== "chat";
        return { chat, unread: hidden ? cur.unread + newFromOthers(cur.chat, chat) : cur.unread };
      });
    };
    objects.current = { peer, input, signal, previews, cursor, files, clipboard, monitors, recorder };
    loadRecord();
    signal.start();
    const onWindowFocus = () => void clipboard.deliver();
    window.addEventListener("focus", onWindowFocus);
    return () => {
      window.removeEventListener("focus", onWindowFocus);
      unsubscribeMonitors();
      monitors.closeAll();
      left.current = true;
      recorder.ended();
      if (input.holding) input.releaseAll();
      signal.stop();
      peer.close();
      previews.clear();
      if (recordTimer.current !== undefined) clearTimeout(recordTimer.current);
      objects.current = null;
    };
    // one set of objects per page instance
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // ---- timers ----

  // The recording state counts as heard 5 s after the picture went live and connected.
  useEffect(() => {
    if (!live || m.peerState !== "connected" || m.recordingHeard) return;
    const timer = setTimeout(() => update({ recordingHeard: true }), 5000);
    return () => clearTimeout(timer);
  }, [live, m.peerState, m.stream, m.recordingHeard, update]);

  useEffect(() => {
    if (!m.notice) return;
    const timer = setTimeout(() => update({ notice: undefined }), 5000);
    return () => clearTimeout(timer);
  }, [m.notice, update]);

  const askState = askView(m.ask, m.now);
  useEffect(() => {
    if (askState.button !== "disabled") return;
    const timer = setInterval(() => update({ now: Date.now() }), 1000);
    return () => clearInterval(timer);
  }, [askState.button, update]);

  // Statistics while live.
  useEffect(() => {
    if (!live) {
      update({ stats: undefined });
      return;
    }
    let stopped = false;
    const poll = () => {
      const o = objects.current;
      if (!o || stopped) return;
      o.peer.stats().then(
        (stats) => {
          if (stopped) return;
          update({ stats });
          const report = stats ? quality.current.sample(stats, Date.now()) : undefined;
          if (report) o.signal.sendQuality(report);
        },
        () => undefined,
      );
    };
    poll();
    const timer = setInterval(poll, STATS_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [live, update]);

  // The desktop app's recordings folder and the every-session recording's own start.
  const startRecordingRef = useRef<() => void>(() => undefined);
  const desktopRecording = useDesktopRecording(bridge, {
    held,
    everySession,
    available: m.recording.available,
    inputOpen: m.inputOpen,
    idle: m.recPhase.kind === "idle",
    start: () => startRecordingRef.current(),
  });

  // ---- the picture ----
  useEffect(() => {
    const video = videoRef.current;
    if (!video) return;
    if (video.srcObject !== (m.stream ?? null)) {
      video.srcObject = m.stream ?? null;
      if (m.stream) video.play().catch(() => undefined);
    }
  }, [m.stream, held, filled]); // the layouts have a video element each

  // The sound is played and mixed into a recording only while the computer lets this technician hear it.
  const heardStream = allowedSoundStream(m.sound.state, m.soundStream);
  useEffect(() => {
    objects.current?.recorder.sound(heardStream);
  }, [heardStream]);

  // Previews wanted while the toggle is on, the area shown and the input channel open.
  const previewsWanted = m.previewsOn && previewsShown && m.inputOpen;
  useEffect(() => {
    const o = objects.current;
    if (!o || !m.inputOpen) return;
    o.input.setPreviews(previewsWanted);
  }, [previewsWanted, m.inputOpen]);

  // Monitor windows stay while the picture is live, shown and not recorded for every session.
  const windowsMayStay = live && !ended && !held && everySession !== true;
  useEffect(() => {
    const o = objects.current;
    if (!o || windowsMayStay) return;
    for (const id of o.monitors.displays()) o.input.closeWindow(id);
    o.monitors.closeAll();
  }, [windowsMayStay]);
  useEffect(() => {
    const o = objects.current;
    if (!o) return;
    o.monitors.setControl(mayControlNow, m.textMode);
    for (const id of m.openWindows) {
      const mid = m.windows.tracks.get(id);
      const stream = mid === undefined ? undefined : m.windowStreams.get(mid);
      const paused = m.windows.slow;
      o.monitors.show(id, {
        stream,
        paused,
        preview: m.previews.get(id)?.url,
        note: paused ? catalogText("view.windowPaused") : stream ? "" : catalogText("view.windowWaiting", { id }),
      });
    }
  });

  // ---- control: capturing, release and keyboard ----
  const stopCapture = useCallback(() => {
    screenRef.current?.blur();
  }, []);

  useEffect(() => {
    if (!mayControlNow && m.capturing) stopCapture();
  }, [mayControlNow, m.capturing, stopCapture]);

  useEffect(() => {
    if (!mayControlNow || ended || m.refused) {
      const nav = navigator as Navigator & { keyboard?: { unlock?(): void } };
      nav.keyboard?.unlock?.();
      if (bridge) void releaseKeyboard(bridge);
    }
    if ((ended || m.refused) && document.fullscreenElement) void document.exitFullscreen().catch(() => undefined);
  }, [mayControlNow, ended, m.refused, bridge]);

  useEffect(() => {
    if (!m.capturing) return;
    const onHidden = () => {
      if (document.hidden) objects.current?.input.releaseAll();
    };
    document.addEventListener("visibilitychange", onHidden);
    let stopNative: (() => void) | undefined;
    if (bridge) {
      const held = metaHeld.current;
      stopNative = keyboardCapture(bridge, (key) => {
        const input = objects.current?.input;
        if (!input) return;
        if (key.code === "MetaLeft" || key.code === "MetaRight") {
          if (key.down) held.add(key.code);
          else held.delete(key.code);
        }
        if (key.down) {
          input.keyDown(
            { code: key.code, key: "", ctrlKey: false, altKey: false, metaKey: false, repeat: false, isComposing: false, getModifierState: () => false },
            false,
          );
        } else input.keyUp({ code: key.code });
      });
    }
    return () => {
      document.removeEventListener("visibilitychange", onHidden);
      stopNative?.();
      metaHeld.current.clear();
    };
  }, [m.capturing, bridge]);

  // Wheel: a listener that may prevent the page from scrolling.
  useEffect(() => {
    const screen = screenRef.current;
    if (!screen) return;
    const onWheel = (e: WheelEvent) => {
      if (!ref.current.capturing) return;
      const pos = pointAt(e.clientX, e.clientY, true);
      e.preventDefault();
      if (!pos) return;
      objects.current?.input.scroll(wheelPixels(e.deltaX, e.deltaMode), wheelPixels(e.deltaY, e.deltaMode), pos);
    };
    screen.addEventListener("wheel", onWheel, { passive: false });
    return () => screen.removeEventListener("wheel", onWheel);
  });

  const pointAt = (clientX: number, clientY: number, clamp: boolean) => {
    const video = videoRef.current;
    if (!video) return undefined;
    const r = video.getBoundingClientRect();
    return picturePosition({ left: r.left, top: r.top, width: r.width, height: r.height }, video.videoWidth, video.videoHeight, clientX, clientY, clamp);
  };

  // Ctrl+Alt+digit switches displays anywhere but in text fields.
  const displaysRef = useRef({ list: m.displays, allowed: switchingAllowed, offered: pickerShown });
  displaysRef.current = { list: m.displays, allowed: switchingAllowed, offered: pickerShown };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const { list, allowed, offered } = displaysRef.current;
      if (!offered || !e.ctrlKey || !e.altKey || e.shiftKey || e.metaKey || e.getModifierState("AltGraph")) return;
      const match = /^Digit([1-9])$/.exec(e.code);
      if (!match) return;
      const target = list.list[Number(match[1]) - 1];
      if (!target || isTextField(e.target)) return;
      e.preventDefault();
      e.stopPropagation();
      if (!e.repeat && allowed && target.id !== list.current) objects.current?.input.selectDisplay(target.id);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  // The clipboard's focus hook and the before-unload guard.
  const recordingMe = m.me !== undefined && m.recording.recorders.includes(m.me);
  const incomingMoving = m.files.transfers.some((row) => row.incoming && row.state === "moving");
  const guardLeaving = recordingMe || incomingMoving;
  useEffect(() => {
    // A recording still being written holds the page too, so closing it never cuts the file.
    const guard = (e: BeforeUnloadEvent) => {
      if (!guardLeaving && !objects.current?.recorder.busy()) return;
      e.preventDefault();
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", guard);
    return () => window.removeEventListener("beforeunload", guard);
  }, [guardLeaving]);

  // Desktop notifications.
  const tracker = useRef(new NotifyTracker());
  const customerOnline = customer?.online === true;
  useEffect(() => {
    if (!bridge || !m.snapshot) return;
    for (const alert of tracker.current.update({ customerOnline, ended, focused: document.hasFocus() })) void notifyAlert(bridge, alert);
  }, [bridge, m.snapshot !== undefined, customerOnline, ended]); // eslint-disable-line react-hooks/exhaustive-deps

  // The filled layout takes the whole window: the rest of the page is inert.
  useEffect(() => {
    if (!filled) {
      if (document.fullscreenElement && document.fullscreenElement === shellRef.current) void document.exitFullscreen().catch(() => undefined);
      return;
    }
    const root = document.documentElement;
    root.classList.add("viewer-filled");
    const made: Element[] = [];
    for (let node: Element | null = shellRef.current; node && node !== document.body; node = node.parentElement) {
      const parent: Element | null = node.parentElement;
      if (!parent) break;
      for (const sibling of Array.from(parent.children)) {
        if (sibling !== node && !sibling.hasAttribute("inert")) {
          sibling.setAttribute("inert", "");
          made.push(sibling);
        }
      }
    }
    return () => {
      root.classList.remove("viewer-filled");
      for (const el of made) el.removeAttribute("inert");
    };
  }, [filled]);

  // The cursor overlay follows resizes and the stage's scrolling.
  const [, setResized] = useState(0);
  useEffect(() => {
    const onResize = () => setResized((n) => n + 1);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  // Focus follows the panels and the bar: a closed panel returns it to its toggle,
  // hiding the bar moves it to the show button and showing it back to the hide button.
  const lastPanel = useRef<Model["panel"]>(undefined);
  useEffect(() => {
    const was = lastPanel.current;
    lastPanel.current = m.panel;
    if (was !== undefined && m.panel === undefined) document.getElementById(`viewer-toggle-${was}`)?.focus();
  }, [m.panel]);
  const lastBar = useRef(m.layout.bar);
  useEffect(() => {
    if (lastBar.current === m.layout.bar) return;
    lastBar.current = m.layout.bar;
    const target = m.layout.bar === "hidden" ? "viewer-show-bar" : "viewer-hide-bar";
    document.getElementById(target)?.focus();
  }, [m.layout.bar]);

  const setLayout = (patch: Partial<ViewerLayout>) => {
    const layout = { ...ref.current.layout, ...patch };
    writeLayout(layout);
    update({ layout });
  };

  // ---- actions ----
  const focusScreen = () => screenRef.current?.focus();

  const leave = () => {
    const cur = ref.current;
    const question = leaveConfirmation({
      ended,
      refused: cur.refused,
      codeSession,
      otherTechnicianOnline: (cur.snapshot?.participants ?? []).some(
        (p) => p.kind === ParticipantKind.TECHNICIAN && p.participantId !== cur.me && p.online,
      ),
      hasCustomer: customer !== undefined,
      mayEnd,
    });
    if (question && !window.confirm(tt(question))) return;
    objects.current?.signal.stop();
    if (inSessionWindow && bridge) void closeWindow(bridge);
    else navigate("/sessions");
  };

  const end = async () => {
    if (!window.confirm(catalogText("sessions.confirmEnd"))) return;
    update({ ending: true, error: "" });
    try {
      await api.request("POST", `/sessions/${encodeURIComponent(sessionId)}/end`);
    } catch (e) {
      update({ error: apiErrorText(e, personal) });
    } finally {
      update({ ending: false });
    }
  };

  const askForControl = () => {
    if (objects.current?.signal.askForControl()) {
      const now = Date.now();
      update((cur) => ({ askPending: true, now, ask: asked(cur.ask, now) }));
    }
  };

  const setShared = (on: boolean) => {
    update({ policyPending: true, policyError: undefined });
    objects.current?.signal.setInputPolicy(on ? InputPolicy.FREE_FOR_ALL : InputPolicy.SOFT_LOCK);
  };

  const fullscreen = async () => {
    const target = filled ? shellRef.current : screenRef.current;
    if (!target) return;
    try {
      await target.requestFullscreen();
    } catch {
      return;
    }
    if (mayControlNow) {
      focusScreen();
      const nav = navigator as Navigator & { keyboard?: { lock?(): Promise<void> } };
      nav.keyboard?.lock?.().catch(() => undefined);
    }
  };

  const selectDisplay = (id: number) => {
    if (switchingAllowed && id !== m.displays.current) objects.current?.input.selectDisplay(id);
  };

  // ---- the screen element's input ----
  const screenHandlers = mayControlNow
    ? {
        onPointerDown: (e: React.PointerEvent<HTMLDivElement>) => {
          const pos = pointAt(e.clientX, e.clientY, false);
          if (!pos) return;
          const button = buttonOf(e.button);
          e.preventDefault();
          focusScreen();
          try {
            e.currentTarget.setPointerCapture(e.pointerId);
          } catch {
            // a pointer that cannot be captured still presses
          }
          if (button !== undefined) objects.current?.input.button(button, true, pos);
        },
        onPointerUp: (e: React.PointerEvent<HTMLDivElement>) => {
          const pos = pointAt(e.clientX, e.clientY, true);
          const button = buttonOf(e.button);
          if (pos && button !== undefined) objects.current?.input.button(button, false, pos);
        },
        onPointerCancel: () => {
          const input = objects.current?.input;
          if (input?.holding) input.releaseAll();
        },
        onPointerMove: (e: React.PointerEvent<HTMLDivElement>) => {
          if (!ref.current.capturing) return;
          const pos = pointAt(e.clientX, e.clientY, false);
          if (pos) objects.current?.input.move(pos);
        },
        onContextMenu: (e: React.MouseEvent) => e.preventDefault(),
        onKeyDown: (e: React.KeyboardEvent<HTMLDivElement>) => {
          if (!ref.current.capturing) return;
          if (e.code === "KeyQ" && e.ctrlKey && e.altKey && e.shiftKey) {
            e.preventDefault();
            stopCapture();
            return;
          }
          if (objects.current?.input.keyDown(keyRecord(e.nativeEvent, metaHeld.current.size > 0), ref.current.textMode)) e.preventDefault();
        },
        onKeyUp: (e: React.KeyboardEvent<HTMLDivElement>) => {
          if (!ref.current.capturing) return;
          if (objects.current?.input.keyUp({ code: e.code })) e.preventDefault();
        },
      }
    : { onContextMenu: undefined };

  const onScreenFocus = () => {
    if (mayControlNow) update({ capturing: true });
    void objects.current?.clipboard.focused();
  };
  const onScreenBlur = () => {
    if (!ref.current.capturing) return;
    update({ capturing: false });
    objects.current?.input.releaseAll();
  };

  // ---- pieces ----
  const message = screenMessage({
    refused: m.refused,
    record: m.record,
    endReason: m.endReason,
    reported: m.reported,
    signal: m.signal,
    snapshot: m.snapshot,
    me: m.me,
    canDecodeH264: canDecodeH264(),
    peerState: m.peerState,
    live,
    deviceSession,
    joinUrl: api.webOrigin(),
    personal,
  });

  const watch = {
    live,
    held,
    ended,
    approved,
    browserCustomer,
    mayControlRole,
    canControl,
    deviceSession,
    codeSession,
    personal,
  };
  const watchKey = watchOnlyKey(watch);
  const offerAsk = askOffered(watch);
  const stateText = mayControlNow
    ? inputStateText(
        {
          holder: m.input.holder,
          policy: m.input.policy === InputPolicy.FREE_FOR_ALL ? "FREE_FOR_ALL" : m.input.policy === InputPolicy.SOFT_LOCK ? "SOFT_LOCK" : "OTHER",
          restrictedTo: m.input.restrictedTo,
          me: m.me,
          capturing: m.capturing,
        },
        nameOf,
      )
    : undefined;
  const status = statusLabel(m.snapshot?.status, ended, personal);
  const statusKey = statusName(m.snapshot?.status, ended);
  const leaveHelp = ended || m.refused ? undefined : deviceSession ? tt("view.leaveHelpDevice") : codeSession ? catalogText(mayEnd ? "view.leaveHelp" : "view.leaveHelpNoEnd") : undefined;
  const knownRecordEnd = m.refused && m.record?.status === "ended" && m.record.endedReason !== undefined && END_REASON_NAMES.has(m.record.endedReason);
  const afterEnd = (ended || knownRecordEnd) && m.reported === undefined && codeSession && can(organization, "session.create");
  const reduced = pictureReduced(m.stats, currentDisplay);

  const cursor = objects.current?.cursor;
  const controllingNow = m.capturing && mayControlNow;
  const videoCursor = cursor ? cursor.cssCursor(controllingNow) : "";
  let overlay: { left: number; top: number; width: number; height: number; url: string } | undefined;
  if (cursor && cursor.overlayShown(controllingNow) && videoRef.current && live && !held) {
    const video = videoRef.current;
    const r = video.getBoundingClientRect();
    const picture = shownPicture({ left: r.left, top: r.top, width: r.width, height: r.height }, video.videoWidth, video.videoHeight);
    const s = cursor.state;
    if (picture && s.shape && s.position) {
      overlay = { ...overlayPlace(picture, s.position, s.shape, currentDisplay?.width ?? 0, video.videoWidth), url: s.shape.url };
    }
  }

  const noticeText = m.notice
    ? m.notice.by
      ? catalogText("view.displaySwitchedBy", { name: nameOf(m.notice.by), id: m.notice.id })
      : catalogText("view.displaySwitched", { id: m.notice.id })
    : undefined;

  const o = objects.current;
  const filesBlock = held ? null : (
    <FileTransfersList
      state={m.files}
      onSend={(file) => o?.files.send(file, file.name)}
      onSave={(key) => void o?.files.accept(key, chooseFileSink)}
      onDecline={(key) => o?.files.decline(key)}
      onCancel={(key) => o?.files.cancel(key)}
    />
  );
  const fileWaiting = m.files.transfers.some((row) => row.incoming && row.state === "asking");
  const access = chatAccess({ over: ended || m.refused, available: m.chatAvailable, approved, pending: me?.status === ParticipantStatus.PENDING });
  const chatBlock = (
    <ChatPanel
      entries={m.chat}
      access={access}
      error={m.chatError}
      onSend={(typed) => {
        const signal = objects.current?.signal;
        if (!signal) return;
        const result = sendChatLine(ref.current.chat, typed, access, session.user.displayName, signal);
        update({ chat: result.entries, chatError: result.error });
      }}
    />
  );

  // Recording, privacy screen and sound, withheld while the picture is held.
  const startRecording = () => {
    const recorder = objects.current?.recorder;
    if (!recorder) return;
    void beginRecording({
      recorder,
      organization: organizationOf(api),
      ...(bridge
        ? { createDesktopSink: desktopRecordingSink(bridge), ...desktopRecording.sinkOptions }
        : {}),
      who: session.user.displayName,
      computer: customer?.displayName ?? "",
      noMark: () => update({ recNote: "noMark" }),
    });
  };
  startRecordingRef.current = startRecording;
  const supported = desktopRecording.supported;
  const folderControls = desktopRecording.controls;
  const others = m.recording.recorders.filter((id) => id !== m.me).map(nameOf);
  const setSound = (on: boolean) => objects.current?.input.setSound(on) ?? false;
  const featurePanels =
    live && !held && !ended ? (
      <>
        {recordingPanelShown({ phase: m.recPhase, note: m.recNote, available: m.recording.available, others }) && (
          <RecordingPanel
            phase={m.recPhase}
            note={m.recNote}
            available={m.recording.available}
            supported={supported}
            others={others}
            onRecord={startRecording}
            onStop={() => objects.current?.recorder.stop()}
            {...(folderControls ? { folder: folderControls } : {})}
          />
        )}
        {privacyPanelShown(m.privacy) && (
          <PrivacyPanel
            view={m.privacy}
            me={m.me}
            nameOf={nameOf}
            onHide={() => update((cur) => ({ privacy: setPrivacyScreen(cur.privacy, true, (on) => objects.current?.input.setPrivacy(on) ?? false) }))}
            onShow={() => update((cur) => ({ privacy: setPrivacyScreen(cur.privacy, false, (on) => objects.current?.input.setPrivacy(on) ?? false) }))}
          />
        )}
        {soundPanelShown(m.sound, m.me) && (
          <SoundPanel
            view={m.sound}
            me={m.me}
            nameOf={nameOf}
            muted={m.muted}
            volume={m.volume}
            onHear={() => update((cur) => ({ sound: hearSound(cur.sound, setSound) }))}
            onStop={() => update((cur) => ({ sound: stopSound(cur.sound, setSound) }))}
            onMuted={(muted) => update({ muted })}
            onVolume={(volume) => {
              storeVolume(volume);
              update({ volume });
            }}
          />
        )}
      </>
    ) : null;

  const screen = (
    <div
      ref={screenRef}
      onDragOver={(e) => {
        if (m.files.allowed && !held) e.preventDefault();
      }}
      onDrop={(e) => {
        if (!m.files.allowed || held) return;
        e.preventDefault();
        for (const file of Array.from(e.dataTransfer.files)) o?.files.send(file, file.name);
      }}
      className={`screen${m.capturing ? " capturing" : ""}`}
      role={mayControlNow ? "application" : "region"}
      aria-label={tt("view.screen")}
      tabIndex={mayControlNow ? 0 : undefined}
      onFocus={onScreenFocus}
      onBlur={onScreenBlur}
      {...screenHandlers}
    >
      <video
        ref={videoRef}
        onLoadedData={() => quality.current.firstFrameAt(Date.now())}
        autoPlay
        muted
        playsInline
        hidden={!(live && !held)}
        style={videoCursor ? { cursor: videoCursor } : undefined}
        onLoadedMetadata={(e) => {
          const v = e.currentTarget;
          update({ actual: actualSize(v.videoWidth, v.videoHeight, window.devicePixelRatio) });
        }}
        onResize={(e) => {
          const v = e.currentTarget;
          update({ actual: actualSize(v.videoWidth, v.videoHeight, window.devicePixelRatio) });
        }}
      />
      <SoundOutput stream={held ? undefined : heardStream} muted={m.muted} volume={m.volume} />
      {overlay && (
        <img
          ref={overlayRef}
          className="pointer"
          alt=""
          src={overlay.url}
          style={{ left: overlay.left, top: overlay.top, width: overlay.width, height: overlay.height }}
        />
      )}
      {held && (
        <RecordingHoldPanel
          ready={everySession !== undefined && heard}
          asking={m.recPhase.kind === "asking"}
          supported={supported}
          onChoose={startRecording}
        />
      )}
      {message && (
        <p className="screen-message" role="status">
          {t(message)}
        </p>
      )}
      {!filled && noticeText && <p className="screen-notice">{noticeText}</p>}
    </div>
  );

  const picker = pickerShown ? (
    <div className="display-bar">
      <div className="display-picker" role="group" aria-label={catalogText("view.displays")}>
        {m.displays.list.map((d, i) => (
          <button
            key={d.id}
            type="button"
            aria-pressed={d.id === m.displays.current}
            aria-keyshortcuts={`Control+Alt+${i + 1}`}
            title={lockText ?? `Ctrl+Alt+${i + 1}`}
            disabled={!switchingAllowed}
            onClick={() => selectDisplay(d.id)}
          >
            {catalogText(d.primary ? "view.displayMain" : "view.display", { id: d.id })}
          </button>
        ))}
      </div>
      <span className="display-hint">{lockText ?? catalogText("view.displayShortcut", { last: m.displays.list.length })}</span>
    </div>
  ) : null;

  const windowsOffered = previewsShown && m.inputOpen && m.windows.available && !m.windows.slow && everySession !== true;
  const openWindow = (id: number) => {
    const o = objects.current;
    if (!o) return;
    if (o.monitors.open(id, catalogText("view.windowTitle", { id }))) {
      update({ windowNote: undefined });
      o.input.openWindow(id);
    } else update({ windowNote: { key: "view.windowBlocked" } });
  };
  const previews = previewsShown ? (
    <section className="display-previews" aria-label={catalogText("view.previews")}>
      <button type="button" onClick={() => update((cur) => ({ previewsOn: !cur.previewsOn }))}>
        {catalogText(m.previewsOn ? "view.previewsHide" : "view.previewsShow")}
      </button>
      {m.previewsOn && (
        <ul>
          {m.displays.list
            .filter((d) => d.id !== m.displays.current)
            .slice(0, 4)
            .map((d) => {
              const p = m.previews.get(d.id);
              return (
                <li key={d.id}>
                  <button
                    type="button"
                    aria-label={catalogText(d.primary ? "view.previewOfMain" : "view.previewOf", { id: d.id })}
                    title={lockText ?? undefined}
                    disabled={!switchingAllowed}
                    onClick={() => selectDisplay(d.id)}
                  >
                    {p ? <img src={p.url} width={p.width} height={p.height} alt="" /> : <span className="preview-waiting">{catalogText("view.previewWaiting")}</span>}
                  </button>
                  <span>{catalogText(d.primary ? "view.displayMain" : "view.display", { id: d.id })}</span>
                  {windowsOffered && (
                    <button
                      type="button"
                      aria-label={catalogText("view.openWindowOf", { id: d.id })}
                      aria-pressed={m.openWindows.includes(d.id)}
                      onClick={() => openWindow(d.id)}
                    >
                      {catalogText("view.openWindow")}
                    </button>
                  )}
                </li>
              );
            })}
        </ul>
      )}
      {m.windows.available && everySession === true && <p>{catalogText("view.windowsRecorded")}</p>}
      {m.windows.available && everySession !== true && m.windows.slow && <p>{catalogText("view.windowsSlow")}</p>}
      {m.windowNote && <p role="status">{t(m.windowNote)}</p>}
    </section>
  ) : null;

  const checkBlock =
    live && m.check.state !== "pending" ? (
      <div className="check-code">
        {m.check.state === "code" ? (
          <>
            <strong data-code={m.check.code}>{catalogText("view.checkCode", { code: spacedCode(m.check.code) })}</strong>
            <span>{tt("view.checkHelp")}</span>
          </>
        ) : (
          <span>{tt("view.noCheckCode")}</span>
        )}
        {m.check.renewed && <span>{tt("view.checkRenewed")}</span>}
      </div>
    ) : null;

  const dash = (v: number | string | undefined) => (v === undefined || v === "" ? "–" : v);
  const statsBlock =
    live && m.stats ? (
      <details className="screen-stats">
        <summary>{catalogText("view.stats")}</summary>
        <p>
          {catalogText("view.statsLine", {
            codec: dash(m.stats.codec),
            width: m.stats.width,
            height: m.stats.height,
            fps: m.stats.fps,
            kbps: m.stats.kbps,
          })}
        </p>
        <p>
          {catalogText("view.statsNet", {
            rtt: dash(m.stats.rttMs),
            lost: m.stats.packetsLost,
            freezes: m.stats.freezes,
            buffer: dash(m.stats.jitterBufferMs),
            decoder: dash(m.stats.decoder),
            candidate: dash(m.stats.candidate),
          })}
        </p>
      </details>
    ) : null;

  const askBlock =
    offerAsk ? (
      <div className="ask-control">
        {askState.button !== "hidden" && (
          <button type="button" disabled={askState.button === "disabled"} onClick={askForControl}>
            {catalogText("view.askControl")}
          </button>
        )}
        {askState.note && <span>{t(askState.note)}</span>}
      </div>
    ) : null;

  const controlButton = mayControlNow ? (
    <button type="button" disabled={m.capturing} onClick={focusScreen}>
      {catalogText("view.control")}
    </button>
  ) : null;
  const fullscreenButton = (
    <button type="button" onClick={() => void fullscreen()}>
      {catalogText("view.fullscreen")}
    </button>
  );

  const inputExtras = mayControlNow ? (
    <>
      <label>
        <input type="checkbox" checked={m.textMode} onChange={(e) => update({ textMode: e.currentTarget.checked })} /> {tt("view.textMode")}
      </label>
      <label>
        <input type="checkbox" checked={m.snapshot?.inputPolicy === InputPolicy.FREE_FOR_ALL} onChange={(e) => setShared(e.currentTarget.checked)} />{" "}
        {catalogText("view.sharedPolicy")}
      </label>
      {m.input.clipboardShared && <p>{tt("view.clipboardShared")}</p>}
      {m.clipboardArrived && <p>{tt("view.clipboardArrived")}</p>}
      {m.policyError && <p role="alert">{catalogText(m.policyError)}</p>}
    </>
  ) : null;

  const inputBar = (
    <div className="input-bar">
      {stateText && <p className="input-state">{t(stateText)}</p>}
      {!stateText && watchKey && <p className="input-state">{tt(watchKey)}</p>}
      {askBlock}
      {controlButton}
      {live && !held && !ended && fullscreenButton}
      {inputExtras}
    </div>
  );

  const endButton =
    !ended && mayEnd ? (
      <button type="button" className="danger" disabled={m.ending} onClick={() => void end()}>
        {catalogText("view.end")}
      </button>
    ) : null;
  const leaveButton = (
    <button type="button" title={leaveHelp} onClick={leave}>
      {catalogText("view.leave")}
    </button>
  );

  const afterEndBlock = afterEnd ? (
    <div className="after-end">
      <p>{catalogText("view.endedNext")}</p>
      {!inSessionWindow && (
        <button type="button" onClick={() => navigate("/sessions", { state: { start: true } })}>
          {catalogText("view.startAgain")}
        </button>
      )}
    </div>
  ) : null;

  const participants = (
    <section className="participants" aria-label={catalogText("sessions.participants")}>
      <h2>{catalogText("sessions.participants")}</h2>
      <h3>{tt("view.customer")}</h3>
      <p>
        {customer ? customer.displayName || tt("view.customer") : catalogText("view.notJoined")}
        {customer && !customer.online && ` (${catalogText("view.offline")})`}
      </p>
      {browserCustomer && <p>{tt("view.browserCustomer")}</p>}
      <h3>{catalogText("view.technicians")}</h3>
      <ul>
        {(m.snapshot?.participants ?? [])
          .filter((p) => p.kind === ParticipantKind.TECHNICIAN)
          .map((p) => {
            const mine = p.participantId === m.me;
            const right =
              p.status === ParticipantStatus.PENDING
                ? "view.pending"
                : p.canControl && (!mine || mayControlRole)
                  ? "view.mayControl"
                  : p.canView
                    ? "view.mayView"
                    : undefined;
            return (
              <li key={p.participantId}>
                {p.displayName || catalogText("view.someone")}
                {mine && ` ${catalogText("view.you")}`}
                {right && ` · ${catalogText(right)}`}
                {!p.online && ` (${catalogText("view.offline")})`}
              </li>
            );
          })}
      </ul>
    </section>
  );

  const errorLine = m.error ? (
    <p className="error" role="alert">
      {m.error}
    </p>
  ) : null;

  const title = m.snapshot?.organizationName ? `${catalogText("view.title")}: ${m.snapshot.organizationName}` : catalogText("view.title");

  if (filled) {
    const hidden = m.layout.bar === "hidden";
    const anyRecording = m.recording.recorders.length > 0;
    return (
      <div ref={shellRef} className="viewer-shell">
        {!hidden && (
          <div className="viewer-toolbar" role="toolbar" aria-label={catalogText("viewer.toolbar")}>
            <span className="viewer-who">
              {(customer?.displayName || tt("view.customer")) + (status ? ` · ${status}` : "")}
            </span>
            {controlButton}
            <span className="viewer-sizes" role="group" aria-label={catalogText("viewer.size")}>
              <button type="button" aria-pressed={m.layout.size === "fit"} onClick={() => setLayout({ size: "fit" })}>
                {catalogText("viewer.fit")}
              </button>
              <button type="button" aria-pressed={m.layout.size === "actual"} onClick={() => setLayout({ size: "actual" })}>
                {catalogText("viewer.actual")}
              </button>
            </span>
            {picker}
            <PanelToggle panel="session" open={m.panel} onToggle={(p) => update({ panel: p })}>
              {catalogText("viewer.session")}
            </PanelToggle>
            <PanelToggle panel="chat" open={m.panel} onToggle={(p) => update({ panel: p, unread: p === "chat" ? 0 : m.unread })}>
              {m.unread > 0 ? catalogText("viewer.chatUnread", { count: m.unread }) : catalogText("viewer.chat")}
            </PanelToggle>
            {fullscreenButton}
            <button type="button" id="viewer-hide-bar" onClick={() => setLayout({ bar: "hidden" })}>
              {catalogText("viewer.hideBar")}
            </button>
            <button type="button" onClick={() => setLayout({ layout: "page" })}>
              {catalogText("viewer.normal")}
            </button>
            {leaveButton}
            {endButton}
          </div>
        )}
        <div className="viewer-strip">
          {errorLine}
          <div className="viewer-announce" role="status">
            {hidden && statusKey !== "active" && status && <span className="viewer-chip">{status}</span>}
            {hidden && m.unread > 0 && <span className="viewer-chip">{catalogText("viewer.chatWaiting")}</span>}
            {noticeText && <span className="viewer-chip">{noticeText}</span>}
            {fileWaiting && <span className="viewer-chip">{catalogText(hidden ? "viewer.fileWaitingHidden" : "viewer.fileWaiting")}</span>}
            {m.pausedLocked && <span className="viewer-chip">{catalogText("viewer.locked")}</span>}
          </div>
          {stateText && <span className="viewer-chip input-state">{t(stateText)}</span>}
          {!stateText && watchKey && <span className="viewer-chip input-state">{tt(watchKey)}</span>}
          {askBlock}
          {m.privacy.state.on && <span className="viewer-chip">{catalogText("viewer.privacyOn")}</span>}
          {anyRecording && <span className="viewer-chip">{catalogText("viewer.recordingOn")}</span>}
          {m.sound.state.listeners.length > 0 && <span className="viewer-chip">{catalogText("viewer.soundOn")}</span>}
          {browserCustomer && <span className="viewer-chip">{catalogText("viewer.viewOnly")}</span>}
          {signedInReach && <span className="viewer-chip">{catalogText("view.signedInReach")}</span>}
          {reduced && <span className="viewer-chip picture-reduced">{catalogText("view.pictureReduced")}</span>}
          {checkBlock}
        </div>
        <div className={`viewer-stage${m.layout.size === "actual" ? " actual" : ""}`} onScroll={() => setResized((n) => n + 1)}>
          <div
            className="viewer-stage-picture"
            style={m.layout.size === "actual" && m.actual ? { width: m.actual.width, height: m.actual.height } : undefined}
          >
            {screen}
          </div>
          {hidden && (
            <button type="button" id="viewer-show-bar" className="viewer-show-bar" aria-label={catalogText(m.unread > 0 ? "viewer.showBarUnreadLabel" : "viewer.showBarLabel", { count: m.unread })} onClick={() => setLayout({ bar: "shown" })}>
              {m.unread > 0 ? catalogText("viewer.showBarUnread", { count: m.unread }) : catalogText("viewer.showBar")}
            </button>
          )}
          <SidePanel open={m.panel === "session"} title={catalogText("viewer.session")} closeLabel={catalogText("viewer.closeSession")} onClose={() => update({ panel: undefined })}>
            {inputBar}
            {previews}
            {featurePanels}
            {statsBlock}
            {participants}
            {filesBlock}
          </SidePanel>
          <SidePanel open={m.panel === "chat"} title={catalogText("viewer.chat")} closeLabel={catalogText("viewer.closeChat")} onClose={() => update({ panel: undefined })}>
            {chatBlock}
          </SidePanel>
        </div>
      </div>
    );
  }

  return (
    <div ref={shellRef} className="viewer-page">
      <Card title={title}>
        <div className="viewer-page-head">
          {!inSessionWindow && <Link to="/sessions">{catalogText("view.back")}</Link>}
          {status && <span className="viewer-status">{status}</span>}
          {live && !held && !ended && (
            <button type="button" onClick={() => setLayout({ layout: "filled" })}>
              {catalogText("viewer.fill")}
            </button>
          )}
        </div>
        {errorLine}
        {signedInReach && <p className="notice">{catalogText("view.signedInReach")}</p>}
        <div className="viewer-page-screen">{screen}</div>
        {!ended && inputBar}
        {!ended && picker}
        {!ended && previews}
        {featurePanels}
        {reduced && <p className="picture-reduced">{catalogText("view.pictureReduced")}</p>}
        {checkBlock}
        {statsBlock}
        {afterEndBlock}
        <div className="viewer-actions">
          {leaveButton}
          {endButton}
        </div>
        {leaveHelp && <p className="hint">{leaveHelp}</p>}
        {participants}
        {filesBlock}
        {chatBlock}
      </Card>
    </div>
  );
}

function PanelToggle({
  panel,
  open,
  onToggle,
  children,
}: {
  panel: "session" | "chat";
  open: "session" | "chat" | undefined;
  onToggle(p: "session" | "chat" | undefined): void;
  children: ReactNode;
}) {
  const id = `viewer-toggle-${panel}`;
  return (
    <button type="button" id={id} aria-expanded={open === panel} onClick={() => onToggle(open === panel ? undefined : panel)}>
      {children}
    </button>
  );
}

function SidePanel({
  open,
  title,
  closeLabel,
  onClose,
  children,
}: {
  open: boolean;
  title: string;
  closeLabel: string;
  onClose(): void;
  children: ReactNode;
}) {
  const closeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (open) closeRef.current?.focus();
  }, [open]);
  return (
    <aside
      className={`viewer-panel${open ? " open" : ""}`}
      hidden={!open}
      aria-label={title}
      onKeyDown={(e) => {
        if (e.key === "Escape" && !e.nativeEvent.isComposing) {
          e.stopPropagation();
          onClose();
        }
      }}
    >
      <div className="viewer-panel-head">
        <h2>{title}</h2>
        <button ref={closeRef} type="button" aria-label={closeLabel} onClick={onClose}>
          {catalogText("viewer.close")}
        </button>
      </div>
      {open && children}
    </aside>
  );
}


// The computer's sound, played while it arrives.
function SoundOutput({ stream, muted, volume }: { stream: MediaStream | undefined; muted: boolean; volume: number }) {
  const audio = useRef<HTMLAudioElement>(null);
  useEffect(() => {
    const el = audio.current;
    if (!el) return;
    if (el.srcObject !== (stream ?? null)) {
      el.srcObject = stream ?? null;
      if (stream) el.play().catch(() => undefined);
    }
    el.muted = muted;
    el.volume = Math.min(1, Math.max(0, volume));
  }, [stream, muted, volume]);
  return <audio ref={audio} hidden />;
}
