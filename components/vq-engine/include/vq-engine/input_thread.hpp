// The input thread "vq-input": every message technicians send on the channels "pointer" and
// "input". It decides per event whether the sender may act now, keeps the input lease (under the
// soft-lock policy one technician drives at a time; the lease ends by itself when its holder goes
// quiet), injects permitted events, forwards the other requests to the media loop or the host,
// and keeps every technician informed with the Lease and Policy control events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "vq-capture/clock.hpp"
#include "vq-engine/input_state.hpp"
#include "vq-engine/media_thread.hpp"
#include "vq-transport/session_threads.hpp"

namespace vq::engine {

// Larger messages are refused without being read.
inline constexpr std::size_t kMaxInputMessageBytes = 256;
// Longer texts (in Unicode characters) are refused.
inline constexpr std::size_t kMaxTextCharacters = 64;
// How long one pass of the loop waits for a message.
inline constexpr std::chrono::milliseconds kInputWait{20};
// The wait while nothing is held and nobody holds the lease: no upkeep is due soon, and a
// message still ends the wait at once; only policy and control changes are noticed later.
inline constexpr std::chrono::milliseconds kInputQuietWait{100};

using InputInjectorMaker = std::function<std::unique_ptr<input::InputInjector>()>;

// The thread's state and one pass of its loop, without the thread: tests drive it on a virtual
// clock, `run_input_thread` with the inbox.
class InputThread {
 public:
  struct Deps {
    SessionHost& host;
    input::InputInjector& injector;
    transport::Sender<transport::DriverInput> commands;
    transport::Sender<transport::MediaRequest> media;
    EngineShared& shared;
  };
  explicit InputThread(Deps deps) : d_(std::move(deps)) {}

  // One pass: the end of the session, the displays, the message that arrived (none: the wait
  // ended without one), the upkeep of quiet participants, control and policy, then the
  // injection and the lease report. `now`: milliseconds of the thread's own clock.
  void pass(const transport::InputInbox* message, std::uint64_t now);
  // The inbox closed: everything held is released.
  void finish();

  void send_lease_event();
  void send_policy_event();

  const InputState& state() const { return state_; }
  const InputDisplays& displays() const { return displays_; }
  // Nothing held and no lease: the next pass has no time-bound upkeep to do.
  bool quiet() const;

 private:
  void control_channel_up(const ParticipantId& participant);
  void data(const ParticipantId& participant, const transport::Bytes& bytes, std::uint64_t now, InjectSteps& steps);
  void request(const ParticipantId& participant, const velmarquin::input::v1::InputEvent& event);
  void input_event(const ParticipantId& participant, const velmarquin::input::v1::InputEvent& event,
                   std::uint64_t now, InjectSteps& steps);
  void policy_refresh(InjectSteps& steps);
  bool lease_free_or(const ParticipantId& participant) const;
  bool is_recipient(const ParticipantId& participant);
  void applied();
  void refused();

  Deps d_;
  InputState state_;
  InputDisplays displays_;
  bool clipboard_shared_ = false;  // as last sent in Policy
};

// Passes until every sender of the inbox is gone, then `finish`. The thread's clock counts
// milliseconds from the call on `clock`; the inbox waits kInputWait of the steady clock
// (kInputQuietWait while the thread is quiet).
void run_input_thread(InputThread& thread, transport::Receiver<transport::InputInbox>& inbox, media::Clock& clock);

// The body of "vq-input": its injector is made here, on the thread (none: XTEST on $DISPLAY);
// without an engine host the inbox is only drained. With `injections`, the steady clock's time
// is noted there as each step starts and again when it is done, whether or not it succeeds (a
// text can fail halfway, after some of it was typed).
void run_input_thread_main(transport::InputThreadArgs args, std::shared_ptr<EngineShared> shared,
                           InputInjectorMaker make_injector, std::shared_ptr<InjectionStamp> injections = nullptr,
                           std::shared_ptr<media::Clock> clock = media::system_clock());

// The injector run_input_thread_main wraps around the one it made when given `injections`: the
// time around every step (pointer motion apart), and how many keys and buttons its presses hold down
// (as the inner injector counts them where it does).
class StampingInjector final : public input::InputInjector {
 public:
  StampingInjector(std::unique_ptr<input::InputInjector> inner, std::shared_ptr<InjectionStamp> stamp);
  Result<void, input::InjectError> inject_input(const input::InjectStep& step) override;
  void set_input_target(std::optional<input::DisplayRect> target) override;
  std::optional<std::size_t> held_down() const override;

 private:
  std::unique_ptr<input::InputInjector> inner_;
  std::shared_ptr<InjectionStamp> stamp_;
  std::set<std::uint64_t> held_;
};

}  // namespace vq::engine
