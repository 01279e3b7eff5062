#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>

#include "shell_impl.hpp"

namespace vq::shell {

// Through the desktop's notification service on the session bus. The body is
// escaped: servers may read it as markup, and our text never is.
std::optional<std::string> Shell::notify(std::string_view title, std::string_view body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::string("no session bus");
  QDBusInterface service(QStringLiteral("org.freedesktop.Notifications"),
                         QStringLiteral("/org/freedesktop/Notifications"),
                         QStringLiteral("org.freedesktop.Notifications"), bus);
  service.setTimeout(5000);
  const QString app = QCoreApplication::applicationName();
  QDBusReply<uint> reply = service.call(
      QStringLiteral("Notify"), app, uint(0), QString(),
      QString::fromUtf8(title.data(), qsizetype(title.size())),
      QString::fromUtf8(body.data(), qsizetype(body.size())).toHtmlEscaped(), QStringList(),
      QVariantMap(), int(-1));
  if (!reply.isValid()) return reply.error().message().toStdString();
  return std::nullopt;
}

}  // namespace vq::shell
