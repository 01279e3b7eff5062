#include "vq-signal/branding.hpp"

#include <gtest/gtest.h>

#include "vq-signal/device_auth.hpp"

namespace vq::signal {
namespace {

using Json = nlohmann::ordered_json;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(0);
}

// A PNG header chunk of the given size, then the named chunks.
std::string png(std::uint32_t w, std::uint32_t h, std::vector<std::string> chunks = {"IDAT"}) {
  std::string out = "\x89PNG\r\n\x1a\n";
  out += chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5));
  for (const auto& c : chunks) out += chunk(c, "xx");
  return out;
}

std::string jpeg_with(const std::string& segments) { return std::string("\xFF\xD8", 2) + segments; }
std::string sof0(std::uint16_t w, std::uint16_t h) {
  std::string s("\xFF\xC0\x00\x11\x08", 5);
  s += static_cast<char>(h >> 8);
  s += static_cast<char>(h);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(w);
  s += std::string(12, '\x01');
  return s;
}
const std::string kApp0 = std::string("\xFF\xE0\x00\x04\x00\x00", 6);

std::string b64(const std::string& bytes) {
  // Standard alphabet with padding, from the url-safe encoder.
  auto s = base64url_unpadded({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return s;
}

std::string png_url(const std::string& bytes) { return "data:image/png;base64," + b64(bytes); }
std::string jpeg_url(const std::string& bytes) { return "data:image/jpeg;base64," + b64(bytes); }

TEST(SafeDisplayText, RefusesInvisibleAndDirectionCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    bool safe;
  };
  const Case cases[] = {
      {"Acme Support", 40, true},
      {"", 40, false},
      {std::string(40, 'a'), 40, true},
      {std::string(41, 'a'), 40, false},
      {std::string(160, 'w'), 160, true},
      {std::string(161, 'w'), 160, false},
      {"\xC3\xA9t\xC3\xA9", 3, true},                  // three characters, five bytes
      {"e\xCC\x81\xCC\x82", 40, true},                  // e and two combining accents
      {"e\xCC\x81\xCC\x82\xCC\x83", 40, false},         // three in a row
      {"e\xCC\x81\xCC\x82x\xCC\x83\xCC\x84", 40, true},  // the run restarts
      {"pay\xE2\x80\xAEtxt.exe", 40, false},            // U+202E
      {"a\xE2\x80\x8B" "b", 40, false},                 // U+200B
      {"a\xC2\xAD" "b", 40, false},                     // soft hyphen
      {"tab\there", 40, false},
      {"del\x7f", 40, false},
      {"bom\xEF\xBB\xBF", 40, false},
      {"tag\xF3\xA0\x80\x81", 40, false},               // U+E0001
      {"bad \xFF utf8", 40, false},
      {"\xE3\x85\xA4", 40, false},                      // U+3164 filler
      {"emoji \xF0\x9F\x98\x80", 40, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_display_text(c.text, c.max), c.safe) << c.text;
}

TEST(Branding, AccentNeedsTheTextColourOfBetterContrast) {
  struct Case {
    const char* accent;
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"#ffffff", "#000000", true},  {"#000000", "#ffffff", true}, {"#000000", "#000000", false},
      {"#1a73e8", "#000000", true},  {"#1a73e8", "#ffffff", false}, {"#0b57d0", "#ffffff", true},  {"#ffeb3b", "#000000", true}, {"#FFFFFF", "#000000", false},
      {"#fff", "#000000", false},    {"ffffff0", "#000000", false}, {"#ffffff", "#000", false},
  };
  for (const auto& c : cases) {
    auto b = parse_branding(Json{{"name", "Acme"}, {"domain", "acme.example"}, {"accent", c.accent},
                                 {"accentText", c.text}});
    ASSERT_TRUE(b) << c.accent;
    EXPECT_EQ(b->accent.has_value(), c.accepted) << c.accent << " " << c.text;
  }
  auto without_text = parse_branding(Json{{"name", "Acme"}, {"domain", "acme.example"}, {"accent", "#ffffff"}});
  ASSERT_TRUE(without_text);
  EXPECT_FALSE(without_text->accent);
}

TEST(Branding, LogoMustBeAStillPngOrJpegOfSensibleSize) {
  struct Case {
    std::string name;
    std::string logo;
    bool accepted;
  };
  const std::string big(65537, 'A');
  const Case cases[] = {
      {"png 512x16", png_url(png(512, 16)), true},
      {"png 16x512", png_url(png(16, 512)), true},
      {"png 513x16", png_url(png(513, 16)), false},
      {"png 15x16", png_url(png(15, 16)), false},
      {"png with text chunk", png_url(png(64, 64, {"tEXt", "IDAT"})), true},
      {"animated png", png_url(png(64, 64, {"tEXt", "acTL", "IDAT"})), false},
      {"actl after idat", png_url(png(64, 64, {"IDAT", "acTL"})), true},
      {"png cut short", png_url(png(64, 64).substr(0, 20)), false},
      {"not a png", png_url(std::string(40, 'x')), false},
      {"jpeg 100x50", jpeg_url(jpeg_with(kApp0 + sof0(100, 50))), true},
      {"jpeg fill bytes", jpeg_url(jpeg_with(std::string("\xFF\xFF", 2) + kApp0 + sof0(20, 20))), true},
      {"jpeg 600 wide", jpeg_url(jpeg_with(sof0(600, 50))), false},
      {"jpeg scan first", jpeg_url(jpeg_with(std::string("\xFF\xDA\x00\x08", 4) + std::string(8, 0))), false},
      {"jpeg no frame", jpeg_url(jpeg_with(kApp0 + kApp0)), false},
      {"jpeg segment past end", jpeg_url(jpeg_with(std::string("\xFF\xE0\x40\x00\x00\x00", 6))), false},
      {"gif", "data:image/gif;base64," + b64(png(64, 64)), false},
      {"svg", "data:image/svg+xml;base64,PHN2Zz4=", false},
      {"too long before decoding", "data:image/png;base64," + big, false},
      {"whitespace", "data:image/png;base64, " + b64(png(64, 64)), false},
      {"prefix only", "data:image/png;base64,", false},
  };
  for (const auto& c : cases) {
    auto b = parse_branding(Json{{"name", "Acme"}, {"domain", "acme.example"}, {"logo", c.logo}});
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(b->logo.has_value(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(*b->logo, c.logo);
    }
  }
}

TEST(Branding, NameAndDomainDecideTheWholeOtherFieldsOnlyThemselves) {
  EXPECT_FALSE(parse_branding(Json("Acme")));
  EXPECT_FALSE(parse_branding(Json::array()));
  EXPECT_FALSE(parse_branding(Json{{"domain", "acme.example"}}));
  EXPECT_FALSE(parse_branding(Json{{"name", std::string(41, 'n')}, {"domain", "acme.example"}}));
  EXPECT_FALSE(parse_branding(Json{{"name", "Acme"}, {"domain", "Acme.example"}}));
  EXPECT_FALSE(parse_branding(Json{{"name", "Acme"}, {"domain", "acme_support.example"}}));
  EXPECT_FALSE(parse_branding(Json{{"name", "Acme"}, {"domain", std::string(254, 'a')}}));
  EXPECT_FALSE(parse_branding(Json{{"name", "Acme"}, {"domain", 5}}));
  EXPECT_TRUE(parse_branding(Json{{"name", "Acme"}, {"domain", ".-."}}));

  auto b = parse_branding(Json{{"name", "Acme"},
                               {"domain", "acme.example"},
                               {"welcome", "Hi \xE2\x80\xAE there"},
                               {"accent", "#ffffff"},
                               {"accentText", "#000000"}});
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->welcome);
  EXPECT_TRUE(b->accent);
  auto w = parse_branding(Json{{"name", "Acme"}, {"domain", "acme.example"}, {"welcome", std::string(160, 'w')}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->welcome, std::string(160, 'w'));
}

TEST(Base64, DecodesOnlyCanonicalPaddedText) {
  EXPECT_EQ(decode_base64_strict("TWFu"), "Man");
  EXPECT_EQ(decode_base64_strict("TWE="), "Ma");
  EXPECT_EQ(decode_base64_strict("TQ=="), "M");
  EXPECT_EQ(decode_base64_strict(""), "");
  for (std::string_view bad : {"TQ", "TQ=", "TR==", "TWF=", "T===", "TQ==TQ==", "TW-u", "TW u"})
    EXPECT_EQ(decode_base64_strict(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vq::signal
