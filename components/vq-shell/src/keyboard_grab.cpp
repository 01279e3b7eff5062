#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

#include "shell_impl.hpp"

namespace vq::shell {

namespace {

// Offers the key events of the app's windows to the key filter. Events reach a window
// first and its focus widget next: only the widget's are looked at, once each.
class KeyFilterObject final : public QObject {
 public:
  explicit KeyFilterObject(Shell::Impl& impl) : impl_(impl) {}

  bool eventFilter(QObject* target, QEvent* event) override {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    auto* widget = qobject_cast<QWidget*>(target);
    if (!widget || !impl_.key_filter) return false;
    auto* window = qobject_cast<AppWindow*>(widget->window());
    if (!window) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    KeyEvent k;
    k.keysym = key->nativeVirtualKey();
    k.keycode = key->nativeScanCode();
    k.down = event->type() == QEvent::KeyPress;
    k.alt = key->modifiers().testFlag(Qt::AltModifier);
    k.ctrl = key->modifiers().testFlag(Qt::ControlModifier);
    k.repeat = key->isAutoRepeat();
    return impl_.key_filter(window->label(), k);
  }

 private:
  Shell::Impl& impl_;
};

}  // namespace

void Shell::set_key_filter(KeyFilter filter) {
  impl_->key_filter = std::move(filter);
  if (impl_->key_filter && !impl_->key_filter_object) {
    impl_->key_filter_object = std::make_unique<KeyFilterObject>(*impl_);
    impl_->app->installEventFilter(impl_->key_filter_object.get());
  }
}

bool Shell::set_keyboard_grab(std::string_view label, bool on) {
  auto* w = impl_->find(label);
  if (!w) return false;
  QWindow* window = w->windowHandle();
  if (!window) return false;
  return window->setKeyboardGrabEnabled(on) || !on;
}

}  // namespace vq::shell
