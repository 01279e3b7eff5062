import { describe, expect, it } from "vitest";

import { catalogText } from "../../src/catalog/index";
import {
  AbuseReason,
  create,
  EndReason,
  ParticipantKind,
  ParticipantStatus,
  SessionSnapshotSchema,
  SessionStatus,
  ShareProblem,
  ShareUnavailableSchema,
} from "../../src/proto";
import { filledInForce, parseLayout, actualSize } from "../../src/viewer/layout";
import {
  answered,
  askOffered,
  askView,
  asked,
  endReasonLabel,
  held,
  inputStateText,
  leaveConfirmation,
  NO_ASK,
  pictureReduced,
  screenMessage,
  stalledMessage,
  statusLabel,
  validSessionId,
  watchOnlyKey,
  type ScreenState,
  type WatchState,
} from "../../src/viewer/rules";

describe("session ids", () => {
  it.each([
    ["letters, digits and hyphens", "3f2a-B9", true],
    ["64 characters", "a".repeat(64), true],
    ["65 characters", "a".repeat(65), false],
    ["an underscore", "abc_def", false],
    ["a slash", "a/b", false],
    ["empty", "", false],
    ["missing", undefined, false],
  ])("%s", (_name, id, ok) => {
    expect(validSessionId(id)).toBe(ok);
  });
});

describe("end reasons and statuses", () => {
  it.each([
    [EndReason.TECHNICIAN_ENDED, false, "a technician ended it"],
    [EndReason.TECHNICIAN_ENDED, true, "you ended it"],
    [EndReason.CODE_EXPIRED, true, "the code wasn’t used within 10 minutes"], // no personal twin
    [EndReason.DEVICE_RESTARTING, false, "the computer is restarting"],
    [EndReason.UNSPECIFIED, false, "it reached its time limit"],
    [999 as EndReason, false, "it reached its time limit"],
    ["customer_ended", true, "the other person ended it"],
    ["nonsense", false, "it reached its time limit"],
  ])("%s (personal %s)", (reason, personal, text) => {
    expect(endReasonLabel(reason, personal)).toBe(text);
  });

  it("shows ended once an end reason is known", () => {
    expect(statusLabel(SessionStatus.ACTIVE, false, false)).toBe(catalogText("status.active"));
    expect(statusLabel(SessionStatus.ACTIVE, true, false)).toBe(catalogText("status.ended"));
  });
});

const CUSTOMER = "c1";
const ME = "t1";
function snapshot(opts: { customerOnline?: boolean; customer?: boolean; meStatus?: ParticipantStatus; status?: SessionStatus; name?: string }) {
  const participants = [];
  if (opts.customer !== false) {
    participants.push({ participantId: CUSTOMER, kind: ParticipantKind.CUSTOMER, displayName: opts.name ?? "", online: opts.customerOnline ?? true, status: ParticipantStatus.APPROVED });
  }
  participants.push({ participantId: ME, kind: ParticipantKind.TECHNICIAN, displayName: "Ada", online: true, status: opts.meStatus ?? ParticipantStatus.APPROVED });
  return create(SessionSnapshotSchema, { status: opts.status ?? SessionStatus.ACTIVE, participants });
}

const base: ScreenState = {
  refused: false,
  record: undefined,
  endReason: undefined,
  reported: undefined,
  signal: "connected",
  snapshot: snapshot({}),
  me: ME,
  canDecodeH264: true,
  peerState: "connected",
  live: true,
  deviceSession: false,
  joinUrl: "https://console.example",
  personal: false,
};

describe("the screen message, first rule that applies", () => {
  it.each<[string, Partial<ScreenState>, string | undefined, object?]>([
    ["refused, record says ended", { refused: true, record: { status: "ended", endedReason: "revoked" } }, "view.ended", { reason: "access to it was withdrawn" }],
    ["refused, record ended for an unknown reason", { refused: true, record: { status: "ended", endedReason: "whatever" } }, "view.refused"],
    ["refused", { refused: true, endReason: EndReason.CUSTOMER_ENDED }, "view.refused"],
    ["ended and reported", { endReason: EndReason.CUSTOMER_ENDED, reported: AbuseReason.ASKED_FOR_PAYMENT }, "view.reported.payment"],
    ["ended, reported nothing", { endReason: EndReason.CUSTOMER_ENDED, reported: AbuseReason.UNSPECIFIED }, "view.ended", { reason: "the customer ended it" }],
    ["connecting", { signal: "connecting" }, "view.connecting"],
    ["reconnecting", { signal: "reconnecting" }, "view.reconnecting"],
    ["no H.264", { canDecodeH264: false }, "view.noH264"],
    ["the screen connection failed", { peerState: "failed" }, "view.screenLost"],
    ["not live yet", { live: false, peerState: "new" }, "view.waitingScreen"],
    ["the computer cannot share", { live: false, peerState: undefined, canDecodeH264: false, cannotShare: create(ShareUnavailableSchema, { problem: ShareProblem.UNSUPPORTED_DESKTOP, desktop: "weston" }) },
      "view.cannotShare.unsupportedDesktop", { desktop: "weston", said: "" }],
    ["the computer cannot share, in its words", { live: false, cannotShare: create(ShareUnavailableSchema, { problem: ShareProblem.CAPTURE_REFUSED, desktop: "GNOME", detail: "Access denied" }) },
      "view.cannotShare.captureRefused", { desktop: "GNOME", said: " It said: “Access denied”" }],
    ["the computer cannot share, a reason this console does not know", { live: false, cannotShare: create(ShareUnavailableSchema, { problem: 9 as ShareProblem }) },
      "view.cannotShare.notStarted", { desktop: "", said: "" }],
    ["a picture after all: it is shown", { cannotShare: create(ShareUnavailableSchema, { problem: ShareProblem.NO_DISPLAY }) }, undefined],
    ["not approved: the reason waits", { snapshot: snapshot({ meStatus: ParticipantStatus.PENDING }), live: false, cannotShare: create(ShareUnavailableSchema, {}) }, "view.waitingConsent"],
    ["live", {}, undefined],
    ["not approved yet", { snapshot: snapshot({ meStatus: ParticipantStatus.PENDING }) }, "view.waitingConsent"],
    ["not approved, a computer", { snapshot: snapshot({ meStatus: ParticipantStatus.PENDING }), deviceSession: true }, "view.waitingDeviceConsent"],
    ["the customer dropped while active", { snapshot: snapshot({ customerOnline: false }) }, "view.customerDropped"],
    ["no customer yet", { snapshot: snapshot({ customer: false, status: SessionStatus.WAITING_FOR_CUSTOMER }) }, "view.waitingCustomer", { url: "https://console.example/join" }],
    ["a computer not there yet, named", { snapshot: snapshot({ customerOnline: false, status: SessionStatus.CREATED, name: "Kim's PC" }), deviceSession: true }, "view.waitingDevice", { name: "Kim's PC" }],
    ["a computer not there yet", { snapshot: snapshot({ customer: false, status: SessionStatus.CREATED }), deviceSession: true }, "view.waitingComputer"],
    ["ended", { endReason: EndReason.TECHNICIAN_ENDED }, "view.ended", { reason: "a technician ended it" }],
  ])("%s", (_name, patch, key, vars) => {
    const text = screenMessage({ ...base, ...patch });
    expect(text?.key).toBe(key);
    if (vars) expect(text?.vars).toEqual(vars);
  });
});

describe("what is said beside a picture that stands still", () => {
  const refused = create(ShareUnavailableSchema, { problem: ShareProblem.CAPTURE_REFUSED, desktop: "GNOME", detail: "Access denied" });
  it.each<[string, Partial<ScreenState>, string | undefined]>([
    ["the sharing stopped under a live picture: why, in its words", { cannotShare: refused }, "view.cannotShare.captureRefused"],
    ["a reason this console does not know", { cannotShare: create(ShareUnavailableSchema, { problem: 9 as ShareProblem }) }, "view.cannotShare.notStarted"],
    ["nothing said", {}, undefined],
    ["no picture: the screen's own message says it instead", { live: false, cannotShare: refused }, undefined],
    ["the connection failed: that is said instead", { peerState: "failed", cannotShare: refused }, undefined],
    ["ended: that is said instead", { endReason: EndReason.CUSTOMER_ENDED, cannotShare: refused }, undefined],
  ])("%s", (_name, patch, key) => {
    const text = stalledMessage({ ...base, ...patch });
    expect(text?.key).toBe(key);
    if (key === "view.cannotShare.captureRefused") expect(text?.vars).toEqual({ desktop: "GNOME", said: " It said: “Access denied”" });
  });
});

describe("watching and asking for control", () => {
  const w: WatchState = {
    live: true, held: false, ended: false, approved: true, browserCustomer: false, mayControlRole: true,
    canControl: false, deviceSession: false, codeSession: true, personal: false,
  };
  it.each<[string, Partial<WatchState>, string | undefined]>([
    ["may control", { canControl: true }, undefined],
    ["no control granted", {}, "view.watchOnly"],
    ["a computer", { deviceSession: true, codeSession: false }, "view.deviceWatchOnly"],
    ["personal code session", { personal: true }, "view.personalWatchOnly"],
    ["role cannot control", { mayControlRole: false, canControl: true }, "view.roleWatchOnly"],
    ["browser customer", { browserCustomer: true }, undefined],
    ["held", { held: true }, undefined],
  ])("%s", (_name, patch, key) => {
    expect(watchOnlyKey({ ...w, ...patch })).toBe(key);
  });

  it("offers asking only in a personal code session", () => {
    expect(askOffered({ ...w, personal: true })).toBe(true);
    expect(askOffered(w)).toBe(false);
    expect(askOffered({ ...w, personal: true, mayControlRole: false })).toBe(false);
  });

  it("follows a no with retry_after 90 on a clock: 2 minutes, then 1, then enabled", () => {
    let now = 1_000_000;
    let ask = asked(NO_ASK, now);
    expect(askView(ask, now)).toEqual({ button: "disabled", note: { key: "view.askWaiting" } });
    now += 5_000;
    ask = answered(ask, { allowed: false, never: false, retryAfter: 90 }, now);
    expect(askView(ask, now)).toEqual({ button: "disabled", note: { key: "view.askNoMinutes", vars: { minutes: 2 } } });
    now += 30_000;
    expect(askView(ask, now)).toEqual({ button: "disabled", note: { key: "view.askNoMinute" } });
    now += 60_000;
    expect(askView(ask, now)).toEqual({ button: "enabled", note: undefined });
  });

  it("stops waiting after 30 s without an answer; yes and never hide the button", () => {
    const ask = asked(NO_ASK, 1000);
    expect(askView(ask, 30_999).button).toBe("disabled");
    expect(askView(ask, 31_000).button).toBe("enabled");
    expect(askView(answered(ask, { allowed: true, never: false, retryAfter: 0 }, 2000), 2000)).toEqual({ button: "hidden", note: { key: "view.askYes" } });
    expect(askView(answered(ask, { allowed: false, never: true, retryAfter: 0 }, 2000), 2000)).toEqual({ button: "hidden", note: { key: "view.askNever" } });
  });

  it.each<[string, object, string]>([
    ["restricted to someone else", { restrictedTo: "bo" }, "view.restrictedTo"],
    ["restricted to me", { restrictedTo: "me", capturing: true }, "view.controlling"],
    ["locked by someone else", { holder: "bo" }, "view.lockedBy"],
    ["someone else holds, shared", { holder: "bo", policy: "FREE_FOR_ALL" }, "view.sharedControl"],
    ["capturing", { capturing: true }, "view.controlling"],
    ["idle", {}, "view.clickToControl"],
  ])("input state: %s", (_name, patch, key) => {
    const text = inputStateText({ holder: "", policy: "SOFT_LOCK", restrictedTo: "", me: "me", capturing: false, ...patch }, (id) => `name of ${id}`);
    expect(text.key).toBe(key);
  });
});

describe("leaving", () => {
  const l = { ended: false, refused: false, codeSession: true, otherTechnicianOnline: false, hasCustomer: true, mayEnd: true };
  it.each<[string, object, string | undefined]>([
    ["with a customer", {}, "view.confirmLeave"],
    ["with a customer, may not end", { mayEnd: false }, "view.confirmLeaveNoEnd"],
    ["before the customer joined", { hasCustomer: false }, "view.confirmLeaveBeforeJoinEnd"],
    ["before the customer joined, may not end", { hasCustomer: false, mayEnd: false }, "view.confirmLeaveBeforeJoin"],
    ["another technician online", { otherTechnicianOnline: true }, undefined],
    ["a device session", { codeSession: false }, undefined],
    ["ended", { ended: true }, undefined],
  ])("%s", (_name, patch, key) => {
    expect(leaveConfirmation({ ...l, ...patch })).toBe(key);
  });
});

describe("the every-session recording hold", () => {
  const h = { live: true, ended: false, everySession: undefined as boolean | undefined, released: false, recordingOwn: false, heard: false, recordingAvailable: false };
  it.each<[string, object, boolean]>([
    ["record not loaded, nothing heard", {}, true],
    ["record not loaded, heard, recording unavailable", { heard: true }, false],
    ["record not loaded, heard, recording available", { heard: true, recordingAvailable: true }, true],
    ["every session off", { everySession: false }, false],
    ["every session on, recording myself", { everySession: true, heard: true, recordingAvailable: true, recordingOwn: true }, false],
    ["not live", { live: false }, false],
  ])("%s", (_name, patch, expected) => {
    expect(held({ ...h, ...patch })).toBe(expected);
  });
});

describe("layout", () => {
  it.each<[string, string | null, object]>([
    ["nothing stored", null, { layout: "filled", size: "fit", bar: "shown" }],
    ["page", '{"layout":"page","size":"actual","bar":"hidden"}', { layout: "page", size: "actual", bar: "hidden" }],
    ["an unknown layout", '{"layout":"sideways"}', { layout: "filled", size: "fit", bar: "shown" }],
    ["not JSON", "{oops", { layout: "filled", size: "fit", bar: "shown" }],
    ["JSON null", "null", { layout: "filled", size: "fit", bar: "shown" }],
  ])("%s", (_name, text, expected) => {
    expect(parseLayout(text)).toEqual(expected);
  });

  it("fills only once a picture came, and stays filled through a reconnect", () => {
    const l = parseLayout(null);
    const s = { live: false, everHadPicture: false, held: false, ended: false, refused: false };
    expect(filledInForce(l, s)).toBe(false);
    expect(filledInForce(l, { ...s, live: true, everHadPicture: true })).toBe(true);
    expect(filledInForce(l, { ...s, everHadPicture: true })).toBe(true);
    expect(filledInForce(l, { ...s, everHadPicture: true, ended: true })).toBe(false);
    expect(filledInForce({ ...l, layout: "page" }, { ...s, live: true })).toBe(false);
  });

  it("sizes the actual picture by the device pixel ratio", () => {
    expect(actualSize(1920, 1080, 2)).toEqual({ width: 960, height: 540 });
    expect(actualSize(1920, 1080, Number.NaN)).toEqual({ width: 1920, height: 1080 });
  });

  it("notes a reduced picture only at the same shape", () => {
    expect(pictureReduced({ width: 960, height: 540 }, { width: 1920, height: 1080 })).toBe(true);
    expect(pictureReduced({ width: 1800, height: 1012 }, { width: 1920, height: 1080 })).toBe(false);
    expect(pictureReduced({ width: 960, height: 720 }, { width: 1920, height: 1080 })).toBe(false);
  });
});
