/*
 * Takes what session participants send, checks who may control, and turns their input into key,
 * button and pointer steps for the display server. The thread's loop hands each inbox item, or a
 * timeout, to a pass, which gathers steps from the message, from upkeep and from policy changes
 * and injects them together near its end. Lease, restriction and held keys live in one shared
 * state, so code that takes control away must also append the matching releases. Requests for
 * displays, windows and features skip the input path and go to the host, the media loop or the
 * shared engine state. A final release has to follow the last pass.
 */
#include "vq-engine/input_thread.hpp"

#include <algorithm>

#include "vq-input/x11_injector.hpp"
#include "vq-proto/data_channel.hpp"

namespace vq::engine {

namespace in = velmarquin::input::v1;
namespace inbox = transport::input_inbox;

namespace {

// Unicode characters of UTF-8 text: every byte that does not continue a sequence.
std::size_t characters(const std::string& text) {
  // A two-byte character such as C3 A9 counts once: C3 & C0 is C0 and counts, A9 & C0 is 80 and
  // does not. Nothing here checks that the text is valid UTF-8.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An event case missing from this list is handled as input, with sequence, rate and lease checks.
// A new kind of request needs an entry here and a branch in request().
bool is_request(const in::InputEvent& e) {
  using C = in::InputEvent::EventCase;
  const auto c = e.event_case();
  return c == C::select_display || c == C::set_privacy || c == C::set_recording || c == C::set_sound ||
         c == C::set_previews || c == C::open_window || c == C::close_window || c == C::set_cursor;
}

// Injection without a device: every step fails (and is counted as such).
class NoInjector final : public input::InputInjector {
 public:
  Result<void, input::InjectError> inject_input(const input::InjectStep&) override {
    return err(input::InjectError{"no input device", 0});
  }
  void set_input_target(std::optional<input::DisplayRect>) override {}
};

}  // namespace

StampingInjector::StampingInjector(std::unique_ptr<input::InputInjector> inner, std::shared_ptr<InjectionStamp> stamp)
    : inner_(std::move(inner)), stamp_(std::move(stamp)) {}

Result<void, input::InjectError> StampingInjector::inject_input(const input::InjectStep& step) {
  // Keys as they are, buttons above every key usage: one set holds both.
  std::optional<std::pair<std::uint64_t, bool>> press;
  if (const auto* k = std::get_if<input::step::Key>(&step)) press = std::make_pair(std::uint64_t{k->usage}, k->down);
  // Button 1 becomes 4294967297, so it cannot be mistaken for the key with usage 1.
  if (const auto* b = std::get_if<input::step::PointerButton>(&step))
    press = std::make_pair((std::uint64_t{1} << 32) | b->button, b->down);
  // Pointer motion alone presses nothing: it is noted apart, so that the person can answer and
  // chat while the technician moves the pointer.
  const bool motion = std::holds_alternative<input::step::PointerMove>(step);
  const auto note = [&] {
    if (motion)
      stamp_->record_motion(InjectionStamp::now_ms());
    else
      stamp_->record(InjectionStamp::now_ms());
  };
  // A press counts as held before it is injected, a release only once it reached the display
  // server: the person's answers never see a moment where the technician's key is down and not
  // noted.
  if (press && press->second) {
    held_.insert(press->first);
    // The inner injector has not seen this press yet, hence the + 1. With one entry in held_ and
    // two reported by the inner injector, the stamp says max(1, 3) = 3. A repeated press of a held
    // key may count one too many until the count is set again after the injection.
    stamp_->set_held(static_cast<std::uint32_t>(std::max(held_.size(), inner_->held_down().value_or(0) + 1)));
  }
  // Stamped before and after the call, so that an injection that takes long is recent at both
  // ends.
  note();
  auto result = inner_->inject_input(step);
  note();
  if (press && !press->second) held_.erase(press->first);
  // The injector that keeps count knows what the display server holds (a release it could not
  // deliver yet, a key it let go of by itself); the steps stand in for one that does not.
  stamp_->set_held(static_cast<std::uint32_t>(inner_->held_down().value_or(held_.size())));
  return result;
}

void StampingInjector::set_input_target(std::optional<input::DisplayRect> target) { inner_->set_input_target(target); }

std::optional<std::size_t> StampingInjector::held_down() const { return inner_->held_down(); }

namespace {

}  // namespace

void InputThread::applied() { d_.shared.input.applied.fetch_add(1); }
void InputThread::refused() { d_.shared.input.refused.fetch_add(1); }

// Only asks: a request that passes this test does not take the lease. Input events take it, in
// input_event().
bool InputThread::lease_free_or(const ParticipantId& p) const {
  return !state_.lease_holder || *state_.lease_holder == p;
}

bool InputThread::is_recipient(const ParticipantId& p) {
  const auto recipients = d_.host.list_feature_recipients();
  return std::find(recipients.begin(), recipients.end(), p) != recipients.end();
}

void InputThread::send_lease_event() {
  in::ControlEvent event;
  // A default id tells the receivers that nobody holds the lease.
  event.event = in::Lease{state_.lease_holder.value_or(ParticipantId{})};
  transport::send_broadcast_control(d_.commands, in::encode_control_event(event));
}

// Reads the stored policy and clipboard flag, so callers must update those first.
void InputThread::send_policy_event() {
  in::ControlEvent event;
  in::Policy policy;
  policy.policy = state_.free_for_all ? in::InputPolicy::INPUT_POLICY_FREE_FOR_ALL : in::InputPolicy::INPUT_POLICY_SOFT_LOCK;
  policy.restricted_to_participant_id = state_.restricted_to.value_or(ParticipantId{});
  policy.clipboard_shared = clipboard_shared_;
  event.event = std::move(policy);
  transport::send_broadcast_control(d_.commands, in::encode_control_event(event));
}

void InputThread::pass(const transport::InputInbox* message, std::uint64_t now) {
  InjectSteps steps;
  if (!state_.ended && d_.host.check_session_ended()) steps = release_all_inputs(state_);
  // Comes before the message, so that its input is checked and translated with the displays as
  // they are now.
  refresh_input_displays(state_, displays_, d_.shared.displays, d_.shared.window_tracks, d_.injector);

  if (message) {
    if (const auto* up = std::get_if<inbox::ControlChannelUp>(message)) {
      control_channel_up(up->peer);
    } else if (const auto* gone = std::get_if<inbox::PeerGone>(message)) {
      auto more = forget_participant_inputs(state_, gone->peer);
      steps.insert(steps.end(), more.begin(), more.end());
    } else if (const auto* data_item = std::get_if<inbox::Data>(message)) {
      data(data_item->peer, data_item->bytes, now, steps);
    }
  }

  // Upkeep: quiet participants and the lease, lost control, the policy.
  auto stale = release_stale_inputs(state_, now);
  steps.insert(steps.end(), stale.begin(), stale.end());
  // Collected first, so that the map is not walked while forget_participant_inputs works on the
  // same state.
  std::vector<ParticipantId> lost;
  for (const auto& [id, entry] : state_.participants)
    if (!d_.host.check_may_control(id)) lost.push_back(id);
  for (const auto& id : lost) {
    auto more = forget_participant_inputs(state_, id);
    steps.insert(steps.end(), more.begin(), more.end());
  }
  // Runs before the injection, so that releases forced by a new policy go out in this pass. The
  // message above was still judged by the restriction and lock mode stored earlier.
  policy_refresh(steps);

  inject_steps(displays_, d_.injector, steps, d_.shared.input);

  if (state_.lease_changed) {
    // Several changes within one pass lead to one announcement: if one participant loses the lease
    // and another takes it, only the new holder is told.
    state_.lease_changed = false;
    d_.host.set_lease_holder(state_.lease_holder);
    d_.shared.set_lease_holder(state_.lease_holder);
    send_lease_event();
  }
}

// A lease or anything held keeps the loop on kInputWait, because stale inputs are only released
// when a pass runs.
bool InputThread::quiet() const {
  return !state_.lease_holder && !state_.lease_changed && state_.key_holders.empty() && state_.button_holders.empty();
}

void InputThread::finish() {
  const auto steps = release_all_inputs(state_);
  inject_steps(displays_, d_.injector, steps, d_.shared.input);
}

void InputThread::policy_refresh(InjectSteps& steps) {
  const InputPolicy policy = d_.host.get_input_policy();
  const bool clipboard = d_.host.get_clipboard_shared();
  // A change of the clipboard flag alone needs an announcement but no releases.
  if (policy.free_for_all == state_.free_for_all && policy.restricted_to == state_.restricted_to) {
    if (clipboard != clipboard_shared_) {
      clipboard_shared_ = clipboard;
      send_policy_event();
    }
    return;
  }
  if (policy.restricted_to) {
    std::vector<ParticipantId> others;
    for (const auto& [id, entry] : state_.participants)
      if (id != *policy.restricted_to) others.push_back(id);
    for (const auto& id : others) {
      auto more = forget_participant_inputs(state_, id);
      steps.insert(steps.end(), more.begin(), more.end());
    }
  }
  if (policy.free_for_all != state_.free_for_all) {
    // Switching the lock mode, in either direction, starts without a holder. The flag makes pass()
    // announce it.
    if (state_.lease_holder) {
      state_.lease_holder.reset();
      state_.lease_changed = true;
    }
    // Walks a copy, since release_held_inputs is given the state that owns the map.
    for (const auto& [id, entry] : std::map<ParticipantId, ParticipantInput>(state_.participants)) {
      auto more = release_held_inputs(state_, id);
      steps.insert(steps.end(), more.begin(), more.end());
    }
    state_.free_for_all = policy.free_for_all;
  }
  state_.restricted_to = policy.restricted_to;
  clipboard_shared_ = clipboard;
  send_policy_event();
}

// Brings a new participant up to date. Lease, policy, displays and pause are broadcast, so those
// already connected receive them again.
void InputThread::control_channel_up(const ParticipantId& p) {
  send_lease_event();
  send_policy_event();
  // Sent under the shared locks, as the media loop sends its own: a newer table or pause reason
  // published meanwhile can never be overtaken by this older one. (Sending never blocks.)
  {
    std::lock_guard lock(d_.shared.displays.mutex);
    const auto& s = d_.shared.displays;
    if (auto event = displays_event(s.table, s.current, s.switched_by))
      transport::send_broadcast_control(d_.commands, std::move(*event));
  }
  {
    std::lock_guard lock(d_.shared.pause.mutex);
    if (d_.shared.pause.reason == kPauseLocked) {
      in::ControlEvent event;
      event.event = in::Paused{proto::OpenEnum<in::PauseReason>(in::PauseReason::PAUSE_REASON_LOCKED)};
      transport::send_broadcast_control(d_.commands, in::encode_control_event(event));
    }
  }
  send_media_command(d_.media, media_command::ControlChannelUp{p});
  d_.host.announce_features(p);
}

void InputThread::data(const ParticipantId& p, const transport::Bytes& bytes, std::uint64_t now, InjectSteps& steps) {
  // The size is checked before decoding, so an oversized message costs no parsing.
  if (bytes.size() > kMaxInputMessageBytes) return refused();
  auto decoded = in::decode_input_event(bytes);
  if (!decoded.ok()) return refused();
  const in::InputEvent& event = decoded.value();
  if (const auto* t = event.text(); t && characters(t->text) > kMaxTextCharacters) return refused();
  if (is_request(event)) return request(p, event);
  input_event(p, event, now, steps);
}

void InputThread::request(const ParticipantId& p, const in::InputEvent& event) {
  if (const auto* s = event.select_display()) {
    // The command is the last operand, so it is sent only when both checks pass; a failed send
    // counts as refused.
    const bool ok = is_recipient(p) && lease_free_or(p) &&
                    send_media_command(d_.media, media_command::SelectDisplay{p, s->id});
    return ok ? applied() : refused();
  }
  if (const auto* s = event.set_privacy()) {
    // Turning the cover on needs the right to hide the screen as well as control.
    const bool ok = d_.host.check_may_control(p) && lease_free_or(p) && (!s->on || d_.host.check_may_hide_screen(p));
    if (!ok) return refused();
    d_.host.set_privacy_screen(p, s->on);
    return applied();
  }
  if (const auto* s = event.set_recording()) {
    d_.host.request_feature(FeatureKind::recording, p, s->on);
    return applied();
  }
  if (const auto* s = event.set_sound()) {
    d_.host.request_feature(FeatureKind::sound, p, s->on);
    return applied();
  }
  if (const auto* s = event.set_previews()) return d_.shared.set_previews_wanted(p, s->on);
  if (const auto* s = event.open_window()) {
    // Unlike for select_display, the lease is no condition here: its state travels in the command.
    const bool ok = is_recipient(p) &&
                    send_media_command(d_.media, media_command::OpenWindow{p, s->display, lease_free_or(p)});
    return ok ? applied() : refused();
  }
  if (const auto* s = event.close_window()) {
    send_media_command(d_.media, media_command::CloseWindow{p, s->display});
    return;
  }
  if (const auto* s = event.set_cursor()) d_.shared.set_local_cursor_of(p, s->local);
}

void InputThread::input_event(const ParticipantId& p, const in::InputEvent& event, std::uint64_t now,
                              InjectSteps& steps) {
  const bool control = d_.host.check_may_control(p);
  // Done before the lease is looked at, so that one given up by a quiet participant can be taken
  // by this very event.
  auto stale = release_stale_inputs(state_, now);
  steps.insert(steps.end(), stale.begin(), stale.end());
  if (state_.ended) return refused();
  if (!control) {
    auto more = forget_participant_inputs(state_, p);
    steps.insert(steps.end(), more.begin(), more.end());
    return refused();
  }
  if (state_.restricted_to && *state_.restricted_to != p) return refused();

  auto& me = state_.participants[p];
  // Moves and other events travel on different channels: a move older than a later key or
  // click is stale.
  if (event.pointer_move()) {
    // With last_seq 10 and last_move_seq 12, move 11 is refused but key 11 is accepted: a key
    // overtaken by a move must not be lost. An empty optional compares below every number.
    const auto newest = std::max(me.last_seq, me.last_move_seq);
    if (newest && event.seq <= *newest) return refused();
    me.last_move_seq = event.seq;
  } else {
    if (me.last_seq && event.seq <= *me.last_seq) return refused();
    me.last_seq = event.seq;
  }

  // The min keeps the unsigned subtraction from wrapping: now 5 and start 8 give 5 - 5 = 0, not a
  // huge age.
  if (me.window_count == 0 || now - std::min(now, me.window_start) >= kRateWindowMs) {
    me.window_start = now;
    me.window_count = 0;
  }
  // Events over the limit neither take the lease nor count as activity.
  if (me.window_count >= kRateLimit) return refused();
  ++me.window_count;

  if (!state_.free_for_all) {
    if (!state_.lease_holder) {
      state_.lease_holder = p;
      state_.lease_changed = true;
    } else if (*state_.lease_holder != p) {
      return refused();
    }
  }
  me.last_activity = now;

  if (check_display_change(state_, event)) {
    // Nothing lands on a display the technician does not see; a button pressed before is
    // still let go.
    if (const auto* b = event.pointer_button(); b && !b->down && b->button.value >= 1 && b->button.value <= 5) {
      // The release goes out although the event itself is counted as refused.
      auto more = release_button_only(state_, p, static_cast<std::uint32_t>(b->button.value));
      steps.insert(steps.end(), more.begin(), more.end());
    }
    return refused();
  }
  auto translated = translate_input_event(state_, p, event);
  if (!translated) return refused();
  steps.insert(steps.end(), translated->begin(), translated->end());
  applied();
}

void run_input_thread(InputThread& thread, transport::Receiver<transport::InputInbox>& inbox, media::Clock& clock) {
  const media::Instant start = clock.now();
  for (;;) {
    transport::InputInbox item;
    const auto wait = thread.quiet() ? kInputQuietWait : kInputWait;
    const auto status = inbox.recv_until(std::chrono::steady_clock::now() + wait, item);
    if (status == transport::RecvStatus::Closed) break;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(media::elapsed(start, clock.now())).count();
    // A timeout passes null, so upkeep runs without messages too. Time is in milliseconds since
    // the loop started.
    thread.pass(status == transport::RecvStatus::Item ? &item : nullptr, static_cast<std::uint64_t>(now));
  }
  thread.finish();
}

void run_input_thread_main(transport::InputThreadArgs args, std::shared_ptr<EngineShared> shared,
                           InputInjectorMaker make_injector, std::shared_ptr<InjectionStamp> injections,
                           std::shared_ptr<media::Clock> clock) {
  auto host = std::dynamic_pointer_cast<SessionHost>(args.host);
  if (!host || !shared) {
    // Without a usable host the inbox is still emptied until it closes.
    while (args.inbox.recv()) {
    }
    return;
  }
  std::unique_ptr<input::InputInjector> injector =
      make_injector ? make_injector() : input::make_x11_input_injector(input::X11InjectorOptions{});
  if (!injector) injector = std::make_unique<NoInjector>();
  // Wrapped last, so that attempts are stamped even when no device is there.
  if (injections) injector = std::make_unique<StampingInjector>(std::move(injector), std::move(injections));
  {
    // The thread object refers to the host and the injector, so its scope ends before either is
    // released.
    InputThread thread(InputThread::Deps{*host, *injector, args.commands, args.media, *shared});
    run_input_thread(thread, args.inbox, clock ? *clock : *media::system_clock());
  }
  injector.reset();
  host.reset();
  args.host.reset();
}

}  // namespace vq::engine
