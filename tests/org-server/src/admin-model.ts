// The organization behind the console's administration calls: members and their
// roles, custom roles, invitations, computers with their groups and signed policies,
// enrollment tokens, passkeys, signed-in sessions and pending authenticator set-ups.
// One model serves the security, members and devices calls, so that a change made
// on one page shows on every other one, and the signalling side asks it whether a
// computer may still connect.
import { createHmac, randomBytes, randomUUID, type KeyObject } from "node:crypto";
import type { IncomingMessage } from "node:http";

import { DEVICE_POLICY_CONTEXT, ENROLLMENT_TOKEN_PREFIX } from "./constants.js";
import type { Account, Membership } from "./console-api.js";
import type { RunKey } from "./signing.js";

export type Json = Record<string, unknown>;

// The account record of the sign-in side, shared by reference: what the security
// page changes here is what the next sign-in sees.
export type AccountRecord = Account;
export type MembershipRecord = Membership;

// What the sign-in side lends the model: its accounts and who a request is.
export interface AccountDirectory {
  all(): Iterable<AccountRecord>;
  byEmail(email: string): AccountRecord | undefined;
  caller(req: IncomingMessage): { account: AccountRecord; organizationId: string; token: string } | undefined;
  signOutEverywhere(userId: string): void;
  openUnattended(organizationId: string, userId: string, deviceId: string, reach: string): string;
}

export interface Reply {
  status: number;
  body?: unknown;
  raw?: Buffer;
  headers?: Record<string, string>;
}

export const isReply = (x: object): x is Reply => typeof (x as { status?: unknown }).status === "number";
export const okReply = (body: unknown, status = 200): Reply => ({ status, body });
export const noContent = (): Reply => ({ status: 204 });
export const failReply = (status: number, error: string, extra: Json = {}): Reply => ({ status, body: { error, ...extra } });

// ---- roles and permissions (the same model the console shapes its pages with) ----

export const BUILT_IN_ROLES = ["owner", "admin", "technician", "viewer"];
const TECHNICIAN = ["org.read", "member.read", "session.create", "session.join", "session.control", "session.transfer_files", "session.privacy_screen", "session.record", "device.connect"];
const VIEWER = ["org.read", "member.read", "session.join"];
const OWNER_ONLY = ["org.delete", "billing.manage", "sso.manage"];

export const OFFERED_PERMISSIONS: Array<{ key: string; description: string; needs: string[] }> = [
  { key: "session.create", description: "Start sessions", needs: ["session.join"] },
  { key: "session.join", description: "Join sessions", needs: [] },
  { key: "session.control", description: "Use the mouse and keyboard", needs: ["session.join"] },
  { key: "session.transfer_files", description: "Send and receive files", needs: ["session.control"] },
  { key: "session.read_chat", description: "Read the chat of ended sessions", needs: [] },
  { key: "session.end_any", description: "End anyone's session", needs: [] },
  { key: "device.connect", description: "Connect to computers", needs: [] },
  { key: "device.manage", description: "Manage computers", needs: ["device.connect"] },
  { key: "device.enroll", description: "Add computers", needs: [] },
  { key: "member.read", description: "See members", needs: [] },
  { key: "member.invite", description: "Invite members", needs: ["member.read"] },
  { key: "member.remove", description: "Remove members", needs: ["member.read"] },
  { key: "role.assign", description: "Change members' roles", needs: ["member.read"] },
  { key: "org.read", description: "See the organization's settings", needs: [] },
  { key: "audit.read", description: "Read the audit log", needs: [] },
  { key: "usage.read", description: "See usage", needs: [] },
];

export interface CustomRole {
  id: string;
  organizationId: string;
  name: string;
  description: string;
  permissions: string[];
}

export function permits(m: MembershipRecord, roles: ReadonlyMap<string, CustomRole>, orgRoleId: string | undefined, permission: string): boolean {
  if (Array.isArray(m.permissions)) return m.permissions.includes(permission);
  switch (m.role) {
    case "owner":
      return true;
    case "admin":
      return !OWNER_ONLY.includes(permission);
    case "technician":
      return TECHNICIAN.includes(permission);
    case "viewer":
      return VIEWER.includes(permission);
    case "custom":
      return orgRoleId !== undefined && (roles.get(orgRoleId)?.permissions.includes(permission) ?? false);
    default:
      return false;
  }
}

// ---- computers ----

export const CONSENT_MODES = ["notify", "ask_if_present", "always_ask"];

export interface Ceiling {
  consentMode: string;
  allowView: boolean;
  allowControl: boolean;
  allowSecureDesktop: boolean;
  allowFileTransfer: boolean;
}

export interface Policy {
  consentMode: string;
  allowView: boolean;
  allowControl: boolean;
  allowSecureDesktop: boolean;
  allowFileTransfer: boolean;
  allowPrivacyScreen: boolean;
  allowRecording: boolean;
  allowSound: boolean;
}

export interface DeviceRecord extends Policy {
  id: string;
  organizationId: string;
  name: string;
  os: string;
  osVersion?: string;
  status: "active" | "pending";
  online: boolean;
  lastSeenAt?: string;
  ceiling?: Ceiling;
  groupId?: string;
  reach: "any_time" | "signed_in";
  addedBy: { name?: string; email: string; former: boolean };
  windowsUser?: string;
  windowsUserAt?: string;
  lastConnection?: { at: string; by?: { name?: string; email: string } };
  wakeable: boolean;
  // the policy the computer enforces, as the server signed it
  policyVersion: number;
  signedPolicy?: { payload: string; signature: string };
}

export interface GroupRecord {
  id: string;
  organizationId: string;
  name: string;
}

export interface TokenRecord {
  id: string;
  organizationId: string;
  label: string;
  kind: "token" | "invite";
  inviteeEmail?: string;
  uses: number;
  maxUses: number;
  expiresAt: string;
  revokedAt?: string;
  secret: string;
  policy: Json;
}

export interface WakeRecord {
  deviceId: string;
  sent: number;
  refused: number;
  failed: number;
  pending: number;
  comesOnline: boolean;
  safeMode?: boolean; // set on restart requests
}

// ---- account security ----

export interface PasskeyRecord {
  id: string;
  userId: string;
  name: string;
  backedUp: boolean;
  createdAt: string;
  lastUsedAt?: string;
  credentialId: string;
  publicKey: KeyObject;
}

export interface SignedInRecord {
  id: string;
  userId: string;
  client: string;
  userAgent: string;
  ip?: string;
  lastActiveAt: string;
  signedInAt: string;
  accessToken?: string; // the console session it stands for, when a real one
}

export interface MemberExtra {
  orgRoleId?: string;
  roleFromProvider?: boolean;
  fromProvider?: boolean;
  deviceAccess: "all" | "groups";
  groupIds: string[];
  joinedAt: string;
}

export interface InviteRecord {
  id: string;
  organizationId: string;
  email: string;
  role: string;
  expiresAt: string;
}

const BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

export function base32(bytes: Uint8Array): string {
  let bits = 0;
  let value = 0;
  let out = "";
  for (const byte of bytes) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += BASE32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += BASE32[(value << (5 - bits)) & 31];
  return out;
}

function fromBase32(text: string): Buffer {
  let bits = 0;
  let value = 0;
  const out: number[] = [];
  for (const c of text.toUpperCase()) {
    const i = BASE32.indexOf(c);
    if (i < 0) continue;
    value = (value << 5) | i;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 255);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

// The six-digit authenticator code of a secret at a 30-second step (RFC 6238, SHA-1).
export function totpAt(secret: string, step: number): string {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const mac = createHmac("sha1", fromBase32(secret)).update(counter).digest();
  const offset = mac[mac.length - 1] & 15;
  const n = (mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000;
  return String(n).padStart(6, "0");
}

export function totpValid(secret: string, code: string, now = Date.now()): boolean {
  const step = Math.floor(now / 30_000);
  return [-1, 0, 1].some((d) => totpAt(secret, step + d) === code);
}

export function recoveryCodes(): string[] {
  return Array.from({ length: 10 }, () => {
    const hex = randomBytes(5).toString("hex");
    return `${hex.slice(0, 5)}-${hex.slice(5)}`;
  });
}

export function enrollmentToken(): string {
  return ENROLLMENT_TOKEN_PREFIX + randomBytes(32).toString("base64url").slice(0, 43);
}

export class AdminModel {
  readonly devices = new Map<string, DeviceRecord>();
  readonly removedDevices = new Set<string>();
  readonly groups = new Map<string, GroupRecord>();
  readonly tokens = new Map<string, TokenRecord>();
  readonly wakes = new Map<string, WakeRecord>();
  readonly roles = new Map<string, CustomRole>();
  readonly invites = new Map<string, InviteRecord>();
  readonly members = new Map<string, MemberExtra>(); // `${organizationId}/${userId}`
  readonly passkeys = new Map<string, PasskeyRecord>();
  readonly signedIn = new Map<string, SignedInRecord>();
  readonly totpSecrets = new Map<string, string>(); // userId -> enabled secret
  readonly totpPending = new Map<string, string>(); // userId -> secret being set up
  readonly checkChallenges = new Map<string, string>(); // userId -> step-up passkey challenge
  readonly createChallenges = new Map<string, string>(); // userId -> passkey creation challenge
  readonly firstFactorRequested = new Set<string>();
  readonly needsFirstFactorEmail = new Set<string>();
  readonly underReview = new Set<string>();
  readonly orgSettings = new Map<string, Json>();
  readonly linkCodes: Array<{ userId: string; code: string }> = [];
  readonly outbox: Json[] = [];
  private readonly removalListeners: Array<(deviceId: string) => void> = [];

  constructor(
    readonly directory: AccountDirectory,
    readonly runKey: RunKey,
  ) {}

  reset(): void {
    for (const map of [this.devices, this.groups, this.tokens, this.wakes, this.roles, this.invites, this.members, this.passkeys, this.signedIn, this.totpSecrets, this.totpPending, this.checkChallenges, this.createChallenges, this.orgSettings]) {
      map.clear();
    }
    this.removedDevices.clear();
    this.firstFactorRequested.clear();
    this.needsFirstFactorEmail.clear();
    this.underReview.clear();
    this.linkCodes.length = 0;
    this.outbox.length = 0;
  }

  // ---- what the signalling side asks ----

  // True when the console removed the computer: its connection is refused.
  deviceRefused(deviceId: string): boolean {
    return this.removedDevices.has(deviceId);
  }

  onDeviceRemoved(listener: (deviceId: string) => void): void {
    this.removalListeners.push(listener);
  }

  // The signalling side reports a computer's connection coming and going.
  setDeviceOnline(deviceId: string, online: boolean): void {
    const d = this.devices.get(deviceId);
    if (!d) return;
    d.online = online;
    if (!online) d.lastSeenAt = new Date().toISOString();
  }

  // The policy a computer receives, as signed: {payload, signature} (base64).
  signedPolicyOf(deviceId: string): { payload: string; signature: string } | undefined {
    return this.devices.get(deviceId)?.signedPolicy;
  }

  // ---- members ----

  memberExtra(organizationId: string, userId: string): MemberExtra {
    const key = `${organizationId}/${userId}`;
    let extra = this.members.get(key);
    if (!extra) {
      extra = { deviceAccess: "all", groupIds: [], joinedAt: "2026-01-05T10:00:00.000Z" };
      this.members.set(key, extra);
    }
    return extra;
  }

  membersOf(organizationId: string): Array<{ account: AccountRecord; membership: MembershipRecord; extra: MemberExtra }> {
    const out = [];
    for (const account of this.directory.all()) {
      const membership = account.memberships.find((m) => m.organizationId === organizationId);
      if (membership) out.push({ account, membership, extra: this.memberExtra(organizationId, account.userId) });
    }
    return out;
  }

  can(account: AccountRecord, organizationId: string, permission: string): boolean {
    const m = account.memberships.find((x) => x.organizationId === organizationId);
    if (!m) return false;
    return permits(m, this.roles, this.memberExtra(organizationId, account.userId).orgRoleId, permission);
  }

  // The computers a member reaches: all, or those of their groups.
  reaches(account: AccountRecord, organizationId: string, device: DeviceRecord): boolean {
    const extra = this.memberExtra(organizationId, account.userId);
    if (extra.deviceAccess !== "groups") return true;
    return device.groupId !== undefined && extra.groupIds.includes(device.groupId);
  }

  // ---- computers ----

  signPolicy(d: DeviceRecord): void {
    d.policyVersion += 1;
    const policy = {
      deviceId: d.id,
      version: d.policyVersion,
      consentMode: d.consentMode,
      allowView: d.allowView,
      allowControl: d.allowControl,
      allowSecureDesktop: d.allowSecureDesktop,
      allowFileTransfer: d.allowFileTransfer,
      allowPrivacyScreen: d.allowPrivacyScreen,
      allowRecording: d.allowRecording,
      allowSound: d.allowSound,
    };
    const payload = Buffer.from(JSON.stringify(policy), "utf8");
    d.signedPolicy = {
      payload: payload.toString("base64"),
      signature: Buffer.from(this.runKey.sign(DEVICE_POLICY_CONTEXT, payload)).toString("base64"),
    };
  }

  addDevice(body: Json, organizationId: string): DeviceRecord {
    const bool = (v: unknown, dflt: boolean) => (typeof v === "boolean" ? v : dflt);
    const d: DeviceRecord = {
      id: typeof body.id === "string" ? body.id : randomUUID(),
      organizationId,
      name: String(body.name ?? "DESKTOP-1"),
      os: String(body.os ?? "Windows"),
      ...(typeof body.osVersion === "string" ? { osVersion: body.osVersion } : {}),
      status: body.status === "pending" ? "pending" : "active",
      online: body.online === true,
      lastSeenAt: typeof body.lastSeenAt === "string" ? body.lastSeenAt : "2026-03-01T08:30:00.000Z",
      consentMode: CONSENT_MODES.includes(String(body.consentMode)) ? String(body.consentMode) : "notify",
      allowView: bool(body.allowView, true),
      allowControl: bool(body.allowControl, true),
      allowSecureDesktop: bool(body.allowSecureDesktop, true),
      allowFileTransfer: bool(body.allowFileTransfer, false),
      allowPrivacyScreen: bool(body.allowPrivacyScreen, false),
      allowRecording: bool(body.allowRecording, false),
      allowSound: bool(body.allowSound, false),
      ...(body.ceiling && typeof body.ceiling === "object" ? { ceiling: body.ceiling as Ceiling } : {}),
      ...(typeof body.groupId === "string" ? { groupId: body.groupId } : {}),
      reach: body.reach === "signed_in" ? "signed_in" : "any_time",
      addedBy: (body.addedBy as DeviceRecord["addedBy"]) ?? { name: "Ada Lovelace", email: "ada@example.com", former: false },
      ...(typeof body.windowsUser === "string" ? { windowsUser: body.windowsUser, windowsUserAt: String(body.windowsUserAt ?? "2026-03-01T08:00:00.000Z") } : {}),
      ...(body.lastConnection ? { lastConnection: body.lastConnection as DeviceRecord["lastConnection"] } : {}),
      wakeable: body.wakeable === true,
      policyVersion: 0,
    };
    this.signPolicy(d);
    this.devices.set(d.id, d);
    this.removedDevices.delete(d.id);
    return d;
  }

  removeDevice(d: DeviceRecord): void {
    this.devices.delete(d.id);
    this.removedDevices.add(d.id);
    for (const listener of this.removalListeners) listener(d.id);
  }

  // The computer deregistered itself: it is no longer one of the organization's computers.
  deviceLeft(deviceId: string): void {
    this.devices.delete(deviceId);
  }

  devicesOf(organizationId: string): DeviceRecord[] {
    return [...this.devices.values()].filter((d) => d.organizationId === organizationId);
  }

  groupsOf(organizationId: string): GroupRecord[] {
    return [...this.groups.values()].filter((g) => g.organizationId === organizationId).sort((a, b) => a.name.localeCompare(b.name));
  }

  settings(organizationId: string): Json {
    let s = this.orgSettings.get(organizationId);
    if (!s) {
      s = { unattendedUpdates: "automatic" };
      this.orgSettings.set(organizationId, s);
    }
    return s;
  }

  newToken(organizationId: string, fields: Omit<TokenRecord, "id" | "organizationId" | "uses" | "secret">): TokenRecord {
    const token: TokenRecord = { id: randomUUID(), organizationId, uses: 0, secret: enrollmentToken(), ...fields };
    this.tokens.set(token.id, token);
    return token;
  }
}
