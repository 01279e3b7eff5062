/*
 * Turns command-line arguments, views of the customer state and lines of input into the values and
 * JSON lines a scripted front works with. PersonLines compares each view with what it remembers of
 * the earlier ones, so its lines about state report changes, while the view itself goes out every
 * time. Its mutex guards that memory, so views may arrive on one thread while another takes
 * requests and waits for the end. The state has to be attached before the first view, or the ids
 * and check codes in the lines stay empty.
 */
#include "share_session.hpp"

#include <algorithm>

#include "vq-engine/file_thread.hpp"

namespace vq::share {

using nlohmann::json;
using customer::Phase;

// Reads the arguments as pairs of option and value; a repeated option overwrites the earlier one.
// When nothing is returned, why holds the reason.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& why) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Tested before the option's name, so an unknown option in last place is reported as lacking
    // its value: a lone --foo gives "missing value after --foo".
    if (i + 1 >= args.size()) {
      why = "missing value after " + arg;
      return std::nullopt;
    }
    const std::string& value = args[++i];
    if (arg == "--code") {
      o.code = value;
    } else if (arg == "--consent") {
      if (value != "control" && value != "view") {
        why = "--consent takes control or view";
        return std::nullopt;
      }
      o.consent_control = value == "control";
    } else if (arg == "--address") {
      o.address = transport::IpAddress::parse(value);
      if (!o.address || o.address->v6) {
        why = "--address takes an IPv4 address";
        return std::nullopt;
      }
    } else if (arg == "--initial-bitrate") {
      // At most nine digits reach stoul, so it cannot overflow and throw. Other text becomes 0 and
      // fails the range check below: "100000" passes, "99999" and "1e6" are refused.
      const auto n = value.find_first_not_of("0123456789") == std::string::npos && !value.empty() && value.size() <= 9
                         ? std::stoul(value)
                         : 0;
      if (n < 100'000 || n > 100'000'000) {
        why = "--initial-bitrate takes bits per second from 100000 to 100000000";
        return std::nullopt;
      }
      o.initial_bitrate = std::uint32_t(n);
    } else {
      why = "unknown option " + arg;
      return std::nullopt;
    }
  }
  // This also makes --code required, since an option never given leaves an empty string.
  if (o.code.size() != 10 || o.code.find_first_not_of("0123456789") != std::string::npos) {
    why = "--code takes the ten digits the technician gave";
    return std::nullopt;
  }
  return o;
}

json files_json(const engine::FileViewState& f) {
  json lines = json::array();
  for (const auto& l : f.transfers)
    lines.push_back({{"key", l.key}, {"with", l.with}, {"incoming", l.incoming}, {"name", l.name},
                     {"size", l.size}, {"done", l.done}, {"state", l.state}});
  json asking = nullptr;
  if (f.asking)
    asking = {{"key", f.asking->key}, {"from", f.asking->from}, {"name", f.asking->name},
              {"size", f.asking->size}, {"program", f.asking->program}};
  return {{"type", "files"}, {"asking", asking}, {"transfers", lines}, {"canSendTo", f.can_send_to}};
}

json file_record_json(const engine::FileTransferRecord& r) {
  static const char* outcomes[] = {"unspecified", "delivered", "declined", "cancelled", "failed"};
  // The number is held to the table's ends before it is used as an index: 2 gives "declined", 7
  // gives "unspecified".
  const auto outcome = r.outcome.value >= 0 && r.outcome.value <= 4 ? outcomes[r.outcome.value] : "unspecified";
  namespace ses = ::velmarquin::session::v1;
  // Every direction other than FILE_DIRECTION_TO_CUSTOMER is written as fromCustomer.
  return {{"type", "fileRecord"},
          {"participant", r.participant_id},
          {"direction", r.direction == ses::FileDirection::FILE_DIRECTION_TO_CUSTOMER ? "toCustomer" : "fromCustomer"},
          {"bytes", r.bytes},
          {"outcome", outcome},
          {"program", r.program}};
}

PersonLines::PersonLines(Emit emit, std::optional<bool> consent_control)
    : emit_(std::move(emit)), consent_control_(consent_control) {}

// The list is handed over and emptied in one step under the lock, so no request is given out twice
// or lost between the two.
std::vector<std::string> PersonLines::take_requests() {
  std::lock_guard lock(mutex_);
  return std::exchange(requests_, {});
}

bool PersonLines::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void PersonLines::wait_for_work(std::chrono::milliseconds max) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a request queued earlier returns at once, and a
  // wake-up without work goes back to waiting until max has passed.
  changed_.wait_for(lock, max, [this] { return done_ || !requests_.empty(); });
}

int PersonLines::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Works in three steps: copy ids and codes out of the state, compare and collect lines under the
// mutex, then emit with the mutex released. An emit callback may therefore call done or status
// without a deadlock.
void PersonLines::emit_view(const customer::View& view) {
  // What the lines need beyond the View; the customer mutex is free while a View goes out.
  std::string session_id, own_id;
  std::map<std::string, engine::CheckCodeEntry> codes;
  // With no state to lock, codes stays empty, and codes reported earlier then go out as removed.
  if (auto app = app_.lock()) {
    app->with_state([&](customer::CustomerState& s) {
      session_id = s.session_id;
      own_id = s.own_participant_id.value_or("");
      codes = s.check_codes.codes;
    });
  }
  std::vector<json> lines;
  {
    std::lock_guard lock(mutex_);
    const auto before = phase_;
    phase_ = view.phase;
    // ready_ is never reset, so a session that comes back after a loss takes the reconnected
    // branch below instead of printing a second ready.
    if (view.phase == Phase::session && !ready_) {
      ready_ = true;
      lines.push_back({{"type", "ready"}, {"sessionId", session_id}, {"participantId", own_id}});
    } else if (view.phase == Phase::reconnecting && before == Phase::session) {
      lines.push_back({{"type", "reconnecting"}});
    } else if (view.phase == Phase::session && before == Phase::reconnecting) {
      lines.push_back({{"type", "reconnected"}});
    }
    if (view.phase == Phase::enter_code && view.notice && !ready_ && !done_) {
      // The session never came: the code was refused or the server cannot be reached.
      done_ = true;
      status_ = 1;
      lines.push_back({{"type", "error"},
                       {"message", "redeeming the code: " + std::string(customer::notice_text(*view.notice))}});
    }
    // Comparing with the previous phase prints the end once, even if more views of the ended phase
    // follow. A lost connection sets status 1; the other reasons leave the status as it was.
    if (view.phase == Phase::ended && before != Phase::ended) {
      done_ = true;
      const auto by = view.ended_by.value_or(customer::EndedBy::unknown);
      if (by == customer::EndedBy::connection_lost) {
        status_ = 1;
        lines.push_back({{"type", "error"}, {"message", "the signalling connection was lost"}});
      }
      lines.push_back({{"type", "ended"}, {"reason", customer::ended_by_text(by)}});
    }
    for (const auto& [id, entry] : codes) {
      auto it = codes_.find(id);
      // An entry goes out when it is new or differs from the one last printed.
      if (it != codes_.end() && it->second == entry) continue;
      codes_[id] = entry;
      lines.push_back({{"type", "checkCode"},
                       {"participant", id},
                       {"code", entry.formatted ? json(*entry.formatted) : json(nullptr)},
                       {"committed", entry.committed},
                       {"renewed", entry.renewed}});
    }
    // erase returns the next element, so the iterator advances by itself only when the entry
    // stays.
    for (auto it = codes_.begin(); it != codes_.end();) {
      if (codes.count(it->first)) {
        ++it;
        continue;
      }
      lines.push_back({{"type", "checkCodeRemoved"}, {"participant", it->first}});
      it = codes_.erase(it);
    }
    const std::pair<std::uint32_t, std::optional<std::uint32_t>> displays{
        view.monitors.count, view.monitors.shown ? std::optional(view.monitors.shown->id) : std::nullopt};
    // displays_ starts without a value, so the first view prints this line even for a count of 0;
    // files_ below works the same way.
    if (displays_ != displays) {
      displays_ = displays;
      lines.push_back({{"type", "displays"},
                       {"count", displays.first},
                       {"current", displays.second ? json(*displays.second) : json(nullptr)}});
    }
    if (files_ != view.files) {
      files_ = view.files;
      lines.push_back(files_json(view.files));
    }
    for (const auto& p : view.participants) {
      // Ids are not taken out of consented_, so a participant whose view is withdrawn and allowed
      // again is reported once.
      if (!p.allowed.view || std::count(consented_.begin(), consented_.end(), p.id)) continue;
      consented_.push_back(p.id);
      lines.push_back({{"type", "consented"}, {"participant", p.id}});
    }
    if (consent_control_) {
      for (const auto& p : view.requests) {
        // asked_ keeps the id after take_requests has emptied the queue; otherwise each later view
        // still listing the request would queue it again.
        if (std::count(asked_.begin(), asked_.end(), p.id)) continue;
        asked_.push_back(p.id);
        requests_.push_back(p.id);
      }
    }
  }
  // Waiters are woken on every view and test their own condition. The lock is already free, so a
  // woken thread need not wait for it.
  changed_.notify_all();
  // The view goes last, after the lines about what changed in it.
  lines.push_back({{"type", "view"}, {"view", json::parse(customer::serialize_view(view))}});
  for (const auto& l : lines) emit_(l);
}

namespace {

class WatchedLink final : public customer::SignalLink {
 public:
  WatchedLink(std::unique_ptr<customer::SignalLink> inner, std::function<void(const signal::Payload&)> sent)
      : inner_(std::move(inner)), sent_(std::move(sent)) {}
  std::optional<signal::SignalEvent> next_event() override { return inner_->next_event(); }
  bool events_ended() override { return inner_->events_ended(); }
  void send(signal::Payload payload) override {
    // The callback has to run first, because the payload is moved away on the next line. Being
    // told of a payload thus does not mean that it was delivered.
    sent_(payload);
    inner_->send(std::move(payload));
  }
  void close() override { inner_->close(); }
  std::uint32_t negotiated_minor() const override { return inner_->negotiated_minor(); }
  const ::velmarquin::session::v1::Authenticated& authenticated() const override { return inner_->authenticated(); }
  std::string current_token() const override { return inner_->current_token(); }
  std::uint64_t last_received_seq() const override { return inner_->last_received_seq(); }

 private:
  std::unique_ptr<customer::SignalLink> inner_;
  std::function<void(const signal::Payload&)> sent_;
};

class WatchingConnector final : public customer::Connector {
 public:
  WatchingConnector(std::shared_ptr<customer::Connector> inner, std::function<void(const signal::Payload&)> sent)
      : inner_(std::move(inner)), sent_(std::move(sent)) {}
  vq::Result<std::unique_ptr<customer::SignalLink>, signal::SignalError> connect(
      const customer::ConnectRequest& request, std::shared_ptr<customer::Wakeup> wakeup) override {
    auto link = inner_->connect(request, std::move(wakeup));
    if (!link.ok()) return vq::err(std::move(link).error());
    // Each successful connect wraps its own link, so links made for a reconnection are watched as
    // well.
    return std::unique_ptr<customer::SignalLink>(std::make_unique<WatchedLink>(std::move(link).value(), sent_));
  }

 private:
  std::shared_ptr<customer::Connector> inner_;
  std::function<void(const signal::Payload&)> sent_;
};

}  // namespace

std::shared_ptr<customer::Connector> watching_connector(std::shared_ptr<customer::Connector> inner,
                                                        std::function<void(const signal::Payload&)> sent) {
  return std::make_shared<WatchingConnector>(std::move(inner), std::move(sent));
}

InputLine read_input_line(const std::string& text, const Emit& emit) {
  // Text that is not JSON gives a discarded value instead of an exception; that is no object, so
  // the line is ignored.
  const auto line = json::parse(text, nullptr, false);
  if (!line.is_object()) return input::Ignored{};
  const std::string type = line.value("type", "");
  if (type == "quit") return input::Quit{};
  if (type == "command") {
    return input::Command{line.value("name", ""), line.contains("args") ? line["args"] : json::object()};
  }
  if (type == "fileAnswer")
    return input::File{engine::file_command::Answer{line.value("key", ""), line.value("save", false)}};
  if (type == "fileCancel") return input::File{engine::file_command::CancelTransfer{line.value("key", "")}};
  if (type != "fileSend") return input::Ignored{};
  const std::filesystem::path path = line.value("path", "");
  // The file is opened while the line is read, so one that cannot be read is reported at once and
  // no command comes of it.
  auto opened = engine::open_file_source(path);
  if (!opened.ok()) {
    emit({{"type", "fileError"}, {"message", "cannot read " + path.string() + ": " + opened.error().message()}});
    return input::Ignored{};
  }
  // Only the last part of the path becomes the file's name: /tmp/a/report.pdf is sent as
  // report.pdf.
  return input::File{engine::file_command::SendFile{line.value("to", ""), path.filename().string(),
                                                    std::move(opened->reader), opened->size}};
}

}  // namespace vq::share
