/*
 * Runs a Qt WebEngine application whose windows show embedded pages and let them call the host
 * program. Shell::create() builds the scheme, application, profile and injected script in an order
 * Qt depends on, and run() then opens the main window and enters the event loop. A page's call
 * passes from its Bridge through the permission check to the command handler, and a Resolver sends
 * the answer back through the main thread's event queue. Windows are found by label in one shared
 * map, which a window leaves as soon as it has closed.
 */
#include "vq-shell/shell.hpp"

#include <QApplication>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QCloseEvent>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QRegion>
#include <QResizeEvent>
#include <QScreen>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlScheme>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "qt_parts.hpp"
#include "rules.hpp"
#include "shell_impl.hpp"

namespace vq::shell {

namespace {

// Takes the length from the view, so the text needs no terminating null byte.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Makes a JSON string without escaping anything, so the text must hold no quotes, backslashes or
// control characters.
QString quoted(const char* text) { return QStringLiteral("\"%1\"").arg(QLatin1String(text)); }

// The page scheme must be known before the application exists, once per process.
void register_page_scheme() {
  // The initialiser of a function-local static runs once even if several calls come, which gives
  // the single registration.
  static const bool done = [] {
    QWebEngineUrlScheme scheme(QByteArray(kPageScheme.data(), qsizetype(kPageScheme.size())));
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure: pages are a secure context (WebRTC, crypto.subtle); CORS: module
    // scripts and fetches of the app's own files work.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    return true;
  }();
  (void)done;
}

// Qt's messages (its bridge's complaints about a page's messages and the pages' console lines
// among them) each as one short line: a page must not be able to fill the log, or break its lines.
void log_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QByteArray text = message.toUtf8();
  const std::string line = log_excerpt(std::string_view(text.constData(), std::size_t(text.size())), kLogExcerptCharacters);
  // Qt gives messages without a category of their own the name "default"; printing it would only
  // lengthen the line.
  const bool named = context.category != nullptr && std::string_view(context.category) != "default";
  std::fprintf(stderr, "%s%s%s\n", named ? context.category : "", named ? ": " : "", line.c_str());
  if (type == QtFatalMsg) std::abort();
}

// Qt reports sizes in device-independent pixels, while Monitor carries them multiplied by the
// scale: a 1280 x 720 screen at scale 1.5 becomes 1920 x 1080. The casts drop fractions.
Monitor monitor_of(const QScreen& screen) {
  const double scale = screen.devicePixelRatio();
  const QRect g = screen.geometry();
  return Monitor{screen.name().toStdString(),
                 Rect{int(g.x() * scale), int(g.y() * scale), int(g.width() * scale),
                      int(g.height() * scale)},
                 scale};
}

}  // namespace

// ---- Resolver -------------------------------------------------------------

struct Resolver::State {
  // Shared through the State by the copies of one Resolver; it becomes true when the first answer
  // is claimed.
  std::atomic<bool> done{false};
  std::function<void(bool ok, Json value)> deliver;

  void answer(bool ok, Json value) {
    // exchange() returns the old value, so when several threads answer at once exactly one sees
    // false and delivers. Later answers are dropped silently.
    if (!done.exchange(true)) deliver(ok, std::move(value));
  }
  // If the last Resolver copy goes away unanswered, the page's call is rejected with null instead
  // of waiting forever. `deliver` must therefore be set before the state can be destroyed.
  ~State() { answer(false, "null"); }
};

Resolver::Resolver(std::shared_ptr<State> state) : state_(std::move(state)) {}
void Resolver::resolve(Json value) const { state_->answer(true, std::move(value)); }
void Resolver::reject(Json error) const { state_->answer(false, std::move(error)); }
// True once an answer has been claimed; its delivery to the page may still be waiting in the event
// queue.
bool Resolver::answered() const { return state_->done.load(); }

// ---- Impl -----------------------------------------------------------------

Shell::Impl::~Impl() {
  // A window going away takes itself out of `windows`: delete from a copy.
  auto open = std::move(windows);
  // A moved-from map has unspecified contents. Clearing it makes sure that the windows' own
  // removal callbacks find nothing during the loop below.
  windows.clear();
  for (auto& [label, window] : open) delete window.data();
  // The profile goes after the windows because WebEngine needs a profile to outlive its pages. The
  // application is a member and so is destroyed later still, after this body.
  delete profile;
}

AppWindow* Shell::Impl::find(std::string_view label) const {
  auto it = windows.find(label);
  // The map holds guarded pointers, so an entry whose window has been deleted also yields null.
  return it == windows.end() ? nullptr : it->second.data();
}

bool Shell::Impl::on_main_thread() const { return std::this_thread::get_id() == main_thread; }

// Queues the task even when called on the main thread, so it runs after the current code has
// returned to the event loop. Without an application object the task is dropped.
void Shell::Impl::post(std::function<void()> task) {
  if (auto* instance = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(instance, std::move(task), Qt::QueuedConnection);
  }
}

// The bridge's parent is its page, as set in AppWindow's constructor. The page's URL is read anew
// on each call, so a window that has navigated is judged by where it is now.
static bool from_app_origin(Bridge& bridge) {
  auto* page = qobject_cast<QWebEnginePage*>(bridge.parent());
  return page != nullptr && allow_navigation(page->url());
}

void Shell::Impl::invoke_raw(Bridge& bridge, int id, const QString& command, const QString& body,
                             const QString& headers) {
  // Decoding is strict: one bad character refuses the call instead of handing the command a
  // damaged body.
  const auto decoded = QByteArray::fromBase64Encoding(body.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  const QJsonDocument fields = QJsonDocument::fromJson(headers.toUtf8());
  if (!decoded || !fields.isObject()) {
    bridge.answer(bridge.generation(), id, false, quoted("invalid arguments"));
    return;
  }
  RawRequest raw;
  raw.body.assign(decoded.decoded.cbegin(), decoded.decoded.cend());
  const QJsonObject object = fields.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    // A header value that is not a JSON string arrives as an empty string, because toString() does
    // not convert other types.
    raw.headers.emplace_back(it.key().toStdString(), it.value().toString().toStdString());
  }
  // The raw body travels beside the payload; "{}" is there to satisfy invoke()'s check for a JSON
  // object. Permissions are checked in invoke(), so raw and plain calls follow the same rules.
  invoke(bridge, id, command, QStringLiteral("{}"), std::move(raw));
}

void Shell::Impl::invoke(Bridge& bridge, int id, const QString& command, const QString& payload,
                         std::optional<RawRequest> raw) {
  // Captured now because the answer may come much later; it then carries the generation its call
  // belonged to, not whatever the bridge has by then.
  const unsigned generation = bridge.generation();
  const std::string name = command.toStdString();
  auto refuse = [&](const char* why) { bridge.answer(generation, id, false, quoted(why)); };
  const CallCheck check = check_call(context.permissions, name, bridge.label(), from_app_origin(bridge));
  if (check != CallCheck::allowed) return refuse(refusal_text(check).data());
  // Parsing only checks the shape. The handler receives the payload text as the page sent it.
  if (!QJsonDocument::fromJson(payload.toUtf8()).isObject()) return refuse("invalid arguments");

  auto state = std::make_shared<Resolver::State>();
  // The handler may answer from another thread or after the window has closed. The bridge is
  // therefore touched only in the queued call on the main thread, where the guarded pointer shows
  // whether it still exists.
  state->deliver = [target = QPointer<Bridge>(&bridge), generation, id](bool ok, Json value) {
    auto send = [target, generation, id, ok, value = std::move(value)] {
      if (target) target->answer(generation, id, ok, QString::fromStdString(value));
    };
    if (auto* instance = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(instance, std::move(send), Qt::QueuedConnection);
    }
  };
  Invoke call{name, payload.toStdString(), bridge.label(), Resolver(state), std::move(raw)};
  // From here the state lives only through the call's resolver and whatever copies the handler
  // keeps, so dropping the last of them triggers the fallback rejection.
  state.reset();
  const bool taken = handler && handler(call);
  // If the handler answered and still returned false, this rejection has no effect, since the
  // first answer wins.
  if (!taken) call.resolver.reject(quoted("not found").toStdString());
}

void Shell::Impl::listen(Bridge& bridge, int id, const QString& event, bool on) {
  // The permission covers the window as a whole, not single event names, and is needed for
  // switching off as well as on. emit() checks it again for each delivery.
  if (!may_listen(context.permissions, bridge.label(), from_app_origin(bridge))) {
    bridge.answer(bridge.generation(), id, false, quoted("not allowed"));
    return;
  }
  bridge.set_listening(event, on);
  bridge.answer(bridge.generation(), id, true, QStringLiteral("null"));
}

// ---- Shell ----------------------------------------------------------------

std::unique_ptr<Shell> Shell::create(int& argc, char** argv, AppContext context, std::string* error) {
  auto fail = [&](const char* why) -> std::unique_ptr<Shell> {
    if (error) *error = why;
    return nullptr;
  };
  if (context.content == nullptr) return fail("no embedded content");
  auto policy = policy_text(context.policy);
  if (!policy) return fail("content-security policy is malformed");
  // The checks up to here change nothing in the process, so a failure leaves it as it was. Later
  // steps set process-wide Qt state.
  if (QCoreApplication::instance() != nullptr) return fail("an application exists already");

  if (context.system_plugins_only) {
    // Like a library search path, a plugin folder beside the program or named in the
    // environment would let whoever can write there run code in the app.
    QCoreApplication::setLibraryPaths({QLibraryInfo::path(QLibraryInfo::PluginsPath)});
    // Qt reads this variable separately for platform plugins, so setting the library paths alone
    // would not cover it.
    qunsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
  }
  register_page_scheme();
  // Installed before the application exists, so that messages from its start-up are shortened too.
  qInstallMessageHandler(log_qt_message);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);  // wanted by WebEngine's views
  auto impl = std::make_unique<Impl>();
  // The thread that calls create() becomes the main thread; Qt requires run() on the same one.
  impl->main_thread = std::this_thread::get_id();
  impl->app = std::make_unique<QApplication>(argc, argv);
  // The program keeps running when its last window closes; exit() is the way to end the loop.
  impl->app->setQuitOnLastWindowClosed(false);
  if (!context.app_name.empty()) impl->app->setApplicationName(qs(context.app_name));
  if (!context.version.empty()) impl->app->setApplicationVersion(qs(context.version));
  // The icon is optional: if it is missing, does not unpack or is no valid PNG, start-up goes on
  // without it.
  if (const EmbeddedFile* icon = context.window_icon.empty() ? nullptr : find_file(*context.content, context.window_icon)) {
    if (auto png = decompress(*icon)) {
      QPixmap pixmap;
      if (pixmap.loadFromData(reinterpret_cast<const uchar*>(png->data()), static_cast<uint>(png->size()), "PNG"))
        QApplication::setWindowIcon(QIcon(pixmap));
    }
  }

  // Without a name the profile is off the record and keeps cookies and storage in memory; a named
  // profile can store them on disk.
  impl->profile = context.profile_name.empty() ? new QWebEngineProfile()
                                               : new QWebEngineProfile(qs(context.profile_name));
  impl->scheme = new SchemeHandler(*context.content, *policy, impl->profile);
  impl->profile->installUrlSchemeHandler(QByteArray(kPageScheme.data(), qsizetype(kPageScheme.size())),
                                         impl->scheme);
  impl->profile->setUrlRequestInterceptor(new RequestGuard(impl->profile));

  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!channel_js.open(QIODevice::ReadOnly)) return fail("qwebchannel.js is missing");
  QWebEngineScript script;
  script.setName(QStringLiteral("vq-shell-bridge"));
  // Both sources form one script, with Qt's library first, because the bridge code needs
  // QWebChannel to be defined. It runs at document creation, ahead of the page's scripts, and in
  // their world so that they can see what it defines.
  script.setSourceCode(QString::fromUtf8(channel_js.readAll()) + bridge_script());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  impl->profile->scripts()->insert(script);

  // Moved last, since the steps above still read the context.
  impl->context = std::move(context);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

void Shell::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

void Shell::set_window_event_handler(WindowEventHandler handler) { impl_->window_events = std::move(handler); }

int Shell::run() {
  // The program may have created the main window itself before run(); a second one under that
  // label would be refused and end the run with 1.
  if (impl_->context.main_window && !has_window(impl_->context.main_window->label)) {
    if (!create_window(*impl_->context.main_window)) return 1;
  }
  {
    std::lock_guard lock(impl_->loop_mutex);
    // Reset on each run, under the mutex, so that a thread checking the flag with the same lock
    // held cannot miss the change between its check and its wait.
    impl_->loop_ended = false;
  }
  const int code = impl_->app->exec();
  {
    std::lock_guard lock(impl_->loop_mutex);
    impl_->loop_ended = true;
  }
  impl_->loop_changed.notify_all();
  return code;
}

void Shell::post(std::function<void()> task) { impl_->post(std::move(task)); }

void Shell::exit(int code) {
  // Queued so that any thread may call it and so that a call made before run() still counts: it
  // waits in the queue and ends the loop once that starts, where a direct call would do nothing.
  impl_->post([code] { QCoreApplication::exit(code); });
}

void Shell::emit(std::string event, Json payload, std::vector<std::string> to) {
  // The task owns copies of the event, payload and labels, because it runs after the caller has
  // returned.
  impl_->post([impl = impl_.get(), event = std::move(event), payload = std::move(payload),
               to = std::move(to)] {
    const QString name = QString::fromStdString(event);
    const QString json = QString::fromStdString(payload);
    for (auto& [label, window] : impl->windows) {
      if (!window) continue;
      // An empty `to` addresses every window; {"main"} skips all others. Unknown labels are
      // ignored.
      if (!to.empty() && std::find(to.begin(), to.end(), label) == to.end()) continue;
      Bridge& bridge = window->bridge();
      // Checked at delivery, so a window that has left the app's origin since it subscribed gets
      // nothing.
      if (may_listen(impl->context.permissions, label, from_app_origin(bridge))) {
        bridge.push(name, json);
      }
    }
  });
}

bool Shell::create_window(WindowOptions options) {
  // Labels are the key for permissions and for each later call, so an empty or already used one is
  // refused.
  if (options.label.empty() || impl_->find(options.label) != nullptr) return false;
  Bridge::Calls calls{
      [impl = impl_.get()](Bridge& b, int id, const QString& c, const QString& p) {
        impl->invoke(b, id, c, p);
      },
      [impl = impl_.get()](Bridge& b, int id, const QString& e, bool on) {
        impl->listen(b, id, e, on);
      },
      [impl = impl_.get()](Bridge& b, int id, const QString& c, const QString& body, const QString& headers) {
        impl->invoke_raw(b, id, c, body, headers);
      }};
  auto* window = new AppWindow(options, impl_->profile, std::move(calls));
  const std::string label = options.label;
  impl_->windows.emplace(label, window);
  // A closed window leaves the map at once, not only when Qt deletes it later.
  auto forget = [impl = impl_.get(), label, window] {
    auto it = impl->windows.find(label);
    // This can run twice for one window, on closing and again on destruction. By the second time a
    // new window may have taken the label; its pointer is neither null nor equal to `window`, so
    // its entry stays.
    if (it != impl->windows.end() && (it->second.isNull() || it->second.data() == window)) {
      impl->windows.erase(it);
    }
  };
  window->on_closed = forget;
  window->on_event = [impl = impl_.get(), label](WindowEvent event) {
    // Without a handler the answer is true, so closing is allowed.
    return impl->window_events ? impl->window_events(label, event) : true;
  };
  // Covers windows deleted without a close event. The application is the receiver because the
  // window itself is already being destroyed when the signal comes.
  QObject::connect(window, &QObject::destroyed, impl_->app.get(), forget);
  // window.close() from a page: only windows that may close themselves, and the
  // app's window-event handler still decides.
  QObject::connect(window->page(), &QWebEnginePage::windowCloseRequested, window,
                   [impl = impl_.get(), window, label] {
                     if (may_close(impl->context.permissions, label, from_app_origin(window->bridge()))) {
                       window->close();
                     }
                   });
  if (options.on_page_load_started) {
    QObject::connect(window->page(), &QWebEnginePage::loadStarted, window,
                     [hook = options.on_page_load_started, label] { hook(label); });
  }

  if (options.centered) {
    if (auto* screen = QGuiApplication::primaryScreen()) {
      // Centred, but never with the title bar above the screen's top or left edge.
      const QRect area = screen->availableGeometry();
      // In a 1920 x 1080 area at the origin the centre is (959, 539), so an 800 x 600 window goes
      // to (559, 239). One 1400 high would get y = -161 and is moved down to 0.
      const QPoint corner = area.center() - QPoint(options.width / 2, options.height / 2);
      window->move(std::max(corner.x(), area.left()), std::max(corner.y(), area.top()));
    }
  }
  // The slash is already in the pattern, so a page is given as "index.html" and looked up as
  // "/index.html".
  QUrl url(QStringLiteral("%1://%2/").arg(qs(kPageScheme), qs(kPageHost)) + qs(options.page));
  window->load(url);
  if (options.visible) {
    window->show();
    // Overlay and frameless windows are set up not to accept the focus, so they are not activated.
    if (options.focused && !options.overlay && !options.frameless) {
      window->raise();
      window->activateWindow();
    }
  }
  return true;
}

bool Shell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

std::vector<std::string> Shell::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : impl_->windows) {
    if (window) labels.push_back(label);
  }
  return labels;
}

bool Shell::show(std::string_view label) {
  auto* w = impl_->find(label);
  if (w) w->show();
  // The result says whether the label is known, not whether the window's visibility changed.
  return w != nullptr;
}

bool Shell::hide(std::string_view label) {
  auto* w = impl_->find(label);
  if (w) w->hide();
  return w != nullptr;
}

bool Shell::focus(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return false;
  w->raise();
  // This is a request; the window manager may decline it, and the result is true all the same.
  w->activateWindow();
  return true;
}

bool Shell::unminimize(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return false;
  // Clears only the minimised bit, so a window that was maximised before comes back maximised.
  if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  if (!w->isVisible()) w->show();
  return true;
}

bool Shell::close(std::string_view label) {
  auto* w = impl_->find(label);
  // False also when the window-event handler refuses the close.
  return w != nullptr && w->close();
}

bool Shell::set_title(std::string_view label, std::string_view title) {
  auto* w = impl_->find(label);
  if (w) w->setWindowTitle(qs(title));
  return w != nullptr;
}

bool Shell::set_bounds(std::string_view label, Rect bounds, bool physical) {
  auto* w = impl_->find(label);
  if (!w) return false;
  if (physical) {
    // Physical pixels are divided by the window's current scale: a width of 300 at 1.5 becomes
    // 200.
    const double scale = w->devicePixelRatioF();
    bounds = Rect{int(bounds.x / scale), int(bounds.y / scale), int(bounds.width / scale),
                  int(bounds.height / scale)};
  }
  w->setGeometry(bounds.x, bounds.y, bounds.width, bounds.height);
  // The edge strips are windows of their own and do not follow this one, so each change of
  // geometry has to place them again.
  w->place_strips();
  return true;
}

bool Shell::set_position(std::string_view label, int x, int y, bool physical) {
  auto* w = impl_->find(label);
  if (!w) return false;
  const double scale = physical ? w->devicePixelRatioF() : 1.0;
  w->move(int(x / scale), int(y / scale));
  w->place_strips();
  return true;
}

bool Shell::set_size(std::string_view label, int width, int height, bool physical) {
  auto* w = impl_->find(label);
  if (!w) return false;
  const double scale = physical ? w->devicePixelRatioF() : 1.0;
  // At least one pixel each way: a width of 1 at scale 2 would otherwise truncate to 0.
  w->resize(std::max(1, int(width / scale)), std::max(1, int(height / scale)));
  w->place_strips();
  return true;
}

bool Shell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  auto* w = impl_->find(label);
  if (!w) return false;
  // Has to be read before the flag changes, since the change itself hides the window.
  const bool visible = w->isVisible();
  w->setWindowFlag(Qt::WindowTransparentForInput, ignore);  // hides the window
  if (visible) w->show();
  return true;
}

bool Shell::request_attention(std::string_view label, bool critical) {
  auto* w = impl_->find(label);
  if (!w) return false;
  // A duration of 0 keeps the alert until the window becomes active; otherwise it ends after three
  // seconds.
  QApplication::alert(w, critical ? 0 : 3000);
  return true;
}

bool Shell::run_script(std::string_view label, std::string_view script) {
  auto* w = impl_->find(label);
  // The script runs asynchronously and its result is discarded; true means only that the window
  // exists.
  if (w) w->page()->runJavaScript(qs(script));
  return w != nullptr;
}

std::optional<std::uint64_t> Shell::native_handle(std::string_view label) const {
  auto* w = impl_->find(label);
  if (!w) return std::nullopt;
  // winId() creates the native window if there is none yet, so asking has a side effect.
  const WId id = w->winId();
  if (id == 0) return std::nullopt;
  return static_cast<std::uint64_t>(id);
}

std::vector<Monitor> Shell::monitors() const {
  std::vector<Monitor> list;
  for (const QScreen* screen : QGuiApplication::screens()) list.push_back(monitor_of(*screen));
  return list;
}

std::optional<Monitor> Shell::primary_monitor() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  return monitor_of(*screen);
}

std::optional<Monitor> Shell::current_monitor(std::string_view label) const {
  auto* w = impl_->find(label);
  if (!w || !w->screen()) return std::nullopt;
  return monitor_of(*w->screen());
}

// ---- AppWindow ------------------------------------------------------------

namespace {

// A Wayland desktop whose compositor does not see our windows as its own clients (Xwayland's X
// windows): it hands them every pointer event over their whole rectangle.
bool input_shapes_ignored() {
  // With WAYLAND_DISPLAY set and platform "xcb" this is true; with "wayland" or "wayland-egl" it
  // is false.
  return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
         !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

}  // namespace

// show() and hide() end up here. When there are strips, they are shown in place of the window
// itself, after being placed so that they do not appear at an old position.
void AppWindow::setVisible(bool visible) {
  if (strips_.empty()) {
    QWebEngineView::setVisible(visible);
    return;
  }
  place_strips();
  for (auto* strip : strips_) strip->setVisible(visible);
}

void AppWindow::place_strips() {
  if (strips_.empty()) return;
  const QRect g = geometry();
  // No thicker than the window's shorter side. For 1920 x 1080 at the origin and a width of 4, the
  // bottom strip starts at y = 1076 and the side strips run from y = 4 for 1072 pixels, so the
  // corners belong to top and bottom alone.
  const int f = std::min({frame_width_, g.width(), g.height()});
  const int side = std::max(1, g.height() - 2 * f);
  strips_[0]->setGeometry(g.x(), g.y(), g.width(), f);
  strips_[1]->setGeometry(g.x(), g.y() + g.height() - f, g.width(), f);
  strips_[2]->setGeometry(g.x(), g.y() + f, f, side);
  strips_[3]->setGeometry(g.x() + g.width() - f, g.y() + f, f, side);
}

void AppWindow::closeEvent(QCloseEvent* event) {
  // The handler can veto: when it returns false, the event is ignored and the window stays open.
  if (on_event && !on_event(WindowEvent::close_requested)) {
    event->ignore();
    return;
  }
  QWebEngineView::closeEvent(event);
  if (event->isAccepted() && on_closed) on_closed();
}

void AppWindow::changeEvent(QEvent* event) {
  QWebEngineView::changeEvent(event);
  // The handler's result matters only for close requests; a focus change has already happened.
  if (event->type() == QEvent::ActivationChange && on_event)
    (void)on_event(isActiveWindow() ? WindowEvent::focused : WindowEvent::unfocused);
}

void AppWindow::resizeEvent(QResizeEvent* event) {
  QWebEngineView::resizeEvent(event);
  shape_to_frame();
}

// The window's shape (the X Shape extension's bounding region) is only its frame: the inside
// is no part of the window, so the screen beneath shows there whether or not a compositing
// manager blends translucent windows. Clicks pass through the whole window either way (its
// input shape is empty).
void AppWindow::shape_to_frame() {
  if (frame_width_ <= 0) return;
  const QRect whole = rect();
  const QRect inside = whole.adjusted(frame_width_, frame_width_, -frame_width_, -frame_width_);
  QRegion frame(whole);
  // If the frame is thicker than half the window, no inside is left and the whole window stays:
  // 100 x 50 with a frame of 30 gives an inside height of -10.
  if (inside.isValid()) frame = frame.subtracted(QRegion(inside));
  setMask(frame);
}

// Only overlays have a frame; zero for all others switches off both the mask and the strips. The
// page belongs to the window, and the bridge and channel belong to the page, so all are deleted
// together.
AppWindow::AppWindow(const WindowOptions& options, QWebEngineProfile* profile, Bridge::Calls calls)
    : label_(options.label), frame_width_(options.overlay ? std::max(0, options.frame_width) : 0) {
  setAttribute(Qt::WA_DeleteOnClose);
  auto* page = new AppPage(profile, options.filter_navigation, this);
  setPage(page);
  bridge_ = new Bridge(options.label, std::move(calls), page);
  channel_ = new QWebChannel(page);
  channel_->registerObject(QStringLiteral("vqBridge"), bridge_);
  page->setWebChannel(channel_);

  Qt::WindowFlags flags = Qt::Window;
  if (!options.maximizable && !options.frameless && !options.overlay) {
    // With CustomizeWindowHint the default decorations are dropped, so the wanted ones are listed,
    // leaving out the maximise button.
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
             Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
  }
  if (options.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (options.overlay) {
    // Unmanaged: a window manager's frame around it would take the clicks that the
    // window's empty input shape lets through.
    flags |= Qt::FramelessWindowHint | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
             Qt::X11BypassWindowManagerHint;
    setAttribute(Qt::WA_TranslucentBackground);
    page->setBackgroundColor(Qt::transparent);
  }
  if (options.frameless && !options.overlay) {
    // Shown without taking the focus from the window the person works in, and the window
    // manager never hands it the focus; clicks still reach its page.
    flags |= Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus;
    setAttribute(Qt::WA_ShowWithoutActivating);
  }
  setWindowFlags(flags);
  setWindowTitle(QString::fromStdString(options.title));
  resize(options.width, options.height);
  setMinimumSize(options.min_width, options.min_height);
  // Qt holds back resize events until a window is shown, so the first shape is set here directly.
  shape_to_frame();
  if (frame_width_ > 0 && input_shapes_ignored()) {
    // Four unmanaged windows in the frame's colour take the clicks of a few pixels along the
    // edges only; the frame's own window is never mapped.
    for (int i = 0; i < 4; ++i) {
      // Qt::Window makes each strip a top-level window, while the parent still owns and deletes
      // it.
      auto* strip = new QWidget(this, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                                          Qt::WindowDoesNotAcceptFocus);
      strip->setAttribute(Qt::WA_ShowWithoutActivating);
      strip->setWindowTitle(windowTitle());
      strip->setAutoFillBackground(true);
      QPalette palette = strip->palette();
      palette.setColor(QPalette::Window, QColor(QString::fromStdString(options.frame_color)));
      strip->setPalette(palette);
      // place_strips() gives the strips their edges by index (top, bottom, left, right) and needs
      // all four, so it is called only after the loop.
      strips_.push_back(strip);
    }
    place_strips();
  }
}

}  // namespace vq::shell
