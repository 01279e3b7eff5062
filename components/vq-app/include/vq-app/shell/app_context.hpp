// The fixed values the shell is started with: the app's configuration, its main
// window, the content-security policy and the embedded content. All of it is known
// when the app is built; nothing here is read at run time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq-core/version_stamp.hpp"

namespace vq::app::shell {

inline constexpr std::string_view kProductName = "Velmarquin Unattended";
inline constexpr std::string_view kMainProgramName = "Velmarquin";
inline constexpr std::string_view kAppVersion = "0.1.5";
// The version of this copy of the program: kAppVersion unless packaging stamped another one
// into the program file (at most kVersionStampSize - 1 characters).
inline constexpr std::size_t kVersionStampSize = vq::core::kVersionStampSize;
std::string_view app_version();
// The default window icon: the app's logo from its embedded content.
inline constexpr std::string_view kWindowIconPath = "/logo.png";

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};
inline constexpr SemanticVersion kAppSemanticVersion{0, 1, 5};

// The one window the shell creates at start; every other window is opened by code.
struct MainWindowSettings {
  std::string_view label;
  std::string_view page;  // in the embedded content
  std::string_view title;
  unsigned width = 0;  // inner size, logical pixels
  unsigned height = 0;
  unsigned min_width = 0;  // minimum inner size
  unsigned min_height = 0;
  bool centered = false;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = false;
  bool closable = false;
  bool decorated = false;
  bool visible = false;
  bool focused = false;
  bool always_on_top = false;
  bool shown_in_taskbar = false;
};
inline constexpr MainWindowSettings kMainWindowSettings{
    .label = "main",
    .page = "index.html",
    .title = "Velmarquin Ready Help",
    .width = 480,
    .height = 660,
    .min_width = 400,
    .min_height = 520,
    .centered = true,
    .resizable = true,
    .maximizable = false,
    .minimizable = true,
    .closable = true,
    .decorated = true,
    .visible = true,
    .focused = true,
    .always_on_top = false,
    .shown_in_taskbar = true,
};

// The app's one capability, from which the permission table (command_table.hpp) is compiled.
inline constexpr std::string_view kCapabilityIdentifier = "vq-app";
inline constexpr std::string_view kCapabilityDescription =
    "Velmarquin Ready Help: the customer's window, consent screen, indicator and kill hotkey";

struct PolicyDirective {
  std::string name;
  std::string sources;  // space-separated
  bool operator==(const PolicyDirective&) const = default;
};

// "host" or "host:port" of an http(s) URL when it is plain enough to stand in a policy
// (letters, digits, "." and "-", or a bracketed IPv6 address; a numeric port); else nothing.
std::optional<std::string> app_host_of(std::string_view url);

// The seven directives. connect-src admits only the product's app host over https and wss
// (the host of the API base URL); with none, or one that does not qualify, it is 'none'.
std::vector<PolicyDirective> content_security_policy(std::optional<std::string_view> api_url);

// "name sources; name sources; ..." in the given order.
std::string policy_text(std::span<const PolicyDirective> directives);

}  // namespace vq::app::shell
