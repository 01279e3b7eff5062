// A prompt: the question, its buttons (the accepting ones disabled until the prompt's clock
// allows them), and a close button that refuses.
#include <QCloseEvent>
#include <QWindow>

#include "windows.hpp"

namespace vq::helper_ui {

PromptWindow::PromptWindow(PromptContent content, std::function<void(int)> on_answer)
    : content_(std::move(content)), on_answer_(std::move(on_answer)) {
  // CustomizeWindowHint turns off the default title bar buttons, leaving the close button that is
  // named here. closeEvent() turns that button into a refusal.
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::CustomizeWindowHint |
                 Qt::WindowCloseButtonHint);
  // Showing the prompt does not take the keyboard focus from the window the person is typing in.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle("Velmarquin");
  setFixedSize(460, 160);
  label_ = new QLabel(qs(content_.text), this);
  // Names and file names in the text are shown literally; Qt would otherwise detect markup in
  // them.
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(true);
  label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label_->setGeometry(16, 16, 420, 56);
  int x = 16;
  for (const auto& spec : content_.buttons) {
    auto* b = new QPushButton(qs(spec.caption), this);
    // No keyboard answers: only a press of the person's pointer answers.
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoDefault(false);
    b->setGeometry(x, 80, 120, 30);
    // Accepting buttons start disabled and wait for set_accept_enabled(), while refusing works at
    // once.
    b->setEnabled(!spec.accept);
    b->setProperty(kButtonIdProperty, spec.id);
    connect(b, &QPushButton::clicked, this, [this, id = spec.id] {
      if (answered_) return;
      // Set before the callback, so that a close made from inside it does not send a second answer
      // through closeEvent().
      answered_ = true;
      on_answer_(id);
    });
    buttons_[spec.id] = b;
    x += 132;
  }
}

void PromptWindow::set_accept_enabled(bool enabled) {
  for (const auto& spec : content_.buttons) {
    if (spec.accept) buttons_[spec.id]->setEnabled(enabled);
  }
}

void PromptWindow::place(const QRect& work_area) {
  // Centred horizontally: in a work area 1920 wide starting at 0, the 460 wide window lands at x =
  // 730.
  move(work_area.left() + (work_area.width() - width()) / 2, work_area.top() + 160);
}

// Closes without answering, for a prompt that is no longer wanted. silent_ must be set before
// close(), which runs closeEvent().
void PromptWindow::close_silently() {
  silent_ = true;
  close();
}

std::vector<WindowView::Button> PromptWindow::buttons() const {
  std::vector<WindowView::Button> out;
  for (const auto& spec : content_.buttons) {
    const QPushButton* b = buttons_.at(spec.id);
    out.push_back({spec.id, b->text().toStdString(), b->isEnabled(), b->isVisible()});
  }
  return out;
}

// Goes through click(), so the handler's single-answer rule holds here too. True means the button
// existed and was enabled, not that an answer was sent.
bool PromptWindow::press(int id) {
  auto it = buttons_.find(id);
  if (it == buttons_.end() || !it->second->isEnabled()) return false;
  it->second->click();
  return true;
}

// The window handle is null until the native window exists, so it is checked before it is asked
// about exposure.
bool PromptWindow::seen() const { return isVisible() && windowHandle() && windowHandle()->isExposed(); }

void PromptWindow::closeEvent(QCloseEvent* e) {
  if (!silent_ && !answered_) {
    answered_ = true;
    on_answer_(content_.refuse_id);
  }
  e->accept();
}

}  // namespace vq::helper_ui
