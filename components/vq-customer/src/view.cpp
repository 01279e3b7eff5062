/*
 * Turns the customer's state into the View the window shows, and the View into JSON text.
 * snapshot_view() filters the state by phase and by kind of session and puts the names it shows
 * through the display rule; chat_edit() works out which chat lines can stay from an earlier list;
 * serialize_view() writes the result and, where an edit is set, leaves out the chat lines it
 * keeps. The state is only read here, and the times come in as arguments, so the same input gives
 * the same View.
 */
#include "vq-customer/view.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vq-core/display_text.hpp"

namespace vq::customer {

namespace {

using Json = nlohmann::ordered_json;
using engine::FeatureEntry;
using engine::FeatureKind;
using engine::FeatureState;

bool pending_status(const ses::Participant& p) {
  return p.status == ses::ParticipantStatus::PARTICIPANT_STATUS_PENDING;
}
// Pending counts as active, so a technician the person has answered is listed among the
// participants even before the server reports the approval.
bool active_status(const ses::Participant& p) {
  return pending_status(p) || p.status == ses::ParticipantStatus::PARTICIPANT_STATUS_APPROVED;
}

// allowed is what the person answered, effective is what the grant table permits at the time now;
// the two can differ, and without a grant table effective keeps its default.
Person make_person(const CustomerState& s, const ses::Participant& p, std::uint64_t now) {
  Person person;
  person.id = p.participant_id;
  person.name = core::display_name_or(p.display_name, core::kUnnamedTechnician);
  person.online = p.online;
  if (auto a = s.allowed.find(p.participant_id); a != s.allowed.end()) person.allowed = a->second;
  if (s.session.grants) {
    const auto rights = engine::check_grant_rights(*s.session.grants, p.participant_id, now);
    person.effective = Access{rights.may_view, rights.may_control};
  }
  if (auto c = s.check_codes.codes.find(p.participant_id); c != s.check_codes.codes.end()) {
    // A code the viewer did not commit to beforehand proves nothing: it is shown as no code.
    if (c->second.formatted && c->second.committed) person.check_code = c->second.formatted;
    // Set when there is an entry but no code that may be shown. With no entry at all it keeps its
    // default, so "nothing yet" and "no valid code" stay apart.
    person.no_check_code = !person.check_code;
    person.check_renewed = c->second.renewed;
  }
  return person;
}

// An unknown id gives an empty name and not the placeholder, which stands for a known participant
// without a usable name.
std::string name_of(const CustomerState& s, const ParticipantId& id) {
  const auto* p = s.find_participant(id);
  return p ? core::display_name_or(p->display_name, core::kUnnamedTechnician) : std::string();
}

ShownDisplay shown_display(const engine::MonitorEntry& e) {
  ShownDisplay d;
  d.id = e.id;
  // The total is passed on for numbered displays alone; otherwise it goes out as null.
  if (e.numbered) d.of = e.count;
  d.area = ScreenArea{e.left, e.top, e.width, e.height};
  return d;
}

// Works for recording and sound alike: f is the feature asked about, g the other of the two.
// Example for recording: pending holds A and B, A is on and B is asking. A is passed over, B
// becomes the question, and A's name goes into granted; if A also has sound on, the name goes into
// with as well.
AskedView asked_view(const CustomerState& s, FeatureKind kind) {
  AskedView v;
  // An ended session shows no question and no granted names.
  if (s.phase == Phase::ended) return v;
  const FeatureState& f = s.session.feature(kind);
  const FeatureState& g = s.session.feature(kind == FeatureKind::recording ? FeatureKind::sound : FeatureKind::recording);
  const auto entry_is = [](const FeatureState& state, const ParticipantId& id, FeatureEntry e) {
    auto it = state.participants.find(id);
    return it != state.participants.end() && it->second == e;
  };
  // Takes the first pending id whose entry is still asking and stops there, so one question is
  // shown at a time.
  for (const auto& id : f.pending) {
    if (entry_is(f, id, FeatureEntry::asking)) {
      v.asking = NamedId{id, name_of(s, id)};
      v.asking_with = entry_is(g, id, FeatureEntry::on);
      break;
    }
  }
  for (const auto& [id, e] : f.participants) {
    if (e != FeatureEntry::on) continue;
    v.granted.push_back(name_of(s, id));
    if (entry_is(g, id, FeatureEntry::on)) v.with.push_back(name_of(s, id));
  }
  return v;
}

// The JSON library turns a brace list of pairs that each start with a string into an object; the
// functions below rely on this too.
Json access_json(const Access& a) { return Json{{"view", a.view}, {"control", a.control}}; }

// Calls f only when there is a value, so f may use it without a check; nothing becomes null.
template <class T, class F>
Json optional_json(const std::optional<T>& v, F&& f) {
  return v ? Json(f(*v)) : Json(nullptr);
}

Json person_json(const Person& p) {
  return Json{{"id", p.id},
              {"name", p.name},
              {"online", p.online},
              {"allowed", access_json(p.allowed)},
              {"effective", access_json(p.effective)},
              {"checkCode", optional_json(p.check_code, [](const auto& c) { return c; })},
              {"noCheckCode", p.no_check_code},
              {"checkRenewed", p.check_renewed}};
}

Json people_json(const std::vector<Person>& people) {
  // Must be made as an array: a default Json is null, and an empty list would then be written as
  // null instead of [].
  Json out = Json::array();
  for (const auto& p : people) out.push_back(person_json(p));
  return out;
}

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

Json organization_json(const OrganizationInfo& o) {
  Json branding = nullptr;
  if (o.branding) {
    const auto& b = *o.branding;
    // The accent is one optional with two colours, so accent and accentText are either both set or
    // both null.
    branding = Json{{"name", b.name},
                    {"domain", b.domain},
                    {"logo", text_or_null(b.logo)},
                    {"accent", b.accent ? Json(b.accent->accent) : Json(nullptr)},
                    {"accentText", b.accent ? Json(b.accent->accent_text) : Json(nullptr)},
                    {"welcome", text_or_null(b.welcome)}};
  }
  return Json{{"name", o.name},
              {"verification", verification_text(o.verification)},
              {"email", text_or_null(o.email)},
              {"branding", branding}};
}

Json shown_json(const ShownDisplay& d) {
  return Json{{"id", d.id},
              {"of", d.of ? Json(*d.of) : Json(nullptr)},
              {"area", Json{{"x", d.area.x}, {"y", d.area.y}, {"width", d.area.width}, {"height", d.area.height}}}};
}

Json files_json(const engine::FileViewState& f, const std::optional<std::string>& folder) {
  Json asking = nullptr;
  if (f.asking) {
    asking = Json{{"key", f.asking->key},
                  {"from", f.asking->from},
                  {"name", f.asking->name},
                  {"size", f.asking->size},
                  {"program", f.asking->program}};
  }
  Json transfers = Json::array();
  for (const auto& t : f.transfers) {
    transfers.push_back(Json{{"key", t.key},
                             {"with", t.with},
                             {"incoming", t.incoming},
                             {"name", t.name},
                             {"size", t.size},
                             {"done", t.done},
                             {"state", t.state}});
  }
  return Json{{"asking", asking}, {"transfers", transfers}, {"canSendTo", f.can_send_to}, {"folder", text_or_null(folder)}};
}

Json chat_json(const ChatView& chat) {
  // With an edit, the reader already has the first keep lines, so writing starts after them: 5
  // lines and keep 4 write just the fifth. The minimum keeps the start inside the list should keep
  // be larger than it.
  const std::size_t from = chat.edit ? std::min(chat.edit->keep, chat.lines.size()) : 0;
  Json lines = Json::array();
  for (std::size_t k = from; k < chat.lines.size(); ++k) {
    const auto& l = chat.lines[k];
    lines.push_back(Json{{"key", l.key},
                         {"from", l.from},
                         {"mine", l.mine},
                         {"text", l.text},
                         {"sentAtMs", l.sent_at_ms ? Json(*l.sent_at_ms) : Json(nullptr)},
                         {"pending", l.pending}});
  }
  Json edit = nullptr;
  // Tells the reader how to rebuild the list: take the lines of revision base, remove drop from
  // the front, keep the next keep, then add the lines written here.
  if (chat.edit) edit = Json{{"base", chat.edit->base}, {"drop", chat.edit->drop}, {"keep", chat.edit->keep}};
  return Json{{"available", chat.available},
              {"lines", lines},
              {"notice", chat.notice ? Json(chat_notice_text(*chat.notice)) : Json(nullptr)},
              {"dropped", chat.dropped},
              {"revision", chat.revision ? Json(*chat.revision) : Json(nullptr)},
              {"edit", edit}};
}

std::string_view share_problem_text(engine::ShareProblem p) {
  switch (p) {
    case engine::ShareProblem::unsupported_desktop: return "unsupportedDesktop";
    case engine::ShareProblem::capture_refused: return "captureRefused";
    case engine::ShareProblem::no_display: return "noDisplay";
    // Leaves the switch for the shared return below, which also serves a value outside the
    // enumerators.
    case engine::ShareProblem::not_started: break;
  }
  return "notStarted";
}

Json share_failure_json(const engine::ShareFailure& f) {
  return Json{{"problem", share_problem_text(f.problem)}, {"desktop", f.desktop}, {"detail", f.detail}};
}

Json asked_json(const AskedView& a) {
  Json asking = nullptr;
  if (a.asking) asking = Json{{"id", a.asking->id}, {"name", a.asking->name}};
  return Json{{"asking", asking}, {"granted", a.granted}, {"askingWith", a.asking_with}, {"with", a.with}};
}

}  // namespace

// Splits after the third and the sixth character and leaves the rest in one piece: "123456789"
// becomes "123 456 789". Codes under 6 characters come back unchanged, which also keeps substr
// from throwing on a start past the end.
std::string group_share_code(const std::string& code) {
  if (code.size() < 6) return code;
  return code.substr(0, 3) + " " + code.substr(3, 3) + " " + code.substr(6);
}

// Milliseconds until the question may be answered. Asked at 1000 and now 3200 gives 5000 - 2200 =
// 2800, and from 6000 on it is 0. While the question is not in front, the full 5000 is returned.
std::uint64_t control_ask_wait_ms(const ControlAsk& ask, std::uint64_t now_ms) {
  if (!ask.in_front) return 5000;
  // The times are unsigned: without this check a clock behind since_ms would wrap to a huge number
  // and end the wait at once.
  const std::uint64_t elapsed = now_ms > ask.since_ms ? now_ms - ask.since_ms : 0;
  return elapsed >= 5000 ? 0 : 5000 - elapsed;
}

// Takes two clocks: now is used for the grants and the waits on control questions, wall for the
// time at which a guest's share ends. They must not be swapped.
View snapshot_view(const CustomerState& s, std::uint64_t now, std::uint64_t wall) {
  View v;
  v.phase = s.phase;
  v.notice = s.notice;
  const bool ended = s.phase == Phase::ended;

  if (!ended) {
    for (const auto& p : s.participants) {
      // An entry in allowed means that the person has answered, whatever the answer was. It moves
      // a technician from the requests to the participants, where being offline no longer hides
      // them.
      const bool answered = s.allowed.count(p.participant_id) != 0;
      // However many the server lists, only the first few questions are on screen at once; the
      // next one shows when one of them is answered.
      if (p.online && pending_status(p) && !answered && v.requests.size() < kRequestsShown)
        v.requests.push_back(make_person(s, p, now));
      if (active_status(p) && answered) v.participants.push_back(make_person(s, p, now));
    }
  }
  // Names from the server and the technicians reach the person only through the display rule.
  v.organization = s.organization;
  if (v.organization) v.organization->name = core::display_name_or(v.organization->name, core::kUnnamedOrganization);
  if (s.requested_by) v.requested_by = core::display_name_or(*s.requested_by, core::kUnnamedTechnician);

  // The screen is shared only by a running engine: without one, nothing claims it is.
  if (!ended) v.share_failure = s.share_failure;
  if (!ended) v.capture_stopped = s.capture_stopped;
  // Goes by what the person allowed and not by the effective rights, and stays off while sharing
  // has failed.
  if (!ended && !s.share_failure) {
    for (const auto& p : v.participants)
      if (p.allowed.view) v.indicator = true;
  }
  if (!v.participants.empty() && s.lease.holder) {
    for (const auto& p : v.participants) {
      // Holding the lease is not enough: the holder must also have control by the grant table
      // right now, or nobody is named as controlling.
      if (p.id == *s.lease.holder && p.effective.control) {
        v.controlling = p.name;
        break;
      }
    }
  }
  if (!ended) v.restricted_to = s.restricted_to;

  const bool guest = s.guest.has_value();
  // A guest session has no clipboard. Sharing further needs the person's own choice and a session
  // that is neither closing nor ended.
  v.clipboard_allowed = s.clipboard_allowed && !guest;
  v.clipboard_shared = s.clipboard_allowed && s.clipboard_choice && !guest && !s.closing && !ended;

  if (!ended) {
    v.files = s.files;
  } else {
    // After the end the list of transfers stays visible, while the open question and the possible
    // receivers are left out.
    v.files.transfers = s.files.transfers;
  }
  v.receive_folder = s.receive_folder;
  v.ended_by = s.ended_by;
  v.hotkey = s.hotkey;

  for (const auto& m : s.chat_messages) {
    ChatLine line;
    line.key = m.id;
    line.from = core::display_name_or(m.sender_name, core::kUnnamedTechnician);
    // False as long as the own participant id is unknown, even for the person's own messages.
    line.mine = s.own_participant_id && *s.own_participant_id == m.sender_participant_id;
    line.text = m.text;
    line.sent_at_ms = m.sent_at_ms;
    v.chat.lines.push_back(std::move(line));
  }
  // Pending lines come after the received ones, an order chat_edit() counts on. The prefix marks
  // their keys as made from the client id and not from a message id.
  for (const auto& p : s.pending_chat) {
    v.chat.lines.push_back(ChatLine{"pending:" + p.client_id, "", true, p.text, std::nullopt, true});
  }
  // Stricter than the server's support for chat: while reconnecting, closing or in a guest session
  // the lines stay readable, but chat counts as not available.
  v.chat.available = s.chat_available && s.phase == Phase::session && !s.closing && !guest;
  v.chat.notice = s.chat_notice;
  v.chat.dropped = s.chat_dropped;

  v.monitors.count = s.monitors.count;
  if (s.monitors.current) v.monitors.shown = shown_display(*s.monitors.current);
  v.monitors.previews = s.monitors.previews;
  for (const auto& w : s.monitors.windows) v.monitors.windows.push_back(shown_display(w));

  v.recording = asked_view(s, FeatureKind::recording);
  v.sound = asked_view(s, FeatureKind::sound);

  if (guest) {
    const auto& g = *s.guest;
    GuestView gv;
    if (g.code) gv.code = group_share_code(*g.code);
    // The choices are offered only while the check is pending and not yet matched.
    if (g.check.pending() && !g.check.matched) gv.choices = g.check.choices;
    gv.matched = g.check.matched;
    if (g.control_ask.ask) gv.control_ask = control_ask_wait_ms(*g.control_ask.ask, now);
    // An end of 0 means that no end is set, and nothing is shown. A passed end gives 0 instead of
    // wrapping, and part seconds are cut off: 59500 ms left shows 59.
    if (g.ends_at_ms != 0) gv.seconds_left = (g.ends_at_ms > wall ? g.ends_at_ms - wall : 0) / 1000;
    v.guest = gv;
  } else if (s.session_kind == kPersonalAccountCode) {
    // Set for this kind of session even without a question, so the JSON has an object whose asking
    // is null; for other kinds seeFirst itself is null.
    SeeFirstView sf;
    const auto& ask = s.see_first_ask.ask;
    if (!ended && !s.closing && ask) {
      auto a = s.allowed.find(ask->participant);
      // The question stands only while the technician may view but not control. Granting control
      // or withdrawing the view makes it disappear from the next View without touching the ask
      // itself.
      const bool view_only = a != s.allowed.end() && a->second.view && !a->second.control;
      const auto* p = s.find_participant(ask->participant);
      if (view_only && p && active_status(*p)) {
        sf.asking = ControlAskView{ask->participant, core::display_name_or(p->display_name, core::kUnnamedTechnician),
                                   control_ask_wait_ms(*ask, now)};
      }
    }
    v.see_first = sf;
  }
  return v;
}

// Example: before is a, b, p and after is b, c, p. The new first line b sits at index 1, so drop
// is 1; b matches, then p meets c and the run stops with keep 1. Lines c and p are sent again,
// although p was there before.
ChatEdit chat_edit(const std::vector<ChatLine>& before, const std::vector<ChatLine>& after, std::uint64_t base) {
  ChatEdit edit;
  edit.base = base;
  if (after.empty()) return edit;
  // Lines go at the front (the oldest, trimmed) and come and go at the end (new lines and the
  // person's pending ones); the longest run of earlier lines that starts the new list stays.
  const auto first = std::find(before.begin(), before.end(), after.front());
  // The new first line is not in the old list, so nothing can be kept and the lines are written in
  // full.
  if (first == before.end()) return edit;
  edit.drop = static_cast<std::size_t>(first - before.begin());
  // Both bounds are needed: the old list can run out when lines were added, the new one when lines
  // at the end went away.
  while (edit.drop + edit.keep < before.size() && edit.keep < after.size() &&
         before[edit.drop + edit.keep] == after[edit.keep])
    ++edit.keep;
  return edit;
}

// Absent values are written as null and not left out, so the reader finds the same top-level keys
// each time, and ordered_json keeps them in the order given here.
std::string serialize_view(const View& v) {
  Json windows = Json::array();
  for (const auto& w : v.monitors.windows) windows.push_back(shown_json(w));

  Json guest = nullptr;
  if (v.guest) {
    const auto& g = *v.guest;
    guest = Json{{"code", text_or_null(g.code)},
                 {"choices", g.choices ? Json(*g.choices) : Json(nullptr)},
                 {"matched", g.matched},
                 {"controlAsk", g.control_ask ? Json(*g.control_ask) : Json(nullptr)},
                 {"secondsLeft", g.seconds_left ? Json(*g.seconds_left) : Json(nullptr)}};
  }
  Json see_first = nullptr;
  if (v.see_first) {
    Json asking = nullptr;
    if (v.see_first->asking) {
      const auto& a = *v.see_first->asking;
      // waitMs is the time that was left when the View was made, not a moment on a clock.
      asking = Json{{"id", a.id}, {"name", a.name}, {"waitMs", a.wait_ms}};
    }
    see_first = Json{{"asking", asking}};
  }

  Json j{
      {"phase", phase_text(v.phase)},
      {"notice", v.notice ? Json(notice_text(*v.notice)) : Json(nullptr)},
      {"organization", optional_json(v.organization, organization_json)},
      {"requestedBy", text_or_null(v.requested_by)},
      {"requests", people_json(v.requests)},
      {"participants", people_json(v.participants)},
      {"indicator", v.indicator},
      {"controlling", text_or_null(v.controlling)},
      {"restrictedTo", text_or_null(v.restricted_to)},
      {"clipboardShared", v.clipboard_shared},
      {"clipboardAllowed", v.clipboard_allowed},
      {"files", files_json(v.files, v.receive_folder)},
      {"endedBy", v.ended_by ? Json(ended_by_text(*v.ended_by)) : Json(nullptr)},
      {"hotkey", text_or_null(v.hotkey)},
      {"chat", chat_json(v.chat)},
      {"monitors", Json{{"count", v.monitors.count},
                        {"shown", optional_json(v.monitors.shown, shown_json)},
                        {"previews", v.monitors.previews},
                        {"windows", windows}}},
      {"recording", asked_json(v.recording)},
      {"sound", asked_json(v.sound)},
      {"guest", guest},
      {"seeFirst", see_first},
      {"shareFailure", optional_json(v.share_failure, share_failure_json)},
      {"captureStopped", optional_json(v.capture_stopped, share_failure_json)},
  };
  // Texts from the server are written as they came; bytes that are not UTF-8 become U+FFFD
  // rather than failing the whole View.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vq::customer
