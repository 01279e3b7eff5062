/*
 * Reports the device's system version, console user and network adapters to the server. Each
 * report is compared with the last one kept in the shared state and is sent only if something
 * changed, unless the caller asks for a fresh one. A fresh network report sends the device
 * information first.
 */
#include "vq-agent/reports.hpp"

#include "vq-core/printable_text.hpp"

namespace vq::agent {
namespace {

std::string trim(std::string_view t) {
  const auto b = t.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = t.find_last_not_of(" \t\r\n\f\v");
  return std::string(t.substr(b, e - b + 1));
}

// Compares position by position, so the same adapters listed in another order count as a change.
bool same_adapters(const std::vector<AdapterAddress>& a, const std::vector<AdapterAddress>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].ipv4 != b[i].ipv4 || a[i].mac != b[i].mac || a[i].prefix_length != b[i].prefix_length) return false;
  return true;
}

}  // namespace

void report_device_info(ReportState& state, DeviceInfoSource& source, const ReportSink& sink, bool fresh) {
  if (sink.negotiated_minor < 34) return;
  const auto info = source.read_device_info();
  std::string version;
  core::keep_printable_text(version, info.os_version);
  // Trimming follows the cut, since cutting at 120 characters can leave a space at the end.
  version = trim(core::first_characters(version, 120));
  if (version.empty()) return;
  std::string user;
  core::keep_printable_text(user, info.console_user);
  // If allowing 257 characters yields more text than 256, the name is too long. It is then left
  // empty rather than cut, as a shortened name could be taken for another user.
  if (core::first_characters(user, 257).size() > core::first_characters(user, 256).size()) user.clear();
  if (!fresh && state.last_info && state.last_info->os_version == version && state.last_info->console_user == user)
    return;
  signal::sig::Envelope holder;
  auto& m = holder.set_device_info();
  m.os_version = version;
  m.windows_user = user;
  sink.send(std::move(holder.payload));
  state.last_info = DeviceInformation{version, user};
}

void report_device_network(ReportState& state, WakeNetwork& network, DeviceInfoSource& source,
                           const ReportSink& sink, bool fresh) {
  if (fresh) report_device_info(state, source, sink, true);
  // With a stored ceiling no adapters are reported, but the device information above has already
  // gone out.
  if (state.ceiling_stored) return;
  std::vector<AdapterAddress> kept;
  for (auto& a : network.list_adapters()) {
    // The limit counts usable adapters only, so unusable ones early in the list do not crowd out
    // later ones.
    if (kept.size() == 8) break;
    if (usable_adapter(a)) kept.push_back(std::move(a));
  }
  if (!fresh && state.last_adapters && same_adapters(*state.last_adapters, kept)) return;
  if (sink.negotiated_minor >= 18) {
    signal::sig::Envelope holder;
    auto& m = holder.set_device_network();
    for (const auto& a : kept) {
      signal::ses::NetworkAdapter n;
      n.mac.assign(a.mac.begin(), a.mac.end());
      n.ipv4.assign(a.ipv4.begin(), a.ipv4.end());
      n.prefix_length = a.prefix_length;
      m.adapters.push_back(std::move(n));
    }
    sink.send(std::move(holder.payload));
  }
  state.last_adapters = std::move(kept);
}

}  // namespace vq::agent
