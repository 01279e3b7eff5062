// State behind Shell, shared by its source files.
#pragma once

#include <QPointer>
#include <QString>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qt_parts.hpp"
#include "vq-shell/shell.hpp"

class QApplication;
class QWebEngineProfile;

namespace vq::shell {

struct Shell::Impl {
  ~Impl();
  AppWindow* find(std::string_view label) const;
  bool on_main_thread() const;
  void post(std::function<void()> task);
  void invoke(Bridge& bridge, int id, const QString& command, const QString& payload,
              std::optional<RawRequest> raw = std::nullopt);
  void invoke_raw(Bridge& bridge, int id, const QString& command, const QString& body, const QString& headers);
  void listen(Bridge& bridge, int id, const QString& event, bool on);

  AppContext context;
  std::thread::id main_thread;
  std::unique_ptr<QApplication> app;
  QWebEngineProfile* profile = nullptr;  // outlives every window's page
  SchemeHandler* scheme = nullptr;
  CommandHandler handler;
  WindowEventHandler window_events;
  std::map<std::string, QPointer<AppWindow>, std::less<>> windows;
  KeyFilter key_filter;
  std::unique_ptr<QObject> key_filter_object;  // installed on the application
  // Set while no main loop runs after one has ended: calls that wait for the main
  // thread are refused then.
  std::mutex loop_mutex;
  std::condition_variable loop_changed;
  bool loop_ended = false;
};

}  // namespace vq::shell
