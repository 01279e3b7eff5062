// The customer side of a shared session as far as the sharing program needs it until the
// support window exists: the server's snapshots and signed grants applied to the host's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vq-app/config.hpp"
#include "vq-app/engine/customer_host.hpp"
#include "vq-proto/velmarquin/session/v1/session.hpp"

namespace vq::share {

namespace ses = ::velmarquin::session::v1;

// The snapshot's technicians become the session's participants (those neither pending nor
// approved are left out), and its settings become the state's.
void apply_session_snapshot(engine::CustomerSessionState& state, const ses::SessionSnapshot& snapshot);

// Revocations first, then every grant that a trusted key signed for this session. A grant
// counts for at most 60 s after it arrived, whatever the server's clock says. Returns how many
// grants were taken.
std::size_t apply_grant_update(engine::CustomerSessionState& state, const ses::GrantUpdate& update,
                               const std::string& session_id, const std::vector<app::VerifyingKey>& keys,
                               std::uint64_t now_ms);

// Whether a relayed signal comes from a technician the session knows (pending or approved).
bool from_session_technician(const engine::CustomerSessionState& state, const std::string& participant);

// After a lost signalling connection: the wait before the next attempt (1, 2, 4, then every
// 8 s, by the attempts made since the loss), or nothing once 120 s have passed since the loss.
std::optional<std::chrono::seconds> reconnect_delay(std::uint32_t attempts, std::chrono::steady_clock::duration since_lost);

// Close codes after which the server will not take the session back: it is over.
bool close_ends_session(std::optional<std::uint16_t> code);

}  // namespace vq::share
