/*
 * Maintains the chat part of the customer state and prepares the text typed into it. Incoming
 * lines, single or as a history, are checked for duplicate ids, held to a rate, cut to length and
 * stored; each store then removes pending lines that have come back and trims the list. The text
 * functions all step through UTF-8 with one decoder, so they agree on what a character is. Nothing
 * here takes a lock, so the caller must keep others away from the state.
 */
#include "vq-customer/chat.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>

namespace vq::customer {

namespace {

// Whether a line of this id is held. Ids are the server's own and tell nothing about order,
// so the lines are searched one by one (there are at most kChatHistoryLimit of them).
bool held_id(const std::vector<ses::ChatMessage>& lines, const std::string& id) {
  return std::any_of(lines.begin(), lines.end(), [&](const ses::ChatMessage& m) { return m.id == id; });
}

void drop_superseded_and_trim(CustomerState& s) {
  // Echoes are collected before the trim, so a pending line goes even when its echo is itself
  // trimmed away below.
  std::set<std::string> echoed;
  for (const auto& m : s.chat_messages)
    if (!m.client_id.empty()) echoed.insert(m.client_id);
  std::erase_if(s.pending_chat, [&](const PendingChatLine& line) { return echoed.count(line.client_id) != 0; });
  if (s.chat_messages.size() > kChatHistoryLimit)
    s.chat_messages.erase(s.chat_messages.begin(), s.chat_messages.end() - kChatHistoryLimit);
  std::size_t bytes = 0;
  // Walks back from the newest line and stops at the first that would pass the byte limit, so what
  // stays is an unbroken run of the newest lines.
  auto first_kept = s.chat_messages.end();
  while (first_kept != s.chat_messages.begin()) {
    const std::size_t line = chat_line_bytes(*std::prev(first_kept));
    if (bytes + line > kChatHeldBytes) break;
    bytes += line;
    --first_kept;
  }
  s.chat_messages.erase(s.chat_messages.begin(), first_kept);
}

// Decodes one scalar value at `i`, advancing it; malformed input gives U+FFFD for one byte.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Each following byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Smallest value allowed for each length, indexed by it. C0 80 decodes to 0, below 0x80, so it
  // is refused as overlong, as are surrogates and values past 0x10FFFF.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Does no range check: it relies on values from next_scalar, which are never surrogates or too
// large.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The Unicode White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A line-per-interval schedule that may run up to `burst` lines ahead of the clock: the start
// of the next line when it is taken now, or none.
std::optional<std::uint64_t> next_start(std::uint64_t due, std::uint64_t now_ms, std::uint64_t every,
                                        std::uint64_t burst) {
  // Taking the later of the two forfeits idle time and keeps the subtraction below from wrapping.
  // With every 100 and burst 3, lines at 1000 start at 1000, 1100 and 1200; a fourth would start
  // at 1300, 300 ahead where 200 is allowed, and is refused. The burst must be at least 1.
  const std::uint64_t start = std::max(due, now_ms);
  if (start - now_ms > (burst - 1) * every) return std::nullopt;
  return start;
}

// A line longer than the person may send is cut, its last character an ellipsis.
void cut_text(ses::ChatMessage& m) {
  // Characters never outnumber bytes, so the cheap size test spares short lines the decoding.
  if (m.text.size() <= kChatTextLimit || count_characters(m.text) <= kChatTextLimit) return;
  m.text = first_characters(m.text, kChatTextLimit - 1) + "\u2026";
}

}  // namespace

std::size_t chat_line_bytes(const ses::ChatMessage& m) {
  return m.id.size() + m.client_id.size() + m.sender_participant_id.size() + m.sender_name.size() + m.text.size();
}

bool chat_line_allowed(CustomerState& s, const std::string& sender, std::uint64_t now_ms) {
  const bool own = s.own_participant_id && *s.own_participant_id == sender;
  // Senders who are neither this person nor a known participant share one schedule, so changing
  // ids gains them no extra lines.
  const bool known = own || s.find_participant(sender) != nullptr;
  std::uint64_t& due = s.chat_rate.due_ms[known ? sender : std::string()];
  const auto start = next_start(due, now_ms, kChatLineEveryMs, kChatBurstLines);
  // The person's own echoes are theirs alone: a flood from others never holds them back.
  const auto session_start =
      own ? std::optional<std::uint64_t>(0)
          : next_start(s.chat_rate.session_due_ms, now_ms, kChatSessionLineEveryMs, kChatSessionBurstLines);
  // Both schedules are asked before either is advanced, so a refused line uses up nothing.
  if (!start || !session_start) {
    ++s.chat_dropped;
    return false;
  }
  due = *start + kChatLineEveryMs;
  if (!own) s.chat_rate.session_due_ms = *session_start + kChatSessionLineEveryMs;
  return true;
}

bool chat_received(CustomerState& s, ses::ChatMessage message, std::uint64_t now_ms) {
  // The duplicate test comes first, so a line delivered twice is not charged twice.
  if (held_id(s.chat_messages, message.id)) return false;
  if (!chat_line_allowed(s, message.sender_participant_id, now_ms)) return false;
  cut_text(message);
  s.chat_messages.push_back(std::move(message));
  drop_superseded_and_trim(s);
  return true;
}

// Replaces the whole list: held lines that the history lacks disappear.
void chat_history(CustomerState& s, std::vector<ses::ChatMessage> messages, std::uint64_t now_ms,
                  ChatHistoryKind kind) {
  // The history comes in the order the lines were written; of two lines with one id the
  // first stays.
  std::set<std::string> seen;
  std::erase_if(messages, [&](const ses::ChatMessage& m) { return !seen.insert(m.id).second; });
  std::set<std::string> held_ids;
  for (const auto& m : s.chat_messages) held_ids.insert(m.id);
  const auto held = [&](const ses::ChatMessage& m) { return held_ids.count(m.id) != 0; };
  // Only the newest lines can stay after the trim: older new ones are neither shown nor charged.
  const std::size_t first_kept = messages.size() > kChatHistoryLimit ? messages.size() - kChatHistoryLimit : 0;
  // These lines never reach the list, so the trim at the end cannot see their client ids; their
  // pending copies are removed here. With a limit of 100 and 130 messages, this covers the first
  // 30.
  for (std::size_t k = 0; k < first_kept; ++k) {
    const auto& id = messages[k].client_id;
    if (!id.empty()) std::erase_if(s.pending_chat, [&](const PendingChatLine& line) { return line.client_id == id; });
  }
  std::vector<ses::ChatMessage> taken;
  taken.reserve(messages.size() - first_kept);
  for (std::size_t k = first_kept; k < messages.size(); ++k) {
    auto& m = messages[k];
    // Only lines new to a later history count against the rate; those already held were let in
    // before.
    const bool charged = kind == ChatHistoryKind::later && !held(m);
    if (charged && !chat_line_allowed(s, m.sender_participant_id, now_ms)) continue;
    cut_text(m);
    taken.push_back(std::move(m));
  }
  messages = std::move(taken);
  s.chat_messages = std::move(messages);
  drop_superseded_and_trim(s);
}

// The refusal is known only by its exact text and names no line, so all pending lines go. Other
// messages change nothing and return false.
bool chat_refused(CustomerState& s, std::string_view message) {
  if (message == kChatTooFast) {
    s.chat_notice = ChatNotice::too_fast;
  } else if (message == kChatNotAllowed) {
    s.chat_notice = ChatNotice::not_allowed;
  } else {
    return false;
  }
  s.pending_chat.clear();
  return true;
}

// Unlike a refusal, this removes just the line with this id.
void chat_not_sent(CustomerState& s, const std::string& client_id) {
  std::erase_if(s.pending_chat, [&](const PendingChatLine& line) { return line.client_id == client_id; });
  s.chat_notice = ChatNotice::not_sent;
}

std::string clean_typed_text(std::string_view text, bool trim_bom) {
  std::vector<char32_t> kept;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_scalar(text, i);
    // Tab and line feed stay, other control characters go, so "a\r\nb" becomes "a\nb". This
    // precedes trimming, so spaces hidden behind a control character are trimmed too.
    if ((c < 0x20 && c != 0x09 && c != 0x0A) || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
  }
  // U+FEFF is not in the White_Space property, so it is trimmed only on request.
  const auto trimmed = [&](char32_t c) { return white_space(c) || (trim_bom && c == 0xFEFF); };
  std::size_t begin = 0, end = kept.size();
  while (begin < end && trimmed(kept[begin])) ++begin;
  while (end > begin && trimmed(kept[end - 1])) --end;
  std::string out;
  for (std::size_t k = begin; k < end; ++k) append_utf8(out, kept[k]);
  return out;
}

std::size_t count_characters(std::string_view utf8) {
  std::size_t n = 0;
  // The decoder advances at least one byte per call, so this ends; a malformed byte counts as one
  // character.
  for (std::size_t i = 0; i < utf8.size(); ++n) next_scalar(utf8, i);
  return n;
}

std::string first_characters(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < utf8.size(); ++k) next_scalar(utf8, i);
  // Copies the original bytes up to a character boundary, so malformed ones are kept, not
  // replaced.
  return std::string(utf8.substr(0, i));
}

std::optional<std::string> make_chat_client_id() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    // An interrupted call is retried and a short read continued; other failures give no id, never
    // a partly random one.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  // Sets the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t k = 0; k < b.size(); ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    out += kHex[b[k] >> 4];
    out += kHex[b[k] & 0x0F];
  }
  return out;
}

}  // namespace vq::customer
