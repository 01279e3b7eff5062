// Every server code the administration pages expect has a sentence of its own
// in the catalog, never the general error text.
import { describe, expect, it } from "vitest";

import { ApiRequestError } from "../../src/api/errors";
import { apiErrorText, catalogText } from "../../src/catalog/index";

const general = catalogText("error.unknown_error");

const SECURITY = ["invalid_credentials", "invalid_code", "new_code_invalid", "totp_setup_stale", "factor_proof_required", "passkey_invalid", "passkey_exists", "passkey_limit", "challenge_expired", "last_second_factor", "passkey_not_enabled", "mfa_already_enabled", "mfa_not_enabled", "email_taken", "same_email", "under_review", "email_confirmation_required", "second_factor_required", "last_owner"];
const MEMBERS = ["last_owner", "owner_only", "not_yourself", "already_member", "holds_too_little", "limited_to_groups", "reaches_every_device", "groups_need_groups_access", "role_from_provider", "role_exists", "role_in_use", "role_not_found", "too_many_roles", "one_role_needed", "permission_needs", "other_organizations", "email_recently_changed", "personal_account", "second_factor_needed", "one_factor_only"];
const DEVICES = ["device_offline", "device_online", "no_sender", "not_wakeable", "not_for_signed_in", "above_ceiling", "not_allowed_by_policy", "control_needs_view", "files_need_view", "privacy_needs_control", "recording_needs_view", "sound_needs_view", "device_limit", "too_new", "group_exists", "group_not_found", "too_many_groups", "not_found"];

describe("administration error codes", () => {
  it.each([...new Set([...SECURITY, ...MEMBERS, ...DEVICES])])("%s", (code) => {
    const text = apiErrorText(new ApiRequestError(409, code));
    expect(text).toBe(catalogText(`error.${code}`));
    expect(text).not.toBe(general);
  });
  it.each([
    [new ApiRequestError(402, "plan_limit", { limit: "org.max_members", max: 5 }), "error.plan_limit:org.max_members"],
    [new ApiRequestError(402, "plan_limit", { limit: "billing.seats", max: 5 }), "error.plan_limit:billing.seats"],
    [new ApiRequestError(403, "not_entitled", { feature: "feature.device_invites" }), "error.not_entitled:feature.device_invites"],
  ])("%s names its limit or feature", (error, key) => {
    expect(apiErrorText(error)).toBe(catalogText(key, { max: 5, hours: 0.1 }));
  });
});
