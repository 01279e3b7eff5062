// What the console shows of an online computer: its system and console user, and the
// networks it sits on. Each report goes out only when it changed or a fresh one is asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vq-agent/wake.hpp"
#include "vq-signal/signal_events.hpp"

namespace vq::agent {

struct DeviceInformation {
  std::string os_version;
  std::string console_user;
};

class DeviceInfoSource {
 public:
  virtual ~DeviceInfoSource() = default;
  virtual DeviceInformation read_device_info() = 0;
};

// os-release and uname for the system, sd-login's seat0 for the console user.
std::unique_ptr<DeviceInfoSource> make_system_device_info();

// The system text: os-release's PRETTY_NAME (else NAME and VERSION), then the kernel release.
std::string system_version_text(const std::string& os_release, const std::string& kernel_release);

struct ReportSink {
  std::uint32_t negotiated_minor = 0;
  std::function<void(signal::Payload)> send;
};

struct ReportState {
  bool ceiling_stored = false;
  std::optional<std::vector<AdapterAddress>> last_adapters;
  std::optional<DeviceInformation> last_info;
};

void report_device_info(ReportState& state, DeviceInfoSource& source, const ReportSink& sink, bool fresh);
void report_device_network(ReportState& state, WakeNetwork& network, DeviceInfoSource& source,
                           const ReportSink& sink, bool fresh);

}  // namespace vq::agent
