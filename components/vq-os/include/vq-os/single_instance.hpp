// One running app per user and server. The first start owns the instance; a later
// start asks the owner to bring its window to the front and then ends, or, when that
// does not work out, runs on as a separate instance without instance objects.
//
// Linux form: the objects live in "<runtime>/velmarquin", where <runtime> is
// $XDG_RUNTIME_DIR. That folder must belong to this user and be closed to group and
// others; so must the "velmarquin" folder, which is created 0700 when missing.
//   - the lock file (make_instance_lock_name): whoever holds flock(LOCK_EX) on it owns
//     the instance; the lock goes with the owner's process, so a dead owner never
//     blocks a new one;
//   - the hand-over socket (make_instance_show_name): a Unix stream socket the owner
//     listens on. A later start connects, checks that the owner runs as the same user
//     (SO_PEERCRED), sends "show" and waits for "shown";
//   - the pid record (make_instance_pid_name): the owner's process id, 4 bytes
//     little-endian, read by a later start for information only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vq-core/result.hpp"
#include "vq-core/thread_names.hpp"

namespace vq::os {

// How long a later start waits for the owner's "shown".
inline constexpr std::chrono::milliseconds kHandOverLimit{3000};
// The folder inside the runtime folder that holds the instance objects.
inline constexpr std::string_view kInstanceFolderName = "velmarquin";
inline constexpr std::string_view kShowMessage = "show";
inline constexpr std::string_view kShownMessage = "shown";
// Name of the owner's activation waiter thread.
inline constexpr std::string_view kActivationThreadName = core::thread_name::kAppSingle.view();

struct InstanceRequest {
  // The API base URL of a valid configuration; unset when resolving it failed.
  std::optional<std::string> api_url;
  // A start with a support code in its file name never touches the instance objects.
  bool has_support_code = false;
  // Neither does an elevated start.
  bool elevated = false;
  // The user's runtime folder; unset means $XDG_RUNTIME_DIR.
  std::optional<std::string> runtime_dir;
};

// Why a start runs without instance objects.
enum class NoInstanceReason {
  support_code,  // started with a support code
  elevated,      // the process runs elevated
  no_folder,     // no runtime folder, or one that is not ours or is open to others
  failed,        // an object could not be created, opened or used
  timed_out,     // the owner did not answer "shown" within kHandOverLimit
};
std::string_view describe(NoInstanceReason reason) noexcept;

// The owner's answer to one later start. Copies share the one answer: done() sends
// "shown" once, whichever copy calls it. When the last copy goes without done(), the
// connection closes and the later start runs on by itself.
class ShownAnswer {
 public:
  struct Connection;
  explicit ShownAnswer(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  void done();

 private:
  std::shared_ptr<Connection> connection_;
};

// Called on the waiter thread for every later start of the same user that asked to be
// shown. It should hand the work to the app's main thread and return; whoever finishes
// the work calls done() on the answer.
using ActivationCallback = std::function<void(ShownAnswer answer)>;

// What the owning instance holds. Destroying it ends the waiter, removes the socket
// and the pid record and releases the lock (close_instance_handles).
class InstanceHandles {
 public:
  struct Held;
  explicit InstanceHandles(std::unique_ptr<Held> held);
  ~InstanceHandles();
  InstanceHandles(const InstanceHandles&) = delete;
  InstanceHandles& operator=(const InstanceHandles&) = delete;

  // True when the pid record could be written.
  bool holds_pid_record() const noexcept;

  // Starts the thread "vq-app-single", which accepts later starts until
  // drop_activation_waiter() or the destructor. At most once. Should accepting fail, the
  // thread gives up the instance objects and ends.
  vq::Result<void, std::string> start_activation_waiter(ActivationCallback on_show);
  // Ends the thread and waits for it; the instance objects stay until destruction.
  void drop_activation_waiter() noexcept;

 private:
  std::unique_ptr<Held> held_;
};

struct FirstInstance {
  std::unique_ptr<InstanceHandles> handles;
};
// The owner brought itself forward: this start ends with exit status 0.
struct HandedOver {
  std::optional<std::uint32_t> owner_pid;  // from the pid record, when there was one
};
struct NoInstanceObjects {
  NoInstanceReason reason;
};
using InstanceOutcome = std::variant<FirstInstance, HandedOver, NoInstanceObjects>;

// Settles this start: owner, handed over, or on its own. Blocks for at most
// kHandOverLimit while a running owner answers. Never throws.
InstanceOutcome settle_single_instance(const InstanceRequest& request);

}  // namespace vq::os
