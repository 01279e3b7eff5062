#include "press_control.hpp"

#include <QAbstractButton>
#include <QApplication>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "vq-core/printable_text.hpp"
#include "windows.hpp"

namespace vq::helper_ui {

namespace {

constexpr std::size_t kLongestLine = 256;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "press <id>" with a positive decimal id; none for anything else.
std::optional<int> pressed_id(std::string_view line) {
  constexpr std::string_view kPress = "press ";
  if (!line.starts_with(kPress)) return std::nullopt;
  const std::string_view digits = line.substr(kPress.size());
  int id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || id <= 0) return std::nullopt;
  return id;
}

// The button with this id on a window the person sees; `disabled` tells whether one was seen
// that cannot be pressed now.
QAbstractButton* shown_button(int id, bool& disabled) {
  disabled = false;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    for (QAbstractButton* b : top->findChildren<QAbstractButton*>()) {
      const QVariant v = b->property(kButtonIdProperty);
      if (!v.isValid() || v.toInt() != id || !b->isVisible()) continue;
      if (b->isEnabled()) return b;
      disabled = true;
    }
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<PressControl> PressControl::from_environment() {
  const std::string path = env("VQ_HELPER_CONTROL");
  if (path.empty()) return nullptr;
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (reader < 0 || ::fstat(reader, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    std::fprintf(stderr, "vq-helper: VQ_HELPER_CONTROL names no FIFO that opens: %s\n", path.c_str());
    if (reader >= 0) ::close(reader);
    return nullptr;
  }
  // Opened through our reading end, so that it is the very same FIFO.
  const std::string self = "/proc/self/fd/" + std::to_string(reader);
  const int writer = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer < 0) {
    std::fprintf(stderr, "vq-helper: the control FIFO does not open for writing: %s\n", std::strerror(errno));
    ::close(reader);
    return nullptr;
  }
  return std::unique_ptr<PressControl>(new PressControl(reader, writer, env("VQ_HELPER_CONTROL_LOG")));
}

PressControl::PressControl(int reader, int writer, std::string log_path)
    : reader_(reader), writer_(writer), log_path_(std::move(log_path)), notifier_(reader, QSocketNotifier::Read) {
  QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { readable(); });
}

void PressControl::readable() {
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(reader_.get(), chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // drained (EAGAIN); with our own writer open the FIFO never ends
  }
  // Each line leaves the buffer before it runs: a press may run a nested event loop (a question
  // box) that comes back here for the lines after it.
  for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
    const std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    run(line);
  }
  if (buffer_.size() > kLongestLine) {
    const std::string line = std::exchange(buffer_, {});
    run(line);
  }
}

void PressControl::run(std::string_view line) {
  const auto id = pressed_id(line);
  if (!id) {
    std::string shown;
    core::keep_printable_text(shown, core::first_characters(line, kLongestLine));
    log("bad " + shown);
    return;
  }
  bool disabled = false;
  QAbstractButton* b = shown_button(*id, disabled);
  const std::string number = std::to_string(*id);
  if (!b) {
    log((disabled ? "disabled " : "absent ") + number);
    return;
  }
  // Logged first: the press may open a question that waits for its own answer.
  log("pressed " + number);
  b->click();  // the very path of the person's click
}

void PressControl::log(const std::string& line) const {
  if (log_path_.empty()) return;
  core::UniqueFd fd(::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  const std::string text = line + "\n";
  if (fd.get() < 0 || !core::write_all(fd.get(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {
    std::fprintf(stderr, "vq-helper: the control log cannot be written: %s\n", log_path_.c_str());
  }
}

}  // namespace vq::helper_ui
