// The device loop on a virtual clock: enrollment and its retries, the pending ceiling change,
// restarts of the agent and their pacing, and removal by the server.
#include "serve_device.hpp"

#include <csignal>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "state_files.hpp"
#include "temp_folder.hpp"
#include "vq-core/state_file.hpp"
#include "vq-proto/constants.hpp"

namespace vq::service {
namespace {

using testing::put;
using testing::TempFolder;
using vq::signal::SignalError;
using namespace std::chrono_literals;
namespace agent = vq::agent;

// Has the shape the loop accepts. PendingCeilingChange shows the prefix matters: a token without
// its first letter is dropped before the server is asked.
const std::string kToken = "vqe_" + std::string(43, 'A');

// Keeps the events as text in the order they came, so tests can compare whole lines and count
// them.
struct Lines final : DecisionSink {
  std::vector<std::string> lines;
  void log_decision_event(const DecisionEvent& e) override { lines.push_back(decision_event_text(e)); }
};

struct Loop {
  TempFolder t;
  fs::path data = t / "data";
  ServiceConfig config{"http://127.0.0.1:1", "ws://127.0.0.1:1", {}};
  Lines log;
  // Made before the constructor's body runs, so at this moment the data folder does not exist yet.
  vq::core::DataProtector protector{t / "data" / "secret.key", vq::constants::kServiceSecretLabel};
  StopSignal stop;
  std::vector<std::chrono::nanoseconds> waits;
  // A backstop against a loop that never ends: the 101st wait reports a stop. The tests here
  // normally end earlier, when the scripted agent ends run out.
  std::size_t waits_before_stop = 100;
  // Used from the front, one for each call; once the list is empty, enrolling succeeds as dev-1 of
  // org-1.
  std::vector<Result<vq::signal::EnrolledDevice, SignalError>> enroll_answers;
  // Used from the front as well; once empty, the agent ends as Stopped, which lets run() return. A
  // test therefore lists just the ends that come before the normal stop.
  std::vector<agent::RunEnd> agent_ends;
  std::vector<std::string> ceiling_tokens;
  // When set, every ceiling update fails with it. The token is recorded first, so a refused
  // request still counts as asked.
  std::optional<SignalError> ceiling_error;
  ServeDeps deps;

  Loop() {
    fs::create_directory(data);
    // The clock stands still, so tests can work out times relative to this exact value, as
    // TenMinutesKeptFromTheLastRefusal does.
    deps.now_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    // Notes the delay asked for and returns at once; true means that a stop came during the wait.
    deps.wait_or_stop = [this](std::chrono::nanoseconds d) {
      waits.push_back(d);
      return waits.size() > waits_before_stop;
    };
    deps.enroll = [this](const std::string& token, const vq::core::Ed25519PublicKey&, const std::optional<vq::core::Ceiling>&)
        -> Result<vq::signal::EnrolledDevice, SignalError> {
      // The file may hold blanks around the token (one test writes a space before and a newline
      // after); what reaches the server must be the bare token.
      EXPECT_EQ(token, kToken);
      if (enroll_answers.empty()) return vq::signal::EnrolledDevice{"dev-1", "org-1"};
      // A copy, not a reference: the erase below moves the next answer into this place.
      auto a = enroll_answers.front();
      enroll_answers.erase(enroll_answers.begin());
      return a;
    };
    deps.update_ceiling = [this](const vq::core::DeviceIdentity&, const std::string& token, const vq::core::Ceiling&)
        -> Result<void, SignalError> {
      ceiling_tokens.push_back(token);
      if (ceiling_error) return err(*ceiling_error);
      return {};
    };
    deps.run_agent = [this](const vq::core::DeviceIdentity& d) -> agent::RunEnd {
      EXPECT_EQ(d.device_id, "dev-1");
      if (agent_ends.empty()) return agent::run_end::Stopped{};
      auto e = agent_ends.front();
      agent_ends.erase(agent_ends.begin());
      return e;
    };
  }
  // The dependencies are read at this call, so a test may replace any of them after building the
  // Loop and before run().
  ServeResult run() { return serve_device_with(ServeContext{config, data, log, protector, stop}, deps); }
};

TEST(ServeDevice, NothingToEnrollWithEndsAtOnce) {
  Loop l;
  // std::get throws when the loop ended with another alternative of the result, which gtest
  // reports as a failure of the test.
  EXPECT_EQ(std::get<ServeOutcome>(l.run()), ServeOutcome::not_enrolled);
}

TEST(ServeDevice, EnrollsRetriesWithDoublingDelaysAndKeepsTheDevice) {
  Loop l;
  put(l.data / "enroll.token", " " + kToken + "\n");
  // Eight refusals that waiting can mend; the ninth call finds the list empty and succeeds.
  for (int i = 0; i < 8; ++i) l.enroll_answers.push_back(err(SignalError::rate_limited()));
  EXPECT_EQ(std::get<ServeOutcome>(l.run()), ServeOutcome::stopped);
  // The delay doubles from 2 s and is capped at 60 s: after 32 s would come 64 s, so the sixth
  // wait and those after it are 60 s. Eight refusals make eight waits, and none follows the
  // success.
  EXPECT_EQ(l.waits, (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  EXPECT_FALSE(fs::exists(l.data / "enroll.token"));
  EXPECT_TRUE(fs::exists(l.data / "device"));
  EXPECT_EQ(*vq::core::read_state_file(l.data / "organization"), "org-1");
  // The next start reads the device file and does not enroll again.
  Loop again;
  // The whole folder goes along, not just the device file, because the second loop reads it
  // through a protector whose secret.key lies in its own folder.
  fs::copy(l.data, again.data, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  // A trap: if the loop enrolled again it would use up this answer, and the size check below would
  // find 0.
  again.enroll_answers.push_back(err(SignalError::invalid_code()));
  EXPECT_EQ(std::get<ServeOutcome>(again.run()), ServeOutcome::stopped);
  EXPECT_EQ(again.enroll_answers.size(), 1u);
}

// Unlike rate_limited, these answers do not change with time, so the loop ends instead of waiting.
// The token is deleted so that the next start does not offer it again.
TEST(ServeDevice, RefusedTokenIsDeletedAndEndsWithItsText) {
  const struct {
    SignalError error;
    std::string text;
  } cases[] = {{SignalError::invalid_code(), "this code is not valid"},
               {SignalError::forbidden(), "the server refused this session"}};
  for (const auto& c : cases) {
    Loop l;
    put(l.data / "enroll.token", kToken);
    l.enroll_answers.push_back(err(c.error));
    EXPECT_EQ(std::get<LastingFailure>(l.run()).text, c.text);
    EXPECT_FALSE(fs::exists(l.data / "enroll.token"));
  }
}

// A damaged choice enrolls as "always ask" with nothing allowed, and is kept so.
TEST(ServeDevice, ADamagedCeilingEnrollsAsAlwaysAskWithNothingAllowed) {
  Loop l;
  put(l.data / "enroll.token", kToken);
  put(l.data / "ceiling", "sometimes 1");
  // Stays empty if the loop enrolls without telling a ceiling, so the comparison below also proves
  // that the fallback was sent to the server.
  std::optional<vq::core::Ceiling> told;
  l.deps.enroll = [&](const std::string&, const vq::core::Ed25519PublicKey&, const std::optional<vq::core::Ceiling>& c)
      -> Result<vq::signal::EnrolledDevice, SignalError> {
    told = c;
    return vq::signal::EnrolledDevice{"dev-1", "org-1"};
  };
  EXPECT_EQ(std::get<ServeOutcome>(l.run()), ServeOutcome::stopped);
  EXPECT_EQ(told, vq::core::kFallbackCeiling);
  // The damaged text is replaced on disk too, so the device and the server hold the same choice
  // from then on.
  EXPECT_EQ(*vq::core::read_state_file(l.data / "ceiling"), "always_ask 0 0 0");
  EXPECT_TRUE(fs::exists(l.data / "device"));
}

// What waiting cannot mend ends the loop as a lasting failure (the service is not restarted),
// saying why in one word; a device file that can never be used is replaced by a new enrollment.
TEST(ServeDevice, StateThatWaitingCannotMendIsALastingFailure) {
  const struct {
    const char* name;
    // Runs on the fresh data folder before the loop starts, leaving it as a damaged installation
    // would.
    std::function<void(const fs::path&)> damage;
    std::string why;  // empty: enrolls
  } cases[] = {
      // A device that can never be used again, and no new invitation: said so, not taken for
      // a computer that was never enrolled.
      {"device is a folder, no token", [](const fs::path& d) { fs::create_directories(d / "device" / "x"); }, "device_damaged"},
      {"device is a link, no token", [](const fs::path& d) { fs::create_symlink("/etc/hostname", d / "device"); }, "device_damaged"},
      {"device damaged, no token", [](const fs::path& d) { put(d / "device", "vq-device 1\nd\nzz\n"); }, "device_damaged"},
      {"token is a folder", [](const fs::path& d) { fs::create_directories(d / "enroll.token" / "x"); }, "token_file"},
      {"device is a folder, a token",
       [](const fs::path& d) {
         // The folder is not empty on purpose: a plain remove fails on it and a file cannot be
         // renamed over it, so the loop has to clear it with its contents before the new device
         // file fits.
         fs::create_directories(d / "device" / "x");
         put(d / "enroll.token", kToken);
       },
       ""},
      {"device damaged, a token",
       [](const fs::path& d) {
         // Here the path is an ordinary file and its content is what cannot be used; with a token
         // present, both kinds of damage must lead to a new enrollment.
         put(d / "device", "vq-device 1\nd\nzz\n");
         put(d / "enroll.token", kToken);
       },
       ""},
  };
  for (const auto& c : cases) {
    Loop l;
    c.damage(l.data);
    // Looked up before the run, because a used token is deleted by it. A folder in the token's
    // place does not count as a token.
    const bool had_token = fs::exists(l.data / "enroll.token") && fs::is_regular_file(l.data / "enroll.token");
    const auto result = l.run();
    if (!c.why.empty()) {
      ASSERT_TRUE(std::holds_alternative<LastingFailure>(result)) << c.name;
      EXPECT_EQ(std::get<LastingFailure>(result).why, c.why) << c.name;
    } else if (had_token) {
      EXPECT_EQ(std::get<ServeOutcome>(result), ServeOutcome::stopped) << c.name;
      // Reading it back through the same protector proves that a usable device file replaced the
      // damaged one; that something exists at the path would not be enough.
      EXPECT_TRUE(vq::core::read_device_file(l.data, l.protector).ok()) << c.name;
    } else {
      EXPECT_EQ(std::get<ServeOutcome>(result), ServeOutcome::not_enrolled) << c.name;
    }
  }
  // A refused invitation: the token goes and the service stays stopped.
  Loop refused;
  put(refused.data / "enroll.token", kToken);
  refused.enroll_answers.push_back(err(SignalError::invalid_code()));
  EXPECT_EQ(std::get<LastingFailure>(refused.run()).why, "invitation_refused");
  // This gets nothing but the data folder, so the refusal must still be recognisable there after
  // the token is gone and the loop has ended.
  EXPECT_EQ(enrollment_outcome(refused.data), EnrollmentOutcome::refused);
}

// A device the server made must be kept: a data folder without room fails before the server
// is asked, and a device file that cannot be written has the server forget the device again.
TEST(ServeDevice, ADeviceThatCannotBeStoredIsNeverLeftAtTheServer) {
  {
    Loop l;
    put(l.data / "enroll.token", kToken);
    // Must stay 0: the room is tried before the server is asked, as otherwise a device could be
    // made there that cannot be stored here.
    int asked = 0;
    l.deps.enroll = [&](const std::string&, const vq::core::Ed25519PublicKey&, const std::optional<vq::core::Ceiling>&)
        -> Result<vq::signal::EnrolledDevice, SignalError> {
      ++asked;
      return vq::signal::EnrolledDevice{"dev-1", "org-1"};
    };
    // Files of this process may not grow past 4 KiB: a full disk for the probe.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
    // error the loop can handle.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // The hard limit stays as it was, so the old soft limit can be put back without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto result = l.run();
    // Limit and handler are restored before the first assertion, since a failing ASSERT returns
    // from the test and would leave both in force for the tests after it.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    // A plain text and not a LastingFailure: room may come back, so a restart is worth trying.
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(fs::exists(l.data / "enroll.token")) << "the token is kept for when there is room";
    // The file used to try for room must not be left behind when the try fails.
    EXPECT_FALSE(fs::exists(l.data / "room-for-device"));
  }
  for (const bool undone : {true, false}) {
    Loop l;
    put(l.data / "enroll.token", kToken);
    // The trial for room still passes, so the failure comes after the server has made the device.
    // That is the one moment when undoing the enrollment is needed.
    fs::create_directories(l.data / "device.new" / "x");  // the device file's own way in is blocked
    std::vector<std::string> forgotten;
    l.deps.undo_enrollment = [&](const vq::core::DeviceIdentity& d) -> Result<void, std::string> {
      forgotten.push_back(d.device_id);
      if (!undone) return err(std::string("HTTP 503"));
      return {};
    };
    const auto result = l.run();
    ASSERT_TRUE(std::holds_alternative<LastingFailure>(result)) << undone;
    const auto& failure = std::get<LastingFailure>(result);
    EXPECT_EQ(failure.why, "device_file");
    EXPECT_NE(failure.text.find(undone ? "the server forgot it again" : "the organization keeps it (HTTP 503)"),
              std::string::npos)
        << failure.text;
    // The server is asked to forget the device exactly once, also when that request fails.
    EXPECT_EQ(forgotten, std::vector<std::string>{"dev-1"});
    EXPECT_FALSE(fs::exists(l.data / "device"));
  }
}

// The person withdrew access: the leaving marker is written and the loop ends withdrawn, whether
// the run saw it, a session that outlived the run did it, or it came during a wait.
TEST(ServeDevice, AWithdrawalLeavesTheMarkerAndEndsWithdrawn) {
  // The three ways differ in who notices: the run's own end says so, the withdrawn flag turns true
  // while the run ends as merely Closed, or the flag turns true during the pause before a restart.
  enum class When { run_end, after_closed, during_wait };
  for (const When when : {When::run_end, When::after_closed, When::during_wait}) {
    Loop l;
    put(l.data / "enroll.token", kToken);
    bool withdrawn = false;
    l.deps.withdrawn = [&] { return withdrawn; };
    // The flag stays false here, so the run's end alone must be enough.
    if (when == When::run_end) l.agent_ends = {agent::run_end::Withdrawn{}};
    if (when == When::after_closed) {
      // The run's end tells nothing of the withdrawal; unless the loop asks the flag after the
      // run, it would pause and start the agent again.
      l.deps.run_agent = [&](const vq::core::DeviceIdentity&) -> agent::RunEnd {
        withdrawn = true;
        return agent::run_end::Closed{std::nullopt};
      };
    }
    if (when == When::during_wait) {
      l.agent_ends = {agent::run_end::Closed{1006}};
      // An assignment, not a comparison: it sets the flag and also returns true, so the wait
      // reports a stop at the same moment. The withdrawal must win over the outcome stopped.
      l.deps.wait_or_stop = [&](std::chrono::nanoseconds) { return withdrawn = true; };
    }
    EXPECT_EQ(std::get<ServeOutcome>(l.run()), ServeOutcome::withdrawn) << int(when);
    EXPECT_EQ(*vq::core::read_state_file(l.data / "leaving"), "uninstall") << int(when);
    EXPECT_TRUE(fs::exists(l.data / "device")) << int(when);  // the deregistration signs with it
  }
  // A marker that cannot be written is the loop's failure, not a quiet withdrawal.
  Loop l;
  put(l.data / "enroll.token", kToken);
  // A folder with something in it, where the marker belongs, makes writing the marker fail.
  fs::create_directories(l.data / "leaving" / "x");
  l.agent_ends = {agent::run_end::Withdrawn{}};
  EXPECT_TRUE(std::holds_alternative<std::string>(l.run()));
}

TEST(ServeDevice, RestartPacingAndSignInFailures) {
  Loop l;
  put(l.data / "enroll.token", kToken);
  // Trace of the waits: the first failure waits 2 s and the second 4 s; the Closed run starts the
  // delay over at 2 s, the failure after it waits 4 s, and the last Closed is back at 2 s. The
  // sixth run finds the list empty and ends as Stopped.
  l.agent_ends = {agent::run_end::Failed{SignalError::transport("x")}, agent::run_end::Failed{SignalError::unauthenticated()},
                  agent::run_end::Closed{1006}, agent::run_end::Failed{SignalError::transport("x")},
                  agent::run_end::Closed{std::nullopt}};
  EXPECT_EQ(std::get<ServeOutcome>(l.run()), ServeOutcome::stopped);
  EXPECT_EQ(l.waits, (std::vector<std::chrono::nanoseconds>{2s, 4s, 2s, 4s, 2s}));
  // The three Failed ends give one line each, two for transport and one for unauthenticated; a run
  // that ends as Closed is not logged as a failed sign-in.
  EXPECT_EQ(std::count(l.log.lines.begin(), l.log.lines.end(), "sign_in_failed kind=transport"), 2);
  EXPECT_EQ(std::count(l.log.lines.begin(), l.log.lines.end(), "sign_in_failed kind=unauthenticated"), 1);
}

TEST(ServeDevice, RemovedByTheServerDeletesTheState) {
  // The server can say it in two ways, by close code 4403 on a running connection or by refusing
  // the sign-in as removed, and both must have the same effect.
  for (const agent::RunEnd& end : {agent::RunEnd{agent::run_end::Closed{4403}},
                                  agent::RunEnd{agent::run_end::Failed{SignalError::removed()}}}) {
    Loop l;
    put(l.data / "enroll.token", kToken);
    put(l.data / "ceiling", "notify 1 1 0");
    l.agent_ends = {end};
    // A session still running is let run to its end; the state goes afterwards.
    bool device_kept_while_the_session_ran = false;
    // Looks at the folder at the very moment the loop waits for the session. The flag starts as
    // false, so the test also fails if the loop never waits for it.
    l.deps.wait_session_end = [&] { device_kept_while_the_session_ran = fs::exists(l.data / "device"); };
    EXPECT_EQ(std::get<ServeOutcome>(l.run()), ServeOutcome::removed);
    EXPECT_TRUE(device_kept_while_the_session_ran);
    for (const char* f : {"device", "ceiling", "organization", "policy.seen"}) EXPECT_FALSE(fs::exists(l.data / f)) << f;
    // Removal is final, so there is no pause for a restart.
    EXPECT_TRUE(l.waits.empty());
  }
}

TEST(ServeDevice, PendingCeilingChange) {
  // Differs from the token used to enroll, so the two cannot be taken for one another.
  const std::string other = "vqe_" + std::string(43, 'B');
  // The raise file holds a token on its first line and the wanted ceiling on its second. Success
  // applies the ceiling and a final refusal keeps the old one; both delete the file. A rate limit
  // keeps the file for a later try. A third line, a broken token or an unknown ceiling drops the
  // file without asking the server.
  const struct {
    std::string raise;
    std::optional<SignalError> answer;
    bool requested, raise_kept;
    std::string ceiling;
  } cases[] = {
      {other + "\nnotify 1 1 0", std::nullopt, true, false, "notify 1 1 0"},
      {other + "\nnotify 1 1 0", SignalError::invalid_code(), true, false, "always_ask 0 0 0"},
      {other + "\nnotify 1 1 0", SignalError::rate_limited(), true, true, "always_ask 0 0 0"},
      {other + "\nnotify 1 1 0\nextra", std::nullopt, false, false, "always_ask 0 0 0"},
      {other.substr(1) + "\nnotify 1 1 0", std::nullopt, false, false, "always_ask 0 0 0"},
      {other + "\nsometimes", std::nullopt, false, false, "always_ask 0 0 0"},
  };
  for (const auto& c : cases) {
    Loop l;
    put(l.data / "enroll.token", kToken);
    put(l.data / "ceiling", "always_ask 0 0 0");
    put(l.data / "raise", c.raise);
    l.ceiling_error = c.answer;
    EXPECT_EQ(std::get<ServeOutcome>(l.run()), ServeOutcome::stopped);
    EXPECT_EQ(!l.ceiling_tokens.empty(), c.requested) << c.raise;
    EXPECT_EQ(fs::exists(l.data / "raise"), c.raise_kept) << c.raise;
    EXPECT_EQ(*vq::core::read_state_file(l.data / "ceiling"), c.ceiling) << c.raise;
  }
}

TEST(ServeDevice, TenMinutesKeptFromTheLastRefusal) {
  Loop l;
  put(l.data / "enroll.token", kToken);
  // The refusal lies 180 s before the fixed clock, so of the 600 s there are 420 s left, the
  // number expected in the log line.
  put(l.data / "last-no", std::to_string(1'700'000'000'000 - 180'000));
  // The test keeps its share of this object, so it can look after the run at the deadline the loop
  // put there.
  l.deps.recent_refusal = std::make_shared<agent::RecentRefusal>();
  const auto before = std::chrono::steady_clock::now();
  (void)l.run();
  EXPECT_NE(std::find(l.log.lines.begin(), l.log.lines.end(), "ten_minutes kept seconds_left=420"), l.log.lines.end())
      << ::testing::PrintToString(l.log.lines);
  // The sessions decide with the deadline restored: seven minutes from the start.
  const auto deadline = l.deps.recent_refusal->deadline();
  ASSERT_TRUE(deadline);
  // The deadline is on the steady clock, which is real here: it was set at some moment of the run
  // plus 420 s, so it is held between bounds taken before and after the run.
  EXPECT_GE(*deadline, before + 420s);
  EXPECT_LE(*deadline, std::chrono::steady_clock::now() + 420s);
}

// A request while a session runs is one routine line; a refused one stays a request and its outcome.
TEST(DecisionAgentLog, BusyIsOneRoutineLineAndADeclineTwoDecisions) {
  Lines lines;
  const auto log = make_decision_agent_log(lines);
  const std::string session = "0f8fad5b-d9cb-469f-a165-7086772895a1";
  log->busy(session);
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(lines.lines[0], "busy session=" + session + " in=session");
  EXPECT_TRUE(is_routine(event::Busy{session}));
  log->declined(session, std::nullopt, "unavailable");
  // The one busy line plus the two that the decline adds.
  ASSERT_EQ(lines.lines.size(), 3u);
  // rfind with position 0 matches at the start or not at all, so this checks the first word and
  // leaves the rest of the line open.
  EXPECT_EQ(lines.lines[1].rfind("request ", 0), 0u) << lines.lines[1];
  EXPECT_EQ(lines.lines[2].rfind("outcome ", 0), 0u) << lines.lines[2];
}

}  // namespace
}  // namespace vq::service

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <thread>

namespace vq::service {
namespace {

TEST(DeregisterBeforeLeaving, NothingWithoutADeviceAndBoundedWithOne) {
  Loop l;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(deregister_before_leaving(l.data, "http://127.0.0.1:1", l.protector, 2s).ok());
  // Without a device file there is nothing to tell the server, so success comes at once and the 2
  // s allowed are not used up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // A server that takes the connection and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the system choose a free one; getsockname reads it back for the
  // address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nobody calls accept, but the system completes connections from the backlog by itself. The
  // client can connect and send, then waits for an answer that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Written directly, without running the loop: from here on there is a device to deregister.
  ASSERT_TRUE(vq::core::write_device_file(l.data, {"dev-1", *vq::core::DeviceKey::generate()}, l.protector).ok());
  const auto t0 = std::chrono::steady_clock::now();
  const auto told = deregister_before_leaving(l.data, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), l.protector, 300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Far above the 300 ms allowed, to leave room for a slow machine, but still proof that a silent
  // server cannot hold up the leaving.
  EXPECT_LT(took, 3s);
  ASSERT_FALSE(told.ok());
  EXPECT_EQ(told.error(), "timed out");
  ::close(fd);
}

// A server that is unavailable for a moment is asked again while the time lasts, and a refusal
// that stays is reported, never taken for success.
TEST(DeregisterBeforeLeaving, AnUnavailableServerIsAskedAgainAndItsRefusalReported) {
  Loop l;
  ASSERT_TRUE(vq::core::write_device_file(l.data, {"dev-1", *vq::core::DeviceKey::generate()}, l.protector).ok());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Answers each request with the next status of the list, the last one for good.
  struct Answers {
    std::vector<int> statuses;
    // Atomic because the server thread counts while the test has its own thread.
    std::atomic<int> asked{0};
  };
  // Serves one request for each connection and returns after stop_after of them. The number must
  // match the requests that really come: with fewer, accept keeps blocking and the join in the
  // test does not return.
  auto run = [fd](Answers& answers, int stop_after) {
    for (int i = 0; i < stop_after; ++i) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      [[maybe_unused]] const ssize_t got = ::read(c, buf, sizeof buf);
      const int n = answers.asked++;
      // The index is capped at the last entry: with {503, 204}, request 0 gets 503, request 1 gets
      // 204, and any later one would get 204 as well.
      const int status = answers.statuses[std::min<std::size_t>(n, answers.statuses.size() - 1)];
      // An empty body and a closed connection make the reply complete by itself, and a further try
      // has to connect anew, which fits one accept for each answer.
      const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] const ssize_t sent = ::write(c, reply.data(), reply.size());
      ::close(c);
    }
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  {
    // The first answer is a passing one, so success proves that it was asked again within the 10
    // s; the count of 2 shows that it stopped asking once told 204.
    Answers answers{{503, 204}};
    std::thread server(run, std::ref(answers), 2);
    const auto told = deregister_before_leaving(l.data, url, l.protector, 10s);
    server.join();
    EXPECT_TRUE(told.ok()) << told.error();
    EXPECT_EQ(answers.asked, 2);
  }
  {
    // A 403 is a settled answer, so it is reported with its text although most of the 10 s are
    // left.
    Answers answers{{403}};
    std::thread server(run, std::ref(answers), 1);
    const auto told = deregister_before_leaving(l.data, url, l.protector, 10s);
    server.join();
    ASSERT_FALSE(told.ok());
    EXPECT_EQ(told.error(), "the server refused this session");
    EXPECT_EQ(answers.asked, 1) << "a refusal is not asked again";
  }
  ::close(fd);
}

}  // namespace
}  // namespace vq::service
