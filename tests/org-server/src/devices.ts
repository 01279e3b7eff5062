// The computer's side of adding a device before anything is installed: what an enrollment
// token made here offers ("/devices/enroll/preview"; other tokens are left to the rest of the
// server), and the device-code link ("/devices/link", "/devices/link/poll") through which a
// signed-in member adds a computer without a token.
//
// The enrolled computer's side: enrollment with such a token ("/devices/enroll"), ceiling
// changes ("/devices/ceiling"), the member's device token ("/devices/own/token"), the
// DeviceOnline that answers a device's proof with a policy signed by the run's key, and signed
// wake requests. The console's link page looks links up and answers them through
// "/devices/link/lookup", "/devices/link/approve" and "/devices/link/decline".
//
// Control commands under "/_control/devices/": "token" {preview?} makes a token and returns
// it; "links" lists the links; "approve" {userCode, approvedBy?, preview?} and "decline"
// {userCode} answer one ("token" and the console's approval may name the organization the
// computer joins); "expire" {userCode} ends it; "enrolled" lists the computers enrolled
// here (with "online", "registered" and "state"); "online" {deviceId, tamper?, issuedAt?, policy?, keep?} sends the computer a new DeviceOnline
// (tamper changes one byte of the signed policy; keep makes the policy's changes the device's
// own, so that every later DeviceOnline carries them; a date given stands for a clock that ran
// wrong once and does not move the server's own); "wake" {deviceId, mac, broadcast,
// requestId?, issuedAt?} sends it a signed wake request and returns the request id; "drop"
// {deviceId} cuts its connection; "unreachable" {deviceId, on?} cuts all its connections (its
// sessions' too) and leaves its proofs unanswered until `on: false`. Nothing is kept across runs.
import { randomBytes, randomUUID } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";

import type { AdminModel, DeviceRecord } from "./admin-model.js";
import { ENROLLMENT_TOKEN_PREFIX } from "./constants.js";
import {
  ConsentMode,
  create,
  DEVICE_CEILING_CONTEXT,
  DEVICE_POLICY_CONTEXT,
  DEVICE_WAKE_CONTEXT,
  DevicePolicySchema,
  toBinary,
  WakeRequestSchema,
  type MessageInitShape,
} from "./proto.js";
import type { DeviceOnlineSchema, SignedWakeSchema } from "./proto.js";
import { contextMessage, type RunKey, verifyEd25519 } from "./signing.js";

// What the rest of the server lends the device side.
export interface DeviceSide {
  admin: AdminModel;
  runKey: RunKey;
  // the key a device proves itself with
  registerKey(deviceId: string, publicKey: Uint8Array): void;
  keyOf(deviceId: string): Uint8Array | undefined;
  // payloads to a computer's open device connection; false when it has none
  sendToDevice(deviceId: string, payload: { case: "deviceOnline" | "signedWake" | "sessionRequest"; value: unknown }): boolean;
  dropDevice(deviceId: string): boolean;
  // cuts every connection of the computer and answers none of its proofs until turned off
  setUnreachable(deviceId: string, on: boolean): boolean;
}

type Json = Record<string, unknown>;

export interface Preview {
  organizationName: string;
  verificationLevel: string;
  consentMode: string;
  allowView: boolean;
  allowControl: boolean;
  allowSecureDesktop?: boolean;
  allowFileTransfer?: boolean;
  kind?: string;
  personalEmail?: string;
}

const DEFAULT_PREVIEW: Preview = {
  organizationName: "Acme Support",
  verificationLevel: "business",
  consentMode: "ask_if_present",
  allowView: true,
  allowControl: true,
};

interface Link {
  deviceCode: string;
  userCode: string;
  name: string;
  os: string;
  status: "pending" | "approved" | "declined" | "expired";
  expiresAt: number;
  token?: string;
  approvedBy?: string;
  preview?: Preview;
}

const LINK_EXPIRES_IN = 600;
const LINK_INTERVAL = 1;

interface Enrolled {
  deviceId: string;
  name: string;
  os: string;
  ceiling?: Json;
}

class Devices {
  readonly tokens = new Map<string, Preview>();
  readonly links: Link[] = [];
  readonly enrolled = new Map<string, Enrolled>();
  // the organization a token enrolls into, when not the default one
  readonly tokenOrganizations = new Map<string, string>();
  lastIssuedAt = 0;

  newToken(preview: Preview): string {
    const token = ENROLLMENT_TOKEN_PREFIX + randomBytes(32).toString("base64url").slice(0, 43);
    this.tokens.set(token, preview);
    return token;
  }

  link(code: unknown): Link | undefined {
    return this.links.find((l) => l.userCode === code || l.deviceCode === code);
  }
}

const servers = new WeakMap<object, Devices>();

function reply(res: ServerResponse, status: number, body: unknown): void {
  const text = JSON.stringify(body);
  res.writeHead(status, { "content-type": "application/json; charset=utf-8", "content-length": Buffer.byteLength(text) });
  res.end(text);
}

function parse(text: string): Json | undefined {
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : undefined;
  } catch {
    return undefined;
  }
}

function userCode(): string {
  const letters = "BCDFGHJKLMNPQRSTVWXZ";
  const bytes = randomBytes(8);
  const pick = (i: number) => letters[bytes[i] % letters.length];
  return `${pick(0)}${pick(1)}${pick(2)}${pick(3)}-${pick(4)}${pick(5)}${pick(6)}${pick(7)}`;
}

// Answers the device routes and their control commands of the server `owner`; false for any
// other request.
function devicesOf(owner: object): Devices {
  let devices = servers.get(owner);
  if (!devices) {
    devices = new Devices();
    servers.set(owner, devices);
  }
  return devices;
}

export function deviceRoutes(
  owner: object,
  path: string,
  text: string,
  req: IncomingMessage,
  res: ServerResponse,
  side?: DeviceSide,
): boolean {
  const devices = devicesOf(owner);
  if (path.startsWith("/_control/devices/")) {
    const command = path.slice("/_control/devices/".length);
    if (!(side && deviceControl(devices, side, command, parse(text) ?? {}, res))) control(devices, command, parse(text) ?? {}, res);
    return true;
  }
  if (side && req.method === "POST" && deviceSideRoute(devices, side, path, text, req, res)) return true;
  if (req.method !== "POST" || !["/devices/enroll/preview", "/devices/link", "/devices/link/poll"].includes(path)) return false;
  const body = parse(text);
  if (path === "/devices/enroll/preview") {
    // Tokens made here; any other token is left to the rest of the server.
    const preview = typeof body?.token === "string" ? devices.tokens.get(body.token) : undefined;
    if (!preview) return false;
    reply(res, 200, preview);
    return true;
  }
  if (!body) {
    reply(res, 400, { error: "invalid_json" });
    return true;
  }
  if (path === "/devices/link") {
    const link: Link = {
      deviceCode: randomBytes(24).toString("base64url"),
      userCode: userCode(),
      name: String(body.name ?? ""),
      os: String(body.os ?? ""),
      status: "pending",
      expiresAt: Date.now() + LINK_EXPIRES_IN * 1000,
    };
    devices.links.push(link);
    const base = `http://${req.headers.host ?? "127.0.0.1"}`;
    reply(res, 201, {
      deviceCode: link.deviceCode,
      userCode: link.userCode,
      verificationUri: `${base}/link`,
      verificationUriComplete: `${base}/link?code=${link.userCode}`,
      expiresIn: LINK_EXPIRES_IN,
      interval: LINK_INTERVAL,
    });
    return true;
  }
  const link = typeof body.deviceCode === "string" ? devices.links.find((l) => l.deviceCode === body.deviceCode) : undefined;
  if (!link || link.status === "expired" || Date.now() > link.expiresAt) {
    reply(res, 404, { error: "expired" });
    return true;
  }
  if (link.status === "approved") {
    reply(res, 200, { status: "approved", token: link.token, approvedBy: link.approvedBy, ...link.preview });
    link.status = "expired"; // a token is handed out once
  } else {
    reply(res, 200, { status: link.status });
  }
  return true;
}

function control(devices: Devices, command: string, body: Json, res: ServerResponse): void {
  const preview = { ...DEFAULT_PREVIEW, ...((body.preview as Partial<Preview> | undefined) ?? {}) };
  switch (command) {
    case "token":
      return reply(res, 200, { token: devices.newToken(preview) });
    case "links":
      return reply(res, 200, {
        links: devices.links.map((l) => ({ userCode: l.userCode, name: l.name, os: l.os, status: l.status })),
      });
    case "approve":
    case "decline":
    case "expire": {
      const link = devices.link(body.userCode);
      if (!link || link.status !== "pending") return reply(res, 404, { error: "no_pending_link" });
      if (command === "approve") {
        link.status = "approved";
        link.preview = preview;
        link.approvedBy = typeof body.approvedBy === "string" ? body.approvedBy : "admin@acme.example";
        link.token = devices.newToken(preview);
      } else {
        link.status = command === "decline" ? "declined" : "expired";
      }
      return reply(res, 200, {});
    }
    default:
      return reply(res, 404, { error: "unknown_command" });
  }
}

// ---- the enrolled computer's side ----

// The fields of a device's policy that "online" may change (and keep).
const POLICY_FIELDS = [
  "consentMode",
  "allowView",
  "allowControl",
  "allowSecureDesktop",
  "allowFileTransfer",
  "allowPrivacyScreen",
  "allowRecording",
  "allowSound",
] as const;

const CONSENT: Record<string, ConsentMode> = {
  notify: ConsentMode.NOTIFY,
  ask_if_present: ConsentMode.ASK_IF_PRESENT,
  always_ask: ConsentMode.ALWAYS_ASK,
};

function fromBase64Url(text: unknown): Uint8Array | undefined {
  if (typeof text !== "string" || !/^[A-Za-z0-9_-]*$/.test(text)) return undefined;
  return new Uint8Array(Buffer.from(text, "base64url"));
}

function ceilingText(c: Json): string {
  const flag = (v: unknown) => (v === true ? "1" : "0");
  return `${String(c.consentMode)} ${flag(c.allowView)} ${flag(c.allowControl)} ${flag(c.allowSecureDesktop)}${c.allowFileTransfer === true ? " 1" : ""}`;
}

// The computer's policy from its record in the administration model, signed for it.
export function signedPolicyFor(
  devices: Devices,
  side: DeviceSide,
  d: DeviceRecord,
  issuedAt?: number,
  overrides: Json = {},
): { policy: Uint8Array; signature: Uint8Array; keyId: string } {
  const at = issuedAt ?? Math.max(Date.now(), devices.lastIssuedAt + 1);
  if (issuedAt === undefined) devices.lastIssuedAt = at;
  const merged = { ...d, ...overrides } as DeviceRecord;
  const policy = toBinary(
    DevicePolicySchema,
    create(DevicePolicySchema, {
      deviceId: d.id,
      consentMode: CONSENT[merged.consentMode] ?? ConsentMode.ALWAYS_ASK,
      allowView: merged.allowView,
      allowControl: merged.allowControl,
      issuedAt: BigInt(at),
      allowSecureDesktop: merged.allowSecureDesktop,
      allowFileTransfer: merged.allowFileTransfer,
      allowPrivacyScreen: merged.allowPrivacyScreen,
      allowRecording: merged.allowRecording,
      allowSound: merged.allowSound,
    }),
  );
  return { policy, signature: side.runKey.sign(DEVICE_POLICY_CONTEXT, policy), keyId: side.runKey.keyId };
}

// True for a computer enrolled through "/devices/enroll" here.
export function enrolledHere(owner: object, deviceId: string): boolean {
  return devicesOf(owner).enrolled.has(deviceId);
}

// The answer to a device's valid proof on its own connection.
export function deviceOnlineFor(owner: object, side: DeviceSide, deviceId: string): MessageInitShape<typeof DeviceOnlineSchema> {
  const record = side.admin.devices.get(deviceId);
  return {
    deviceId,
    organizationName: "Acme Support",
    policy: record ? signedPolicyFor(devicesOf(owner), side, record) : undefined,
  };
}

// What the member's own computer is offered: the organization, the member, the most the
// organization allows and when the token runs out.
function ownOffer(caller: { account: { email: string; memberships: { organizationId: string; organizationName: string; kind: string }[] }; organizationId: string }): Json {
  const m = caller.account.memberships.find((x) => x.organizationId === caller.organizationId);
  const personal = m?.kind === "personal";
  return {
    organizationName: m?.organizationName ?? "",
    verificationLevel: personal ? "email" : DEFAULT_PREVIEW.verificationLevel,
    email: caller.account.email,
    personalEmail: personal ? caller.account.email : null,
    policy: { consentMode: DEFAULT_PREVIEW.consentMode, allowView: DEFAULT_PREVIEW.allowView, allowControl: DEFAULT_PREVIEW.allowControl, allowFileTransfer: true },
    expiresAt: new Date(Date.now() + 600_000).toISOString(),
  };
}

function deviceSideRoute(devices: Devices, side: DeviceSide, path: string, text: string, req: IncomingMessage, res: ServerResponse): boolean {
  const consolePath = path.startsWith("/api/") ? path.slice("/api".length) : path;
  if (["/devices/link/lookup", "/devices/link/approve", "/devices/link/decline"].includes(consolePath)) {
    consoleLink(devices, side, consolePath, parse(text) ?? {}, req, res);
    return true;
  }
  if (!["/devices/enroll", "/devices/ceiling", "/devices/own/token"].includes(path)) return false;
  const body = parse(text);
  if (path === "/devices/own/token") {
    const caller = side.admin.directory.caller(req);
    if (!caller) {
      reply(res, 401, { error: "unauthenticated" });
      return true;
    }
    const token = devices.newToken(DEFAULT_PREVIEW);
    devices.tokenOrganizations.set(token, caller.organizationId);
    reply(res, 201, { token, expiresIn: 600, organizationId: caller.organizationId, ...ownOffer(caller) });
    return true;
  }
  if (!body) {
    reply(res, 400, { error: "invalid_json" });
    return true;
  }
  if (path === "/devices/enroll") {
    // Tokens made here; any other token is left to the rest of the server.
    const preview = typeof body.token === "string" ? devices.tokens.get(body.token) : undefined;
    if (!preview) return false;
    const key = fromBase64Url(body.publicKey);
    if (!key || key.length !== 32 || typeof body.name !== "string" || typeof body.os !== "string") {
      reply(res, 400, { error: "invalid_request" });
      return true;
    }
    for (const [id] of devices.enrolled) {
      if (Buffer.from(side.keyOf(id) ?? []).equals(Buffer.from(key))) {
        reply(res, 409, { error: "key_enrolled" });
        return true;
      }
    }
    const organizationId = devices.tokenOrganizations.get(body.token as string) ?? ORGANIZATION_ID;
    devices.tokens.delete(body.token as string);
    const deviceId = randomUUID();
    const ceiling = body.ceiling && typeof body.ceiling === "object" ? (body.ceiling as Json) : undefined;
    side.registerKey(deviceId, key);
    side.admin.addDevice(
      {
        id: deviceId,
        name: body.name,
        os: body.os,
        consentMode: preview.consentMode,
        allowView: preview.allowView,
        allowControl: preview.allowControl,
        allowSecureDesktop: preview.allowSecureDesktop ?? false,
        allowFileTransfer: preview.allowFileTransfer ?? false,
        wakeable: true,
        ...(ceiling ? { ceiling } : {}),
      },
      organizationId,
    );
    devices.enrolled.set(deviceId, { deviceId, name: body.name, os: body.os, ceiling });
    reply(res, 201, { deviceId, organizationId });
    return true;
  }
  // "/devices/ceiling": signed by the computer's key over its id, the time, the ceiling and the token.
  const deviceId = String(body.deviceId ?? "");
  const key = side.keyOf(deviceId);
  const signature = fromBase64Url(body.signature);
  const ceiling = body.ceiling && typeof body.ceiling === "object" ? (body.ceiling as Json) : undefined;
  if (!ceiling || typeof body.token !== "string" || typeof body.issuedAt !== "number" || !signature) {
    reply(res, 400, { error: "invalid_request" });
    return true;
  }
  if (!key) {
    reply(res, 404, { error: "unknown_device" });
    return true;
  }
  const message = contextMessage(
    DEVICE_CEILING_CONTEXT,
    Buffer.from(`${deviceId}:${body.issuedAt}:${ceilingText(ceiling)}:${body.token}`, "utf8"),
  );
  if (!verifyEd25519(key, message, signature)) {
    reply(res, 403, { error: "forbidden" });
    return true;
  }
  const record = side.admin.devices.get(deviceId);
  if (record) record.ceiling = ceiling as unknown as DeviceRecord["ceiling"];
  const enrolled = devices.enrolled.get(deviceId);
  if (enrolled) enrolled.ceiling = ceiling;
  res.writeHead(204).end();
  return true;
}

const ORGANIZATION_ID = "org-acme";

// The console's /link page: a pending link looked up by its user code, then approved or declined.
function consoleLink(devices: Devices, side: DeviceSide, path: string, body: Json, req: IncomingMessage, res: ServerResponse): void {
  const caller = side.admin.directory.caller(req);
  if (!caller) return reply(res, 401, { error: "unauthenticated" });
  const code = typeof body.userCode === "string" ? body.userCode.trim().toUpperCase() : "";
  const link = devices.links.find((l) => l.userCode === code && l.status === "pending" && Date.now() <= l.expiresAt);
  if (!link) return reply(res, 404, { error: "not_found" });
  if (path === "/devices/link/lookup") return reply(res, 200, { name: link.name, os: link.os });
  if (path === "/devices/link/decline") {
    link.status = "declined";
    return reply(res, 200, {});
  }
  const mode = typeof body.consentMode === "string" && body.consentMode in CONSENT ? body.consentMode : undefined;
  if (!mode || typeof body.allowView !== "boolean" || typeof body.allowControl !== "boolean")
    return reply(res, 400, { error: "invalid_request" });
  const preview: Preview = { ...DEFAULT_PREVIEW, consentMode: mode, allowView: body.allowView, allowControl: body.allowControl };
  link.status = "approved";
  link.preview = preview;
  link.approvedBy = caller.account.email;
  link.token = devices.newToken(preview);
  devices.tokenOrganizations.set(link.token, caller.organizationId);
  return reply(res, 200, {});
}

function deviceControl(devices: Devices, side: DeviceSide, command: string, body: Json, res: ServerResponse): boolean {
  const deviceId = String(body.deviceId ?? "");
  switch (command) {
    case "token":
      if (typeof body.organizationId !== "string") return false;
      {
        const token = devices.newToken({ ...DEFAULT_PREVIEW, ...((body.preview as Partial<Preview> | undefined) ?? {}) });
        devices.tokenOrganizations.set(token, body.organizationId);
        reply(res, 200, { token });
      }
      return true;
    case "enrolled":
      // Each with whether it is online now, whether it is still one of the organization's
      // computers, and why not: "removed" by the organization (its proof is refused with 4403),
      // or "deregistered" by itself (its key is forgotten); else "active".
      reply(res, 200, {
        devices: [...devices.enrolled.values()].map((d) => {
          const state = side.admin.deviceRefused(d.deviceId) ? "removed" : side.keyOf(d.deviceId) === undefined ? "deregistered" : "active";
          return { ...d, online: side.admin.devices.get(d.deviceId)?.online === true, registered: state === "active", state };
        }),
      });
      return true;
    case "online": {
      const record = side.admin.devices.get(deviceId);
      if (!record) {
        reply(res, 404, { error: "unknown_device" });
        return true;
      }
      const issuedAt = typeof body.issuedAt === "number" ? body.issuedAt : undefined;
      const changes = (body.policy as Json | undefined) ?? {};
      if (body.keep === true) {
        for (const field of POLICY_FIELDS) if (field in changes) (record as unknown as Json)[field] = changes[field];
      }
      const signed = signedPolicyFor(devices, side, record, issuedAt, changes);
      if (body.tamper === true) signed.policy[signed.policy.length - 1] ^= 0x01;
      const value: MessageInitShape<typeof DeviceOnlineSchema> = { deviceId, organizationName: "Acme Support", policy: signed };
      const sent = side.sendToDevice(deviceId, { case: "deviceOnline", value });
      reply(res, sent ? 200 : 409, sent ? { issuedAt: issuedAt ?? devices.lastIssuedAt } : { error: "not_connected" });
      return true;
    }
    case "wake": {
      const mac = Buffer.from(String(body.mac ?? "").replace(/[:-]/g, ""), "hex");
      const broadcast = Buffer.from(String(body.broadcast ?? "").split(".").map((n) => Number(n) & 0xff));
      const requestId = typeof body.requestId === "string" ? body.requestId : randomUUID();
      const request = toBinary(
        WakeRequestSchema,
        create(WakeRequestSchema, {
          senderDeviceId: deviceId,
          requestId,
          mac,
          broadcast,
          issuedAt: BigInt(typeof body.issuedAt === "number" ? body.issuedAt : Date.now()),
        }),
      );
      const value: MessageInitShape<typeof SignedWakeSchema> = {
        request,
        signature: side.runKey.sign(DEVICE_WAKE_CONTEXT, request),
        keyId: side.runKey.keyId,
      };
      const sent = side.sendToDevice(deviceId, { case: "signedWake", value });
      reply(res, sent ? 200 : 409, sent ? { requestId, request: Buffer.from(request).toString("base64") } : { error: "not_connected" });
      return true;
    }
    case "drop":
      reply(res, side.dropDevice(deviceId) ? 200 : 409, {});
      return true;
    case "unreachable":
      side.setUnreachable(deviceId, body.on !== false);
      reply(res, 200, {});
      return true;
    default:
      return false;
  }
}
