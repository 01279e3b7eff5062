/*
 * Lets participants open displays other than the main one as video streams of their own, one
 * capture thread per open display. Requests and refresh_windows first change the bookkeeping (who
 * is allowed, who watches what, which of two slots shows it) and collect commands;
 * apply_window_commands then runs these in order, starting and stopping threads and sending to the
 * transport. A thread is steered through its shared control and reports its end through its done
 * flag. A stopped stream stays in retiring_ until its end has been waited for or handed to a
 * successor. Starts, stops and new targets lead to a fresh bitrate split.
 */
#include "vq-engine/window_tracks.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "vq-core/thread_names.hpp"
#include "vq-engine/displays.hpp"
#include "vq-engine/media_thread.hpp"
#include "vq-proto/data_channel.hpp"
#include "vq-transport/transport.hpp"

namespace vq::engine {

namespace {

using namespace std::chrono_literals;
namespace in = ::velmarquin::input::v1;
namespace wc = window_command;

// Shortest time between two reports to the host about the same participant opening the same
// display.
constexpr auto kReportEvery = 60s;

// Joins several lambdas into one object, so that std::visit picks the lambda by the type of the
// command.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the lambda types from the braces, so that callers need not name them.
template <class... F>
Overload(F...) -> Overload<F...>;

// Runs a stream on a detached thread. Nobody joins it: its end shows only in the done flag and the
// live count that travel in the arguments.
class ThreadStarter final : public WindowStreamStarter {
 public:
  bool start_stream(WindowStreamArgs args) override {
    try {
      std::thread([args = std::move(args)]() mutable {
        // The display must be read before the next line moves the arguments away.
        core::name_this_window_thread(args.display);
        run_window_stream(std::move(args));
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;  // the arguments (and the done sender) went with the failed start
    }
  }
};

}  // namespace

std::unique_ptr<WindowStreamStarter> thread_window_starter() { return std::make_unique<ThreadStarter>(); }

namespace {

// Passes encoder creation on and notes in a shared value whether the encoder made is a hardware
// one: 1 for yes, 0 for no.
class TierNotingFactory final : public media::EncoderFactory {
 public:
  TierNotingFactory(std::unique_ptr<media::EncoderFactory> inner, std::shared_ptr<std::atomic<int>> hardware)
      : inner_(std::move(inner)), hardware_(std::move(hardware)) {}
  Result<std::unique_ptr<media::VideoEncoder>, media::EncoderError> create_encoder() override {
    // A missing inner factory becomes an ordinary "no encoder" error, so callers need no null
    // check of their own.
    if (!inner_) return err(media::EncoderError::no_encoder());
    auto made = inner_->create_encoder();
    // A failed creation leaves the value as it was, so the last encoder really made decides.
    if (made.ok() && made.value()) hardware_->store(made.value()->encoder_info().hardware ? 1 : 0);
    return made;
  }

 private:
  std::unique_ptr<media::EncoderFactory> inner_;
  std::shared_ptr<std::atomic<int>> hardware_;
};

// Turns a plain function into a provider. The function runs anew on each request, and an empty one
// yields null.
class MakingProvider final : public WindowCaptureProvider {
 public:
  explicit MakingProvider(std::function<std::shared_ptr<media::CaptureFactory>()> make) : make_(std::move(make)) {}
  std::shared_ptr<media::CaptureFactory> capture_factory() override { return make_ ? make_() : nullptr; }

 private:
  std::function<std::shared_ptr<media::CaptureFactory>()> make_;
};

}  // namespace

// The value is written when an encoder is created, not when the factory is made, so it may lag
// behind this call. All factories from one maker share it.
EncoderFactoryMaker note_encoder_tier(EncoderFactoryMaker make, std::shared_ptr<std::atomic<int>> hardware) {
  return [make = std::move(make), hardware = std::move(hardware)](media::ScreenCapture& capture,
                                                                  const media::EncoderSettings& settings)
             -> std::unique_ptr<media::EncoderFactory> {
    // The wrapper is returned even around a null factory; the failure then appears in
    // create_encoder.
    return std::make_unique<TierNotingFactory>(make ? make(capture, settings) : nullptr, hardware);
  };
}

std::shared_ptr<WindowCaptureProvider> window_capture_provider(std::function<std::shared_ptr<media::CaptureFactory>()> make) {
  return std::make_shared<MakingProvider>(std::move(make));
}

// Wires the tracks to the engine's parts. The host, the starter and the picture are held by
// reference and must outlive the result, while the shared record is kept alive by the lambdas that
// copy its pointer.
WindowTracks::Deps window_tracks_deps(SessionHost& host, transport::Sender<transport::DriverInput> out,
                                      WindowStreamStarter& starter, std::shared_ptr<EngineShared> shared,
                                      MainPicturePipeline& picture, std::shared_ptr<std::atomic<int>> main_hardware,
                                      std::shared_ptr<media::Clock> clock, WindowEncoderMaker encoders,
                                      std::shared_ptr<SessionHost> host_ref,
                                      std::function<std::vector<ParticipantId>()> recipients) {
  WindowTracks::Deps d{host, out, starter};
  d.recipients = std::move(recipients);
  d.lease_holder = [shared] { return shared->lease_holder(); };
  d.main_display = [&picture] { return picture.displays().current; };
  d.display_table = [&picture] { return picture.displays().table; };
  // Three states in one integer: negative means not known yet, 1 hardware, and other values from 0
  // up not hardware.
  d.main_hardware = [main_hardware]() -> std::optional<bool> {
    const int v = main_hardware->load();
    if (v < 0) return std::nullopt;
    return v == 1;
  };
  d.set_main_bitrate = [&picture](std::uint32_t main, media::Instant now) { picture.set_main_bitrate(main, now); };
  // Plain pointers into the shared record. They stay valid because lease_holder, in the same Deps,
  // owns a share of it.
  d.bitrates = &shared->bitrates;
  d.shared_windows = &shared->window_tracks;
  d.shared_displays = &shared->displays;
  d.clock = clock;
  // Adds what is the same for all streams; apply_window_commands sets the display, the control,
  // the done sender, the predecessors, the live count and the captures itself.
  d.fill_stream_args = [out, shared, clock, encoders = std::move(encoders), host_ref](WindowStreamArgs& args) {
    args.out = out;
    args.host = host_ref;
    // The pointer aims at a member but owns the whole shared record, so a detached thread can go
    // on using it after the engine has let go.
    args.picture = std::shared_ptr<const PictureStats>(shared, &shared->picture);
    args.frames_sent = std::shared_ptr<std::atomic<std::uint64_t>>(shared, &shared->window_frames_sent);
    args.encoders = encoders;
    args.clock = clock;
  };
  return d;
}

WindowTracks::WindowTracks(Deps deps) : d_(std::move(deps)) {}

// Only asks the threads to stop and does not wait. stop_streams is the call that waits, so it has
// to come first where the threads must be gone.
WindowTracks::~WindowTracks() {
  for (auto& [display, stream] : streams_) stream.control->stop.store(true);
}

std::vector<DisplayId> WindowTracks::stream_displays() const {
  std::vector<DisplayId> ids;
  for (const auto& [display, stream] : streams_) ids.push_back(display);
  return ids;
}

// Null when the display has no stream. The caller shares ownership, so the control outlives the
// stream's removal.
std::shared_ptr<WindowStreamControl> WindowTracks::control_of(DisplayId display) const {
  auto it = streams_.find(display);
  return it == streams_.end() ? nullptr : it->second.control;
}

// Builds the full state as one participant should see it, without sending it. It copies the
// members as they are now, so callers change slots and flags first and call this afterwards.
WindowCommand WindowTracks::windows_event_for(const ParticipantId& p,
                                              std::optional<std::pair<DisplayId, WindowRefusalReason>> refusal) const {
  WindowsEvent event;
  event.available = available_ && allowed_.count(p);
  // A slot is listed only once its mid is known. With slot 0 in use and named and slot 1 in use
  // but unnamed, the event carries one track; window_mids sends the second later.
  if (auto it = slots_.find(p); it != slots_.end())
    for (const auto& slot : it->second)
      if (slot.in_use && slot.mid) event.tracks.push_back(in::WindowTrack{slot.display, *slot.mid});
  if (refusal) event.refused = in::WindowRefusal{refusal->first, refusal->second};
  event.slow = windows_slow_;
  return wc::SendWindows{p, std::move(event)};
}

// Changes no state: the participant gets its current windows again with the refused display and
// the reason attached.
void WindowTracks::refuse(const ParticipantId& p, DisplayId d, WindowRefusalReason reason) {
  apply_window_commands({windows_event_for(p, std::pair{d, reason})});
}

// Lists who can be sent this display right now. A viewer whose slot has no mid yet is left out and
// joins when window_mids rebuilds the list.
std::vector<WindowViewer> WindowTracks::viewer_list(DisplayId d) const {
  std::vector<WindowViewer> list;
  auto it = viewers_by_display_.find(d);
  if (it == viewers_by_display_.end()) return list;
  for (const auto& p : it->second) {
    auto s = slots_.find(p);
    if (s == slots_.end()) continue;
    for (std::uint64_t i = 0; i < 2; ++i)
      if (s->second[i].in_use && s->second[i].display == d && s->second[i].mid) list.push_back({p, i});
  }
  return list;
}

// Opening a new display stays refused until the next refresh_windows, which is where a provider
// turns into availability.
void WindowTracks::window_source(std::shared_ptr<WindowCaptureProvider> provider) { provider_ = std::move(provider); }

// Until this call the participant gets no broadcast events and open_window ignores it.
void WindowTracks::control_channel_up(const ParticipantId& p) {
  registered_.insert(p);
  apply_window_commands({windows_event_for(p, std::nullopt)});
}

// Requests from unregistered participants, for unknown displays or for the main display are
// ignored without an answer; later failures are answered with a reason. Joining an open display
// needs only permission, while the first viewer must also pass the checks for starting a stream.
void WindowTracks::open_window(const ParticipantId& p, DisplayId d, bool lease_ok) {
  if (!registered_.count(p)) return;
  const auto table = d_.display_table ? d_.display_table() : std::vector<media::DisplayInfo>{};
  if (std::none_of(table.begin(), table.end(), [&](const auto& info) { return info.id == d; })) return;
  // The main picture already captures this display, and two captures of one display must not
  // overlap.
  if (d_.main_display && d_.main_display() == std::optional(d)) return;
  using R = WindowRefusalReason;
  if (!allowed_.count(p)) return refuse(p, d, R::WINDOW_REFUSAL_REASON_NOT_ALLOWED);

  std::vector<WindowCommand> commands;
  if (auto open = viewers_by_display_.find(d); open != viewers_by_display_.end()) {
    // The participant already watches this display, so a repeated request changes and sends
    // nothing.
    if (!open->second.insert(p).second) return;
  } else {
    const auto recipients = d_.recipients ? d_.recipients() : std::vector<ParticipantId>{};
    const auto holder = d_.lease_holder ? d_.lease_holder() : std::nullopt;
    // Starting a capture takes more than watching one: the participant must be a recipient, and
    // nobody else may hold the lease. If B holds it, A is refused; if it is free, A may start.
    const bool may =
        lease_ok && std::find(recipients.begin(), recipients.end(), p) != recipients.end() && (!holder || *holder == p);
    if (!may) return refuse(p, d, R::WINDOW_REFUSAL_REASON_NOT_ALLOWED);
    if (!available_) return refuse(p, d, R::WINDOW_REFUSAL_REASON_NO_HARDWARE);
    // Two separate limits: live_ also counts stopped threads that have not finished, while the map
    // counts only displays somebody has open. Quick closing and reopening can therefore meet the
    // first limit alone.
    if (live_->load() >= kMaxLiveStreams || viewers_by_display_.size() >= kMaxOpenWindows)
      return refuse(p, d, R::WINDOW_REFUSAL_REASON_LIMIT);
    if (windows_slow_) return refuse(p, d, R::WINDOW_REFUSAL_REASON_SLOW_LINK);
    viewers_by_display_[d] = {p};
    // Must come before SetViewers in the list, because SetViewers is dropped when the display has
    // no stream.
    commands.push_back(wc::StartStream{d});
  }

  auto& slots = slots_[p];
  // A slot that already shows this display is kept, so it never takes up both.
  const bool shown = std::any_of(slots.begin(), slots.end(), [&](const auto& s) { return s.in_use && s.display == d; });
  if (!shown) {
    for (std::uint64_t i = 0; i < 2; ++i) {
      if (slots[i].in_use) continue;
      slots[i].in_use = true;
      slots[i].display = d;
      commands.push_back(wc::ForwardWindowSlot{p, d, i});
      // Only a slot that never got a mid needs a larger count: slot 0 asks for 1 and slot 1 for 2.
      // A reused slot keeps its mid and skips this.
      if (!slots[i].mid) commands.push_back(wc::ForwardWindowCount{p, i + 1});
      break;
    }
  }
  // Taken after the slot was assigned. A participant still waiting for its mid is not in this list
  // yet.
  commands.push_back(wc::SetViewers{viewer_list(d), d});
  commands.push_back(windows_event_for(p, std::nullopt));
  commands.push_back(wc::ReportOpened{p, d});
  apply_window_commands(std::move(commands));
}

// Frees the participant's slot for this display and tells the transport that it shows nothing. The
// mid stays, so the slot can be used again without raising the window count.
void WindowTracks::release_slots(const ParticipantId& p, DisplayId d, std::vector<WindowCommand>& out) {
  auto it = slots_.find(p);
  if (it == slots_.end()) return;
  for (std::uint64_t i = 0; i < 2; ++i) {
    auto& slot = it->second[i];
    if (!slot.in_use || slot.display != d) continue;
    slot.in_use = false;
    out.push_back(wc::ForwardWindowSlot{p, std::nullopt, i});
  }
}

// Takes the participant off a display it watches: slots, then the display's stream.
void WindowTracks::drop_participant_display(const ParticipantId& p, DisplayId d, std::vector<WindowCommand>& out) {
  auto open = viewers_by_display_.find(d);
  // Erasing doubles as the check: someone who was not watching causes no commands.
  if (open == viewers_by_display_.end() || !open->second.erase(p)) return;
  // Comes before viewer_list below, which reads the slots.
  release_slots(p, d, out);
  if (open->second.empty()) {
    viewers_by_display_.erase(open);
    out.push_back(wc::StopStream{d});
  } else {
    out.push_back(wc::SetViewers{viewer_list(d), d});
  }
}

void WindowTracks::close_window(const ParticipantId& p, DisplayId d) {
  auto open = viewers_by_display_.find(d);
  // Checked up front so that closing a display one does not watch sends no event either.
  if (open == viewers_by_display_.end() || !open->second.count(p)) return;
  std::vector<WindowCommand> commands;
  drop_participant_display(p, d, commands);
  commands.push_back(windows_event_for(p, std::nullopt));
  apply_window_commands(std::move(commands));
}

// Takes a display away from all its viewers at once. The commands are returned, not run, so that
// refresh_windows can merge them with its own; an empty result means nobody had the display open.
std::vector<WindowCommand> WindowTracks::close_window_display(DisplayId d, std::optional<WindowRefusalReason> reason) {
  std::vector<WindowCommand> commands;
  auto open = viewers_by_display_.find(d);
  if (open == viewers_by_display_.end()) return commands;
  // The set is moved out because the next line destroys the map entry that held it.
  const auto viewers = std::move(open->second);
  viewers_by_display_.erase(open);
  commands.push_back(wc::StopStream{d});
  for (const auto& p : viewers) {
    release_slots(p, d, commands);
    commands.push_back(windows_event_for(p, reason ? std::optional(std::pair{d, *reason}) : std::nullopt));
  }
  return commands;
}

// Forgets a participant whose connection is gone, mids included, so a return starts with fresh
// slots. Nothing is sent to it; only the streams it watched are stopped or get a shorter viewer
// list. allowed_ stays, as it follows the host's list.
void WindowTracks::peer_closed(const ParticipantId& p) {
  registered_.erase(p);
  slots_.erase(p);
  std::vector<WindowCommand> commands;
  for (auto it = viewers_by_display_.begin(); it != viewers_by_display_.end();) {
    // Copied because the iterator moves on or its entry is erased before the display is used.
    const DisplayId d = it->first;
    if (!it->second.erase(p)) {
      ++it;
    } else if (it->second.empty()) {
      it = viewers_by_display_.erase(it);
      commands.push_back(wc::StopStream{d});
    } else {
      ++it;
      commands.push_back(wc::SetViewers{viewer_list(d), d});
    }
  }
  apply_window_commands(std::move(commands));
}

// Stores the names the transport gave the slots, which is what completes an opening: only now can
// the viewer enter the stream's list and see the track in its event. Slot numbers from 2 up are
// skipped.
void WindowTracks::window_mids(const ParticipantId& p, const std::vector<std::pair<std::uint64_t, std::string>>& mids) {
  auto it = slots_.find(p);
  if (it == slots_.end()) return;
  for (const auto& [slot, mid] : mids)
    if (slot < 2) it->second[slot].mid = mid;
  std::vector<WindowCommand> commands;
  for (const auto& slot : it->second)
    if (slot.in_use) commands.push_back(wc::SetViewers{viewer_list(slot.display), slot.display});
  commands.push_back(windows_event_for(p, std::nullopt));
  apply_window_commands(std::move(commands));
}

void WindowTracks::window_key_frame_request(const ParticipantId& p, std::uint64_t slot) {
  auto it = slots_.find(p);
  // The range check stands first because the slot number indexes a pair of slots.
  if (slot >= 2 || it == slots_.end() || !it->second[slot].in_use) return;
  apply_window_commands({wc::RequestKeyFrame{it->second[slot].display}});
}

// The regular upkeep: permissions, threads that ended by themselves and encoder availability are
// compared with the last state, and the differences are applied as one list. It has to be called
// repeatedly, since nothing else here notices these changes.
void WindowTracks::refresh_windows(media::Instant now) {
  now_ = now;
  at_limit_ = live_->load() >= kMaxLiveStreams;
  std::vector<WindowCommand> commands;

  std::set<ParticipantId> allowed;
  for (auto& p : d_.host.list_window_viewers()) allowed.insert(std::move(p));
  if (allowed != allowed_) {
    std::set<ParticipantId> changed;
    // Gives those who gained or lost permission: from {A, B} to {B, C} it yields A and C. A loses
    // its displays and C just gets a new event. Both inputs must be sorted, which sets are.
    std::set_symmetric_difference(allowed.begin(), allowed.end(), allowed_.begin(), allowed_.end(),
                                  std::inserter(changed, changed.end()));
    // Replaced before the events are built, since windows_event_for reads it.
    allowed_ = std::move(allowed);
    for (const auto& p : changed) {
      if (!allowed_.count(p)) {
        // Collected first, because dropping a display may erase entries from the map being walked.
        std::vector<DisplayId> watched;
        for (const auto& [d, viewers] : viewers_by_display_)
          if (viewers.count(p)) watched.push_back(d);
        for (DisplayId d : watched) drop_participant_display(p, d, commands);
      }
      if (registered_.count(p)) commands.push_back(windows_event_for(p, std::nullopt));
    }
  }

  // A thread that ended without being told to counts as a failed capture.
  std::vector<std::pair<DisplayId, std::uint8_t>> ended;
  for (const auto& [d, stream] : streams_)
    if (stream.done->ended() && !stream.control->stop.load()) ended.emplace_back(d, stream.control->status());
  for (const auto& [d, status] : ended) {
    // Only a missing encoder is given to the viewers as a reason; after other failures the window
    // just disappears from their list.
    auto closed = close_window_display(
        d, status == kStreamNoEncoder ? std::optional(WindowRefusalReason::WINDOW_REFUSAL_REASON_NO_HARDWARE)
                                      : std::nullopt);
    // Without this the entry would stay in streams_ and be found again at each refresh.
    if (closed.empty()) closed.push_back(wc::StopStream{d});  // a stream nobody watches any more
    commands.insert(commands.end(), std::make_move_iterator(closed.begin()), std::make_move_iterator(closed.end()));
  }

  std::optional<bool> hardware = d_.main_hardware ? d_.main_hardware() : std::nullopt;
  // While the main encoder's kind is unknown, the previous answer stands. No provider always means
  // unavailable, and otherwise windows follow the main picture: hardware or nothing.
  bool available = available_;
  if (!provider_) available = false;
  else if (hardware) available = *hardware;
  if (available != available_) {
    available_ = available;
    if (!available) {
      // Losing the encoder closes all displays and frees all slots before the events are built, so
      // that the events already show no tracks.
      for (const auto& [d, viewers] : viewers_by_display_) commands.push_back(wc::StopStream{d});
      viewers_by_display_.clear();
      for (auto& [p, slots] : slots_)
        for (std::uint64_t i = 0; i < 2; ++i)
          if (slots[i].in_use) {
            slots[i].in_use = false;
            commands.push_back(wc::ForwardWindowSlot{p, std::nullopt, i});
          }
    }
    for (const auto& p : registered_) commands.push_back(windows_event_for(p, std::nullopt));
  }

  apply_window_commands(std::move(commands));
  // The hysteresis runs here too, so that a steady target still flips it once its time is up.
  if (slow_link_.update_slow_link(target_, now) != slow_) apply_window_bitrate(now);
}

// Closes a display so that the main picture can capture it, and tells whether it is free. It can
// block the caller for up to kReleaseDisplayWait.
bool WindowTracks::release_display_for_main(DisplayId d) {
  apply_window_commands(close_window_display(d, std::nullopt));
  std::vector<std::shared_ptr<StreamDone>> waiting;
  for (auto it = retiring_.begin(); it != retiring_.end();) {
    if (it->first == d) {
      // Searched only after the close above, which is what moves a running stream into retiring_.
      waiting.push_back(std::move(it->second));
      it = retiring_.erase(it);
    } else {
      ++it;
    }
  }
  // Two captures of one display must not overlap, so the display is free only once its stream
  // threads have ended; a stuck one must not stop the main picture for good: the wait is bounded,
  // and a thread still running stays among the retiring ones.
  const auto until = std::chrono::steady_clock::now() + kReleaseDisplayWait;
  bool released = true;
  for (auto& done : waiting) {
    const auto now = std::chrono::steady_clock::now();
    // One deadline covers all threads. If the first uses it up, the next gets a wait of zero,
    // which merely asks whether it has ended.
    if (done->wait_for(until > now ? until - now : std::chrono::steady_clock::duration::zero())) continue;
    released = false;
    retiring_.emplace_back(d, std::move(done));
  }
  return released;
}

void WindowTracks::target_bitrate(std::uint32_t bitrate, media::Instant now) {
  target_ = bitrate;
  apply_window_bitrate(now);
}

// Brings the slow-link state, the list of shared windows and the bitrates into line with the
// target and the running streams. It may be called at any time, and repeating it without a change
// sends no events.
void WindowTracks::apply_window_bitrate(media::Instant now) {
  now_ = now;
  const bool state = slow_link_.update_slow_link(target_, now);
  if (state != slow_) {
    slow_ = state;
    // Streams are held before anyone hears about the slow link.
    if (slow_)
      for (auto& [d, stream] : streams_) stream.control->hold.store(true);
    if (windows_slow_ != slow_) {
      windows_slow_ = slow_;
      std::vector<WindowCommand> events;
      for (const auto& p : registered_) events.push_back(windows_event_for(p, std::nullopt));
      // This calls back into the function that may have called us. It cannot loop, since these
      // commands neither start nor stop a stream.
      apply_window_commands(std::move(events));
    }
  }
  std::vector<DisplayId> ids;
  // On a slow link the list stays empty although the streams still exist.
  if (!slow_) ids = stream_displays();
  bool changed = false;
  if (d_.shared_windows) {
    std::lock_guard lock(d_.shared_windows->mutex);
    if (d_.shared_windows->displays != ids) {
      d_.shared_windows->displays = ids;
      changed = true;
    }
  } else if (window_ids_ != ids) {
    changed = true;
  }
  window_ids_ = ids;
  if (changed) {
    if (d_.shared_displays) {
      std::lock_guard lock(d_.shared_displays->mutex);
      // The version tells readers that the displays changed. The lock on the window list is
      // already released here, so the two are never held together.
      ++d_.shared_displays->version;
    }
    d_.host.set_shared_windows(ids);
  }
  // Also releases new streams, which begin on hold: by now their display is in the shared list and
  // the host knows of it.
  for (auto& [d, stream] : streams_) stream.control->hold.store(slow_);
  // While slow, the split counts no windows, even though their streams are still there.
  const auto [main, per_window] = split_bitrate(target_, slow_ ? 0 : streams_.size());
  if (d_.bitrates) {
    d_.bitrates->target.store(target_);
    d_.bitrates->main.store(main);
  }
  for (auto& [d, stream] : streams_) stream.control->bitrate.store(per_window);
  main_bitrate_ = main;
  if (d_.set_main_bitrate) d_.set_main_bitrate(main, now);
}

// Runs commands in the order given, on the calling thread. Starts and stops are only noted, so
// that the bitrate is split once at the end, not once per command.
void WindowTracks::apply_window_commands(std::vector<WindowCommand> commands) {
  bool started_or_stopped = false;
  auto send = [&](transport::TransportCommand c) { d_.out.send(transport::DriverInput{std::move(c)}); };
  for (auto& command : commands) {
    std::visit(
        Overload{
            [&](wc::StartStream& c) {
              if (!provider_) return;
              WindowStreamArgs args{};
              args.display = c.display;
              // The new stream takes over the done flags of earlier streams of this display, since
              // their captures must not overlap. They leave retiring_, so later waits here see
              // only the new stream.
              for (auto it = retiring_.begin(); it != retiring_.end();) {
                if (it->first == c.display) {
                  args.predecessors.push_back(std::move(it->second));
                  it = retiring_.erase(it);
                } else {
                  ++it;
                }
              }
              // Counts the new stream, which is not in streams_ yet: with one running, the target
              // is split for two.
              const auto per_window = split_bitrate(target_, streams_.size() + 1).second;
              auto control = std::make_shared<WindowStreamControl>(per_window);
              auto done = std::make_shared<StreamDone>();
              args.control = control;
              args.done = StreamDoneSender(done);
              // Counted before the thread exists, so that its own decrement cannot come first.
              live_->fetch_add(1);
              args.live_streams = live_;
              args.captures = provider_->capture_factory();
              if (d_.fill_stream_args) d_.fill_stream_args(args);
              if (!d_.starter.start_stream(std::move(args))) {
                // Marked as ended but not as stopped, which is how refresh_windows recognises a
                // failed stream and closes the display for its viewers.
                control->set_status(kStreamFailedCapture);
                done->mark_ended();
                live_->fetch_sub(1);  // the thread that would give it back never ran
              }
              control->hold.store(true);
              if (auto old = streams_.find(c.display); old != streams_.end()) {
                old->second.control->stop.store(true);
                // A replaced stream is stopped and its flag kept, so that its end can still be
                // waited for.
                retiring_.emplace_back(c.display, old->second.done);
              }
              streams_[c.display] = Stream{done, control};
              started_or_stopped = true;
            },
            [&](wc::StopStream& c) {
              auto it = streams_.find(c.display);
              if (it == streams_.end()) return;
              // A request only: the thread may run on for a while, which is why its done flag
              // moves to retiring_.
              it->second.control->stop.store(true);
              retiring_.emplace_back(c.display, it->second.done);
              streams_.erase(it);
              started_or_stopped = true;
            },
            [&](wc::ForwardWindowCount& c) { send(transport::command::SetWindowCount{c.participant, c.count}); },
            [&](wc::ForwardWindowSlot& c) { send(transport::command::SetWindowSlot{c.participant, c.display, c.slot}); },
            [&](wc::SetViewers& c) {
              auto it = streams_.find(c.display);
              if (it == streams_.end()) return;
              // The result of set_viewers decides whether a key frame is needed; a receiver
              // joining a running video stream can decode only from one.
              if (it->second.control->set_viewers(std::move(c.viewers))) it->second.control->key_frame_request.store(true);
            },
            [&](wc::RequestKeyFrame& c) {
              if (auto it = streams_.find(c.display); it != streams_.end())
                it->second.control->key_frame_request.store(true);
            },
            [&](wc::SendWindows& c) {
              in::ControlEvent event;
              event.event = std::move(c.event);
              transport::send_peer_control(d_.out, c.participant, in::encode_control_event(event));
            },
            [&](wc::ReportOpened& c) {
              // Openings arrive between refreshes, so the time is read afresh where a clock is
              // given.
              if (d_.clock) now_ = d_.clock->now();
              const auto key = std::pair{c.participant, c.display};
              auto it = opened_reports_.find(key);
              // A display reported at second 0 and reopened at second 59 is not reported, but at
              // second 60 it is. A suppressed opening does not move the stored time.
              if (it != opened_reports_.end() && now_ >= it->second && now_ - it->second < kReportEvery) return;
              if (it != opened_reports_.end() && now_ < it->second) return;  // the clock cannot tell
              opened_reports_[key] = now_;
              d_.host.report_window_opened(c.participant, c.display);
            },
        },
        command);
  }
  if (started_or_stopped) apply_window_bitrate(now_);
}

// Stops everything and waits up to the limit in total. All threads are told to stop before the
// first wait, so they wind down side by side. Viewers and slots are not touched and no events go
// out.
void WindowTracks::stop_streams(media::Duration limit) {
  for (auto& [d, stream] : streams_) {
    stream.control->stop.store(true);
    retiring_.emplace_back(d, stream.done);
  }
  streams_.clear();
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto& [d, done] : retiring_) {
    const auto now = std::chrono::steady_clock::now();
    // Out of time: the remaining threads are left to end by themselves, and their flags are
    // dropped below.
    if (now >= end) break;
    done->wait_for(end - now);
  }
  retiring_.clear();
}

}  // namespace vq::engine
