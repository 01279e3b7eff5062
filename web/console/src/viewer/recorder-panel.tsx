// The recording panel, the every-session hold panel and the desktop folder links.
import { useEffect, useState } from "react";

import { catalogText, personalText } from "../catalog/index";
import { formatSize } from "./transfers";
import { formatElapsed, RECORDING_NOTE_KEYS, type RecordingNote, type RecordingPhase } from "./recorder";
import { PanelHeading } from "./heading";

export interface RecordingsFolderControlsProps {
  folder: string | undefined;
  failed: boolean;
  onChoose(): void;
  onForget(): void;
}

export function RecordingsFolderControls({ folder, failed, onChoose, onForget }: RecordingsFolderControlsProps) {
  return (
    <div className="recordings-folder">
      {failed && (
        <p className="error" role="alert">
          {catalogText("recording.folderFailed")}
        </p>
      )}
      {folder === undefined ? (
        <button type="button" className="link" onClick={onChoose}>
          {catalogText("recording.folderNone")}
        </button>
      ) : (
        <p>
          {catalogText("recording.folderIs", { folder })}{" "}
          <button type="button" className="link" onClick={onChoose}>
            {catalogText("recording.folderChange")}
          </button>{" "}
          <button type="button" className="link" onClick={onForget}>
            {catalogText("recording.folderForget")}
          </button>
        </p>
      )}
    </div>
  );
}

export interface RecordingPanelProps {
  phase: RecordingPhase;
  note: RecordingNote | undefined;
  available: boolean;
  supported: boolean;
  /** Names of the others who record (the technician itself left out). */
  others: string[];
  onRecord(): void;
  onStop(): void;
  /** The desktop app's folder links, only inside the desktop app. */
  folder?: RecordingsFolderControlsProps;
}

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

export function recordingPanelShown(p: Pick<RecordingPanelProps, "phase" | "note" | "available" | "others">): boolean {
  return p.available || p.others.length > 0 || p.phase.kind !== "idle" || p.note !== undefined;
}

export function RecordingPanel(props: RecordingPanelProps) {
  const { phase, note, available, supported, others, onRecord, onStop, folder } = props;
  const now = useNow(phase.kind === "recording");
  if (!recordingPanelShown(props)) return null;
  return (
    <section className="recording" aria-label={catalogText("recording.heading")}>
      <PanelHeading>{catalogText("recording.heading")}</PanelHeading>
      {others.length === 1 && <p>{catalogText("recording.othersOne", { name: others[0] })}</p>}
      {others.length > 1 && <p>{catalogText("recording.othersMany", { names: others.join(", ") })}</p>}
      {phase.kind === "asking" && (
        <p>
          {personalText("recording.asking")}{" "}
          <button type="button" onClick={onStop}>
            {catalogText("recording.cancel")}
          </button>
        </p>
      )}
      {phase.kind === "recording" && (
        <p>
          <span role="status">
            {catalogText("recording.now", { time: formatElapsed(now - phase.startedAt), size: formatSize(phase.bytes) })}
          </span>{" "}
          <button type="button" onClick={onStop}>
            {catalogText("recording.stop")}
          </button>
        </p>
      )}
      {phase.kind === "idle" && (
        <>
          {note && <p role="status">{personalText(RECORDING_NOTE_KEYS[note])}</p>}
          {available && supported && (
            <>
              <p>
                <button type="button" onClick={onRecord}>
                  {catalogText("recording.record")}
                </button>{" "}
                <span className="hint">{personalText("recording.help")}</span>
              </p>
              {folder && <RecordingsFolderControls {...folder} />}
            </>
          )}
          {available && !supported && <p className="hint">{catalogText("recording.unsupported")}</p>}
        </>
      )}
    </section>
  );
}

export interface RecordingHoldPanelProps {
  ready: boolean;
  asking: boolean;
  supported: boolean;
  onChoose(): void;
}

/** Shown over the picture while every session must be recorded and that is not settled yet. */
export function RecordingHoldPanel({ ready, asking, supported, onChoose }: RecordingHoldPanelProps) {
  return (
    <section className="recording-hold" aria-label={personalText("recording.holdHeading")}>
      <PanelHeading>{personalText("recording.holdHeading")}</PanelHeading>
      {!ready ? (
        <p role="status">{catalogText("recording.holdChecking")}</p>
      ) : asking ? (
        <p role="status">{personalText("recording.asking")}</p>
      ) : supported ? (
        <>
          <p>{personalText("recording.holdHelp")}</p>
          <button type="button" onClick={onChoose}>
            {catalogText("recording.holdChoose")}
          </button>
        </>
      ) : (
        <p>{catalogText("recording.holdUnsupported")}</p>
      )}
    </section>
  );
}
