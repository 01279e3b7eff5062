// Chat lines between the person and the technicians: the echoed lines kept in the order
// the server sent them (a history in the order written, then each live line as it comes), the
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

// Incoming lines are taken from each sender at one line a second on average, with bursts of
// up to 20 lines: more than anyone types or pastes, while a flood from a technician or the
// server cannot outgrow the page. Senders the session does not list share one allowance.
inline constexpr std::uint64_t kChatLineEveryMs = 1000;
inline constexpr std::uint64_t kChatBurstLines = 20;
// All senders but this computer together, however many the server lists: five lines a second
// with bursts of up to 60.
inline constexpr std::uint64_t kChatSessionLineEveryMs = 200;
inline constexpr std::uint64_t kChatSessionBurstLines = 60;
// The lines held (and drawn) take at most this many bytes, ids and names included; the oldest
// go first, as they do past kChatHistoryLimit lines.
inline constexpr std::size_t kChatHeldBytes = 1024 * 1024;

// Whether a new line from `sender` is taken at `now_ms` (session clock); a taken line uses up
// its share of the sender's allowance and, from anyone but this computer, of the session's.
// The key is the sender when the session lists them or it is this computer's own participant,
// else one shared key.
bool chat_line_allowed(CustomerState& s, const std::string& sender, std::uint64_t now_ms);
// The bytes a held line takes against kChatHeldBytes.
std::size_t chat_line_bytes(const ses::ChatMessage& m);

// An echoed line (its text cut to kChatTextLimit characters, as the person's own are); false
// when nothing changed (a duplicate, or a line dropped for coming too
// fast, which is counted in chat_dropped).
bool chat_received(CustomerState& s, ses::ChatMessage message, std::uint64_t now_ms);
// Which history of a connection: the server sends one when a connection joins the session,
// holding what was written while this computer was away (a reconnection's catch-up); any other
// comes unasked.
enum class ChatHistoryKind { catch_up, later };
// The whole history replaces the lines. A catch-up is taken whole and charges nothing: its lines
// are not new, only written while no connection could carry them, and it is bounded as any
// history is (kChatHistoryLimit lines, kChatHeldBytes). In a later history, lines not held
// before count against their senders' allowances as live lines do; those over it are left out
// (and counted), so that repeated histories cannot carry a flood. The next catch-up brings them
// again.
void chat_history(CustomerState& s, std::vector<ses::ChatMessage> messages, std::uint64_t now_ms,
                  ChatHistoryKind kind);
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
