import { describe, expect, it } from "vitest";
import * as client from "../../src/api/errors";
import { apiErrorText, catalog } from "../../src/catalog";

// Stands in for the API client's error: what the server answered, as the client hands it on.
class ApiRequestError extends Error {
  readonly status: number;
  readonly code: string;
  readonly details: Record<string, unknown>;
  readonly reason: string | undefined;

  constructor(status: number, code: string, details: Record<string, unknown> = {}) {
    super(code);
    this.name = "ApiRequestError";
    this.status = status;
    this.code = code;
    this.details = details;
    this.reason = typeof details.reason === "string" ? details.reason : undefined;
  }
}

const failed = (code: string, details?: Record<string, unknown>) => new ApiRequestError(400, code, details);
const text = (key: string) => catalog[key];
const UNKNOWN = "Something went wrong. Please try again.";

describe("apiErrorText", () => {
  const cases: Array<[what: string, error: unknown, personal: boolean, shown: string]> = [
    // plan limits
    ["a limit's own text, filled with max", failed("plan_limit", { limit: "session.attended_per_day", max: 5 }), false,
      "You’ve reached today’s limit of 5 sessions. Try again tomorrow."],
    ["hours from minutes: 600 -> 10", failed("plan_limit", { limit: "session.minutes_per_month", max: 600 }), false,
      "You’ve used this month’s 10 hours. You can start sessions again next month."],
    ["hours rounded to one decimal: 90 -> 1.5", failed("plan_limit", { limit: "session.minutes_per_month", max: 90 }), false,
      "You’ve used this month’s 1.5 hours. You can start sessions again next month."],
    ["hours rounded to one decimal: 100 -> 1.7", failed("plan_limit", { limit: "session.minutes_per_month", max: 100 }), false,
      "You’ve used this month’s 1.7 hours. You can start sessions again next month."],
    ["a placeholder left unfilled gives the plain limit text", failed("plan_limit", { limit: "session.attended_per_day" }), false,
      text("error.plan_limit")],
    ["... and its personal wording in a personal workspace", failed("plan_limit", { limit: "session.attended_per_day" }), true,
      text("error.personal.plan_limit")],
    ["a max that is not a number fills nothing", failed("plan_limit", { limit: "session.attended_per_day", max: "5" }), false,
      text("error.plan_limit")],
    ["a limit text without placeholders needs no max", failed("plan_limit", { limit: "billing.seats" }), false,
      text("error.plan_limit:billing.seats")],
    ["an unknown limit falls back to the plain limit text", failed("plan_limit", { limit: "devices.max", max: 3 }), false,
      text("error.plan_limit")],
    ["a personal limit override comes first", failed("plan_limit", { limit: "plan" }), true,
      text("error.personal.plan_limit:plan")],
    ["the common limit text where no personal one exists", failed("plan_limit", { limit: "billing.seats" }), true,
      text("error.plan_limit:billing.seats")],
    ["a limit that is not a text is no limit", failed("plan_limit", { limit: 7, max: 5 }), false, text("error.plan_limit")],

    // features
    ["a feature's own text", failed("not_entitled", { feature: "feature.unattended" }), false,
      "Unattended access isn’t included in your plan."],
    ["a feature without a text of its own", failed("not_entitled", { feature: "feature.hologram" }), false,
      "Your plan doesn’t include this feature."],
    ["no feature named", failed("not_entitled"), false, "Your plan doesn’t include this feature."],

    // reason, then code
    ["the reason's text instead of the code's", failed("forbidden", { reason: "last_owner" }), false,
      text("error.last_owner")],
    ["a reason without a text gives the general text, not the code's", failed("forbidden", { reason: "brand_new" }), false,
      UNKNOWN],
    ["an empty reason counts as none", failed("forbidden", { reason: "" }), false, text("error.forbidden")],
    ["a reason that is not a text counts as none", failed("forbidden", { reason: 3 }), false, text("error.forbidden")],
    ["the code's text", new ApiRequestError(401, "unauthenticated"), false, "You’ve been signed out. Sign in again."],
    ["the code's personal text", failed("org_suspended"), true, "Your account is suspended. Contact support."],
    ["a code without a text", new ApiRequestError(0, "busy"), false, UNKNOWN],
    ["an empty code", new ApiRequestError(500, ""), false, UNKNOWN],

    // not an API error
    ["a network failure", new TypeError("Failed to fetch"), false, UNKNOWN],
    ["an error that merely carries a code", Object.assign(new Error("x"), { code: "forbidden" }), false, UNKNOWN],
    ["a plain object shaped like an API error", { name: "ApiRequestError", code: "forbidden", details: {} }, false, UNKNOWN],
    ["a thrown text", "forbidden", false, UNKNOWN],
    ["nothing", undefined, true, UNKNOWN],
  ];

  it.each(cases)("%s", (_what, error, personal, shown) => {
    expect(apiErrorText(error, personal)).toBe(shown);
  });

  it("reads an error whose details are missing", () => {
    const error = new ApiRequestError(403, "forbidden");
    Object.defineProperty(error, "details", { value: undefined });
    expect(apiErrorText(error)).toBe("You don’t have permission to do that.");
  });

  it("reads the API client's own errors, from answers and from desktop commands alike", () => {
    expect(apiErrorText(new client.ApiRequestError(429, "plan_limit", { limit: "session.attended_per_day", max: 3 }))).toBe(
      "You’ve reached today’s limit of 3 sessions. Try again tomorrow.",
    );
    expect(apiErrorText(client.toApiRequestError({ status: 403, error: "forbidden", reason: "holds_too_little" }))).toBe(
      text("error.holds_too_little"),
    );
    expect(apiErrorText(client.toApiRequestError({ status: 0, error: "busy" }))).toBe(UNKNOWN);
  });
});
