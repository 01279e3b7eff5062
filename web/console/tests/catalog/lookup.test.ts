import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import {
  type CatalogVariables,
  catalog,
  catalogText,
  errorText,
  PersonalContext,
  personalText,
  personalTextFor,
  variantText,
} from "../../src/catalog";

describe("catalogText", () => {
  const cases: Array<[what: string, key: string, variables: CatalogVariables | undefined, text: string]> = [
    ["fills a placeholder", "update.ready", { version: "1.2.3" }, "Velmarquin 1.2.3 is ready to install."],
    ["keeps a placeholder without its variable", "update.ready", undefined, "Velmarquin {version} is ready to install."],
    ["keeps a placeholder whose variable is null", "update.ready", { version: null }, "Velmarquin {version} is ready to install."],
    ["keeps a placeholder whose variable is undefined", "update.ready", { version: undefined }, "Velmarquin {version} is ready to install."],
    ["writes numbers as text", "viewer.chatUnread", { count: 3 }, "Chat (3 new)"],
    ["fills every placeholder, leaving the unknown ones", "view.statsLine", { codec: "H.264", width: 1920, height: 1080 },
      "H.264 · 1920×1080 · {fps} fps · {kbps} kbit/s"],
    ["never scans a filled-in value again", "view.displaySwitchedBy", { name: "{id}", id: 2 }, "{id} switched to Display 2."],
    ["takes replacement patterns in values literally", "billing.price", { year: "$&", month: "$1" },
      "US$$& per technician a month billed yearly, or US$$1 monthly"],
    ["ignores variables the object only inherits", "update.ready", Object.create({ version: "9" }) as CatalogVariables,
      "Velmarquin {version} is ready to install."],
    ["ignores variables the text does not name", "app.name", { name: "other" }, "Velmarquin"],
    ["gives a missing key back as it is", "nav.noSuchKey", { name: "x" }, "nav.noSuchKey"],
  ];
  it.each(cases)("%s", (_what, key, variables, text) => {
    expect(catalogText(key, variables)).toBe(text);
  });

  it("does not take inherited object members for keys", () => {
    expect(catalogText("constructor")).toBe("constructor");
    expect(catalogText("__proto__")).toBe("__proto__");
  });
});

describe("personalText", () => {
  const render = (personal: boolean | undefined, key: string, variables?: CatalogVariables) => {
    const probe = () => createElement("output", null, personalText(key, variables));
    const tree = createElement(probe);
    const html = renderToStaticMarkup(
      personal === undefined ? tree : createElement(PersonalContext.Provider, { value: personal }, tree),
    );
    return html.replace(/^<output>|<\/output>$/g, "");
  };

  const cases: Array<[what: string, personal: boolean | undefined, key: string, variables: CatalogVariables | undefined, text: string]> = [
    ["a personal workspace gets the variant", true, "billing.title", undefined, "Plan"],
    ["a business gets the plain text", false, "billing.title", undefined, "Billing"],
    ["outside a signed-in layout the plain text is used", undefined, "billing.title", undefined, "Billing"],
    ["a key without a variant keeps its text", true, "app.name", undefined, "Velmarquin"],
    ["the variant's placeholders are filled", true, "view.restrictedTo", { name: "Ana" }, "The other person lets only Ana control."],
    ["the plain text's placeholders are filled", false, "view.restrictedTo", { name: "Ana" }, "The customer lets only Ana control."],
  ];
  it.each(cases)("%s", (_what, personal, key, variables, text) => {
    expect(render(personal, key, variables)).toBe(text);
    expect(personalTextFor(personal ?? false, key, variables)).toBe(text);
  });
});

describe("variantText", () => {
  const cases: Array<[namespace: string, name: string, personal: boolean, text: string]> = [
    ["status", "waiting_for_customer", true, "Waiting for the other person"],
    ["status", "waiting_for_customer", false, "Waiting for customer"],
    ["status", "active", true, "Active"],
    ["endReason", "technician_left", true, "you left and didn’t come back"],
    ["endReason", "technician_left", false, "the technician left and didn’t come back"],
    ["endReason", "code_expired", true, "the code wasn’t used within 10 minutes"],
  ];
  it.each(cases)("%s.%s (personal %s)", (namespace, name, personal, text) => {
    expect(variantText(namespace, name, personal)).toBe(text);
  });
});

describe("errorText", () => {
  const text = (key: string) => catalog[key];
  const cases: Array<[what: string, code: string | null | undefined, fallback: string | null | undefined, personal: boolean, key: string]> = [
    ["a known code", "rate_limited", undefined, false, "error.rate_limited"],
    ["a personal override in a personal workspace", "plan_limit", undefined, true, "error.personal.plan_limit"],
    ["no personal override in a business", "plan_limit", undefined, false, "error.plan_limit"],
    ["the common text where no override exists", "forbidden", undefined, true, "error.forbidden"],
    ["an unknown code", "no_such_code", undefined, false, "error.unknown_error"],
    ["an unknown code falls back", "no_such_code", "not_entitled", false, "error.not_entitled"],
    ["the fallback's personal override", "no_such_code", "plan_limit", true, "error.personal.plan_limit"],
    ["the code's common text before the fallback's override", "forbidden", "plan_limit", true, "error.forbidden"],
    ["an empty code is skipped", "", "forbidden", false, "error.forbidden"],
    ["no code at all", undefined, null, false, "error.unknown_error"],
    ["an empty fallback is skipped", "no_such_code", "", false, "error.unknown_error"],
  ];
  it.each(cases)("%s", (_what, code, fallback, personal, key) => {
    expect(errorText(code, fallback, personal)).toBe(text(key));
  });

  it("leaves placeholders unfilled", () => {
    expect(errorText("plan_limit:session.attended_per_day")).toBe(
      "You’ve reached today’s limit of {max} sessions. Try again tomorrow.",
    );
  });
});
