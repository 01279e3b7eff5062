// @vitest-environment happy-dom
// The session page's parts rendered against a store: what they show from it, what a click
// dispatches or asks of the page's commands, and that a part re-renders only for what it reads.
import { act, Profiler, type ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";

import { catalogText } from "../../src/catalog/index";
import {
  ControlEventSchema,
  create,
  InputPolicy,
  ParticipantKind,
  ParticipantStatus,
  SessionSnapshotSchema,
  ShareProblem,
  ShareUnavailableSchema,
  type ControlEvent,
} from "../../src/proto";
import { QualitySampler } from "../../src/viewer/quality";
import type { SessionCommands } from "../../src/viewer/session-commands";
import { SessionContext, type SessionContextValue } from "../../src/viewer/session-context";
import type { ViewerRole } from "../../src/viewer/session-derived";
import { initialModel, SessionStore, type Action, type Model } from "../../src/viewer/session-state";
import { DisplayPicker } from "../../src/viewer/view-displays";
import { Screen } from "../../src/viewer/view-screen";
import { Chat, Participants } from "../../src/viewer/view-side";
import { FilledToolbar, InputBar } from "../../src/viewer/view-toolbar";
import { mount as mountNode } from "../mount";


const ME = "t1";
const OTHER = "t2";
const ROLE: ViewerRole = { personal: false, mayControlRole: true, mayEnd: true, mayCreate: true };

function snapshot(names: { customer?: string; other?: string } = {}) {
  return create(SessionSnapshotSchema, {
    participants: [
      { participantId: "c1", kind: ParticipantKind.CUSTOMER, displayName: names.customer ?? "Grace", online: true, status: ParticipantStatus.APPROVED },
      { participantId: ME, kind: ParticipantKind.TECHNICIAN, displayName: "Ada", online: true, status: ParticipantStatus.APPROVED, canControl: true, canView: true },
      { participantId: OTHER, kind: ParticipantKind.TECHNICIAN, displayName: names.other ?? "Alan", online: false, status: ParticipantStatus.APPROVED, canView: true },
    ],
  });
}
const control = (event: { case: string; value: object }): Action => ({ type: "control", event: create(ControlEventSchema, { event } as never) as ControlEvent });
const twoDisplays = control({ case: "displays", value: { displays: [{ id: 1, primary: true, width: 800, height: 600 }, { id: 2, width: 800, height: 600 }], current: 1 } });

function commands(): SessionCommands & Record<string, ReturnType<typeof vi.fn>> {
  const names = ["leave", "end", "askForControl", "setShared", "fullscreen", "focusScreen", "stopCapture", "selectDisplay", "openWindow", "setLayout", "sendChat", "startRecording", "stopRecording", "setPrivacyScreen", "setSound", "sendFile", "startAgain"];
  return Object.fromEntries(names.map((n) => [n, vi.fn()])) as never;
}


/** A live, joined page's store (filled layout), with the part rendered against it. */
function mount(part: ReactNode, start: Partial<Model> = {}, actions: Action[] = []) {
  const base: Model = { ...initialModel({ now: 1000 }), me: ME, snapshot: snapshot(), record: { recordEverySession: false }, ...start };
  const store = new SessionStore(base);
  for (const a of [{ type: "stream", stream: new MediaStream() } as Action, { type: "peerState", state: "connected" } as Action, { type: "inputOpen", open: true } as Action, ...actions]) store.dispatch(a);
  const dispatched: Action[] = [];
  const dispatch = store.dispatch;
  (store as { dispatch: (a: Action) => void }).dispatch = (a) => {
    dispatched.push(a);
    dispatch(a);
  };
  const cmd = commands();
  const value: SessionContextValue = {
    store,
    role: ROLE,
    commands: cmd,
    objects: { current: null },
    elements: { video: { current: null }, screen: { current: null }, shell: { current: null } },
    quality: new QualitySampler(),
    bridge: undefined,
    inSessionWindow: false,
    t: (text) => (text === undefined ? "" : typeof text === "string" ? catalogText(text) : catalogText(text.key, text.vars)),
    tt: (key, vars) => catalogText(key, vars),
  };
  const el = mountNode(<SessionContext.Provider value={value}>{part}</SessionContext.Provider>);
  const button = (label: string) => {
    const found = Array.from(el.querySelectorAll("button")).find((b) => b.textContent === label || b.getAttribute("aria-label") === label);
    if (!found) throw new Error(`no button "${label}" in ${el.innerHTML}`);
    return found;
  };
  const click = (target: Element) => act(() => (target as HTMLElement).click());
  return { store, dispatched, cmd, el, button, click, act: (a: Action) => act(() => store.dispatch(a)) };
}

describe("the filled layout's toolbar", () => {
  it("dispatches the panels and asks the page for layouts, leaving and ending", () => {
    const p = mount(<FilledToolbar />);
    p.click(p.button(catalogText("viewer.session")));
    expect(p.store.getState().panel).toBe("session");
    expect(p.button(catalogText("viewer.session")).getAttribute("aria-expanded")).toBe("true");
    p.click(p.button(catalogText("viewer.chat")));
    expect(p.dispatched.filter((a) => a.type === "panel")).toEqual([{ type: "panel", panel: "session" }, { type: "panel", panel: "chat" }]);
    p.click(p.button(catalogText("viewer.actual")));
    expect(p.cmd.setLayout).toHaveBeenCalledWith({ size: "actual" });
    p.click(p.button(catalogText("viewer.hideBar")));
    expect(p.cmd.setLayout).toHaveBeenCalledWith({ bar: "hidden" });
    p.click(p.button(catalogText("view.leave")));
    p.click(p.button(catalogText("view.end")));
    expect(p.cmd.leave).toHaveBeenCalledOnce();
    expect(p.cmd.end).toHaveBeenCalledOnce();
  });

  it("shows the unread count on the chat toggle and the cleaned name of the person", () => {
    const p = mount(<FilledToolbar />, { snapshot: snapshot({ customer: "Grace\u202e\u200b Hopper" }) });
    expect(p.el.querySelector(".viewer-who")?.textContent).toMatch(/^Grace Hopper/);
    p.act({ type: "chatMessage", message: { id: "1", senderParticipantId: OTHER, senderName: "Alan", text: "hi" } as never });
    expect(p.button(catalogText("viewer.chatUnread", { count: 1 }))).toBeDefined();
  });
});

describe("the display picker", () => {
  it("switches displays through the page, and is locked while someone else holds the lease", () => {
    const p = mount(<DisplayPicker />, {}, [twoDisplays]);
    const second = p.button(catalogText("view.display", { id: 2 }));
    expect(second.getAttribute("aria-pressed")).toBe("false");
    p.click(second);
    expect(p.cmd.selectDisplay).toHaveBeenCalledWith(2);
    p.act(control({ case: "lease", value: { holderParticipantId: OTHER } }));
    const locked = p.button(catalogText("view.display", { id: 2 }));
    expect(locked.disabled).toBe(true);
    expect(locked.title).toBe(catalogText("view.displayLocked", { name: "Alan" }));
  });

  it("is not there with one display", () => {
    const p = mount(<DisplayPicker />);
    expect(p.el.innerHTML).toBe("");
  });
});

describe("the input bar", () => {
  it("dispatches text mode and asks the page to share control", () => {
    const p = mount(<InputBar />);
    const [textMode, shared] = Array.from(p.el.querySelectorAll<HTMLInputElement>("input[type=checkbox]"));
    p.click(textMode);
    expect(p.store.getState().textMode).toBe(true);
    p.click(shared);
    expect(p.cmd.setShared).toHaveBeenCalledWith(true);
    p.click(p.button(catalogText("view.control")));
    expect(p.cmd.focusScreen).toHaveBeenCalledOnce();
  });

  it("names who holds control, cleaned", () => {
    const p = mount(<InputBar />, { snapshot: snapshot({ other: "Al\u200ban\u2066" }) }, [control({ case: "lease", value: { holderParticipantId: OTHER } })]);
    expect(p.el.querySelector(".input-state")?.textContent).toBe(catalogText("view.lockedBy", { name: "Al\ufffdan" }));
  });

  it("offers no control without the right to control", () => {
    const p = mount(<InputBar />, {}, [control({ case: "policy", value: { policy: InputPolicy.SOFT_LOCK } }), { type: "inputOpen", open: false }]);
    expect(p.el.querySelectorAll("input[type=checkbox]")).toHaveLength(0);
    expect(p.el.textContent).not.toContain(catalogText("view.control"));
  });
});

describe("the participants", () => {
  it("shows names cleaned and capped, and re-renders only for what it reads", () => {
    const renders = vi.fn();
    const p = mount(
      <Profiler id="participants" onRender={renders}>
        <Participants />
      </Profiler>,
      { snapshot: snapshot({ customer: "Micro\u200bsoft Support\u202e deifirev", other: "x".repeat(3000) }) },
    );
    const names = Array.from(p.el.querySelectorAll(".participant-name")).map((n) => n.textContent);
    expect(names[0]).toBe("Micro\ufffdsoft Support deifirev");
    expect(names[2]).toBe(`${"x".repeat(63)}\u2026 · ${catalogText("view.mayView")} (${catalogText("view.offline")})`);
    renders.mockClear();
    p.act({ type: "cursorMoved" });
    p.act({ type: "stats", stats: undefined });
    p.act({ type: "textMode", on: true });
    expect(renders).not.toHaveBeenCalled();
    p.act({ type: "snapshot", snapshot: snapshot({ customer: "Grace" }) });
    expect(renders).toHaveBeenCalled();
    expect(p.el.querySelector(".participant-name")?.textContent).toBe("Grace");
  });
});

describe("the chat", () => {
  it("is open to an approved technician while chat is available, and sends through the page", () => {
    const p = mount(<Chat />);
    expect(p.el.querySelector("textarea")).toBeNull();
    p.act({ type: "chatAvailable", available: true });
    expect(p.el.querySelector("textarea")).not.toBeNull();
    p.act({ type: "chatMessage", message: { id: "1", senderParticipantId: OTHER, senderName: "Al\u202ean", text: "hi" } as never });
    expect(p.el.querySelector(".chat-sender")?.textContent).toBe("Al\ufffdan");
    const typed = p.el.querySelector("textarea")!;
    act(() => {
      Object.getOwnPropertyDescriptor(Object.getPrototypeOf(typed), "value")!.set!.call(typed, "hello");
      typed.dispatchEvent(new Event("input", { bubbles: true }));
    });
    p.click(p.button(catalogText("chat.send")));
    expect(p.cmd.sendChat).toHaveBeenCalledWith("hello");
  });
});

/**
 * The page's video element as a browser drives it: `frame` presents a new picture, `tick` is a
 * time update with no new picture. "callback" browsers have the per-frame callback; "decoded"
 * ones only count the frames they decoded.
 */
function fakeFrames(video: HTMLVideoElement, kind: "callback" | "decoded") {
  const v = video as unknown as Record<string, unknown>;
  if (kind === "callback") {
    let waiting = new Map<number, () => void>();
    let next = 1;
    v.requestVideoFrameCallback = (then: () => void) => {
      waiting.set(next, then);
      return next++;
    };
    v.cancelVideoFrameCallback = (handle: number) => waiting.delete(handle);
    return {
      frame: () => act(() => {
        const due = waiting;
        waiting = new Map();
        for (const then of due.values()) then();
      }),
      tick: () => undefined,
      watching: () => waiting.size,
    };
  }
  v.requestVideoFrameCallback = undefined;
  let decoded = 40;
  v.getVideoPlaybackQuality = () => ({ totalVideoFrames: decoded, droppedVideoFrames: 0, creationTime: 0 });
  return {
    frame: () => act(() => {
      decoded += 1;
      video.dispatchEvent(new Event("timeupdate"));
    }),
    tick: () => act(() => void video.dispatchEvent(new Event("timeupdate"))),
    watching: () => undefined,
  };
}

describe("the screen, when the computer's sharing stops under a live picture", () => {
  const refused = create(ShareUnavailableSchema, { problem: ShareProblem.CAPTURE_REFUSED, desktop: "GNOME", detail: "Access denied" });
  const said = `${catalogText("view.cannotShare.captureRefused", { desktop: "GNOME", said: ` ${catalogText("view.cannotShareSaid", { detail: "Access denied" })}` })} ${catalogText("view.cannotShareStill")}`;

  it.each(["callback", "decoded"] as const)("says why beside the picture, politely, until the picture moves again (%s)", (kind) => {
    const p = mount(<Screen metaHeld={new Set()} />, { signal: "connected" });
    const video = p.el.querySelector("video")!;
    const frames = fakeFrames(video, kind);
    const notice = () => p.el.querySelector(".screen-stalled");
    frames.frame(); // pictures while all is well say nothing
    expect(notice()).toBeNull();

    p.act({ type: "cannotShare", why: refused });
    expect(notice()?.textContent).toBe(said);
    expect(notice()?.closest("[role=status]")).not.toBeNull();
    expect(video.hidden).toBe(false); // the last picture stays seen
    expect(p.el.querySelector(".screen-message")).toBeNull();
    frames.tick(); // time passing without a new picture is no picture
    expect(notice()?.textContent).toBe(said);

    frames.frame();
    expect(notice()).toBeNull();
    expect(p.dispatched.filter((a) => a.type === "framesAgain")).toHaveLength(1);
    expect(p.store.getState().cannotShare).toBeUndefined();

    // a later failure is told again; a new stream puts it away as well, and stops the watch
    p.act({ type: "cannotShare", why: refused });
    expect(notice()?.textContent).toBe(said);
    p.act({ type: "stream", stream: new MediaStream() });
    expect(notice()).toBeNull();
    if (kind === "callback") expect(frames.watching()).toBe(0);
  });
});
