/*
 * Turns a failure to share into a line of text and into a session message.
 */
#include "vq-engine/share_failure.hpp"

namespace vq::engine {

// Empty parts vanish with their punctuation. Desktop "X" with detail "timed out" and no_display
// gives "X: no display to share (timed out)". Values outside the enum get the not_started wording.
std::string ShareFailure::text() const {
  const std::string prefix = desktop.empty() ? std::string() : desktop + ": ";
  const std::string why = detail.empty() ? std::string() : " (" + detail + ")";
  switch (problem) {
    case ShareProblem::unsupported_desktop: return prefix + std::string(kUnsupportedDesktop) + why;
    case ShareProblem::capture_refused: return prefix + "screen sharing could not start" + why;
    case ShareProblem::no_display: return prefix + "no display to share" + why;
    case ShareProblem::not_started: break;
  }
  return prefix + "the session engine did not start" + why;
}

::velmarquin::session::v1::ShareUnavailable share_unavailable_message(const ShareFailure& failure) {
  namespace ses = ::velmarquin::session::v1;
  // The problem crosses as its bare number, so both enums must keep the same numbering.
  ses::ShareUnavailable m;
  m.problem = ::vq::proto::OpenEnum<ses::ShareProblem>(static_cast<std::int32_t>(failure.problem));
  m.desktop = failure.desktop;
  m.detail = failure.detail;
  return m;
}

}  // namespace vq::engine
