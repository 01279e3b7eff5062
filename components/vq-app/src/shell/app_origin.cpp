/*
 * Decides whether an address belongs to the app's own pages. is_app_origin compares a scheme and
 * host that are already split and lowered, while allow_navigation takes a raw URL apart itself and
 * refuses whatever does not fit the expected shape.
 */
#include "vq-app/shell/app_origin.hpp"

namespace vq::app::shell {
namespace {

bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A parsed URL carries its scheme and host in lower case.
bool equals_lowered(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the first argument is lowered, so the second must already be in lower case.
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool is_app_origin(std::string_view scheme, std::string_view host) noexcept {
  return scheme == kPageScheme && host == kPageHost;
}

bool allow_navigation(std::string_view url) noexcept {
  // Anything a URL parser would strip or re-interpret (white space, controls, back
  // slashes, non-ASCII) is refused rather than guessed at.
  for (char c : url) {
    // Plain char may be signed, which would make non-ASCII bytes negative and let them slip under
    // the upper bound.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '\\') return false;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(url[0])) return false;
  const std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = url.substr(colon + 1);
  // Forms without an authority, such as data: or about:, end here.
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info ends at the last @, so app@other is judged by other.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed address keeps its colons and is compared whole. Otherwise the port must be digits
  // but plays no part in the comparison.
  if (const auto port = authority.rfind(':'); port != std::string_view::npos && !authority.starts_with('[')) {
    host = authority.substr(0, port);
    for (char c : authority.substr(port + 1)) {
      if (!is_ascii_digit(c)) return false;
    }
  }
  return equals_lowered(scheme, kPageScheme) && equals_lowered(host, kPageHost);
}

}  // namespace vq::app::shell
