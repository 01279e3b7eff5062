// The helper's session over its link, without the engine: how each kind of end sets the exit
// code, and what the dispatch does with each message; and the options it gives the engine, whose
// record of injections the presence rule reads (with the engine's input thread alone).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "input_fakes.hpp"
#include "vq-engine/media_thread.hpp"
#include "vq-helper/feature_state.hpp"
#include "vq-helper/helper_host.hpp"
#include "vq-helper/helper_session.hpp"
#include "vq-os/frame_link.hpp"
#include "vq-proto/wire.hpp"

namespace {

using namespace std::chrono_literals;
namespace agent = ::velmarquin::agent::v1;

struct Session {
  int fds[2] = {-1, -1};
  std::shared_ptr<vq::helper::HeadlessUi> ui = std::make_shared<vq::helper::HeadlessUi>();
  std::string error;
  std::future<int> result;
  explicit Session(std::shared_ptr<vq::helper::DisplayPower> power = nullptr) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    vq::helper::HelperSessionOptions options;
    options.ui = ui;
    options.start_engine = false;
    options.display_power = std::move(power);
    result = std::async(std::launch::async, [this, options] { return vq::helper::run_helper_session(fds[1], options, &error); });
  }
  ~Session() {
    if (fds[0] >= 0) close(fds[0]);
    close(fds[1]);
  }
  void raw(const std::vector<std::uint8_t>& bytes) { ASSERT_EQ(write(fds[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void send(const agent::ToHelper& m) { raw(*vq::os::encode_frame(::vq::proto::encode_message(m))); }
  int end() {
    close(fds[0]);
    fds[0] = -1;
    return result.get();
  }
};

TEST(HelperSession, ExitCodeTable) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    int code;
  };
  const std::vector<Case> cases = {
      {"closed between frames", {}, 0},
      {"an empty frame, then closed", {0, 0, 0, 0}, 0},
      {"two of four header bytes", {0, 0}, 1},
      {"inside a body", {0, 0, 0, 5, 1, 2}, 1},
      {"too large", {0x00, 0x10, 0x00, 0x01}, 1},
      {"garbage body", {0, 0, 0, 2, 0xFF, 0xFF}, 1},
      {"stop, then garbage", {0, 0, 0, 2, 0x7A, 0x00, 0xFF, 0xFF}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.raw(c.bytes);
    EXPECT_EQ(s.end(), c.code) << s.error;
    EXPECT_TRUE(s.ui->seen().ended);
  }
  Session big;
  big.raw({0x00, 0x10, 0x00, 0x01});
  EXPECT_EQ(big.end(), 1);
  EXPECT_EQ(big.error, "frame of 1048577 bytes exceeds 1048576");
}

TEST(HelperSession, GateAndPromptReachTheUi) {
  Session s;
  agent::ToHelper gate;
  auto& g = gate.message.emplace<agent::GateState>();
  g.invited_by = "Ann";
  g.controllers = {"a"};
  s.send(gate);
  agent::ToHelper prompt;
  auto& p = prompt.message.emplace<agent::Prompt>();
  p.session_id = "s";
  p.connects_unanswered = false;
  s.send(prompt);
  agent::ToHelper stop;
  stop.message.emplace<agent::StopSession>();
  s.send(stop);
  EXPECT_EQ(s.result.get(), 0);
  const auto seen = s.ui->seen();
  EXPECT_EQ(seen.invited_by, "Ann");
  EXPECT_EQ(seen.controllers, std::vector<std::string>{"a"});
  ASSERT_EQ(seen.prompts.size(), 1u);
  EXPECT_EQ(seen.prompts[0].connects_unanswered, std::optional<bool>(false));
}

// The display request is taken before the session starts and ends with it.
struct CountingPower final : vq::helper::DisplayPower {
  struct Held final : vq::helper::PowerRequest {
    explicit Held(std::atomic<int>& n) : n_(n) { ++n_; }
    ~Held() override { --n_; }
    std::atomic<int>& n_;
  };
  std::atomic<int> held{0};
  std::string reason;
  bool refuse = false;
  std::unique_ptr<vq::helper::PowerRequest> display_required(std::string_view why) override {
    reason = why;
    if (refuse) return nullptr;
    return std::make_unique<Held>(held);
  }
};

TEST(HelperSession, HoldsTheDisplayRequestForTheWholeSession) {
  auto power = std::make_shared<CountingPower>();
  Session s(power);
  s.send(agent::ToHelper{});  // an empty message: the reader is running
  for (int i = 0; i < 100 && power->held.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(power->held.load(), 1);
  EXPECT_EQ(power->reason, "Velmarquin: a technician is connected");
  EXPECT_EQ(s.end(), 0);
  EXPECT_EQ(power->held.load(), 0);

  auto refusing = std::make_shared<CountingPower>();
  refusing->refuse = true;
  Session without(refusing);
  EXPECT_EQ(without.end(), 0) << "a refused request does not end the session";
}

// The engine's input thread, started with the options the helper gives the engine, notes a
// technician's key in the host's record, and the presence rule then takes input within 350 ms of
// it for the injection's own where the idle source cannot tell them apart.
TEST(HelperSession, InputRightAfterTheEnginesInjectionIsNotThePersons) {
  using namespace vq;
  auto host = std::make_shared<helper::HelperHost>();
  helper::GateState gate;
  gate.viewers = {"A"};
  gate.controllers = {"A"};
  host->gate().store(gate, helper::Clock::now());
  helper::HelperSessionOptions options;
  options.display_name = ":77";
  auto engine_options = helper::helper_engine_options(options, host);
  EXPECT_EQ(engine_options.display_name, ":77");
  ASSERT_NE(engine_options.injections, nullptr);

  auto log = std::make_shared<std::vector<std::string>>();
  engine::MediaDevices devices;
  devices.inputs = [log] { return std::make_unique<engine::testing::SharedLogInjector>(log); };
  devices.injections = engine_options.injections;
  auto engine = engine::make_session_engine(std::move(devices));
  EXPECT_FALSE(host->injections.last());
  engine::testing::run_input_body(engine.bodies, host, {{"A", engine::testing::key_event(1, 4, true)}});
  EXPECT_EQ(*log, std::vector<std::string>({"key 4 down", "key 4 up"}));
  const auto injected = host->injections.last();
  ASSERT_TRUE(injected) << "the engine's injection did not reach the host's record";

  // Idle for long at first; each later round sees one more input event from a source that
  // counts injected input too.
  helper::PresenceTracker presence;
  EXPECT_FALSE(presence.update(*injected - 1'000, {400'000, 1, false}, host->injections.last()).present);
  EXPECT_FALSE(presence.update(*injected + 350, {0, 2, false}, host->injections.last()).used);
  EXPECT_TRUE(presence.update(*injected + 351, {0, 3, false}, host->injections.last()).used);
  // The person's own input, told apart by the source, counts even right after an injection.
  helper::PresenceTracker own;
  own.update(*injected - 1'000, {400'000, 1, true}, host->injections.last());
  EXPECT_TRUE(own.update(*injected + 10, {0, 2, true}, host->injections.last()).used);
}

// An engine that cannot start ends nothing: each viewer is told why instead of getting an offer,
// once while they stay one, and again after they were away and after RestartPeers; the person's
// bar says that nothing is shared.
TEST(HelperSession, AnEngineThatCannotStartTellsEachViewerWhy) {
  using namespace vq;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  helper::HelperSessionOptions options;
  auto ui = std::make_shared<helper::HeadlessUi>();
  options.ui = ui;
  options.display_power = std::make_shared<CountingPower>();
  const engine::ShareFailure failure{engine::ShareProblem::capture_refused, "GNOME", "no session bus"};
  options.start_desktop = [failure](auto&&...) -> Result<engine::X11Engine, engine::ShareFailure> { return err(failure); };
  std::string error;
  auto result = std::async(std::launch::async, [&] { return helper::run_helper_session(fds[1], options, &error); });
  auto send = [&](const agent::ToHelper& m) {
    const auto frame = *os::encode_frame(::vq::proto::encode_message(m));
    ASSERT_EQ(write(fds[0], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  };
  auto gate = [&](std::vector<std::string> viewers) {
    agent::ToHelper m;
    m.message.emplace<agent::GateState>().viewers = std::move(viewers);
    send(m);
  };
  gate({"t1"});
  gate({"t1", "t2"});
  gate({"t2", "t1"});
  gate({"t2"});
  gate({"t1", "t2"});
  agent::ToHelper restart;
  restart.message.emplace<agent::RestartPeers>();
  send(restart);
  agent::ToHelper stop;
  stop.message.emplace<agent::StopSession>();
  send(stop);
  EXPECT_EQ(result.get(), 0) << error;
  close(fds[1]);
  std::vector<std::string> told;
  for (;;) {
    auto frame = os::read_frame(fds[0]);
    if (!frame.ok()) break;
    auto m = ::vq::proto::decode_message<helper::FromHelper>(frame.value());
    ASSERT_TRUE(m.ok());
    const auto* signal = std::get_if<::velmarquin::session::v1::Signal>(&m.value().message);
    if (!signal) continue;
    ASSERT_TRUE(signal->share_unavailable()) << "nothing but the reason goes to a viewer";
    EXPECT_EQ(*signal->share_unavailable(), engine::share_unavailable_message(failure));
    told.push_back(signal->to_participant_id);
  }
  close(fds[0]);
  EXPECT_EQ(told, (std::vector<std::string>{"t1", "t2", "t1", "t1", "t2"}));
  EXPECT_TRUE(ui->seen().not_shared) << "the bar says nothing is shared";
}

// A capture that fails during the session: the bar says so and each viewer is told why, as
// when the engine cannot start, until the picture is back; a later failure is told again.
TEST(HelperSession, ACaptureThatFailsDuringTheSessionIsToldUntilThePictureIsBack) {
  using namespace vq;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  helper::HelperSessionOptions options;
  auto ui = std::make_shared<helper::HeadlessUi>();
  options.ui = ui;
  options.display_power = std::make_shared<CountingPower>();
  auto [signals_tx, signals_rx] = transport::unbounded_channel<engine::OutgoingSignal>();
  auto engine_signals = std::make_shared<transport::Receiver<engine::OutgoingSignal>>(std::move(signals_rx));
  std::promise<std::function<void(const std::optional<engine::ShareFailure>&)>> teller;
  options.start_desktop = [&teller, engine_signals](auto&&, auto&, auto&&, engine::X11EngineOptions o)
      -> Result<engine::X11Engine, engine::ShareFailure> {
    teller.set_value(o.capture_failure);
    engine::X11Engine running;
    running.signals = std::move(*engine_signals);
    return running;
  };
  std::string error;
  auto result = std::async(std::launch::async, [&] { return helper::run_helper_session(fds[1], options, &error); });
  auto tell = teller.get_future().get();
  ASSERT_TRUE(tell) << "the engine is given a way to tell a failed capture";
  auto send = [&](const agent::ToHelper& m) {
    const auto frame = *os::encode_frame(::vq::proto::encode_message(m));
    ASSERT_EQ(write(fds[0], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  };
  auto gate = [&](std::vector<std::string> viewers) {
    agent::ToHelper m;
    m.message.emplace<agent::GateState>().viewers = std::move(viewers);
    send(m);
  };
  const engine::ShareFailure failure{engine::ShareProblem::capture_refused, "GNOME",
                                     "screen cast picture failed (0x00000000)"};
  // The next viewers told, in the order told.
  auto told = [&](size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      auto frame = os::read_frame(fds[0]);
      if (!frame.ok()) break;
      auto m = ::vq::proto::decode_message<helper::FromHelper>(frame.value());
      if (!m.ok()) break;
      const auto* signal = std::get_if<::velmarquin::session::v1::Signal>(&m.value().message);
      if (!signal || !signal->share_unavailable()) continue;
      EXPECT_EQ(*signal->share_unavailable(), engine::share_unavailable_message(failure));
      out.push_back(signal->to_participant_id);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  gate({"t1"});
  tell(failure);
  EXPECT_EQ(told(1), std::vector<std::string>{"t1"});
  EXPECT_TRUE(ui->seen().capture_stopped) << "the bar says the screen is not shared for now";
  EXPECT_FALSE(ui->seen().not_shared) << "the engine runs";
  tell(std::nullopt);
  EXPECT_FALSE(ui->seen().capture_stopped) << "the picture is back";
  gate({"t1", "t2"});
  tell(failure);
  EXPECT_EQ(told(2), (std::vector<std::string>{"t1", "t2"})) << "a new failure is told to every viewer";
  signals_tx = {};
  agent::ToHelper stop;
  stop.message.emplace<agent::StopSession>();
  send(stop);
  EXPECT_EQ(result.get(), 0) << error;
  close(fds[1]);
  close(fds[0]);
}

}  // namespace

