// The Devices page's rules, apart from its components: the list's order, filter,
// search and counts, what the policy editor offers under a person's ceiling and
// what it saves, the enrollment form's numbers, the installer's tag, and the wake flow.
import { ENROLLMENT_TOKEN_PREFIX } from "../../../shared/proto/src/constants";
import { deviceOrder } from "../shell/shared";

export interface Ceiling {
  consentMode: string;
  allowView: boolean;
  allowControl: boolean;
  allowSecureDesktop: boolean;
  allowFileTransfer: boolean;
}

export interface Device {
  id: string;
  name: string;
  os: string;
  osVersion?: string;
  status?: string;
  online?: boolean;
  lastSeenAt?: string;
  consentMode: string;
  allowView: boolean;
  allowControl: boolean;
  allowSecureDesktop: boolean;
  allowFileTransfer: boolean;
  allowPrivacyScreen?: boolean;
  allowRecording?: boolean;
  allowSound?: boolean;
  ceiling?: Ceiling;
  groupId?: string;
  reach?: string;
  addedBy?: { name?: string; email?: string; former?: boolean };
  windowsUser?: string;
  windowsUserAt?: string;
  lastConnection?: { at: string; by?: { name?: string; email?: string } };
  wakeable?: boolean;
}

export interface Group {
  id: string;
  name: string;
  devices?: number;
}

export const CONSENT_MODES = ["notify", "ask_if_present", "always_ask"] as const;
const rank = (mode: string) => CONSENT_MODES.indexOf(mode as (typeof CONSENT_MODES)[number]);

export function sortDevices<T extends Device>(devices: readonly T[]): T[] {
  return [...devices].sort(deviceOrder);
}

export const isOnline = (d: Device) => d.online === true && d.status !== "pending";

// A filter naming a group that no longer exists reads as all.
export function effectiveFilter(filter: string, groups: readonly Group[]): string {
  return filter === "" || filter === "ungrouped" || groups.some((g) => g.id === filter) ? filter : "";
}

export function filterDevices<T extends Device>(devices: readonly T[], groups: readonly Group[], filter: string, query: string): T[] {
  const f = effectiveFilter(filter, groups);
  const q = query.trim().toLocaleLowerCase();
  return devices.filter((d) => {
    if (f === "ungrouped" && d.groupId !== undefined) return false;
    if (f !== "" && f !== "ungrouped" && d.groupId !== f) return false;
    if (q === "") return true;
    const group = d.groupId !== undefined ? groups.find((g) => g.id === d.groupId)?.name : undefined;
    const text = [d.name, ...(group !== undefined ? [group] : []), d.addedBy?.email ?? ""].join("\n").toLocaleLowerCase();
    return text.includes(q);
  });
}

export function counts(devices: readonly Device[]): { online: number; offline: number } {
  const online = devices.filter(isOnline).length;
  return { online, offline: devices.length - online };
}

export function emptyKey(limited: boolean, mayEnroll: boolean): string {
  return limited ? "devices.noneYours" : mayEnroll ? "devices.noneAdd" : "devices.none";
}

// What the policy column says: consent mode, then the access, then the notes.
export function policySummary(d: Device): string[] {
  const parts = [`devices.mode.${d.consentMode}`];
  if (d.allowView && d.allowControl) parts.push("devices.viewAndControl");
  else if (d.allowView) parts.push("devices.viewOnly");
  else parts.push("devices.nothing");
  if (d.allowView && !d.allowSecureDesktop) parts.push("devices.notSecureDesktop");
  if (d.ceiling) parts.push("devices.chosenByPerson");
  return parts;
}

export interface PolicyDraft {
  consentMode: string;
  allowView: boolean;
  allowControl: boolean;
  allowSecureDesktop: boolean;
  allowFileTransfer: boolean;
  allowPrivacyScreen: boolean;
  allowRecording: boolean;
  allowSound: boolean;
}

export function draftOf(d: Device): PolicyDraft {
  return {
    consentMode: d.consentMode,
    allowView: d.allowView,
    allowControl: d.allowControl,
    allowSecureDesktop: d.allowSecureDesktop,
    allowFileTransfer: d.allowFileTransfer,
    allowPrivacyScreen: d.allowPrivacyScreen === true,
    allowRecording: d.allowRecording === true,
    allowSound: d.allowSound === true,
  };
}

// The consent modes at least as strict as the ceiling's.
export function modeChoices(ceiling: Ceiling | undefined): string[] {
  return CONSENT_MODES.filter((m) => ceiling === undefined || rank(m) >= rank(ceiling.consentMode));
}

export type Box = "allowView" | "allowControl" | "allowSecureDesktop" | "allowFileTransfer" | "allowPrivacyScreen" | "allowRecording" | "allowSound";

// Whether a box can be ticked, given the draft and the person's ceiling.
export function tickable(box: Box, p: PolicyDraft, c: Ceiling | undefined): boolean {
  switch (box) {
    case "allowView":
      return c === undefined || c.allowView;
    case "allowControl":
    case "allowSecureDesktop":
    case "allowFileTransfer":
      return p.allowView && (c === undefined || c[box]);
    case "allowPrivacyScreen":
      return p.allowView && p.allowControl && c === undefined;
    case "allowRecording":
    case "allowSound":
      return p.allowView && c === undefined;
  }
}

// What saving sends: each box counted only where it can be ticked.
export function policyBody(p: PolicyDraft, c: Ceiling | undefined): PolicyDraft {
  const on = (box: Box) => p[box] && tickable(box, p, c);
  const view = on("allowView");
  const q = { ...p, allowView: view };
  return {
    consentMode: p.consentMode,
    allowView: view,
    allowControl: view && p.allowControl && tickable("allowControl", q, c),
    allowSecureDesktop: view && p.allowSecureDesktop && tickable("allowSecureDesktop", q, c),
    allowFileTransfer: view && p.allowFileTransfer && tickable("allowFileTransfer", q, c),
    allowPrivacyScreen: view && p.allowControl && p.allowPrivacyScreen && tickable("allowPrivacyScreen", q, c),
    allowRecording: view && p.allowRecording && tickable("allowRecording", q, c),
    allowSound: view && p.allowSound && tickable("allowSound", q, c),
  };
}

export const MAX_USES = 10_000;

// Maximum uses as typed: into 1..10,000, a non-number as 1.
export function clampMaxUses(text: string): number {
  const n = Math.trunc(Number(text));
  if (!Number.isFinite(n) || text.trim() === "") return 1;
  return Math.min(MAX_USES, Math.max(1, n));
}

const TOKEN_FORM = new RegExp(`^${ENROLLMENT_TOKEN_PREFIX}[A-Za-z0-9_-]{43}$`);
export const TAG_PREFIX = "VQTAG1:";
// The installer finds its tag in its last 64 KiB.
const TAG_WINDOW = 65_536;
// The first lines of our self-extracting installer script.
const SCRIPT_HEAD = "#!/bin/sh\n# Velmarquin Unattended installer";

export type InstallerKind = "script" | "exe";

// The name a tagged installer is saved under, by its kind.
export const INSTALLER_NAMES: Record<InstallerKind, string> = {
  script: "Velmarquin-Unattended-setup.run",
  exe: "Velmarquin-Unattended-setup.exe",
};

// The command that adds a computer without questions, once the service's
// programs are on it: the token goes in a file (never on a command line, where
// other users could read it), which the service deletes after reading.
export function tokenCommand(token: string): string {
  return `printf '%s' '${token}' > vq-token && sudo /opt/velmarquin/vq-service --install --token-file vq-token`;
}

function startsWith(bytes: Uint8Array, text: string): boolean {
  const head = new TextEncoder().encode(text);
  return bytes.length >= head.length && head.every((b, i) => bytes[i] === b);
}

function contains(bytes: Uint8Array, text: string): boolean {
  const needle = new TextEncoder().encode(text);
  outer: for (let i = 0; i + needle.length <= bytes.length; i++) {
    for (let j = 0; j < needle.length; j++) if (bytes[i + j] !== needle[j]) continue outer;
    return true;
  }
  return false;
}

// What kind of installer the bytes are; throws for anything that is not one of ours.
function installerKind(bytes: Uint8Array): InstallerKind {
  if (startsWith(bytes, SCRIPT_HEAD)) {
    if (contains(bytes.subarray(Math.max(0, bytes.length - TAG_WINDOW)), TAG_PREFIX)) throw new Error("the installer already carries a tag");
    return "script";
  }
  const notOurs = () => new Error("not an installer of ours");
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length < 64 || view.getUint16(0, true) !== 0x5a4d) throw notOurs();
  const pe = view.getUint32(60, true);
  if (pe + 26 > bytes.length || view.getUint32(pe, true) !== 0x4550) throw notOurs();
  const optional = pe + 24;
  const magic = view.getUint16(optional, true);
  const dirs = magic === 0x10b ? optional + 96 : magic === 0x20b ? optional + 112 : -1;
  if (dirs < 0) throw notOurs();
  const entry = dirs + 32;
  if (entry + 8 > bytes.length) throw notOurs();
  // a signed executable carries its tag in the signature
  if (view.getUint32(entry + 4, true) !== 0) throw new Error("signed installers are tagged in their signature");
  return "exe";
}

// The unattended installer with the enrollment token appended as its tag: our
// self-extracting script, or an unsigned Windows executable.
export function tagInstaller(token: string, bytes: Uint8Array): { kind: InstallerKind; bytes: Uint8Array } {
  if (!TOKEN_FORM.test(token)) throw new Error("not an enrollment token");
  const kind = installerKind(bytes);
  const tag = new TextEncoder().encode(TAG_PREFIX + token);
  const out = new Uint8Array(bytes.length + tag.length);
  out.set(bytes, 0);
  out.set(tag, bytes.length);
  return { kind, bytes: out };
}

export const WAKE_POLL_MS = 2000;
export const WAKE_ANSWER_MS = 20_000;
export const WAKE_BACK_MS = 180_000;

export type WakePhase = "sending" | "sent" | "failed" | "back" | "timeout";

// What a flow that asks a computer for something and follows it needs of the page.
interface DeviceFlowIo<Phase> {
  start(): Promise<{ requestId: string }>;
  online(): Promise<boolean>;
  sleep(ms: number): Promise<void>;
  now(): number;
  alive(): boolean; // false once the page is gone: the flow stops silently
  phase(p: Phase): void;
}

export interface WakeIo extends DeviceFlowIo<WakePhase> {
  counts(requestId: string): Promise<{ sent: number; refused?: number; failed?: number; pending: number }>;
}

// Asks for a wake, waits for a computer on its network to send it, then for the
// computer to come online.
export async function wakeFlow(io: WakeIo): Promise<void> {
  try {
    io.phase("sending");
    const { requestId } = await io.start();
    const started = io.now();
    let c = { sent: 0, pending: 1 };
    while (io.alive() && c.sent === 0 && c.pending > 0 && io.now() - started < WAKE_ANSWER_MS) {
      await io.sleep(WAKE_POLL_MS);
      if (!io.alive()) return;
      c = await io.counts(requestId);
    }
    if (!io.alive()) return;
    if (c.sent === 0) return io.phase("failed");
    io.phase("sent");
    const sentAt = io.now();
    while (io.now() - sentAt < WAKE_BACK_MS) {
      await io.sleep(WAKE_POLL_MS);
      if (!io.alive()) return;
      if (await io.online()) return io.phase("back");
    }
    io.phase("timeout");
  } catch {
    if (io.alive()) io.phase("failed");
  }
}

// The restart buttons: off in this build (the unattended service does not restart
// its computer); a console built with VQ_CONSOLE_RESTART=1 shows them.
export const restartSwitch = (): boolean => VQ_RESTART_SWITCH;

// Whether a row offers the restart buttons, and whether they can be pressed.
export function restartOffer(d: Device, mayManage: boolean, busy: boolean, on = restartSwitch()): { shown: boolean; enabled: boolean } {
  const shown = on && mayManage && d.status !== "pending" && d.reach !== "signed_in";
  return { shown, enabled: shown && !busy && isOnline(d) && d.allowControl };
}

export const RESTART_POLL_MS = 2000;
export const RESTART_ANSWER_MS = 60_000;
export const RESTART_BACK_MS = 600_000;

export type RestartPhase = "asking" | "cancelled" | "refused" | "failed" | "restartingDevice" | "back" | "timeout";

export interface RestartIo extends DeviceFlowIo<RestartPhase> {
  state(requestId: string): Promise<{ state?: string }>;
}

// Asks the computer to restart, waits for its answer, then for it to go away and
// come back online.
export async function restartFlow(io: RestartIo): Promise<void> {
  try {
    io.phase("asking");
    const { requestId } = await io.start();
    const started = io.now();
    let state = "pending";
    while (state === "pending") {
      if (io.now() - started >= RESTART_ANSWER_MS) return io.phase("failed");
      await io.sleep(RESTART_POLL_MS);
      if (!io.alive()) return;
      state = (await io.state(requestId)).state ?? "";
      if (!io.alive()) return;
    }
    if (state !== "restarting") return io.phase(state === "cancelled" || state === "refused" ? state : "failed");
    io.phase("restartingDevice");
    const since = io.now();
    let wentAway = false;
    while (io.now() - since < RESTART_BACK_MS) {
      await io.sleep(RESTART_POLL_MS);
      if (!io.alive()) return;
      const online = await io.online();
      if (!io.alive()) return;
      if (!online) wentAway = true;
      else if (wentAway) return io.phase("back");
    }
    io.phase("timeout");
  } catch {
    if (io.alive()) io.phase("failed");
  }
}

const VERSION = /^\d{1,4}\.\d{1,4}\.\d{1,6}(?:-[0-9A-Za-z.]{1,32})?$/;

// The technician app's download facts, when the answer is sound.
export function techAppInfo(answer: unknown): { version: string; sha256: string } | undefined {
  const a = answer as { version?: unknown; sha256?: unknown } | null;
  if (typeof a?.version !== "string" || typeof a.sha256 !== "string") return undefined;
  if (!VERSION.test(a.version) || !/^[0-9a-fA-F]{64}$/.test(a.sha256)) return undefined;
  return { version: a.version, sha256: a.sha256.toLowerCase() };
}

// The name the technician app's installer (our self-extracting script) is saved under.
export const TECH_APP_NAME = "Velmarquin-setup.run";

// Checks the downloaded installer in the person's download folder against its published
// digest; sha256sum prints "OK" for the right file.
export function hashCommand(sha256: string): string {
  return `cd ~/Downloads && echo '${sha256}  ${TECH_APP_NAME}' | sha256sum --check`;
}
