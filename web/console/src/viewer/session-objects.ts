// The objects of one session page (signalling, peer, input, files, clipboard, previews, cursor,
// monitor windows, recorder), made once when the page opens and ended when it closes. What they
// learn goes to the store as actions; what they need to know they read from it.
import { useLayoutEffect, useRef, type RefObject } from "react";

import { api } from "../api/client";
import { catalogText } from "../catalog/index";
import { CustomerClient, type ControlEvent, type IceServer } from "../proto";
import { noteLeftRecording } from "../shell/left-recording";
import { SignalClient } from "../signal/client";
import { signalUrl } from "../signal/url";
import { ClipboardSync, webClipboard } from "./clipboard";
import { CursorModel, PreviewPictures, rgbaDataUrl } from "./displays";
import { ViewerInput } from "./input";
import { MonitorWindows } from "./monitor-windows";
import { ViewerPeer } from "./peer";
import { RECORDING_NOTE_KEYS, RecordingWriter, releaseRecording, SessionRecorder } from "./recorder";
import { makeMarkedStream } from "./recorder-marked";
import { clipboardGates, customerOf, recordingSize, type SessionRecordView } from "./rules";
import type { SessionElements, SessionObjects } from "./session-context";
import type { SessionStore } from "./session-state";
import { FileTransfers } from "./transfers";

export interface ObjectsDeps {
  store: SessionStore;
  sessionId: string;
  personal: boolean;
  elements: SessionElements;
}

/** Makes the page's objects once and ends them when the page goes; `objects` holds them meanwhile. */
export function useSessionObjects(deps: ObjectsDeps): RefObject<SessionObjects | null> {
  const objects = useRef<SessionObjects | null>(null);
  const first = useRef(deps);
  // Made before any part's effect runs, so that those effects find them.
  useLayoutEffect(() => {
    const made = makeSessionObjects(first.current);
    objects.current = made.objects;
    return () => {
      made.close();
      objects.current = null;
    };
  }, []);
  return objects;
}

export function makeSessionObjects({ store, sessionId, personal, elements }: ObjectsDeps): { objects: SessionObjects; close(): void } {
  const dispatch = store.dispatch;
  const state = store.getState;
  let ice: IceServer[] = [];
  let recordTimer: ReturnType<typeof setTimeout> | undefined;
  // Set once the page is being left: what the recorder says after that is not this page's to show.
  const left = { current: false };
  let cursorSent = false;
  let shapeArrived = false;

  const loadRecord = () => {
    if (recordTimer !== undefined) clearTimeout(recordTimer);
    recordTimer = undefined;
    api.request<SessionRecordView>("GET", `/sessions/${encodeURIComponent(sessionId)}`).then(
      (record) => dispatch({ type: "record", record: record ?? {} }),
      () => {
        recordTimer = setTimeout(loadRecord, 3000);
      },
    );
  };

  const send = (payload: { case: "sdpAnswer" | "iceCandidate" | "checkCommitment"; value: string }) => {
    const target = customerOf(state().snapshot);
    if (!target) return;
    signal.signal(target.participantId, payload);
  };
  const peer = new ViewerPeer({
    iceServers: () => ice,
    send,
    onStream: (stream) => {
      if (stream) {
        dispatch({ type: "stream", stream });
        loadRecord();
        return;
      }
      cursor.reset();
      cursorSent = false;
      shapeArrived = false;
      recorder.ended();
      input.setDisplay(0);
      previews.clear();
      dispatch({ type: "streamGone" });
    },
    onState: (peerState) => dispatch({ type: "peerState", state: peerState }),
    onCheck: (check) => dispatch({ type: "check", check }),
    acceptsChannels: () => customerOf(state().snapshot)?.customerClient !== CustomerClient.BROWSER,
    createPeer: (config) => {
      const record = state().record;
      const relayOnly = personal && !(record !== undefined && Boolean(record.deviceId));
      return new RTCPeerConnection(relayOnly ? { ...config, iceTransportPolicy: "relay" } : config);
    },
    onControl: (event) => onControl(event),
    onSound: (stream) => dispatch({ type: "soundStream", stream }),
    onClipboard: (bytes) => clipboard.receive(bytes),
    onFiles: (bytes) => files.receive(bytes),
    // A new files channel (the computer's transport started again) starts a new engine there:
    // what was moving failed, and its offers are numbered afresh.
    onFilesOpen: () => files.reset(),
    onFilesDrain: () => void files.pump(),
    onPreview: (bytes) => previews.take(bytes),
    onPreviewsOpen: () => dispatch({ type: "previewsOpen" }),
    onWindowTrack: (mid, stream) => dispatch({ type: "windowTrack", mid, stream }),
    onCursorShape: (shape) => {
      shapeArrived = true;
      cursor.shape(shape);
      dispatch({ type: "cursorMoved" });
      maybeDrawCursorHere();
    },
    onCursorAt: (at) => {
      cursor.place(at);
      dispatch({ type: "cursorMoved" });
    },
    onInputOpen: () => {
      input.reset();
      clipboard.reset();
      cursorSent = false;
      dispatch({ type: "inputOpen", open: true });
      maybeDrawCursorHere();
    },
    onInputClosed: () => {
      cursor.reset();
      cursorSent = false;
      dispatch({ type: "inputOpen", open: false });
    },
  });
  const input = new ViewerInput((label, bytes) => peer.sendInput(label, bytes));
  const files = new FileTransfers(
    { send: (bytes) => peer.sendInput("files", bytes), buffered: () => peer.buffered("files") },
    (transfers) => dispatch({ type: "files", files: transfers }),
  );
  const gates = () => {
    const m = state();
    return clipboardGates(m.snapshot, { ...m.input, clipboardShared: clipboard.shared }, m.me);
  };
  const clipboard: ClipboardSync = new ClipboardSync({
    send: (bytes) => peer.sendInput("clipboard", bytes),
    clipboard: webClipboard(),
    hasFocus: () => document.hasFocus(),
    // `shared` is the sync's own, set by the computer's policy after each opening of the
    // input channel.
    accepts: (): boolean => gates().accepts,
    sends: (): boolean => gates().sends,
    written: () => dispatch({ type: "clipboardWritten" }),
  });
  const previews = new PreviewPictures((map) => dispatch({ type: "previews", previews: map }));
  const cursor = new CursorModel(rgbaDataUrl);
  const recorder = new SessionRecorder({
    ask: (on) => input.setRecording(on),
    show: (phase, note) => {
      // After the page was left its outcome goes to the console's frame, which is still there.
      if (left.current) {
        if (note) noteLeftRecording(RECORDING_NOTE_KEYS[note]);
        return;
      }
      dispatch({ type: "recordingPhase", phase, note });
    },
    makeRecorder: (stream, sink, format, onProgress, onFailed) => new RecordingWriter(stream, sink, format, onProgress, onFailed),
    steadied: (stream, mark) => {
      const video = elements.video.current;
      const size = recordingSize(state().displays, video ?? undefined);
      return makeMarkedStream(stream, size, mark, (name) => catalogText("recording.markBy", { name }));
    },
    released: () => {
      releaseRecording(sessionId);
      dispatch({ type: "released" });
    },
  });
  const monitors = new MonitorWindows();
  monitors.setInput(input);
  monitors.setOnClosed((display) => input.closeWindow(display));
  const unsubscribeMonitors = monitors.subscribe(() => dispatch({ type: "openWindows", ids: monitors.getSnapshot() }));
  const maybeDrawCursorHere = () => {
    if (cursorSent || !state().inputOpen || !shapeArrived) return;
    if (input.drawCursorHere()) cursorSent = true;
  };
  // The store takes what the event says; the objects here follow it.
  const onControl = (event: ControlEvent) => {
    const e = event.event;
    if (e.case === "policy") clipboard.setShared(e.value.clipboardShared);
    if (e.case === "displays") {
      dispatch({ type: "control", event });
      input.setDisplay(state().displays.current);
      return;
    }
    if (e.case === "windows") {
      const refusal = e.value.refused;
      dispatch({ type: "control", event });
      monitors.tracks(new Set(state().windows.tracks.keys()));
      if (refusal && refusal.display > 0) monitors.close(refusal.display);
      return;
    }
    dispatch({ type: "control", event });
    if (e.case === "recording") recorder.notice(state().recording, state().stream);
  };
  const signal = new SignalClient({
    url: signalUrl(),
    sessionId,
    token: (force) => api.token(force),
    handlers: {
      state: (s) => dispatch({ type: "signal", state: s }),
      me: (id) => dispatch({ type: "me", id }),
      snapshot: (snapshot) => dispatch({ type: "snapshot", snapshot }),
      controlAnswer: (a) => dispatch({ type: "controlAnswer", answer: { allowed: a.allowed, never: a.never, retryAfter: a.retryAfter }, now: Date.now() }),
      iceServers: (list) => {
        ice = list;
        peer.setIceServers(list);
      },
      signal: (from, payload) => {
        if (from !== customerOf(state().snapshot)?.participantId) return;
        if (payload.case === "sdpOffer") void peer.offer(payload.value);
        else if (payload.case === "checkRequest") void peer.checkRequest(payload.value);
        else if (payload.case === "iceCandidate") void peer.candidate(payload.value);
        else if (payload.case === "shareUnavailable") dispatch({ type: "cannotShare", why: payload.value });
      },
      ended: (reason, reported) => {
        recorder.ended();
        dispatch({ type: "ended", reason, reported });
        files.reset();
        peer.close();
      },
      refused: () => {
        recorder.ended();
        files.reset();
        peer.close();
        dispatch({ type: "refused" });
        loadRecord();
      },
      chatAvailable: (available) => dispatch({ type: "chatAvailable", available }),
      chat: (message) => dispatch({ type: "chatMessage", message }),
      chatHistory: (list) => dispatch({ type: "chatHistory", list }),
      error: (_code, message) => dispatch({ type: "signalError", message }),
    },
  });

  loadRecord();
  signal.start();
  const onWindowFocus = () => void clipboard.deliver();
  window.addEventListener("focus", onWindowFocus);
  return {
    objects: { peer, input, signal, previews, cursor, files, clipboard, monitors, recorder },
    close() {
      window.removeEventListener("focus", onWindowFocus);
      unsubscribeMonitors();
      monitors.closeAll();
      left.current = true;
      recorder.ended();
      if (input.holding) input.releaseAll();
      signal.stop();
      peer.close();
      previews.clear();
      if (recordTimer !== undefined) clearTimeout(recordTimer);
    },
  };
}
