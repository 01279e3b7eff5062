// The computer's side of adding a device before anything is installed: what an enrollment
// token made here offers ("/devices/enroll/preview"; other tokens are left to the rest of the
// server), and the device-code link ("/devices/link", "/devices/link/poll") through which a
// signed-in member adds a computer without a token.
//
// Control commands under "/_control/devices/": "token" {preview?} makes a token and returns
// it; "links" lists the links; "approve" {userCode, approvedBy?, preview?} and "decline"
// {userCode} answer one; "expire" {userCode} ends it. Nothing is kept across runs.
import { randomBytes } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";

import { ENROLLMENT_TOKEN_PREFIX } from "./constants.js";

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

class Devices {
  readonly tokens = new Map<string, Preview>();
  readonly links: Link[] = [];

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
export function deviceRoutes(owner: object, path: string, text: string, req: IncomingMessage, res: ServerResponse): boolean {
  let devices = servers.get(owner);
  if (!devices) {
    devices = new Devices();
    servers.set(owner, devices);
  }
  if (path.startsWith("/_control/devices/")) {
    control(devices, path.slice("/_control/devices/".length), parse(text) ?? {}, res);
    return true;
  }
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
