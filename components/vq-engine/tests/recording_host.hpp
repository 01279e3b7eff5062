// A SessionHost for tests: records every call with its arguments in order and answers from
// fields the test sets.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vq-engine/session_host.hpp"

namespace vq::engine::testing {

// The defaulted comparison lets a test check a whole list of calls, with order and arguments,
// against a literal list.
struct HostCall {
  HostOperation op;
  std::string detail;  // the arguments, written out
  bool operator==(const HostCall&) const = default;
};

// Simple overrides go through note(), which records the call and, for questions, returns the
// matching answer field. The lock covers the recorded lists, but a test sets the answer fields
// without it, so they should be set before another thread starts to use the host.
class RecordingHost : public SessionHost {
 public:
  // Answers.
  std::vector<ParticipantId> recipients, sound_listeners, recorders, window_viewers;
  // With these defaults every permission question is answered no and the session has not ended; a
  // test switches on just what it needs.
  bool may_control = false, ended = false, clipboard_shared = false, may_hide = false, may_send_files = false;
  InputPolicy policy;

  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // recording.
  std::vector<HostCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Works on the copy from calls() and takes no lock itself; the matching calls keep their order.
  std::vector<HostCall> calls_of(HostOperation op) const {
    std::vector<HostCall> out;
    for (auto& c : calls())
      if (c.op == op) out.push_back(c);
    return out;
  }
  // Forgets the calls only. The answer fields and displays_reported stay as they are.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  using SessionHost::set_check_code;

  std::vector<ParticipantId> list_feature_recipients() override { return note(HostOperation::list_feature_recipients, "", recipients); }
  bool check_may_control(const ParticipantId& p) override { return note(HostOperation::check_may_control, p, may_control); }
  bool check_session_ended() override { return note(HostOperation::check_session_ended, "", ended); }
  // An empty holder is written as "(none)", so giving up the lease leaves a visible entry.
  void set_lease_holder(const std::optional<ParticipantId>& h) override { note(HostOperation::set_lease_holder, h.value_or("(none)")); }
  InputPolicy get_input_policy() override { return note(HostOperation::get_input_policy, "", policy); }
  bool get_clipboard_shared() override { return note(HostOperation::get_clipboard_shared, "", clipboard_shared); }
  bool check_may_hide_screen(const ParticipantId& p) override { return note(HostOperation::check_may_hide_screen, p, may_hide); }
  void set_privacy_screen(const ParticipantId& p, bool on) override { note(HostOperation::set_privacy_screen, p + (on ? " on" : " off")); }
  void announce_features(const ParticipantId& p) override { note(HostOperation::announce_features, p); }
  // The kind is written as its number: a kind with value 2 for "a" being switched on gives "2 a
  // on".
  void request_feature(FeatureKind k, const ParticipantId& p, bool on) override {
    note(HostOperation::request_feature, std::to_string(static_cast<int>(k)) + " " + p + (on ? " on" : " off"));
  }
  std::vector<ParticipantId> list_sound_listeners() override { return note(HostOperation::list_sound_listeners, "", sound_listeners); }
  std::vector<ParticipantId> list_recorders() override { return note(HostOperation::list_recorders, "", recorders); }
  void report_display_switch(const ParticipantId& p, DisplayId d) override {
    note(HostOperation::report_display_switch, p + " " + std::to_string(d));
  }
  // Adds to both lists under one lock, so they stay in step. It must not call note() here, because
  // that would lock the same non-recursive mutex again.
  void report_displays(const DisplayState& s) override {
    std::lock_guard lock(mutex_);
    displays_reported.push_back(s);
    calls_.push_back({HostOperation::report_displays, std::to_string(s.displays.size()) + " displays"});
  }
  void set_previews_running(bool r) override { note(HostOperation::set_previews_running, r ? "on" : "off"); }
  void set_shared_windows(const std::vector<DisplayId>& ds) override {
    std::string t;
    // The separator goes before each id but the first: 2 and 3 give "2 3", and an empty list gives
    // an empty text.
    for (auto d : ds) t += (t.empty() ? "" : " ") + std::to_string(d);
    note(HostOperation::set_shared_windows, t);
  }
  std::vector<ParticipantId> list_window_viewers() override { return note(HostOperation::list_window_viewers, "", window_viewers); }
  void report_window_opened(const ParticipantId& p, DisplayId d) override {
    note(HostOperation::report_window_opened, p + " " + std::to_string(d));
  }
  void report_previews_started(const ParticipantId& p) override { note(HostOperation::report_previews_started, p); }
  // Overriding one overload would hide the others of the base class, which is why the using
  // declaration above brings them back in.
  void set_check_code(const ParticipantId& p, const CheckCodeChange& c) override {
    // Indexed by the numeric value of the kind, so the order here has to match the enumerators. An
    // uncommitted code 123456 for "tech" becomes "tech code 123456 unchecked", while a removal is
    // just "tech remove".
    static const char* kinds[] = {"code", "none", "remove"};
    std::string t = p + " " + kinds[static_cast<int>(c.kind)];
    if (c.kind == CheckCodeChange::Kind::code) t += " " + c.code;
    if (c.kind != CheckCodeChange::Kind::remove) t += c.committed ? " checked" : " unchecked";
    note(HostOperation::set_check_code, t);
  }
  bool check_may_send_files(const ParticipantId& p) override { return note(HostOperation::check_may_send_files, p, may_send_files); }
  void update_file_offer(const FileViewState& f) override {
    note(HostOperation::update_file_offer, std::to_string(f.transfers.size()) + " transfers");
  }
  void record_file_transfer(const FileTransferRecord& r) override {
    note(HostOperation::record_file_transfer, r.participant_id + " " + std::to_string(r.bytes));
  }

  // The full states, for tests that need more than the count in the call's text. Reading it takes
  // no lock, so do that when no other thread is reporting.
  std::vector<DisplayState> displays_reported;

 private:
  void note(HostOperation op, std::string detail) {
    std::lock_guard lock(mutex_);
    calls_.push_back({op, std::move(detail)});
  }
  // The answer is copied into the return value before the lock is released, and the call is
  // recorded even when the answer is no.
  template <class T>
  T note(HostOperation op, std::string detail, const T& answer) {
    std::lock_guard lock(mutex_);
    calls_.push_back({op, std::move(detail)});
    return answer;
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<HostCall> calls_;
};

}  // namespace vq::engine::testing
