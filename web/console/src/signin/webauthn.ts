// Passkeys: the server's JSON options to the browser's WebAuthn calls and the
// credential back to JSON (binary values as base64url without padding).
import { ApiRequestError } from "../api/errors";
import { catalogText } from "../catalog/index";

export function toBase64Url(bytes: ArrayBuffer | Uint8Array): string {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let binary = "";
  for (const b of view) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function fromBase64Url(text: string): Uint8Array<ArrayBuffer> {
  const base64 = text.replace(/-/g, "+").replace(/_/g, "/");
  const binary = atob(base64 + "=".repeat((4 - (base64.length % 4)) % 4));
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

export function passkeysSupported(): boolean {
  return (
    typeof window !== "undefined" &&
    typeof window.PublicKeyCredential !== "undefined" &&
    typeof navigator.credentials?.create === "function" &&
    typeof navigator.credentials?.get === "function"
  );
}

interface CredentialDescriptorJson {
  id: string;
  transports?: AuthenticatorTransport[];
}

function descriptors(list: unknown): PublicKeyCredentialDescriptor[] {
  if (!Array.isArray(list)) return [];
  return (list as CredentialDescriptorJson[]).map((d) => ({
    id: fromBase64Url(d.id),
    type: "public-key" as const,
    ...(d.transports ? { transports: d.transports } : {}),
  }));
}

type Json = Record<string, unknown>;

export function webauthnCreateOptions(json: Json): PublicKeyCredentialCreationOptions {
  const user = json.user as Json;
  const options: PublicKeyCredentialCreationOptions = {
    challenge: fromBase64Url(json.challenge as string),
    rp: json.rp as PublicKeyCredentialRpEntity,
    user: { ...(user as unknown as PublicKeyCredentialUserEntity), id: fromBase64Url(user.id as string) },
    pubKeyCredParams: json.pubKeyCredParams as PublicKeyCredentialParameters[],
    excludeCredentials: descriptors(json.excludeCredentials),
  };
  if (json.timeout !== undefined) options.timeout = json.timeout as number;
  if (json.authenticatorSelection !== undefined) options.authenticatorSelection = json.authenticatorSelection as AuthenticatorSelectionCriteria;
  if (json.attestation !== undefined) options.attestation = json.attestation as AttestationConveyancePreference;
  return options;
}

export function webauthnRequestOptions(json: Json): PublicKeyCredentialRequestOptions {
  const options: PublicKeyCredentialRequestOptions = {
    challenge: fromBase64Url(json.challenge as string),
    allowCredentials: descriptors(json.allowCredentials),
  };
  if (json.rpId !== undefined) options.rpId = json.rpId as string;
  if (json.timeout !== undefined) options.timeout = json.timeout as number;
  if (json.userVerification !== undefined) options.userVerification = json.userVerification as UserVerificationRequirement;
  return options;
}

function notAllowed(): Error {
  const error = new Error("not a public-key credential");
  error.name = "NotAllowedError";
  return error;
}

function attachment(credential: PublicKeyCredential): { authenticatorAttachment?: string } {
  const a = credential.authenticatorAttachment;
  return a === "platform" || a === "cross-platform" ? { authenticatorAttachment: a } : {};
}

function isPublicKeyCredential(credential: Credential | null): credential is PublicKeyCredential {
  return credential !== null && credential.type === "public-key" && "rawId" in credential;
}

export async function createPasskey(options: PublicKeyCredentialCreationOptions): Promise<Json> {
  const credential = await navigator.credentials.create({ publicKey: options });
  if (!isPublicKeyCredential(credential)) throw notAllowed();
  const response = credential.response as AuthenticatorAttestationResponse;
  const transports = typeof response.getTransports === "function" ? response.getTransports() : undefined;
  const id = toBase64Url(credential.rawId);
  return {
    id,
    rawId: id,
    type: "public-key",
    response: {
      clientDataJSON: toBase64Url(response.clientDataJSON),
      attestationObject: toBase64Url(response.attestationObject),
      ...(transports ? { transports: transports.slice(0, 8) } : {}),
    },
    ...attachment(credential),
    clientExtensionResults: {},
  };
}

export async function getPasskey(options: PublicKeyCredentialRequestOptions): Promise<Json> {
  const credential = await navigator.credentials.get({ publicKey: options });
  if (!isPublicKeyCredential(credential)) throw notAllowed();
  const response = credential.response as AuthenticatorAssertionResponse;
  const id = toBase64Url(credential.rawId);
  return {
    id,
    rawId: id,
    type: "public-key",
    response: {
      clientDataJSON: toBase64Url(response.clientDataJSON),
      authenticatorData: toBase64Url(response.authenticatorData),
      signature: toBase64Url(response.signature),
      ...(response.userHandle ? { userHandle: toBase64Url(response.userHandle) } : {}),
    },
    ...attachment(credential),
    clientExtensionResults: {},
  };
}

// The catalog key of a passkey platform error, or undefined (the caller rethrows).
export function passkeyErrorKey(error: unknown): string | undefined {
  if (error instanceof ApiRequestError || !(error instanceof Error || error instanceof DOMException)) return undefined;
  switch ((error as Error).name) {
    case "NotAllowedError":
    case "AbortError":
      return "passkey.error.notAllowed";
    case "InvalidStateError":
      return "passkey.error.exists";
    case "SecurityError":
      return "passkey.error.security";
    case "NotSupportedError":
      return "passkey.error.unsupported";
    default:
      return undefined;
  }
}

export function passkeyErrorText(error: unknown): string | undefined {
  const key = passkeyErrorKey(error);
  return key === undefined ? undefined : catalogText(key);
}
