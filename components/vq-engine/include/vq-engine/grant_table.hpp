// What each technician may do: the person's consent and the organization's signed grant, both
// per participant. A participant may view only with both; control needs both to allow it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vq-core/result.hpp"

namespace vq::engine {

// Bits of `GrantRecord::flags`, in the order of the grant message's fields.
inline constexpr std::uint8_t kGrantTransferFiles = 1u << 0;
inline constexpr std::uint8_t kGrantHideScreen = 1u << 1;
inline constexpr std::uint8_t kGrantRecord = 1u << 2;
inline constexpr std::uint8_t kGrantHear = 1u << 3;
inline constexpr std::uint8_t kGrantSeeWindows = 1u << 4;

struct ConsentEntry {
  bool approved = true;
  bool control = false;
  bool operator==(const ConsentEntry&) const = default;
};

struct GrantRecord {
  std::uint64_t expires_at = 0;  // session clock, ms; counts only while now < expires_at
  std::uint8_t flags = 0;
  bool can_view = false;
  bool can_control = false;
  bool counts_at(std::uint64_t now) const { return now < expires_at; }
  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
  bool operator==(const GrantRecord&) const = default;
};

enum class GrantBinding : std::uint8_t {
  none,     // any participant may consent
  unbound,  // the first consent binds the table to that participant
  bound,
};

struct GrantTable {
  explicit GrantTable(GrantBinding b = GrantBinding::none) : binding(b) {}
  bool closed = false;
  GrantBinding binding;
  std::string bound_to;  // with GrantBinding::bound
  std::map<std::string, ConsentEntry> consents;
  std::map<std::string, GrantRecord> grants;
};

struct GrantRights {
  bool may_view = false;
  bool may_control = false;
  bool operator==(const GrantRights&) const = default;
};

enum class ConsentRefusal : std::uint8_t { closed = 1, bound_to_other = 2 };

GrantRights check_grant_rights(const GrantTable& table, const std::string& participant, std::uint64_t now);
Result<void, ConsentRefusal> record_consent(GrantTable& table, const std::string& participant, bool control);
// Closes the table for good and forgets every consent and grant.
void close_grant_table(GrantTable& table);
// The participant's grant if it still counts at `now`.
const GrantRecord* live_grant(const GrantTable& table, const std::string& participant, std::uint64_t now);

}  // namespace vq::engine
