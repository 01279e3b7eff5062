// The session page's parts find the store, the technician's role, the page's objects and its
// commands through one context, and read the store through useViewer, which re-renders a part
// only when what it selected changed.
import { createContext, useCallback, useContext, useRef, useSyncExternalStore, type RefObject } from "react";

import type { DesktopBridge } from "../shell/desktop";
import type { ClipboardSync } from "./clipboard";
import type { CursorModel, PreviewPictures } from "./displays";
import type { ViewerInput } from "./input";
import type { MonitorWindows } from "./monitor-windows";
import type { ViewerPeer } from "./peer";
import type { QualitySampler } from "./quality";
import type { SessionRecorder } from "./recorder";
import type { Text } from "./rules";
import type { SessionCommands } from "./session-commands";
import { derive, type Derived, type ViewerRole } from "./session-derived";
import type { Model, SessionStore } from "./session-state";
import type { SignalClient } from "../signal/client";
import type { FileTransfers } from "./transfers";

/** The objects one session page works with (made once per page). */
export interface SessionObjects {
  peer: ViewerPeer;
  input: ViewerInput;
  signal: SignalClient;
  previews: PreviewPictures;
  cursor: CursorModel;
  files: FileTransfers;
  clipboard: ClipboardSync;
  monitors: MonitorWindows;
  recorder: SessionRecorder;
}

/** The page's elements that commands and effects reach. */
export interface SessionElements {
  video: RefObject<HTMLVideoElement | null>;
  screen: RefObject<HTMLDivElement | null>;
  shell: RefObject<HTMLDivElement | null>;
}

export interface SessionContextValue {
  store: SessionStore;
  role: ViewerRole;
  commands: SessionCommands;
  objects: RefObject<SessionObjects | null>;
  elements: SessionElements;
  quality: QualitySampler;
  bridge: DesktopBridge | undefined;
  inSessionWindow: boolean;
  /** A text of the catalog, or a rule's text (personal twins included). */
  t(text: Text | string | undefined): string;
  /** A text with its personal twin. */
  tt(key: string, vars?: Record<string, string | number>): string;
}

export const SessionContext = createContext<SessionContextValue | null>(null);

export function useSession(): SessionContextValue {
  const value = useContext(SessionContext);
  if (!value) throw new Error("a session part outside its page");
  return value;
}

// The derived view of the latest model, made once per model and role.
const derivedCache = new WeakMap<Model, { role: ViewerRole; derived: Derived }>();
export function derivedOf(m: Model, role: ViewerRole): Derived {
  const cached = derivedCache.get(m);
  if (cached && cached.role === role) return cached.derived;
  const derived = derive(m, role);
  derivedCache.set(m, { role, derived });
  return derived;
}

export function shallowEqual<T>(a: T, b: T): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

/** What a part reads from the store: re-renders only when `equal` says the selection changed. */
export function useViewer<T>(select: (m: Model, d: Derived) => T, equal: (a: T, b: T) => boolean = shallowEqual): T {
  const { store, role } = useSession();
  return useStoreSelection(store, role, select, equal);
}

/** useViewer for a given store (the page itself, outside its own context). */
export function useStoreSelection<T>(store: SessionStore, role: ViewerRole, select: (m: Model, d: Derived) => T, equal: (a: T, b: T) => boolean = shallowEqual): T {
  const last = useRef<{ value: T } | undefined>(undefined);
  const selectRef = useRef(select);
  selectRef.current = select;
  const get = useCallback((): T => {
    const model = store.getState();
    const value = selectRef.current(model, derivedOf(model, role));
    const prev = last.current;
    if (prev && equal(prev.value, value)) return prev.value;
    last.current = { value };
    return value;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store, role]);
  return useSyncExternalStore(store.subscribe, get, get);
}
