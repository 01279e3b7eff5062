// Ed25519 helpers over raw 32-byte keys, as the native programs hold them.
import { createPublicKey, generateKeyPairSync, sign, verify, type KeyObject } from "node:crypto";

const SPKI_PREFIX = Buffer.from("302a300506032b6570032100", "hex");

export function publicKeyFromRaw(raw: Uint8Array): KeyObject {
  return createPublicKey({ key: Buffer.concat([SPKI_PREFIX, Buffer.from(raw)]), format: "der", type: "spki" });
}

export function verifyEd25519(publicKey: Uint8Array, message: Uint8Array, signature: Uint8Array): boolean {
  if (publicKey.length !== 32 || signature.length !== 64) return false;
  try {
    return verify(null, message, publicKeyFromRaw(publicKey), signature);
  } catch {
    return false;
  }
}

// The context, one zero byte, then the payload.
export function contextMessage(context: string, payload: Uint8Array): Uint8Array {
  return Buffer.concat([Buffer.from(context, "ascii"), Buffer.from([0]), Buffer.from(payload)]);
}

// A signing key made for this run only.
export class RunKey {
  readonly keyId: string;
  private readonly key = generateKeyPairSync("ed25519");
  constructor(keyId = "run") {
    this.keyId = keyId;
  }
  get publicKey(): Uint8Array {
    const der = this.key.publicKey.export({ format: "der", type: "spki" });
    return new Uint8Array(der.subarray(der.length - 32));
  }
  sign(context: string, payload: Uint8Array): Uint8Array {
    return this.signRaw(contextMessage(context, payload));
  }
  // Over the bytes exactly, with no context in front (grants are signed so).
  signRaw(bytes: Uint8Array): Uint8Array {
    return new Uint8Array(sign(null, bytes, this.key.privateKey));
  }
}
