// Whether an input event came from injection rather than from the person: every event injected
// through XTEST comes from one of the server's XTEST devices ("Virtual core XTEST pointer",
// "Virtual core XTEST keyboard", or "<master> XTEST ..." for other master devices). A window of
// ours that receives XInput 2 events (raw or device events) passes their `sourceid` here and
// ignores presses from such a device, so that a technician can never answer the person's own
// questions.
#pragma once

#include <cstdint>
#include <string_view>

struct xcb_connection_t;

namespace vq::input {

// True for the name of an XTEST slave device.
bool is_xtest_device_name(std::string_view name);

// Asks the server about the device (XIQueryDevice). A device that cannot be asked about counts
// as an XTEST device, so that a press of unknown origin is never taken for the person's.
bool is_xtest_source(xcb_connection_t* connection, std::uint16_t source_id);

}  // namespace vq::input
