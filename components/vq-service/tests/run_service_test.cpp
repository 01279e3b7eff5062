// The service body: start, stop, failure, the serving value around the device loop; and the
// program itself links no desktop libraries.
#include "run_service.hpp"

#include <array>
#include <cstdio>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "temp_folder.hpp"
#include "unit_file.hpp"
#include "vq-os/secure_folder.hpp"
#include "vq-os/serving_value.hpp"

namespace vq::service {
namespace {

using testing::put;
using testing::slurp;
using testing::TempFolder;

constexpr std::string_view kApi = "http://127.0.0.1:8080";

struct Body {
  TempFolder t;
  std::chrono::system_clock::time_point now{std::chrono::seconds(20000LL * 86400)};
  ServiceEnvironment env;
  bool ready = false;
  Body() {
    fs::create_directory(t / "data");
    env.load_config = [] { return Result<ServiceConfig, std::string>(ServiceConfig{std::string(kApi), "ws://x", {}}); };
    env.data_folder = t / "data";
    env.serving_file = t / "run" / "serving";
    env.clock = [this] { return now; };
    env.ready = [this] { ready = true; };
    env.tidy_thread = false;
  }
  std::string log() const { return slurp(t / "data" / "logs" / "decisions-2024-10-04.log"); }
};

TEST(RunService, AStopFiredBeforeTheLoopWaitsEndsItCleanly) {
  Body b;
  StopSignal stop;
  stop.fire();
  b.env.serve_device = wait_for_stop;
  ASSERT_TRUE(vq::os::write_serving_value(b.env.serving_file, "left from before").ok());
  EXPECT_EQ(run_service(stop, b.env), 0);
  EXPECT_TRUE(b.ready);
  EXPECT_FALSE(fs::exists(b.env.serving_file));
  EXPECT_EQ(b.log(),
            "2024-10-04T00:00:00Z started version=0.1.5\n"
            "2024-10-04T00:00:00Z stopped how=stopped\n");
}

TEST(RunService, OnlinePublishesServingAndTheEndClearsIt) {
  Body b;
  put(b.t / "data" / "organization", "  org-7\r\n");
  StopSignal stop;
  bool seen = false;
  b.env.serve_device = [&](const ServeContext& c) -> ServeResult {
    c.decisions.log_decision_event(event::Online{});
    seen = vq::os::parse_serving_value(vq::os::read_serving_value(b.env.serving_file, geteuid()), kApi,
                                       std::string("ORG-7"));
    return ServeOutcome::removed;
  };
  EXPECT_EQ(run_service(stop, b.env), 0);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(fs::exists(b.env.serving_file));
  EXPECT_NE(b.log().find(" online\n"), std::string::npos);
  EXPECT_NE(b.log().find(" stopped how=removed\n"), std::string::npos);
}

TEST(RunService, AFailedBodyOrConfigurationExitsNonZero) {
  Body b;
  StopSignal stop;
  b.env.serve_device = [](const ServeContext&) -> ServeResult { return std::string("boom"); };
  EXPECT_EQ(run_service(stop, b.env), 1);
  EXPECT_NE(b.log().find(" stopped how=failed\n"), std::string::npos);
  Body c;
  c.env.load_config = [] { return Result<ServiceConfig, std::string>(err(std::string("missing setting VQ_API_URL"))); };
  c.env.serve_device = [](const ServeContext&) -> ServeResult { ADD_FAILURE(); return ServeOutcome::stopped; };
  ASSERT_TRUE(vq::os::write_serving_value(c.env.serving_file, "untouched").ok());
  EXPECT_EQ(run_service(stop, c.env), 1);
  EXPECT_TRUE(fs::exists(c.env.serving_file));
  EXPECT_FALSE(fs::exists(c.t / "data" / "logs"));
}

// Access withdrawn: the uninstaller beside the program runs with "/S", but only from a place
// only root can write to.
TEST(RunService, WithdrawnStartsTheUninstallerOnlyFromARootOnlyPlace) {
  Body b;
  StopSignal stop;
  b.env.serve_device = [](const ServeContext&) -> ServeResult { return ServeOutcome::withdrawn; };
  const fs::path noted = b.t / "uninstall-ran";
  const auto make_uninstaller = [&](const fs::path& folder) {
    fs::create_directories(folder);
    put(folder / "uninstall", "#!/bin/sh\necho \"$*\" > " + noted.string() + "\n");
    fs::permissions(folder / "uninstall", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
  };
  make_uninstaller(b.t / "loose");
  b.env.program_folder = b.t / "loose";
  EXPECT_EQ(run_service(stop, b.env), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(noted));
  EXPECT_NE(b.log().find(" stopped how=withdrawn\n"), std::string::npos);
  // A place the check accepts (the check itself is the secure-folder tests' business: a
  // clone in the temporary folder is never root's alone).
  const fs::path guarded = b.t / "guarded";
  make_uninstaller(guarded);
  b.env.root_only_place = [&](const fs::path& p) { return p == guarded / "uninstall"; };
  b.env.program_folder = guarded;
  // Where the service manager can run it outside the service, it does (and nothing else runs).
  std::vector<std::string> outside;
  b.env.start_uninstaller = [&](const fs::path& program) -> Result<void, std::string> {
    outside.push_back(program.string());
    return {};
  };
  EXPECT_EQ(run_service(stop, b.env), 0);
  EXPECT_EQ(outside, std::vector<std::string>{(guarded / "uninstall").string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(noted));
  // Where it cannot (no service manager at hand), the uninstaller starts in a session of its own.
  b.env.start_uninstaller = [](const fs::path&) -> Result<void, std::string> {
    return err(std::string("systemd does not run here"));
  };
  EXPECT_EQ(run_service(stop, b.env), 0);
  for (int i = 0; i < 100 && !fs::exists(noted); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(slurp(noted), "/S\n");
}

// A failure that waiting does not mend ends the service with the status its unit never
// restarts, and the decision log says why, once.
TEST(RunService, ALastingFailureExitsWithTheStatusThatIsNotRestarted) {
  Body b;
  StopSignal stop;
  b.env.serve_device = [](const ServeContext&) -> ServeResult {
    return LastingFailure{"Too many levels of symbolic links", "device_file"};
  };
  EXPECT_EQ(run_service(stop, b.env), kLastingFailureExit);
  EXPECT_EQ(kLastingFailureExit, 78);
  EXPECT_NE(b.log().find(" stopped how=failed why=device_file\n"), std::string::npos) << b.log();
}

// The journal hears every event and why the service stopped, also when the decision log cannot
// be written (that is said too, once) and when the settings are missing.
TEST(RunService, TheJournalSaysWhyTheServiceStopped) {
  struct Case {
    ServeResult result;
    std::string last;
  } cases[] = {
      {ServeOutcome::stopped, "stopped"},
      {ServeOutcome::removed, "the organization removed this computer; its enrollment was deleted"},
      {std::string("no room"), "failed: no room; started again in a moment"},
      {LastingFailure{"the device file is damaged", "device_damaged"},
       "failed for good (device_damaged): the device file is damaged; not started again until it is installed again "
       "(vq-service --install)"},
  };
  for (const auto& c : cases) {
    Body b;
    std::vector<std::string> journal;
    b.env.journal = [&](std::string_view line) { journal.emplace_back(line); };
    put(b.t / "data" / "logs", "a file where the logs folder belongs");
    StopSignal stop;
    b.env.serve_device = [&](const ServeContext& ctx) -> ServeResult {
      ctx.decisions.log_decision_event(event::Online{});
      return c.result;
    };
    run_service(stop, b.env);
    ASSERT_EQ(journal.size(), 5u) << c.last;
    EXPECT_EQ(journal[0], "started version=0.1.5");
    EXPECT_EQ(journal[1].rfind("the decision log cannot be written: ", 0), 0u) << journal[1];
    EXPECT_NE(journal[1].find("Not a directory"), std::string::npos) << journal[1];
    EXPECT_EQ(journal[2], "online");
    EXPECT_EQ(journal[3].rfind("stopped how=", 0), 0u);
    EXPECT_EQ(journal[4], c.last);
  }
  Body b;
  std::vector<std::string> journal;
  b.env.journal = [&](std::string_view line) { journal.emplace_back(line); };
  b.env.load_config = [] { return Result<ServiceConfig, std::string>(err(std::string("missing setting VQ_GRANT_KEY"))); };
  StopSignal stop;
  EXPECT_EQ(run_service(stop, b.env), 1);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].rfind("the server settings: missing setting VQ_GRANT_KEY", 0), 0u) << journal[0];
}

TEST(RunService, StopSignalKeepsOnePermit) {
  StopSignal s;
  EXPECT_FALSE(s.wait_for(std::chrono::milliseconds(1)));
  s.fire();
  s.fire();
  EXPECT_TRUE(s.wait_for(std::chrono::milliseconds(1)));
  EXPECT_FALSE(s.wait_for(std::chrono::milliseconds(1)));
  std::thread later([&] { s.fire(); });
  s.wait();
  later.join();
}

TEST(ServiceProgram, LinksNoQtX11OrSound) {
  FILE* p = popen(("ldd " + std::string(VQ_SERVICE_PROGRAM)).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  EXPECT_EQ(pclose(p), 0);
  EXPECT_NE(out.find("libsystemd"), std::string::npos) << out;
  for (const char* banned : {"Qt", "libX", "libxcb", "pulse", "libGL"})
    EXPECT_EQ(out.find(banned), std::string::npos) << banned << " in\n" << out;
}

TEST(ServiceProgram, UnitNamesTheInstalledProgram) {
  EXPECT_EQ(std::string(unit_template()), slurp(VQ_UNIT_FILE));
  const std::string unit = unit_text_for("/opt/velmarquin/vq-service");
  EXPECT_EQ(unit, std::string(unit_template()));
  const std::string spaced = unit_text_for("/opt/my apps/vq-service");
  EXPECT_NE(spaced.find("\nExecStart=\"/opt/my apps/vq-service\"\n"), std::string::npos);
  for (const char* line : {"\nType=notify\n", "\nRestart=on-failure\n", "\nRestartSec=5s\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // The removal's units as they ship, each marked ours by its first line, the service's first.
  EXPECT_EQ(std::string(uninstall_unit_text()), slurp(VQ_UNINSTALL_UNIT_FILE));
  EXPECT_EQ(std::string(withdrawal_watch_text()), slurp(VQ_WITHDRAWAL_WATCH_FILE));
  // The privileged part's unit and socket as they ship, its ExecStart naming the program too.
  EXPECT_EQ(std::string(privileged_unit_template()), slurp(VQ_PRIVILEGED_UNIT_FILE));
  EXPECT_EQ(std::string(privileged_socket_text()), slurp(VQ_PRIVILEGED_SOCKET_FILE));
  EXPECT_NE(privileged_unit_text_for("/opt/my apps/vq-service").find("\nExecStart=\"/opt/my apps/vq-service\" --privileged\n"),
            std::string::npos);
  const auto units = unit_files_for("/opt/velmarquin/vq-service");
  ASSERT_EQ(units.size(), 5u);
  EXPECT_EQ(units[0].name, vq::os::kServiceUnitName);
  EXPECT_EQ(units[0].text, unit);
  std::map<std::string, std::string> by_name;
  for (const auto& u : units) {
    by_name[u.name] = u.text;
    const std::string first = u.text.substr(0, u.text.find('\n'));
    if (u.name == vq::os::kUninstallUnitName) EXPECT_EQ(first, vq::os::kUninstallUnitFirstLine);
    else if (u.name == vq::os::kWithdrawalWatchName) EXPECT_EQ(first, vq::os::kWithdrawalWatchFirstLine);
    else if (u.name == vq::os::kPrivilegedUnitName) EXPECT_EQ(first, vq::os::kPrivilegedUnitFirstLine);
    else if (u.name == vq::os::kPrivilegedSocketName) EXPECT_EQ(first, vq::os::kPrivilegedSocketFirstLine);
    else EXPECT_EQ(first, vq::os::kServiceUnitFirstLine);
  }
  EXPECT_EQ(by_name.size(), 5u);
  EXPECT_NE(by_name[std::string(vq::os::kPrivilegedUnitName)].find("\nExecStart=/opt/velmarquin/vq-service --privileged\n"),
            std::string::npos);
  // The service's part that talks to the network runs as its own user and needs its privileged
  // part's socket.
  for (const char* line : {"\nUser=velmarquin\n", "\nCapabilityBoundingSet=\n", "\nRequires=velmarquin-unattended-root.socket\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // The privileged part leaves the request for the removal where only root writes, and the
  // unit started then runs the one uninstaller.
  EXPECT_NE(by_name[std::string(vq::os::kWithdrawalWatchName)].find("\nPathExists=/run/velmarquin-root/withdrawn\n"),
            std::string::npos);
  EXPECT_NE(by_name[std::string(vq::os::kUninstallUnitName)].find("\nExecStart=/opt/velmarquin/uninstall /S\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vq::service
