/*
 * Checks how the JSON payload of a command becomes typed arguments. parse() takes the command's
 * name and the payload text and gives either a set of arguments or an error; get<T>() then decodes
 * one key and, on failure, returns a text naming both command and argument. Decoding is strict: a
 * value of another JSON type is refused rather than converted, though an integer may be read as a
 * double.
 */
#include <gtest/gtest.h>

#include <string>

#include "vq-app/shell/command_arguments.hpp"

namespace {

using vq::app::shell::ArgumentError;
using vq::app::shell::CommandArguments;

// For payloads that are expected to parse. The command name given here comes back in the text of
// each later get() error, which the table of errors below relies on.
CommandArguments parse(std::string_view command, std::string_view payload) {
  auto parsed = CommandArguments::parse(command, payload);
  EXPECT_TRUE(parsed.ok()) << payload;
  return std::move(parsed).value();
}

TEST(CommandArguments, DecodesEachKindOfArgument) {
  const auto args = parse("decide",
                          R"({"participantId":"p-1","allow":true,"control":false,"number":4294967295,)"
                          R"("delta":-7,"ratio":0.5,"extra":{"a":[1]},"none":null})");
  EXPECT_EQ(args.get<std::string>("participantId").value(), "p-1");
  EXPECT_TRUE(args.get<bool>("allow").value());
  EXPECT_FALSE(args.get<bool>("control").value());
  // 4294967295 is 2^32 - 1, the largest uint32_t. The same argument is read again as int64_t
  // below, so the range depends on the type asked for.
  EXPECT_EQ(args.get<std::uint32_t>("number").value(), 4294967295u);
  EXPECT_EQ(args.get<std::int64_t>("delta").value(), -7);
  EXPECT_EQ(args.get<std::int64_t>("number").value(), 4294967295);
  EXPECT_EQ(args.get<double>("ratio").value(), 0.5);
  // An integer is accepted as a double, -7 as -7.0. The reverse is refused: 1.5 read as int64_t is
  // an error in the next test.
  EXPECT_EQ(args.get<double>("delta").value(), -7.0);
  EXPECT_EQ(args.get<nlohmann::json>("extra").value(), nlohmann::json::parse(R"({"a":[1]})"));
  // Optional arguments: missing or null is nothing; present must still have the type.
  EXPECT_EQ(args.get<std::optional<std::string>>("recoveryCode").value(), std::nullopt);
  EXPECT_EQ(args.get<std::optional<std::string>>("none").value(), std::nullopt);
  EXPECT_EQ(args.get<std::optional<std::string>>("participantId").value(), "p-1");
  // allow holds true, not a string. Giving nothing here would hide the caller's mistake, so the
  // optional fails like the plain type.
  EXPECT_FALSE(args.get<std::optional<std::string>>("allow").ok());
}

TEST(CommandArguments, ErrorsNameTheArgumentAndTheCommand) {
  // For a required argument null counts as missing, and keys are case-sensitive, so On does not
  // supply on. The uint32_t range is tried one step outside each end, with -1 and 4294967296. For
  // int64_t the value is 2^64 - 1, which fits only an unsigned 64-bit number.
  const struct {
    const char* payload;
    const char* key;
    const char* text;
    // Each row picks the type to decode by its own function, since a type cannot be stored as a
    // value in the table. Lambdas without captures convert to this pointer.
    ArgumentError (*decode)(const CommandArguments&, const char*);
  } cases[] = {
      {R"({})", "on", "command \"keyboard_capture\": argument \"on\" is missing",
       [](const CommandArguments& a, const char* k) { return a.get<bool>(k).error(); }},
      {R"({"on":null})", "on", "command \"keyboard_capture\": argument \"on\" is missing",
       [](const CommandArguments& a, const char* k) { return a.get<bool>(k).error(); }},
      {R"({"on":"true"})", "on", "command \"keyboard_capture\": argument \"on\" must be a boolean",
       [](const CommandArguments& a, const char* k) { return a.get<bool>(k).error(); }},
      {R"({"on":1})", "on", "command \"keyboard_capture\": argument \"on\" must be a boolean",
       [](const CommandArguments& a, const char* k) { return a.get<bool>(k).error(); }},
      {R"({"On":true})", "on", "command \"keyboard_capture\": argument \"on\" is missing",
       [](const CommandArguments& a, const char* k) { return a.get<bool>(k).error(); }},
      {R"({"code":1234567890})", "code", "command \"keyboard_capture\": argument \"code\" must be a string",
       [](const CommandArguments& a, const char* k) { return a.get<std::string>(k).error(); }},
      {R"({"n":-1})", "n", "command \"keyboard_capture\": argument \"n\" must be an integer from 0 to 4294967295",
       [](const CommandArguments& a, const char* k) { return a.get<std::uint32_t>(k).error(); }},
      {R"({"n":4294967296})", "n",
       "command \"keyboard_capture\": argument \"n\" must be an integer from 0 to 4294967295",
       [](const CommandArguments& a, const char* k) { return a.get<std::uint32_t>(k).error(); }},
      {R"({"n":1.5})", "n", "command \"keyboard_capture\": argument \"n\" must be an integer",
       [](const CommandArguments& a, const char* k) { return a.get<std::int64_t>(k).error(); }},
      {R"({"n":18446744073709551615})", "n", "command \"keyboard_capture\": argument \"n\" must be an integer",
       [](const CommandArguments& a, const char* k) { return a.get<std::int64_t>(k).error(); }},
      {R"({"n":"1"})", "n", "command \"keyboard_capture\": argument \"n\" must be a number",
       [](const CommandArguments& a, const char* k) { return a.get<double>(k).error(); }},
      {R"({})", "x", "command \"keyboard_capture\": argument \"x\" is missing",
       [](const CommandArguments& a, const char* k) { return a.get<nlohmann::json>(k).error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto args = parse("keyboard_capture", c.payload);
    // The text is compared word for word, so new wording in the decoder needs the same change in
    // the table.
    EXPECT_EQ(c.decode(args, c.key).text, c.text);
  }
}

TEST(CommandArguments, ThePayloadMustBeAnObject) {
  // Valid JSON of another type, cut-off JSON and text after a complete object all end in the same
  // error, which names no argument.
  for (const char* payload : {"[]", "true", "\"on\"", "{", "{\"on\":true} x", "nul"}) {
    const auto parsed = CommandArguments::parse("fold_indicator", payload);
    ASSERT_FALSE(parsed.ok()) << payload;
    EXPECT_EQ(parsed.error().text, "command \"fold_indicator\": the arguments are not a JSON object");
  }
  // No payload at all: a command without arguments.
  const auto empty = CommandArguments::parse("get_view", "");
  // An empty payload, unlike the broken ones above, parses as a set without arguments; the failure
  // comes only when one is read.
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value().get<bool>("x").ok());
}

}  // namespace
