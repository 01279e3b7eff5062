/*
 * Turns the wish for a helper or a received file into requests sent through a shared
 * PrivilegedClient. Starting a helper runs on its own thread, and a started helper gets a second
 * one that sleeps on its pidfd, then asks for the exit code and tells the listener. The current
 * pid, the listener and the threads are shared under one mutex, which is released before any
 * request is sent. A received file is written straight into the descriptor that came with the
 * answer, and its life ends with one closing request, to finish or to abort it.
 */
#include "privileged_ports.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "vq-core/thread_names.hpp"

namespace vq::service {

namespace {

using core::PartFileError;

// Only a full disk carries an errno; a status without a kind of its own becomes an io error, with
// the text "refused" when none was given.
PartFileError part_error(PrivilegedStatus status, std::string text = {}) {
  switch (status) {
    case PrivilegedStatus::no_console_user: return PartFileError{PartFileError::Kind::no_console_user, 0, std::move(text)};
    case PrivilegedStatus::disk_full: return PartFileError{PartFileError::Kind::no_space, ENOSPC, {}};
    default: break;
  }
  return PartFileError{PartFileError::Kind::io, 0, text.empty() ? std::string("refused") : std::move(text)};
}

// A received file: its bytes go into the descriptor the privileged part opened as the person;
// its name is given and its part removed there.
class ChannelPartFile final : public core::PartFile {
 public:
  ChannelPartFile(std::shared_ptr<PrivilegedClient> client, std::uint32_t handle, int fd)
      : client_(std::move(client)), handle_(handle), fd_(fd) {}
  // After publish this does nothing; a file dropped halfway is aborted, so its part does not stay
  // behind.
  ~ChannelPartFile() override { discard(); }
  ChannelPartFile(const ChannelPartFile&) = delete;
  ChannelPartFile& operator=(const ChannelPartFile&) = delete;

  Result<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (finished_ || fd_ < 0) return err(std::string("closed"));
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    // One write may take fewer bytes than offered: if 4 of 10 go in, the next round offers the
    // remaining 6. An interrupted call is simply repeated.
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // This is never reset, so a later write that succeeds cannot make the file publishable
        // again.
        broken_ = true;
        return err(std::string(n < 0 ? std::strerror(errno) : "nothing written"));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<std::string, std::string> publish() override {
    if (finished_) return err(std::string("closed"));
    // A file with a failed write holds bytes that were never received: it is never published.
    if (broken_) {
      discard();
      return err(std::string("a write failed"));
    }
    // Set before the request, so that the destructor sends no abort even when finishing fails: the
    // privileged part gives up the handle as soon as it handles the request.
    finished_ = true;
    close_file();
    auto reply = client_->ask(privileged::FinishFile{handle_});
    if (!reply.ok()) return err(reply.error());
    if (reply->answer.status != PrivilegedStatus::done)
      return err(std::string(reply->answer.status == PrivilegedStatus::disk_full ? "no space left" : "not saved"));
    // This may differ from the name asked for, since the privileged part cleans it and adds a
    // number when it is taken.
    return reply->answer.name;
  }

  void discard() override {
    if (finished_) return;
    finished_ = true;
    close_file();
    (void)client_->ask(privileged::AbortFile{handle_});
  }

 private:
  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::shared_ptr<PrivilegedClient> client_;
  std::uint32_t handle_;
  int fd_;
  bool finished_ = false;
  bool broken_ = false;
};

}  // namespace

ChannelHelperStarter::ChannelHelperStarter(std::shared_ptr<PrivilegedClient> client,
                                           std::shared_ptr<ConsoleSessions> followed, std::shared_ptr<DecisionSink> log)
    : client_(std::move(client)), followed_(std::move(followed)), log_(std::move(log)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)) {}

// The order matters. The eventfd is never read, so one write wakes every watcher. The threads are
// joined without the lock, because a watcher takes it before it ends, and stop_fd_ is closed only
// after the join, because watchers poll it.
ChannelHelperStarter::~ChannelHelperStarter() {
  stop();
  if (stop_fd_ >= 0) (void)!::eventfd_write(stop_fd_, 1);
  std::vector<core::EndingThread> threads;
  {
    std::lock_guard lock(mutex_);
    ended_ = nullptr;
    threads.swap(threads_);
  }
  threads.clear();  // joined
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void ChannelHelperStarter::log(const DecisionEvent& e) {
  if (log_) log_->log_decision_event(e);
}

std::optional<StartedHelper> ChannelHelperStarter::start_now() {
  // The helper before is stopped first, so that current_ has just one to remember.
  stop();
  const auto session = followed_ ? followed_->active() : std::nullopt;
  if (!session) {
    log(event::HelperFailed{"no_console_session"});
    return std::nullopt;
  }
  auto reply = client_->ask(privileged::StartHelper{});
  if (!reply.ok()) {
    log(event::HelperFailed{"privileged_part"});
    return std::nullopt;
  }
  const auto& answer = reply->answer;
  // A start counts only with both descriptors and a pid other than 0, which in current_ means no
  // helper. Otherwise whatever descriptors did come are closed here, since nobody else would do
  // it.
  if (answer.status != PrivilegedStatus::done || reply->fd < 0 || reply->second_fd < 0 || answer.value == 0) {
    for (int fd : {reply->fd, reply->second_fd})
      if (fd >= 0) ::close(fd);
    // In a failed start the answer's name field holds the launcher's failed step, not a file name.
    log(event::HelperFailed{answer.status == PrivilegedStatus::no_console_user ? std::string("no_console_session")
                            : answer.name.empty()                             ? std::string("start")
                                                                              : answer.name});
    return std::nullopt;
  }
  const auto pid = static_cast<pid_t>(answer.value);
  log(event::HelperStarted{answer.value});
  watch(pid, reply->second_fd);
  return StartedHelper{reply->fd, pid, *session};
}

// Takes over the pidfd, which the watching thread closes once its wait is over.
void ChannelHelperStarter::watch(pid_t pid, int pidfd) {
  std::lock_guard lock(mutex_);
  current_ = pid;
  // Clears out threads that have ended; the zero wait keeps this from blocking on one still
  // running.
  std::erase_if(threads_, [](core::EndingThread& t) { return t.join_for(std::chrono::milliseconds(0)); });
  threads_.emplace_back([this, pid, pidfd] {
    core::name_this_thread(core::thread_name::kHelperExit);
    pollfd w[2] = {{pidfd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (::poll(w, 2, -1) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    // No event on the pidfd means that stop_fd_ ended the wait, so nothing is logged or told about
    // this helper.
    if (w[0].revents == 0) return;  // the starter goes first
    // Its exit code is the privileged part's to know, which started it and waits for it: asked
    // for a moment, while that part may not have seen the end yet.
    std::optional<std::uint32_t> code;
    // Refused means not known yet and is asked again, up to 20 times with 50 ms between, so for
    // about a second. The pause is a poll on stop_fd_, so a starter that is going away cuts it
    // short. A killed helper is answered with failed, which leaves the code empty.
    for (int asked = 0; asked < 20 && !code; ++asked) {
      auto reply = client_->ask(privileged::HelperEnded{static_cast<std::uint32_t>(pid)});
      if (!reply.ok()) break;
      if (reply->answer.status == PrivilegedStatus::done) code = reply->answer.value;
      else if (reply->answer.status != PrivilegedStatus::refused || ::poll(&w[1], 1, 50) > 0) break;
    }
    log(event::HelperExited{static_cast<std::uint32_t>(pid), code});
    std::function<void(pid_t)> ended;
    {
      std::lock_guard guard(mutex_);
      // By now a newer helper may be the current one, and its pid must stay.
      if (current_ == pid) current_ = 0;
      ended = ended_;
    }
    // Called on a copy and without the lock, so the listener may itself call start or stop, which
    // take mutex_.
    if (ended) ended(pid);
  });
}

// The request waits for an answer, so it runs on a thread of its own, and `done` is called from
// that thread.
void ChannelHelperStarter::start(std::function<void(std::optional<StartedHelper>)> done) {
  std::lock_guard lock(mutex_);
  std::erase_if(threads_, [](core::EndingThread& t) { return t.join_for(std::chrono::milliseconds(0)); });
  threads_.emplace_back([this, done = std::move(done)] { done(start_now()); });
}

void ChannelHelperStarter::stop() {
  pid_t pid = 0;
  {
    std::lock_guard lock(mutex_);
    // Taking the pid and clearing it in one step means that two stops at once send a single
    // request.
    pid = std::exchange(current_, 0);
  }
  if (pid != 0) (void)client_->ask(privileged::StopHelper{static_cast<std::uint32_t>(pid)});
}

// Ends the helper only while it is still the current one, so a late call for an old pid does not
// touch its successor.
void ChannelHelperStarter::stop_started(pid_t pid) {
  {
    std::lock_guard lock(mutex_);
    if (current_ != pid) return;
    current_ = 0;
  }
  (void)client_->ask(privileged::StopHelper{static_cast<std::uint32_t>(pid)});
}

void ChannelHelperStarter::on_ended(std::function<void(pid_t)> ended) {
  std::lock_guard lock(mutex_);
  ended_ = std::move(ended);
}

Result<std::unique_ptr<core::PartFile>, PartFileError> ChannelReceiveFolder::create_part_file(std::string_view name,
                                                                                              std::uint64_t size) {
  // The decoder on the other side applies the same rule; checking here saves a request it would
  // refuse.
  if (!is_single_component(name)) return err(PartFileError{PartFileError::Kind::io, 0, "not a file name"});
  const std::uint32_t handle = next_handle_++;
  auto reply = client_->ask(privileged::CreateFile{handle, std::string(name)});
  if (!reply.ok()) return err(PartFileError{PartFileError::Kind::io, 0, reply.error()});
  if (reply->answer.status != PrivilegedStatus::done || reply->fd < 0) {
    if (reply->fd >= 0) ::close(reply->fd);
    return err(part_error(reply->answer.status));
  }
  // From here on the object owns the descriptor, and the failure path below closes it through
  // discard.
  auto file = std::make_unique<ChannelPartFile>(client_, handle, reply->fd);
  // The room is taken at once, as for every received file.
  int e = 0;
  // A larger size would not survive the cast to off_t. Size 0 skips the reservation, since
  // fallocate rejects a length of 0.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    e = EFBIG;
  } else if (size > 0) {
    e = ::fallocate(reply->fd, 0, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
    // Where blocks cannot be reserved, the file is only given its length, so a full disk may then
    // show up later, during a write.
    if (e == EOPNOTSUPP || e == ENOSYS) e = ::ftruncate(reply->fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
  }
  if (e != 0) {
    file->discard();
    const bool full = e == ENOSPC || e == EDQUOT;
    return err(PartFileError{full ? PartFileError::Kind::no_space : PartFileError::Kind::io, e, {}});
  }
  return std::unique_ptr<core::PartFile>(std::move(file));
}

}  // namespace vq::service
