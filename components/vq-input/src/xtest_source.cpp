#include "vq-input/xtest_source.hpp"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace vq::input {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

bool is_xtest_device_name(std::string_view name) {
  return ends_with(name, " XTEST pointer") || ends_with(name, " XTEST keyboard");
}

bool is_xtest_source(xcb_connection_t* connection, std::uint16_t source_id) {
  // 0 and 1 are the wildcards "all devices" and "all master devices", never a source.
  if (!connection || source_id < 2) return true;
  std::unique_ptr<xcb_input_xi_query_device_reply_t, FreeDeleter> reply(
      xcb_input_xi_query_device_reply(connection, xcb_input_xi_query_device(connection, source_id), nullptr));
  if (!reply) return true;
  auto it = xcb_input_xi_query_device_infos_iterator(reply.get());
  if (!it.rem) return true;
  const xcb_input_xi_device_info_t* info = it.data;
  const std::string_view name(xcb_input_xi_device_info_name(info),
                              std::size_t(xcb_input_xi_device_info_name_length(info)));
  // XTEST devices are slaves of a master; a master is never the source of an event.
  const bool slave = info->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER ||
                     info->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD ||
                     info->type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE;
  return !slave || is_xtest_device_name(name);
}

}  // namespace vq::input
