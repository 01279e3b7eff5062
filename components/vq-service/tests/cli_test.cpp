// The command line: which mode each argument list selects, and every mode's exit codes and
// messages, against a folder stand-in of the service manager.
#include "cli.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state_files.hpp"
#include "vq-core/device_file.hpp"
#include "vq-proto/constants.hpp"
#include "temp_folder.hpp"
#include "vq-os/secure_folder.hpp"

namespace vq::service {
namespace {

using testing::kToken;
using testing::put;
using testing::slurp;
using testing::TempFolder;

// A device file as the service writes it, with its key in the data folder.
void write_usable_device(const fs::path& data) {
  const vq::core::DataProtector protector(data / "secret.key", vq::constants::kServiceSecretLabel);
  auto key = vq::core::DeviceKey::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(vq::core::write_device_file(data, vq::core::DeviceIdentity{"dev-1", *key}, protector).ok());
}

struct Rig {
  TempFolder t;
  std::ostringstream err;
  std::ostringstream out;
  std::unique_ptr<vq::os::ServiceManager> services;
  bool place_ok = true;
  int sleeps = 0;
  std::vector<std::string> ran;
  std::vector<fs::path> ended;
  std::function<void()> on_sleep = [] {};
  fs::path data;
  CliPorts ports;

  explicit Rig(std::unique_ptr<vq::os::ServiceManager> manager = nullptr)
      : services(manager ? std::move(manager)
                         : vq::os::make_folder_service_manager((fs::create_directories(t / "units"), t / "units"))),
        data(t / "data"),
        ports{err,
              data,
              *services,
              [] { return std::optional<fs::path>("/opt/velmarquin/vq-service"); },
              [this](const fs::path&) { return place_ok; },
              [](const fs::path& p) { return vq::os::secure_private_folder(p, geteuid()); },
              [this](const fs::path& p) { ended.push_back(p); },
              [](const fs::path& p) {
                return std::vector<vq::os::UnitFile>{{std::string(vq::os::kServiceUnitName), "unit for " + p.string()}};
              },
              [this] { ++sleeps; on_sleep(); },
              [this] { ran.push_back("dispatcher"); return 1; },
              [this] { ran.push_back("console"); return 0; },
              [this](const fs::path& a, const fs::path& b, bool enrolled) {
                ran.push_back("confirm " + a.string() + " " + b.string() + (enrolled ? " enrolled" : ""));
                return 0;
              }} {
    ports.out = &out;
    ports.version = "1.2.3";
    ports.run_privileged = [this] { ran.push_back("privileged"); return 0; };
  }

  int run(std::vector<std::string> args) {
    err.str("");
    out.str("");
    return service_cli_main(args, ports);
  }
  bool running() const { return fs::exists(t / "units" / "running"); }
};

TEST(Cli, ModeSelection) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{}, Mode::dispatcher},
      {{"--console"}, Mode::console},
      {{"--privileged"}, Mode::privileged},
      {{"--whatever", "x", "--console"}, Mode::unknown},
      {{"--frobnicate", "--console"}, Mode::unknown},
      {{"--install", "--console"}, Mode::install},
      {{"--stop", "--console"}, Mode::stop},
      {{"--Console"}, Mode::unknown},
      {{"--uninstall", "--keep-data"}, Mode::uninstall},
      {{"--confirm", "a", "b"}, Mode::confirm},
      {{"--wait-enrolled", "5"}, Mode::wait_enrolled},
      {{"install"}, Mode::unknown},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(select_mode(c.args), c.mode) << joined;
  }
}

TEST(Cli, ShapesAndUsageLines) {
  Rig r;
  const std::string usage = "vq-service: usage: --install [--token <enrollment token> | --token-file <file>]\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"--install", "--token"},
                                        {"--install", "--token", "a", "b"},
                                        {"--install", "--console"},
                                        {"--install", "--tokenfile", "x"}}) {
    EXPECT_EQ(r.run(args), 2);
    const std::string said = r.err.str();
    ASSERT_GE(said.size(), usage.size());
    EXPECT_EQ(said.substr(said.size() - usage.size()), usage);
  }
  EXPECT_EQ(r.run({}), 1);
  EXPECT_EQ(r.err.str(), "");
  EXPECT_EQ(r.run({"--confirm", "a"}), 2);
  EXPECT_EQ(r.err.str(), "vq-service: usage: --confirm <installer file> <output file> [--enrolled]\n");
  EXPECT_EQ(r.run({"--confirm", "a", "b", "--enrolled"}), 0);
  EXPECT_EQ(r.run({"--console"}), 0);
  EXPECT_EQ(r.run({"--privileged"}), 0);
  EXPECT_EQ(r.ran, (std::vector<std::string>{"dispatcher", "confirm a b enrolled", "console", "privileged"}));
}

// Every command takes exactly its own words: anything else, anywhere, is named and refused
// with the command's usage before anything is done, destructive commands included: nothing is
// stopped, removed, deleted or run.
TEST(Cli, EachCommandTakesExactlyItsShape) {
  const std::string install_usage = "vq-service: usage: --install [--token <enrollment token> | --token-file <file>]\n";
  const std::string uninstall_usage = "vq-service: usage: --uninstall [--keep-data]\n";
  const std::string wait_usage = "vq-service: usage: --wait-enrolled <seconds, 1 to 3600>\n";
  const std::string confirm_usage = "vq-service: usage: --confirm <installer file> <output file> [--enrolled]\n";
  const auto unknown = [](std::string word, std::string after) {
    return "vq-service: unknown word '" + word + "' after " + after + "\n";
  };
  const struct {
    std::vector<std::string> args;
    std::string said;  // empty: the whole usage text after the unknown command's line
  } cases[] = {
      {{"--uninstall", "--keep-date"}, unknown("--keep-date", "--uninstall") + uninstall_usage},
      {{"--uninstall", "--keep-data", "--keep-data"}, unknown("--keep-data", "--uninstall") + uninstall_usage},
      {{"--uninstall", "--keep-data", "x"}, unknown("x", "--uninstall") + uninstall_usage},
      {{"--uninstall", "--Keep-Data"}, unknown("--Keep-Data", "--uninstall") + uninstall_usage},
      {{"--stop", "now"}, unknown("now", "--stop") + "vq-service: usage: --stop\n"},
      {{"--console", "--frobnicate"}, unknown("--frobnicate", "--console") + "vq-service: usage: --console\n"},
      {{"--privileged", "--console"}, unknown("--console", "--privileged") + "vq-service: usage: --privileged\n"},
      {{"--install", "--console"}, unknown("--console", "--install") + install_usage},
      {{"--install", "--tokenfile", "x"}, unknown("--tokenfile", "--install") + install_usage},
      {{"--install", "--token", "a", "b"}, unknown("b", "--install") + install_usage},
      {{"--install", "--token"}, install_usage},
      {{"--wait-enrolled"}, wait_usage},
      {{"--wait-enrolled", "0"}, wait_usage},
      {{"--wait-enrolled", "5", "6"}, unknown("6", "--wait-enrolled") + wait_usage},
      {{"--confirm"}, confirm_usage},
      {{"--confirm", "a", "b", "--enrolledx"}, unknown("--enrolledx", "--confirm") + confirm_usage},
      {{"--confirm", "a", "b", "--enrolled", "c"}, unknown("c", "--confirm") + confirm_usage},
      {{"--version", "x"}, unknown("x", "--version") + "vq-service: usage: --version\n"},
      {{"--help", "x"}, unknown("x", "--help") + "vq-service: usage: --help\n"},
      {{"--frobnicate", "--console"}, ""},
      {{"x", "--uninstall"}, ""},
  };
  Rig r;
  ASSERT_EQ(r.run({"--install", "--token", kToken}), 0);
  put(r.t / "token", kToken);
  const auto operations = slurp(r.t / "units" / "operations");
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.run(c.args), 2) << joined;
    const std::string said = c.said.empty() ? "vq-service: unknown command '" + c.args[0] + "'\n" + usage_text() : c.said;
    EXPECT_EQ(r.err.str(), said) << joined;
    EXPECT_EQ(r.out.str(), "") << joined;
  }
  // Nothing was done: no mode ran, the service still runs, its data and units are all there.
  EXPECT_EQ(r.ran, std::vector<std::string>{});
  EXPECT_EQ(slurp(r.t / "units" / "operations"), operations);
  EXPECT_TRUE(r.running());
  EXPECT_TRUE(r.services->installed());
  EXPECT_TRUE(fs::exists(r.data / "enroll.token"));
  EXPECT_FALSE(fs::exists(r.data / "leaving"));
  EXPECT_TRUE(r.ended.empty());
  EXPECT_EQ(r.sleeps, 0);
}

TEST(Cli, WaitSecondsGrammar) {
  EXPECT_EQ(parse_wait_seconds("1"), 1u);
  EXPECT_EQ(parse_wait_seconds("+3600"), 3600u);
  EXPECT_EQ(parse_wait_seconds("0007"), 7u);
  for (const char* bad : {"0", "3601", "+", "-5", "5s", "", "99999999999", "4294967297"})
    EXPECT_EQ(parse_wait_seconds(bad), std::nullopt) << bad;
}

TEST(Cli, InstallDecisions) {
  Rig r;
  // Not enrolled, no token.
  EXPECT_EQ(r.run({"--install"}), 2);
  EXPECT_EQ(r.err.str(), "vq-service: an enrollment token is needed (--token, from the console's Devices page)\n");
  EXPECT_FALSE(r.services->installed());
  // A token that is not one.
  EXPECT_EQ(r.run({"--install", "--token", kToken + "\n"}), 2);
  EXPECT_EQ(r.err.str(), "vq-service: the enrollment token: not an enrollment token\n");
  // A good token: stored exactly, the unit installed and started.
  EXPECT_EQ(r.run({"--install", "--token", kToken}), 0);
  EXPECT_EQ(slurp(r.data / "enroll.token"), kToken);
  EXPECT_TRUE(r.running());
  EXPECT_EQ(slurp(r.t / "units" / "velmarquin-unattended.service"), "unit for /opt/velmarquin/vq-service");
  // Its enrollment still pending: an update without a token keeps the waiting token.
  EXPECT_EQ(r.run({"--install"}), 0);
  EXPECT_EQ(r.err.str(), "");
  EXPECT_EQ(slurp(r.data / "enroll.token"), kToken);
  struct stat st{};
  ASSERT_EQ(stat(r.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Enrolled: no token just updates; a token alone is not used; a token with a choice is a raise.
  write_usable_device(r.data);
  EXPECT_EQ(r.run({"--install"}), 0);
  EXPECT_EQ(r.err.str(), "");
  EXPECT_EQ(r.run({"--install", "--token", kToken}), 0);
  EXPECT_EQ(r.err.str(), "vq-service: already enrolled; the token is not used\n");
  put(r.t / "tok", kToken + "\n");
  put(r.t / "tok.ceiling", " always_ask 1 0 0 \n");
  EXPECT_EQ(r.run({"--install", "--token-file", (r.t / "tok").string()}), 0);
  EXPECT_EQ(slurp(r.data / "raise"), kToken + "\nalways_ask 1 0 0");
  put(r.t / "tok", kToken);
  put(r.t / "tok.ceiling", "always_ask 0 1");
  EXPECT_EQ(r.run({"--install", "--token-file", (r.t / "tok").string()}), 2);
  EXPECT_EQ(r.err.str(), "vq-service: the person's new choice couldn't be kept\n");
}

// A device file that can never be used again (damaged, its key lost, a link or a folder in its
// place) does not make the computer enrolled: a new invitation's token is taken and the damaged
// entry goes, so that the service enrolls again. Without a token nothing changes.
TEST(Cli, ADamagedDeviceLetsANewInvitationEnrollAgain) {
  const std::function<void(const fs::path&)> damages[] = {
      [](const fs::path& data) { put(data / "device", "vq-device 1\nd\n00\n"); },
      [](const fs::path& data) {
        write_usable_device(data);
        fs::remove(data / "secret.key");
      },
      [](const fs::path& data) { fs::create_directories(data / "device" / "inside"); },
      [](const fs::path& data) { fs::create_symlink("/etc/hostname", data / "device"); },
  };
  for (std::size_t i = 0; i < std::size(damages); ++i) {
    Rig r;
    ASSERT_EQ(r.run({"--install", "--token", kToken}), 0);  // the folder made as the service keeps it
    fs::remove(r.data / "enroll.token");
    damages[i](r.data);
    EXPECT_EQ(r.run({"--install", "--token", kToken}), 0) << i;
    EXPECT_EQ(r.err.str(), "") << i;
    EXPECT_EQ(slurp(r.data / "enroll.token"), kToken) << i;
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.data / "device"))) << i;
    EXPECT_TRUE(fs::exists("/etc/hostname"));
  }
}

TEST(Cli, TokenFileIsConsumedAndCheckedBeforeAnythingElse) {
  Rig r;
  // A new computer with a bad choice: the token is taken back.
  put(r.t / "tok", kToken);
  put(r.t / "tok.ceiling", "notify 0 1");
  EXPECT_EQ(r.run({"--install", "--token-file", (r.t / "tok").string()}), 2);
  EXPECT_EQ(r.err.str(), "vq-service: the person's choice couldn't be kept\n");
  EXPECT_FALSE(fs::exists(r.data / "enroll.token"));
  EXPECT_FALSE(fs::exists(r.t / "tok"));
  EXPECT_FALSE(fs::exists(r.t / "tok.ceiling"));
  // A good choice is kept as written.
  put(r.t / "tok", " " + kToken + "\n");
  put(r.t / "tok.ceiling", "ask_if_present 1 1 0\n");
  EXPECT_EQ(r.run({"--install", "--token-file", (r.t / "tok").string()}), 0);
  EXPECT_EQ(slurp(r.data / "enroll.token"), kToken);
  EXPECT_EQ(slurp(r.data / "ceiling"), "ask_if_present 1 1 0");
  // Outside a root-only place: the files are consumed all the same.
  r.place_ok = false;
  put(r.t / "tok", kToken);
  put(r.t / "tok.ceiling", "notify 1 1");
  EXPECT_EQ(r.run({"--install", "--token-file", (r.t / "tok").string()}), 2);
  EXPECT_EQ(r.err.str(), "vq-service: install where only root can write (users must not be able to write here)\n");
  EXPECT_FALSE(fs::exists(r.t / "tok"));
  EXPECT_FALSE(fs::exists(r.t / "tok.ceiling"));
  r.place_ok = true;
  // A link, a folder, a missing file and a big file are refused; the link's target stays.
  put(r.t / "target", kToken);
  fs::create_symlink(r.t / "target", r.t / "link");
  EXPECT_EQ(r.run({"--install", "--token-file", (r.t / "link").string()}), 2);
  EXPECT_EQ(r.err.str(), "vq-service: the token file: a link, not a file\n");
  EXPECT_TRUE(fs::exists(r.t / "target"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.t / "link")));
  fs::create_directory(r.t / "dir");
  EXPECT_EQ(r.run({"--install", "--token-file", (r.t / "dir").string()}), 2);
  EXPECT_EQ(r.err.str(), "vq-service: the token file: not a regular file\n");
  put(r.t / "big", std::string(4097, 'a'));
  EXPECT_EQ(r.run({"--install", "--token-file", (r.t / "big").string()}), 2);
  EXPECT_EQ(r.err.str(), "vq-service: the token file: larger than 4 KiB\n");
  EXPECT_EQ(r.run({"--install", "--token-file", (r.t / "missing").string()}), 2);
}

// A folder on the way to the token file that is a link (a person's temporary folder swapped
// for a link to /etc while the password prompt waited): nothing there is read or removed.
TEST(Cli, TokenFileBehindALinkedFolderIsNeitherReadNorRemoved) {
  Rig r;
  fs::create_directory(r.t / "standin");
  put(r.t / "standin" / "choice", kToken);
  put(r.t / "standin" / "choice.ceiling", "notify 1 1");
  fs::create_directory(r.t / "real");
  fs::create_directory_symlink(r.t / "standin", r.t / "swapped");
  fs::create_directory_symlink(r.t / "real", r.t / "real" / "up");
  for (const auto& via : {r.t / "swapped" / "choice", r.t / "real" / "up" / "up" / ".." / "swapped" / "choice"}) {
    EXPECT_EQ(r.run({"--install", "--token-file", via.string()}), 2) << via;
    EXPECT_EQ(r.err.str(), "vq-service: the token file: a link on the way to it (give its real path)\n");
    EXPECT_EQ(slurp(r.t / "standin" / "choice"), kToken);
    EXPECT_EQ(slurp(r.t / "standin" / "choice.ceiling"), "notify 1 1");
    EXPECT_FALSE(fs::exists(r.data / "enroll.token"));
  }
  // The same files by their real path are taken and consumed.
  EXPECT_EQ(r.run({"--install", "--token-file", (r.t / "standin" / "choice").string()}), 0);
  EXPECT_EQ(slurp(r.data / "enroll.token"), kToken);
  EXPECT_FALSE(fs::exists(r.t / "standin" / "choice"));
  EXPECT_FALSE(fs::exists(r.t / "standin" / "choice.ceiling"));
}

TEST(Cli, DataFolderIsMadePrivateOnInstall) {
  Rig r;
  fs::create_directory(r.data);
  chmod(r.data.c_str(), 0777);
  put(r.data / "planted", "x");
  EXPECT_EQ(r.run({"--install", "--token", kToken}), 0);
  EXPECT_FALSE(fs::exists(r.data / "planted"));
  EXPECT_TRUE(vq::os::private_folder_intact(r.data, geteuid()));
}

TEST(Cli, UninstallAndStop) {
  Rig r;
  EXPECT_EQ(r.run({"--stop"}), 0);  // not installed
  EXPECT_EQ(r.run({"--install", "--token", kToken}), 0);
  EXPECT_EQ(r.run({"--stop"}), 0);
  EXPECT_FALSE(r.running());
  // --keep-data: no leaving marker, data kept.
  EXPECT_EQ(r.run({"--uninstall", "--keep-data"}), 0);
  EXPECT_FALSE(r.services->installed());
  EXPECT_TRUE(fs::exists(r.data / "enroll.token"));
  EXPECT_FALSE(fs::exists(r.data / "leaving"));
  EXPECT_EQ(r.ended, (std::vector<fs::path>{"/opt/velmarquin/vq-service"}));
  // Plain --uninstall removes the data; again when already gone.
  ASSERT_EQ(r.run({"--install"}), 0);
  EXPECT_EQ(r.run({"--uninstall"}), 0);
  EXPECT_FALSE(fs::exists(r.data));
  EXPECT_EQ(r.run({"--uninstall"}), 0);
}

// A service that will not stop keeps the computer installed: the leaving marker that the
// uninstall wrote goes again, so that the next ordinary stop does not take the computer out of
// its organization. A marker that was there before (a withdrawal) stays.
TEST(Cli, AFailedUninstallTakesItsLeavingMarkerBack) {
  struct WillNotStop final : vq::os::ServiceManager {
    Result<vq::os::InstallState, std::string> install(const fs::path&, const std::vector<vq::os::UnitFile>&,
                                                      vq::os::StartChoice) override {
      return vq::os::InstallState::started;
    }
    bool installed() override { return true; }
    Result<void, std::string> stop() override { return err(std::string(vq::os::kServiceStopTimeoutText)); }
    Result<void, std::string> remove() override { return stop(); }
    Result<void, std::string> start_uninstaller(const fs::path&) override { return {}; }
  };
  for (const bool withdrawn : {false, true}) {
    Rig r(std::make_unique<WillNotStop>());
    ASSERT_EQ(r.run({"--install", "--token", kToken}), 0);
    if (withdrawn) {
      ASSERT_TRUE(mark_leaving_in_data_folder(r.data).ok());
    }
    EXPECT_EQ(r.run({"--uninstall"}), 1);
    EXPECT_EQ(r.err.str(), "vq-service: the service didn't stop\n");
    EXPECT_EQ(fs::exists(r.data / "leaving"), withdrawn);
    EXPECT_TRUE(fs::exists(r.data / "enroll.token"));
  }
}

TEST(Cli, WaitEnrolledAsksOnceASecond) {
  Rig r;
  EXPECT_EQ(r.run({"--wait-enrolled", "3"}), 2);  // no data folder
  EXPECT_EQ(r.err.str().rfind("vq-service: the data folder: ", 0), 0u);
  fs::create_directory(r.data);
  EXPECT_EQ(r.run({"--wait-enrolled", "1"}), 3);
  EXPECT_EQ(r.err.str(), "vq-service: not enrolled: no enrollment token was given (--install --token-file <file>)\n");
  ASSERT_TRUE(note_enrollment_refused(r.data, "this code is not valid").ok());
  EXPECT_EQ(r.run({"--wait-enrolled", "1"}), 5);
  EXPECT_EQ(r.err.str(), "vq-service: the enrollment token was refused; nothing joined\n");
  EXPECT_EQ(r.sleeps, 0);
  put(r.data / "enroll.token", kToken);
  EXPECT_EQ(r.run({"--wait-enrolled", "1"}), 4);
  EXPECT_EQ(r.sleeps, 0);
  EXPECT_EQ(r.run({"--wait-enrolled", "3"}), 4);
  EXPECT_EQ(r.err.str(), "vq-service: not joined yet; the service keeps trying\n");
  EXPECT_EQ(r.sleeps, 2);
  r.on_sleep = [&] { write_usable_device(r.data); };
  EXPECT_EQ(r.run({"--wait-enrolled", "60"}), 0);
  EXPECT_EQ(r.err.str(), "vq-service: this computer has joined\n");
  EXPECT_EQ(r.sleeps, 3);
  // A device file that can no longer be used is not "joined".
  fs::remove(r.data / "secret.key");
  fs::remove(r.data / "enroll.token");
  EXPECT_EQ(r.run({"--wait-enrolled", "5"}), 6);
  EXPECT_EQ(r.err.str(),
            "vq-service: this computer's enrollment is damaged (its device file or key); enroll it again with a new token\n");
  EXPECT_EQ(r.run({"--wait-enrolled", "0"}), 2);
  EXPECT_EQ(r.err.str(), "vq-service: usage: --wait-enrolled <seconds, 1 to 3600>\n");
}

// A device file or key closed to the service (which reads by the permission bits alone) stops it
// for good although root at a shell still reads them: --wait-enrolled says so, not "joined".
TEST(Cli, WaitEnrolledTellsADeviceTheServiceCannotReadFromAJoinedOne) {
  for (const char* closed : {"secret.key", "device"}) {
    Rig r;
    fs::create_directory(r.data);
    write_usable_device(r.data);
    ASSERT_EQ(r.run({"--wait-enrolled", "1"}), 0);
    ASSERT_EQ(chmod((r.data / closed).c_str(), 0), 0);
    EXPECT_EQ(r.run({"--wait-enrolled", "5"}), 7) << closed;
    EXPECT_EQ(r.err.str(), "vq-service: this computer has joined, but the service cannot read its device file or key (" +
                               std::string(closed) +
                               ": permission denied); it stays stopped until that is mended (journalctl -u "
                               "velmarquin-unattended.service)\n");
    EXPECT_EQ(r.sleeps, 0);
    ASSERT_EQ(chmod((r.data / closed).c_str(), 0600), 0);
    EXPECT_EQ(r.run({"--wait-enrolled", "1"}), 0);
  }
}

// --help and --version print on standard output and succeed; a command that changes the system
// said by somebody else than root says so instead of failing somewhere inside; an unknown command
// is named.
TEST(Cli, HelpVersionRootAndUnknownCommands) {
  Rig r;
  for (const char* help : {"--help", "-h"}) {
    EXPECT_EQ(r.run({help}), 0);
    EXPECT_EQ(r.out.str().rfind("usage: vq-service <command>\n", 0), 0u) << r.out.str();
    EXPECT_NE(r.out.str().find("--uninstall --keep-data         remove the unit only: the computer stays enrolled"),
              std::string::npos);
    EXPECT_EQ(r.err.str(), "");
  }
  EXPECT_EQ(r.run({"--version"}), 0);
  EXPECT_EQ(r.out.str(), "vq-service 1.2.3\nLicense: GPL-3.0-or-later\n");
  EXPECT_EQ(r.run({"--instal"}), 2);
  EXPECT_EQ(r.err.str(), "vq-service: unknown command '--instal'\n" + usage_text());
  EXPECT_EQ(r.out.str(), "");
  EXPECT_EQ(r.run({"\x1b[2Jx"}), 2);
  EXPECT_EQ(r.err.str(), "vq-service: unknown command '[2Jx'\n" + usage_text());

  ASSERT_EQ(r.run({"--install", "--token", kToken}), 0);
  r.ports.privileged = [] { return false; };
  chmod(r.data.c_str(), 0);  // as a user sees root's data folder
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"--stop"}, "run as root: sudo vq-service --stop"},
      {{"--uninstall"}, "run as root: sudo vq-service --uninstall"},
      {{"--uninstall", "--keep-data"}, "run as root: sudo vq-service --uninstall --keep-data"},
      {{"--install"}, "run as root: sudo vq-service --install ..."},
      {{"--wait-enrolled", "5"}, "run as root: sudo vq-service --wait-enrolled 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.run(c.args), 1) << c.said;
    EXPECT_EQ(r.err.str(), "vq-service: " + c.said + "\n");
  }
  chmod(r.data.c_str(), 0700);
  EXPECT_TRUE(r.running());
  EXPECT_TRUE(r.services->installed());
  EXPECT_TRUE(fs::exists(r.data / "enroll.token"));
  EXPECT_FALSE(fs::exists(r.data / "leaving"));
}

// A first installation whose service does not start takes back all it put in place: the unit,
// the token and the data folder it made. An update that fails keeps the enrolled computer as it
// was.
TEST(Cli, AFailedFirstInstallationLeavesNothingBehind) {
  Rig r;
  std::ofstream(r.t / "units" / "fails") << "";
  EXPECT_EQ(r.run({"--install", "--token", kToken}), 1);
  EXPECT_EQ(r.err.str(),
            "vq-service: the service did not start (a stand-in's failure)\nvq-service: nothing was installed\n");
  EXPECT_FALSE(r.services->installed());
  EXPECT_FALSE(fs::exists(r.t / "units" / "enabled"));
  EXPECT_FALSE(fs::exists(r.data));
  // With a data folder that was there before: only what the installation added goes.
  fs::create_directory(r.data);
  chmod(r.data.c_str(), 0700);
  put(r.t / "tok", kToken);
  put(r.t / "tok.ceiling", "notify 1 1 0");
  EXPECT_EQ(r.run({"--install", "--token-file", (r.t / "tok").string()}), 1);
  EXPECT_TRUE(fs::exists(r.data));
  EXPECT_FALSE(fs::exists(r.data / "enroll.token"));
  EXPECT_FALSE(fs::exists(r.data / "ceiling"));
  EXPECT_FALSE(r.services->installed());
  // Enrolled: a failed update says why and changes nothing of the enrollment.
  fs::remove(r.t / "units" / "fails");
  ASSERT_EQ(r.run({"--install", "--token", kToken}), 0);
  write_usable_device(r.data);
  fs::remove(r.data / "enroll.token");
  std::ofstream(r.t / "units" / "fails") << "";
  EXPECT_EQ(r.run({"--install"}), 1);
  EXPECT_EQ(r.err.str(), "vq-service: the service did not start (a stand-in's failure)\n");
  EXPECT_TRUE(r.services->installed());
  EXPECT_TRUE(fs::exists(r.data / "device"));
}

// An administrator who disabled the service keeps it disabled through an update; a new
// enrollment is their own act and enables it again.
TEST(Cli, AnUpdateLeavesADisabledServiceDisabled) {
  Rig r;
  ASSERT_EQ(r.run({"--install", "--token", kToken}), 0);
  write_usable_device(r.data);
  fs::remove(r.data / "enroll.token");
  fs::remove(r.t / "units" / "enabled");  // systemctl disable --now
  fs::remove(r.t / "units" / "running");
  EXPECT_EQ(r.run({"--install"}), 0);
  EXPECT_EQ(r.err.str(),
            "vq-service: updated; the service is disabled here and was not started (systemctl enable --now "
            "velmarquin-unattended.service starts it)\n");
  EXPECT_FALSE(r.running());
  EXPECT_FALSE(fs::exists(r.t / "units" / "enabled"));
}

// An uninstall tells the organization itself (the service may not have been running to do it),
// and says so when it could not; the removal goes on either way. Keeping the data tells nobody.
TEST(Cli, AnUninstallTellsTheOrganizationAndSaysWhenItCannot) {
  for (const bool reachable : {true, false}) {
    Rig r;
    ASSERT_EQ(r.run({"--install", "--token", kToken}), 0);
    int told = 0;
    r.ports.deregister = [&]() -> Result<void, std::string> {
      ++told;
      EXPECT_TRUE(fs::exists(r.data / "leaving"));
      if (!reachable) return err(std::string("HTTP 503"));
      return {};
    };
    EXPECT_EQ(r.run({"--uninstall", "--keep-data"}), 0);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(r.run({"--uninstall"}), 0);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(r.err.str(), reachable ? ""
                                     : "vq-service: the organization could not be told that this computer leaves "
                                       "(HTTP 503); remove it on the console's Devices page\n");
    EXPECT_FALSE(fs::exists(r.data));
  }
}

}  // namespace
}  // namespace vq::service
