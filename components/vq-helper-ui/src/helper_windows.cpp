// The windows' thread: its Qt application, the store the session's threads write, and the sync
// that brings every window in line with that store.
#include "vq-helper-ui/helper_windows.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "vq-capture/capture_exclusions.hpp"
#include "vq-core/thread_names.hpp"
#include "vq-input/own_windows.hpp"
#include "windows.hpp"

#if VQ_DEVELOPMENT_BUILD
#include "press_control.hpp"
#endif

namespace vq::helper_ui {

namespace {

// Milliseconds on the steady clock, so that a change of the system time can neither expire a
// prompt nor hold it open. Only differences between two values mean anything.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The X display is reached only through the xcb platform; other platforms (the tests'
// offscreen one) need none.
bool needs_x_display() {
  // Unset and empty both count as xcb, because run() then asks Qt for that platform itself. The
  // prefix test also accepts a value with options after the name, such as "xcb:...".
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return !platform || !*platform || std::string_view(platform).starts_with("xcb");
}

}  // namespace

void register_own_window(QWidget* window) {
  // winId() creates the native window if there is none yet, so the id is on the list before the
  // window is first shown. The handler holds the id by value, since the widget is already being
  // torn down when destroyed fires.
  const auto id = static_cast<std::uint32_t>(window->winId());
  input::process_own_windows()->add(id);
  QObject::connect(window, &QObject::destroyed, [id] { input::process_own_windows()->remove(id); });
}

// Two sides meet here. The session's threads change `data` through change(), under the mutex; the
// windows' thread copies it in sync() and alone touches the widgets. Answers go back through
// options.callbacks, called on the windows' thread with the mutex released.
struct HelperWindows::Impl {
  // An open prompt and what it was made for.
  struct Open {
    PromptWindow* window = nullptr;
    PromptClock clock;
    std::uint64_t serial = 0;      // consent: the prompt's serial
    agent::Prompt prompt;          // consent: the question shown
    std::string key;               // file: the offer's key
    std::string participant;       // privacy, recording, sound
    std::uint64_t generation = 0;  // privacy, recording, sound
  };

  HelperWindowsOptions options;
  // Guards `data` alone. It is not recursive, so nothing that runs under it may call change(),
  // data_displays_snapshot() or a callback that stores something.
  mutable std::mutex mutex;
  UiData data;
  std::thread thread;
  // The object queued calls are sent to. It is null before Qt runs and again once the event loop
  // has ended, and callers then skip the call.
  std::atomic<QObject*> receiver{nullptr};
  // True while a sync is on its way, so that a burst of changes costs one sync.
  std::atomic<bool> posted{false};

  // The windows' thread alone.
  BarWindow* bar = nullptr;
  // At most one prompt of each kind is open; an empty optional means none.
  std::optional<Open> consent, file, privacy;
  // Indexed by the value of FeatureKind: 0 is recording, 1 is sound, as in UiData's own feature
  // arrays.
  std::array<std::optional<Open>, 2> features;
  std::vector<CoverWindow*> covers;
  // The screen rectangles the present covers were made for; sync_covers compares against them to
  // decide whether to rebuild.
  std::vector<QRect> cover_rects;
  QTimer* keep_top = nullptr;
  FoldRule fold;
  BarTexts last_texts;
  QRect last_area;
  xcb_connection_t* connection = nullptr;  // Qt's

  // If the flag was already set, the sync it stands for has yet to copy the store and will see
  // this change too. Queued, never direct, so sync() runs on the windows' thread whichever thread
  // calls.
  void post() {
    if (posted.exchange(true)) return;
    if (QObject* r = receiver.load()) {
      QMetaObject::invokeMethod(r, [this] { sync(); }, Qt::QueuedConnection);
    }
  }

  // Runs f on the store under the lock; f returns whether anything changed, and only then is a
  // sync queued. Posting waits until the lock is released.
  template <class F>
  void change(F&& f) {
    bool changed = false;
    {
      std::lock_guard lock(mutex);
      changed = f(data);
    }
    if (changed) post();
  }

  // The body of the windows' thread. It fulfils `ready` once on either path, with a reason on
  // failure or an empty string when the windows are up; start() blocks on it.
  void run(std::promise<std::string> ready) {
    core::name_this_thread(core::thread_name::kHelperUi);
    const std::string display = options.display_name;
    if (needs_x_display()) {
      // Tried with plain xcb first, because QApplication ends the whole process when its platform
      // cannot connect. A failed xcb_connect still hands back a connection object in an error
      // state, which has to be disconnected as well. An empty name leaves the choice to DISPLAY.
      xcb_connection_t* probe = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
      const bool reachable = probe && !xcb_connection_has_error(probe);
      if (probe) xcb_disconnect(probe);
      if (!reachable) {
        ready.set_value("no X display");
        return;
      }
    }
    // QApplication keeps pointers into argv, so these strings and the vector must outlive it; they
    // are declared before it for that reason.
    std::string program = "vq-helper", flag = "-display", name = display, platform_flag = "-platform", xcb = "xcb";
    std::vector<char*> argv{program.data()};
    if (needs_x_display()) {
      // Always the X server, also in a Wayland session (its XWayland): only there can the bar
      // and the prompts place themselves and stay above the person's windows.
      argv.push_back(platform_flag.data()), argv.push_back(xcb.data());
      if (!display.empty()) argv.push_back(flag.data()), argv.push_back(name.data());
    }
    argv.push_back(nullptr);
    // The closing null is not counted. With X and display ":1" the vector holds program,
    // -platform, xcb, -display, :1 and null: six entries, argc 5.
    int argc = int(argv.size()) - 1;
    QApplication app(argc, argv.data());
    // Prompts come and go and the bar may be hidden, so having no window left must not end the
    // loop. Only sync() quits it, once the store says ended.
    QApplication::setQuitOnLastWindowClosed(false);
    // Lives on this thread, so calls queued to it and the timers bound to it run here.
    QObject here;

    if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>()) connection = x11->connection();
    std::function<bool(std::uint32_t)> injected_at;
    if (options.injected_just_now) {
      // The bar is exempt: for its window the answer is false without asking injected_just_now.
      injected_at = [this](std::uint32_t window) { return !is_bar(window) && options.injected_just_now(); };
    }
    InjectedPressFilter filter(connection, std::move(injected_at));
    if (connection) app.installNativeEventFilter(&filter);
    bar = new BarWindow([this](int id) { bar_button(id); });
    register_own_window(bar);
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &here, [this] { tick(); });
    ticker.start(100);
    // Only created here; sync_covers starts it when covers go up and stops it when they come down.
    keep_top = new QTimer(&here);
    QObject::connect(keep_top, &QTimer::timeout, &here, [this] { keep_on_top(); });
#if VQ_DEVELOPMENT_BUILD
    // The end-to-end tests' presses (VQ_HELPER_CONTROL); never in a shipped helper.
    const auto control = PressControl::from_environment();
#endif

    // Set before `ready`, so that once start() has returned, windows() and press() find a thread
    // to run on.
    receiver.store(&here);
    ready.set_value({});
    // Changes arriving from here on need no queued call: the direct sync below clears the flag and
    // then copies whatever they stored.
    posted.store(true);
    sync();
    app.exec();

    // Cleared before the windows go, so that later calls from other threads find no receiver and
    // queue nothing more.
    receiver.store(nullptr);
    close_all();
    delete bar;
    bar = nullptr;
    // destroy() leaves prompts to deleteLater, and the event loop that would carry that out has
    // ended. Doing it now deletes them, and runs their destroyed handlers, while the application
    // still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (connection) app.removeNativeEventFilter(&filter);
    connection = nullptr;
  }

  bool is_bar(std::uint32_t window) const { return bar && static_cast<std::uint32_t>(bar->winId()) == window; }

  // Brings every window in line with the store.
  void sync() {
    // Cleared before the copy is taken: a change made after the copy then queues another sync.
    // Cleared afterwards, such a change could stay unseen.
    posted.store(false);
    if (!bar) return;
    // A copy, so that the session's threads are not held up while windows are made and moved.
    UiData d;
    {
      std::lock_guard lock(mutex);
      d = data;
    }
    // quit() makes exec() return in run(), which does the rest of the teardown.
    if (d.ended) {
      close_all();
      bar->hide();
      QCoreApplication::quit();
      return;
    }
    const BarTexts texts = bar_texts(d);
    // Kept for the Hide bar button, which folds against the keys of the texts then on show.
    last_texts = texts;
    const bool folded = fold.update(texts.keys, texts.shared);
    const auto layout = bar_layout(folded, !d.invited_by.empty(), !d.features[0].active.empty(),
                                   !d.features[1].active.empty());
    const QRect area = work_area(texts.current);
    bar->apply(texts, layout, area);
    bar->setVisible(!d.participants.empty());
    const bool moved = area != last_area;
    last_area = area;

    sync_consent(d, area);
    sync_file(d, area);
    sync_privacy(d, area);
    for (auto kind : {FeatureKind::recording, FeatureKind::sound}) sync_feature(d, kind, area);
    // Open prompts follow the bar to another screen. Ones just made were already placed in this
    // area by make_prompt.
    if (moved) {
      for (auto* open : open_prompts()) open->window->place(area);
    }
    sync_covers(d);
    // Last, since new covers and prompts above have changed the stacking.
    keep_on_top();
  }

  // Finds the screen of the display being viewed by comparing rectangles, as engine ids and Qt
  // screens share no key. With no display, or no screen of exactly that geometry, it stays with
  // the primary screen; with no screen at all it answers a fixed 1024 by 768.
  QRect work_area(std::optional<engine::DisplayId> current) const {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (current) {
      const auto& list = data_displays_snapshot();
      for (const auto& info : list) {
        if (info.id != *current) continue;
        const QRect want(info.left, info.top, int(info.width), int(info.height));
        for (QScreen* s : QGuiApplication::screens()) {
          if (s->geometry() == want) screen = s;
        }
      }
    }
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  }

  // Takes the mutex itself, so it must not be called with it held. Returns a copy that can be
  // walked without the lock.
  std::vector<media::DisplayInfo> data_displays_snapshot() const {
    std::lock_guard lock(mutex);
    return data.displays.displays;
  }

  // The order matters to keep_on_top, which raises them in turn, so the last in this list ends
  // highest. The pointers are good only until a prompt is destroyed.
  std::vector<Open*> open_prompts() {
    std::vector<Open*> out;
    for (auto* o : {&consent, &file, &privacy, &features[0], &features[1]}) {
      if (*o) out.push_back(&**o);
    }
    return out;
  }

  // Registered and placed before it is shown, so it never appears elsewhere first or under an id
  // that is not on the list.
  PromptWindow* make_prompt(PromptContent content, std::function<void(int)> on_answer, const QRect& area) {
    auto* w = new PromptWindow(std::move(content), std::move(on_answer));
    register_own_window(w);
    w->place(area);
    w->show();
    return w;
  }

  // deleteLater rather than delete, because the answer handlers call this from within the prompt's
  // own button press. Does nothing when no prompt is open.
  static void destroy(std::optional<Open>& open) {
    if (!open) return;
    open->window->close_silently();
    open->window->deleteLater();
    open.reset();
  }

  void sync_consent(const UiData& d, const QRect& area) {
    // Say serial 4 is on screen and the store holds serial 5. If the question is equal, the window
    // takes over serial 5 and its clock runs on; if it differs, the window goes and a new one with
    // a fresh clock is made below.
    if (consent && consent->serial != d.prompt_serial) {
      // A prompt replacing the one shown: the same question keeps its window; another one gets a
      // window of its own, so that what the person reads is what their answer is about.
      if (d.prompt && *d.prompt == consent->prompt) {
        consent->serial = d.prompt_serial;
      } else {
        destroy(consent);
      }
    }
    if (!d.prompt) destroy(consent);
    if (d.prompt && !consent) {
      Open o{nullptr, PromptClock(d.prompt->timeout_ms), d.prompt_serial, *d.prompt, {}, {}, 0};
      o.window = make_prompt(consent_prompt(*d.prompt, d.invited_by), [this](int id) { consent_answer(id); }, area);
      consent = std::move(o);
    }
  }

  void sync_file(const UiData& d, const QRect& area) {
    if (file && (!d.file_ask || d.file_ask->key != file->key)) destroy(file);
    if (d.file_ask && !file) {
      Open o;
      o.key = d.file_ask->key;
      o.window = make_prompt(file_prompt(*d.file_ask, d.technicians), [this](int id) { file_answer(id); }, area);
      file = std::move(o);
    }
  }

  void sync_privacy(const UiData& d, const QRect& area) {
    const auto& ask = d.privacy.asking;
    // A new generation replaces the window even when the same participant is asking, so an answer
    // belongs to the request it was shown for.
    if (privacy && (!ask || ask->participant != privacy->participant || d.privacy_generation != privacy->generation)) {
      destroy(privacy);
    }
    // An answered request can stay in the store for a while; the last-answered mark keeps the next
    // sync from opening its prompt again.
    if (ask && ask->participant != d.privacy_last_answered && !privacy) {
      Open o;
      o.participant = ask->participant;
      o.generation = d.privacy_generation;
      o.window = make_prompt(privacy_prompt(ask->name), [this](int id) { privacy_answer(id); }, area);
      privacy = std::move(o);
    }
  }

  void sync_feature(const UiData& d, FeatureKind kind, const QRect& area) {
    const auto k = static_cast<std::size_t>(kind);
    auto& open = features[k];
    const auto& ask = d.features[k].asking;
    if (open && (!ask || ask->participant != open->participant || d.feature_generation[k] != open->generation)) {
      destroy(open);
    }
    if (ask && ask->participant != d.feature_last_answered[k] && !open) {
      // 1 - k is the other feature: sound for recording, recording for sound. The prompt is told
      // whether the one asking already has that one active.
      const auto& other = d.features[1 - k].active;
      const bool both = std::find(other.begin(), other.end(), ask->name) != other.end();
      Open o;
      o.participant = ask->participant;
      o.generation = d.feature_generation[k];
      o.window = make_prompt(feature_prompt(kind, ask->name, both), [this, kind](int id) { feature_answer(kind, id); },
                             area);
      open = std::move(o);
    }
  }

  void sync_covers(const UiData& d) {
    std::vector<QRect> wanted;
    if (d.privacy.cover) {
      for (QScreen* s : QGuiApplication::screens()) wanted.push_back(s->geometry());
    }
    // `wanted` is empty when no cover is due, so this one comparison catches covers going up,
    // coming down and a change of monitors. Otherwise the present covers stay and only their texts
    // are set.
    if (wanted != cover_rects) {
      for (auto* c : covers) {
        c->hide();
        c->deleteLater();
      }
      covers.clear();
      keep_top->stop();
      for (const QRect& r : wanted) {
        auto* c = new CoverWindow(r);
        register_own_window(c);
        // The technicians' picture shows what lies beneath the cover.
        const auto id = static_cast<std::uint32_t>(c->winId());
        // Excluded before it is shown, so that the cover is already on the list when it first
        // appears.
        media::process_capture_exclusions()->add(id);
        QObject::connect(c, &QObject::destroyed, [id] { media::process_capture_exclusions()->remove(id); });
        c->show();
        covers.push_back(c);
      }
      cover_rects = wanted;
      // Other programs can raise their windows at any moment, so the order is put right again
      // every half second while covers are up.
      if (!covers.empty()) keep_top->start(500);
    }
    const auto texts = cover_texts(d.privacy, d.hotkey);
    for (auto* c : covers) c->set_texts(texts);
  }

  // Covers go just above the highest window that is not ours, then the bar and the prompts are
  // raised over them. Without covers stack_covers returns at once and only the raising takes
  // place.
  void keep_on_top() {
    if (!connection) return;  // no stacking without X
    std::vector<std::uint32_t> cover_ids, ours;
    for (auto* c : covers) cover_ids.push_back(static_cast<std::uint32_t>(c->winId()));
    if (bar && bar->isVisible()) ours.push_back(static_cast<std::uint32_t>(bar->winId()));
    for (auto* open : open_prompts()) ours.push_back(static_cast<std::uint32_t>(open->window->winId()));
    stack_covers(connection, cover_ids, ours);
    if (bar && bar->isVisible()) bar->raise();
    for (auto* open : open_prompts()) open->window->raise();
  }

  void close_all() {
    for (auto* o : {&consent, &file, &privacy, &features[0], &features[1]}) destroy(*o);
    for (auto* c : covers) delete c;
    covers.clear();
    // Emptied along with the covers, so that the comparison in sync_covers still describes what is
    // on screen.
    cover_rects.clear();
    if (keep_top) keep_top->stop();
  }

  // The prompts' clocks: enabling the accepting buttons, the shown reports, the consent's expiry.
  void tick() {
    if (open_prompts().empty()) return;
    const std::uint64_t now = now_ms();
    // Without the option the desktop counts as the default one.
    const bool desktop = !options.desktop_default || options.desktop_default();
    // Advances one prompt's clock, enables its accepting buttons and reports it shown when the
    // clock says so, and returns whether it expired. Only the consent prompt acts on that result.
    auto step = [&](std::optional<Open>& open, const std::function<void()>& shown) {
      if (!open) return false;
      const auto s = open->clock.tick(now, open->window->seen(), desktop);
      if (s.enable) {
        open->window->set_accept_enabled(true);
        if (shown) shown();
      }
      return s.expire;
    };
    const auto& cb = options.callbacks;
    if (step(consent, [&] {
          if (cb.consent_shown) cb.consent_shown(consent->prompt.session_id);
        })) {
      {
        std::lock_guard lock(mutex);
        // The store may already hold a newer prompt that no sync has shown yet; the serial check
        // leaves that one in place. Expiry sends no answer callback.
        if (data.prompt_serial == consent->serial) data.prompt.reset();
      }
      destroy(consent);
    }
    step(file, nullptr);
    step(privacy, [&] {
      if (cb.privacy_shown) cb.privacy_shown(privacy->participant);
    });
    for (auto kind : {FeatureKind::recording, FeatureKind::sound}) {
      auto& open = features[static_cast<std::size_t>(kind)];
      step(open, [&] {
        if (cb.feature_shown) cb.feature_shown(kind, open->participant);
      });
    }
  }

  void consent_answer(int id) {
    if (!consent) return;
    std::optional<std::string> session;
    {
      std::lock_guard lock(mutex);
      // The answer is passed on only if the store still holds the question that was on screen. If
      // it was withdrawn or replaced in the meantime, the window closes and nothing is reported.
      if (data.prompt && data.prompt_serial == consent->serial) {
        session = data.prompt->session_id;
        data.prompt.reset();
      }
    }
    destroy(consent);
    if (session && options.callbacks.consent_answer) {
      // Allow control gives true, true; only see gives true, false; any other button gives false,
      // false.
      options.callbacks.consent_answer(*session, id == button::kAllowControl || id == button::kOnlySee,
                                       id == button::kAllowControl);
    }
  }

  void file_answer(int id) {
    if (!file) return;
    // Copied out, as destroy() empties `file` before the callback needs the key.
    const std::string key = file->key;
    {
      std::lock_guard lock(mutex);
      if (data.file_ask && data.file_ask->key == key) data.file_ask.reset();
      data.last_file_answered = key;
    }
    destroy(file);
    if (options.callbacks.file_answer) options.callbacks.file_answer(key, id == button::kSaveFile);
  }

  void privacy_answer(int id) {
    if (!privacy) return;
    const std::string participant = privacy->participant;
    {
      std::lock_guard lock(mutex);
      // The request itself stays in the store until the session changes it; this mark is what
      // stops sync_privacy from asking again.
      data.privacy_last_answered = participant;
    }
    destroy(privacy);
    if (options.callbacks.privacy_answer) options.callbacks.privacy_answer(participant, id == button::kAllowPrivacy);
  }

  void feature_answer(FeatureKind kind, int id) {
    auto& open = features[static_cast<std::size_t>(kind)];
    if (!open) return;
    const std::string participant = open->participant;
    {
      std::lock_guard lock(mutex);
      data.feature_last_answered[static_cast<std::size_t>(kind)] = participant;
    }
    destroy(open);
    if (options.callbacks.feature_answer) {
      options.callbacks.feature_answer(kind, participant, id == button::kAllowRecording || id == button::kAllowSound);
    }
  }

  void bar_button(int id) {
    const auto& cb = options.callbacks;
    switch (id) {
      case button::kEnd:
        if (cb.end_session) cb.end_session();
        break;
      case button::kStopAllowing: {
        std::string invited_by;
        {
          // Copied under the lock, which must not be held while the question is open: its event
          // loop goes on running syncs that take the same mutex.
          std::lock_guard lock(mutex);
          invited_by = data.invited_by;
        }
        if (invited_by.empty()) break;
        if (confirm_stop_allowing(invited_by) && cb.stop_allowing) cb.stop_allowing();
        break;
      }
      case button::kHideBar:
        fold.fold(last_texts.keys);
        // Already on the windows' thread, so the new fold shows at once without a queued call.
        sync();
        break;
      case button::kShowBar:
        fold.unfold();
        sync();
        break;
      case button::kStopRecording:
        if (cb.stop_feature) cb.stop_feature(FeatureKind::recording);
        break;
      case button::kStopSound:
        if (cb.stop_feature) cb.stop_feature(FeatureKind::sound);
        break;
      default: break;
    }
  }

  bool confirm_stop_allowing(const std::string& invited_by) {
    if (options.confirm_stop_allowing) return options.confirm_stop_allowing(invited_by);
    QMessageBox box(QMessageBox::Warning, "Velmarquin",
                    qs("Stop allowing " + invited_by + " to reach this computer?\n\nThis ends the session now, takes "
                       "this computer off " + invited_by + "'s devices and removes Velmarquin Unattended from it. To "
                       "allow them again, they would have to invite you again."),
                    QMessageBox::Yes | QMessageBox::No);
    // Pressing Enter keeps the permission, and any result but Yes counts as no.
    box.setDefaultButton(QMessageBox::No);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    register_own_window(&box);
    return box.exec() == QMessageBox::Yes;
  }

  // Reads the widgets directly, so it must run on the windows' thread; windows() sees to that.
  std::vector<WindowView> describe() {
    std::vector<WindowView> out;
    auto view = [](const char* role, QWidget* w) {
      WindowView v;
      v.role = role;
      v.window = static_cast<std::uint32_t>(w->winId());
      v.visible = w->isVisible();
      const QRect g = w->geometry();
      v.x = g.x(), v.y = g.y(), v.width = g.width(), v.height = g.height();
      v.title = w->windowTitle().toStdString();
      return v;
    };
    if (bar) {
      auto v = view("bar", bar);
      v.texts = {"Velmarquin session", bar->texts().display, bar->texts().status, bar->texts().hotkey};
      v.buttons = bar->buttons();
      out.push_back(std::move(v));
    }
    const std::pair<const char*, std::optional<Open>*> prompts[] = {
        {"consent", &consent}, {"file", &file}, {"privacy", &privacy}, {"recording", &features[0]}, {"sound", &features[1]}};
    for (const auto& [role, open] : prompts) {
      if (!*open) continue;
      auto v = view(role, (*open)->window);
      v.texts = {(*open)->window->content().text};
      v.buttons = (*open)->window->buttons();
      out.push_back(std::move(v));
    }
    for (auto* c : covers) {
      auto v = view("cover", c);
      v.texts.assign(c->texts().begin(), c->texts().end());
      out.push_back(std::move(v));
    }
    return out;
  }

  // The bar is tried first, then the prompts in their fixed order; the first that accepts the
  // press ends the search.
  bool press(int id) {
    if (bar && bar->press(id)) return true;
    for (auto* open : open_prompts()) {
      if (open->window->press(id)) return true;
    }
    return false;
  }

  // Runs f on the windows' thread and waits for its result; with no receiver it returns an empty
  // value (no windows, false). Calling it from the windows' thread would deadlock, so the
  // callbacks in options must not use windows() or press().
  template <class F>
  auto on_thread(F f) const -> decltype(f()) {
    decltype(f()) result{};
    QObject* r = receiver.load();
    if (!r) return result;
    QMetaObject::invokeMethod(r, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
  }
};

HelperWindows::HelperWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<HelperWindows> HelperWindows::start(HelperWindowsOptions options, std::string* why) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  std::promise<std::string> ready;
  auto answer = ready.get_future();
  // The thread keeps a raw pointer; the Impl stays at the same address when its unique_ptr is
  // moved into the HelperWindows below.
  impl->thread = std::thread([raw = impl.get(), ready = std::move(ready)]() mutable { raw->run(std::move(ready)); });
  const std::string failure = answer.get();
  if (!failure.empty()) {
    // run() has returned or is about to; the thread must be joined before the Impl it uses is
    // freed.
    impl->thread.join();
    if (why) *why = failure;
    return nullptr;
  }
  return std::unique_ptr<HelperWindows>(new HelperWindows(std::move(impl)));
}

// end() leads the event loop to quit, and the join waits until run() has taken the windows down.
// Must not happen on the windows' thread, which would then wait for itself.
HelperWindows::~HelperWindows() {
  end();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HelperWindows::show_participants(const std::vector<agent::Technician>& technicians,
                                      const std::vector<std::string>& controllers, bool killed) {
  impl_->change([&](UiData& d) { return store_participants(d, technicians, controllers, killed); });
}
void HelperWindows::show_prompt(const agent::Prompt& prompt) {
  impl_->change([&](UiData& d) { return store_prompt(d, prompt); });
}
void HelperWindows::show_not_shared() {
  impl_->change([](UiData& d) { return store_not_shared(d); });
}
void HelperWindows::show_capture_stopped(bool stopped) {
  impl_->change([stopped](UiData& d) { return store_capture_stopped(d, stopped); });
}
void HelperWindows::show_invited_by(const std::string& name) {
  impl_->change([&](UiData& d) { return store_invited_by(d, name); });
}
void HelperWindows::show_displays(const engine::DisplayState& displays) {
  impl_->change([&](UiData& d) { return store_displays(d, displays); });
}
void HelperWindows::show_previews(bool running) {
  impl_->change([&](UiData& d) { return store_previews(d, running); });
}
void HelperWindows::show_shared_windows(const std::vector<engine::DisplayId>& displays) {
  impl_->change([&](UiData& d) { return store_shared(d, displays); });
}
void HelperWindows::show_files(const engine::FileViewState& files) {
  impl_->change([&](UiData& d) { return store_files(d, files); });
}
void HelperWindows::show_privacy(const PrivacyUi& privacy) {
  impl_->change([&](UiData& d) { return store_privacy(d, privacy); });
}
void HelperWindows::show_feature(const FeatureUi& feature) {
  impl_->change([&](UiData& d) { return store_feature(d, feature); });
}
void HelperWindows::show_hotkey(std::optional<std::string> label) {
  impl_->change([&](UiData& d) {
    if (d.hotkey == label) return false;
    d.hotkey = std::move(label);
    return true;
  });
}
void HelperWindows::end() {
  // exchange returns the old value, so only the first call counts as a change; ending again from
  // the destructor is harmless.
  impl_->change([](UiData& d) { return !std::exchange(d.ended, true); });
}

UiData HelperWindows::data() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->data;
}

std::vector<WindowView> HelperWindows::windows() const {
  return impl_->on_thread([this] {
    // Syncs first, so the answer reflects everything stored so far even if the queued sync has not
    // run yet.
    impl_->sync();
    return impl_->describe();
  });
}

bool HelperWindows::press(int button_id) {
  return impl_->on_thread([this, button_id] { return impl_->press(button_id); });
}

}  // namespace vq::helper_ui
