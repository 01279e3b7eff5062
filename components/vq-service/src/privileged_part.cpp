/*
 * Carries out, with root's rights, what the network part asks for: a helper process started or
 * ended, received files made, finished or removed. A file sits in a map under the handle the
 * requester chose, from create_file until finish_file or abort_file takes it out. Its part file is
 * made, renamed and removed while acting as the person whose folder it is in. The mutex guards
 * that map and is not held during work on the files. When the connection ends, or the object goes,
 * whatever is still in the map is removed and the helper stopped.
 */
#include "privileged_part.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "acting_as_user.hpp"
#include "file_writer.hpp"
#include "followed_sessions.hpp"
#include "user_receive_folder.hpp"
#include "vq-core/receive_folder.hpp"

namespace vq::service {

namespace {

using Outcome = PrivilegedActs::Outcome;

// The -1 means that no descriptor goes with the answer.
Outcome status_only(PrivilegedStatus status, std::uint32_t value = 0, std::string name = {}) {
  return Outcome{status, value, std::move(name), -1};
}

// A person over their quota gets the same answer as a full volume; any other errno is a plain
// failure.
PrivilegedStatus status_of_errno(int e) {
  return e == ENOSPC || e == EDQUOT ? PrivilegedStatus::disk_full : PrivilegedStatus::failed;
}

// The launcher's events: its failure's step is the answer's name; the rest go to the journal.
class LauncherEvents final : public DecisionSink {
 public:
  explicit LauncherEvents(std::function<void(std::string_view)> journal) : journal_(std::move(journal)) {}
  void log_decision_event(const DecisionEvent& e) override {
    if (const auto* failed = std::get_if<event::HelperFailed>(&e)) {
      std::lock_guard lock(mutex_);
      last_failure_ = failed->step;
    }
    if (const auto* exited = std::get_if<event::HelperExited>(&e)) {
      std::lock_guard lock(mutex_);
      std::optional<int> code;
      if (exited->code) code = static_cast<int>(*exited->code);
      exits_.emplace_back(static_cast<pid_t>(exited->pid), code);
      // A seventeenth end pushes out the oldest, and exit_of then answers for that pid as if its
      // end were not known.
      if (exits_.size() > 16) exits_.erase(exits_.begin());
    }
    // The locks above end with their blocks, so the journal callback runs without mutex_ held.
    if (journal_) journal_("privileged part: " + decision_event_text(e));
  }
  // Taking the step also clears it, so one failure is told once. start_helper calls this before it
  // starts anything, to drop a step left from earlier.
  std::string take_failure() {
    std::lock_guard lock(mutex_);
    return std::exchange(last_failure_, std::string());
  }
  // How the helper `pid` ended (its exit code, none when killed); none while it is not known.
  std::optional<std::optional<int>> exit_of(pid_t pid) {
    std::lock_guard lock(mutex_);
    for (const auto& [ended, code] : exits_)
      if (ended == pid) return code;
    return std::nullopt;
  }

 private:
  std::function<void(std::string_view)> journal_;
  std::mutex mutex_;
  std::string last_failure_;
  std::vector<std::pair<pid_t, std::optional<int>>> exits_;  // the last few helpers' ends
};

// "." + 16 hexadecimal digits + ".vqpart", as every part file is named.
std::optional<std::string> new_part_name() {
  std::uint64_t number = 0;
  // A short read counts as failure too, so a name is never built from a partly filled number.
  if (::getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) return std::nullopt;
  // Sixteen digits and the closing NUL. The format pads with zeros: the number 255 gives
  // "00000000000000ff".
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(number));
  return "." + std::string(digits) + std::string(core::kPartFileSuffix);
}

// A new file beneath the folder: no link followed, nothing that exists opened.
int create_beneath(int folder, const std::string& name) {
  open_how how{};
  // O_EXCL turns a name that is already taken into EEXIST instead of opening what is there.
  how.flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  how.mode = 0600;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
  // Descriptor and error share one int: zero and above is the descriptor, below zero the negated
  // errno.
  return fd < 0 ? -errno : static_cast<int>(fd);
}

// The part file under `chosen`, never over anything: 0, or the errno that stopped it.
int move_without_replacing(int folder, const std::string& part, const std::string& chosen) {
  // The kernel checks and renames in one step, so no other process can put a file under the new
  // name in between. A taken name comes back as EEXIST, on which finish_file tries the next
  // number.
  if (::renameat2(folder, part.c_str(), folder, chosen.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS say that the flag or the call is not supported here, so the other way is
  // tried. linkat also fails with EEXIST on a taken name, so callers see the same result either
  // way.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A volume that cannot refuse to replace: a second link under the new name, then the old gone.
  if (::linkat(folder, part.c_str(), folder, chosen.c_str(), 0) != 0) return errno;
  ::unlinkat(folder, part.c_str(), 0);
  return 0;
}

}  // namespace

PrivilegedPart::PrivilegedPart(PrivilegedPartOptions options) : options_(std::move(options)) {
  HelperLaunchOptions launch;
  launch.program = options_.helper_program;
  launch.proc = options_.proc;
  launch.sessions = std::make_shared<FollowedConsoleSessions>(options_.sessions, [] { return true; });
  // The launcher and the two functions below share this one object: the launcher writes events
  // into it, and they read the failed step and the exit codes back out.
  auto events = std::make_shared<LauncherEvents>(options_.journal);
  launch.log = events;
  launcher_failure_ = [events] { return events->take_failure(); };
  helper_exit_ = [events](pid_t pid) { return events->exit_of(pid); };
  launch.credentials = options_.credentials;
  launch.session_of = options_.session_of;
  // start_helper passes the pidfd on as its second descriptor, and the network part waits on it
  // for the helper's end.
  launch.hand_pidfd = true;
  launcher_ = std::make_unique<HelperLauncher>(std::move(launch));
}

PrivilegedPart::~PrivilegedPart() { connection_ended(); }

Outcome PrivilegedPart::start_helper() {
  const auto session = options_.sessions ? options_.sessions->active() : std::nullopt;
  if (!session || !console_followable(*session, true)) return status_only(PrivilegedStatus::no_console_user);
  (void)launcher_failure_();
  auto started = launcher_->start_helper();
  if (!started) {
    // The launcher's word for the step that failed; the network part logs it.
    std::string step = launcher_failure_();
    return status_only(PrivilegedStatus::failed, 0, step.empty() ? "start" : std::move(step));
  }
  Outcome out{PrivilegedStatus::done, static_cast<std::uint32_t>(started->pid), {}, started->link_fd};
  out.second_fd = started->pidfd;
  return out;
}

// The pid must be that of the launcher's current helper, so a late request naming an earlier one
// is refused and leaves the newer helper running.
Outcome PrivilegedPart::stop_helper(std::uint32_t pid) {
  const auto current = launcher_->current_pid();
  if (!current || static_cast<std::uint32_t>(*current) != pid) return status_only(PrivilegedStatus::refused, pid);
  launcher_->stop_helper_if(*current);
  return status_only(PrivilegedStatus::done, pid);
}

// Opens the part file under a random name and keeps it in files_ with the name it is to get. The
// requester receives a duplicate descriptor for writing, while this part keeps its own for the
// mark and the flush in finish_file.
Outcome PrivilegedPart::create_file(std::uint32_t handle, const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    if (files_.contains(handle) || files_.size() >= kMaxOpenFiles) return status_only(PrivilegedStatus::refused, handle);
  }
  const std::string cleaned = core::clean_file_name(name);
  // Files go only to a person's own desktop session.
  const auto session = options_.sessions ? options_.sessions->active() : std::nullopt;
  if (!session || !console_followable(*session, false)) return status_only(PrivilegedStatus::no_console_user, handle);
  auto user = options_.look_up(session->uid);
  // An account with uid 0 gets no files: it is answered as if nobody were at the console.
  if (!user || user->uid == 0) return status_only(PrivilegedStatus::no_console_user, handle);
  auto folder = open_user_receive_folder(*user);
  if (!folder.ok()) {
    const auto& e = folder.error();
    if (e.no_console_user()) return status_only(PrivilegedStatus::no_console_user, handle);
    return status_only(e.no_space() ? PrivilegedStatus::disk_full : PrivilegedStatus::failed, handle);
  }
  const auto part = new_part_name();
  // This value stays when no random name could be had, and leads to a plain failure below.
  int fd = -EIO;
  if (part) {
    // The person's identity is held for this block only, just long enough to create the file.
    const ActingAsUser as(*user);
    fd = as.error() ? -as.error() : create_beneath(*folder, *part);
  }
  if (fd < 0) {
    ::close(*folder);
    return status_only(status_of_errno(-fd), handle);
  }
  // The duplicate refers to the same open file, so bytes written through it are covered by the
  // fsync on the descriptor kept here. The 3 keeps the new number clear of the standard streams.
  const int handed = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (handed < 0) {
    File file{*user, *folder, fd, *part, cleaned};
    remove_part(file);
    return status_only(PrivilegedStatus::failed, handle);
  }
  std::lock_guard lock(mutex_);
  files_.emplace(handle, File{std::move(*user), *folder, fd, *part, cleaned});
  return Outcome{PrivilegedStatus::done, handle, {}, handed};
}

// Taking the entry out under the lock makes the caller its only owner: a second finish or abort of
// the same handle finds nothing and is refused.
std::optional<PrivilegedPart::File> PrivilegedPart::take_file(std::uint32_t handle) {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(handle);
  if (it == files_.end()) return std::nullopt;
  File file = std::move(it->second);
  files_.erase(it);
  return file;
}

// The order is mark, flush, close, rename, so the final name appears only on a file whose bytes
// were flushed without error.
Outcome PrivilegedPart::finish_file(std::uint32_t handle) {
  auto taken = take_file(handle);
  if (!taken) return status_only(PrivilegedStatus::refused, handle);
  File file = std::move(*taken);
  const ActingAsUser as(file.user);
  if (as.error()) {
    ::close(file.fd);
    ::close(file.folder);  // left for the next sweep of old part files
    return status_only(PrivilegedStatus::failed, handle);
  }
  // The mark goes on before the flush and the new name; a volume without user attributes
  // leaves the file unmarked.
  ::fsetxattr(file.fd, std::string(core::kOriginAttribute).c_str(), core::kOriginValue.data(),
              core::kOriginValue.size(), 0);
  int e = ::fsync(file.fd) == 0 ? 0 : errno;
  // The first error is the one reported: a failing close counts only when the flush went well.
  if (::close(file.fd) != 0 && e == 0) e = errno;
  // Tells remove_part that the descriptor is already closed, so it is not closed twice.
  file.fd = -1;
  if (e != 0) {
    remove_part(file);
    return status_only(status_of_errno(e), handle);
  }
  const auto [stem, extension] = core::split_file_extension(file.name);
  // The plain name is tried first, then numbered ones: with "report.pdf" taken, n = 1 gives
  // "report (1).pdf". Only EEXIST moves on to the next number; any other error removes the part
  // and ends the attempt.
  for (unsigned n = 0; n <= core::kMaxNameNumber; ++n) {
    std::string chosen = file.name;
    if (n > 0) chosen = stem + " (" + std::to_string(n) + ")" + (extension.empty() ? "" : "." + extension);
    const int moved = move_without_replacing(file.folder, file.part_name, chosen);
    if (moved == EEXIST) continue;
    if (moved != 0) {
      remove_part(file);
      return status_only(status_of_errno(moved), handle);
    }
    ::close(file.folder);
    return status_only(PrivilegedStatus::done, handle, chosen);
  }
  remove_part(file);
  return status_only(PrivilegedStatus::failed, handle);
}

Outcome PrivilegedPart::abort_file(std::uint32_t handle) {
  auto taken = take_file(handle);
  if (!taken) return status_only(PrivilegedStatus::refused, handle);
  File file = std::move(*taken);
  remove_part(file);
  return status_only(PrivilegedStatus::done, handle);
}

Outcome PrivilegedPart::helper_ended(std::uint32_t pid) {
  // Refused while its end is not known (not yet, or not a helper of this part's); failed when
  // it was killed.
  const auto ended = helper_exit_(static_cast<pid_t>(pid));
  if (!ended) return status_only(PrivilegedStatus::refused);
  if (!*ended) return status_only(PrivilegedStatus::failed);
  // A helper that exited with code 3 is answered as done with value 3.
  return status_only(PrivilegedStatus::done, static_cast<std::uint32_t>(**ended));
}

Outcome PrivilegedPart::withdraw() {
  if (!options_.withdraw) return status_only(PrivilegedStatus::failed);
  const auto asked = options_.withdraw();
  if (!asked.ok()) {
    if (options_.journal) options_.journal("privileged part: the removal cannot be asked for: " + asked.error());
    return status_only(PrivilegedStatus::failed);
  }
  // Done means that the removal was asked for, not that it has happened.
  return status_only(PrivilegedStatus::done);
}

// The folder descriptor is closed last because unlinkat needs it. When the person's identity
// cannot be taken, the part file stays on disk, but both descriptors are still closed.
void PrivilegedPart::remove_part(File& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  {
    const ActingAsUser as(file.user);
    if (!as.error()) ::unlinkat(file.folder, file.part_name.c_str(), 0);
  }
  ::close(file.folder);
  file.folder = -1;
}

void PrivilegedPart::connection_ended() {
  std::map<std::uint32_t, File> left;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the map under the lock, and the slow removal follows without it. A repeated
    // call, such as the destructor's, finds no files left to remove.
    left.swap(files_);
  }
  for (auto& [handle, file] : left) remove_part(file);
  if (launcher_) launcher_->stop_helper();
}

std::size_t PrivilegedPart::open_files() const {
  std::lock_guard lock(mutex_);
  return files_.size();
}

}  // namespace vq::service
