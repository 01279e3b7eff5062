// The envelope cases of envelope_cases.txt, which the TypeScript codec's tests
// (web/shared/proto) read too, so that both codecs accept, refuse and write alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hex.hpp"
#include "vq-proto/envelope_codec.hpp"

namespace velmarquin::signal::v1 {
namespace {

using ::vq::proto::DecodeReason;
using ::vq::proto::test::to_hex;

// One row of the table. The outcome decides which of the later fields hold something: output for
// "ok", reason and context for "refused", length for "too_large".
struct Case {
  // Line number in the table file, used to point at a failing row.
  int line = 0;
  std::string name;
  std::vector<std::uint8_t> input;
  std::string outcome;  // "ok", "refused" or "too_large"
  std::vector<std::uint8_t> output;
  std::string reason;
  std::vector<std::string> context;
  std::size_t length = 0;
};

// Strips blanks, tabs and the carriage return that getline leaves behind on files with CRLF line
// ends. Text of blanks alone gives an empty string.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Hex bytes; "XX*N" repeats a byte, "-" is no bytes.
std::vector<std::uint8_t> parse_bytes(const std::string& text) {
  // Works token by token: "0A*3" gives three bytes 0A, a plain "0A" gives one.
  std::vector<std::uint8_t> out;
  if (trim(text) == "-") return out;
  for (const auto& token : words(text)) {
    const auto star = token.find('*');
    // Without a star the position is npos, and substr then returns the whole token.
    const std::string byte = token.substr(0, star);
    if (byte.size() != 2) throw std::runtime_error("bad hex token " + token);
    const auto value = static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16));
    const std::size_t count = star == std::string::npos ? 1 : std::stoul(token.substr(star + 1));
    out.insert(out.end(), count, value);
  }
  return out;
}

std::vector<Case> read_cases() {
  std::ifstream file(VQ_ENVELOPE_CASES);
  // The path macro must be a string literal, since it is joined to the message at compile time.
  if (!file) throw std::runtime_error("cannot read " VQ_ENVELOPE_CASES);
  std::vector<Case> cases;
  std::string raw;
  // The count goes up in the loop header, so skipped blank and comment lines are counted and the
  // number matches what an editor shows.
  for (int line = 1; std::getline(file, raw); ++line) {
    const std::string text = trim(raw);
    if (text.empty() || text[0] == '#') continue;
    std::vector<std::string> parts;
    // Splits at " | " with its blanks, so a bar without blanks around it stays inside a part. The
    // last round finds no bar, takes the rest of the text and leaves the loop.
    for (std::size_t from = 0;;) {
      const auto bar = text.find(" | ", from);
      parts.push_back(text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
      if (bar == std::string::npos) break;
      // 3 is the length of the separator.
      from = bar + 3;
    }
    if (parts.size() != 3) throw std::runtime_error("line " + std::to_string(line) + ": expected three parts");
    Case c;
    c.line = line;
    c.name = trim(parts[0]);
    c.input = parse_bytes(parts[1]);
    const auto outcome = words(parts[2]);
    c.outcome = outcome.at(0);
    if (c.outcome == "ok") {
      // Cuts off the two letters of "ok". A remaining "=" means the encoder must give back the
      // input unchanged; otherwise the expected bytes are listed, since input with repeated or
      // unknown fields need not come back as it was.
      const std::string rest = trim(trim(parts[2]).substr(2));
      c.output = rest == "=" ? c.input : parse_bytes(rest);
    } else if (c.outcome == "refused") {
      // at() throws when the row names no reason, so an incomplete row stops the test instead of
      // comparing with an empty string.
      c.reason = outcome.at(1);
      // The remaining words are the context as Message.field, innermost first, and may be none.
      c.context.assign(outcome.begin() + 2, outcome.end());
    } else if (c.outcome == "too_large") {
      c.length = std::stoul(outcome.at(1));
    } else {
      throw std::runtime_error("line " + std::to_string(line) + ": unknown outcome");
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// The names must be spelled as in the table. There is no default case, so a compiler that warns
// about unhandled enumerators can point out a new reason; until it is added here it reads as "?".
std::string reason_name(DecodeReason reason) {
  switch (reason) {
    case DecodeReason::invalid_varint: return "invalid_varint";
    case DecodeReason::invalid_key: return "invalid_key";
    case DecodeReason::invalid_wire_type_value: return "invalid_wire_type_value";
    case DecodeReason::invalid_tag: return "invalid_tag";
    case DecodeReason::unexpected_wire_type: return "unexpected_wire_type";
    case DecodeReason::buffer_underflow: return "buffer_underflow";
    case DecodeReason::delimited_length_exceeded: return "delimited_length_exceeded";
    case DecodeReason::invalid_string: return "invalid_string";
    case DecodeReason::recursion_limit: return "recursion_limit";
    case DecodeReason::unexpected_end_group: return "unexpected_end_group";
  }
  return "?";
}

TEST(EnvelopeCases, SharedTableDecodesRefusesAndEncodesAsListed) {
  const auto cases = read_cases();
  // Guards against a table that is empty or cut short, for which the loop below would pass without
  // testing much.
  ASSERT_GT(cases.size(), 60u);
  for (const auto& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line) + ": " + c.name);
    auto result = decode_envelope(c.input);
    if (c.outcome == "ok") {
      ASSERT_TRUE(result.ok());
      // Compared as hex text, so a failure prints readable bytes.
      EXPECT_EQ(to_hex(encode_envelope(result.value())), to_hex(c.output));
      continue;
    }
    ASSERT_FALSE(result.ok());
    if (c.outcome == "too_large") {
      // get_if gives null for the other kind of error, so a wrong kind fails the assertion below
      // instead of throwing.
      auto* too_large = std::get_if<EnvelopeTooLarge>(&result.error());
      ASSERT_NE(too_large, nullptr);
      EXPECT_EQ(too_large->length, c.length);
      continue;
    }
    auto* malformed = std::get_if<EnvelopeMalformed>(&result.error());
    ASSERT_NE(malformed, nullptr);
    EXPECT_EQ(reason_name(malformed->error.reason), c.reason) << malformed->error.describe();
    // Flattens the context entries to the table's Message.field form, keeping their order, because
    // the order is part of what is compared.
    std::vector<std::string> context;
    for (const auto& entry : malformed->error.context) {
      context.push_back(std::string(entry.message) + "." + std::string(entry.field));
    }
    EXPECT_EQ(context, c.context) << malformed->error.describe();
  }
}

}  // namespace
}  // namespace velmarquin::signal::v1
