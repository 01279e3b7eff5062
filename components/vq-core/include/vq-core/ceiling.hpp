// The most a person allows for unattended access, and its one-line text form:
// the consent mode's name, then "1" or "0" for view, control and secure desktop,
// and " 1" only when file transfer is allowed ("ask_if_present 1 1 0").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq::core {

enum class ConsentMode : std::uint8_t { notify = 0, ask_if_present = 1, always_ask = 2 };

struct Ceiling {
  ConsentMode consent_mode = ConsentMode::always_ask;
  bool allow_view = false;
  bool allow_control = false;
  bool allow_secure_desktop = false;
  bool allow_file_transfer = false;
  bool operator==(const Ceiling&) const = default;
};

// "notify" 0, "ask_if_present" 1, "always_ask" 2, anything else 255 (exact, case-sensitive).
std::uint8_t parse_consent_mode(std::string_view text) noexcept;
std::string_view consent_mode_name(ConsentMode mode) noexcept;

std::string format_ceiling(const Ceiling& ceiling);

// The mode and two to four flags ("0" or "1") separated by any white space; control, secure
// desktop and file transfer only together with view.
std::optional<Ceiling> parse_ceiling(std::string_view text);

// "always_ask" with nothing allowed: what a damaged ceiling stands for.
inline constexpr Ceiling kFallbackCeiling{};

}  // namespace vq::core
