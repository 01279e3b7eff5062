// @vitest-environment happy-dom
// The this-computer page against stand-in desktop calls: what each status and error shows,
// the consent form's choices and delay, what Allow sends, the focus refresh and removal.
import { act } from "react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";

import { ApiRequestError } from "../../src/api/errors";
import { catalogText } from "../../src/catalog/index";
import { ThisComputerView, type ThisComputerCalls } from "../../src/pages/this-computer";
import { offeredModes, stateFromError, stateFromStatus, thisComputerLinked } from "../../src/pages/this-computer-rules";
import type { ThisComputerOffer } from "../../src/shell/desktop";
import { mountAsync } from "../mount";


const OFFER: ThisComputerOffer = {
  organizationName: "Acme",
  verificationLevel: "business",
  email: "tech@acme.test",
  personalEmail: null,
  policy: { consentMode: "ask_if_present", allowView: true, allowControl: true, allowFileTransfer: false },
  expiresAt: "2099-01-01T00:00:00Z",
};

const added = (startup = "enabled", pending = false) => ({
  state: "added",
  unavailable: null,
  added: { organizationName: "Acme", personalEmail: null, pending, running: true, startup },
});

function calls(over: Partial<Record<keyof ThisComputerCalls, unknown>> = {}) {
  return {
    status: vi.fn(async () => ({ state: "none", unavailable: null, added: null })),
    prepare: vi.fn(async () => OFFER),
    add: vi.fn(async () => ({ status: "active", startup: "enabled", running: true })),
    stop: vi.fn(async () => null),
    startupSettings: vi.fn(async () => null),
    ...over,
  } as ThisComputerCalls & Record<keyof ThisComputerCalls, ReturnType<typeof vi.fn>>;
}

let host: HTMLElement | undefined;
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function show(c: ThisComputerCalls) {
  host = await mountAsync(
    <MemoryRouter>
      <ThisComputerView calls={c} org="Acme" />
    </MemoryRouter>,
  );
  await act(async () => undefined);
  return host;
}

function stubConfirm(answer: boolean) {
  const confirm = vi.fn(() => answer);
  Object.defineProperty(window, "confirm", { value: confirm, configurable: true, writable: true });
  return confirm;
}

const text = () => host!.textContent ?? "";
const button = (label: string) => [...host!.querySelectorAll("button")].find((b) => b.textContent === label)!;

describe("status", () => {
  it.each([
    [{ state: "unavailable", unavailable: "not_packaged", added: null }, catalogText("thisComputer.notPackaged")],
    [{ state: "service", unavailable: null, added: null }, catalogText("thisComputer.service")],
    [added(), catalogText("thisComputer.active", { org: "Acme" })],
    [added("enabled", true), catalogText("thisComputer.pending", { org: "Acme" })],
  ])("shows what the status says", async (status, shown) => {
    const c = calls({ status: vi.fn(async () => status) });
    await show(c);
    expect(text()).toContain(shown);
    expect(c.prepare).not.toHaveBeenCalled();
  });

  it("the overview links here unless this computer is unavailable", () => {
    expect(thisComputerLinked({ state: "unavailable", unavailable: "not_packaged", added: null })).toBe(false);
    expect(thisComputerLinked({ state: "none", unavailable: null, added: null })).toBe(true);
    expect(thisComputerLinked(added())).toBe(true);
  });

  it("names the personal e-mail instead of the organization", () => {
    const s = stateFromStatus({ state: "added", added: { organizationName: "Personal", personalEmail: "me@x.test", pending: false, startup: "enabled" } });
    expect(s).toMatchObject({ kind: "added", org: "me@x.test", fresh: false });
  });
});

describe("errors", () => {
  const err = (code: string, details: Record<string, unknown> = {}) => new ApiRequestError(403, code, details);
  it.each([
    [err("forbidden", { reason: "member_computers_off" }), catalogText("thisComputer.off", { org: "Acme" }), false],
    [err("device_limit"), catalogText("thisComputer.limit", { org: "Acme" }), false],
    [err("no_offer"), catalogText("thisComputer.expired"), true],
    [err("invalid_token"), catalogText("thisComputer.expired"), true],
  ])("maps %s", (error, message, again) => {
    expect(stateFromError(error, "Acme", false, false)).toEqual({ kind: "refused", message, again });
  });
  it("too new names the date, and the personal variant", () => {
    const s = stateFromError(err("forbidden", { reason: "too_new", availableAt: "2027-03-04T00:00:00Z" }), "Acme", false, false);
    expect(s).toMatchObject({ kind: "refused", again: false });
    expect((s as { message: string }).message).toContain("2027");
    const p = stateFromError(err("too_new"), "Acme", true, false);
    expect((p as { message: string }).message).toBe(catalogText("thisComputer.tooNewPersonal", { date: "" }));
  });
  it("service installed shows the service; already added reloads only when starting again", () => {
    expect(stateFromError(err("service_installed"), "Acme", false, false)).toEqual({ kind: "service" });
    expect(stateFromError(err("already_added"), "Acme", false, true)).toBe("reload");
    expect(stateFromError(err("already_added"), "Acme", false, false)).toMatchObject({ kind: "refused", again: true });
  });
  it("a failed prepare offers Start again, which prepares anew", async () => {
    const prepare = vi.fn().mockRejectedValueOnce(new ApiRequestError(0, "no_offer")).mockResolvedValue(OFFER);
    const c = calls({ prepare });
    await show(c);
    expect(text()).toContain(catalogText("thisComputer.expired"));
    await act(async () => button(catalogText("thisComputer.startAgain")).click());
    expect(c.status).toHaveBeenCalledTimes(1);
    expect(text()).toContain(catalogText("thisComputer.consentTitle", { org: "Acme" }));
  });
});

describe("consent form", () => {
  it("offers only modes at least as strict as the offer's", () => {
    expect(offeredModes("notify")).toEqual(["notify", "ask_if_present", "always_ask"]);
    expect(offeredModes("always_ask")).toEqual(["always_ask"]);
  });

  it("Allow does nothing for five seconds, then sends the chosen ceiling", async () => {
    vi.useFakeTimers();
    const c = calls();
    await show(c);
    expect(host!.querySelectorAll("input[type=radio]")).toHaveLength(2);
    expect(host!.querySelector("input[name=files]")).toBeNull();
    const allow = button(catalogText("thisComputer.allow"));
    expect(allow.disabled).toBe(true);
    await act(async () => host!.querySelector("form")!.requestSubmit());
    expect(c.add).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(4999));
    expect(allow.disabled).toBe(true);
    await act(async () => vi.advanceTimersByTime(1));
    expect(allow.disabled).toBe(false);
    await act(async () => (host!.querySelector("input[value=always_ask]") as HTMLInputElement).click());
    await act(async () => (host!.querySelector("input[name=control]") as HTMLInputElement).click());
    await act(async () => allow.click());
    expect(c.add).toHaveBeenCalledWith({ consentMode: "always_ask", allowView: true, allowControl: false, allowFileTransfer: false });
    expect(text()).toContain(catalogText("thisComputer.done", { org: "Acme" }));
  });

  it("an offer without control shows no control box and never sends control", async () => {
    vi.useFakeTimers();
    const c = calls({ prepare: vi.fn(async () => ({ ...OFFER, policy: { ...OFFER.policy, allowControl: false, consentMode: "always_ask" } })) });
    await show(c);
    expect(host!.querySelector("input[name=control]")).toBeNull();
    expect(host!.querySelectorAll("input[type=radio]")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(5000));
    c.add.mockResolvedValue({ status: "pending", startup: "disabled_by_user", running: false });
    await act(async () => button(catalogText("thisComputer.allow")).click());
    expect(c.add.mock.calls[0][0]).toMatchObject({ allowControl: false });
    expect(text()).toContain(catalogText("thisComputer.pending", { org: "Acme" }));
    expect(text()).toContain(catalogText("thisComputer.startupOffByUser", { org: "Acme" }));
  });

  it("a personal workspace names the e-mail and shows no business warning", async () => {
    await show(calls({ prepare: vi.fn(async () => ({ ...OFFER, personalEmail: "me@x.test", organizationName: "Personal" })) }));
    expect(text()).toContain(catalogText("thisComputer.consentTitle", { org: "me@x.test" }));
    expect(text()).toContain(catalogText("thisComputer.personal", { email: "me@x.test" }));
    expect(text()).not.toContain(catalogText("thisComputer.warning", { org: "me@x.test" }));
  });
});

describe("added view", () => {
  it("turning startup back on and returning to the window removes the warning", async () => {
    const status = vi.fn().mockResolvedValueOnce(added("disabled_by_user")).mockResolvedValue(added("enabled"));
    const c = calls({ status });
    await show(c);
    expect(text()).toContain(catalogText("thisComputer.startupOffByUser", { org: "Acme" }));
    await act(async () => button(catalogText("thisComputer.openStartupSettings")).click());
    expect(c.startupSettings).toHaveBeenCalled();
    await act(async () => window.dispatchEvent(new Event("focus")));
    expect(text()).not.toContain(catalogText("thisComputer.startupOffByUser", { org: "Acme" }));
  });

  it.each([
    [null, catalogText("thisComputer.stopped", { org: "Acme" })],
    [new ApiRequestError(0, "deregister_failed"), catalogText("thisComputer.stopFailed", { org: "Acme" })],
    [new ApiRequestError(0, "not_configured"), catalogText("error.unknown_error")],
  ])("stop after confirmation (%s)", async (failure, shown) => {
    const confirm = stubConfirm(true);
    const c = calls({ status: vi.fn(async () => added()), stop: vi.fn(async () => { if (failure) throw failure; return null; }) });
    await show(c);
    await act(async () => button(catalogText("thisComputer.stop", { org: "Acme" })).click());
    expect(confirm).toHaveBeenCalledWith(catalogText("thisComputer.stopConfirm", { org: "Acme" }));
    expect(text()).toContain(shown);
  });

  it("a stop not confirmed does nothing", async () => {
    stubConfirm(false);
    const c = calls({ status: vi.fn(async () => added()) });
    await show(c);
    await act(async () => button(catalogText("thisComputer.stop", { org: "Acme" })).click());
    expect(c.stop).not.toHaveBeenCalled();
  });
});
