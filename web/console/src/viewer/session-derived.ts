// What the session page's parts decide from the model and the technician's role: which
// predicate gates which control. Pure, so the gates can be tested on a model alone.
import { CustomerClient, InputPolicy, ParticipantStatus, type Participant } from "../proto";
import { catalogText } from "../catalog/index";
import { displayName } from "../text/display-name";
import { chatAccess, type ChatAccess } from "./chat";
import { maySwitch } from "./displays";
import { customerOf, participantOf } from "./rules";
import { isFilled, isHeld, isLive, type Model } from "./session-state";

/** What the signed-in technician may do in sessions, from the organization's roles. */
export interface ViewerRole {
  personal: boolean;
  /** May take control of a computer at all. */
  mayControlRole: boolean;
  /** May end sessions (created here or any). */
  mayEnd: boolean;
  /** May start new sessions. */
  mayCreate: boolean;
}

export interface Derived {
  customer: Participant | undefined;
  mine: Participant | undefined;
  browserCustomer: boolean;
  deviceSession: boolean;
  codeSession: boolean;
  everySession: boolean | undefined;
  signedInReach: boolean;
  ended: boolean;
  live: boolean;
  heard: boolean;
  held: boolean;
  approved: boolean;
  canControl: boolean;
  /** Input may go to the computer now (the Control button, the screen's handlers). */
  mayControlNow: boolean;
  filled: boolean;
  switchingAllowed: boolean;
  /** Whose input lease keeps this technician from switching displays, if someone's. */
  lockedBy: string | undefined;
  pickerShown: boolean;
  previewsShown: boolean;
  previewsWanted: boolean;
  windowsOffered: boolean;
  windowsMayStay: boolean;
  guardLeaving: boolean;
  fileWaiting: boolean;
  chat: ChatAccess;
}

export function derive(m: Model, role: ViewerRole): Derived {
  const customer = customerOf(m.snapshot);
  const mine = participantOf(m.snapshot, m.me);
  const browserCustomer = customer?.customerClient === CustomerClient.BROWSER;
  const ended = m.endReason !== undefined;
  const live = isLive(m);
  const held = isHeld(m);
  const everySession = m.record === undefined ? undefined : m.record.recordEverySession === true;
  const approved = mine?.status === ParticipantStatus.APPROVED;
  const canControl = mine?.canControl === true;
  const freeForAll = m.input.policy === InputPolicy.FREE_FOR_ALL;
  const switchingAllowed = maySwitch({ held, approvedWithView: approved && mine?.canView === true, freeForAll, holder: m.input.holder, me: m.me });
  const previewsShown = m.previewsOpen && live && !ended && m.displays.list.length > 1 && !held;
  return {
    customer,
    mine,
    browserCustomer,
    deviceSession: m.record !== undefined && Boolean(m.record.deviceId),
    codeSession: m.record !== undefined && !m.record.deviceId,
    everySession,
    signedInReach: m.record?.deviceReach === "signed_in",
    ended,
    live,
    heard: m.recordingHeard || browserCustomer,
    held,
    approved,
    canControl,
    mayControlNow: live && !held && m.inputOpen && !ended && canControl && role.mayControlRole,
    filled: isFilled(m),
    switchingAllowed,
    lockedBy: !switchingAllowed && !freeForAll && m.input.holder !== "" && m.input.holder !== m.me ? m.input.holder : undefined,
    pickerShown: live && !ended && m.displays.list.length > 1,
    previewsShown,
    previewsWanted: m.previewsOn && previewsShown && m.inputOpen,
    windowsOffered: previewsShown && m.inputOpen && m.windows.available && !m.windows.slow && everySession !== true,
    windowsMayStay: live && !ended && !held && everySession !== true,
    guardLeaving: (m.me !== undefined && m.recording.recorders.includes(m.me)) || m.files.transfers.some((row) => row.incoming && row.state === "moving"),
    fileWaiting: m.files.transfers.some((row) => row.incoming && row.state === "asking"),
    chat: chatAccess({ over: ended || m.refused, available: m.chatAvailable, approved, pending: mine?.status === ParticipantStatus.PENDING }),
  };
}

/** A participant's name as shown: cleaned, or "Someone" when there is none to show. */
export function nameIn(m: Model, id: string): string {
  return displayName(participantOf(m.snapshot, id)?.displayName ?? "") || catalogText("view.someone");
}

/** The display switching hint: why switching is not possible, when it is not. */
export function lockText(m: Model, d: Derived): string | undefined {
  if (d.switchingAllowed) return undefined;
  return d.lockedBy !== undefined ? catalogText("view.displayLocked", { name: nameIn(m, d.lockedBy) }) : catalogText("view.displayNotAllowed");
}
