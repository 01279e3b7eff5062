// The privacy screen: hiding the computer's screen from people in front of it.
import { PauseReason, type Paused, type Privacy } from "../proto";

export interface PrivacyState {
  available: boolean;
  on: boolean;
  by: string;
  asking: boolean;
  notShown: boolean;
  /** The computer cannot hide its screen, though this technician may ask it to. */
  notSupported: boolean;
}

export const DEFAULT_PRIVACY_STATE: PrivacyState = Object.freeze({
  available: false,
  on: false,
  by: "",
  asking: false,
  notShown: false,
  notSupported: false,
}) as PrivacyState;

export type PrivacyNotice = "shown" | "declined" | "not_shown";

export const PRIVACY_NOTICE_KEYS: Readonly<Record<PrivacyNotice, string>> = {
  shown: "privacy.shown",
  declined: "privacy.declined",
  not_shown: "privacy.notShown",
};

export function privacyStateOf(event: Privacy): PrivacyState {
  return {
    available: event.available,
    on: event.on,
    by: event.byParticipantId,
    asking: event.asking,
    notShown: event.notShown,
    notSupported: event.notSupported,
  };
}

export interface PrivacyView {
  state: PrivacyState;
  notice: PrivacyNotice | undefined;
  offByMe: boolean;
}

export const DEFAULT_PRIVACY_VIEW: PrivacyView = { state: DEFAULT_PRIVACY_STATE, notice: undefined, offByMe: false };

/** Whether the state belongs to the technician: nobody named, or the technician itself. */
export function privacyMine(state: PrivacyState, me: string | undefined): boolean {
  return state.by === "" || state.by === me;
}

/** A new state from the computer. */
export function privacyChanged(view: PrivacyView, next: PrivacyState, me: string | undefined): PrivacyView {
  const prev = view.state;
  let notice: PrivacyNotice | undefined;
  if (!view.offByMe) {
    if (prev.on && !next.on) notice = "shown";
    else if (prev.asking && !next.asking && !next.on && privacyMine(prev, me)) notice = next.notShown ? "not_shown" : "declined";
  }
  const offByMe = prev.on !== next.on || prev.asking !== next.asking ? false : view.offByMe;
  const shown = notice ?? (next.on || next.asking ? undefined : view.notice);
  return { state: next, notice: shown, offByMe };
}

/** "Hide" (on) or "Show"/"Cancel" (off); every click clears the notice. */
export function setPrivacyScreen(view: PrivacyView, on: boolean, setPrivacy: (on: boolean) => boolean): PrivacyView {
  const next = { ...view, notice: undefined, offByMe: on ? view.offByMe : true };
  setPrivacy(on);
  return next;
}

export function privacyPanelShown(view: PrivacyView): boolean {
  const s = view.state;
  return s.available || s.notSupported || s.on || s.asking || view.notice !== undefined;
}

/** The paused flag: true after a pause because the computer is locked, false after any other. */
export function pausedLocked(event: Paused): boolean {
  return event.reason === PauseReason.LOCKED;
}
