// The session engine's one interface to its host program. The engine decides no permission
// itself: every engine thread asks the host through this object and reports every change the
// host must show, log or pass on. One instance per session, shared by every engine thread; all
// operations may be called concurrently, never block on engine threads, and never fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-capture/display.hpp"
#include "vq-proto/velmarquin/session/v1/session.hpp"
#include "vq-transport/session_threads.hpp"

namespace vq::engine {

using ParticipantId = std::string;
using DisplayId = std::uint32_t;  // 0 is never a display

// What a technician may ask the person for during a session.
enum class FeatureKind : std::uint8_t { recording = 0, sound = 1 };

struct InputPolicy {
  bool free_for_all = false;
  std::optional<ParticipantId> restricted_to;
  bool operator==(const InputPolicy&) const = default;
};

// The displays as the media loop last published them.
struct DisplayState {
  std::vector<media::DisplayInfo> displays;
  std::optional<DisplayId> current;
  ParticipantId switched_by;  // empty when the computer itself switched
  bool operator==(const DisplayState&) const = default;
};

// A participant's check code: the six digits, no code yet, or forget it. `committed` is set
// only when the participant's viewer committed to its certificate before the connection was
// made; a viewer admitted without a commitment (or a code whose origin is unknown) is unchecked,
// and the host must show it as such, never like a checked one.
struct CheckCodeChange {
  enum class Kind : std::uint8_t { code, none, remove };
  Kind kind = Kind::none;
  std::string code;  // only with Kind::code
  bool committed = false;
  static CheckCodeChange of(std::string text, bool committed = false) {
    return {Kind::code, std::move(text), committed};
  }
  static CheckCodeChange no_code(bool committed = false) { return {Kind::none, {}, committed}; }
  static CheckCodeChange removal() { return {Kind::remove, {}, false}; }
  bool operator==(const CheckCodeChange&) const = default;
};

// What the person is shown about file transfers; the file engine owns its meaning, the host
// only keeps a copy.
struct FileAsk {
  std::string key;
  ParticipantId from;
  std::string name;
  std::uint64_t size = 0;
  bool program = false;
  bool operator==(const FileAsk&) const = default;
};
struct FileLine {
  std::string key;
  ParticipantId with;
  bool incoming = false;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  std::string state;  // waiting, moving, saved, sent, declined, cancelled, failed
  bool operator==(const FileLine&) const = default;
};
struct FileViewState {
  std::optional<FileAsk> asking;
  std::vector<FileLine> transfers;
  std::vector<ParticipantId> can_send_to;
  bool operator==(const FileViewState&) const = default;
};

using FileTransferRecord = velmarquin::session::v1::FileTransferRecord;

// The operations in their fixed order; both host programs list them the same way.
enum class HostOperation : std::uint8_t {
  list_feature_recipients = 0,
  check_may_control = 1,
  check_session_ended = 2,
  set_lease_holder = 3,
  get_input_policy = 4,
  get_clipboard_shared = 5,
  check_may_hide_screen = 6,
  set_privacy_screen = 7,
  announce_features = 8,
  request_feature = 9,
  list_sound_listeners = 10,
  list_recorders = 11,
  report_display_switch = 12,
  report_displays = 13,
  set_previews_running = 14,
  set_shared_windows = 15,
  list_window_viewers = 16,
  report_window_opened = 17,
  report_previews_started = 18,
  set_check_code = 19,
  check_may_send_files = 20,
  update_file_offer = 21,
  record_file_transfer = 22,
};
inline constexpr std::size_t kHostOperationCount = 23;
std::string_view host_operation_name(HostOperation op);

// The same object serves the transport, which knows only `set_check_code` of a check-code event.
class SessionHost : public transport::SessionHost {
 public:
  // 0: the participants that may receive the session at all now; order not significant.
  virtual std::vector<ParticipantId> list_feature_recipients() = 0;
  // 1: true only if the participant may drive pointer, keyboard and clipboard now.
  virtual bool check_may_control(const ParticipantId& participant) = 0;
  // 2: once true, stays true.
  virtual bool check_session_ended() = 0;
  // 3: every move of the input lease; none = released.
  virtual void set_lease_holder(const std::optional<ParticipantId>& holder) = 0;
  virtual InputPolicy get_input_policy() = 0;                                        // 4
  virtual bool get_clipboard_shared() = 0;                                           // 5
  virtual bool check_may_hide_screen(const ParticipantId& participant) = 0;          // 6
  virtual void set_privacy_screen(const ParticipantId& participant, bool on) = 0;    // 7
  // 8: the participant's control channel opened; the host tells it where features stand.
  virtual void announce_features(const ParticipantId& participant) = 0;
  virtual void request_feature(FeatureKind kind, const ParticipantId& participant, bool on) = 0;  // 9
  virtual std::vector<ParticipantId> list_sound_listeners() = 0;                    // 10
  virtual std::vector<ParticipantId> list_recorders() = 0;                          // 11
  virtual void report_display_switch(const ParticipantId& participant, DisplayId display) = 0;  // 12
  virtual void report_displays(const DisplayState& state) = 0;                      // 13
  virtual void set_previews_running(bool running) = 0;                              // 14
  virtual void set_shared_windows(const std::vector<DisplayId>& displays) = 0;      // 15, ascending
  virtual std::vector<ParticipantId> list_window_viewers() = 0;                     // 16
  virtual void report_window_opened(const ParticipantId& participant, DisplayId display) = 0;  // 17
  virtual void report_previews_started(const ParticipantId& participant) = 0;       // 18
  virtual void set_check_code(const ParticipantId& participant, const CheckCodeChange& change) = 0;  // 19
  virtual bool check_may_send_files(const ParticipantId& participant) = 0;          // 20
  virtual void update_file_offer(const FileViewState& files) = 0;                   // 21
  virtual void record_file_transfer(const FileTransferRecord& record) = 0;          // 22

  // The transport's form of operation 19: a code, or none yet; the transport does not know
  // whether the viewer committed, so the code counts as unchecked.
  void set_check_code(const std::string& participant, const std::optional<std::string>& code) final {
    set_check_code(participant, code ? CheckCodeChange::of(*code) : CheckCodeChange::no_code());
  }
};

}  // namespace vq::engine
