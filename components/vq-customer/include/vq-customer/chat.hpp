// Chat lines between the person and the technicians: the echoed lines kept in id order, the
// lines sent and not yet echoed, and the last chat problem. The customer mutex is held for the
// state operations.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-customer/customer_state.hpp"

namespace vq::customer {

inline constexpr std::size_t kChatHistoryLimit = 1000;
inline constexpr std::size_t kChatTextLimit = 2000;
inline constexpr std::string_view kChatTooFast = "too many chat messages";
inline constexpr std::string_view kChatNotAllowed = "not allowed to chat";

// An echoed line; false when it was a duplicate (nothing changed).
bool chat_received(CustomerState& s, ses::ChatMessage message);
// The whole history replaces the lines.
void chat_history(CustomerState& s, std::vector<ses::ChatMessage> messages);
// An error reply; true when it was one of the two chat refusals.
bool chat_refused(CustomerState& s, std::string_view message);
// A line that no connection can carry.
void chat_not_sent(CustomerState& s, const std::string& client_id);

// Cleans a text the person typed: characters below U+0020 other than tab and line feed and
// U+007F to U+009F removed, then Unicode white space trimmed at both ends (and U+FEFF too when
// `trim_bom`). Bytes that are not UTF-8 become U+FFFD.
std::string clean_typed_text(std::string_view text, bool trim_bom);
// The number of Unicode scalar values.
std::size_t count_characters(std::string_view utf8);
// The first `n` characters.
std::string first_characters(std::string_view utf8, std::size_t n);
// A random version-4 UUID in lower-case hex, or none when no random bytes could be had.
std::optional<std::string> make_chat_client_id();

}  // namespace vq::customer
