// Channel routing under garbage: a driver with one connected technician receives arbitrary
// datagrams from the technician's address and arbitrary data-channel messages on every label.
// Input layout: chunks of [selector][length][bytes]; selector 0-13 picks a channel label (even:
// binary, odd: text), any other value sends the bytes as one raw datagram. Limits are checked
// after every input.
#include <cstdlib>

#include "answerer.hpp"

namespace {

using namespace vq::transport;
using namespace vq::transport::testing;

const char* kLabels[] = {"pointer", "input", "control", "clipboard", "files", "previews", "cursor"};

// Kept to the end of the process and never destroyed: the stack's global state may be gone by the
// time static objects are.
Rig& rig() {
  static Rig* r = nullptr;
  if (!r || !r->driver->find_peer("tech-1") || !r->driver->find_peer("tech-1")->connected) {
    delete r;
    r = new Rig();
    r->technician("tech-1", "10.77.0.2");
    r->connect("tech-1");
  }
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig& r = rig();
  auto& tech = *r.peers["tech-1"];
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    std::uint8_t selector = data[pos];
    std::size_t len = std::min<std::size_t>(data[pos + 1] * 16u, size - pos - 2);
    Bytes bytes(data + pos + 2, data + pos + 2 + len);
    pos += 2 + len;
    if (selector < 14) {
      if (tech.sctp) (void)tech.send(kLabels[selector / 2], bytes, selector % 2 == 0);
    } else {
      r.driver->route_datagram({std::move(bytes), tech.theirs, r.clock->now()});
    }
    r.step();
  }
  r.step();
  for (const auto& d : r.input_items)
    if (auto* x = std::get_if<input_inbox::Data>(&d); x && x->bytes.size() > 256) std::abort();
  for (const auto& c : r.clipboard_items)
    if (c.bytes.size() > 32'832) std::abort();
  for (const auto& f : r.file_items)
    if (auto* x = std::get_if<file_inbox::Data>(&f); x && x->bytes.size() > 32'832) std::abort();
  r.input_items.clear();
  r.clipboard_items.clear();
  r.file_items.clear();
  r.seen.clear();
  return 0;
}
