/*
 * Refuses an invalid URL outright and leaves the rest to is_app_origin().
 */
#include "navigation.hpp"

#include "rules.hpp"

namespace vq::shell {

bool allow_navigation(const QUrl& url) {
  if (!url.isValid()) return false;
  return is_app_origin(url.scheme().toStdString(), url.host().toStdString());
}

}  // namespace vq::shell
