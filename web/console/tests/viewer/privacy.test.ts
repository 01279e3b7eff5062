// The privacy screen's notices after each state change.
import { describe, expect, it } from "vitest";

import { PauseReason, create, PausedSchema } from "../../src/proto";
import { DEFAULT_PRIVACY_VIEW, pausedLocked, privacyChanged, setPrivacyScreen, type PrivacyState, type PrivacyView } from "../../src/viewer/privacy";

const P = (over: Partial<PrivacyState>): PrivacyState => ({ available: true, on: false, by: "", asking: false, notShown: false, notSupported: false, ...over });

function run(steps: (PrivacyState | "hide" | "show")[], me = "me"): PrivacyView {
  let view = DEFAULT_PRIVACY_VIEW;
  for (const step of steps) {
    if (step === "hide" || step === "show") view = setPrivacyScreen(view, step === "hide", () => true);
    else view = privacyChanged(view, step, me);
  }
  return view;
}

describe("privacy notices", () => {
  it.each([
    ["the technician hides and shows again", [P({}), "hide", P({ on: true, by: "me" }), "show", P({})], undefined],
    ["someone at the computer ends it", [P({ on: true, by: "me" }), P({})], "shown"],
    ["the computer declines the technician's question", ["hide", P({ asking: true, by: "me" }), P({})], "declined"],
    ["the question was not shown", ["hide", P({ asking: true, by: "me" }), P({ notShown: true })], "not_shown"],
    ["another technician's question is declined", [P({ asking: true, by: "other" }), P({})], undefined],
    ["the notice clears when it goes on", [P({ on: true }), P({}), P({ on: true })], undefined],
    ["a click clears the notice", [P({ on: true }), P({}), "hide"], undefined],
  ] as const)("%s", (_what, steps, notice) => {
    expect(run(steps as unknown as (PrivacyState | "hide" | "show")[]).notice).toBe(notice);
  });

  it("sends the request", () => {
    const calls: boolean[] = [];
    setPrivacyScreen(DEFAULT_PRIVACY_VIEW, true, (on) => (calls.push(on), true));
    setPrivacyScreen(DEFAULT_PRIVACY_VIEW, false, (on) => (calls.push(on), true));
    expect(calls).toEqual([true, false]);
  });

  it("is paused only for a lock", () => {
    expect(pausedLocked(create(PausedSchema, { reason: PauseReason.LOCKED }))).toBe(true);
    expect(pausedLocked(create(PausedSchema, {}))).toBe(false);
  });
});
