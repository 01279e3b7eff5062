/*
 * Runs the customer's side before a session: it shows the code screen, redeems a typed or preset
 * support code or opens a guest session, and hands over to run_ready_help_session, which blocks
 * until that session is over. start_ready_help launches the driver through the spawn_driver hook,
 * and run_customer_driver builds the Driver and runs it to its end. Control moves through nested
 * waits, each reading the app's command queue, and a Next value carries the outcome back up.
 * Screen changes go through AppState as a state update followed by a publish, and finish() closes
 * the queue on each way out of run().
 */
#include "vq-customer/driver.hpp"

#include <exception>
#include <stdexcept>

#include "vq-customer/chat.hpp"
#include "vq-customer/session_runner.hpp"

namespace vq::customer {

namespace {

// Unicode white space at `at` (UTF-8), with its length.
bool white_at(std::string_view s, std::size_t at, std::size_t& length) {
  // Bytes past the end read as 0, so a sequence cut off at the end of the text matches no case
  // below and needs no length checks of its own.
  const auto b = [&](std::size_t k) { return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u; };
  const unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) {
    length = 1;
    return true;
  }
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) {
    length = 2;
    return true;
  }
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) {  // U+1680
    length = 3;
    return true;
  }
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    length = 3;  // U+2000..200A, U+2028, U+2029, U+202F
    return true;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) {  // U+205F
    length = 3;
    return true;
  }
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) {  // U+3000
    length = 3;
    return true;
  }
  return false;
}

// Result of each step: waiting goes back to the code screen for another round, finish ends the
// driver.
enum class Next { waiting, finish };

// One driver run. The wait methods call each other downwards (code screen, then redeem or share
// question, then session) and return Next, so run() is the single place that loops and cleans up.
class Driver {
 public:
  Driver(AppState& app, app::AppConfig config, std::optional<std::string> code)
      : app_(app), config_(std::move(config)), initial_(std::move(code)) {}

  void run() {
    auto keys = app::verifying_keys(config_.grant_keys);
    // Without usable grant keys no session is tried: the code screen shows not_configured and the
    // driver ends at once, closing the command queue.
    if (!keys.ok()) {
      change([](CustomerState& s) {
        if (s.closing) return;
        s.set_phase(Phase::enter_code);
        s.notice = Notice::not_configured;
      });
      finish();
      return;
    }
    keys_ = std::move(keys.value());
    bool returning = false;
    for (;;) {
      if (wait_for_code(returning) == Next::finish) break;
      // Set only after the first round, so guest state is cleared when coming back from an earlier
      // round and not on first entry.
      returning = true;
    }
    finish();
  }

 private:
  template <class F>
  void change(F&& f) {
    app_.with_state(std::forward<F>(f));
    app_.publish_view_if_changed();
  }

  // Waits for the next command; none when the app shuts down.
  std::optional<DriverCommand> next_command() {
    auto& wakeup = *app_.driver_wakeup();
    for (;;) {
      // The generation is read before the queue is tried. A command pushed between the failed pop
      // and the wait then changes the generation, and the wait does not sleep through it.
      const auto seen = wakeup.generation();
      // The pop comes before the shutdown check, so commands already queued are still handed out
      // after a shutdown.
      if (auto c = app_.commands()->try_pop()) return c;
      if (app_.waits().is_shut_down() || app_.commands()->ended()) return std::nullopt;
      app_.waits().wait(wakeup, seen, std::nullopt);
    }
  }

  Next wait_for_code(bool returning) {
    // A preset code is used once: it is moved out and reset before redeeming. If that returns
    // waiting, control falls through to the code screen, and later rounds start there directly.
    if (initial_) {
      auto code = std::move(*initial_);
      initial_.reset();
      if (redeem(code) == Next::finish) return Next::finish;
    }
    change([&](CustomerState& s) {
      // Nothing of an earlier guest session stays on the code screen.
      if (returning) {
        s.guest.reset();
        s.sync_guest_check();
      }
      // When the phase is already enter_code nothing is touched, which keeps the notice that a
      // failed redemption or guest request has just set. Coming from another phase, an old notice
      // is cleared.
      if (s.phase != Phase::enter_code && !s.closing) {
        s.set_phase(Phase::enter_code);
        s.notice.reset();
      }
    });
    for (;;) {
      auto c = next_command();
      if (!c || std::holds_alternative<command::End>(*c)) return Next::finish;
      if (auto* submit = std::get_if<command::SubmitCode>(&*c)) {
        // Only text that parses to ten digits reaches the server. Anything else sets invalid_code
        // and the wait goes on in this same loop.
        if (auto code = parse_support_code(submit->code)) return redeem(*code);
        change([](CustomerState& s) {
          if (s.closing) return;
          s.set_phase(Phase::enter_code);
          s.notice = Notice::invalid_code;
        });
      } else if (std::holds_alternative<command::ShareScreen>(*c)) {
        return share_question();
      } else if (auto* chat = std::get_if<command::SendChat>(&*c)) {
        change([&](CustomerState& s) { chat_not_sent(s, chat->client_id); });
      }
      if (app_.stop().stopped_once()) return Next::finish;
    }
  }

  // Exchanges the code for a session, fills in who is asking, and runs the session to its end.
  // Each failure puts its own notice on the code screen and returns waiting, so another code can
  // be entered.
  Next redeem(const std::string& code) {
    if (app_.stop().stopped_once()) return Next::finish;
    connecting();
    // The result type has to hold something before the call, so it starts as an error and is
    // replaced when redeem_code returns.
    vq::Result<signal::RedeemedSession, signal::SignalError> redeemed = vq::err(signal::SignalError::transport(""));
    try {
      redeemed = app_.services().api->redeem_code(code);
    } catch (const std::exception&) {
      enter_code(Notice::cannot_reach);
      return Next::waiting;
    }
    if (!redeemed.ok()) {
      enter_code(redemption_notice(redeemed.error().code()));
      return Next::waiting;
    }
    const auto& r = redeemed.value();
    // Organization, requester and session kind are set before the session starts, and a leftover
    // guest record is dropped, because later code tells a guest session by s.guest being present.
    change([&](CustomerState& s) {
      const auto verification = verification_from_text(r.verification_level);
      s.organization = OrganizationInfo{r.organization_name, verification, std::nullopt, r.branding};
      s.requested_by = r.technician_display_name;
      s.session_kind = verification == Verification::personal ? kPersonalAccountCode : kOrganizationCode;
      s.see_first_ask = ControlAskState{};
      s.see_first_ask.present = s.window_in_front;
      s.guest.reset();
      s.sync_guest_check();
    });
    const auto answer = run_ready_help_session(app_, keys_, SessionParams{r.session_id, r.participant_id, r.token, false});
    return answer == SessionAnswer::finish ? Next::finish : Next::waiting;
  }

  Next share_question() {
    change([](CustomerState& s) {
      if (s.closing) return;
      s.set_phase(Phase::share_question);
      s.notice.reset();
    });
    for (;;) {
      auto c = next_command();
      if (!c || std::holds_alternative<command::End>(*c)) return Next::finish;
      if (auto* answer = std::get_if<command::ShareAnswer>(&*c)) {
        // The flag carries the decision out of the state update, so the server call in
        // create_guest_session runs outside with_state.
        bool create = false;
        change([&](CustomerState& s) {
          // An answer counts only while the question is showing. After someone_asked moved the
          // phase to share_stopped, a second ShareAnswer changes nothing and cannot create a
          // session.
          if (s.closing || s.phase != Phase::share_question) return;
          if (answer->someone_asked) {
            s.set_phase(Phase::share_stopped);
          } else {
            s.set_phase(Phase::connecting);
            create = true;
          }
        });
        if (create) return create_guest_session();
        continue;
      }
      if (app_.stop().stopped_once()) return Next::finish;
    }
  }

  // Opens a session with a fresh guest code to read out. Errors return to the code screen as in
  // redeem; on success the guest record replaces any organization and requester, and the session
  // parameters end in true instead of false.
  Next create_guest_session() {
    vq::Result<signal::GuestSession, signal::SignalError> created = vq::err(signal::SignalError::transport(""));
    try {
      created = app_.services().api->create_guest_session();
    } catch (const std::exception&) {
      enter_code(Notice::cannot_reach);
      return Next::waiting;
    }
    if (!created.ok()) {
      enter_code(guest_notice(created.error().code()));
      return Next::waiting;
    }
    const auto& g = created.value();
    change([&](CustomerState& s) {
      if (s.closing) return;
      GuestRecord record;
      record.control_ask.present = s.window_in_front;
      record.code = g.code;
      s.guest = std::move(record);
      s.sync_guest_check();
      s.organization.reset();
      s.requested_by.reset();
      s.session_kind = kSharingWithGuest;
      s.set_phase(Phase::share_code);
      s.notice.reset();
    });
    const auto answer = run_ready_help_session(app_, keys_, SessionParams{g.session_id, g.participant_id, g.token, true});
    return answer == SessionAnswer::finish ? Next::finish : Next::waiting;
  }

  void connecting() {
    change([](CustomerState& s) {
      if (s.closing) return;
      s.set_phase(Phase::connecting);
      s.notice.reset();
    });
  }

  void enter_code(Notice notice) {
    change([&](CustomerState& s) {
      if (s.closing) return;
      s.set_phase(Phase::enter_code);
      s.notice = notice;
    });
  }

  // Common end of both paths in run(). The queue is closed and the keys and preset code dropped
  // before the driver is marked finished, and the on_driver_running hook is told last.
  void finish() {
    app_.commands()->close();
    keys_.clear();
    initial_.reset();
    app_.set_driver_finished(true);
    if (app_.on_driver_running) app_.on_driver_running(false);
  }

  AppState& app_;
  app::AppConfig config_;
  std::optional<std::string> initial_;
  std::vector<app::VerifyingKey> keys_;
};

}  // namespace

// Trims Unicode white space at both ends, then keeps digits and skips separators; exactly ten
// digits must remain. For example " 123-456 7890" gives "1234567890", while nine digits, a letter
// or a tab between digits give no code.
std::optional<std::string> parse_support_code(std::string_view text) {
  std::size_t begin = 0, end = text.size(), length = 0;
  while (begin < end && white_at(text, begin, length)) begin += length;
  // Trailing white space: find the last character that is not white.
  std::size_t last = begin;
  // Walks forward a whole character at a time, since UTF-8 white space of several bytes cannot be
  // recognised reliably from its last byte. For "12" followed by U+3000, last stays at 2 while i
  // runs to 5.
  for (std::size_t i = begin; i < end;) {
    if (white_at(text, i, length)) {
      i += length;
    } else {
      i += 1;
      while (i < end && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
      last = i;
    }
  }
  end = last;
  std::string digits;
  for (std::size_t i = begin; i < end;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= '0' && c <= '9') {
      digits += static_cast<char>(c);
      ++i;
    } else if (c == ' ' || c == '-' || c == '_') {
      // Inside the code only a space, hyphen, underscore or no-break space may separate digits;
      // the wider white space set applies to the ends alone.
      ++i;
    } else if (c == 0xC2 && i + 1 < end && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  if (digits.size() != 10) return std::nullopt;
  return digits;
}

void show_start(AppState& app) {
  app.with_state([](CustomerState& s) {
    if (s.closing) return;
    s.set_phase(Phase::start);
    s.notice.reset();
  });
  app.publish_view_if_changed();
}

// Takes the pending start, so with none to take it returns true and does nothing. Afterwards it
// returns false in one case only: a configuration exists but the driver could not be launched.
bool start_ready_help(const std::shared_ptr<AppState>& app, std::optional<std::string> code) {
  if (!app->take_pending_start()) return true;
  std::optional<std::string> hotkey;
  if (app->start_kill_hotkey) hotkey = app->start_kill_hotkey();
  app->with_state([&](CustomerState& s) { s.hotkey = hotkey; });
  app->publish_view_if_changed();

  const auto& config = app->configuration();
  if (config) {
    app->set_driver_finished(false);
    if (app->on_driver_running) app->on_driver_running(true);
    // The task holds its own shared_ptr to the app and its own copies of configuration and code,
    // so it does not depend on the caller's objects.
    auto body = [app, config = *config, code = std::move(code)]() mutable {
      run_customer_driver(*app, std::move(config), std::move(code));
    };
    try {
      if (!app->spawn_driver) throw std::runtime_error("no driver task");
      app->spawn_driver(std::move(body));
      return true;
    } catch (const std::exception&) {
      // Nothing runs: the side behaves as without a configuration.
      if (app->on_driver_running) app->on_driver_running(false);
    }
  }
  // Reached without a configuration or after a failed launch. The driver counts as finished and
  // the queue is closed, since no driver will read commands.
  app->set_driver_finished(true);
  app->with_state([](CustomerState& s) {
    if (!s.closing) s.set_phase(Phase::enter_code);
    s.notice = Notice::not_configured;
  });
  app->publish_view_if_changed();
  app->commands()->close();
  return config.has_value() ? false : true;
}

void run_customer_driver(AppState& app, app::AppConfig config, std::optional<std::string> code) {
  Driver driver(app, std::move(config), std::move(code));
  driver.run();
}

}  // namespace vq::customer
