// Session request decisions: the ruling per consent mode, ceiling and recent refusal; the
// question through the helper on a virtual clock; what each outcome tells the helper, the
// server, the log and the ten-minute memory.
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "helper_capture.hpp"
#include "vq-agent/session_decision.hpp"
#include "vq-agent/session_loop.hpp"

namespace vq::agent {
namespace {

using namespace std::chrono_literals;
using core::Ceiling;
using core::ConsentMode;
using Clock = DecisionClock;
namespace agent_v1 = ::velmarquin::agent::v1;
using R = ses::DeclineReason;

// Sets just the fields the ruling looks at; a test that names no rights gets both view and
// control.
EffectivePolicy policy(ConsentMode mode, bool view = true, bool control = true) {
  EffectivePolicy p;
  p.consent_mode = mode;
  p.view = view;
  p.control = control;
  return p;
}

TEST(SessionDecision, RulingByConsentModeCeilingAndRecentRefusal) {
  const std::optional<Ceiling> none;
  // After the mode, the first two flags of a ceiling are view and control. That is the difference
  // between full_notify, view_only and nothing below.
  const Ceiling full_notify{ConsentMode::notify, true, true, false, false};
  const Ceiling always{ConsentMode::always_ask, true, true, false, false};
  const Ceiling view_only{ConsentMode::notify, true, false, false, false};
  const Ceiling nothing{ConsentMode::ask_if_present, false, false, false, false};
  using D = RequestDecision;
  struct Case {
    std::optional<ConsentMode> mode;  // the organization's; none: no policy accepted
    std::optional<Ceiling> ceiling;
    bool recent, present;
    D decision;
    // What the session would start with if nobody answers; empty when silence must not connect.
    std::optional<Consent> connects;
  };
  // The stricter of policy and ceiling decides: notify under an always_ask ceiling is asked. A
  // recent refusal turns allow into ask but leaves deny alone. Silence connects in two rows only,
  // both ask_if_present with a person present and no recent refusal, and then with the narrowed
  // rights, so view_only gives view without control.
  const std::vector<Case> cases = {
      {ConsentMode::notify, none, false, true, D::allow, {}},
      {ConsentMode::notify, none, true, false, D::ask, {}},
      {ConsentMode::notify, full_notify, false, true, D::allow, {}},
      {ConsentMode::notify, always, false, false, D::ask, {}},
      {ConsentMode::notify, view_only, false, true, D::allow, {}},
      {ConsentMode::notify, view_only, true, true, D::ask, {}},
      {ConsentMode::notify, nothing, false, true, D::deny, {}},
      {ConsentMode::ask_if_present, none, false, true, D::ask, Consent{true, true}},
      {ConsentMode::ask_if_present, none, false, false, D::allow, {}},
      {ConsentMode::ask_if_present, none, true, true, D::ask, {}},
      {ConsentMode::ask_if_present, none, true, false, D::ask, {}},
      {ConsentMode::ask_if_present, view_only, false, true, D::ask, Consent{true, false}},
      {ConsentMode::ask_if_present, always, false, true, D::ask, {}},
      {ConsentMode::ask_if_present, nothing, true, true, D::deny, {}},
      {ConsentMode::always_ask, none, false, false, D::ask, {}},
      {ConsentMode::always_ask, full_notify, false, true, D::ask, {}},
      {ConsentMode::always_ask, none, true, true, D::ask, {}},
      {ConsentMode::always_ask, view_only, true, false, D::ask, {}},
      {ConsentMode::always_ask, nothing, false, true, D::deny, {}},
      {std::nullopt, none, false, true, D::deny, {}},
      {std::nullopt, full_notify, true, false, D::deny, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    std::optional<EffectivePolicy> effective;
    // Without an accepted policy there is nothing to narrow; the value stays empty and the ruling
    // is deny, whatever the ceiling allows.
    if (c.mode) effective = narrow_by_ceiling(policy(*c.mode), c.ceiling);
    const auto r = rule_on_request(effective, c.present, c.recent);
    EXPECT_EQ(r.decision, c.decision);
    EXPECT_EQ(r.connects_unanswered, c.connects);
  }
  // A policy that allows neither view nor control is refused whatever its mode.
  EXPECT_EQ(rule_on_request(policy(ConsentMode::notify, false, false), true, false).decision, D::deny);
}

// The helper's events at virtual instants after the question was sent.
class ScriptedEvents final : public HelperEventSource {
 public:
  explicit ScriptedEvents(Clock::time_point start) : now(start), start_(start) {}
  // Offsets count from the start and not from the previous entry. Just the front of the queue is
  // looked at, so events have to be scripted in rising order.
  void at(std::chrono::milliseconds offset, FromHelper m) { items_.push_back({offset, HelperEvent{std::move(m)}}); }
  void gone_at(std::chrono::milliseconds offset) { items_.push_back({offset, HelperEvent{HelperGone{}}}); }
  // Something else happening at that instant (a policy verified meanwhile).
  void call_at(std::chrono::milliseconds offset, std::function<void()> call) { calls_.push_back({offset, std::move(call)}); }
  // Makes the channel report its end once the events are used up; otherwise an empty script lets
  // the clock run to the deadline.
  bool closes_after_script = false;

  // Stands in for waiting. It runs the calls that are due, hands out the next event if its time is
  // not after the deadline, and otherwise moves the clock to the deadline and reports a timeout.
  // No real time passes.
  Next next_before(Clock::time_point deadline) override {
    // Calls due by the deadline run before an event is handed out, so a policy change scripted at
    // 2 s is in force when the answer of 4 s is read.
    while (!calls_.empty() && start_ + calls_.front().first <= deadline) {
      // The maximum keeps the clock from going backwards when an entry's time has already passed.
      now = std::max(now, start_ + calls_.front().first);
      auto call = std::move(calls_.front().second);
      // Removed before it runs, so a call that scripts another one finds the queue in order.
      calls_.pop_front();
      call();
    }
    // An event after the deadline stays in the queue. This is how an answer at 11 s goes unread
    // when the wait ends at 10 s.
    if (!items_.empty() && start_ + items_.front().first <= deadline) {
      now = std::max(now, start_ + items_.front().first);
      auto e = std::move(items_.front().second);
      items_.pop_front();
      return e;
    }
    if (closes_after_script && items_.empty()) return Closed{};
    // A deadline that already lies in the past leaves the clock where it is.
    now = std::max(now, deadline);
    return Timeout{};
  }
  // The one clock of a test: the decision reads it through its ports, and expectations are counted
  // from it.
  Clock::time_point now;

 private:
  Clock::time_point start_;
  std::deque<std::pair<std::chrono::milliseconds, HelperEvent>> items_;
  std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> calls_;
};

// The default session matches the one request() uses, so a test names a session just when it wants
// a mismatch.
FromHelper shown(std::string session = "s-1") {
  FromHelper m;
  m.message.emplace<agent_v1::PromptShown>().session_id = std::move(session);
  return m;
}
FromHelper answer(bool allow, bool control, std::string session = "s-1") {
  FromHelper m;
  auto& a = m.message.emplace<agent_v1::PromptAnswer>();
  a.session_id = std::move(session);
  a.allow = allow;
  a.control = control;
  return m;
}
template <class T>
FromHelper plain() {
  // For messages whose type says everything; their fields keep the defaults.
  FromHelper m;
  m.message.emplace<T>();
  return m;
}

std::string heard_word(const PromptResult& r) {
  switch (r.kind) {
    // Control is looked at first because an answer with control would otherwise be written as view
    // alone. An answer that grants neither is a no.
    case Heard::answered: return r.control ? "allow_control" : r.view ? "allow_view" : "no";
    case Heard::end: return "end";
    case Heard::stop_allowing: return "stop_allowing";
    case Heard::unanswered: return "unanswered";
    case Heard::not_shown: return "not_shown";
    case Heard::helper_gone: return "helper_gone";
  }
  return "?";
}

// Turns the log calls into lines that leave out the session's name. Their order matters as well:
// request, question if there was one, outcome, then the ten minutes.
struct RecordingLog final : ConsentLog {
  std::vector<std::string> lines;
  void request(const RequestRecord& r) override {
    // Indexed by the enum's value, so the words must stay in the order of RequestDecision.
    const char* decision[] = {"allow", "ask", "deny"};
    std::ostringstream o;
    // A request without an accepted policy is written as mode -1.
    o << "request mode=" << (r.mode ? static_cast<int>(*r.mode) : -1) << " decision=" << decision[int(r.decision)]
      << " present=" << r.present << " recent=" << r.recent_refusal << " helper=" << r.helper;
    lines.push_back(o.str());
  }
  void question(const QuestionRecord& r) override {
    std::ostringstream o;
    o << "question " << heard_word(r.heard) << " shown=";
    if (r.shown_after_ms) o << *r.shown_after_ms;
    else o << "none";
    o << " after=" << r.after_ms;
    lines.push_back(o.str());
  }
  void outcome(const std::string&, const DecisionOutcome& d) override {
    if (auto* j = std::get_if<outcome::Joined>(&d))
      lines.push_back("joined view=" + std::to_string(j->consent.view) + " control=" + std::to_string(j->consent.control));
    else if (auto* x = std::get_if<outcome::Declined>(&d))
      lines.push_back("declined " + std::to_string(int(x->reason)));
    else if (std::holds_alternative<outcome::RefusedByPerson>(d)) lines.push_back("refused_by_person");
    else lines.push_back("withdrawn");
  }
  void ten_minutes(TenMinutesFrom from) override {
    // Also indexed by value; a changed order in TenMinutesFrom would give wrong words without an
    // error.
    const char* words[] = {"ten_minutes from=end", "ten_minutes from=no", "ten_minutes not_kept"};
    lines.push_back(words[int(from)]);
  }
};

struct Rig {
  Clock::time_point start = Clock::time_point{} + 1000h;
  RecordingLog log;
  RecentRefusal memory;
  std::vector<std::uint64_t> last_no;
  // False plays a failed write: the value is still recorded, but the caller is told that it was
  // not kept.
  bool last_no_writes = true;
  TenMinutesPorts ten{memory, log, [this](std::uint64_t v) {
                        last_no.push_back(v);
                        return last_no_writes;
                      },
                      [] { return std::uint64_t{1'700'000'000'000}; }};
  testing::HelperCapture helper;
  ScriptedEvents events{start};
  std::vector<std::pair<std::string, R>> declined;
  int device_closes = 0;

  SessionPolicy* since = nullptr;  // the policies verified since the request, when followed

  DecisionOutcome decide(DecisionRequest request, bool with_link = true) {
    DecisionPorts ports{log, ten};
    // Connected only when a test follows later policies; otherwise the port stays as it was made.
    if (since) ports.still_allowed = [this](Consent c, bool silence) { return since->still_allowed(c, silence); };
    ports.helper = with_link ? &helper.link : nullptr;
    ports.events = &events;
    // The decision and the script share one clock, so a timeout moves the time that the next
    // deadline is computed from.
    ports.now = [this] { return events.now; };
    ports.queue_session_declined = [this](const std::string& s, R r) { declined.emplace_back(s, r); };
    ports.close_device_connection = [this] { ++device_closes; };
    return decide_session_request(request, ports);
  }
};

// The defaults describe the ordinary case: a person is present, the helper runs and no local
// ceiling was chosen.
DecisionRequest request(std::optional<EffectivePolicy> p, bool present = true, bool helper = true,
                        bool local_ceiling = false) {
  DecisionRequest r;
  r.request.session_id = "s-1";
  r.request.technician_name = "Sam";
  r.request.technician_participant_id = "tech-1";
  r.policy = p;
  r.present = present;
  r.helper = helper;
  r.local_ceiling = local_ceiling;
  return r;
}

bool is_end_notice(const ToHelper& m) { return std::holds_alternative<agent_v1::StopSession>(m.message); }

// Each case is ruled as a question, and the script decides how it ends. The time for an answer
// runs from the moment the prompt is shown and not from the request: shown at 3000 ms ends at
// 34000, shown at 1000 ms at 32000. That is 31 s, one more than the 30 s the prompt itself is
// given.
TEST(SessionDecision, QuestionsOnAVirtualClock) {
  struct Case {
    const char* what;
    EffectivePolicy policy;
    bool present, recent, local_ceiling;
    std::function<void(ScriptedEvents&)> script;
    DecisionOutcome expected;
    std::vector<std::string> log;  // after the request line
    // Whether the prompt tells the person that silence lets the session start.
    std::optional<bool> prompt_connects;
  };
  const auto always = policy(ConsentMode::always_ask);
  const auto if_present = policy(ConsentMode::ask_if_present);
  const auto notify = policy(ConsentMode::notify);
  const auto no_control = policy(ConsentMode::always_ask, true, false);
  const std::vector<Case> cases = {
      {"always ask, shown after 3 s, never answered", always, false, false, false,
       [](ScriptedEvents& e) { e.at(3s, shown()); }, outcome::Declined{R::DECLINE_REASON_DENIED},
       {"question unanswered shown=3000 after=34000", "declined 1"}, false},
      {"ask if present, shown, unanswered: starts with the policy's rights", if_present, true, false, false,
       [](ScriptedEvents& e) { e.at(1s, shown()); }, outcome::Joined{{true, true}},
       {"question unanswered shown=1000 after=32000", "joined view=1 control=1"}, true},
      {"notify after a refusal five minutes ago: asked, and the answer counts", notify, true, true, false,
       [](ScriptedEvents& e) {
         // Notify alone would not ask; the refusal still in memory forces the question, and
         // silence would not connect.
         e.at(1s, shown());
         e.at(4s, answer(true, true));
       },
       outcome::Joined{{true, true}}, {"question allow_control shown=1000 after=4000", "joined view=1 control=1"},
       false},
      {"never shown: unavailable after 10 s, a late answer is not read", always, true, false, false,
       [](ScriptedEvents& e) { e.at(11s, answer(true, true)); }, outcome::Declined{R::DECLINE_REASON_UNAVAILABLE},
       {"question not_shown shown=none after=10000", "declined 3"}, false},
      {"an answer for another session is ignored; the refusal counts", always, true, false, false,
       [](ScriptedEvents& e) {
         e.at(500ms, shown());
         e.at(1s, shown());  // a repeat moves nothing
         // Were this yes not matched against the session, it would let the session start before
         // the real refusal arrives.
         e.at(2s, answer(true, true, "s-other"));
         // Control is set but allow is not, and allow decides: the answer is a refusal.
         e.at(5s, answer(false, true));
       },
       outcome::RefusedByPerson{},
       {"question no shown=500 after=5000", "refused_by_person", "ten_minutes from=no"}, false},
      {"allow with control under a policy without control: view only", no_control, true, false, false,
       [](ScriptedEvents& e) {
         e.at(1s, shown());
         // The log keeps what the person answered, with control; the policy then limits what the
         // session gets to view.
         e.at(2s, answer(true, true));
       },
       outcome::Joined{{true, false}}, {"question allow_control shown=1000 after=2000", "joined view=1 control=0"},
       false},
      {"the person ends it during the question", always, true, false, false,
       [](ScriptedEvents& e) { e.at(2s, plain<agent_v1::EndedByPerson>()); }, outcome::RefusedByPerson{},
       {"question end shown=none after=2000", "refused_by_person", "ten_minutes from=no"}, false},
      {"stop allowing without a local ceiling: refused, still enrolled", always, true, false, false,
       [](ScriptedEvents& e) { e.at(2s, plain<agent_v1::StoppedAllowing>()); }, outcome::RefusedByPerson{},
       {"question stop_allowing shown=none after=2000", "refused_by_person", "ten_minutes from=no"}, false},
      {"stop allowing with a local ceiling: withdrawn", always, true, false, true,
       [](ScriptedEvents& e) { e.at(2s, plain<agent_v1::StoppedAllowing>()); }, outcome::Withdrawn{},
       {"question stop_allowing shown=none after=2000", "withdrawn", "ten_minutes from=no"}, false},
      {"the helper goes away", if_present, true, false, false,
       [](ScriptedEvents& e) {
         e.at(1s, shown());
         e.at(2s, plain<agent_v1::Presence>());  // other events are dropped
         // This prompt would connect on silence, yet losing the helper is not silence: the request
         // is declined as unavailable.
         e.gone_at(3s);
       },
       outcome::Declined{R::DECLINE_REASON_UNAVAILABLE}, {"question helper_gone shown=1000 after=3000", "declined 3"},
       true},
      {"the event channel ends", always, true, false, false,
       [](ScriptedEvents& e) { e.closes_after_script = true; }, outcome::Declined{R::DECLINE_REASON_UNAVAILABLE},
       {"question helper_gone shown=none after=0", "declined 3"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // Five minutes are left of an earlier refusal, which is still active when the request arrives.
    if (c.recent) rig.memory.set_until(rig.start + 5min);
    c.script(rig.events);
    const auto result = rig.decide(request(c.policy, c.present, true, c.local_ceiling));
    EXPECT_EQ(result, c.expected);
    ASSERT_FALSE(rig.log.lines.empty());
    // Guards the table itself: a case ruled allow or deny would never reach its script.
    EXPECT_NE(rig.log.lines[0].find(" decision=ask"), std::string::npos) << rig.log.lines[0];
    // The request line was checked above, so the comparison begins after it.
    EXPECT_EQ(std::vector<std::string>(rig.log.lines.begin() + 1, rig.log.lines.end()), c.log);

    const auto sent = rig.helper.sent();
    ASSERT_FALSE(sent.empty());
    const auto* prompt = std::get_if<agent_v1::Prompt>(&sent[0].message);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->session_id, "s-1");
    EXPECT_EQ(prompt->technician_name, "Sam");
    // The prompt offers control only where the policy has it, so the person is not asked for a
    // right the session cannot get.
    EXPECT_EQ(prompt->allow_control, c.policy.control);
    EXPECT_EQ(prompt->timeout_ms, 30000u);
    EXPECT_EQ(prompt->connects_unanswered, c.prompt_connects);

    const bool joined = std::holds_alternative<outcome::Joined>(c.expected);
    // Everything but a session that starts tells the helper to end and the server why not.
    EXPECT_EQ(sent.size(), joined ? 1u : 2u);
    if (!joined) {
      EXPECT_TRUE(is_end_notice(sent.back()));
    }
    EXPECT_EQ(rig.declined.size(), joined ? 0u : 1u);
    if (const auto* d = std::get_if<outcome::Declined>(&c.expected)) {
      EXPECT_EQ(rig.declined.at(0).second, d->reason);
    } else if (!joined) {
      // A refusal by the person reaches the server as denied. A withdrawal is reported in the same
      // way, in addition to closing the connection.
      EXPECT_EQ(rig.declined.at(0), std::make_pair(std::string("s-1"), R::DECLINE_REASON_DENIED));
    }
    // The person's refusal starts the ten minutes from now, and keeps them in "last-no".
    const bool refused = std::holds_alternative<outcome::RefusedByPerson>(c.expected) ||
                         std::holds_alternative<outcome::Withdrawn>(c.expected);
    EXPECT_EQ(rig.last_no.size(), refused ? 1u : 0u);
    if (refused) {
      // Two clocks are in play: the memory counts 600 s on the decision's clock, while "last-no"
      // gets the wall time, which still means something after a restart.
      EXPECT_EQ(rig.memory.deadline(), rig.events.now + 600s);
      EXPECT_EQ(rig.last_no.at(0), 1'700'000'000'000u);
    } else if (!c.recent) {
      // Silence, a missing helper and a yes start no ten minutes. The case with an earlier refusal
      // is left out because its memory was filled beforehand.
      EXPECT_FALSE(rig.memory.deadline());
    }
    // Of all outcomes, the withdrawal alone closes the device's connection.
    EXPECT_EQ(rig.device_closes, std::holds_alternative<outcome::Withdrawn>(c.expected) ? 1 : 0);
  }
}

TEST(SessionDecision, DecisionsWithoutAQuestion) {
  struct Case {
    const char* what;
    std::optional<EffectivePolicy> policy;
    // Two separate things: whether a helper is running for the decision, and whether there is a
    // link to send on. With a link, a failed request still sends the end notice even though the
    // helper flag is false; without one nothing can be sent.
    bool helper, link;
    std::string request_line;
    DecisionOutcome expected;
    std::size_t end_notices;
  };
  const std::vector<Case> cases = {
      {"notify with view only", policy(ConsentMode::notify, true, false), true, true,
       "request mode=0 decision=allow present=1 recent=0 helper=1", outcome::Joined{{true, false}}, 0},
      {"no policy", std::nullopt, true, true, "request mode=-1 decision=deny present=1 recent=0 helper=1",
       outcome::Declined{R::DECLINE_REASON_POLICY}, 1},
      {"no policy, no link", std::nullopt, false, false, "request mode=-1 decision=deny present=1 recent=0 helper=0",
       outcome::Declined{R::DECLINE_REASON_POLICY}, 0},
      {"allow without a helper", policy(ConsentMode::notify), false, true,
       "request mode=0 decision=allow present=1 recent=0 helper=0", outcome::Declined{R::DECLINE_REASON_UNAVAILABLE},
       1},
      {"ask without a helper", policy(ConsentMode::always_ask), false, true,
       "request mode=2 decision=ask present=1 recent=0 helper=0", outcome::Declined{R::DECLINE_REASON_UNAVAILABLE}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const auto result = rig.decide(request(c.policy, true, c.helper), c.link);
    EXPECT_EQ(result, c.expected);
    // The request line and the outcome line. A third would mean that a question was asked.
    ASSERT_EQ(rig.log.lines.size(), 2u);
    EXPECT_EQ(rig.log.lines[0], c.request_line);
    const auto sent = rig.helper.sent();
    EXPECT_EQ(sent.size(), c.end_notices);
    for (const auto& m : sent) EXPECT_TRUE(is_end_notice(m));
    if (const auto* d = std::get_if<outcome::Declined>(&c.expected)) {
      ASSERT_EQ(rig.declined.size(), 1u);
      EXPECT_EQ(rig.declined[0].second, d->reason);
    } else {
      EXPECT_TRUE(rig.declined.empty());
    }
  }
}

// A policy verified while the request is decided (here while the question is open) narrows what
// the answer or the question's silence can give; a wider one gives nothing more.
TEST(SessionDecision, APolicyVerifiedDuringTheQuestionNarrowsWhatItJoinsWith) {
  struct Case {
    const char* what;
    EffectivePolicy at_request;
    // Empty means that no policy is accepted any more, which takes away every right.
    std::optional<EffectivePolicy> meanwhile;
    bool present;
    std::function<void(ScriptedEvents&)> script;
    DecisionOutcome expected;
  };
  const auto yes_with_control = [](ScriptedEvents& e) {
    e.at(1s, shown());
    e.at(4s, answer(true, true));
  };
  // Shown and never answered, so the result depends on what silence may give at the end and not at
  // the time of the question.
  const auto silence = [](ScriptedEvents& e) { e.at(1s, shown()); };
  // Both policies have to agree on a right. Control missing from either gives view only, whichever
  // came first, and losing view declines by policy. Silence is stricter still: once the mode is
  // always_ask it connects nothing, and the reason is denied and not policy.
  const std::vector<Case> cases = {
      {"view taken away: the yes joins nothing", policy(ConsentMode::always_ask), policy(ConsentMode::always_ask, false, false),
       true, yes_with_control, outcome::Declined{R::DECLINE_REASON_POLICY}},
      {"no policy any more", policy(ConsentMode::always_ask), std::nullopt, true, yes_with_control,
       outcome::Declined{R::DECLINE_REASON_POLICY}},
      {"control taken away: view only", policy(ConsentMode::always_ask), policy(ConsentMode::notify, true, false), true,
       yes_with_control, outcome::Joined{{true, false}}},
      {"a wider policy gives no control the request's policy did not", policy(ConsentMode::always_ask, true, false),
       policy(ConsentMode::notify), true, yes_with_control, outcome::Joined{{true, false}}},
      {"always ask now: silence no longer connects", policy(ConsentMode::ask_if_present),
       policy(ConsentMode::always_ask), true, silence, outcome::Declined{R::DECLINE_REASON_DENIED}},
      {"silence connects with what is still allowed", policy(ConsentMode::ask_if_present),
       policy(ConsentMode::ask_if_present, true, false), true, silence, outcome::Joined{{true, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // Starts from the same policy as the request, so a difference can come only from the change
    // scripted below.
    SessionPolicy since(c.at_request);
    rig.since = &since;
    c.script(rig.events);
    // Two seconds lies between the prompt at 1 s and the answer at 4 s.
    rig.events.call_at(2s, [&] { since.changed(c.meanwhile); });
    EXPECT_EQ(rig.decide(request(c.at_request, c.present)), c.expected);
    if (const auto* d = std::get_if<outcome::Declined>(&c.expected)) {
      ASSERT_EQ(rig.declined.size(), 1u);
      EXPECT_EQ(rig.declined[0].second, d->reason);
      EXPECT_TRUE(is_end_notice(rig.helper.sent().back()));
    }
  }
  // Without a question: a policy verified before the decision ran declines by policy.
  Rig rig;
  SessionPolicy since(policy(ConsentMode::notify));
  since.changed(policy(ConsentMode::notify, false, false));
  rig.since = &since;
  // The request still carries the policy that allowed it; the decline comes from the later one,
  // checked before joining.
  EXPECT_EQ(rig.decide(request(policy(ConsentMode::notify))),
            DecisionOutcome{outcome::Declined{R::DECLINE_REASON_POLICY}});
}

// The session's consent is made from every policy verified since the request, and a policy
// verified after it joined narrows it at once; nothing widens it again.
TEST(SessionDecision, TheSessionsPolicyNarrowsTheConsentAtEveryStage) {
  SessionPolicy during(policy(ConsentMode::notify));
  during.changed(policy(ConsentMode::notify, true, false));  // before the session joined
  // The answer gave control, but the policy had already lost it, so the joined consent begins with
  // view alone.
  auto consent = during.join("tech-1", Consent{true, true});
  EXPECT_EQ(consent->allowance()->get(), (customer::Allowance{true, false}));
  // The approval given in advance has to shrink together with the allowance; otherwise control
  // could come back through it.
  EXPECT_FALSE(consent->pre_approval().with_control);
  during.changed(policy(ConsentMode::notify));  // wider: nothing comes back
  EXPECT_EQ(consent->allowance()->get(), (customer::Allowance{true, false}));

  SessionPolicy after(policy(ConsentMode::notify));
  consent = after.join("tech-1", Consent{true, true});
  EXPECT_EQ(consent->allowance()->get(), (customer::Allowance{true, true}));
  EXPECT_TRUE(consent->pre_approval().with_control);
  // Applied to a session that is already running: control goes and view stays.
  after.changed(policy(ConsentMode::always_ask, true, false));
  EXPECT_EQ(consent->allowance()->get(), (customer::Allowance{true, false}));
  EXPECT_FALSE(consent->pre_approval().with_control);
  // Without a policy nothing remains, not even view.
  after.changed(std::nullopt);
  EXPECT_EQ(consent->allowance()->get(), (customer::Allowance{false, false}));
  // The consent handed out at joining is the object that was narrowed, not a replacement, so
  // whoever holds it sees the change.
  EXPECT_EQ(after.consent(), consent);
}

TEST(SessionDecision, TenMinuteMemory) {
  // A refusal whose "last-no" cannot be written lasts only until the service restarts.
  Rig rig;
  rig.last_no_writes = false;
  // No prompt-shown event comes first; a refusal counts even so.
  rig.events.at(1s, answer(false, false));
  EXPECT_EQ(rig.decide(request(policy(ConsentMode::always_ask))), DecisionOutcome{outcome::RefusedByPerson{}});
  EXPECT_EQ(std::vector<std::string>(rig.log.lines.end() - 2, rig.log.lines.end()),
            (std::vector<std::string>{"ten_minutes from=no", "ten_minutes not_kept"}));
  EXPECT_TRUE(rig.memory.active(rig.events.now + 599s));
  // The end is exclusive: active at 599 s, over at exactly 600 s.
  EXPECT_FALSE(rig.memory.active(rig.events.now + 600s));

  // The next request within the ten minutes is asked even under notify, and does not connect
  // unanswered.
  rig.events.at(3s, shown());
  // The rig is used again on purpose: its memory of the refusal is what the second request is
  // tested against, and just the log starts afresh.
  rig.log.lines.clear();
  EXPECT_EQ(rig.decide(request(policy(ConsentMode::notify))),
            DecisionOutcome{outcome::Declined{R::DECLINE_REASON_DENIED}});
  EXPECT_EQ(rig.log.lines[0], "request mode=0 decision=ask present=1 recent=1 helper=1");

  // Restored at start from "last-no".
  const auto now = Clock::time_point{} + 5h;
  const std::uint64_t wall = 1'700'000'000'000;
  // The remaining time is 600 s less the age of the refusal: 300 s old leaves 300 s. The seconds
  // are rounded down but the deadline is exact, so at an age of 599.5 s the result is 0 seconds
  // with 500 ms still to run. Zero therefore differs from an empty result, which means that
  // nothing was restored.
  struct Case {
    std::optional<std::uint64_t> last_no;
    std::optional<std::uint64_t> seconds_left;
    std::optional<Clock::duration> deadline_in;
  };
  const std::vector<Case> restores = {
      {std::nullopt, std::nullopt, std::nullopt},
      {wall - 300'000, 300, 300s},
      {wall - 599'500, 0, 500ms},
      {wall - 600'000, std::nullopt, std::nullopt},
      {wall - 3'600'000, std::nullopt, std::nullopt},
      {wall + 50'000, 600, 600s},  // a time in the future counts as now
  };
  for (const auto& c : restores) {
    RecentRefusal memory;
    EXPECT_EQ(memory.restore(c.last_no, wall, now), c.seconds_left);
    if (c.deadline_in) {
      EXPECT_EQ(memory.deadline(), now + *c.deadline_in);
    } else {
      EXPECT_FALSE(memory.deadline());
    }
  }
}

TEST(SessionDecision, WaitsOnTheSessionEventChannel) {
  // The real source: a waiting event comes before the deadline, an empty channel times out,
  // and a channel whose senders are gone is closed.
  auto [tx, rx] = transport::unbounded_channel<HelperEvent>();
  ChannelEventSource source(rx);
  (void)tx.send(HelperEvent{shown()});
  // The deadline is already past, yet the waiting event is delivered: the channel is looked at
  // before the time.
  EXPECT_TRUE(std::holds_alternative<HelperEvent>(source.next_before(Clock::now() - 1s)));
  // The sender is still held, so an empty channel means waiting until the deadline and not the
  // end.
  EXPECT_TRUE(std::holds_alternative<HelperEventSource::Timeout>(source.next_before(Clock::now() + 20ms)));
  // Drops the last sender, after which no event can arrive and the source reports Closed instead
  // of a timeout.
  tx.reset();
  EXPECT_TRUE(std::holds_alternative<HelperEventSource::Closed>(source.next_before(Clock::now() + 5s)));
}

}  // namespace
}  // namespace vq::agent
