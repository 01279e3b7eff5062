/*
 * Splits H.264 Annex-B data into NAL units and walks AV1 OBU headers, to recognise key frames and
 * keep parameter sets with IDR pictures. The H.264 helpers all read through NalIterator, which
 * finds units by their start codes. The caller owns the ParameterSets, so sets seen in one unit
 * can be put before a later one.
 */
#include "vq-encode/bitstream.hpp"

namespace vq::media {

namespace {

constexpr uint8_t kIdr = 5, kSps = 7, kPps = 8;

size_t find_start_code(std::span<const uint8_t> d, size_t from) {
  for (size_t i = from; i + 3 <= d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
  return d.size();
}

}  // namespace

NalIterator::NalIterator(std::span<const uint8_t> data) : data_(data) {
  if (data.size() < 3) return;
  const size_t at = find_start_code(data, 0);
  if (at < data.size()) {
    more_ = true;
    pos_ = at + 3;
  }
}

// A unit ends at the next three-byte start code, less trailing zeros, which also removes the first
// zero of a four-byte code: 00 00 01 67 AA 00 00 00 01 68 yields 67 AA, then 68. Adjacent start
// codes give an empty span, so callers check before reading the first byte.
std::optional<std::span<const uint8_t>> NalIterator::next() {
  if (!more_) return std::nullopt;
  const size_t start = pos_;
  size_t end = data_.size();
  more_ = false;
  if (start + 3 <= data_.size()) {
    const size_t at = find_start_code(data_, start);
    if (at < data_.size()) {
      end = at;
      more_ = true;
      pos_ = at + 3;
    }
  }
  while (end > start && data_[end - 1] == 0) --end;
  return data_.subspan(start, end - start);
}

void remember_parameter_sets(ParameterSets& sets, std::span<const uint8_t> data) {
  NalIterator it(data);
  while (auto nal = it.next()) {
    if (nal->empty()) continue;
    const uint8_t type = (*nal)[0] & 0x1F;
    if (type == kSps) sets.sps.assign(nal->begin(), nal->end());
    if (type == kPps) sets.pps.assign(nal->begin(), nal->end());
  }
}

std::vector<uint8_t> add_parameter_sets(ParameterSets& sets, std::vector<uint8_t> unit) {
  bool sps = false, pps = false, idr = false;
  NalIterator it(unit);
  while (auto nal = it.next()) {
    if (nal->empty()) continue;
    const uint8_t type = (*nal)[0] & 0x1F;
    sps |= type == kSps;
    pps |= type == kPps;
    idr |= type == kIdr;
  }
  remember_parameter_sets(sets, unit);
  // An IDR unit carrying just one of the two sets still gets both in front, so that one appears
  // twice.
  if ((sps && pps) || !idr || sets.sps.empty() || sets.pps.empty()) return unit;
  static constexpr uint8_t kStart[] = {0, 0, 0, 1};
  std::vector<uint8_t> out;
  out.reserve(8 + sets.sps.size() + sets.pps.size() + unit.size());
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), sets.sps.begin(), sets.sps.end());
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), sets.pps.begin(), sets.pps.end());
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

bool has_idr_slice(std::span<const uint8_t> data) {
  NalIterator it(data);
  while (auto nal = it.next())
    if (!nal->empty() && ((*nal)[0] & 0x1F) == kIdr) return true;
  return false;
}

bool av1_has_sequence_header(std::span<const uint8_t> data) {
  size_t pos = 0;
  while (pos < data.size()) {
    const uint8_t b = data[pos];
    // Bits 3 to 6 hold the OBU type, and 1 is a sequence header: 0x0A matches, while 0x12, a
    // temporal delimiter, does not.
    if ((b & 0x78) == 8) return true;
    size_t header = 1;
    if ((b & 4) && data.size() - pos > 1) header = 2;
    // Without a size field the OBU runs to the end of the data, so nothing follows it.
    if (!(b & 2)) return false;
    pos += header;
    const size_t avail = data.size() - pos;
    const size_t limit = avail < 8 ? avail : 8;
    uint64_t size = 0;
    size_t used = 0;
    bool ended = false;
    while (used < limit) {
      const uint8_t byte = data[pos + used];
      // LEB128, low seven bits first: 0x96 0x01 gives 22 + 128 = 150.
      size |= uint64_t(byte & 0x7F) << (7 * used);
      ++used;
      if (!(byte & 0x80)) {
        ended = true;
        break;
      }
    }
    if (!ended) return false;
    // Compared with what remains, so a huge size cannot overflow pos.
    if (size > avail - used) return false;
    pos += used + size;
  }
  return false;
}

}  // namespace vq::media
