// The desktop app's native commands and events, as the console uses them. On the
// web every operation here is a no-op (there is no bridge object); convenience
// commands swallow their failures, sign-in and this-computer commands surface
// them as ApiRequestError.
import type { NativeAuth } from "../api/client";
import { toApiRequestError } from "../api/errors";
import { mfaMethods, type AuthSession, type SignInResult } from "../api/types";

export interface DesktopEvent {
  event: string;
  payload: unknown;
}

export type DesktopHandler = (event: DesktopEvent) => void;

// The web view's global bridge object.
export interface DesktopBridge {
  invoke(command: string, args?: Record<string, unknown>, raw?: { body: Uint8Array; headers: Record<string, string> }): Promise<unknown>;
  listen(event: string, handler: DesktopHandler): Promise<() => void>;
  unlisten?(event: string, handler: DesktopHandler): Promise<void> | void;
  // the current window, where the shell offers it
  window?: { label?: string; close?(): Promise<void> | void };
}

export function desktopBridgeObject(): DesktopBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const bridge = (window as Window & { vqShell?: DesktopBridge }).vqShell;
  return bridge && typeof bridge.invoke === "function" ? bridge : undefined;
}

export function isDesktop(): boolean {
  return desktopBridgeObject() !== undefined;
}

// Invokes a command; a rejection becomes an ApiRequestError.
export async function invokeNative<T = unknown>(
  bridge: DesktopBridge,
  command: string,
  args?: Record<string, unknown>,
): Promise<T> {
  try {
    return (await bridge.invoke(command, args ?? {})) as T;
  } catch (rejection) {
    throw toApiRequestError(rejection);
  }
}

function ignore(promise: Promise<unknown>): void {
  promise.catch(() => undefined);
}

function quietly(bridge: DesktopBridge, command: string, args?: Record<string, unknown>): Promise<unknown> {
  return Promise.resolve()
    .then(() => bridge.invoke(command, args ?? {}))
    .catch(() => undefined);
}

// ---- sign-in ----

function signInAnswer(answer: unknown): SignInResult {
  const object = (answer ?? {}) as Record<string, unknown>;
  if ("ssoPasswordRequired" in object) return { kind: "sso_password_required", confirmToken: String(object.confirmToken) };
  if ("mfaRequired" in object) {
    // the desktop app has no passkey road of its own
    const methods = mfaMethods(object).filter((m) => m !== "passkey");
    return { kind: "mfa_required", mfaToken: String(object.mfaToken), methods };
  }
  return { kind: "session", session: object as unknown as AuthSession };
}

export function createNativeAuth(bridge: DesktopBridge): NativeAuth {
  return {
    async login(email, password, organizationId) {
      return signInAnswer(await invokeNative(bridge, "auth_login", { email, password, organizationId: organizationId ?? null }));
    },
    async completeMfa(mfaToken, proof) {
      return invokeNative<AuthSession>(bridge, "auth_login_mfa", {
        mfaToken,
        code: "code" in proof ? proof.code : null,
        recoveryCode: "recoveryCode" in proof ? proof.recoveryCode : null,
      });
    },
    async refresh() {
      return (await invokeNative<AuthSession | null>(bridge, "auth_refresh")) ?? null;
    },
    async ssoLookup(email) {
      return invokeNative(bridge, "auth_sso_lookup", { email });
    },
    async sso(email) {
      return signInAnswer(await invokeNative(bridge, "auth_sso", { email }));
    },
    async ssoConfirm(confirmToken, password) {
      return invokeNative<AuthSession>(bridge, "auth_sso_confirm", { confirmToken, password });
    },
    async logout() {
      await invokeNative(bridge, "auth_logout");
    },
  };
}

// ---- app ----

export interface AppConfig {
  apiUrl: string;
  signalUrl: string;
}

export async function loadAppConfig(bridge: DesktopBridge): Promise<AppConfig | undefined> {
  const config = await invokeNative<AppConfig | null>(bridge, "app_config");
  return config ?? undefined;
}

export interface NativeKey {
  code: string;
  down: boolean;
}

// Native keyboard capture for the session viewer: passes on "native-key"
// payloads; stop() unlistens (also when the listener registers only after stop)
// and turns the capture off.
export function keyboardCapture(bridge: DesktopBridge, onKey: (key: NativeKey) => void): () => void {
  let stopped = false;
  let unlisten: (() => void) | undefined;
  const handler: DesktopHandler = ({ payload }) => {
    const p = payload as Partial<NativeKey> | null;
    if (p && typeof p.code === "string" && typeof p.down === "boolean") onKey({ code: p.code, down: p.down });
  };
  Promise.resolve()
    .then(() => bridge.listen("native-key", handler))
    .then((off) => {
      if (stopped) off();
      else unlisten = off;
    })
    .catch(() => undefined);
  ignore(quietly(bridge, "keyboard_capture", { on: true }));
  return () => {
    if (stopped) return;
    stopped = true;
    unlisten?.();
    ignore(quietly(bridge, "keyboard_capture", { on: false }));
  };
}

export function releaseKeyboard(bridge: DesktopBridge): Promise<unknown> {
  return quietly(bridge, "keyboard_capture", { on: false });
}

export function openSessionWindow(bridge: DesktopBridge, sessionId: string): Promise<unknown> {
  return quietly(bridge, "open_session", { sessionId });
}

export function isSessionWindow(bridge: DesktopBridge | undefined): boolean {
  return bridge?.window?.label?.startsWith("session-") ?? false;
}

export function closeWindow(bridge: DesktopBridge): Promise<unknown> {
  return Promise.resolve()
    .then(() => bridge.window?.close?.())
    .catch(() => undefined);
}

export function notifyAlert(bridge: DesktopBridge, alert: string): Promise<unknown> {
  return quietly(bridge, "notify", { alert });
}

export type NotifyAlert = "customer_joined" | "session_ended";

// Which notifications a session window should raise as the session changes.
export class NotifyTracker {
  private seen = false;
  private customerWasOnline = false;
  private ended: boolean | undefined;

  update(state: { customerOnline: boolean; ended: boolean; focused: boolean }): NotifyAlert[] {
    const alerts: NotifyAlert[] = [];
    if (this.seen) {
      if (!this.customerWasOnline && state.customerOnline) alerts.push("customer_joined");
      if (this.ended === false && state.ended) alerts.push("session_ended");
    }
    this.seen = true;
    if (state.customerOnline) this.customerWasOnline = true;
    this.ended = state.ended;
    return state.focused ? [] : alerts;
  }
}

// Calls back with the staged update's version, from the event or the command.
export function subscribeUpdateReady(bridge: DesktopBridge, onVersion: (version: string) => void): () => void {
  let active = true;
  let unlisten: (() => void) | undefined;
  const handler: DesktopHandler = ({ payload }) => {
    if (active && typeof payload === "string") onVersion(payload);
  };
  Promise.resolve()
    .then(() => bridge.listen("update-ready", handler))
    .then((off) => {
      if (active) unlisten = off;
      else off();
    })
    .catch(() => undefined);
  Promise.resolve()
    .then(() => bridge.invoke("update_ready", {}))
    .then((version) => {
      if (active && typeof version === "string") onVersion(version);
    })
    .catch(() => undefined);
  return () => {
    active = false;
    unlisten?.();
  };
}

export async function applyUpdate(bridge: DesktopBridge): Promise<unknown> {
  try {
    return await bridge.invoke("apply_update", {});
  } catch {
    return false;
  }
}

export async function recordingsFolder(bridge: DesktopBridge): Promise<string | undefined> {
  const path = await quietly(bridge, "recordings_folder");
  return typeof path === "string" ? path : undefined;
}

export async function chooseRecordingsFolder(bridge: DesktopBridge): Promise<string | undefined> {
  const path = await quietly(bridge, "recordings_folder_choose");
  return typeof path === "string" ? path : undefined;
}

export function forgetRecordingsFolder(bridge: DesktopBridge): Promise<unknown> {
  return quietly(bridge, "recordings_folder_forget");
}

export interface RecordingFile {
  name: string;
  write(chunk: Uint8Array): Promise<unknown>;
  close(): Promise<unknown>;
  abort(): Promise<unknown>;
}

export async function createRecording(bridge: DesktopBridge, extension: string): Promise<RecordingFile | undefined> {
  let created: { id?: unknown; name?: unknown };
  try {
    created = ((await bridge.invoke("recording_create", { extension })) ?? {}) as { id?: unknown; name?: unknown };
  } catch {
    return undefined;
  }
  if (created.id === undefined || typeof created.name !== "string") return undefined;
  const id = String(created.id);
  return {
    name: created.name,
    write: (chunk) => bridge.invoke("recording_write", {}, { body: chunk, headers: { "vq-recording": id } }),
    close: () => bridge.invoke("recording_close", { id: created.id }),
    abort: () => bridge.invoke("recording_discard", { id: created.id }),
  };
}

export function openLegal(bridge: DesktopBridge, doc: "terms" | "privacy"): Promise<unknown> {
  return quietly(bridge, "open_legal", { doc });
}

export interface ThisComputerOffer {
  organizationName: string;
  verificationLevel: string;
  email: string;
  personalEmail: string | null;
  policy: { consentMode: string; allowView: boolean; allowControl: boolean; allowFileTransfer: boolean };
  expiresAt: string;
}

export interface ThisComputerCeiling {
  consentMode: string;
  allowView: boolean;
  allowControl: boolean;
  allowFileTransfer: boolean;
}

export class ThisComputerBridge {
  constructor(private readonly bridge: DesktopBridge) {}

  status(): Promise<unknown> {
    return invokeNative(this.bridge, "this_computer_status");
  }

  async prepare(): Promise<ThisComputerOffer> {
    const offer = await invokeNative<Record<string, unknown>>(this.bridge, "this_computer_prepare");
    const policy = (offer.policy ?? {}) as Record<string, unknown>;
    return {
      organizationName: offer.organizationName as string,
      verificationLevel: offer.verificationLevel as string,
      email: offer.email as string,
      personalEmail: (offer.personalEmail as string | undefined) ?? null,
      policy: {
        consentMode: policy.consentMode as string,
        allowView: policy.allowView as boolean,
        allowControl: policy.allowControl as boolean,
        allowFileTransfer: policy.allowFileTransfer as boolean,
      },
      expiresAt: offer.expiresAt as string,
    };
  }

  add(ceiling: ThisComputerCeiling): Promise<unknown> {
    return invokeNative(this.bridge, "this_computer_add", { ceiling });
  }

  stop(): Promise<unknown> {
    return invokeNative(this.bridge, "this_computer_stop");
  }

  startupSettings(): Promise<unknown> {
    return invokeNative(this.bridge, "this_computer_startup_settings");
  }
}
