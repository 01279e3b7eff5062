/*
 * Shows file pickers and message boxes and opens addresses and folders on the desktop, from
 * whichever thread asks. Each public method wraps its Qt work in a lambda and gives it to
 * on_main(), with the value to return if the main loop has ended. Callers on other threads block
 * until the work is done or the loop ends, sharing loop_mutex and loop_changed with the loop's
 * owner.
 */
#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "shell_impl.hpp"
#include "vq-core/dialog_close_flag.hpp"

namespace vq::shell {

namespace {

std::optional<std::string> chosen(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}

// Runs `work` on the main thread: directly when already there, else posted while
// the caller waits for its result. Once the main loop has ended nothing runs there
// any more: the call gets `refused` instead, also when it was waiting already.
template <typename Work, typename Result = decltype(std::declval<Work&>()())>
Result on_main(Shell::Impl& impl, Work work, Result refused) {
  // Posting from the main thread and then waiting would deadlock, since the task could never
  // start.
  if (impl.on_main_thread()) return work();
  struct Call {
    std::optional<Result> value;
    bool abandoned = false;
  };
  // Shared with the posted task, which may run after this function has returned.
  auto call = std::make_shared<Call>();
  // Held from the loop_ended check until wait() releases it, so the task cannot get past its first
  // lock before the caller is waiting.
  std::unique_lock lock(impl.loop_mutex);
  if (impl.loop_ended) return refused;
  impl.post([&impl, &work, call] {
    {
      std::lock_guard guard(impl.loop_mutex);
      // `work` lives in the caller's frame, so it must not be touched after this flag is set.
      if (call->abandoned) return;  // the caller has gone with its refusal
    }
    // Run without the lock: a dialog can stay open for long, and other threads need the mutex
    // meanwhile.
    Result value = work();
    {
      std::lock_guard guard(impl.loop_mutex);
      call->value = std::move(value);
    }
    impl.loop_changed.notify_all();
  });
  impl.loop_changed.wait(lock, [&] { return call->value.has_value() || impl.loop_ended; });
  // A finished result wins even if the loop has ended too.
  if (call->value) return std::move(*call->value);
  call->abandoned = true;
  return refused;
}

// Modal to its owner's window only, so that the other windows (the indicator's End
// above all) stay usable while it is open.
std::optional<std::string> pick(QWidget* owner, QFileDialog::FileMode mode) {
  QFileDialog dialog(owner);
  dialog.setFileMode(mode);
  if (mode == QFileDialog::Directory) dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setWindowModality(Qt::WindowModal);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return chosen(files.front());
}

}  // namespace

// The owner is looked up inside the lambda, so find() runs on the main thread.
std::optional<std::string> Shell::pick_folder(std::string_view owner) {
  return on_main(
      *impl_, [&] { return pick(impl_->find(owner), QFileDialog::Directory); }, std::optional<std::string>());
}

std::optional<std::string> Shell::pick_existing_file(std::string_view owner) {
  return on_main(
      *impl_, [&] { return pick(impl_->find(owner), QFileDialog::ExistingFile); }, std::optional<std::string>());
}

DialogResult Shell::task_dialog(std::string_view owner, std::string_view title, std::string_view text,
                                const core::DialogCloseFlag& close) {
  return on_main(*impl_, [&] {
    // The request may have come while this task was still queued; then no box appears.
    if (close.close_requested()) return DialogResult::closed;
    QMessageBox box(QMessageBox::Information, QString::fromUtf8(title.data(), qsizetype(title.size())),
                    QString::fromUtf8(text.data(), qsizetype(text.size())), QMessageBox::Ok,
                    impl_->find(owner));
    // Markup in the text is shown as typed, not rendered.
    box.setTextFormat(Qt::PlainText);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    bool closed = false;
    QTimer poll;
    // The timer fires inside the event loop of exec(), so a close request is noticed after about
    // 100 ms.
    QObject::connect(&poll, &QTimer::timeout, &box, [&] {
      if (close.close_requested()) {
        closed = true;
        box.reject();
      }
    });
    poll.start(100);
    // Shown before exec(), which blocks, so that raising and activating act on a visible window.
    box.show();
    box.raise();
    box.activateWindow();
    const int answer = box.exec();
    // A requested close counts as closed whatever exec() returned.
    return !closed && answer == QMessageBox::Ok ? DialogResult::accepted : DialogResult::closed;
  }, DialogResult::closed);
}

bool Shell::open_external(std::string_view url) {
  const QUrl address(QString::fromUtf8(url.data(), qsizetype(url.size())), QUrl::StrictMode);
  if (!address.isValid() || address.scheme() != QLatin1String("https") || address.host().isEmpty()) return false;
  return on_main(*impl_, [&] { return QDesktopServices::openUrl(address); }, false);
}

bool Shell::open_folder(std::string_view path) {
  const QString folder = QString::fromUtf8(path.data(), qsizetype(path.size()));
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return false;
  return on_main(*impl_, [&] { return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }, false);
}

}  // namespace vq::shell
