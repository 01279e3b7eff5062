// The decision log: one text file a UTC day in the data folder's "logs" folder,
// "decisions-YYYY-MM-DD.log", one event a line after its UTC time stamp. Routine events stop
// at 768 KiB, decisions at 1 MiB, after which one " log_full" line closes the day; today and
// the six days before are kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "vq-core/ceiling.hpp"

namespace vq::service {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kRoutineLimit = 786'432;
inline constexpr std::uint64_t kDecisionLimit = 1'048'576;

namespace event {
struct Started {};
struct Stopped {
  std::string how;  // stopped, not_enrolled, removed, withdrawn, failed
  std::string why;  // a failure that waiting does not mend: its one word; else empty
};
struct Online {};
struct Offline { std::optional<std::uint16_t> close_code; };
struct SignInFailed { std::string kind; };
struct Policy { vq::core::ConsentMode mode; bool view; bool control; };
// A signed policy dated too far ahead of the clock, refused (both in milliseconds since 1970).
struct PolicyAhead { std::uint64_t issued_at; std::uint64_t now_ms; };
// Any other signed policy refused: its reason word, its issued_at (0 when unread) and the floor.
struct PolicyRefused { std::string reason; std::uint64_t issued_at = 0; std::uint64_t floor = 0; };
struct TenMinutes {
  enum class From { end, no, kept, not_kept } from;
  std::uint64_t seconds_left = 0;
};
enum class Decision { allow, ask, deny };
struct Request {
  std::string session;
  std::optional<vq::core::ConsentMode> mode;
  Decision decision;
  bool present, recent_no, helper;
};
enum class Heard { answered, end, stop_allowing, unanswered, not_shown, helper_gone };
struct PromptResult {
  Heard kind = Heard::not_shown;
  bool view = false, control = false;  // of an answer
};
struct Question {
  std::string session;
  PromptResult heard;
  std::optional<std::uint64_t> shown_after_ms;
  std::uint64_t after_ms = 0;
};
struct Outcome {
  std::string session;
  enum class Kind { joined, declined, refused_by_person, withdrawn } kind;
  bool view = false, control = false;
  std::string reason;  // unspecified, denied, policy, unavailable
};
struct Busy { std::string session; };
struct SessionEnded { std::string session; std::uint64_t seconds; std::string by; };
struct HelperStarted { std::uint32_t pid; };
struct HelperFailed { std::string step; };
struct HelperExited { std::uint32_t pid; std::optional<std::uint32_t> code; };
}  // namespace event

using DecisionEvent =
    std::variant<event::Started, event::Stopped, event::Online, event::Offline, event::SignInFailed, event::Policy,
                 event::PolicyAhead, event::PolicyRefused, event::TenMinutes, event::Request, event::Question, event::Outcome, event::Busy,
                 event::SessionEnded, event::HelperStarted, event::HelperFailed, event::HelperExited>;

// The event's text, with control characters replaced by "?".
std::string decision_event_text(const DecisionEvent& e);
bool is_routine(const DecisionEvent& e);
// "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_time_stamp(std::int64_t seconds_since_1970);
// "decisions-YYYY-MM-DD.log" for a day counted from 1970-01-01.
std::string decision_log_name(std::int64_t day);

class DecisionSink {
 public:
  virtual ~DecisionSink() = default;
  virtual void log_decision_event(const DecisionEvent& e) = 0;
};

class DecisionLog final : public DecisionSink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  DecisionLog(fs::path logs_folder, Clock now);
  ~DecisionLog() override;

  void log_decision_event(const DecisionEvent& e) override;
  void append_decision_line(std::chrono::system_clock::time_point at, std::string_view text, bool routine);
  // Told once why the log cannot be written (a full disk, a folder that cannot be made), and
  // again after a write has succeeded since. Called with the log's lock held.
  void on_trouble(std::function<void(const std::string& why)> report) { report_ = std::move(report); }
  // One tidy round at the clock's time.
  void tidy();

 private:
  std::mutex mutex_;
  fs::path folder_;
  Clock now_;
  int fd_ = -1;
  std::int64_t day_ = 0;
  std::uint64_t size_ = 0;
  bool full_ = false;
  std::function<void(const std::string&)> report_;
  bool troubled_ = false;
  void trouble(const std::string& why);
};

// Deletes well-named day files older than six days before today; nothing else.
void remove_old_decision_logs(const fs::path& logs_folder, std::int64_t today);

// The thread "vq-log-tidy": tidies the log once an hour until it is destroyed.
class LogTidyThread {
 public:
  explicit LogTidyThread(std::shared_ptr<DecisionLog> log, std::chrono::seconds period = std::chrono::hours(1));
  ~LogTidyThread();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vq::service
