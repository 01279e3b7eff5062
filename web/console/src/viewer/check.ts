// The check commitment and the six-digit check code both screens show, and the
// SHA-256 fingerprints they are made from (read from SDP text or statistics).
import { CHECK_CODE_CONTEXT, CHECK_COMMITMENT_CONTEXT } from "../proto";

const encoder = new TextEncoder();
const COMMITMENT_CONTEXT = encoder.encode(CHECK_COMMITMENT_CONTEXT); // the closing zero byte included
const CODE_CONTEXT = encoder.encode(CHECK_CODE_CONTEXT);

export function hex(bytes: Uint8Array): string {
  let out = "";
  for (const b of bytes) out += b.toString(16).padStart(2, "0");
  return out;
}

function concat(...parts: Uint8Array[]): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

async function sha256(bytes: Uint8Array<ArrayBuffer>): Promise<Uint8Array> {
  return new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
}

// "AB:cd:…": exactly 32 colon-separated hexadecimal pairs, no surrounding blanks.
export function fingerprintValue(text: string): Uint8Array | undefined {
  if (text !== text.trim()) return undefined;
  const pieces = text.split(":");
  if (pieces.length !== 32 || !pieces.every((p) => /^[0-9a-fA-F]{2}$/.test(p))) return undefined;
  return new Uint8Array(pieces.map((p) => parseInt(p, 16)));
}

// The SHA-256 fingerprint an SDP text names: every "a=fingerprint" line must be a
// well-formed SHA-256 line and all must agree; anything else means none.
export function sdpFingerprint(sdp: string): Uint8Array | undefined {
  let found: Uint8Array | undefined;
  for (let line of sdp.split("\n")) {
    if (line.endsWith("\r")) line = line.slice(0, -1);
    if (line.slice(0, 13).toLowerCase() !== "a=fingerprint") continue;
    if (!line.startsWith("a=fingerprint:sha-256 ")) return undefined;
    const bytes = fingerprintValue(line.slice("a=fingerprint:sha-256 ".length));
    if (!bytes || (found && hex(found) !== hex(bytes))) return undefined;
    found = bytes;
  }
  return found;
}

// The text after the colon of the first "a=fingerprint:" line, trimmed.
export function firstFingerprintLine(sdp: string): string | undefined {
  for (let line of sdp.split("\n")) {
    if (line.endsWith("\r")) line = line.slice(0, -1);
    if (line.startsWith("a=fingerprint:")) return line.slice("a=fingerprint:".length).trim();
  }
  return undefined;
}

// A fingerprint as the statistics give it: algorithm and value.
export function statsFingerprint(algorithm: unknown, value: unknown): Uint8Array | undefined {
  if (typeof algorithm !== "string" || typeof value !== "string") return undefined;
  if (algorithm.trim().toLowerCase() !== "sha-256") return undefined;
  return fingerprintValue(value);
}

// Two readings of one fingerprint: a present value when they do not disagree.
export function combine(a: Uint8Array | undefined, b: Uint8Array | undefined): Uint8Array | undefined {
  if (a && b) return hex(a) === hex(b) ? a : undefined;
  return a ?? b;
}

export const CHECK_REQUEST = /^[0-9a-f]{32}$/;

// The answer to a check request: request ":" hex(SHA-256(context ‖ own fingerprint)).
export async function checkCommitment(request: string, fingerprint: Uint8Array): Promise<string> {
  return `${request}:${hex(await sha256(concat(COMMITMENT_CONTEXT, fingerprint)))}`;
}

// Six digits from SHA-256(context ‖ computer's fingerprint ‖ viewer's fingerprint).
export async function checkCode(computer: Uint8Array, viewer: Uint8Array): Promise<string> {
  const digest = await sha256(concat(CODE_CONTEXT, computer, viewer));
  const value = new DataView(digest.buffer, digest.byteOffset, digest.byteLength).getBigUint64(0, false) % 1_000_000n;
  return value.toString().padStart(6, "0");
}

// "123456" shown as "123 456".
export function spacedCode(code: string): string {
  return `${code.slice(0, 3)} ${code.slice(3)}`;
}
