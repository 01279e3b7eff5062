/*
 * Pins the outward face of SignalError: its numeric codes, service strings and texts. The first
 * test walks a table with one row per factory, while the second checks which errors carry a text
 * and how that text enters comparison and describe(). The tests share no state, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "vq-signal/signal_error.hpp"

namespace vq::signal {
namespace {

TEST(SignalError, CodesAndServiceStrings) {
  struct Case {
    SignalError error;
    SignalErrorCode code;
    std::uint8_t number;
    const char* word;
  };
  const Case cases[] = {
      {SignalError::invalid_code(), SignalErrorCode::invalid_code, 0, "invalid_code"},
      {SignalError::rate_limited(), SignalErrorCode::rate_limited, 1, "rate_limited"},
      {SignalError::insecure_url(), SignalErrorCode::insecure_url, 2, "insecure_url"},
      {SignalError::unauthenticated(), SignalErrorCode::unauthenticated, 3, "unauthenticated"},
      {SignalError::forbidden(), SignalErrorCode::forbidden, 4, "forbidden"},
      {SignalError::unsupported_version(), SignalErrorCode::unsupported_version, 5, "unsupported_version"},
      {SignalError::protocol(protocol_text::malformed_envelope), SignalErrorCode::protocol, 6, "protocol"},
      {SignalError::transport("connection refused"), SignalErrorCode::transport, 7, "transport"},
      {SignalError::unavailable(), SignalErrorCode::unavailable, 8, "unavailable"},
      {SignalError::removed(), SignalErrorCode::removed, 9, "removed"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.error.code(), c.code);
    // Compares with a literal number, so reordering the enum fails here even though the comparison
    // by name still passes.
    EXPECT_EQ(static_cast<std::uint8_t>(c.error.code()), c.number);
    EXPECT_EQ(c.error.service_string(), c.word);
  }
}

TEST(SignalError, TextsBelongToProtocolAndTransportOnly) {
  const auto a = SignalError::protocol(protocol_text::malformed_envelope);
  const auto b = SignalError::protocol(protocol_text::expected_hello_ack);
  EXPECT_EQ(a.code(), b.code());
  // Equality takes in the text as well as the code, so two protocol errors with different texts
  // differ.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.describe(), "protocol: malformed envelope");
  // The status becomes part of the text: 502 gives "HTTP 502" under the transport code.
  EXPECT_EQ(SignalError::http_status(502).text(), "HTTP 502");
  EXPECT_EQ(SignalError::http_status(502).code(), SignalErrorCode::transport);
  EXPECT_TRUE(SignalError::forbidden().text().empty());
  EXPECT_EQ(SignalError::forbidden().describe(), "forbidden");
}

}  // namespace
}  // namespace vq::signal
