// The navigation filter of app windows.
#pragma once

#include <QUrl>

namespace vq::shell {

// True only for the app's own origin: scheme and host as Qt parsed them; ports,
// paths, queries and fragments are not looked at.
bool allow_navigation(const QUrl& url);

}  // namespace vq::shell
