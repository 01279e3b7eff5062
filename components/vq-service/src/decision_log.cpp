/*
 * Turns decision events into text and appends them to one file per UTC day within size limits. An
 * event passes through Formatter and mask_controls, is_routine picks the limit that applies, and
 * append_decision_line opens the day's file, checks the room left and writes. The descriptor, its
 * day, its size and the full flag describe the same file and change together under mutex_.
 * LogTidyThread calls tidy periodically, so old files go even when nothing is logged.
 */
#include "decision_log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service_version.hpp"
#include "small_text.hpp"
#include "vq-core/thread_names.hpp"

namespace vq::service {
namespace {

using namespace event;
using vq::core::consent_mode_name;

const char* yes_no(bool b) { return b ? "yes" : "no"; }

std::string pair_text(bool view, bool control) {
  return std::string("view=") + yes_no(view) + " control=" + yes_no(control);
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only ids of the UUID form reach the log.
std::string session_word(const std::string& id) {
  // Anything else is logged as "-", so free text in an id cannot add words to the line. The
  // hyphens at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12.
  if (id.size() != 36) return "-";
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !hex(id[i])) return "-";
  }
  return id;
}

std::string heard_word(const PromptResult& r) {
  switch (r.kind) {
    // Control is tested first, so an answer with both view and control set reads "allow_control".
    case Heard::answered: return r.control ? "allow_control" : r.view ? "allow_view" : "no";
    case Heard::end: return "end";
    case Heard::stop_allowing: return "stop_allowing";
    case Heard::unanswered: return "unanswered";
    case Heard::not_shown: return "not_shown";
    case Heard::helper_gone: break;
  }
  return "helper_gone";
}

// std::visit needs an overload for every alternative of DecisionEvent, so a new event type without
// one here does not compile.
struct Formatter {
  std::string operator()(const Started&) const { return "started version=" + std::string(service_version()); }
  std::string operator()(const Stopped& e) const {
    return "stopped how=" + e.how + (e.why.empty() ? std::string() : " why=" + e.why);
  }
  std::string operator()(const Online&) const { return "online"; }
  std::string operator()(const Offline& e) const {
    return "offline code=" + (e.close_code ? std::to_string(*e.close_code) : std::string("none"));
  }
  std::string operator()(const SignInFailed& e) const { return "sign_in_failed kind=" + e.kind; }
  std::string operator()(const Policy& e) const {
    return "policy mode=" + std::string(consent_mode_name(e.mode)) + " " + pair_text(e.view, e.control);
  }
  std::string operator()(const PolicyAhead& e) const {
    return "policy_refused reason=ahead_of_clock issued_at=" + std::to_string(e.issued_at) +
           " clock=" + std::to_string(e.now_ms);
  }
  std::string operator()(const PolicyRefused& e) const {
    // An issued_at of 0 stands for unread, and the numbers are then left out. "not_newer" is about
    // the comparison with the floor, so it shows both numbers even at 0.
    if (e.issued_at == 0 && e.reason != "not_newer") return "policy_refused reason=" + e.reason;
    return "policy_refused reason=" + e.reason + " issued_at=" + std::to_string(e.issued_at) +
           " floor=" + std::to_string(e.floor);
  }
  std::string operator()(const TenMinutes& e) const {
    switch (e.from) {
      case TenMinutes::From::end: return "ten_minutes from=end";
      case TenMinutes::From::no: return "ten_minutes from=no";
      case TenMinutes::From::kept: return "ten_minutes kept seconds_left=" + std::to_string(e.seconds_left);
      case TenMinutes::From::not_kept: break;
    }
    return "ten_minutes not_kept";
  }
  std::string operator()(const Request& e) const {
    const char* decision = e.decision == Decision::allow ? "allow" : e.decision == Decision::ask ? "ask" : "deny";
    return "request session=" + session_word(e.session) + " mode=" +
           (e.mode ? std::string(consent_mode_name(*e.mode)) : std::string("none")) + " present=" + yes_no(e.present) +
           " recent_no=" + yes_no(e.recent_no) + " decision=" + decision + " helper=" + yes_no(e.helper);
  }
  std::string operator()(const Question& e) const {
    return "question session=" + session_word(e.session) + " heard=" + heard_word(e.heard) + " shown_after_ms=" +
           (e.shown_after_ms ? std::to_string(*e.shown_after_ms) : std::string("none")) +
           " after_ms=" + std::to_string(e.after_ms);
  }
  std::string operator()(const Outcome& e) const {
    std::string out = "outcome session=" + session_word(e.session) + " ";
    switch (e.kind) {
      case Outcome::Kind::joined: return out + "joined " + pair_text(e.view, e.control);
      case Outcome::Kind::declined: return out + "declined reason=" + e.reason;
      case Outcome::Kind::refused_by_person: return out + "refused_by_person";
      case Outcome::Kind::withdrawn: break;
    }
    return out + "withdrawn";
  }
  std::string operator()(const Busy& e) const { return "busy session=" + session_word(e.session) + " in=session"; }
  std::string operator()(const SessionEnded& e) const {
    return "session_ended session=" + session_word(e.session) + " by=" + e.by + " seconds=" + std::to_string(e.seconds);
  }
  std::string operator()(const HelperStarted& e) const { return "helper_started pid=" + std::to_string(e.pid); }
  std::string operator()(const HelperFailed& e) const { return "helper_failed step=" + e.step; }
  std::string operator()(const HelperExited& e) const {
    return "helper_exited pid=" + std::to_string(e.pid) + " code=" + (e.code ? std::to_string(*e.code) : std::string("none"));
  }
};

// Replaces every C0 or C1 control and DEL with "?" (C1 controls are two UTF-8 bytes).
std::string mask_controls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // In UTF-8 the C1 controls are 0xc2 followed by 0x80 to 0x9f: the pair c2 85 becomes a single
    // "?". Other pairs such as c2 a9 pass through unchanged, one byte per round.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        out += '?';
        ++i;
        continue;
      }
    }
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  return out;
}

// The zero-padded year, month and day make text order equal to date order, which
// remove_old_decision_logs relies on. Day 0 is 1970-01-01.
std::string day_text(std::int64_t day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// Times before 1970 give none, so the divisions into day and time of day work on numbers that are
// not negative.
std::optional<std::int64_t> seconds_since_1970(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (s < 0) return std::nullopt;
  return s;
}

}  // namespace

std::string decision_event_text(const DecisionEvent& e) { return mask_controls(std::visit(Formatter{}, e)); }

// An event type not listed here counts as a decision and may use the whole file limit.
bool is_routine(const DecisionEvent& e) {
  return std::holds_alternative<Online>(e) || std::holds_alternative<Offline>(e) ||
         std::holds_alternative<SignInFailed>(e) || std::holds_alternative<Policy>(e) || std::holds_alternative<PolicyAhead>(e) ||
         std::holds_alternative<PolicyRefused>(e) ||
         std::holds_alternative<Busy>(e);
}

std::string utc_time_stamp(std::int64_t s) {
  // For example 90061 is day 1 with 3661 seconds left over: 1970-01-02T01:01:01Z.
  const std::int64_t day = s / 86400, rest = s % 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "T%02d:%02d:%02dZ", static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return day_text(day) + buf;
}

std::string decision_log_name(std::int64_t day) { return "decisions-" + day_text(day) + ".log"; }

DecisionLog::DecisionLog(fs::path logs_folder, Clock now) : folder_(std::move(logs_folder)), now_(std::move(now)) {}

DecisionLog::~DecisionLog() {
  if (fd_ >= 0) ::close(fd_);
}

void DecisionLog::log_decision_event(const DecisionEvent& e) {
  append_decision_line(now_(), decision_event_text(e), is_routine(e));
}

// `text` is written as passed; masking happens only in decision_event_text. A caller with text of
// its own must keep line breaks out of it, or one event becomes several lines.
void DecisionLog::append_decision_line(std::chrono::system_clock::time_point at, std::string_view text, bool routine) {
  std::lock_guard lock(mutex_);
  const auto seconds = seconds_since_1970(at);
  if (!seconds) return;
  const std::int64_t today = *seconds / 86400;
  // Runs for the first line and whenever the UTC day differs. The members are assigned only after
  // every step has succeeded, so after a failure the old state stands and the next line tries
  // again.
  if (fd_ < 0 || day_ != today) {
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return trouble(folder_.string() + ": " + std::strerror(errno));
    remove_old_decision_logs(folder_, today);
    const fs::path file = folder_ / decision_log_name(today);
    // O_APPEND puts each write at the file's end, O_NOFOLLOW refuses a symbolic link under this
    // name, and reading is needed for the look at the tail below.
    const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return trouble(file.string() + ": " + std::strerror(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return trouble(file.string() + ": " + std::strerror(e));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    bool full = size >= kDecisionLimit;
    // After a restart only the file itself tells that its day was closed. A closed file can be
    // shorter than the limit, as the line that did not fit was never written, so the last 10 bytes
    // are compared with the closing line's ending.
    if (!full && size >= 10) {
      char tail[10];
      if (::pread(fd, tail, sizeof tail, static_cast<off_t>(size - 10)) == 10)
        full = std::string_view(tail, 10) == " log_full\n";
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    day_ = today;
    size_ = size;
    full_ = full;
  }
  if (full_) return;
  const std::string stamp = utc_time_stamp(*seconds);
  std::string line = stamp + " " + std::string(text) + "\n";
  const std::uint64_t new_size = size_ + line.size();
  // Only this line is dropped and full_ stays false. With size_ at 786,400, a routine line of 60
  // bytes would reach 786,460, above 786,432, and is left out, while a decision of that length is
  // still written.
  if (routine && new_size > kRoutineLimit) return;
  // The decision that does not fit is replaced by the closing line; full_ then turns away every
  // later line until another day's file is opened.
  if (!routine && new_size > kDecisionLimit) {
    full_ = true;
    line = stamp + " log_full\n";
  }
  // Cleared so that an old error is not reported: if the write fails without setting errno, ENOSPC
  // is named instead.
  errno = 0;
  if (write_all(fd_, line)) {
    size_ += line.size();
    troubled_ = false;
    return;
  }
  // A short write leaves part of a line; the next line starts on a line of its own.
  const int e = errno != 0 ? errno : ENOSPC;
  struct stat st{};
  // How much of the line arrived is unknown, so the size is read back from the file to keep the
  // limits exact.
  if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  trouble(decision_log_name(today) + ": " + std::strerror(e));
}

// Runs with mutex_ held, which is not recursive: report_ must not call back into this log, or it
// would block forever.
void DecisionLog::trouble(const std::string& why) {
  if (troubled_) return;
  troubled_ = true;
  if (report_) report_(why);
}

void DecisionLog::tidy() {
  // The clock is called before the lock is taken, as in log_decision_event, so the supplied
  // function does not run under mutex_.
  const auto at = now_();
  std::lock_guard lock(mutex_);
  if (const auto s = seconds_since_1970(at)) remove_old_decision_logs(folder_, *s / 86400);
}

void remove_old_decision_logs(const fs::path& logs_folder, std::int64_t today) {
  // With today at 2024-03-10 the cutoff is 2024-03-04: that day's file stays and 2024-03-03 goes.
  const std::string cutoff = day_text(today - 6);
  std::error_code ec;
  // Errors come back in `ec` instead of as exceptions: a folder that is missing or unreadable ends
  // the loop. A file that cannot be removed is skipped and met again in the next round.
  for (fs::directory_iterator it(logs_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 24 characters are "decisions-" (10), the date (10) and ".log" (4).
    if (name.size() != 24 || name.rfind("decisions-", 0) != 0 || name.substr(20) != ".log") continue;
    const std::string date = name.substr(10, 10);
    bool ok = true;
    for (std::size_t i = 0; i < date.size(); ++i)
      ok = ok && ((i == 4 || i == 7) ? date[i] == '-' : (date[i] >= '0' && date[i] <= '9'));
    if (!ok || date >= cutoff) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

// The thread starts inside the constructor and uses mutex_, wake_ and stop_ at once, so thread_
// must stay the last member declared. The lambda's shared_ptr keeps the log alive as long as the
// thread needs it.
LogTidyThread::LogTidyThread(std::shared_ptr<DecisionLog> log, std::chrono::seconds period)
    : thread_([this, log = std::move(log), period] {
        vq::core::name_this_thread(vq::core::thread_name::kLogTidy);
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
          // Tidying works on files, so the lock is released meanwhile and the destructor can set
          // stop_ without waiting for it. A stop set during a round is not missed, because the
          // condition is checked before the next wait.
          lock.unlock();
          log->tidy();
          lock.lock();
        }
      }) {}

LogTidyThread::~LogTidyThread() {
  {
    // Without the lock the notification could fall between the thread's check and its wait, and
    // join would then last until the period ran out.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace vq::service
