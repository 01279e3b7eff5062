// The session bar and its owner-drawn buttons.
#include <QCloseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "windows.hpp"

namespace vq::helper_ui {

namespace {

const QColor kBar(0xC2, 0x41, 0x0C);
const QColor kEndRed(0xC6, 0x28, 0x28);
const QColor kLight(0xF4, 0xF6, 0xFA);
const QColor kDark(0x16, 0x18, 0x1D);

QFont bar_font(bool semibold) {
  QFont f("Segoe UI");
  f.setPixelSize(13);
  f.setWeight(semibold ? QFont::DemiBold : QFont::Normal);
  return f;
}

class BarButtonWidget final : public QPushButton {
 public:
  BarButtonWidget(int id, const QString& caption, QWidget* parent) : QPushButton(caption, parent), id_(id) {
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(caption);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), kBar);
    const bool tab = id_ == button::kShowBar;
    const bool end = id_ == button::kEnd;
    if (!tab) {
      p.setPen(QPen(Qt::white, 1));
      p.setBrush(end ? kEndRed : kLight);
      p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
    p.setPen(tab || end ? Qt::white : kDark);
    p.setFont(bar_font(tab));
    const QRect r = rect().translated(0, isDown() ? 1 : 0);
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, tab ? QString::fromUtf8("\u25BE") : text());
  }

 private:
  int id_;
};

}  // namespace

BarWindow::BarWindow(std::function<void(int)> on_button) : on_button_(std::move(on_button)) {
  // Placed and stacked by us alone (above the privacy covers too), never given the focus.
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                 Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle("Velmarquin");
  setAutoFillBackground(false);
  const std::pair<int, const char*> all[] = {{button::kEnd, "End"},
                                             {button::kStopAllowing, "Stop allowing\u2026"},
                                             {button::kStopRecording, "Stop recording"},
                                             {button::kStopSound, "Stop sound"},
                                             {button::kHideBar, "Hide bar"},
                                             {button::kShowBar, "Show the Velmarquin bar"}};
  for (const auto& [id, caption] : all) {
    auto* b = new BarButtonWidget(id, QString::fromUtf8(caption), this);
    b->setProperty(kButtonIdProperty, id);
    b->hide();
    connect(b, &QPushButton::clicked, this, [this, id = id] { on_button_(id); });
    buttons_[id] = b;
  }
}

namespace {

const QString kTitle = QStringLiteral("Velmarquin session");
constexpr int kTextsLeft = 31;  // after the dot
constexpr int kGap = 10;
constexpr int kScreenMargin = 6;

}  // namespace

int BarWindow::texts_end_needed(const BarTexts& texts) {
  const QFontMetrics semibold(bar_font(true)), regular(bar_font(false));
  int x = kTextsLeft + semibold.horizontalAdvance(kTitle);
  if (!texts.display.empty()) x += kGap + semibold.horizontalAdvance(qs(texts.display));
  x += kGap;
  if (!texts.status.empty()) x += regular.horizontalAdvance(qs(texts.status)) + kGap;
  if (!texts.hotkey.empty()) x += regular.horizontalAdvance(qs(texts.hotkey)) + kGap;
  return x + kGap;
}

void BarWindow::apply(const BarTexts& texts, const BarLayout& layout, const QRect& work_area) {
  texts_ = texts;
  folded_ = layout.buttons.size() == 1 && layout.buttons.front().id == button::kShowBar;
  // Open, the bar widens to show its texts whole, up to the screen's width less a margin each
  // side (beyond that the status is cut with an ellipsis); the buttons keep their places from
  // the right edge.
  // On a screen narrower than the bar (a small screen, or a large scale of the desktop) it takes
  // the screen's width less the margins, and its texts give way (cut with an ellipsis), never its
  // buttons: at the least the dot and the buttons show whole.
  int grow = 0;
  if (!folded_) {
    const int room = work_area.width() - 2 * kScreenMargin;
    const int most = std::max(layout.width, room);
    grow = std::clamp(texts_end_needed(texts) - layout.texts_end, 0, most - layout.width);
    if (layout.width > room) grow = std::max(room - layout.width, kTextsLeft - layout.texts_end);
  }
  texts_end_ = layout.texts_end + grow;
  const int width = layout.width + grow;
  const QRect wanted(work_area.left() + (work_area.width() - width) / 2, work_area.top() + kScreenMargin, width,
                     layout.height);
  if (geometry() != wanted) setGeometry(wanted);
  for (auto& [id, b] : buttons_) {
    auto it = std::find_if(layout.buttons.begin(), layout.buttons.end(), [id = id](const auto& x) { return x.id == id; });
    if (it == layout.buttons.end()) {
      b->hide();
      continue;
    }
    if (folded_) {
      b->setGeometry(0, 0, layout.width, layout.height);
    } else {
      b->setGeometry(it->x + grow, 8, it->width, 28);
    }
    b->show();
  }
  update();
}

std::vector<WindowView::Button> BarWindow::buttons() const {
  std::vector<WindowView::Button> out;
  for (const auto& [id, b] : buttons_) out.push_back({id, b->text().toStdString(), b->isEnabled(), b->isVisible()});
  return out;
}

bool BarWindow::press(int id) {
  auto it = buttons_.find(id);
  if (it == buttons_.end() || !it->second->isVisible() || !it->second->isEnabled()) return false;
  it->second->click();
  return true;
}

void BarWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), kBar);
  if (folded_) return;
  p.setPen(Qt::white);
  p.setBrush(Qt::white);
  p.drawEllipse(QRect(12, 17, 10, 10));
  const QFont semibold = bar_font(true), regular = bar_font(false);
  const int h = height();
  p.setFont(semibold);
  // In a bar narrowed to its screen the texts end before the buttons: each is cut to what is left.
  const QFontMetrics bold(semibold);
  const int end = texts_end_ - kGap;
  const QString title = bold.elidedText(kTitle, Qt::ElideRight, std::max(0, end - kTextsLeft));
  const int title_width = bold.horizontalAdvance(title);
  p.drawText(QRect(kTextsLeft, 0, title_width + 1, h), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, title);
  int x = kTextsLeft + title_width;
  if (!texts_.display.empty() && end - x - kGap > 0) {
    const QString display = bold.elidedText(qs(texts_.display), Qt::ElideRight, end - x - kGap);
    const int w = bold.horizontalAdvance(display);
    p.drawText(QRect(x + kGap, 0, w + 1, h), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, display);
    x += kGap + w;
  }
  p.setFont(regular);
  const QFontMetrics m(regular);
  int right = end;
  if (!texts_.hotkey.empty() && right - x - kGap > 0) {
    const QString hotkey = m.elidedText(qs(texts_.hotkey), Qt::ElideRight, right - x - kGap);
    const int w = m.horizontalAdvance(hotkey);
    p.drawText(QRect(right - w, 0, w + 1, h), Qt::AlignVCenter | Qt::AlignRight | Qt::TextSingleLine, hotkey);
    right -= w + kGap;
  }
  const int left = x + kGap;
  if (right > left && !texts_.status.empty()) {
    const QString status = m.elidedText(qs(texts_.status), Qt::ElideRight, right - left);
    p.drawText(QRect(left, 0, right - left, h), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, status);
  }
}

void BarWindow::closeEvent(QCloseEvent* e) { e->ignore(); }

}  // namespace vq::helper_ui
