#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>

#include "qt_parts.hpp"

namespace vq::shell {

void RequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const auto type = info.resourceType();
  const bool frame = type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame ||
                     type == QWebEngineUrlRequestInfo::ResourceTypeSubFrame;
  if (frame && !allow_navigation(info.requestUrl())) info.block(true);
}

AppPage::AppPage(QWebEngineProfile* profile, bool filter_navigation, QObject* parent)
    : QWebEnginePage(profile, parent), filter_navigation_(filter_navigation) {
  // Scripts get no window from window.open (null); links aimed at a new window
  // reach createWindow(), which refuses them.
  settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  if (!filter_navigation_) return;
  // Chromium commits about:blank without asking acceptNavigationRequest; such a page
  // is taken back to the last page of the app's origin.
  connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
    if (allow_navigation(url)) {
      last_allowed_ = url;
    } else if (!url.isEmpty() && last_allowed_.isValid()) {
      setUrl(last_allowed_);
    }
  });
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  return !filter_navigation_ || allow_navigation(url);
}

QWebEnginePage* AppPage::createWindow(WebWindowType) { return nullptr; }

}  // namespace vq::shell
