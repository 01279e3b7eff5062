/*
 * Runs one help session from start to teardown, over as many connections as it needs. run() sets
 * up the host and engine, then calls attempt() until it yields an answer, where an empty optional
 * means "connect again". attempt() hands a live link to run_connection(), which brings the shared
 * state up to date and then blocks in the message loop; a lost link leads to reconnect(), which
 * waits, still takes the person's commands, and lets attempt() try once more. The token, the last
 * sequence number and the unsent decisions live in the Runner, so they carry over from one
 * connection to the next.
 */
#include "vq-customer/session_runner.hpp"

#include <algorithm>
#include <exception>

#include "vq-customer/chat.hpp"
#include "vq-customer/message_loop.hpp"

namespace vq::customer {

using signal::SignalErrorCode;

// The switch has no default; the return after it covers a value outside the listed codes.
// attempt() sends transport errors to reconnect() before it asks for a notice, so from there
// cannot_reach comes from a protocol error.
Notice redemption_notice(SignalErrorCode code) noexcept {
  switch (code) {
    case SignalErrorCode::invalid_code: return Notice::invalid_code;
    case SignalErrorCode::rate_limited: return Notice::rate_limited;
    case SignalErrorCode::insecure_url: return Notice::not_configured;
    case SignalErrorCode::unauthenticated:
    case SignalErrorCode::forbidden: return Notice::refused;
    case SignalErrorCode::unsupported_version: return Notice::update_needed;
    case SignalErrorCode::protocol:
    case SignalErrorCode::transport: return Notice::cannot_reach;
    case SignalErrorCode::unavailable:
    case SignalErrorCode::removed: return Notice::refused;
  }
  return Notice::cannot_reach;
}

// Differs from redemption_notice in more than wording: an invalid code counts as a refused share
// here, and unavailable has its own notice instead of sharing one with removed.
Notice guest_notice(SignalErrorCode code) noexcept {
  switch (code) {
    case SignalErrorCode::invalid_code: return Notice::share_refused;
    case SignalErrorCode::rate_limited: return Notice::rate_limited;
    case SignalErrorCode::insecure_url: return Notice::share_not_configured;
    case SignalErrorCode::unauthenticated:
    case SignalErrorCode::forbidden: return Notice::share_refused;
    case SignalErrorCode::unsupported_version: return Notice::share_update_needed;
    case SignalErrorCode::protocol:
    case SignalErrorCode::transport: return Notice::cannot_reach;
    case SignalErrorCode::unavailable: return Notice::unavailable;
    case SignalErrorCode::removed: return Notice::share_refused;
  }
  return Notice::cannot_reach;
}

// An empty optional equals none of these numbers, so a close without a code leads to another
// connect.
bool close_ends_session(std::optional<std::uint16_t> code) { return code == 4403 || code == 4409 || code == 4410; }

// Doubles from 1 second and stays at 8: attempts 0, 1, 2, 3 give 1, 2, 4, 8, and 5 is cut to 3 and
// gives 8 again. The cap also keeps the shift within the width of the integer.
std::chrono::seconds reconnect_delay(std::uint32_t attempts) {
  return std::chrono::seconds(1u << std::min<std::uint32_t>(attempts, 3));
}

namespace {

// Keeps references to the app, the keys and the params, so all three must outlive it; the token is
// copied because later connections may replace it.
class Runner {
 public:
  Runner(AppState& app, const std::vector<app::VerifyingKey>& keys, const SessionParams& params)
      : app_(app), keys_(keys), params_(params), token_(params.token) {}

  SessionAnswer run() {
    start();
    const SessionAnswer answer = connect_until_done();
    tear_down();
    return answer;
  }

 private:
  media::Instant now() const { return app_.clock().now(); }

  void start() {
    auto& hooks = app_.services().hooks;
    std::optional<std::filesystem::path> storage;
    if (!params_.guest && hooks.received_file_storage) storage = hooks.received_file_storage();
    const std::uint8_t kind = app_.with_state([&](CustomerState& s) {
      // The support window names the folder files are saved in.
      if (storage) s.receive_folder = storage->string();
      // Clears what an earlier session left, so that the new one does not open with an old capture
      // failure.
      s.capture_stopped.reset();
      return s.session_kind;
    });
    app_.publish_view_if_changed();

    // The callbacks hold the address of the AppState and not this Runner, so a host that is still
    // shared after the Runner is gone does not call into it.
    host_ = std::make_shared<engine::CustomerHost>(
        engine::CustomerStateBinding{app_.customer_mutex(), app_.customer_unlocked(),
                                     [app = &app_] { return app->session_clock_ms(); }},
        [app = &app_] { app->publish_view_if_changed(); });
    if (auto factory = app_.services().engines) {
      EngineStart s;
      s.host = host_;
      s.guest = params_.guest;
      s.final_flag = params_.guest || kind == kPersonalAccountCode;
      // The folder's name was copied into the state above, so the path can be moved here.
      s.file_storage = std::move(storage);
      s.wakeup = app_.driver_wakeup();
      // The person's window and each technician hear of a capture that stops (the message loop
      // tells the technicians at its next round), and of its picture coming back.
      s.capture_failure = [app = &app_](const std::optional<engine::ShareFailure>& failure) {
        // An empty failure means that the picture is back, and the state below is then cleared by
        // the same assignment.
        if (failure) std::fprintf(stderr, "velmarquin: the screen is not shared for now: %s\n", failure->text().c_str());
        app->with_state([&](CustomerState& st) { st.capture_stopped = failure; });
        app->publish_view_if_changed();
      };
      std::optional<engine::ShareFailure> failure;
      // An error value and an exception both end up in failure and leave engine_ null; on success
      // failure stays empty, and storing it below wipes an older one.
      try {
        auto started = factory->start(s);
        if (started) {
          engine_ = std::move(started).value();
        } else {
          failure = std::move(started).error();
        }
      } catch (const std::exception&) {
        failure = engine::ShareFailure{};
      }
      // Without an engine the session goes on with signalling only, and says why to the person
      // and to each technician who may see the screen.
      app_.with_state([&](CustomerState& st) { st.share_failure = failure; });
      app_.publish_view_if_changed();
      if (engine_)
        if (auto files = engine_->file_commands()) app_.set_file_commands(std::move(files));
    }
    app_.set_current_host(host_);
  }

  // Has no pause of its own: the waiting between two connects is done in reconnect().
  SessionAnswer connect_until_done() {
    for (;;) {
      if (auto answer = attempt()) return *answer;
    }
  }

  // One connection: none to connect again, else the answer.
  std::optional<SessionAnswer> attempt() {
    if (app_.waits().is_shut_down()) return give_up();
    // Result needs a content before the try block; both the connect and the catch overwrite this
    // one.
    vq::Result<std::unique_ptr<SignalLink>, signal::SignalError> connected = vq::err(signal::SignalError::transport(""));
    try {
      connected = app_.services().connector->connect(
          ConnectRequest{params_.session_id, token_, last_seq_}, app_.driver_wakeup());
    } catch (const std::exception& e) {
      connected = vq::err(signal::SignalError::transport(e.what()));
    }
    if (!connected.ok()) {
      const auto& error = connected.error();
      // Transport errors are tried again until the time limit; the others are answers that a new
      // try would not change, so they end the loop here.
      if (error.code() == SignalErrorCode::transport) return reconnect();
      // If no connection ever stood and nobody stopped the session, the person goes back to the
      // code entry with the reason. Otherwise the session finishes as lost.
      if (!connected_once_ && !app_.stop().stopped_once()) {
        const Notice notice = params_.guest ? guest_notice(error.code()) : redemption_notice(error.code());
        back_to_code_entry(notice);
        return SessionAnswer::back_to_waiting;
      }
      finish_state(EndedBy::connection_lost);
      return SessionAnswer::finish;
    }
    return run_connection(*connected.value());
  }

  std::optional<SessionAnswer> run_connection(SignalLink& link) {
    const std::uint32_t minor = link.negotiated_minor();
    if (connected_once_ && engine_) {
      // What the engine said for the old connection is stale; the peers start over.
      engine_->outgoing().clear();
      engine_->restart_peers();
    }
    // From here on a failed connect can no longer lead back to the code entry.
    connected_once_ = true;
    lost_at_.reset();
    // With the attempts and the time of loss reset, the next loss starts again at a 1 second delay
    // and with the full limit.
    attempts_ = 0;

    // Holds a reference to link, so it must be removed before this method returns; that happens
    // right after the message loop.
    app_.stop().register_callback(
        [&link, minor](const std::optional<EndReport>& report) { link.send(end_payload(report, minor)); });

    auto& hooks = app_.services().hooks;
    const std::uint32_t displays = hooks.display_count ? hooks.display_count() : 0;
    const auto& authenticated = link.authenticated();
    app_.with_state([&](CustomerState& s) {
      // A count of 0, also used when there is no hook, leaves the earlier count in place.
      if (displays != 0) s.monitors.count = displays;
      s.own_participant_id = authenticated.participant_id;
      s.chat_available = minor >= min_minor::chat_send;
      // Made on the first connection alone; a reconnect keeps the existing grant table and session
      // id.
      if (!s.session.grants) {
        s.session.grants.emplace(params_.guest ? engine::GrantBinding::unbound : engine::GrantBinding::none);
        s.session_id = params_.session_id;
      }
      // A session that was closing before this connect gets its grants closed and does not return
      // to Phase::session.
      if (s.closing) {
        engine::close_grant_table(*s.session.grants);
      } else {
        // A guest without a participant stays in its present phase, and an ended session is not
        // revived.
        const bool waiting_for_guest = s.guest && !s.guest->participant;
        if (!waiting_for_guest && s.phase != Phase::ended) {
          s.set_phase(Phase::session);
          s.notice.reset();
        }
      }
      if (authenticated.session) apply_session_snapshot(s, *authenticated.session);
    });
    app_.publish_view_if_changed();

    for (auto& d : queued_decisions_)
      link.send(signal::Payload(ses::ConsentDecision{d.participant, d.approve, d.can_view, d.can_control}));
    // Cleared once sent, so that a later reconnect does not send the same answers again.
    queued_decisions_.clear();
    const auto restricted = app_.with_state([](CustomerState& s) { return s.restricted_to; });
    // Sent on each connection, whether or not a restriction is set, so the server gets the state's
    // present value.
    link.send(signal::Payload(ses::RestrictControl{restricted.value_or("")}));

    // Without an engine, outgoing and sink stay null and the loop works with signalling alone.
    LoopInputs in{app_, link, keys_, *app_.commands(), nullptr, nullptr, nullptr, {}};
    if (engine_) {
      in.outgoing = &engine_->outgoing();
      in.sink = engine_.get();
    }
    in.share_failure = app_.with_state([](CustomerState& s) { return s.share_failure; });
    in.host = host_.get();
    in.display_count = hooks.display_count;
    const LoopResult result = run_customer_message_loop(in);

    app_.stop().remove_callback();
    if (auto t = link.current_token(); !t.empty()) token_ = std::move(t);
    // A link that received nothing reports 0; the maximum keeps the earlier position, so 42 then 0
    // stays 42 and the next connect asks from there.
    last_seq_ = std::max(last_seq_, link.last_received_seq());

    // The wait must follow close(): link is destroyed when attempt() returns, and what is queued
    // needs time to go out.
    if (result.kind == LoopResult::Kind::ended) {
      link.close();
      wait_for_close(link);
      return SessionAnswer::finish;
    }
    if (result.kind == LoopResult::Kind::closed_with_code && close_ends_session(result.code)) {
      finish_state(EndedBy::unknown);
      return SessionAnswer::finish;
    }
    lost_at_ = now();
    app_.with_state([](CustomerState& s) {
      // Other phases, such as ended or a guest still waiting, keep their own screen while the link
      // is down.
      if (s.phase == Phase::session) s.set_phase(Phase::reconnecting);
    });
    app_.publish_view_if_changed();
    return reconnect();
  }

  // Lets the connection write what is queued (the EndSession among it) and close.
  void wait_for_close(SignalLink& link) {
    auto& wakeup = *app_.driver_wakeup();
    const auto deadline = now() + kCloseWait;
    for (;;) {
      // Read before the events are drained, so that a notify arriving between the drain and the
      // wait counts as newer than seen and is not slept through.
      const auto seen = wakeup.generation();
      // The events are read and dropped; what matters now is that the stream ends.
      while (link.next_event()) {
      }
      if (link.events_ended() || now() >= deadline || app_.waits().is_shut_down()) return;
      app_.waits().wait(wakeup, seen, deadline);
    }
  }

  std::optional<SessionAnswer> reconnect() {
    // Keeps the time of the first failure, so the limit covers the whole outage and not each try
    // by itself.
    if (!lost_at_) lost_at_ = now();
    if (now() - *lost_at_ >= kReconnectLimit) {
      if (!connected_once_ && !app_.stop().stopped_once()) {
        back_to_code_entry(Notice::cannot_reach);
        return SessionAnswer::back_to_waiting;
      }
      finish_state(EndedBy::connection_lost);
      return SessionAnswer::finish;
    }
    const auto deadline = now() + reconnect_delay(attempts_);
    ++attempts_;
    auto& wakeup = *app_.driver_wakeup();
    auto& commands = *app_.commands();
    for (;;) {
      const auto seen = wakeup.generation();
      while (auto c = commands.try_pop()) {
        if (auto* d = std::get_if<command::Decide>(&*c)) {
          // Decisions are kept in order and sent once a link stands, while a chat line is reported
          // as not sent and must be written again.
          queued_decisions_.push_back(std::move(*d));
        } else if (auto* chat = std::get_if<command::SendChat>(&*c)) {
          app_.with_state([&](CustomerState& s) { chat_not_sent(s, chat->client_id); });
          app_.publish_view_if_changed();
        } else if (std::holds_alternative<command::End>(*c)) {
          // The person ended the session: connect at once so that the end reaches the server.
          if (app_.stop().stopped_once()) return std::nullopt;
          // Reached when no stop is recorded: the session finishes without another connect.
          return SessionAnswer::finish;
        }
      }
      if (app_.waits().is_shut_down()) return give_up();
      // The delay is over: an empty answer sends connect_until_done() into the next attempt.
      if (now() >= deadline) return std::nullopt;
      app_.waits().wait(wakeup, seen, deadline);
    }
  }

  // The app is closing down and cannot wait any longer.
  SessionAnswer give_up() {
    finish_state(EndedBy::connection_lost);
    return SessionAnswer::finish;
  }

  void back_to_code_entry(Notice notice) {
    app_.with_state([&](CustomerState& s) {
      // A closing session keeps its phase and notice.
      if (s.closing) return;
      s.set_phase(Phase::enter_code);
      s.notice = notice;
    });
    app_.publish_view_if_changed();
  }

  void finish_state(EndedBy by) {
    app_.with_state([&](CustomerState& s) { finish_session_state(s, by); });
    app_.publish_view_if_changed();
  }

  void tear_down() {
    queued_decisions_.clear();
    // Comes before the engine's shutdown, so the host already counts as ended while the engine
    // stops.
    host_->set_ended();
    if (engine_) {
      engine_->shut_down();
      engine_.reset();
    }
    app_.set_current_host(nullptr);
  }

  AppState& app_;
  const std::vector<app::VerifyingKey>& keys_;
  const SessionParams& params_;
  std::string token_;
  std::uint64_t last_seq_ = 0;
  // Decides how a failed connect ends, and whether the engine's peers must start over on a new
  // link.
  bool connected_once_ = false;
  // Empty while a link stands, else the moment the outage began.
  std::optional<media::Instant> lost_at_;
  std::uint32_t attempts_ = 0;
  std::vector<command::Decide> queued_decisions_;
  std::shared_ptr<engine::CustomerHost> host_;
  std::unique_ptr<SessionEngine> engine_;
};

}  // namespace

// Blocks the calling thread until the session is over and torn down.
SessionAnswer run_ready_help_session(AppState& app, const std::vector<app::VerifyingKey>& keys,
                                     const SessionParams& params) {
  Runner runner(app, keys, params);
  return runner.run();
}

}  // namespace vq::customer
