// The session page's side: in the filled layout two side panels (the session's and the chat),
// in the page layout the same blocks under the picture. The participants, the recording, privacy
// screen and sound panels, the check code, the statistics, the files and the chat.
import { memo, useEffect, useRef, type ReactNode } from "react";

import { catalogText } from "../catalog/index";
import { ParticipantKind, ParticipantStatus } from "../proto";
import { displayName } from "../text/display-name";
import { ChatPanel, chatSender } from "./chat-panel";
import { spacedCode } from "./check";
import { PrivacyPanel } from "./privacy-panel";
import { RecordingPanel, recordingPanelShown } from "./recorder-panel";
import { privacyPanelShown } from "./privacy";
import { useSession, useViewer } from "./session-context";
import { nameIn } from "./session-derived";
import type { Model, Panel } from "./session-state";
import { soundPanelShown, storeVolume } from "./sound";
import { SoundPanel } from "./sound-panel";
import { FileTransfersList } from "./transfers-list";
import { chooseFileSink } from "./transfers-sink";
import { useDesktopRecordingState } from "./view-screen";

export function PanelToggle({ panel, open, onToggle, children }: { panel: Panel; open: Panel | undefined; onToggle(p: Panel | undefined): void; children: ReactNode }) {
  const id = `viewer-toggle-${panel}`;
  return (
    <button type="button" id={id} aria-expanded={open === panel} onClick={() => onToggle(open === panel ? undefined : panel)}>
      {children}
    </button>
  );
}

/** One of the filled layout's side panels; Escape or its close button closes it. */
export const SidePanel = memo(function SidePanel({ panel, title, closeLabel, children }: { panel: Panel; title: string; closeLabel: string; children: ReactNode }) {
  const { store } = useSession();
  const open = useViewer((m) => m.panel === panel);
  const onClose = () => store.dispatch({ type: "panel", panel: undefined });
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
});

/** The rights a technician has in the participant list. */
function rightKey(p: { status: ParticipantStatus; canControl: boolean; canView: boolean }, mine: boolean, mayControlRole: boolean): string | undefined {
  if (p.status === ParticipantStatus.PENDING) return "view.pending";
  if (p.canControl && (!mine || mayControlRole)) return "view.mayControl";
  return p.canView ? "view.mayView" : undefined;
}

export const Participants = memo(function Participants() {
  const { role, tt } = useSession();
  const p = useViewer((m, d) => ({ snapshot: m.snapshot, me: m.me, customer: d.customer, browserCustomer: d.browserCustomer }));
  const customer = p.customer;
  return (
    <section className="participants" aria-label={catalogText("sessions.participants")}>
      <h2>{catalogText("sessions.participants")}</h2>
      <h3>{tt("view.customer")}</h3>
      <p className="participant-name">
        {customer ? displayName(customer.displayName) || tt("view.customer") : catalogText("view.notJoined")}
        {customer && !customer.online && ` (${catalogText("view.offline")})`}
      </p>
      {p.browserCustomer && <p>{tt("view.browserCustomer")}</p>}
      <h3>{catalogText("view.technicians")}</h3>
      <ul>
        {(p.snapshot?.participants ?? [])
          .filter((x) => x.kind === ParticipantKind.TECHNICIAN)
          .map((x) => {
            const mine = x.participantId === p.me;
            const right = rightKey(x, mine, role.mayControlRole);
            return (
              <li key={x.participantId} className="participant-name">
                {displayName(x.displayName) || catalogText("view.someone")}
                {mine && ` ${catalogText("view.you")}`}
                {right && ` · ${catalogText(right)}`}
                {!x.online && ` (${catalogText("view.offline")})`}
              </li>
            );
          })}
      </ul>
    </section>
  );
});

/** Recording, privacy screen and sound, while the picture is live and not held. */
export const FeaturePanels = memo(function FeaturePanels() {
  const { store, commands } = useSession();
  const recording = useDesktopRecordingState();
  const f = useViewer((m: Model, d) => ({
    shown: d.live && !d.held && !d.ended,
    me: m.me,
    recPhase: m.recPhase,
    recNote: m.recNote,
    available: m.recording.available,
    recorders: m.recording.recorders,
    privacy: m.privacy,
    sound: m.sound,
    muted: m.muted,
    volume: m.volume,
    snapshot: m.snapshot,
  }));
  if (!f.shown) return null;
  const nameOf = (id: string) => nameIn(store.getState(), id);
  const others = f.recorders.filter((id) => id !== f.me).map(nameOf);
  return (
    <>
      {recordingPanelShown({ phase: f.recPhase, note: f.recNote, available: f.available, others }) && (
        <RecordingPanel
          phase={f.recPhase}
          note={f.recNote}
          available={f.available}
          supported={recording.supported}
          others={others}
          onRecord={commands.startRecording}
          onStop={commands.stopRecording}
          {...(recording.controls ? { folder: recording.controls } : {})}
        />
      )}
      {privacyPanelShown(f.privacy) && (
        <PrivacyPanel view={f.privacy} me={f.me} nameOf={nameOf} onHide={() => commands.setPrivacyScreen(true)} onShow={() => commands.setPrivacyScreen(false)} />
      )}
      {soundPanelShown(f.sound, f.me) && (
        <SoundPanel
          view={f.sound}
          me={f.me}
          nameOf={nameOf}
          muted={f.muted}
          volume={f.volume}
          onHear={() => commands.setSound(true)}
          onStop={() => commands.setSound(false)}
          onMuted={(muted) => store.dispatch({ type: "muted", muted })}
          onVolume={(volume) => {
            storeVolume(volume);
            store.dispatch({ type: "volume", volume });
          }}
        />
      )}
    </>
  );
});

export const CheckCode = memo(function CheckCode() {
  const { tt } = useSession();
  const c = useViewer((m, d) => ({ live: d.live, check: m.check }));
  if (!c.live || c.check.state === "pending") return null;
  return (
    <div className="check-code">
      {c.check.state === "code" ? (
        <>
          <strong data-code={c.check.code}>{catalogText("view.checkCode", { code: spacedCode(c.check.code) })}</strong>
          <span>{tt("view.checkHelp")}</span>
        </>
      ) : (
        <span>{tt("view.noCheckCode")}</span>
      )}
      {c.check.renewed && <span>{tt("view.checkRenewed")}</span>}
    </div>
  );
});

const dash = (v: number | string | undefined) => (v === undefined || v === "" ? "–" : v);

export const Stats = memo(function Stats() {
  const s = useViewer((m, d) => (d.live ? m.stats : undefined));
  if (!s) return null;
  return (
    <details className="screen-stats">
      <summary>{catalogText("view.stats")}</summary>
      <p>{catalogText("view.statsLine", { codec: dash(s.codec), width: s.width, height: s.height, fps: s.fps, kbps: s.kbps })}</p>
      <p>
        {catalogText("view.statsNet", {
          rtt: dash(s.rttMs),
          lost: s.packetsLost,
          freezes: s.freezes,
          buffer: dash(s.jitterBufferMs),
          decoder: dash(s.decoder),
          candidate: dash(s.candidate),
        })}
      </p>
    </details>
  );
});

/** The file transfers, withheld while the picture is held. */
export const Files = memo(function Files() {
  const { objects, commands } = useSession();
  const f = useViewer((m, d) => ({ held: d.held, files: m.files, device: d.deviceSession }));
  if (f.held) return null;
  return (
    <FileTransfersList
      state={f.files}
      device={f.device}
      onSend={commands.sendFile}
      onSave={(key) => void objects.current?.files.accept(key, chooseFileSink)}
      onDecline={(key) => objects.current?.files.decline(key)}
      onCancel={(key) => objects.current?.files.cancel(key)}
    />
  );
});

/** The name the person's lines go by when the server gave none: theirs in the session, else the word for them. */
function useCustomerName(): string {
  const { tt } = useSession();
  const name = useViewer((_m, d) => displayName(d.customer?.displayName ?? ""));
  return name || tt("view.customer");
}

export const Chat = memo(function Chat() {
  const { commands } = useSession();
  const c = useViewer((m, d) => ({ entries: m.chat, access: d.chat, error: m.chatError }));
  const customerName = useCustomerName();
  return <ChatPanel entries={c.entries} access={c.access} error={c.error} customerName={customerName} onSend={commands.sendChat} />;
});

/**
 * Lines from someone else that come while the chat cannot be seen (the filled layout with its
 * chat panel closed), read out by a polite status that is there from the layout's start; the
 * chat's own log reads the lines while it is shown.
 */
export const ChatStatus = memo(function ChatStatus() {
  const aside = useViewer((m) => m.chatAside);
  const customerName = useCustomerName();
  return (
    <div className="visually-hidden" role="status" aria-live="polite" aria-atomic="false" aria-relevant="additions">
      {aside.map((entry) => (
        <p key={entry.key}>{catalogText("viewer.chatArrived", { name: chatSender(entry, customerName), text: entry.text })}</p>
      ))}
    </div>
  );
});
