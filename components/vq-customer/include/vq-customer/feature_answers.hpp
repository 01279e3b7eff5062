// The person's answers to a technician's request to record the session or to hear the
// computer's sound, and stopping either for everyone. Each change goes to the server as a
// change record (sent by the message loop) and to every technician as a fresh control event.
#pragma once

#include "vq-customer/app_state.hpp"

namespace vq::customer {

void answer_feature_request(AppState& app, engine::FeatureKind kind, const ParticipantId& by, bool allow);
void stop_feature_for_all(AppState& app, engine::FeatureKind kind);

}  // namespace vq::customer
