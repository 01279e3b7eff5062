#include "share_session.hpp"

#include <algorithm>
#include <limits>

#include "vq-proto/wire.hpp"

namespace vq::share {

void apply_session_snapshot(engine::CustomerSessionState& state, const ses::SessionSnapshot& snapshot) {
  state.clipboard_allowed = snapshot.clipboard_allowed;
  state.file_transfer_allowed = snapshot.file_transfer_allowed;
  state.free_for_all = snapshot.input_policy == ::velmarquin::input::v1::InputPolicy::INPUT_POLICY_FREE_FOR_ALL;
  auto& s = state.session;
  s.participants.clear();
  for (const auto& p : snapshot.participants) {
    if (p.kind != ses::ParticipantKind::PARTICIPANT_KIND_TECHNICIAN) continue;
    const bool kept = p.status == ses::ParticipantStatus::PARTICIPANT_STATUS_PENDING ||
                      p.status == ses::ParticipantStatus::PARTICIPANT_STATUS_APPROVED;
    if (!kept) {
      // A participant that left or was revoked loses its consent.
      if (s.grants) s.grants->consents.erase(p.participant_id);
      continue;
    }
    s.participants.push_back({p.participant_id, p.online});
  }
}

std::size_t apply_grant_update(engine::CustomerSessionState& state, const ses::GrantUpdate& update,
                               const std::string& session_id, const std::vector<app::VerifyingKey>& keys,
                               std::uint64_t now_ms) {
  auto& table = state.session.grants;
  if (!table) return 0;
  for (const auto& id : update.revoked_participant_ids) {
    table->grants.erase(id);
    table->consents.erase(id);
  }
  if (table->closed) return 0;
  std::size_t taken = 0;
  for (const auto& signed_grant : update.grants) {
    auto key = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.key_id() == signed_grant.key_id; });
    if (key == keys.end() || signed_grant.signature.size() != 64) continue;
    if (!key->verify(signed_grant.grant, signed_grant.signature)) continue;
    auto grant = proto::decode_message<ses::Grant>(signed_grant.grant);
    if (!grant.ok() || grant->session_id != session_id || grant->issued_at >= grant->expires_at) continue;
    if (std::find(update.revoked_participant_ids.begin(), update.revoked_participant_ids.end(),
                  grant->participant_id) != update.revoked_participant_ids.end())
      continue;
    const auto length = std::min<std::uint64_t>(grant->expires_at - grant->issued_at, 60'000);
    const auto expires = now_ms > std::numeric_limits<std::uint64_t>::max() - length
                             ? std::numeric_limits<std::uint64_t>::max()
                             : now_ms + length;
    const bool view = grant->can_view;
    std::uint8_t flags = 0;
    if (grant->can_transfer_files) flags |= engine::kGrantTransferFiles;
    if (view && grant->can_control && grant->can_hide_screen) flags |= engine::kGrantHideScreen;
    if (view && grant->can_record) flags |= engine::kGrantRecord;
    if (view && grant->can_hear) flags |= engine::kGrantHear;
    if (view && grant->can_see_windows) flags |= engine::kGrantSeeWindows;
    table->grants[grant->participant_id] = engine::GrantRecord{expires, flags, view, view && grant->can_control};
    ++taken;
  }
  return taken;
}

bool from_session_technician(const engine::CustomerSessionState& state, const std::string& participant) {
  const auto& all = state.session.participants;
  return std::any_of(all.begin(), all.end(), [&](const auto& p) { return p.id == participant; });
}

std::optional<std::chrono::seconds> reconnect_delay(std::uint32_t attempts, std::chrono::steady_clock::duration since_lost) {
  if (since_lost >= std::chrono::seconds(120)) return std::nullopt;
  return std::chrono::seconds(1u << std::min<std::uint32_t>(attempts, 3));
}

bool close_ends_session(std::optional<std::uint16_t> code) {
  return code == 4403 || code == 4409 || code == 4410;
}

}  // namespace vq::share
