// What the technician's buttons do in a session page: each command does its work with the page's
// objects and dispatches what changed to the store.
import { api } from "../api/client";
import { apiErrorText, catalogText, personalTextFor } from "../catalog/index";
import { InputPolicy, ParticipantKind } from "../proto";
import { closeWindow, type DesktopBridge } from "../shell/desktop";
import { sendChatLine } from "./chat";
import type { DesktopRecording } from "./desktop-recording";
import { writeLayout, type ViewerLayout } from "./layout";
import { beginRecording, desktopRecordingSink, organizationOf } from "./recorder-start";
import { leaveConfirmation } from "./rules";
import type { SessionElements, SessionObjects } from "./session-context";
import { derive, type ViewerRole } from "./session-derived";
import type { SessionStore } from "./session-state";

export interface SessionCommands {
  leave(): void;
  end(): Promise<void>;
  askForControl(): void;
  setShared(on: boolean): void;
  fullscreen(): Promise<void>;
  focusScreen(): void;
  stopCapture(): void;
  selectDisplay(id: number): void;
  openWindow(id: number): void;
  setLayout(patch: Partial<ViewerLayout>): void;
  sendChat(typed: string): void;
  startRecording(): void;
  stopRecording(): void;
  setPrivacyScreen(on: boolean): void;
  setSound(on: boolean): void;
  sendFile(file: File): void;
  startAgain(): void;
}

export interface CommandDeps {
  store: SessionStore;
  role: ViewerRole;
  sessionId: string;
  userName: string;
  objects: { readonly current: SessionObjects | null };
  elements: SessionElements;
  bridge: DesktopBridge | undefined;
  inSessionWindow: boolean;
  navigate(to: string, options?: { state: unknown }): void;
  /** The desktop app's recording folder as the page has it now. */
  desktopRecording(): DesktopRecording;
  confirm(question: string): boolean;
}

export function sessionCommands(deps: CommandDeps): SessionCommands {
  const { store, role, objects, elements } = deps;
  const dispatch = store.dispatch;
  const view = () => {
    const m = store.getState();
    return { m, d: derive(m, role) };
  };
  // Takes control: the picture gets the focus and the keyboard and pointer go to the computer.
  const focusScreen = () => {
    const screen = elements.screen.current;
    if (!screen) return;
    if (view().d.mayControlNow) dispatch({ type: "capturing", on: true });
    screen.focus();
    if (document.activeElement !== screen && store.getState().capturing) dispatch({ type: "capturing", on: false });
  };

  return {
    leave() {
      const { m, d } = view();
      const question = leaveConfirmation({
        ended: d.ended,
        refused: m.refused,
        codeSession: d.codeSession,
        otherTechnicianOnline: (m.snapshot?.participants ?? []).some((p) => p.kind === ParticipantKind.TECHNICIAN && p.participantId !== m.me && p.online),
        hasCustomer: d.customer !== undefined,
        mayEnd: role.mayEnd,
      });
      if (question && !deps.confirm(personalTextFor(role.personal, question))) return;
      objects.current?.signal.stop();
      if (deps.inSessionWindow && deps.bridge) void closeWindow(deps.bridge);
      else deps.navigate("/sessions");
    },

    async end() {
      if (!deps.confirm(catalogText("sessions.confirmEnd"))) return;
      dispatch({ type: "endStarted" });
      try {
        await api.request("POST", `/sessions/${encodeURIComponent(deps.sessionId)}/end`);
      } catch (e) {
        dispatch({ type: "endFailed", error: apiErrorText(e, role.personal) });
      } finally {
        dispatch({ type: "endFinished" });
      }
    },

    askForControl() {
      if (objects.current?.signal.askForControl()) dispatch({ type: "askedControl", now: Date.now() });
    },

    setShared(on) {
      dispatch({ type: "policyAsked" });
      objects.current?.signal.setInputPolicy(on ? InputPolicy.FREE_FOR_ALL : InputPolicy.SOFT_LOCK);
    },

    async fullscreen() {
      const { d } = view();
      const target = d.filled ? elements.shell.current : elements.screen.current;
      if (!target) return;
      try {
        await target.requestFullscreen();
      } catch {
        return;
      }
      if (view().d.mayControlNow) {
        focusScreen();
        const nav = navigator as Navigator & { keyboard?: { lock?(): Promise<void> } };
        nav.keyboard?.lock?.().catch(() => undefined);
      }
    },

    focusScreen,

    // Gives control back; the picture keeps the focus (Tab goes on from it).
    stopCapture() {
      if (!store.getState().capturing) return;
      dispatch({ type: "capturing", on: false });
      objects.current?.input.releaseAll();
    },

    selectDisplay(id) {
      const { m, d } = view();
      if (d.switchingAllowed && id !== m.displays.current) objects.current?.input.selectDisplay(id);
    },

    openWindow(id) {
      const o = objects.current;
      if (!o) return;
      if (o.monitors.open(id, catalogText("view.windowTitle", { id }))) {
        dispatch({ type: "windowNote", note: undefined });
        o.input.openWindow(id);
      } else dispatch({ type: "windowNote", note: { key: "view.windowBlocked" } });
    },

    setLayout(patch) {
      const layout = { ...store.getState().layout, ...patch };
      writeLayout(layout);
      dispatch({ type: "layout", layout });
    },

    sendChat(typed) {
      const signal = objects.current?.signal;
      if (!signal) return;
      const { m, d } = view();
      const result = sendChatLine(m.chat, typed, d.chat, deps.userName, signal);
      dispatch({ type: "chatSent", entries: result.entries, error: result.error });
    },

    startRecording() {
      const recorder = objects.current?.recorder;
      if (!recorder) return;
      const { d } = view();
      void beginRecording({
        recorder,
        organization: organizationOf(api),
        ...(deps.bridge ? { createDesktopSink: desktopRecordingSink(deps.bridge), ...deps.desktopRecording().sinkOptions } : {}),
        who: deps.userName,
        computer: d.customer?.displayName ?? "",
        noMark: () => dispatch({ type: "recordingNote", note: "noMark" }),
      });
    },

    stopRecording() {
      objects.current?.recorder.stop();
    },

    setPrivacyScreen(on) {
      objects.current?.input.setPrivacy(on);
      dispatch({ type: "privacyScreen", on });
    },

    setSound(on) {
      const sent = objects.current?.input.setSound(on) ?? false;
      dispatch({ type: "soundAsked", on, sent });
    },

    sendFile(file) {
      objects.current?.files.send(file, file.name);
    },

    startAgain() {
      deps.navigate("/sessions", { state: { start: true } });
    },
  };
}
