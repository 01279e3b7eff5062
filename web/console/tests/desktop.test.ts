import { afterEach, describe, expect, it, vi } from "vitest";

import { ApiClient, type NativeAuth } from "../src/api/client";
import { bootSession } from "../src/api/session";
import { createNativeAuth, keyboardCapture, NotifyTracker, type DesktopBridge, type DesktopHandler } from "../src/shell/desktop";

afterEach(() => {
  vi.useRealTimers();
});

function bridge(answers: Record<string, () => unknown>) {
  const invoked: Array<[string, unknown]> = [];
  const listeners = new Map<string, DesktopHandler>();
  let releaseListen: () => void = () => undefined;
  const listenGate = new Promise<void>((r) => (releaseListen = r));
  const unlistened: string[] = [];
  const b: DesktopBridge = {
    async invoke(command, args) {
      invoked.push([command, args]);
      const answer = answers[command];
      if (!answer) throw { status: 0, error: "not_found" };
      return answer();
    },
    async listen(event, handler) {
      await listenGate;
      listeners.set(event, handler);
      return () => void unlistened.push(event);
    },
  };
  return { b, invoked, listeners, releaseListen, unlistened };
}

describe("desktop sign-in commands", () => {
  it("never offers a passkey in the app, and passes the invocation's arguments", async () => {
    const { b, invoked } = bridge({ auth_login: () => ({ mfaRequired: true, mfaToken: "m", methods: ["passkey", "totp"] }) });
    const auth = createNativeAuth(b);
    expect(await auth.login("a@b.c", "pw")).toEqual({ kind: "mfa_required", mfaToken: "m", methods: ["totp"] });
    expect(invoked).toEqual([["auth_login", { email: "a@b.c", password: "pw", organizationId: null }]]);
  });

  it("turns a refusal into ApiRequestError", async () => {
    const { b } = bridge({ auth_refresh: () => Promise.reject({ status: 0, error: "busy" }) });
    await expect(createNativeAuth(b).refresh()).rejects.toMatchObject({ name: "ApiRequestError", status: 0, code: "busy", details: {} });
  });

  it("tries the boot refresh four times in all when the app cannot reach the server, then signs out", async () => {
    vi.useFakeTimers();
    const refresh = vi.fn(() => Promise.reject({ status: 0, error: "unreachable" }));
    const { b } = bridge({ auth_refresh: refresh });
    const api = new ApiClient({ storage: undefined });
    api.useDesktop("https://api.example", createNativeAuth(b) as NativeAuth);
    const states: string[] = [];
    bootSession(api, (s) => states.push(s.status));
    await vi.advanceTimersByTimeAsync(0);
    expect(refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(refresh).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(3000);
    expect(refresh).toHaveBeenCalledTimes(3);
    expect(states).toEqual([]);
    await vi.advanceTimersByTimeAsync(6000);
    expect(refresh).toHaveBeenCalledTimes(4);
    expect(states).toEqual(["anonymous"]);
  });

  it("does not retry on the web, nor a refusal that is not worth it", async () => {
    const web = new ApiClient({ storage: undefined, fetchFn: async () => new Response("", { status: 503 }) });
    const states: string[] = [];
    bootSession(web, (s) => states.push(s.status));
    await vi.waitFor(() => expect(states).toEqual(["anonymous"]));
  });
});

describe("desktop conveniences", () => {
  it("keyboard capture stopped before its listener registered still unlistens and turns capture off", async () => {
    const { b, invoked, listeners, releaseListen, unlistened } = bridge({ keyboard_capture: () => null });
    const keys: unknown[] = [];
    const stop = keyboardCapture(b, (k) => keys.push(k));
    stop();
    releaseListen();
    await vi.waitFor(() => expect(unlistened).toEqual(["native-key"]));
    expect(invoked).toEqual([
      ["keyboard_capture", { on: true }],
      ["keyboard_capture", { on: false }],
    ]);
    listeners.get("native-key")?.({ event: "native-key", payload: { code: "KeyA", down: true } });
    expect(keys).toEqual([{ code: "KeyA", down: true }]); // the shell's own unlisten decides from here
  });

  it("raises customer-joined once and session-ended on the change, never while focused or on the first look", () => {
    const tracker = new NotifyTracker();
    const u = (customerOnline: boolean, ended: boolean, focused = false) => tracker.update({ customerOnline, ended, focused });
    expect(u(true, false)).toEqual([]); // first look only records
    const t2 = new NotifyTracker();
    expect(t2.update({ customerOnline: false, ended: false, focused: false })).toEqual([]);
    expect(t2.update({ customerOnline: true, ended: false, focused: true })).toEqual([]); // focused: recorded, silent
    expect(t2.update({ customerOnline: false, ended: false, focused: false })).toEqual([]);
    expect(t2.update({ customerOnline: true, ended: false, focused: false })).toEqual([]); // once per tracker
    expect(t2.update({ customerOnline: true, ended: true, focused: false })).toEqual(["session_ended"]);
    expect(t2.update({ customerOnline: true, ended: true, focused: false })).toEqual([]);
    const t3 = new NotifyTracker();
    t3.update({ customerOnline: false, ended: false, focused: false });
    expect(t3.update({ customerOnline: true, ended: false, focused: false })).toEqual(["customer_joined"]);
  });
});
