// @vitest-environment happy-dom
// The session page as a person with a screen reader meets it: where the focus goes when the
// layouts swap, and what the chat's live regions read out (each line once, with who wrote it,
// the chat panel open or closed).
import { act } from "react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";

import { watchLive } from "../../../../tests/e2e/a11y/live.mjs";
import { catalogText } from "../../src/catalog/index";
import { addPending } from "../../src/viewer/chat";
import { ChatMessageSchema, create, EndReason, ParticipantKind, ParticipantStatus, SessionSnapshotSchema } from "../../src/proto";
import { QualitySampler } from "../../src/viewer/quality";
import type { SessionCommands } from "../../src/viewer/session-commands";
import { SessionContext, type SessionContextValue } from "../../src/viewer/session-context";
import type { ViewerRole } from "../../src/viewer/session-derived";
import { initialModel, SessionStore, type Action, type Model } from "../../src/viewer/session-state";
import { SessionLayout } from "../../src/viewer/session-view";
import { mount } from "../mount";

const ME = "t1";
const ROLE: ViewerRole = { personal: false, mayControlRole: true, mayEnd: true, mayCreate: true };

function snapshot(customerName: string) {
  return create(SessionSnapshotSchema, {
    participants: [
      { participantId: "c1", kind: ParticipantKind.CUSTOMER, displayName: customerName, online: true, status: ParticipantStatus.APPROVED },
      { participantId: ME, kind: ParticipantKind.TECHNICIAN, displayName: "Ada", online: true, status: ParticipantStatus.APPROVED, canControl: true, canView: true },
    ],
  });
}

const live: Action[] = [{ type: "stream", stream: new MediaStream() }, { type: "peerState", state: "connected" }, { type: "inputOpen", open: true }];

let watching: { said: string[]; stop(): void } | undefined;
afterEach(() => {
  watching?.stop();
  watching = undefined;
});

/** The page (page layout until the picture comes), with the stored layout "filled". */
function page(customerName = "Grace", start: Partial<Model> = {}) {
  const store = new SessionStore({ ...initialModel({ now: 1000 }), me: ME, snapshot: snapshot(customerName), record: { recordEverySession: false }, chatAvailable: true, ...start });
  const commands = Object.fromEntries(
    ["leave", "end", "askForControl", "setShared", "fullscreen", "focusScreen", "stopCapture", "selectDisplay", "openWindow", "setLayout", "sendChat", "startRecording", "stopRecording", "setPrivacyScreen", "setSound", "sendFile", "startAgain"].map((n) => [n, vi.fn()]),
  ) as unknown as SessionCommands;
  const value: SessionContextValue = {
    store,
    role: ROLE,
    commands,
    objects: { current: null },
    elements: { video: { current: null }, screen: { current: null }, shell: { current: null } },
    quality: new QualitySampler(),
    bridge: undefined,
    inSessionWindow: false,
    t: (text) => (text === undefined ? "" : typeof text === "string" ? catalogText(text) : catalogText(text.key, text.vars)),
    tt: (key, vars) => catalogText(key, vars),
  };
  const el = mount(
    <MemoryRouter>
      <SessionContext.Provider value={value}>
        <SessionLayout />
      </SessionContext.Provider>
    </MemoryRouter>,
  );
  const dispatch = (...actions: Action[]) => act(() => actions.forEach((a) => store.dispatch(a)));
  const listen = () => {
    watching = watchLive(document);
    return watching.said;
  };
  // MutationObserver reports after the task's changes.
  const settle = () => act(() => new Promise<void>((done) => setTimeout(done, 0)));
  return { el, store, dispatch, listen, settle };
}

const message = (id: string, from: string, kind: ParticipantKind, text: string, senderName = "", clientId = "") =>
  create(ChatMessageSchema, { id, senderParticipantId: from, senderName, senderKind: kind, text, sentAtMs: 1_700_000_000_000n, clientId });

describe("the layouts swap under the focus", () => {
  it("keeps the focus on the new layout: the toolbar's first control, then the page's heading", () => {
    const p = page();
    const heading = p.el.querySelector<HTMLElement>(".viewer-page h1")!;
    heading.setAttribute("tabindex", "-1");
    heading.focus();
    expect(document.activeElement).toBe(heading);
    // The picture comes: the filled layout takes the window.
    p.dispatch(...live);
    expect(p.el.querySelector(".viewer-shell")).not.toBeNull();
    const first = p.el.querySelector<HTMLElement>(".viewer-toolbar button:not(:disabled)");
    expect(document.activeElement).toBe(first);
    // Back to the page layout: its heading.
    p.dispatch({ type: "layout", layout: { layout: "page", size: "fit", bar: "shown" } });
    expect(document.activeElement?.tagName).toBe("H1");
    expect(document.activeElement?.closest(".viewer-page")).not.toBeNull();
  });

  it("leaves a focus that was not in the old layout where it is", () => {
    const p = page();
    const outside = document.createElement("button");
    document.body.append(outside);
    outside.focus();
    p.dispatch(...live);
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });
});

describe("the chat as a screen reader reads it", () => {
  const hi = (n: number, name = "") => message(`m${n}`, "c1", ParticipantKind.CUSTOMER, `hello ${n}`, name);

  it("reads out that the session ended, and by whom, once, in both layouts", async () => {
    for (const layout of ["page", "filled"]) {
      const p = page();
      if (layout === "filled") p.dispatch(...live);
      const said = p.listen();
      p.dispatch({ type: "ended", reason: EndReason.CUSTOMER_ENDED, reported: undefined });
      await p.settle();
      const ended = catalogText("view.ended", { reason: catalogText("endReason.customer_ended") });
      expect(ended).toBe("This session has ended: the customer ended it.");
      expect(said.filter((s) => s.includes(ended)), `${layout}: ${JSON.stringify(said)}`).toHaveLength(1);
      watching?.stop();
    }
  });

  it("reads each line once with who wrote it, the first line included, in the page layout", async () => {
    for (const [customer, serverName, shown] of [
      ["Grace", "", "Grace"],
      ["", "", catalogText("view.customer")],
      ["Grace", "Grace H.", "Grace H."],
    ] as const) {
      const p = page(customer);
      const said = p.listen();
      p.dispatch({ type: "chatMessage", message: hi(1, serverName) });
      await p.settle();
      // The technician's own line: "sending…", then sent.
      p.dispatch({ type: "chatSent", entries: addPending(p.store.getState().chat, "on my way", "cl-1", "Ada"), error: undefined });
      await p.settle();
      p.dispatch({ type: "chatMessage", message: message("m2", ME, ParticipantKind.TECHNICIAN, "on my way", "Ada", "cl-1") });
      await p.settle();
      p.dispatch({ type: "chatMessage", message: hi(3, serverName) });
      await p.settle();
      expect(said.filter((s) => s.includes("hello 1"))).toEqual([expect.stringMatching(new RegExp(`^${shown} `))]);
      expect(said.filter((s) => s.includes("on my way"))).toEqual([expect.stringMatching(new RegExp(`^${catalogText("chat.you")} `))]);
      expect(said.filter((s) => s.includes("hello 3"))).toHaveLength(1);
      expect(said).toHaveLength(3);
      // Every line shows who wrote it.
      const senders = Array.from(p.el.querySelectorAll(".chat-sender")).map((e) => e.textContent);
      expect(senders).toEqual([shown, catalogText("chat.you"), shown]);
      watching?.stop();
    }
  });

  it("reads a line once with the chat panel closed, and again only new lines once it is open", async () => {
    const p = page("Grace");
    p.dispatch(...live);
    const said = p.listen();
    p.dispatch({ type: "chatMessage", message: hi(1) });
    await p.settle();
    expect(said).toEqual([catalogText("viewer.chatArrived", { name: "Grace", text: "hello 1" })]);
    expect(p.el.querySelector("#viewer-toggle-chat")?.textContent).toBe(catalogText("viewer.chatUnread", { count: 1 }));
    // Opening the panel reads nothing again; a line while it is open comes through its log.
    p.dispatch({ type: "panel", panel: "chat" });
    await p.settle();
    p.dispatch({ type: "chatMessage", message: hi(2) });
    await p.settle();
    expect(said).toHaveLength(2);
    expect(said[1]).toMatch(/^Grace .*hello 2$/);
    // Closed again, the bar hidden: the status reads the next one.
    p.dispatch({ type: "panel", panel: undefined }, { type: "layout", layout: { layout: "filled", size: "fit", bar: "hidden" } });
    await p.settle();
    p.dispatch({ type: "chatMessage", message: hi(3) });
    await p.settle();
    expect(said.filter((s) => s.includes("hello 3"))).toEqual([catalogText("viewer.chatArrived", { name: "Grace", text: "hello 3" })]);
  });
});
