// The sound panel: hearing the computer, muting and the volume.
import { catalogText, personalText } from "../catalog/index";
import { SOUND_NOTE_KEYS, type SoundView } from "./sound";
import { PanelHeading } from "./heading";

export interface SoundPanelProps {
  view: SoundView;
  me: string | undefined;
  nameOf(id: string): string;
  muted: boolean;
  volume: number;
  onHear(): void;
  onStop(): void;
  onMuted(muted: boolean): void;
  onVolume(volume: number): void;
}

export function SoundPanel({ view, me, nameOf, muted, volume, onHear, onStop, onMuted, onVolume }: SoundPanelProps) {
  const s = view.state;
  const others = s.listeners.filter((id) => id !== me).map(nameOf);
  return (
    <section className="sound" aria-label={catalogText("sound.heading")}>
      <PanelHeading>{catalogText("sound.heading")}</PanelHeading>
      {others.length === 1 && <p>{catalogText("sound.othersOne", { name: others[0] })}</p>}
      {others.length > 1 && <p>{catalogText("sound.othersMany", { names: others.join(", ") })}</p>}
      {s.asking ? (
        <p>
          {personalText("sound.asking")}{" "}
          <button type="button" onClick={onStop}>
            {catalogText("sound.cancel")}
          </button>
        </p>
      ) : s.allowed ? (
        <>
          <p>{muted ? catalogText("sound.muted") : catalogText("sound.now")}</p>
          <label>
            <input type="checkbox" checked={muted} onChange={(event) => onMuted(event.currentTarget.checked)} /> {catalogText("sound.mute")}
          </label>{" "}
          <label>
            {catalogText("sound.volume")}{" "}
            <input
              type="range"
              min={0}
              max={1}
              step={0.05}
              value={volume}
              onChange={(event) => onVolume(Number(event.currentTarget.value))}
            />
          </label>{" "}
          <button type="button" onClick={onStop}>
            {catalogText("sound.stop")}
          </button>
        </>
      ) : (
        <>
          {view.note && <p role="status">{personalText(SOUND_NOTE_KEYS[view.note])}</p>}
          {s.available && (
            <p>
              <button type="button" onClick={onHear}>
                {catalogText("sound.hear")}
              </button>{" "}
              <span className="hint">{personalText("sound.help")}</span>
            </p>
          )}
        </>
      )}
    </section>
  );
}
