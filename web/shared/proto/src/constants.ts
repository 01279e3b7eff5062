// Fixed texts shared with the native programs. They must equal the bytes of
// components/vq-proto/include/vq-proto/constants.hpp (a test checks it).

export const PROTOCOL_MAJOR = 1;
export const PROTOCOL_MINOR = 36;
export const APP_CLIENT_VERSION = "ready-help-0.1.5";
export const SERVICE_CLIENT_VERSION = "unattended-0.1.5";

// Contexts of Ed25519 signatures: the context, one zero byte, the payload.
export const DEVICE_AUTH_CONTEXT = "velmarquin-device-auth-v1";
export const DEVICE_POLICY_CONTEXT = "velmarquin-device-policy-v1";
export const DEVICE_WAKE_CONTEXT = "velmarquin-device-wake-v1";
export const DEVICE_CEILING_CONTEXT = "velmarquin-device-ceiling-v1";
export const DEVICE_DEREGISTER_CONTEXT = "velmarquin-device-deregister-v1";

// Check commitment and check code contexts; the terminating zero byte is part of each.
export const CHECK_COMMITMENT_CONTEXT = "velmarquin-check-commitment-v1\0";
export const CHECK_CODE_CONTEXT = "velmarquin-check-code-v1\0";

export const APP_SECRET_LABEL = "velmarquin-ready-help-seed-v1";
export const SERVICE_SECRET_LABEL = "velmarquin-unattended-v1";

export const ENROLLMENT_TOKEN_PREFIX = "vqe_";
export const ENROLLMENT_TOKEN_LENGTH = 47;

// Name in the C++ header -> value here, for the agreement test.
export const SHARED_WITH_NATIVE: Record<string, string | number> = {
  kProtocolMajor: PROTOCOL_MAJOR,
  kProtocolMinor: PROTOCOL_MINOR,
  kAppClientVersion: APP_CLIENT_VERSION,
  kServiceClientVersion: SERVICE_CLIENT_VERSION,
  kDeviceAuthContext: DEVICE_AUTH_CONTEXT,
  kDevicePolicyContext: DEVICE_POLICY_CONTEXT,
  kDeviceWakeContext: DEVICE_WAKE_CONTEXT,
  kDeviceCeilingContext: DEVICE_CEILING_CONTEXT,
  kDeviceDeregisterContext: DEVICE_DEREGISTER_CONTEXT,
  kCheckCommitmentContext: CHECK_COMMITMENT_CONTEXT,
  kCheckCodeContext: CHECK_CODE_CONTEXT,
  kAppSecretLabel: APP_SECRET_LABEL,
  kServiceSecretLabel: SERVICE_SECRET_LABEL,
  kEnrollmentTokenPrefix: ENROLLMENT_TOKEN_PREFIX,
  kEnrollmentTokenLength: ENROLLMENT_TOKEN_LENGTH,
};

// What the technician console says in its hello.
export const CONSOLE_CLIENT_VERSION = "console";
