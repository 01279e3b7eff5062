// The window classes of the helper's windows thread (Qt Widgets, painted with QPainter).
#pragma once

#include <QAbstractNativeEventFilter>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vq-helper-ui/helper_windows.hpp"
#include "vq-helper-ui/ui_model.hpp"

struct xcb_connection_t;

namespace vq::helper_ui {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// The property that carries a button's id (`button` of ui_model.hpp) on the bar's and the
// prompts' buttons.
inline constexpr char kButtonIdProperty[] = "vqButtonId";

// Makes the window native and adds it to our own windows (the session's injector never presses
// on them, and XTEST presses on them are dropped); removes it again when the window goes.
void register_own_window(QWidget* window);

// The session bar: a narrow orange strip at the top of the screen.
class BarWindow final : public QWidget {
 public:
  explicit BarWindow(std::function<void(int)> on_button);
  void apply(const BarTexts& texts, const BarLayout& layout, const QRect& work_area);
  const BarTexts& texts() const { return texts_; }
  bool folded() const { return folded_; }
  std::vector<WindowView::Button> buttons() const;
  bool press(int id);

 protected:
  void paintEvent(QPaintEvent*) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  // Where the texts end when each is shown whole (the title, the displays, the status and the
  // hotkey with their gaps), in the bar's fonts.
  static int texts_end_needed(const BarTexts& texts);

  std::function<void(int)> on_button_;
  std::map<int, QPushButton*> buttons_;
  BarTexts texts_;
  int texts_end_ = 0;
  bool folded_ = false;
};

// One question to the person: a text and its buttons; closing it answers like the refusing one.
class PromptWindow final : public QWidget {
 public:
  PromptWindow(PromptContent content, std::function<void(int)> on_answer);
  void set_accept_enabled(bool enabled);
  const PromptContent& content() const { return content_; }
  void place(const QRect& work_area);
  void close_silently();
  std::vector<WindowView::Button> buttons() const;
  bool press(int id);
  bool seen() const;  // mapped and exposed on the screen

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  PromptContent content_;
  std::function<void(int)> on_answer_;
  QLabel* label_ = nullptr;
  std::map<int, QPushButton*> buttons_;
  bool silent_ = false;
  bool answered_ = false;
};

// The privacy cover over one monitor.
class CoverWindow final : public QWidget {
 public:
  explicit CoverWindow(const QRect& area);
  void set_texts(std::array<std::string, 3> texts);
  const std::array<std::string, 3>& texts() const { return texts_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::array<std::string, 3> texts_;
};

// Stacks the covers right above the topmost window that is not ours, so that the desktop stays
// hidden while the bar and the prompts above them stay in sight.
void stack_covers(xcb_connection_t* connection, const std::vector<std::uint32_t>& covers,
                  const std::vector<std::uint32_t>& ours);

// Drops pointer presses on our windows that come from an XTEST device, before Qt sees them.
class InjectedPressFilter final : public QAbstractNativeEventFilter {
 public:
  // `injected_at`: for an X server that cannot name the device injected input comes from
  // (XWayland: the compositor injects it), whether a press on one of our windows (the X window)
  // came right after the session injected input, and is taken for the injection's.
  explicit InjectedPressFilter(xcb_connection_t* connection,
                               std::function<bool(std::uint32_t window)> injected_at = nullptr);
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;
  std::uint64_t dropped() const { return dropped_; }

 private:
  xcb_connection_t* connection_;
  std::function<bool(std::uint32_t)> injected_at_;
  std::uint8_t xi_opcode_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace vq::helper_ui
