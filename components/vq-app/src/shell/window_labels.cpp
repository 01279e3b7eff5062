/*
 * Sorts windows by their label. A console label is one fixed name, or the session prefix followed
 * by a complete hyphenated UUID; a border label may have anything after its prefix.
 */
#include "vq-app/shell/window_labels.hpp"

namespace vq::app::shell {
namespace {

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

bool is_border_label(std::string_view label) noexcept {
  return label == kBorderWindow || label.starts_with(kBorderWindowPrefix);
}

bool is_console_window(std::string_view label) noexcept {
  if (label == kTechnicianWindow) return true;
  // The prefix test must come first: substr throws on a shorter label, which would end the process
  // in a noexcept function.
  return label.starts_with(kSessionWindowPrefix) &&
         is_hyphenated_uuid(label.substr(kSessionWindowPrefix.size()));
}

}  // namespace vq::app::shell
