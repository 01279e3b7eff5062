// The privacy cover: an opaque dark window over one monitor that says why the screen is hidden
// and how to get it back. Pointer and keys pass through it to the desktop beneath.
#include <QPainter>
#include <QTextOption>

#include <algorithm>

#include "windows.hpp"

namespace vq::helper_ui {

namespace {

QFont cover_font(int pixels, QFont::Weight weight) {
  QFont f("Segoe UI");
  f.setPixelSize(pixels);
  f.setWeight(weight);
  return f;
}

}  // namespace

CoverWindow::CoverWindow(const QRect& area) {
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                 Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setWindowTitle("Velmarquin privacy screen");
  setGeometry(area);
}

void CoverWindow::set_texts(std::array<std::string, 3> texts) {
  if (texts == texts_) return;
  texts_ = std::move(texts);
  update();
}

void CoverWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0x16, 0x18, 0x1D));
  const int column = std::min(width() - 64, 760);
  if (column <= 0) return;
  const QFont fonts[3] = {cover_font(28, QFont::DemiBold), cover_font(18, QFont::Normal), cover_font(18, QFont::Normal)};
  const QColor colours[3] = {Qt::white, QColor(0xD0, 0xD4, 0xDC), QColor(0xD0, 0xD4, 0xDC)};
  QRect blocks[3];
  int total = 0;
  const int flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
  for (int i = 0; i < 3; ++i) {
    blocks[i] = QFontMetrics(fonts[i]).boundingRect(QRect(0, 0, column, 100000), flags, qs(texts_[i]));
    total += blocks[i].height() + (i ? 16 : 0);
  }
  int y = (height() - total) / 2;
  const int x = (width() - column) / 2;
  for (int i = 0; i < 3; ++i) {
    p.setFont(fonts[i]);
    p.setPen(colours[i]);
    p.drawText(QRect(x, y, column, blocks[i].height()), flags, qs(texts_[i]));
    y += blocks[i].height() + 16;
  }
}

}  // namespace vq::helper_ui
