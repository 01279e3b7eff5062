// The page a technician works in during one live session: it joins the session's signalling,
// answers the computer's offer, shows the picture and hosts the session's controls in the page or
// the filled layout. The page holds its state in one store (session-state.ts); its parts read
// what they show from it: the bars (view-toolbar.tsx), the displays (view-displays.tsx), the
// screen (view-screen.tsx) and the side panels (view-side.tsx).
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useNavigate } from "react-router";

import { useSignedInSession } from "../api/session";
import { catalogText, personalTextFor } from "../catalog/index";
import { Card } from "../shell/forms";
import { desktopBridgeObject, isSessionWindow } from "../shell/desktop";
import { can } from "../shell/roles";
import { displayName } from "../text/display-name";
import { useDesktopRecording, type DesktopRecording } from "./desktop-recording";
import { readLayout } from "./layout";
import { QualitySampler } from "./quality";
import { recordingReleased } from "./recorder";
import type { Text } from "./rules";
import { sessionCommands } from "./session-commands";
import { SessionContext, useSession, useStoreSelection, useViewer, type SessionContextValue, type SessionElements } from "./session-context";
import type { ViewerRole } from "./session-derived";
import { useSessionEffects } from "./session-effects";
import { useSessionObjects } from "./session-objects";
import { initialModel, SessionStore } from "./session-state";
import { loadVolume } from "./sound";
import { DisplayPicker, DisplayPreviews } from "./view-displays";
import { DesktopRecordingContext, Screen, ScreenMessageStatus } from "./view-screen";
import { PanelLevel } from "./heading";
import { Chat, ChatStatus, CheckCode, FeaturePanels, Files, Participants, SidePanel, Stats } from "./view-side";
import { AfterEnd, EndButton, ErrorLine, FilledToolbar, InputBar, LeaveButton, LeaveHelp, PageHead, StatusStrip, usePictureReduced } from "./view-toolbar";

export { STATS_INTERVAL_MS } from "./session-effects";

export function SessionView({ sessionId }: { sessionId: string }) {
  const session = useSignedInSession();
  const navigate = useNavigate();
  const organization = session.organization;
  const personal = organization.kind === "personal";
  const role = useMemo<ViewerRole>(
    () => ({
      personal,
      mayControlRole: can(organization, "session.control"),
      mayEnd: can(organization, "session.create") || can(organization, "session.end_any"),
      mayCreate: can(organization, "session.create"),
    }),
    [organization, personal],
  );
  const bridge = useMemo(() => desktopBridgeObject(), []);
  const inSessionWindow = bridge !== undefined && isSessionWindow(bridge);
  const [store] = useState(() => new SessionStore(initialModel({ released: recordingReleased(sessionId), layout: readLayout(), volume: loadVolume() })));
  const [quality] = useState(() => new QualitySampler());
  const video = useRef<HTMLVideoElement>(null);
  const screen = useRef<HTMLDivElement>(null);
  const shell = useRef<HTMLDivElement>(null);
  const elements = useMemo<SessionElements>(() => ({ video, screen, shell }), []);
  const objects = useSessionObjects({ store, sessionId, personal, elements });

  // The desktop app's recordings folder and the every-session recording's own start.
  const recordingInput = useStoreSelection(store, role, (m, d) => ({
    held: d.held,
    everySession: d.everySession,
    available: m.recording.available,
    inputOpen: m.inputOpen,
    idle: m.recPhase.kind === "idle",
  }));
  const desktopRecordingRef = useRef<DesktopRecording | undefined>(undefined);
  const commands = useMemo(
    () =>
      sessionCommands({
        store,
        role,
        sessionId,
        userName: session.user.displayName,
        objects,
        elements,
        bridge,
        inSessionWindow,
        navigate: (to, options) => void navigate(to, options),
        desktopRecording: () => desktopRecordingRef.current ?? { supported: false, controls: undefined, sinkOptions: undefined },
        confirm: (question) => window.confirm(question),
      }),
    [store, role, sessionId, session.user.displayName, objects, elements, bridge, inSessionWindow, navigate],
  );
  const desktopRecording = useDesktopRecording(bridge, { ...recordingInput, start: commands.startRecording });
  desktopRecordingRef.current = desktopRecording;

  const t = useCallback(
    (text: Text | string | undefined): string => {
      if (text === undefined) return "";
      if (typeof text === "string") return catalogText(text);
      return text.twin ? personalTextFor(personal, text.key, text.vars) : catalogText(text.key, text.vars);
    },
    [personal],
  );
  const tt = useCallback((key: string, vars?: Record<string, string | number>) => personalTextFor(personal, key, vars), [personal]);
  const context = useMemo<SessionContextValue>(
    () => ({ store, role, commands, objects, elements, quality, bridge, inSessionWindow, t, tt }),
    [store, role, commands, objects, elements, quality, bridge, inSessionWindow, t, tt],
  );
  return (
    <SessionContext.Provider value={context}>
      <DesktopRecordingContext.Provider value={desktopRecording}>
        <SessionLayout />
      </DesktopRecordingContext.Provider>
    </SessionContext.Provider>
  );
}

export const SessionLayout = memo(function SessionLayout() {
  const [metaHeld] = useState(() => new Set<string>());
  useSessionEffects(metaHeld);
  const filled = useViewer((_m, d) => d.filled);
  useFocusAcrossLayouts(filled);
  return (
    <>
      <ScreenMessageStatus />
      {filled ? <FilledLayout metaHeld={metaHeld} /> : <PageLayout metaHeld={metaHeld} />}
    </>
  );
});

// The layouts swap (the picture came or went, or the technician chose the other): a focus that
// was in the old layout went with it, and is put on the new one's first place: the toolbar's
// first control (the show-bar button while the bar is hidden), or the page's heading.
function useFocusAcrossLayouts(filled: boolean): void {
  const { elements } = useSession();
  const was = useRef(filled);
  useLayoutEffect(() => {
    if (was.current === filled) return;
    was.current = filled;
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    const shell = elements.shell.current;
    if (!shell) return;
    const target = filled
      ? shell.querySelector<HTMLElement>(".viewer-toolbar button:not(:disabled), .viewer-toolbar select:not(:disabled), #viewer-show-bar")
      : shell.querySelector<HTMLElement>("h1");
    if (!target) return;
    if (target.tagName === "H1" && !target.hasAttribute("tabindex")) target.setAttribute("tabindex", "-1");
    target.focus();
  }, [filled, elements]);
}

// The picture takes the whole window: a toolbar (which can be hidden), a status strip and
// the side panels over the picture.
function FilledLayout({ metaHeld }: { metaHeld: ReadonlySet<string> }) {
  const { elements, commands } = useSession();
  const f = useViewer((m) => ({ hidden: m.layout.bar === "hidden", actualSize: m.layout.size === "actual", actual: m.actual, unread: m.unread }));
  return (
    <div ref={elements.shell} className="viewer-shell">
      {!f.hidden && <FilledToolbar />}
      <StatusStrip />
      <ChatStatus />
      <div className={`viewer-stage${f.actualSize ? " actual" : ""}`}>
        <div className="viewer-stage-picture" style={f.actualSize && f.actual ? { width: f.actual.width, height: f.actual.height } : undefined}>
          <Screen metaHeld={metaHeld} />
        </div>
        {f.hidden && (
          <button
            type="button"
            id="viewer-show-bar"
            className="viewer-show-bar"
            aria-label={catalogText(f.unread > 0 ? "viewer.showBarUnreadLabel" : "viewer.showBarLabel", { count: f.unread })}
            onClick={() => commands.setLayout({ bar: "shown" })}
          >
            {f.unread > 0 ? catalogText("viewer.showBarUnread", { count: f.unread }) : catalogText("viewer.showBar")}
          </button>
        )}
        <SidePanel panel="session" title={catalogText("viewer.session")} closeLabel={catalogText("viewer.closeSession")}>
          <InputBar />
          <DisplayPreviews />
          <FeaturePanels />
          <Stats />
          <Participants />
          <Files />
        </SidePanel>
        <SidePanel panel="chat" title={catalogText("viewer.chat")} closeLabel={catalogText("viewer.closeChat")}>
          <Chat />
        </SidePanel>
      </div>
    </div>
  );
}

// The page layout: the console's frame around a card with the picture and everything under it.
function PageLayout({ metaHeld }: { metaHeld: ReadonlySet<string> }) {
  const { elements } = useSession();
  const p = useViewer((m, d) => ({ ended: d.ended, signedInReach: d.signedInReach, organizationName: m.snapshot?.organizationName }));
  const reduced = usePictureReduced();
  const organizationName = displayName(p.organizationName ?? "");
  const title = organizationName ? `${catalogText("view.title")}: ${organizationName}` : catalogText("view.title");
  return (
    <div ref={elements.shell} className="viewer-page">
      <Card title={title}>
        <PanelLevel.Provider value={2}>
          <PageHead />
          <ErrorLine />
          {p.signedInReach && <p className="notice">{catalogText("view.signedInReach")}</p>}
          <div className="viewer-page-screen">
            <Screen metaHeld={metaHeld} />
          </div>
          {!p.ended && <InputBar />}
          {!p.ended && <DisplayPicker />}
          {!p.ended && <DisplayPreviews />}
          <FeaturePanels />
          {reduced && <p className="picture-reduced">{catalogText("view.pictureReduced")}</p>}
          <CheckCode />
          <Stats />
          <AfterEnd />
          <div className="viewer-actions">
            <LeaveButton />
            <EndButton />
          </div>
          <LeaveHelp />
          <Participants />
          <Files />
          <Chat />
        </PanelLevel.Provider>
      </Card>
    </div>
  );
}
