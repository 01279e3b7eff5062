// What the server answers every sign-in, refresh, SSO and organization switch.

export interface Membership {
  organizationId: string;
  organizationName: string;
  kind: string;
  role: string;
  roleName?: string;
}

export interface SessionOrganization {
  organizationId: string;
  organizationName: string;
  kind: string; // "personal" marks a personal workspace
  role: string; // "owner", "admin", "technician", "viewer" or "custom"
  roleName?: string;
  permissions?: string[];
  requireMfa?: boolean;
}

export interface Terms {
  accepted: boolean;
  version: string;
  next?: string; // year-month-day
}

export interface AuthSession {
  accessToken: string;
  user: { id: string; email: string; displayName: string; emailVerified: boolean };
  organization: SessionOrganization;
  memberships: Membership[];
  authMethods: string[];
  terms?: Terms;
}

export type MfaMethod = "totp" | "passkey" | "recovery_code";

export type SignInResult =
  | { kind: "session"; session: AuthSession }
  | { kind: "mfa_required"; mfaToken: string; methods: MfaMethod[] }
  | { kind: "sso_password_required"; confirmToken: string };

export type SessionState =
  | { status: "loading" }
  | { status: "authenticated"; session: AuthSession }
  | { status: "anonymous"; notice?: string };

// The second factor's proof: an authenticator code, a recovery code or a passkey assertion.
export type MfaProof = { code: string } | { recoveryCode: string } | { passkey: unknown };

const METHODS: readonly MfaMethod[] = ["totp", "passkey", "recovery_code"];

// The methods of an answer that this console knows; without a list, code and recovery.
export function mfaMethods(answer: unknown): MfaMethod[] {
  const methods = (answer as { methods?: unknown } | null)?.methods;
  if (!Array.isArray(methods)) return ["totp", "recovery_code"];
  return methods.filter((m): m is MfaMethod => METHODS.includes(m as MfaMethod));
}
