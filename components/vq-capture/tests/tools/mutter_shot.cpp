// Saves what a GNOME (Mutter) Wayland desktop shows, as the screen cast of a remote-desktop
// session sees it: one PNG per display, named <prefix>-<display id>.png. For the tests and the
// demo, to look at a person's headless monitors. Run inside the desktop's session bus.
// Usage: vq-mutter-shot <prefix>
// Prints one line per file written; exits 1 when a display gives no picture within 10 s.
#include <QImage>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "vq-capture/cursor.hpp"
#include "vq-capture/mutter_capture.hpp"
#include "vq-capture/mutter_session.hpp"

namespace {

using Grabber = std::unique_ptr<vq::media::ScreenGrabber>;

// Waits for the grabber's first picture and writes it; every display's stream is started before
// the first wait, so that they all come up at once.
bool save_display(vq::media::ScreenGrabber& grabber, uint32_t id, const std::string& file,
                  std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  while (steady_clock::now() < deadline) {
    if (!grabber.started()) {
      const auto started = grabber.start();
      if (!started.ok()) {
        std::fprintf(stderr, "vq-mutter-shot: display %u: %s failed\n", id, started.error().call.c_str());
        return false;
      }
      if (started.value() != vq::media::ScreenGrabber::Start::Started) continue;
    }
    vq::media::PointerTracker pointer;
    const auto got = grabber.acquire(milliseconds(200), pointer, false);
    if (!got.ok() || !got.value().new_picture) continue;
    const auto view = grabber.image();
    const QImage image(view.data, int(view.width), int(view.height), qsizetype(view.stride),
                       QImage::Format_RGB32);
    if (!image.save(QString::fromStdString(file), "PNG")) {
      std::fprintf(stderr, "vq-mutter-shot: cannot write %s\n", file.c_str());
      return false;
    }
    std::printf("%s %ux%u\n", file.c_str(), view.width, view.height);
    return true;
  }
  std::fprintf(stderr, "vq-mutter-shot: display %u gave no picture\n", id);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vq-mutter-shot <prefix>\n");
    return 2;
  }
  auto opened = vq::media::MutterSession::open();
  if (!opened.ok()) {
    std::fprintf(stderr, "vq-mutter-shot: %s\n", opened.error().c_str());
    return 1;
  }
  const auto session = opened.value();
  const auto displays = session->displays();
  if (displays.empty()) {
    std::fprintf(stderr, "vq-mutter-shot: no displays\n");
    return 1;
  }
  std::vector<Grabber> grabbers;
  for (const auto& display : displays) {
    grabbers.push_back(vq::media::mutter_screen_grabber(session, display.id));
    (void)grabbers.back()->start();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool all = true;
  for (size_t i = 0; i < displays.size(); ++i) {
    const auto file = std::string(argv[1]) + "-" + std::to_string(displays[i].id) + ".png";
    all = save_display(*grabbers[i], displays[i].id, file, deadline) && all;
  }
  return all ? 0 : 1;
}
