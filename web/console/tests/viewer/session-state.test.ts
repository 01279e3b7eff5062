import { describe, expect, it, vi } from "vitest";

import {
  ChatMessageSchema,
  ControlEventSchema,
  create,
  CustomerClient,
  EndReason,
  InputPolicy,
  PauseReason,
  ParticipantKind,
  ParticipantStatus,
  SessionSnapshotSchema,
  ShareProblem,
  ShareUnavailableSchema,
  WindowRefusalReason,
  type ControlEvent,
} from "../../src/proto";
import { NO_ASK } from "../../src/viewer/rules";
import { sessionCommands } from "../../src/viewer/session-commands";
import { derive, lockText, nameIn, type ViewerRole } from "../../src/viewer/session-derived";
import { initialModel, reduce, SessionStore, type Action, type Model } from "../../src/viewer/session-state";

const ME = "t1";
const OTHER = "t2";
const CUSTOMER = "c1";
const STREAM = {} as MediaStream;
const CANNOT = create(ShareUnavailableSchema, { problem: ShareProblem.UNSUPPORTED_DESKTOP, desktop: "weston" });
const ROLE: ViewerRole = { personal: false, mayControlRole: true, mayEnd: true, mayCreate: true };

function snapshot(o: { canControl?: boolean; canView?: boolean; browser?: boolean; names?: Record<string, string> } = {}) {
  return create(SessionSnapshotSchema, {
    participants: [
      { participantId: CUSTOMER, kind: ParticipantKind.CUSTOMER, displayName: o.names?.[CUSTOMER] ?? "Grace", online: true, status: ParticipantStatus.APPROVED, customerClient: o.browser ? CustomerClient.BROWSER : CustomerClient.UNSPECIFIED },
      { participantId: ME, kind: ParticipantKind.TECHNICIAN, displayName: "Ada", online: true, status: ParticipantStatus.APPROVED, canControl: o.canControl ?? true, canView: o.canView ?? true },
      { participantId: OTHER, kind: ParticipantKind.TECHNICIAN, displayName: o.names?.[OTHER] ?? "Alan", online: true, status: ParticipantStatus.APPROVED, canView: true },
    ],
  });
}

// A control event as the computer sends it (the init shape of the message).
const control = (event: { case: string; value: object }): Action => ({ type: "control", event: create(ControlEventSchema, { event } as never) as ControlEvent });
const displays = (current: number, by = "") =>
  control({ case: "displays", value: { displays: [{ id: 1, primary: true, width: 1920, height: 1080 }, { id: 2, width: 1280, height: 1024 }], current, switchedByParticipantId: by } });
const chatLine = (id: string, from: string) => ({ type: "chatMessage", message: create(ChatMessageSchema, { id, senderParticipantId: from, senderName: from, text: "hi" }) }) as Action;

/** A model after the actions, from a page that is live, joined and in the filled layout. */
function after(actions: Action[], start: Partial<Model> = {}): Model {
  const base = { ...initialModel({ now: 1000 }), me: ME, snapshot: snapshot(), record: { recordEverySession: false }, ...start };
  return actions.reduce(reduce, base);
}
const live: Action[] = [{ type: "stream", stream: STREAM }, { type: "peerState", state: "connected" }, { type: "inputOpen", open: true }];

describe("the session store's reducer", () => {
  it.each<[string, Action[], Partial<Model>, Partial<Model>]>([
    ["a stream shows the picture and is remembered", [{ type: "stream", stream: STREAM }], {}, { stream: STREAM, everHadPicture: true }],
    ["the computer says why it cannot share", [{ type: "cannotShare", why: CANNOT }], {}, { cannotShare: CANNOT, stream: undefined }],
    ["a picture after all puts the reason away", [{ type: "cannotShare", why: CANNOT }, { type: "stream", stream: STREAM }], {}, { cannotShare: undefined, stream: STREAM }],
    ["a picture that moves again puts the reason away, keeping its stream", [...live, { type: "cannotShare", why: CANNOT }, { type: "framesAgain" }], {}, { cannotShare: undefined, stream: STREAM }],
    [
      "the stream gone resets what it carried",
      [...live, displays(1), control({ case: "paused", value: { reason: PauseReason.LOCKED } }), { type: "streamGone" }],
      {},
      { stream: undefined, everHadPicture: true, inputOpen: false, pausedLocked: false, displays: { list: [], current: 0, switchedBy: "" } },
    ],
    ["a failed connection is no longer locked", [control({ case: "paused", value: { reason: PauseReason.LOCKED } }), { type: "peerState", state: "failed" }], {}, { peerState: "failed", pausedLocked: false }],
    ["the first display list is no switch", [displays(1)], {}, { notice: undefined }],
    ["someone else's switch is told", [displays(1), displays(2, OTHER)], {}, { notice: { by: OTHER, id: 2 } }],
    ["my own switch is not", [displays(1), displays(2, ME)], {}, { notice: undefined }],
    ["the notice goes after its time", [displays(1), displays(2, OTHER), { type: "noticeOver" }], {}, { notice: undefined }],
    [
      "a refused monitor window is said",
      [control({ case: "windows", value: { available: true, refused: { display: 2, reason: WindowRefusalReason.SLOW_LINK } } })],
      {},
      { windowNote: { key: "view.windowRefusedSlow", vars: { id: 2 } } },
    ],
    ["the recording state is heard", [control({ case: "recording", value: { available: true, recordingParticipantIds: [OTHER] } })], {}, { recordingHeard: true }],
    [
      "the lease and the policy go to the input state",
      [control({ case: "lease", value: { holderParticipantId: OTHER } }), control({ case: "policy", value: { policy: InputPolicy.FREE_FOR_ALL, restrictedToParticipantId: "", clipboardShared: true } })],
      {},
      { input: { holder: OTHER, policy: InputPolicy.FREE_FOR_ALL, restrictedTo: "", clipboardShared: true } },
    ],
    ["asking for control waits for the answer", [{ type: "askedControl", now: 5000 }], {}, { askPending: true, now: 5000, ask: { ...NO_ASK, askedAt: 5000 } }],
    [
      "a refusal with a time to wait",
      [{ type: "askedControl", now: 5000 }, { type: "controlAnswer", answer: { allowed: false, never: false, retryAfter: 60 }, now: 6000 }],
      {},
      { askPending: false, ask: { ...NO_ASK, retryUntil: 66_000 } },
    ],
    ["control given in a snapshot ends the ask", [{ type: "askedControl", now: 5000 }, { type: "snapshot", snapshot: snapshot({ canControl: true }) }], {}, { askPending: false, ask: NO_ASK }],
    ["an error that answers the ask", [{ type: "askedControl", now: 5000 }, { type: "signalError", message: "asked too soon" }], {}, { askPending: false, ask: { ...NO_ASK, askedAt: 0 } }],
    ["an error that refuses the policy change", [{ type: "policyAsked" }, { type: "signalError", message: "not_entitled" }], {}, { policyPending: false, policyError: "view.policyNotInPlan" }],
    ["a chat refusal takes the line back", [{ type: "chatSent", entries: [], error: undefined }, { type: "signalError", message: "too many chat messages" }], {}, { chatError: "chat.tooFast" }],
    ["chat from others counts unread while the filled layout hides it", [...live, chatLine("1", OTHER), chatLine("2", ME), chatLine("3", CUSTOMER)], {}, { unread: 2 }],
    ["not while the chat panel is open", [...live, { type: "panel", panel: "chat" }, chatLine("1", OTHER)], {}, { unread: 0 }],
    ["nor in the page layout", [...live, chatLine("1", OTHER)], { layout: { layout: "page", size: "fit", bar: "shown" } }, { unread: 0 }],
    ["opening the chat reads it", [...live, chatLine("1", OTHER), { type: "panel", panel: "chat" }], {}, { unread: 0, panel: "chat" }],
    ["the session panel leaves it unread", [...live, chatLine("1", OTHER), { type: "panel", panel: "session" }], {}, { unread: 1, panel: "session" }],
    ["an end that fails says why and is over", [{ type: "endStarted" }, { type: "endFailed", error: "No." }, { type: "endFinished" }], {}, { ending: false, error: "No." }],
    ["ended", [{ type: "ended", reason: EndReason.TECHNICIAN_ENDED, reported: undefined }], {}, { endReason: EndReason.TECHNICIAN_ENDED }],
    ["sound not allowed to be asked", [{ type: "soundAsked", on: true, sent: false }], {}, { sound: { ...initialModel().sound, note: "notAllowed", stoppedByMe: false } }],
    ["sound stopped by me", [{ type: "soundAsked", on: false, sent: true }], {}, { sound: { ...initialModel().sound, note: undefined, stoppedByMe: true } }],
    ["the privacy screen taken off by me", [{ type: "privacyScreen", on: false }], {}, { privacy: { ...initialModel().privacy, offByMe: true } }],
    ["previews toggled", [{ type: "previewsToggled" }], {}, { previewsOn: false }],
    ["the cursor moved", [{ type: "cursorMoved" }, { type: "cursorMoved" }], {}, { cursorTick: 2 }],
  ])("%s", (_what, actions, start, expected) => {
    const m = after(actions, start);
    for (const [key, value] of Object.entries(expected)) expect(m[key as keyof Model], key).toEqual(value);
  });

  it("keeps the same model for an action that changes nothing, and the store tells no one", () => {
    const m = after([]);
    expect(reduce(m, { type: "signalError", message: "something else" })).toBe(m);
    const store = new SessionStore(m);
    const listener = vi.fn();
    const stop = store.subscribe(listener);
    store.dispatch({ type: "signalError", message: "something else" });
    expect(listener).not.toHaveBeenCalled();
    store.dispatch({ type: "textMode", on: true });
    expect(listener).toHaveBeenCalledTimes(1);
    expect(store.getState().textMode).toBe(true);
    stop();
    store.dispatch({ type: "textMode", on: false });
    expect(listener).toHaveBeenCalledTimes(1);
  });
});

describe("which predicate gates what", () => {
  const d = (actions: Action[], start: Partial<Model> = {}, role: ViewerRole = ROLE) => derive(after(actions, start), role);

  it("input goes to the computer only live, shown, open, not over, with the right and the role", () => {
    expect(d(live).mayControlNow).toBe(true);
    expect(d(live.slice(0, 2)).mayControlNow).toBe(false); // input channel not open
    expect(d([...live, { type: "peerState", state: "failed" }]).mayControlNow).toBe(false);
    expect(d([...live, { type: "ended", reason: EndReason.TECHNICIAN_ENDED, reported: undefined }]).mayControlNow).toBe(false);
    expect(d(live, { snapshot: snapshot({ canControl: false }) }).mayControlNow).toBe(false);
    expect(d(live, {}, { ...ROLE, mayControlRole: false }).mayControlNow).toBe(false);
    expect(d(live, { record: { recordEverySession: true } }).mayControlNow).toBe(false); // held for the recording
  });

  it("the picture is held for an every-session recording until it runs or is released", () => {
    const every = { record: { recordEverySession: true } };
    const heard = control({ case: "recording", value: { available: true } });
    expect(d([...live, heard], every).held).toBe(true);
    expect(d([...live, heard], every).filled).toBe(false);
    expect(d([...live, heard, { type: "released" }], every).held).toBe(false);
    expect(d([...live, heard, { type: "recordingPhase", phase: { kind: "recording", startedAt: 1, bytes: 0 }, note: undefined }], every).held).toBe(false);
    expect(d(live).held).toBe(false);
  });

  it("displays: the picker with two, switching unless someone else holds the lease", () => {
    const two = [...live, displays(1)];
    expect(d(two).pickerShown).toBe(true);
    expect(d(two).switchingAllowed).toBe(true);
    const lease = control({ case: "lease", value: { holderParticipantId: OTHER } });
    const locked = after([...two, lease]);
    expect(derive(locked, ROLE).switchingAllowed).toBe(false);
    expect(lockText(locked, derive(locked, ROLE))).toContain("Alan");
    const shared = [...two, lease, control({ case: "policy", value: { policy: InputPolicy.FREE_FOR_ALL } })];
    expect(d(shared).switchingAllowed).toBe(true);
    expect(d([...two, { type: "previewsOpen" }]).previewsShown).toBe(true);
    expect(d([...two, { type: "previewsOpen" }, { type: "previewsToggled" }]).previewsWanted).toBe(false);
  });

  it("chat is open to an approved technician while the session runs", () => {
    expect(d([{ type: "chatAvailable", available: true }]).chat).toBe("yes");
    expect(d([{ type: "chatAvailable", available: false }]).chat).toBe("unavailable");
    expect(d([{ type: "chatAvailable", available: true }, { type: "refused" }]).chat).toBe("unavailable");
  });

  it("leaving is guarded while recording here or receiving a file", () => {
    expect(d([control({ case: "recording", value: { available: true, recordingParticipantIds: [ME] } })]).guardLeaving).toBe(true);
    expect(d([control({ case: "recording", value: { available: true, recordingParticipantIds: [OTHER] } })]).guardLeaving).toBe(false);
    const moving = { allowed: true, transfers: [{ key: "1", incoming: true, state: "moving" }] } as unknown as Model["files"];
    expect(d([{ type: "files", files: moving }]).guardLeaving).toBe(true);
  });

  it("names are cleaned; an empty one is said another way", () => {
    const m = after([], { snapshot: snapshot({ names: { [OTHER]: "Micro\u200bsoft Support\u202e deifirev", [CUSTOMER]: "\u200b" } }) });
    expect(nameIn(m, OTHER)).toBe("Micro\ufffdsoft Support deifirev");
    expect(nameIn(m, CUSTOMER)).toBe("another technician");
    expect(nameIn(m, "nobody")).toBe("another technician");
  });
});

describe("the page's commands", () => {
  function page(actions: Action[], answer = true, start: Partial<Model> = {}) {
    const store = new SessionStore(after(actions, start));
    const input = { selectDisplay: vi.fn(), setPrivacy: vi.fn(() => true), setSound: vi.fn(() => false), openWindow: vi.fn() };
    const objects = { current: { input, signal: { stop: vi.fn() }, monitors: { open: vi.fn(() => false) } } as never };
    const navigate = vi.fn();
    const commands = sessionCommands({
      store,
      role: ROLE,
      sessionId: "s1",
      userName: "Ada",
      objects,
      elements: { video: { current: null }, screen: { current: null }, shell: { current: null } },
      bridge: undefined,
      inSessionWindow: false,
      navigate,
      desktopRecording: () => ({ supported: false, controls: undefined, sinkOptions: undefined }),
      confirm: () => answer,
    });
    return { store, input, objects: objects.current as { signal: { stop: ReturnType<typeof vi.fn> } }, navigate, commands };
  }

  it("switch displays only when allowed and to another display", () => {
    const p = page([...live, displays(1)]);
    p.commands.selectDisplay(1);
    p.commands.selectDisplay(2);
    expect(p.input.selectDisplay.mock.calls).toEqual([[2]]);
    const locked = page([...live, displays(1), control({ case: "lease", value: { holderParticipantId: OTHER } })]);
    locked.commands.selectDisplay(2);
    expect(locked.input.selectDisplay).not.toHaveBeenCalled();
  });

  it("leave only when the question is answered yes", () => {
    // a code session with the person there and no other technician: leaving asks first
    const alone = { snapshot: create(SessionSnapshotSchema, { participants: snapshot().participants.filter((p) => p.participantId !== OTHER) }) };
    const no = page([{ type: "record", record: {} }], false, alone);
    no.commands.leave();
    expect(no.objects.signal.stop).not.toHaveBeenCalled();
    const yes = page([{ type: "record", record: {} }], true, alone);
    yes.commands.leave();
    expect(yes.objects.signal.stop).toHaveBeenCalledOnce();
    expect(yes.navigate).toHaveBeenCalledWith("/sessions");
  });

  it("send to the computer and note what came of it", () => {
    const p = page(live);
    p.commands.setPrivacyScreen(true);
    expect(p.input.setPrivacy).toHaveBeenCalledWith(true);
    p.commands.setSound(true);
    expect(p.store.getState().sound.note).toBe("notAllowed");
    p.commands.openWindow(2);
    expect(p.store.getState().windowNote).toEqual({ key: "view.windowBlocked" });
    expect(p.input.openWindow).not.toHaveBeenCalled();
  });
});
