/*
 * Decides what a participant may do from two records: the consent given on this side and a grant
 * that still counts at the given time. Viewing needs both, and control needs viewing plus the
 * control flag of both. Closing the table is final here: it empties both maps, and later checks
 * and consents are refused.
 */
#include "vq-engine/grant_table.hpp"

namespace vq::engine {

// The pointer leads into the table, so it is good only until that grant is erased.
const GrantRecord* live_grant(const GrantTable& table, const std::string& participant, std::uint64_t now) {
  auto it = table.grants.find(participant);
  if (it == table.grants.end() || !it->second.counts_at(now)) return nullptr;
  return &it->second;
}

GrantRights check_grant_rights(const GrantTable& table, const std::string& participant, std::uint64_t now) {
  if (table.closed) return {};
  auto consent = table.consents.find(participant);
  const GrantRecord* grant = live_grant(table, participant, now);
  GrantRights rights;
  rights.may_view = consent != table.consents.end() && consent->second.approved && grant && grant->can_view;
  // may_view already proves that the consent exists and the grant is not null, so both can be read
  // here.
  rights.may_control = rights.may_view && consent->second.control && grant->can_control;
  return rights;
}

Result<void, ConsentRefusal> record_consent(GrantTable& table, const std::string& participant, bool control) {
  if (table.closed) return err(ConsentRefusal::closed);
  if (table.binding == GrantBinding::bound && table.bound_to != participant) return err(ConsentRefusal::bound_to_other);
  // The first consent binds the table to its participant; later ones pass only for the same
  // participant, and replace the earlier control choice.
  if (table.binding == GrantBinding::unbound) {
    table.binding = GrantBinding::bound;
    table.bound_to = participant;
  }
  table.consents[participant] = ConsentEntry{true, control};
  return {};
}

void close_grant_table(GrantTable& table) {
  table.closed = true;
  table.consents.clear();
  table.grants.clear();
}

}  // namespace vq::engine
