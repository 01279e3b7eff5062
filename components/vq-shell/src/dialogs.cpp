#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <future>

#include "shell_impl.hpp"
#include "vq-core/dialog_close_flag.hpp"

namespace vq::shell {

namespace {

// Runs `work` on the main thread: directly when already there, else posted while
// the caller waits for its result.
template <typename Work>
auto on_main(Shell::Impl& impl, Work work) -> decltype(work()) {
  if (impl.on_main_thread()) return work();
  std::promise<decltype(work())> result;
  auto answer = result.get_future();
  impl.post([&] { result.set_value(work()); });
  return answer.get();
}

std::optional<std::string> chosen(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}

}  // namespace

std::optional<std::string> Shell::pick_folder(std::string_view owner) {
  return on_main(*impl_, [&] {
    return chosen(QFileDialog::getExistingDirectory(impl_->find(owner), QString(), QString(),
                                                    QFileDialog::ShowDirsOnly));
  });
}

std::optional<std::string> Shell::pick_existing_file(std::string_view owner) {
  return on_main(*impl_, [&] { return chosen(QFileDialog::getOpenFileName(impl_->find(owner))); });
}

DialogResult Shell::task_dialog(std::string_view owner, std::string_view title, std::string_view text,
                                const core::DialogCloseFlag& close) {
  return on_main(*impl_, [&] {
    if (close.close_requested()) return DialogResult::closed;
    QMessageBox box(QMessageBox::Information, QString::fromUtf8(title.data(), qsizetype(title.size())),
                    QString::fromUtf8(text.data(), qsizetype(text.size())), QMessageBox::Ok,
                    impl_->find(owner));
    box.setTextFormat(Qt::PlainText);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    bool closed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &box, [&] {
      if (close.close_requested()) {
        closed = true;
        box.reject();
      }
    });
    poll.start(100);
    box.show();
    box.raise();
    box.activateWindow();
    const int answer = box.exec();
    return !closed && answer == QMessageBox::Ok ? DialogResult::accepted : DialogResult::closed;
  });
}

bool Shell::open_external(std::string_view url) {
  const QUrl address(QString::fromUtf8(url.data(), qsizetype(url.size())), QUrl::StrictMode);
  if (!address.isValid() || address.scheme() != QLatin1String("https") || address.host().isEmpty()) return false;
  return on_main(*impl_, [&] { return QDesktopServices::openUrl(address); });
}

bool Shell::open_folder(std::string_view path) {
  const QString folder = QString::fromUtf8(path.data(), qsizetype(path.size()));
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return false;
  return on_main(*impl_, [&] { return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); });
}

}  // namespace vq::shell
