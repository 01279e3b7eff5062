// Byte-level helpers for H.264 Annex-B access units and AV1 temporal units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vq::media {

// Walks the NAL units of an Annex-B byte stream: the bytes after each 00 00 01 up to the
// next one or the end, trailing zero bytes removed (a unit may come out empty).
class NalIterator {
 public:
  explicit NalIterator(std::span<const uint8_t> data);
  std::optional<std::span<const uint8_t>> next();

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool more_ = false;
};

// The last sequence and picture parameter sets seen (whole NAL units, no start code).
struct ParameterSets {
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
};

void remember_parameter_sets(ParameterSets& sets, std::span<const uint8_t> data);
// Puts the last SPS and PPS in front of an IDR access unit that lacks either.
std::vector<uint8_t> add_parameter_sets(ParameterSets& sets, std::vector<uint8_t> unit);
bool has_idr_slice(std::span<const uint8_t> data);
// True when the temporal unit holds a sequence header OBU (so it starts a new sequence).
bool av1_has_sequence_header(std::span<const uint8_t> data);

}  // namespace vq::media
