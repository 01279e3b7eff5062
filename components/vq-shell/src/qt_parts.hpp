// The Qt side of the shell: scheme handler, request guard, page, bridge, window.
#pragma once

#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <functional>
#include <string>
#include <vector>

#include "navigation.hpp"
#include "vq-shell/shell.hpp"

class QWebChannel;

namespace vq::shell {

// Serves the embedded content under the page scheme; HTML pages carry the policy.
class SchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(const EmbeddedContent& content, std::string policy, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const EmbeddedContent& content_;
  QByteArray html_type_;
};

// Profile-wide backstop: no frame of any window loads a page of another origin.
class RequestGuard final : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

class AppPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  AppPage(QWebEngineProfile* profile, bool filter_navigation, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  bool filter_navigation_;
  QUrl last_allowed_;
};

// The object one page talks to through its web channel. It knows the label of its
// window; nothing the page sends names a window.
class Bridge final : public QObject {
  Q_OBJECT
 public:
  struct Calls {
    std::function<void(Bridge&, int id, const QString& command, const QString& payload)> invoke;
    std::function<void(Bridge&, int id, const QString& event, bool on)> listen;
    // A call with a raw body: its bytes in base64 and its headers as a JSON object of texts.
    std::function<void(Bridge&, int id, const QString& command, const QString& body, const QString& headers)> invoke_raw;
  };
  Bridge(std::string label, Calls calls, QObject* parent);

  const std::string& label() const { return label_; }
  unsigned generation() const { return generation_; }
  bool listens(const QString& event) const { return events_.contains(event); }
  void set_listening(const QString& event, bool on);
  // Answers call `id` of the document of `generation`; answers to an older document are dropped.
  void answer(unsigned generation, int id, bool ok, const QString& json);
  void push(const QString& event, const QString& json);

  Q_INVOKABLE void start();
  Q_INVOKABLE void invoke(int id, const QString& command, const QString& payload);
  Q_INVOKABLE void invokeRaw(int id, const QString& command, const QString& body, const QString& headers);
  Q_INVOKABLE void listen(int id, const QString& event);
  Q_INVOKABLE void unlisten(int id, const QString& event);

 Q_SIGNALS:
  void reply(int id, bool ok, const QString& json);
  void event(const QString& name, const QString& json);

 private:
  std::string label_;
  Calls calls_;
  unsigned generation_ = 0;
  QSet<QString> events_;
};

// The page script that gives every page of the app its global `vqShell`.
QString bridge_script();

class AppWindow final : public QWebEngineView {
  Q_OBJECT
 public:
  AppWindow(const WindowOptions& options, QWebEngineProfile* profile, Bridge::Calls calls);
  const std::string& label() const { return label_; }
  // A frame drawn as strips: they follow the window's visibility, and its geometry whenever
  // place_strips() is called after a move or resize. Nothing otherwise.
  void setVisible(bool visible) override;
  void place_strips();
  Bridge& bridge() { return *bridge_; }
  std::function<void()> on_closed;  // the window is closed (and is deleted later)
  // Asked before the window closes (false keeps it) and told of focus changes.
  std::function<bool(WindowEvent)> on_event;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void shape_to_frame();

  std::string label_;
  int frame_width_ = 0;
  // Top, bottom, left, right; empty unless the frame is drawn as strips (the window itself then
  // stays unmapped).
  std::vector<QWidget*> strips_;
  Bridge* bridge_;
  QWebChannel* channel_;
};

}  // namespace vq::shell
