// The outcome of a recording that ended because the technician left its session page inside
// the console: the page is gone by the time the file is finished, so the outcome (its catalog
// key) is kept here and the console's frame shows it until it is dismissed.
import { useSyncExternalStore } from "react";

let shown: string | undefined;
const listeners = new Set<() => void>();

function set(key: string | undefined): void {
  shown = key;
  for (const listener of [...listeners]) listener();
}

/** A left page's recording ended with this outcome (a later one replaces an earlier one). */
export function noteLeftRecording(key: string): void {
  set(key);
}

export function dismissLeftRecording(): void {
  set(undefined);
}

export function leftRecordingNote(): string | undefined {
  return shown;
}

export function useLeftRecordingNote(): string | undefined {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => shown,
    () => shown,
  );
}
