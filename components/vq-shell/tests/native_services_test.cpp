// The shell's native services without a display (Qt's offscreen platform): the
// main thread's loop with posts from other threads, task dialogs, file pickers and
// desktop notifications (against a stand-in notification service on a private bus).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <tuple>
#include <thread>
#include <vector>

#include "vq-core/dialog_close_flag.hpp"
#include "vq-shell/shell.hpp"

namespace vq_shell_test {
const vq::shell::EmbeddedContent& content();
}

namespace vq::shell {
namespace {

// One shell per process: Qt WebEngine starts once. It ends before the process
// does, as in a program, not among the static destructors.
std::unique_ptr<Shell> instance;

class ShellEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { instance.reset(); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

Shell& shell() {
  if (instance) return *instance;
  instance = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);  // no page runs here
    static int argc = 1;
    static char name[] = "vq-shell-native-tests";
    static char* argv[] = {name, nullptr};
    AppContext context;
    context.app_name = "vq-shell-native-tests";
    context.content = &vq_shell_test::content();
    std::string error;
    auto s = Shell::create(argc, argv, std::move(context), &error);
    EXPECT_NE(s, nullptr) << error;
    return s;
  }();
  return *instance;
}

// While alive, answers every modal dialog of type T that is up, on the main thread.
// It keeps answering until the dialog is gone: an answer given while the dialog is
// still being shown, before its loop runs, would otherwise be lost.
template <typename T>
class Answer {
 public:
  explicit Answer(std::function<void(T&)> act) {
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [act] {
      auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
      if (dialog && dialog->isVisible()) act(*dialog);
    });
    timer_.start(20);
  }

 private:
  QTimer timer_;
};

// The strips of a frame window: its child windows (the frame window itself has no parent).
std::vector<QWidget*> strips_titled(const QString& title) {
  std::vector<QWidget*> out;
  for (auto* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == title && w->parentWidget() != nullptr) out.push_back(w);
  return out;
}

std::vector<QRect> shown_rects(const std::vector<QWidget*>& strips) {
  std::vector<QRect> out;
  for (auto* w : strips)
    if (w->isVisible()) out.push_back(w->geometry());
  std::sort(out.begin(), out.end(), [](const QRect& a, const QRect& b) {
    return std::tuple(a.y(), a.x(), a.width()) < std::tuple(b.y(), b.x(), b.width());
  });
  return out;
}

// On a Wayland desktop whose compositor gives an X window every click over its whole rectangle,
// a frame is four strips along its edges that follow its place and visibility, and the frame's
// own window is never shown; elsewhere a frame is one shaped window.
TEST(FrameWindow, FourStripsOnAWaylandDesktopOneShapedWindowElsewhere) {
  Shell& s = shell();
  WindowOptions o;
  o.page = "index.html";
  o.overlay = true;
  o.frame_width = 4;
  o.frame_color = "#c2410c";
  o.always_on_top = true;
  o.visible = false;
  o.focused = false;

  o.label = o.title = "frame-x11";
  ASSERT_TRUE(s.create_window(o));
  EXPECT_TRUE(strips_titled("frame-x11").empty());

  setenv("WAYLAND_DISPLAY", "vq-test-wayland", 1);
  o.label = o.title = "frame-wayland";
  ASSERT_TRUE(s.create_window(o));
  unsetenv("WAYLAND_DISPLAY");
  const auto strips = strips_titled("frame-wayland");
  ASSERT_EQ(strips.size(), 4u);
  for (auto* w : strips) EXPECT_EQ(w->palette().color(QPalette::Window), QColor(0xc2, 0x41, 0x0c));

  ASSERT_TRUE(s.set_bounds("frame-wayland", Rect{100, 50, 400, 300}));
  EXPECT_TRUE(shown_rects(strips).empty()) << "hidden until shown";
  ASSERT_TRUE(s.show("frame-wayland"));
  const std::vector<QRect> placed{QRect(100, 50, 400, 4), QRect(100, 54, 4, 292), QRect(496, 54, 4, 292),
                                  QRect(100, 346, 400, 4)};
  EXPECT_EQ(shown_rects(strips), placed);
  ASSERT_TRUE(s.set_position("frame-wayland", 1380, 50));
  ASSERT_TRUE(s.set_size("frame-wayland", 1024, 768));
  const std::vector<QRect> moved{QRect(1380, 50, 1024, 4), QRect(1380, 54, 4, 760), QRect(2400, 54, 4, 760),
                                 QRect(1380, 814, 1024, 4)};
  EXPECT_EQ(shown_rects(strips), moved);
  for (auto* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == "frame-wayland" && w->parentWidget() == nullptr) {
      EXPECT_FALSE(w->isVisible()) << "the frame's own window";
    }
  }

  ASSERT_TRUE(s.hide("frame-wayland"));
  EXPECT_TRUE(shown_rects(strips).empty());
  EXPECT_TRUE(s.close("frame-wayland"));
  EXPECT_TRUE(s.close("frame-x11"));
}

TEST(EventLoop, RunsPostsFromOtherThreadsOnTheMainThreadUntilExit) {
  Shell& s = shell();
  const auto main_id = std::this_thread::get_id();
  std::atomic<int> ran{0}, elsewhere{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        s.post([&] {
          ++ran;
          if (std::this_thread::get_id() != main_id) ++elsewhere;
        });
      }
    });
  }
  std::thread closer([&] {
    for (auto& t : threads) t.join();
    s.exit(5);
  });
  EXPECT_EQ(s.run(), 5);
  closer.join();
  EXPECT_EQ(ran.load(), 400);
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(TaskDialog, ClosesWhenAnotherThreadAsks) {
  Shell& s = shell();
  core::DialogCloseFlag flag;
  bool on_top = false;
  Qt::TextFormat format = Qt::AutoText;
  {
    Answer<QMessageBox> answer([&](QMessageBox& box) {
      on_top = box.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
      format = box.textFormat();
      std::thread([&] { flag.request_close(); }).join();
    });
    EXPECT_EQ(s.task_dialog("", "Velmarquin", "<b>not markup</b>", flag), DialogResult::closed);
  }
  EXPECT_TRUE(on_top);
  EXPECT_EQ(format, Qt::PlainText);
  // Already asked to close: not shown at all.
  EXPECT_EQ(s.task_dialog("", "Velmarquin", "late", flag), DialogResult::closed);
}

TEST(TaskDialog, AnsweredFromAWorkerThread) {
  Shell& s = shell();
  core::DialogCloseFlag flag;
  Answer<QMessageBox> answer([](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); });
  DialogResult result = DialogResult::closed;
  std::thread worker([&] {
    result = s.task_dialog("", "Velmarquin", "press OK", flag);
    s.exit(0);
  });
  EXPECT_EQ(s.run(), 0);
  worker.join();
  EXPECT_EQ(result, DialogResult::accepted);
}

TEST(FilePickers, ChosenPathOrNothing) {
  Shell& s = shell();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath("notes.txt");
  std::ofstream(file.toStdString()) << "x";

  {
    Answer<QFileDialog> answer([&](QFileDialog& d) {
      EXPECT_EQ(d.fileMode(), QFileDialog::Directory);
      EXPECT_EQ(d.windowModality(), Qt::WindowModal);
      d.setDirectory(dir.path());
      QMetaObject::invokeMethod(&d, "accept", Qt::QueuedConnection);
    });
    EXPECT_EQ(s.pick_folder(""), QDir(dir.path()).absolutePath().toStdString());
  }
  {
    Answer<QFileDialog> answer([](QFileDialog& d) { d.close(); });
    EXPECT_EQ(s.pick_folder(""), std::nullopt);
  }
  {
    Answer<QFileDialog> answer([&](QFileDialog& d) {
      EXPECT_EQ(d.fileMode(), QFileDialog::ExistingFile);
      // Modal to its own window only: the other windows (the indicator's End) stay usable.
      EXPECT_EQ(d.windowModality(), Qt::WindowModal);
      // What a person types into the name field.
      if (auto* name = d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(file);
      QMetaObject::invokeMethod(&d, "accept", Qt::QueuedConnection);
    });
    EXPECT_EQ(s.pick_existing_file(""), file.toStdString());
  }
  {
    Answer<QFileDialog> answer([](QFileDialog& d) { d.close(); });
    EXPECT_EQ(s.pick_existing_file(""), std::nullopt);
  }
}

// After the main loop has ended, calls from other threads that need the main thread are
// refused at once, also one that was already waiting when the loop ended; such a call
// does not run later when a loop runs again.
TEST(EventLoop, CallsFromOtherThreadsAreRefusedOnceTheLoopHasEnded) {
  Shell& s = shell();
  std::future<std::optional<std::string>> waiting;
  s.post([&] {
    QCoreApplication::exit(3);
    waiting = std::async(std::launch::async, [&] { return s.pick_folder(""); });
    // Long enough for the worker's call to be queued behind this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  EXPECT_EQ(s.run(), 3);
  int dialogs = 0;
  Answer<QFileDialog> close_any([&](QFileDialog& d) {
    ++dialogs;
    d.close();
  });
  const bool returned = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a call waiting when the loop ended never returned";

  // After the loop: refused without waiting.
  auto late = std::async(std::launch::async, [&] {
    core::DialogCloseFlag flag;
    return std::tuple(s.pick_existing_file(""), s.task_dialog("", "Velmarquin", "late", flag),
                      s.open_folder(QDir::tempPath().toStdString()));
  });
  ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(late.get(), std::tuple(std::optional<std::string>(), DialogResult::closed, false));

  // A later loop does not run the abandoned call.
  s.post([&] { s.exit(0); });
  EXPECT_EQ(s.run(), 0);
  if (returned) {
    EXPECT_EQ(waiting.get(), std::nullopt);
  }
  EXPECT_EQ(dialogs, 0);
}

// A stand-in for the desktop's notification service.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  QStringList seen;
 public Q_SLOTS:
  uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    seen = {app, summary, body};
    return 7;
  }
};

// A private session bus for this process.
class PrivateBus {
 public:
  PrivateBus() {
    FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out) return;
    char line[512];
    if (fgets(line, sizeof line, out)) address_ = std::string(line, strcspn(line, "\n"));
    if (fgets(line, sizeof line, out)) pid_ = std::atoi(line);
    pclose(out);
    if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  bool up() const { return !address_.empty() && pid_ > 0; }

 private:
  std::string address_;
  int pid_ = 0;
};

TEST(Notifications, ThroughTheSessionServiceWithTheBodyEscaped) {
  PrivateBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  Shell& s = shell();

  // No service yet: the failure is reported.
  auto failed = s.notify("Velmarquin", "nobody listens");
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->empty());

  // The service runs on its own connection and thread, as a desktop's would.
  FakeNotifications fake;
  std::atomic<bool> ready{false};
  QThread service_thread;
  fake.moveToThread(&service_thread);
  service_thread.start();
  QMetaObject::invokeMethod(&fake, [&] {
    auto connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notifications");
    connection.registerService("org.freedesktop.Notifications");
    connection.registerObject("/org/freedesktop/Notifications", &fake, QDBusConnection::ExportAllSlots);
    ready = true;
  });
  while (!ready) std::this_thread::yield();

  EXPECT_EQ(s.notify("Files & folders", "<b>3 files</b> from Ana & Ben"), std::nullopt);
  QMetaObject::invokeMethod(&fake, [] { QDBusConnection::disconnectFromBus("fake-notifications"); },
                            Qt::BlockingQueuedConnection);
  service_thread.quit();
  service_thread.wait();
  EXPECT_EQ(fake.seen, (QStringList{"vq-shell-native-tests", "Files & folders",
                                    "&lt;b&gt;3 files&lt;/b&gt; from Ana &amp; Ben"}));
}

}  // namespace
}  // namespace vq::shell

#include "native_services_test.moc"
