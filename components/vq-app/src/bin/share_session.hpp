// vq-share, a headless test front of the customer side: the same driver, session runner,
// message loop and commands as the desktop app's support window, with the person's screen
// written as JSON lines and the person's choices read as lines. Not a program for people: its
// scripted person (--consent) answers every technician's request through the `decide` command,
// exactly as a click in the support window would.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-customer/app_state.hpp"
#include "vq-engine/file_engine.hpp"
#include "vq-transport/types.hpp"

namespace vq::share {

struct Options {
  std::string code;
  // The scripted person's answer to every request: view and control (true) or view (false);
  // none: the test answers through commands.
  std::optional<bool> consent_control;
  std::optional<transport::IpAddress> address;
  // The link's bitrate before any estimate (tests of window tracks need a fast link at once).
  std::optional<std::uint32_t> initial_bitrate;
};

std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& why);

using Emit = std::function<void(const nlohmann::json& line)>;

// What the person sees, as lines: ready, consented, checkCode, checkCodeRemoved, displays,
// reconnecting, reconnected, files, ended, error, and every View as {"type":"view","view"}.
class PersonLines final : public customer::ViewSink {
 public:
  PersonLines(Emit emit, std::optional<bool> consent_control);
  // The state whose check codes and ids the lines name.
  void attach(std::weak_ptr<customer::AppState> app) { app_ = std::move(app); }
  void emit_view(const customer::View& view) override;

  // Requests the scripted person has yet to answer.
  std::vector<std::string> take_requests();
  // The front is done: the session is over or never came.
  bool done() const;
  // Waits until a request is waiting or the front is done, at most `max`.
  void wait_for_work(std::chrono::milliseconds max) const;
  // The exit status: 0 after a normal end, 1 when the session could not start or was lost.
  int status() const;

 private:
  Emit emit_;
  std::optional<bool> consent_control_;
  std::weak_ptr<customer::AppState> app_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<customer::Phase> phase_;
  bool ready_ = false;
  bool done_ = false;
  int status_ = 0;
  std::map<std::string, engine::CheckCodeEntry> codes_;
  std::optional<std::pair<std::uint32_t, std::optional<std::uint32_t>>> displays_;
  std::optional<engine::FileViewState> files_;
  std::vector<std::string> consented_;
  std::vector<std::string> asked_;
  std::vector<std::string> requests_;
};

nlohmann::json files_json(const engine::FileViewState& files);
nlohmann::json file_record_json(const engine::FileTransferRecord& record);

// A connector whose links tell the front what they send (file transfer records).
std::shared_ptr<customer::Connector> watching_connector(std::shared_ptr<customer::Connector> inner,
                                                        std::function<void(const signal::Payload&)> sent);

// One line of standard input.
namespace input {
struct Quit {};
struct File {
  engine::FileCommand command;
};
struct Command {
  std::string name;
  nlohmann::json args;
};
struct Ignored {};
}  // namespace input
using InputLine = std::variant<input::Quit, input::File, input::Command, input::Ignored>;
// `emit` reports a file that cannot be read.
InputLine read_input_line(const std::string& line, const Emit& emit);

}  // namespace vq::share
