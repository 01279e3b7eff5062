// An organization's branding as the support window may show it: only what
// passes every check below arrives; anything else is simply absent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vq::signal {

struct Accent {
  std::string accent;       // "#" and six lower-case hex digits
  std::string accent_text;  // "#000000" or "#ffffff", the better contrast
  bool operator==(const Accent&) const = default;
};

struct Branding {
  std::string name;                   // 1 to 40 characters, safe for display
  std::string domain;                 // 1 to 253 bytes of a-z 0-9 - .
  std::optional<std::string> logo;    // the whole data URL of a still PNG or JPEG, 16 to 512 px
  std::optional<Accent> accent;
  std::optional<std::string> welcome;  // 1 to 160 characters, safe for display
  bool operator==(const Branding&) const = default;
};

// Nothing unless the value is an object with an acceptable name and domain;
// accent, logo and welcome are each dropped alone when they fail.
std::optional<Branding> parse_branding(const nlohmann::ordered_json& value);

// 1 to max_chars Unicode scalar values of valid UTF-8, none of them invisible,
// direction-changing or a control, and never three combining marks in a row.
bool is_safe_display_text(std::string_view text, std::size_t max_chars);

// The text colour ("#ffffff" or "#000000") that gives a "#rrggbb" accent the
// higher contrast; nothing for a malformed accent.
std::optional<std::string> accent_text_for(std::string_view accent);

// Strict standard base64 (padding required and canonical).
std::optional<std::string> decode_base64_strict(std::string_view text);

// The image checks of a logo: a still PNG, or a JPEG, of 16 to 512 pixels each way.
bool png_logo_acceptable(std::string_view bytes);
bool jpeg_logo_acceptable(std::string_view bytes);

}  // namespace vq::signal
