// The privacy cover: an opaque dark window over one monitor that says why the screen is hidden
// and how to get it back. Pointer and keys pass through it to the desktop beneath.
#include <QPainter>
#include <QTextOption>

#include <xcb/xcb.h>

#include <cstdlib>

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
  // Outside the window manager's control, so that nothing of the desktop is stacked above it but
  // the bar and the prompts (stack_covers_below).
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

namespace vq::helper_ui {

void stack_covers(xcb_connection_t* c, const std::vector<std::uint32_t>& covers, const std::vector<std::uint32_t>& ours) {
  if (!c || covers.empty()) return;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // The child of the root that holds each of our windows (the window manager's frame round it).
  auto top_of = [&](xcb_window_t w) {
    for (int depth = 0; depth < 8; ++depth) {
      auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
      if (!tree) return xcb_window_t(0);
      const xcb_window_t parent = tree->parent;
      free(tree);
      if (parent == root || parent == 0) return w;
      w = parent;
    }
    return xcb_window_t(0);
  };
  std::vector<xcb_window_t> mine(covers.begin(), covers.end());
  for (auto w : ours) {
    if (auto f = top_of(w)) mine.push_back(f);
  }
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  xcb_window_t highest = 0;  // the topmost window that is not ours
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    if (std::find(mine.begin(), mine.end(), children[i]) == mine.end()) highest = children[i];
  }
  free(tree);
  for (auto cover : covers) {
    if (highest) {
      const std::uint32_t values[] = {highest, XCB_STACK_MODE_ABOVE};
      xcb_configure_window(c, cover, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
      highest = cover;
    }
  }
  xcb_flush(c);
}

}  // namespace vq::helper_ui
