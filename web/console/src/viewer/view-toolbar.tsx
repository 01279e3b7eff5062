// The session page's bars: the filled layout's toolbar and status strip, the page layout's head
// and actions, and the input bar (who has control, asking for it, the control options).
import { memo } from "react";
import { Link } from "react-router";

import { catalogText } from "../catalog/index";
import { InputPolicy } from "../proto";
import { displayName } from "../text/display-name";
import { askOffered, askView, END_REASON_NAMES, inputStateText, pictureReduced, statusLabel, statusName, watchOnlyKey } from "./rules";
import { useSession, useViewer } from "./session-context";
import { nameIn, type Derived, type ViewerRole } from "./session-derived";
import type { Model } from "./session-state";
import { DisplayPicker, useNoticeText } from "./view-displays";
import { CheckCode, PanelToggle } from "./view-side";

function watchOf(d: Derived, role: ViewerRole) {
  return {
    live: d.live,
    held: d.held,
    ended: d.ended,
    approved: d.approved,
    browserCustomer: d.browserCustomer,
    mayControlRole: role.mayControlRole,
    canControl: d.canControl,
    deviceSession: d.deviceSession,
    codeSession: d.codeSession,
    personal: role.personal,
  };
}

/** Who has control (or why this technician only watches), as one text; undefined when nothing is said. */
function useInputState(): string | undefined {
  const { role, t, tt } = useSession();
  return useViewer((m: Model, d: Derived) => {
    if (d.mayControlNow) {
      const policy = m.input.policy === InputPolicy.FREE_FOR_ALL ? "FREE_FOR_ALL" : m.input.policy === InputPolicy.SOFT_LOCK ? "SOFT_LOCK" : "OTHER";
      return t(inputStateText({ holder: m.input.holder, policy, restrictedTo: m.input.restrictedTo, me: m.me, capturing: m.capturing }, (id) => nameIn(m, id)));
    }
    const key = watchOnlyKey(watchOf(d, role));
    return key ? tt(key) : undefined;
  });
}

export const InputState = memo(function InputState({ chip }: { chip?: boolean }) {
  const text = useInputState();
  if (!text) return null;
  return chip ? <span className="viewer-chip input-state">{text}</span> : <p className="input-state">{text}</p>;
});

export const AskControl = memo(function AskControl() {
  const { role, t, commands } = useSession();
  const a = useViewer((m, d) => {
    const view = askView(m.ask, m.now);
    return { offered: askOffered(watchOf(d, role)), button: view.button, note: t(view.note) };
  });
  if (!a.offered) return null;
  return (
    <div className="ask-control">
      {a.button !== "hidden" && (
        <button type="button" disabled={a.button === "disabled"} onClick={commands.askForControl}>
          {catalogText("view.askControl")}
        </button>
      )}
      {a.note && <span>{a.note}</span>}
    </div>
  );
});

export const ControlButton = memo(function ControlButton() {
  const { commands } = useSession();
  const c = useViewer((m, d) => ({ shown: d.mayControlNow, capturing: m.capturing }));
  if (!c.shown) return null;
  return (
    <button type="button" disabled={c.capturing} onClick={commands.focusScreen}>
      {catalogText("view.control")}
    </button>
  );
});

export const FullscreenButton = memo(function FullscreenButton() {
  const { commands } = useSession();
  return (
    <button type="button" onClick={() => void commands.fullscreen()}>
      {catalogText("view.fullscreen")}
    </button>
  );
});

const InputOptions = memo(function InputOptions() {
  const { store, commands, tt } = useSession();
  const o = useViewer((m, d) => ({
    shown: d.mayControlNow,
    textMode: m.textMode,
    shared: m.snapshot?.inputPolicy === InputPolicy.FREE_FOR_ALL,
    clipboardShared: m.input.clipboardShared,
    clipboardArrived: m.clipboardArrived,
    policyError: m.policyError,
  }));
  if (!o.shown) return null;
  return (
    <>
      <label>
        <input type="checkbox" checked={o.textMode} onChange={(e) => store.dispatch({ type: "textMode", on: e.currentTarget.checked })} /> {tt("view.textMode")}
      </label>
      <label>
        <input type="checkbox" checked={o.shared} onChange={(e) => commands.setShared(e.currentTarget.checked)} /> {catalogText("view.sharedPolicy")}
      </label>
      {o.clipboardShared && <p>{tt("view.clipboardShared")}</p>}
      {o.clipboardArrived && <p>{tt("view.clipboardArrived")}</p>}
      {o.policyError && <p role="alert">{catalogText(o.policyError)}</p>}
    </>
  );
});

export const InputBar = memo(function InputBar() {
  const fullscreen = useViewer((_m, d) => d.live && !d.held && !d.ended);
  return (
    <div className="input-bar">
      <InputState />
      <AskControl />
      <ControlButton />
      {fullscreen && <FullscreenButton />}
      <InputOptions />
    </div>
  );
});

export const EndButton = memo(function EndButton() {
  const { role, commands } = useSession();
  const e = useViewer((m, d) => ({ shown: !d.ended && role.mayEnd, ending: m.ending }));
  if (!e.shown) return null;
  return (
    <button type="button" className="danger" disabled={e.ending} onClick={() => void commands.end()}>
      {catalogText("view.end")}
    </button>
  );
});

function useLeaveHelp(): string | undefined {
  const { role, tt } = useSession();
  return useViewer((m, d) =>
    d.ended || m.refused ? undefined : d.deviceSession ? tt("view.leaveHelpDevice") : d.codeSession ? catalogText(role.mayEnd ? "view.leaveHelp" : "view.leaveHelpNoEnd") : undefined,
  );
}

export const LeaveButton = memo(function LeaveButton() {
  const { commands } = useSession();
  const help = useLeaveHelp();
  return (
    <button type="button" title={help} onClick={commands.leave}>
      {catalogText("view.leave")}
    </button>
  );
});

export const LeaveHelp = memo(function LeaveHelp() {
  const help = useLeaveHelp();
  return help ? <p className="hint">{help}</p> : null;
});

export const ErrorLine = memo(function ErrorLine() {
  const error = useViewer((m) => m.error);
  return error ? (
    <p className="error" role="alert">
      {error}
    </p>
  ) : null;
});

function useStatus(): { label: string; name: string | undefined } {
  const { role } = useSession();
  return useViewer((m, d) => ({ label: statusLabel(m.snapshot?.status, d.ended, role.personal), name: statusName(m.snapshot?.status, d.ended) }));
}

/** The page layout's head: back to the sessions, the status and the way to the filled layout. */
export const PageHead = memo(function PageHead() {
  const { commands, inSessionWindow } = useSession();
  const status = useStatus();
  const fill = useViewer((_m, d) => d.live && !d.held && !d.ended);
  return (
    <div className="viewer-page-head">
      {!inSessionWindow && <Link to="/sessions">{catalogText("view.back")}</Link>}
      {status.label && <span className="viewer-status">{status.label}</span>}
      {fill && (
        <button type="button" onClick={() => commands.setLayout({ layout: "filled" })}>
          {catalogText("viewer.fill")}
        </button>
      )}
    </div>
  );
});

/** After a code session ended: what next, and starting another. */
export const AfterEnd = memo(function AfterEnd() {
  const { role, commands, inSessionWindow } = useSession();
  const shown = useViewer((m, d) => {
    const knownRecordEnd = m.refused && m.record?.status === "ended" && m.record.endedReason !== undefined && END_REASON_NAMES.has(m.record.endedReason);
    return (d.ended || knownRecordEnd) && m.reported === undefined && d.codeSession && role.mayCreate;
  });
  if (!shown) return null;
  return (
    <div className="after-end">
      <p>{catalogText("view.endedNext")}</p>
      {!inSessionWindow && (
        <button type="button" onClick={commands.startAgain}>
          {catalogText("view.startAgain")}
        </button>
      )}
    </div>
  );
});

export function usePictureReduced(): boolean {
  return useViewer((m) => pictureReduced(m.stats, m.displays.list.find((d) => d.id === m.displays.current)));
}

/** The filled layout's toolbar. */
export const FilledToolbar = memo(function FilledToolbar() {
  const { store, commands, tt } = useSession();
  const status = useStatus();
  const b = useViewer((m, d) => ({
    who: displayName(d.customer?.displayName ?? "") || tt("view.customer"),
    size: m.layout.size,
    panel: m.panel,
    unread: m.unread,
  }));
  return (
    <div className="viewer-toolbar" role="toolbar" aria-label={catalogText("viewer.toolbar")}>
      <span className="viewer-who">{b.who + (status.label ? ` · ${status.label}` : "")}</span>
      <ControlButton />
      <span className="viewer-sizes" role="group" aria-label={catalogText("viewer.size")}>
        <button type="button" aria-pressed={b.size === "fit"} onClick={() => commands.setLayout({ size: "fit" })}>
          {catalogText("viewer.fit")}
        </button>
        <button type="button" aria-pressed={b.size === "actual"} onClick={() => commands.setLayout({ size: "actual" })}>
          {catalogText("viewer.actual")}
        </button>
      </span>
      <DisplayPicker />
      <PanelToggle panel="session" open={b.panel} onToggle={(panel) => store.dispatch({ type: "panel", panel })}>
        {catalogText("viewer.session")}
      </PanelToggle>
      <PanelToggle panel="chat" open={b.panel} onToggle={(panel) => store.dispatch({ type: "panel", panel })}>
        {b.unread > 0 ? catalogText("viewer.chatUnread", { count: b.unread }) : catalogText("viewer.chat")}
      </PanelToggle>
      <FullscreenButton />
      <button type="button" id="viewer-hide-bar" onClick={() => commands.setLayout({ bar: "hidden" })}>
        {catalogText("viewer.hideBar")}
      </button>
      <button type="button" onClick={() => commands.setLayout({ layout: "page" })}>
        {catalogText("viewer.normal")}
      </button>
      <LeaveButton />
      <EndButton />
    </div>
  );
});

/** The filled layout's status strip under the toolbar: what is going on, as chips. */
export const StatusStrip = memo(function StatusStrip() {
  const status = useStatus();
  const noticeText = useNoticeText();
  const reduced = usePictureReduced();
  const s = useViewer((m, d) => ({
    hidden: m.layout.bar === "hidden",
    unread: m.unread,
    fileWaiting: d.fileWaiting,
    pausedLocked: m.pausedLocked,
    privacyOn: m.privacy.state.on,
    anyRecording: m.recording.recorders.length > 0,
    soundOn: m.sound.state.listeners.length > 0,
    browserCustomer: d.browserCustomer,
    signedInReach: d.signedInReach,
  }));
  return (
    <div className="viewer-strip">
      <ErrorLine />
      <div className="viewer-announce" role="status">
        {s.hidden && status.name !== "active" && status.label && <span className="viewer-chip">{status.label}</span>}
        {s.hidden && s.unread > 0 && <span className="viewer-chip">{catalogText("viewer.chatWaiting")}</span>}
        {noticeText && <span className="viewer-chip">{noticeText}</span>}
        {s.fileWaiting && <span className="viewer-chip">{catalogText(s.hidden ? "viewer.fileWaitingHidden" : "viewer.fileWaiting")}</span>}
        {s.pausedLocked && <span className="viewer-chip">{catalogText("viewer.locked")}</span>}
      </div>
      <InputState chip />
      <AskControl />
      {s.privacyOn && <span className="viewer-chip">{catalogText("viewer.privacyOn")}</span>}
      {s.anyRecording && <span className="viewer-chip">{catalogText("viewer.recordingOn")}</span>}
      {s.soundOn && <span className="viewer-chip">{catalogText("viewer.soundOn")}</span>}
      {s.browserCustomer && <span className="viewer-chip">{catalogText("viewer.viewOnly")}</span>}
      {s.signedInReach && <span className="viewer-chip">{catalogText("view.signedInReach")}</span>}
      {reduced && <span className="viewer-chip picture-reduced">{catalogText("view.pictureReduced")}</span>}
      <CheckCode />
    </div>
  );
});
