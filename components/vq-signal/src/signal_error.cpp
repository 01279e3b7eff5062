/*
 * Turns signalling errors into text: one fixed word per code, then the error's own text if it has
 * any.
 */
#include "vq-signal/signal_error.hpp"

namespace vq::signal {

std::string_view service_string(SignalErrorCode code) noexcept {
  static constexpr std::string_view words[] = {
      "invalid_code", "rate_limited", "insecure_url", "unauthenticated", "forbidden",
      "unsupported_version", "protocol", "transport", "unavailable", "removed",
  };
  const auto index = static_cast<std::size_t>(code);
  // The enum value is the index, so table order must match it.
  return index < std::size(words) ? words[index] : std::string_view("transport");
}

std::string SignalError::describe() const {
  std::string out(service_string());
  if (!text_.empty()) out.append(": ").append(text_);
  return out;
}

}  // namespace vq::signal
