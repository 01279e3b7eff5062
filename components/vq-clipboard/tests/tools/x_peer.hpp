// Another X client for the clipboard tests, written apart from the code under test: it takes
// the CLIPBOARD selection and serves items (whole, or with INCR above a size it is given), and
// pastes what the owner offers, taking INCR pieces as they come. Each side says whether a
// transfer went in pieces.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq::clipboard::testing {

using Bytes = std::vector<std::uint8_t>;

class PeerOwner {
 public:
  // Takes the selection with items keyed by target name ("UTF8_STRING", "image/png", ...) and
  // serves them on a thread of its own; items over `incr_above` bytes go with INCR.
  PeerOwner(const std::string& display, std::map<std::string, Bytes> items, std::size_t incr_above = 256 * 1024);
  ~PeerOwner();
  PeerOwner(const PeerOwner&) = delete;
  PeerOwner& operator=(const PeerOwner&) = delete;

  // True once it took the selection, until another client takes it.
  bool owning() const { return owning_.load(); }
  // Items sent completely, and of them those sent with INCR.
  int served() const { return served_.load(); }
  int served_in_pieces() const { return served_in_pieces_.load(); }

 private:
  void run();
  struct State;
  State* s_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, owning_{false};
  std::atomic<int> served_{0}, served_in_pieces_{0};
};

struct Pasted {
  bool ok = false;       // the owner answered with data
  std::string type;      // the type of that data
  Bytes data;
  bool in_pieces = false;  // it came with INCR
};

// Asks the owner of CLIPBOARD for `target` from a connection of its own.
Pasted paste(const std::string& display, const std::string& target,
             std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
// The names the owner lists for TARGETS (empty when none or no owner).
std::vector<std::string> paste_targets(const std::string& display);

}  // namespace vq::clipboard::testing
