/*
 * Translates between typed requests or answers and the bytes of one datagram, in both directions.
 * An encoder writes version and kind, then the fields, and its decoder must read them back in the
 * same order. Decoding reads every field without checking each one, because the reader remembers
 * if it ran out of bytes; one check at the end then refuses a message that was too short or too
 * long for its kind. Names are tested only after that, when the layout is known to be right.
 */
#include "privileged_request.hpp"

namespace vq::service {

namespace {

// Reads the fields of one datagram in order; any read past its end marks it truncated.
class Reader {
 public:
  // Only a view is kept, so the bytes must outlive the reader.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t byte() {
    if (at_ + 1 > bytes_.size()) {
      // The flag is never cleared. Reads past the end give 0 and do not advance, so a decoder can
      // go on and have the whole message refused in finished.
      short_ = true;
      return 0;
    }
    return bytes_[at_++];
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    // The lowest byte comes first: 2c 01 00 00 is 44 + 256 = 300.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return v;
  }
  std::string text() {
    const std::size_t n = byte();
    // A length of 5 with only 3 bytes left marks the message truncated and yields an empty text,
    // not the 3 bytes.
    if (short_ || at_ + n > bytes_.size()) {
      short_ = true;
      return {};
    }
    std::string out(reinterpret_cast<const char*>(bytes_.data() + at_), n);
    at_ += n;
    return out;
  }
  bool truncated() const { return short_; }
  bool trailing() const { return !short_ && at_ != bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool short_ = false;
};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  // The cut keeps the size within the single length byte written next; a size of 256 would be
  // stored as 0.
  if (text.size() > kPrivilegedNameMax) text = text.substr(0, kPrivilegedNameMax);
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// A range test that relies on the kinds being numbered without gaps: 0 and 8 are refused. A kind
// added after helper_ended needs the upper end moved as well.
bool known_kind(std::uint8_t kind) {
  return kind >= static_cast<std::uint8_t>(PrivilegedKind::start_helper) &&
         kind <= static_cast<std::uint8_t>(PrivilegedKind::helper_ended);
}

// The start of both messages: the size, the version and a known kind.
Result<PrivilegedKind, RequestFault> read_header(Reader& in, std::size_t size) {
  if (size > kPrivilegedMessageMax) return err(RequestFault::too_long);
  const std::uint8_t version = in.byte();
  if (in.truncated()) return err(RequestFault::truncated);
  // The version is judged before the kind, so a message of another version is reported as such,
  // whatever its second byte holds.
  if (version != kPrivilegedVersion) return err(RequestFault::version);
  const std::uint8_t kind = in.byte();
  if (in.truncated()) return err(RequestFault::truncated);
  if (!known_kind(kind)) return err(RequestFault::kind);
  return static_cast<PrivilegedKind>(kind);
}

// The end of a decoding: truncated or trailing bytes refuse what was read.
template <typename T>
Result<T, RequestFault> finished(const Reader& in, T value) {
  // Nothing read from a truncated message may be used, as missing fields were filled with zeros.
  if (in.truncated()) return err(RequestFault::truncated);
  if (in.trailing()) return err(RequestFault::trailing);
  return value;
}

}  // namespace

std::string_view request_fault_word(RequestFault fault) {
  switch (fault) {
    case RequestFault::too_long: return "too_long";
    case RequestFault::version: return "version";
    case RequestFault::kind: return "kind";
    case RequestFault::truncated: return "truncated";
    case RequestFault::trailing: return "trailing";
    case RequestFault::name: break;
  }
  return "name";
}

bool is_single_component(std::string_view name) {
  // The limit counts bytes, not characters, so a name in a multi-byte encoding reaches it sooner.
  if (name.empty() || name.size() > kPrivilegedNameMax || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

PrivilegedKind privileged_kind(const PrivilegedRequest& request) {
  // Works only while the variant lists its types in the order of the enum: CreateFile has index 2
  // and so kind 3. Reordering either one alone would send wrong kinds.
  return static_cast<PrivilegedKind>(request.index() + 1);
}

Result<PrivilegedRequest, RequestFault> decode_privileged_request(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  const auto header = read_header(in, bytes.size());
  if (!header.ok()) return err(header.error());
  const PrivilegedKind kind = *header;
  switch (kind) {
    case PrivilegedKind::start_helper: return finished<PrivilegedRequest>(in, privileged::StartHelper{});
    case PrivilegedKind::stop_helper: {
      const auto pid = in.u32();
      return finished<PrivilegedRequest>(in, privileged::StopHelper{pid});
    }
    case PrivilegedKind::create_file: {
      const auto handle = in.u32();
      auto name = in.text();
      auto done = finished<PrivilegedRequest>(in, privileged::CreateFile{handle, name});
      // A broken layout is reported ahead of a bad name, because a truncated text comes back empty
      // and would fail this test as well.
      if (done.ok() && !is_single_component(name)) return err(RequestFault::name);
      return done;
    }
    case PrivilegedKind::finish_file: {
      const auto handle = in.u32();
      return finished<PrivilegedRequest>(in, privileged::FinishFile{handle});
    }
    case PrivilegedKind::abort_file: {
      const auto handle = in.u32();
      return finished<PrivilegedRequest>(in, privileged::AbortFile{handle});
    }
    case PrivilegedKind::helper_ended: {
      const auto pid = in.u32();
      return finished<PrivilegedRequest>(in, privileged::HelperEnded{pid});
    }
    case PrivilegedKind::withdraw: break;
  }
  // Only withdraw gets here: read_header let no unknown kind through, and the other cases have
  // returned.
  return finished<PrivilegedRequest>(in, privileged::Withdraw{});
}

std::vector<std::uint8_t> encode_privileged_request(const PrivilegedRequest& request) {
  // The kinds without fields end here, as 2 bytes; one with a pid or handle alone has 6.
  std::vector<std::uint8_t> out{kPrivilegedVersion, static_cast<std::uint8_t>(privileged_kind(request))};
  if (const auto* stop = std::get_if<privileged::StopHelper>(&request)) put_u32(out, stop->pid);
  if (const auto* create = std::get_if<privileged::CreateFile>(&request)) {
    put_u32(out, create->handle);
    put_text(out, create->name);
  }
  if (const auto* finish = std::get_if<privileged::FinishFile>(&request)) put_u32(out, finish->handle);
  if (const auto* abort = std::get_if<privileged::AbortFile>(&request)) put_u32(out, abort->handle);
  if (const auto* ended = std::get_if<privileged::HelperEnded>(&request)) put_u32(out, ended->pid);
  return out;
}

Result<PrivilegedAnswer, RequestFault> decode_privileged_answer(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  const auto header = read_header(in, bytes.size());
  if (!header.ok()) return err(header.error());
  const PrivilegedKind kind = *header;
  PrivilegedAnswer answer;
  answer.kind = kind;
  const std::uint8_t status = in.byte();
  answer.value = in.u32();
  answer.name = in.text();
  // Checked before the cast, so an accepted answer holds one of the named statuses. An unknown
  // status is reported as a kind fault, unless the message is also truncated, which finished then
  // reports.
  if (!in.truncated() && status > static_cast<std::uint8_t>(PrivilegedStatus::disk_full)) return err(RequestFault::kind);
  answer.status = static_cast<PrivilegedStatus>(status);
  auto done = finished(in, std::move(answer));
  // An empty name is allowed here, unlike in a request, since many answers have none to tell.
  if (done.ok() && !done->name.empty() && !is_single_component(done->name)) return err(RequestFault::name);
  return done;
}

// The longest answer has 3 + 4 + 1 + 255 = 263 bytes, which stays within kPrivilegedMessageMax.
std::vector<std::uint8_t> encode_privileged_answer(const PrivilegedAnswer& answer) {
  std::vector<std::uint8_t> out{kPrivilegedVersion, static_cast<std::uint8_t>(answer.kind),
                                static_cast<std::uint8_t>(answer.status)};
  put_u32(out, answer.value);
  put_text(out, answer.name);
  return out;
}

}  // namespace vq::service
