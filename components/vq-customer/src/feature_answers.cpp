/*
 * Applies the customer's answers to feature requests: allow or decline one participant, or stop a
 * feature for everybody. Both functions edit the participants map and pending list inside one
 * state update, pass the changes to engine::record_feature_changes, and publish. Only then,
 * outside the state update, do they resend the feature state through the current host if that call
 * asked for it.
 */
#include "vq-customer/feature_answers.hpp"

#include <algorithm>

namespace vq::customer {

namespace {

using engine::FeatureChange;
using engine::FeatureEntry;
using Changes = std::vector<std::optional<FeatureChange>>;

void resend(AppState& app, engine::FeatureKind kind) {
  if (auto host = app.current_host()) host->send_feature_state_to_all(kind);
}

}  // namespace

// Acts only while the participant is still asking, so a late or repeated answer for an entry that
// is on or gone leaves it untouched. The grant is judged again at this moment, because it may have
// run out while the question was open.
void answer_feature_request(AppState& app, engine::FeatureKind kind, const ParticipantId& by, bool allow) {
  const auto now = app.session_clock_ms();
  const bool resend_marked = app.with_state([&](CustomerState& s) {
    const bool granted = engine::grant_allows_feature(s.session, kind, by, now);
    auto& f = s.session.feature(kind);
    auto entry = f.participants.find(by);
    Changes changes;
    if (entry != f.participants.end() && entry->second == FeatureEntry::asking) {
      if (!allow) {
        f.participants.erase(entry);
        std::erase(f.pending, by);
        changes = {FeatureChange{kind, by, false, engine::kFeatureReasonCustomerDeclined}, std::nullopt};
      } else if (granted) {
        entry->second = FeatureEntry::on;
        std::erase(f.pending, by);
        changes = {FeatureChange{kind, by, true, engine::kFeatureReasonTechnician}, std::nullopt};
      } else {
        // The grant no longer allows it: the Allow is not recorded.
        f.participants.erase(entry);
        std::erase(f.pending, by);
        changes = {std::nullopt};
      }
    }
    return engine::record_feature_changes(s.session, kind, changes);
  });
  app.publish_view_if_changed();
  if (resend_marked) resend(app, kind);
}

void stop_feature_for_all(AppState& app, engine::FeatureKind kind) {
  const bool resend_marked = app.with_state([&](CustomerState& s) {
    auto& f = s.session.feature(kind);
    // Takes the whole map at once, so the feature is off for all before the reports are built.
    // Those who had it on are reported as stopped, those still asking as declined.
    auto taken = std::exchange(f.participants, {});
    Changes changes;
    for (const auto& [id, entry] : taken) {  // ascending byte order of the ids
      changes.push_back(FeatureChange{kind, id, false,
                                      entry == FeatureEntry::on ? engine::kFeatureReasonCustomerStopped
                                                                : engine::kFeatureReasonCustomerDeclined});
    }
    f.pending.clear();
    // The closing empty entry is added only when somebody was removed; with no participants the
    // list stays empty.
    if (!changes.empty()) changes.push_back(std::nullopt);
    return engine::record_feature_changes(s.session, kind, changes);
  });
  app.publish_view_if_changed();
  if (resend_marked) resend(app, kind);
}

}  // namespace vq::customer
