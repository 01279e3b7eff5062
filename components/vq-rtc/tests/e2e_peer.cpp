// The offering peer of the browser tests: one UDP socket bound to the given address, one session,
// and JSON lines with the test script on stdin/stdout. This driver owns the socket and the clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "vq-rtc/session.hpp"

using namespace vq::rtc;
using json = nlohmann::json;

namespace {

void emit(const json& j) {
  std::cout << j.dump() << "\n";
  std::cout.flush();
}

std::string hex_fp(const DtlsFingerprint& fp) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < fp.bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i + 1 < fp.bytes.size() ? "%02X:" : "%02X", fp.bytes[i]);
    s += b;
  }
  return s;
}

// Test payload: byte i of a message of n bytes.
std::uint8_t pattern(std::size_t i, std::size_t n) { return static_cast<std::uint8_t>((i * 31 + n) & 0xFF); }

bool matches_pattern(const Bytes& b) {
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b[i] != pattern(i, b.size())) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bind_ip = argc > 1 ? argv[1] : "127.0.0.1";
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, bind_ip.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    emit({{"type", "error"}, {"text", std::string("bind: ") + std::strerror(errno)}});
    return 1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const SocketAddr local = *SocketAddr::parse_ip(bind_ip, ntohs(sa.sin_port));

  auto created = Session::create(SessionConfig{}, Clock::now());
  if (!created) {
    emit({{"type", "error"}, {"text", created.error().text}});
    return 1;
  }
  auto session = std::move(created).value();
  session->add_local_candidate(*Candidate::host(local));
  session->add_media(MediaKind::Video, "screen", "screen");
  session->add_media(MediaKind::Audio, "sound", "sound");
  // The channel set of the product, in its order.
  struct Spec {
    const char* label;
    bool ordered;
    std::optional<std::uint32_t> rexmit;
  };
  const Spec specs[] = {{"pointer", false, 0u}, {"input", true, {}},    {"control", true, {}},  {"clipboard", true, {}},
                        {"files", true, {}},    {"previews", false, 0u}, {"cursor", true, {}}};
  for (const auto& s : specs) {
    ChannelConfig c;
    c.label = s.label;
    c.ordered = s.ordered;
    c.max_retransmits = s.rexmit;
    (void)session->add_channel(c);
  }
  auto offer = session->create_offer();
  if (!offer) {
    emit({{"type", "error"}, {"text", "no offer"}});
    return 1;
  }
  emit({{"type", "offer"}, {"sdp", offer->sdp}, {"local_fp", hex_fp(session->local_fingerprint())}});
  std::optional<Offer> pending = offer;

  std::map<std::string, std::uint16_t> by_label;
  std::map<std::uint16_t, std::string> labels;
  std::string stdin_buf;
  bool running = true;
  while (running) {
    // Drain the session.
    Instant next{};
    for (;;) {
      auto out = session->poll_output();
      if (auto* d = std::get_if<Datagram>(&out)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(d->destination.port);
        std::memcpy(&to.sin_addr, d->destination.ip.data(), 4);
        sendto(fd, d->bytes.data(), d->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      } else if (auto* t = std::get_if<Timeout>(&out)) {
        next = t->at;
        break;
      } else if (auto* e = std::get_if<Error>(&out)) {
        emit({{"type", "error"}, {"text", e->text}});
      } else if (auto* ev = std::get_if<Event>(&out)) {
        std::visit(
            [&](auto&& x) {
              using T = std::decay_t<decltype(x)>;
              if constexpr (std::is_same_v<T, Connected>) {
                emit({{"type", "connected"},
                      {"local_fp", hex_fp(session->local_fingerprint())},
                      {"remote_fp", session->remote_fingerprint() ? hex_fp(*session->remote_fingerprint()) : ""}});
              } else if constexpr (std::is_same_v<T, IceStateChanged>) {
                emit({{"type", "ice"}, {"state", static_cast<int>(x.state)}});
              } else if constexpr (std::is_same_v<T, ChannelOpened>) {
                by_label[x.config.label] = x.id;
                labels[x.id] = x.config.label;
                emit({{"type", "open"}, {"id", x.id}, {"label", x.config.label}});
              } else if constexpr (std::is_same_v<T, ChannelMessage>) {
                emit({{"type", "message"},
                      {"label", labels[x.id]},
                      {"binary", x.binary},
                      {"size", x.bytes.size()},
                      {"intact", matches_pattern(x.bytes)}});
              } else if constexpr (std::is_same_v<T, ChannelClosed>) {
                emit({{"type", "closed"}, {"label", labels[x.id]}});
              } else if constexpr (std::is_same_v<T, KeyFrameRequested>) {
                emit({{"type", "keyframe-request"}, {"mid", x.mid}});
              }
            },
            *ev);
      }
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    if (wait < 0) wait = 0;
    if (wait > 1000) wait = 1000;
    pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    poll(fds, 2, static_cast<int>(wait));
    const Instant now = Clock::now();
    if (fds[0].revents & POLLIN) {
      std::uint8_t buf[65536];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) {
        Datagram d;
        std::memcpy(d.source.ip.data(), &from.sin_addr, 4);
        d.source.port = ntohs(from.sin_port);
        d.destination = local;
        d.bytes.assign(buf, buf + n);
        if (session->accepts(d)) session->handle_receive(now, d);
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[65536];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) break;
      stdin_buf.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = stdin_buf.find('\n')) != std::string::npos) {
        const auto line = stdin_buf.substr(0, nl);
        stdin_buf.erase(0, nl + 1);
        const auto cmd = json::parse(line, nullptr, false);
        if (cmd.is_discarded()) continue;
        const std::string type = cmd.value("type", "");
        if (type == "answer" && pending) {
          auto parsed = parse_sdp(cmd.value("sdp", ""));
          if (!parsed) {
            emit({{"type", "error"}, {"text", "bad answer: " + parsed.error().text}});
            continue;
          }
          auto r = session->accept_answer(*pending, *parsed);
          pending.reset();
          if (!r) emit({{"type", "error"}, {"text", "answer refused: " + r.error().text}});
        } else if (type == "candidate") {
          auto c = parse_candidate(cmd.value("candidate", ""));
          if (c) session->add_remote_candidate(*c);
        } else if (type == "send") {
          const std::size_t size = cmd.value("size", 0);
          Bytes b(size);
          const bool binary = cmd.value("binary", true);
          for (std::size_t i = 0; i < size; ++i) b[i] = binary ? pattern(i, size) : static_cast<std::uint8_t>('a' + i % 26);
          auto r = session->channel_send(by_label[cmd.value("label", "")], binary, b);
          if (!r) emit({{"type", "error"}, {"text", "send: " + r.error().text}});
        } else if (type == "close") {
          session->close_channel(by_label[cmd.value("label", "")]);
        } else if (type == "quit") {
          session->disconnect();
          running = false;
        }
      }
    }
    session->handle_timeout(Clock::now());
  }
  // Last datagrams (close_notify).
  for (;;) {
    auto out = session->poll_output();
    auto* d = std::get_if<Datagram>(&out);
    if (!d) break;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(d->destination.port);
    std::memcpy(&to.sin_addr, d->destination.ip.data(), 4);
    sendto(fd, d->bytes.data(), d->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
  return 0;
}
