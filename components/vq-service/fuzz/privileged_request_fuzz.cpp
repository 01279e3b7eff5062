// Feeds untrusted bytes to the privileged part's parser of requests (and to the network part's
// parser of its answers): a datagram is either refused or exactly the encoding of what it was
// read as, and a file name read is always one path component.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "privileged_request.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  using namespace vq::service;
  if (const auto request = decode_privileged_request(bytes); request.ok()) {
    const auto again = encode_privileged_request(*request);
    require(again.size() == size && std::equal(again.begin(), again.end(), bytes.begin()));
    if (const auto* create = std::get_if<privileged::CreateFile>(&*request)) require(is_single_component(create->name));
  }
  if (const auto answer = decode_privileged_answer(bytes); answer.ok()) {
    const auto again = encode_privileged_answer(*answer);
    require(again.size() == size && std::equal(again.begin(), again.end(), bytes.begin()));
  }
  return 0;
}
