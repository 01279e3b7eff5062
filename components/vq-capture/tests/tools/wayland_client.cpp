// A Wayland client for the tests and benchmarks of sessions on a Wayland desktop: a full-screen
// window that paints test pictures, reports the input it receives, and copies and pastes
// through the desktop's clipboard. Run with QT_QPA_PLATFORM=wayland. It prints
// {"type":"ready","width":W,"height":H} once its window is shown, then reads one command a line
// (with --paint-once, each picture is painted once; see paint_now):
//   pattern                 four quadrants: red, green (top), blue, white (bottom)
//   fill X Y W H RRGGBB     one rectangle in one colour
//   copy-text TEXT          puts the text on the clipboard       -> {"type":"copied"}
//   copy-image FILE         puts the PNG file on the clipboard as image/png -> {"type":"copied"}
//   paste                   -> {"type":"pasted","text"} or {"type":"pasted","png":<base64>} or {"type":"pasted"}
// Painting answers {"type":"painted","at":<ms since the epoch>} once the picture went to the
// compositor. Input is reported as it comes:
//   {"type":"motion","x","y","at"}  {"type":"button","button","down","x","y","at"}
//   {"type":"key","keycode","text","down","at"}
// (`keycode`: the evdev key code; positions: in the window, which covers its monitor).
#include <QApplication>
#include <QWidget>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWheelEvent>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

double now_ms() {
  using namespace std::chrono;
  return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += char(ch);
    } else if (ch < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += char(ch);
    }
  }
  return out + "\"";
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class Canvas final : public QWidget {
 public:
  Canvas() {
    picture_.fill(Qt::black);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
  }

  void pattern() {
    ensure_size();
    QPainter p(&picture_);
    const int w = picture_.width(), h = picture_.height();
    p.fillRect(0, 0, w / 2, h / 2, QColor(0xff, 0, 0));
    p.fillRect(w / 2, 0, w - w / 2, h / 2, QColor(0, 0xff, 0));
    p.fillRect(0, h / 2, w / 2, h - h / 2, QColor(0, 0, 0xff));
    p.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, QColor(0xff, 0xff, 0xff));
    paint_now();
  }

  void fill(int x, int y, int w, int h, QRgb rgb) {
    ensure_size();
    QPainter(&picture_).fillRect(x, y, w, h, QColor(rgb));
    paint_now();
  }

  bool shown_ = false;
  bool paint_once_ = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.drawImage(0, 0, picture_);
  }
  void resizeEvent(QResizeEvent*) override {
    ensure_size();
    // Ready once full screen: the compositor first shows the window at its own size.
    if (!shown_ && screen() && size() == screen()->geometry().size()) {
      shown_ = true;
      say("{\"type\":\"ready\",\"width\":" + std::to_string(width()) + ",\"height\":" + std::to_string(height()) + "}");
    }
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    say("{\"type\":\"motion\",\"x\":" + std::to_string(int(e->position().x())) + ",\"y\":" +
        std::to_string(int(e->position().y())) + ",\"at\":" + std::to_string(now_ms()) + "}");
  }
  void mousePressEvent(QMouseEvent* e) override { button(e, true); }
  void mouseReleaseEvent(QMouseEvent* e) override { button(e, false); }
  void wheelEvent(QWheelEvent* e) override {
    say("{\"type\":\"wheel\",\"dx\":" + std::to_string(e->angleDelta().x()) + ",\"dy\":" +
        std::to_string(e->angleDelta().y()) + ",\"at\":" + std::to_string(now_ms()) + "}");
  }
  void keyPressEvent(QKeyEvent* e) override { key(e, true); }
  void keyReleaseEvent(QKeyEvent* e) override { key(e, false); }

 private:
  void button(QMouseEvent* e, bool down) {
    int b = 0;
    switch (e->button()) {
      case Qt::LeftButton: b = 1; break;
      case Qt::MiddleButton: b = 2; break;
      case Qt::RightButton: b = 3; break;
      default: b = 0;
    }
    say("{\"type\":\"button\",\"button\":" + std::to_string(b) + ",\"down\":" + (down ? "true" : "false") +
        ",\"x\":" + std::to_string(int(e->position().x())) + ",\"y\":" + std::to_string(int(e->position().y())) +
        ",\"at\":" + std::to_string(now_ms()) + "}");
  }
  void key(QKeyEvent* e, bool down) {
    // Wayland key codes are XKB's: evdev + 8.
    const int code = int(e->nativeScanCode()) - 8;
    say("{\"type\":\"key\",\"keycode\":" + std::to_string(code) + ",\"text\":" + json_text(e->text().toStdString()) +
        ",\"down\":" + (down ? "true" : "false") + ",\"at\":" + std::to_string(now_ms()) + "}");
  }
  void ensure_size() {
    if (picture_.size() == size() || width() <= 0) return;
    QImage bigger(size(), QImage::Format_RGB32);
    bigger.fill(Qt::black);
    QPainter(&bigger).drawImage(0, 0, picture_);
    picture_ = bigger;
  }
  void paint_now() {
    // Paints and commits at once; the compositor has the picture when this returns. Once more a
    // little later unless painting once: on a loaded machine a picture that follows another
    // closely sometimes never reaches the desktop's screen cast, and nothing else would bring it
    // there. A benchmark paints once, so that each change makes as many frames as on X11.
    repaint();
    if (!paint_once_) QTimer::singleShot(200, this, [this] { repaint(); });
    say("{\"type\":\"painted\",\"at\":" + std::to_string(now_ms()) + "}");
  }

  QImage picture_{1, 1, QImage::Format_RGB32};
};

void command(Canvas& canvas, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "pattern") {
    canvas.pattern();
  } else if (verb == "fill") {
    int x = 0, y = 0, w = 0, h = 0;
    std::string hex;
    in >> x >> y >> w >> h >> hex;
    canvas.fill(x, y, w, h, QRgb(std::stoul(hex.empty() ? "0" : hex, nullptr, 16)));
  } else if (verb == "copy-text") {
    std::string text;
    std::getline(in >> std::ws, text);
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    say("{\"type\":\"copied\"}");
  } else if (verb == "copy-image") {
    std::string file;
    in >> file;
    QFile source(QString::fromStdString(file));
    if (!source.open(QIODevice::ReadOnly)) return say("{\"type\":\"error\",\"message\":\"cannot read " + file + "\"}");
    // Offered as image/png, as programs that copy pictures do.
    auto* data = new QMimeData;
    data->setData("image/png", source.readAll());
    QGuiApplication::clipboard()->setMimeData(data);
    say("{\"type\":\"copied\"}");
  } else if (verb == "paste") {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data && data->hasImage()) {
      QByteArray png;
      QBuffer buffer(&png);
      buffer.open(QIODevice::WriteOnly);
      qvariant_cast<QImage>(data->imageData()).save(&buffer, "PNG");
      return say("{\"type\":\"pasted\",\"png\":\"" + png.toBase64().toStdString() + "\"}");
    }
    if (data && data->hasText()) return say("{\"type\":\"pasted\",\"text\":" + json_text(data->text().toStdString()) + "}");
    say("{\"type\":\"pasted\"}");
  } else if (!verb.empty()) {
    say("{\"type\":\"error\",\"message\":\"unknown command\"}");
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Canvas canvas;
  canvas.paint_once_ = app.arguments().contains("--paint-once");
  canvas.showFullScreen();
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      QCoreApplication::quit();
      return;
    }
    pending.append(buf, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      command(canvas, line);
    }
  });
  return app.exec();
}
