// The origin of the app's own pages. The shell serves the embedded content under one
// custom scheme, and only pages of that origin may call commands or stay in an app
// window; everything else opens in the user's browser, if at all.
#pragma once

#include <string_view>

namespace vq::app::shell {

// Pages are served as "vq://localhost/<path>" (the web-view shell's scheme handler).
inline constexpr std::string_view kPageScheme = "vq";
inline constexpr std::string_view kPageHost = "localhost";
// The shell's local endpoint for calls that carry a raw body, over plain http.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// True exactly for the page scheme with the page host (both as a parsed URL gives
// them: lower-case).
bool is_app_origin(std::string_view scheme, std::string_view host) noexcept;

// The navigation filter of the app's windows: true when the URL's scheme and host are
// the app's origin. Ports, paths, queries and fragments are not looked at; a URL that
// does not parse as "scheme://host..." is refused.
bool allow_navigation(std::string_view url) noexcept;

}  // namespace vq::app::shell
