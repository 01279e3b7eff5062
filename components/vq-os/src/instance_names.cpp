/*
 * Builds the names of the objects an app instance uses, one per purpose. With an API address,
 * make_name() appends a dash and a tag hashed from it, so instances for different servers get
 * different names; without one, the bare base is the name.
 */
#include "vq-os/instance_names.hpp"

#include "vq-os/server_tag.hpp"

namespace vq::os {
namespace {

std::string make_name(std::string_view base, std::optional<std::string_view> api_url) {
  std::string name(base);
  if (api_url) {
    name += '-';
    name += reach_object_suffix(*api_url);
  }
  return name;
}

}  // namespace

std::string make_instance_lock_name(std::optional<std::string_view> api_url) {
  return make_name("Velmarquin-app", api_url);
}

std::string make_instance_show_name(std::optional<std::string_view> api_url) {
  return make_name("Velmarquin-app-show", api_url);
}

std::string make_instance_shown_name(std::optional<std::string_view> api_url) {
  return make_name("Velmarquin-app-shown", api_url);
}

std::string make_instance_pid_name(std::optional<std::string_view> api_url) {
  return make_name("Velmarquin-app-pid", api_url);
}

}  // namespace vq::os
