// The organization pages' rules: the feature switches, chat retention, the plan
// form (seats, totals, the checkout address, what is over the plan), the test
// checkout link, date ranges for usage and export, figures, and who did an audited thing.
import { describe, expect, it } from "vitest";

import {
  actorText,
  checkoutAddress,
  decodeStandIn,
  exportRange,
  featureSwitches,
  lastDays,
  minutesText,
  overItemKey,
  planDefaults,
  planKey,
  planTotal,
  rangeValid,
  retentionDays,
  seatsValue,
  sizeText,
} from "../../src/admin/settings-rules";

describe("the settings page", () => {
  it("shows recording's sub-switches only while recording is on, sound only when offered", () => {
    expect(featureSwitches({}).map((s) => [s.key, s.on])).toEqual([
      ["clipboardSync", false],
      ["fileTransfer", true], // absent means on
      ["sessionRecording", false],
    ]);
    expect(featureSwitches({ sessionRecording: true, recordingWatermark: true, computerSound: false }).map((s) => [s.key, s.on])).toEqual([
      ["clipboardSync", false],
      ["fileTransfer", true],
      ["sessionRecording", true],
      ["recordingWatermark", true],
      ["recordEverySession", false],
      ["computerSound", false],
    ]);
    expect(featureSwitches({ sessionRecording: false, recordingWatermark: true }).some((s) => s.key === "recordingWatermark")).toBe(false);
  });
  it.each([
    ["7", 7],
    ["3650", 3650],
    [" 90 ", 90],
    ["6", undefined],
    ["3651", undefined],
    ["30.5", undefined],
    ["1e2", undefined],
    ["", undefined],
  ])("chat retention %j gives %j", (text, days) => expect(retentionDays(text)).toBe(days));
  it("names plans with a text of their own, others as the custom plan", () => {
    expect(planKey("business")).toBe("billing.plan.business");
    expect(planKey("personal_plus")).toBe("billing.plan.personal_plus");
    expect(planKey("enterprise_2019")).toBe("billing.plan.default");
    expect(planKey(undefined)).toBe("billing.plan.default");
  });
});

describe("the plan form", () => {
  it("starts from the current plan, interval and the most seats of those known", () => {
    expect(planDefaults({ plan: "trial", seats: null, seatsUsed: 0 })).toEqual({ plan: "professional", interval: "year", seats: "1" });
    expect(planDefaults({ plan: "standard", interval: "month", seats: 2, seatsUsed: 5 })).toEqual({ plan: "standard", interval: "month", seats: "5" });
    expect(planDefaults({ plan: "business", seats: 8, seatsUsed: 3 })).toEqual({ plan: "business", interval: "year", seats: "8" });
  });
  it.each(["2.5", "0", "10001", "-1", "", "three"])("refuses %j seats", (text) => expect(seatsValue(text)).toBeUndefined());
  it("totals yearly as price x seats x 12 and monthly as price x seats", () => {
    expect(planTotal("business", "year", 3)).toEqual({ key: "billing.totalYear", total: 1152 });
    expect(planTotal("standard", "month", 10)).toEqual({ key: "billing.totalMonth", total: 140 });
    expect(planTotal("professional", "year", undefined)).toBeUndefined();
  });
  it.each([
    ["/billing/stand-in?checkout=x", "https://console.example", "https://console.example/billing/stand-in?checkout=x"],
    ["https://console.example/pay", "https://console.example", "https://console.example/pay"],
    ["https://checkout.stripe.com/c/pay/cs_1", "https://console.example", "https://checkout.stripe.com/c/pay/cs_1"],
    ["http://checkout.stripe.com/c/pay/cs_1", "https://console.example", undefined],
    ["https://checkout.stripe.com.evil.example/pay", "https://console.example", undefined],
    ["https://user:pw@checkout.stripe.com/pay", "https://console.example", undefined],
    ["https://evil.example/pay", "https://console.example", undefined],
    ["javascript:alert(1)", "https://console.example", undefined],
    ["//evil.example/pay", "https://console.example", undefined],
    [42, "https://console.example", undefined],
  ])("checkout address %j", (url, origin, accepted) => expect(checkoutAddress(url, origin, "checkout.stripe.com")).toBe(accepted));
  it("names each item over the plan", () => {
    expect(["billing.seats", "devices.max", "feature.custom_roles", "feature.device_access_scoping", "feature.sso", "feature.scim", "feature.new", 7].map(overItemKey)).toEqual([
      "billing.overItem.seats",
      "billing.overItem.devices",
      "billing.overItem.customRoles",
      "billing.overItem.deviceAccess",
      "billing.overItem.sso",
      "billing.overItem.scim",
      "billing.overItem.other",
      "billing.overItem.other",
    ]);
  });
  it("reads the test checkout link and nothing else", () => {
    const link = (o: unknown) => `${Buffer.from(JSON.stringify(o)).toString("base64url")}.sig.more`;
    expect(decodeStandIn(link({ planId: "business", interval: "year", seats: 3 }))).toEqual({ planId: "business", interval: "year", seats: 3 });
    for (const bad of [null, "", "%%%", link({ planId: "trial", interval: "year", seats: 3 }), link({ planId: "standard", interval: "week", seats: 3 }), link({ planId: "standard", interval: "month", seats: "3" }), link([1]), link(null)]) {
      expect(decodeStandIn(bad)).toBeUndefined();
    }
  });
});

describe("dates and figures", () => {
  const now = Date.parse("2026-03-31T15:00:00Z");
  it("defaults usage to the 30 days ending today, UTC", () => expect(lastDays(30, now)).toEqual({ from: "2026-03-02", to: "2026-03-31" }));
  it.each([
    ["2026-03-01", "2026-03-31", true],
    ["2026-03-31", "2026-03-31", true],
    ["2026-03-31", "2026-03-30", false],
    ["2026-03-01", "2026-04-01", false],
    ["", "2026-03-31", false],
    ["2026-02-30", "2026-03-31", false],
  ])("usage range %s to %s valid: %s", (from, to, valid) => expect(rangeValid(from, to, now)).toBe(valid));
  it("exports a whole 31-day month, not 32 days", () => {
    expect(exportRange("2026-03-01", "2026-03-31", now)).toEqual({ from: "2026-03-01T00:00:00.000Z", to: "2026-04-01T00:00:00.000Z" });
    expect(exportRange("2026-01-01", "2026-02-01", now)).toBe("tooLong");
    expect(exportRange("2026-03-02", "2026-03-01", now)).toBe("badRange");
    expect(exportRange("2026-03-01", "2026-04-01", now)).toBe("badRange");
  });
  it("gives minutes to one decimal and sizes in base 1024", () => {
    expect(["0", "89", "90", "3600", "5"].map((s) => minutesText(Number(s), "en-US"))).toEqual(["0", "1.5", "1.5", "60", "0.1"]);
    expect([0, 1023, 1024, 1536, 1048576 * 2.5, 1073741824 * 3].map((b) => sizeText(b, "en-US"))).toEqual(["0 bytes", "1,023 bytes", "1.0 KB", "1.5 KB", "2.5 MB", "3.0 GB"]);
  });
  it("names who did it", () => {
    const rows: Array<[string | undefined, string | null, boolean, ReturnType<typeof actorText>]> = [
      ["system", null, false, { key: "audit.system" }],
      ["platform_staff", "Zed", false, { key: "audit.staff" }],
      ["customer", null, false, { key: "audit.customer" }],
      ["customer", null, true, { key: "audit.customerPersonal" }],
      ["scim", "Okta", false, { key: "audit.scim", vars: { name: "Okta" } }],
      ["api_key", "CI", false, { key: "audit.apiKey", vars: { name: "CI" } }],
      ["device", "DESK-1", false, { key: "audit.computer", vars: { name: "DESK-1" } }],
      ["device", null, false, { key: "audit.removedComputer" }],
      ["user", "<b>Ann</b>", false, { text: "<b>Ann</b>" }],
      ["user", null, false, { key: "audit.deletedUser" }],
      [undefined, "", false, { key: "audit.deletedUser" }],
    ];
    for (const [actorKind, actorName, personal, expected] of rows) expect(actorText({ actorKind, actorName }, personal)).toEqual(expected);
  });
});
