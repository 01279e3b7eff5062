// What the network-facing part of the service may ask of its privileged part, and the answers:
// one datagram each way on a SOCK_SEQPACKET Unix socket, small and of fixed layout, so that the
// privileged part parses nothing it did not define itself and nothing from the network.
//
// A request: version (1 byte, kPrivilegedVersion), kind (1 byte), then the kind's fields, and
// nothing after them:
//   start_helper   -                       start the helper for the person logind reports active
//                                          at the console (never a person the request names)
//   stop_helper    pid (u32)               end the helper started last, when it is that one
//   create_file    handle (u32), name      a received file beneath the person's receive folder
//                  (u8 length, 1-255 bytes)
//   finish_file    handle (u32)            the file complete under its own name
//   abort_file     handle (u32)            the file's part removed
//   withdraw       -                       the person withdrew access: the removal is asked for
//   helper_ended   pid (u32)               how a helper this part started ended: its exit code
//                                          (refused while not known, failed when it was killed)
// An answer: version, the request's kind, status (1 byte), value (u32: the helper's pid, the
// file's handle, or the ended helper's exit code), then a name (u8 length, 0-255 bytes: the name a finished file was saved
// under). Numbers are little-endian. Descriptors travel beside the datagram (SCM_RIGHTS): the
// helper link's end with start_helper's answer, the opened file with create_file's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vq-core/result.hpp"

namespace vq::service {

inline constexpr std::uint8_t kPrivilegedVersion = 1;
// No datagram either way is longer (a name of 255 bytes and the fields around it fit).
inline constexpr std::size_t kPrivilegedMessageMax = 264;
inline constexpr std::size_t kPrivilegedNameMax = 255;

enum class PrivilegedKind : std::uint8_t {
  start_helper = 1,
  stop_helper = 2,
  create_file = 3,
  finish_file = 4,
  abort_file = 5,
  withdraw = 6,
  helper_ended = 7,
};

namespace privileged {
struct StartHelper {
  bool operator==(const StartHelper&) const = default;
};
struct StopHelper {
  std::uint32_t pid = 0;
  bool operator==(const StopHelper&) const = default;
};
struct CreateFile {
  std::uint32_t handle = 0;
  std::string name;  // one path component: no '/', no NUL, neither "." nor ".."
  bool operator==(const CreateFile&) const = default;
};
struct FinishFile {
  std::uint32_t handle = 0;
  bool operator==(const FinishFile&) const = default;
};
struct AbortFile {
  std::uint32_t handle = 0;
  bool operator==(const AbortFile&) const = default;
};
struct Withdraw {
  bool operator==(const Withdraw&) const = default;
};
struct HelperEnded {
  std::uint32_t pid = 0;
  bool operator==(const HelperEnded&) const = default;
};
}  // namespace privileged

using PrivilegedRequest = std::variant<privileged::StartHelper, privileged::StopHelper, privileged::CreateFile,
                                       privileged::FinishFile, privileged::AbortFile, privileged::Withdraw,
                                       privileged::HelperEnded>;

// Why a request was refused before anything was done; its word goes to the journal.
enum class RequestFault { too_long, version, kind, truncated, trailing, name };
std::string_view request_fault_word(RequestFault fault);

Result<PrivilegedRequest, RequestFault> decode_privileged_request(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_privileged_request(const PrivilegedRequest& request);
PrivilegedKind privileged_kind(const PrivilegedRequest& request);

enum class PrivilegedStatus : std::uint8_t {
  done = 0,
  refused = 1,          // not allowed now (no helper of that pid, an unknown handle, ...)
  no_console_user = 2,  // nobody is active at the console
  failed = 3,           // allowed, but it could not be done
  disk_full = 4,
};

struct PrivilegedAnswer {
  PrivilegedKind kind = PrivilegedKind::start_helper;
  PrivilegedStatus status = PrivilegedStatus::refused;
  std::uint32_t value = 0;
  std::string name;
  bool operator==(const PrivilegedAnswer&) const = default;
};

Result<PrivilegedAnswer, RequestFault> decode_privileged_answer(std::span<const std::uint8_t> bytes);
// A name longer than kPrivilegedNameMax is cut to it.
std::vector<std::uint8_t> encode_privileged_answer(const PrivilegedAnswer& answer);

// One path component the privileged part may create beneath a folder: 1-255 bytes, no '/',
// no NUL, neither "." nor "..".
bool is_single_component(std::string_view name);

}  // namespace vq::service
