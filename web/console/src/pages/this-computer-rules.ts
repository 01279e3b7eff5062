// The this-computer page's decisions, apart from React: what a status, an error or an add
// answer shows, which consent modes the form offers and what Allow sends.
import { apiErrorText, catalogText } from "../catalog/index";
import type { ThisComputerCeiling, ThisComputerOffer } from "../shell/desktop";
import { displayName } from "../text/display-name";
import { ApiRequestError, isApiRequestError } from "../api/errors";

export const CONSENT_MODES = ["notify", "ask_if_present", "always_ask"] as const;
export const ALLOW_DELAY_MS = 5000;

export interface AddedView {
  kind: "added";
  org: string;
  pending: boolean;
  startup: string;
  fresh: boolean;
}

export type PageState =
  | { kind: "loading" }
  | { kind: "unavailable"; message: string }
  | { kind: "service" }
  | { kind: "consent"; offer: ThisComputerOffer }
  | AddedView
  | { kind: "stopped"; org: string }
  | { kind: "refused"; message: string; again: boolean };

/** The party the texts name: the personal e-mail when there is one, else the organization. */
export function partyOf(who: { organizationName?: unknown; personalEmail?: unknown }): string {
  const personal = typeof who.personalEmail === "string" && who.personalEmail !== "" ? who.personalEmail : null;
  return displayName(personal ?? (typeof who.organizationName === "string" ? who.organizationName : ""));
}

/** What a status answer shows; "prepare" when this computer can be offered. */
export function stateFromStatus(status: unknown): PageState | "prepare" {
  const s = (typeof status === "object" && status !== null ? status : {}) as Record<string, unknown>;
  if (s.state === "unavailable") {
    return {
      kind: "unavailable",
      message:
        s.unavailable === "not_configured" ? apiErrorText(new ApiRequestError(0, "not_configured")) : catalogText("thisComputer.notPackaged"),
    };
  }
  if (s.state === "service") return { kind: "service" };
  if (s.state === "added" && typeof s.added === "object" && s.added !== null) {
    const a = s.added as Record<string, unknown>;
    return { kind: "added", org: partyOf(a), pending: a.pending === true, startup: String(a.startup ?? "unknown"), fresh: false };
  }
  return "prepare";
}

const longDate = (iso: unknown) => {
  const t = typeof iso === "string" ? Date.parse(iso) : Number.NaN;
  return Number.isNaN(t) ? "" : new Intl.DateTimeFormat(undefined, { dateStyle: "long" }).format(t);
};

/**
 * What a failed status, prepare or add shows. `org` names the signed-in organization;
 * "reload" asks the page to read the status again (an already added computer found while
 * starting again).
 */
export function stateFromError(error: unknown, org: string, personal: boolean, startingAgain: boolean): PageState | "reload" {
  const code = isApiRequestError(error) ? (error.reason ?? error.code) : "unknown_error";
  switch (code) {
    case "member_computers_off":
      return { kind: "refused", message: catalogText("thisComputer.off", { org }), again: false };
    case "device_limit":
      return { kind: "refused", message: catalogText("thisComputer.limit", { org }), again: false };
    case "too_new": {
      const date = longDate(isApiRequestError(error) ? error.details.availableAt : undefined);
      const message = personal
        ? catalogText("thisComputer.tooNewPersonal", { date })
        : catalogText("thisComputer.tooNew", { org, date });
      return { kind: "refused", message, again: false };
    }
    case "no_offer":
    case "invalid_token":
      return { kind: "refused", message: catalogText("thisComputer.expired"), again: true };
    case "service_installed":
      return { kind: "service" };
    case "already_added":
      if (startingAgain) return "reload";
  }
  return { kind: "refused", message: apiErrorText(error, personal), again: true };
}

/** The consent modes at least as strict as the offer's, in order. */
export function offeredModes(offerMode: string): string[] {
  const at = CONSENT_MODES.indexOf(offerMode as (typeof CONSENT_MODES)[number]);
  return at < 0 ? ["always_ask"] : CONSENT_MODES.slice(at);
}

export function ceilingFor(offer: ThisComputerOffer, mode: string, control: boolean, files: boolean): ThisComputerCeiling {
  return {
    consentMode: mode,
    allowView: offer.policy.allowView,
    allowControl: offer.policy.allowControl && control,
    allowFileTransfer: offer.policy.allowFileTransfer && files,
  };
}

export function addedFromAnswer(answer: unknown, org: string): AddedView {
  const a = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  return { kind: "added", org, pending: a.status === "pending", startup: String(a.startup ?? "unknown"), fresh: true };
}

/** The added view's main sentence. */
export function addedMessage(view: AddedView): string {
  if (view.pending) return catalogText("thisComputer.pending", { org: view.org });
  if (view.fresh) {
    return view.startup === "enabled" || view.startup === "enabled_by_policy"
      ? catalogText("thisComputer.done", { org: view.org })
      : catalogText("thisComputer.doneNoStartup", { org: view.org });
  }
  return catalogText("thisComputer.active", { org: view.org });
}

/** The startup advice under it, and whether the startup-settings button goes with it. */
export function startupAdvice(view: AddedView): { text: string; settings: boolean } | null {
  if (view.startup === "disabled_by_user") return { text: catalogText("thisComputer.startupOffByUser", { org: view.org }), settings: true };
  if (view.startup === "disabled_by_policy") return { text: catalogText("thisComputer.startupOffByPolicy", { org: view.org }), settings: false };
  return null;
}

export function verificationKey(level: string): string {
  return ["business", "domain", "email"].includes(level) ? `thisComputer.verification.${level}` : "thisComputer.verification.unknown";
}

/** What a failed stop shows. */
export function stopErrorText(error: unknown, org: string, personal: boolean): string {
  if (isApiRequestError(error) && error.code === "deregister_failed") return catalogText("thisComputer.stopFailed", { org });
  return apiErrorText(error, personal);
}

/** Whether the overview links to this page: unless the app says this computer is unavailable. */
export function thisComputerLinked(status: unknown): boolean {
  return (status as { state?: unknown } | null)?.state !== "unavailable";
}
