// Hearing the computer's sound: the state the computer reports, the note shown
// after a change, and the stored volume.
import type { Sound } from "../proto";

export interface SoundState {
  available: boolean;
  allowed: boolean;
  asking: boolean;
  listeners: string[];
  notShown: boolean;
}

export const DEFAULT_SOUND_STATE: SoundState = Object.freeze({ available: false, allowed: false, asking: false, listeners: [], notShown: false }) as SoundState;

export type SoundNote = "declined" | "notShown" | "stopped" | "notAllowed";

export const SOUND_NOTE_KEYS: Readonly<Record<SoundNote, string>> = {
  declined: "sound.declined",
  notShown: "sound.notShown",
  stopped: "sound.stopped",
  notAllowed: "sound.notAllowed",
};

export const SOUND_VOLUME_KEY = "vq.soundVolume";

export function soundStateOf(event: Sound): SoundState {
  return {
    available: event.available,
    allowed: event.allowed,
    asking: event.asking,
    listeners: [...event.listeningParticipantIds],
    notShown: event.notShown,
  };
}

/** The sound part of the page: the state, the note and whether the technician stopped it itself. */
export interface SoundView {
  state: SoundState;
  note: SoundNote | undefined;
  stoppedByMe: boolean;
}

export const DEFAULT_SOUND_VIEW: SoundView = { state: DEFAULT_SOUND_STATE, note: undefined, stoppedByMe: false };

/** A new state from the computer. */
export function soundChanged(view: SoundView, next: SoundState): SoundView {
  const prev = view.state;
  let note: SoundNote | undefined;
  if (!view.stoppedByMe) {
    if (prev.asking && !next.asking && !next.allowed) {
      note = next.available ? (next.notShown ? "notShown" : "declined") : "notAllowed";
    } else if (prev.allowed && !next.allowed) {
      note = next.available ? "stopped" : "notAllowed";
    }
  }
  const stoppedByMe = prev.allowed !== next.allowed || prev.asking !== next.asking ? false : view.stoppedByMe;
  const shown = note ?? (next.allowed || next.asking ? undefined : view.note);
  return { state: next, note: shown, stoppedByMe };
}

/** "Hear": asks the computer; a request that cannot be sent notes that sound is not allowed. */
export function hearSound(view: SoundView, setSound: (on: boolean) => boolean): SoundView {
  const sent = setSound(true);
  return { ...view, stoppedByMe: false, note: sent ? undefined : "notAllowed" };
}

/** "Stop" or "Cancel". */
export function stopSound(view: SoundView, setSound: (on: boolean) => boolean): SoundView {
  setSound(false);
  return { ...view, stoppedByMe: true, note: undefined };
}

export interface VolumeStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function storage(): VolumeStorage | undefined {
  try {
    return typeof localStorage !== "undefined" ? localStorage : undefined;
  } catch {
    return undefined;
  }
}

/** The stored volume when present and between 0 and 1, else 1. */
export function loadVolume(store: VolumeStorage | undefined = storage()): number {
  let raw: string | null = null;
  try {
    raw = store?.getItem(SOUND_VOLUME_KEY) ?? null;
  } catch {
    raw = null;
  }
  if (raw === null || raw.trim() === "") return 1;
  const value = Number(raw);
  return Number.isFinite(value) && value >= 0 && value <= 1 ? value : 1;
}

export function storeVolume(volume: number, store: VolumeStorage | undefined = storage()): void {
  try {
    store?.setItem(SOUND_VOLUME_KEY, String(volume));
  } catch {
    // storage full or refused: the volume lasts for this page only
  }
}

/** The computer's sound stream as the page plays and records it: only while this technician is allowed to hear. */
export function allowedSoundStream(state: SoundState, stream: MediaStream | undefined): MediaStream | undefined {
  return state.allowed ? stream : undefined;
}

/** The panel shows only when there is something to say or do. */
export function soundPanelShown(view: SoundView, me: string | undefined): boolean {
  const s = view.state;
  return s.available || s.allowed || s.listeners.some((id) => id !== me) || view.note !== undefined;
}
