// @vitest-environment happy-dom
// The privacy panel as the technician sees it: a cover this computer cannot put up is shown as
// unavailable, with its reason tied to the control; one the technician may not ask for is not
// shown at all.
import { describe, expect, it, vi } from "vitest";

import { catalogText } from "../../src/catalog/index";
import { ControlEventSchema, create, PrivacySchema } from "../../src/proto";
import { privacyPanelShown, privacyStateOf, DEFAULT_PRIVACY_VIEW, type PrivacyView } from "../../src/viewer/privacy";
import { PrivacyPanel } from "../../src/viewer/privacy-panel";
import { mount } from "../mount";



function viewOf(event: { available?: boolean; notSupported?: boolean; on?: boolean }): PrivacyView {
  return { ...DEFAULT_PRIVACY_VIEW, state: privacyStateOf(create(PrivacySchema, event)) };
}

function render(view: PrivacyView, onHide = vi.fn()) {
  return mount(<PrivacyPanel view={view} me="t1" nameOf={(id) => id} onHide={onHide} onShow={vi.fn()} />);
}

describe("the privacy panel", () => {
  it("shows a cover this computer cannot offer as unavailable, its reason described", () => {
    const view = viewOf({ available: false, notSupported: true });
    expect(privacyPanelShown(view)).toBe(true);
    const onHide = vi.fn();
    const panel = render(view, onHide);
    const button = panel.querySelector("button")!;
    expect(button.textContent).toBe(catalogText("privacy.hide"));
    expect(button.disabled).toBe(true);
    const reason = document.getElementById(button.getAttribute("aria-describedby")!);
    expect(reason?.textContent).toBe(catalogText("privacy.unavailable"));
    button.click();
    expect(onHide).not.toHaveBeenCalled();
  });

  it("offers the cover where it is available, and shows nothing where it is not this technician's", () => {
    const available = render(viewOf({ available: true }));
    const button = available.querySelector("button")!;
    expect(button.disabled).toBe(false);
    expect(button.hasAttribute("aria-describedby")).toBe(false);
    expect(available.textContent).not.toContain(catalogText("privacy.unavailable"));
    expect(privacyPanelShown(viewOf({ available: false }))).toBe(false);
  });

  it("reads the computer's word from its event", () => {
    const event = create(ControlEventSchema, { event: { case: "privacy", value: { notSupported: true } } });
    expect(event.event.case === "privacy" && privacyStateOf(event.event.value).notSupported).toBe(true);
  });
});
