// The process list's matching and the folder stand-in of the service manager.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vq-os/process_list.hpp"
#include "vq-os/service_manager.hpp"

namespace vq::os {
namespace {

namespace fs = std::filesystem;

struct FakeProcesses final : ProcessList {
  std::vector<ProcessEntry> entries;
  std::vector<pid_t> ended;
  std::vector<ProcessEntry> list() override { return entries; }
  bool terminate(pid_t pid) override {
    ended.push_back(pid);
    return true;
  }
  void wait_gone(pid_t, std::chrono::milliseconds) override {}
};

struct TempFolder {
  fs::path path;
  TempFolder() {
    char tmpl[] = "/tmp/vq-os-platform-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() { fs::remove_all(path); }
};

std::string slurp(const fs::path& file) {
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

TEST(ProcessList, EndsOnlyCopiesOfTheTargetFile) {
  TempFolder t;
  fs::create_directories(t.path / "bin");
  fs::create_directories(t.path / "other");
  std::ofstream(t.path / "bin" / "Velmarquin") << "x";
  std::ofstream(t.path / "other" / "Velmarquin") << "x";
  fs::create_symlink(t.path / "bin" / "Velmarquin", t.path / "alias");
  FakeProcesses p;
  p.entries = {{0, t.path / "bin" / "Velmarquin"},
               {11, t.path / "bin" / "Velmarquin"},
               {12, t.path / "other" / "Velmarquin"},
               {13, t.path / "alias"},
               {14, t.path / "bin" / ".." / "bin" / "Velmarquin"}};
  end_processes_of(p, t.path / "bin" / "Velmarquin");
  EXPECT_EQ(p.ended, (std::vector<pid_t>{11, 13, 14}));
  FakeProcesses none;
  none.entries = p.entries;
  end_processes_of(none, t.path / "bin" / "missing");
  EXPECT_TRUE(none.ended.empty());
}

TEST(ProcessList, ListsThisProcess) {
  LinuxProcessList list;
  const auto entries = list.list();
  const auto self = fs::read_symlink("/proc/self/exe");
  bool found = false;
  for (const auto& e : entries) found = found || (e.pid == getpid() && e.image == self);
  EXPECT_TRUE(found);
}

TEST(FolderServiceManager, InstallRestartsStopAndRemoveAreQuietWhenAbsent) {
  TempFolder t;
  auto m = make_folder_service_manager(t.path);
  EXPECT_FALSE(m->installed());
  EXPECT_TRUE(m->stop().ok());
  EXPECT_TRUE(m->remove().ok());
  ASSERT_TRUE(m->install("/opt/velmarquin/vq-service", {{std::string(kServiceUnitName), "[Unit]\n"}}, StartChoice::enable_and_start).ok());
  EXPECT_TRUE(m->installed());
  EXPECT_TRUE(fs::exists(t.path / "running"));
  ASSERT_TRUE(m->install("/opt/velmarquin/vq-service", {{std::string(kServiceUnitName), "[Unit]\n"}}, StartChoice::as_left).ok());
  ASSERT_TRUE(m->remove().ok());
  EXPECT_FALSE(m->installed());
  EXPECT_FALSE(fs::exists(t.path / "running"));
  // An update of a unit nobody enabled leaves it stopped.
  ASSERT_TRUE(m->install("/opt/velmarquin/vq-service", {{std::string(kServiceUnitName), "[Unit]\n"}}, StartChoice::as_left).ok());
  EXPECT_FALSE(fs::exists(t.path / "running"));
  std::stringstream ops;
  ops << std::ifstream(t.path / "operations").rdbuf();
  EXPECT_EQ(ops.str(),
            "stop\nremove\ninstall /opt/velmarquin/vq-service\nenable\nrestart\n"
            "install /opt/velmarquin/vq-service\nrestart\nremove\nstop\ninstall /opt/velmarquin/vq-service\n");
}

// systemctl stood in for by a script on PATH that notes its arguments; "is-enabled" answers
// from a file, "restart" fails with a message while another file exists.
struct SystemctlRig {
  TempFolder t;
  std::string saved_path;
  SystemdPlaces places;

  SystemctlRig() {
    fs::create_directories(t.path / "bin");
    for (const char* f : {"local", "lib", "usr-lib", "etc", "run-systemd", "run-velmarquin"})
      fs::create_directories(t.path / f);
    const fs::path script = t.path / "bin" / "systemctl";
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> " << (t.path / "calls").string() << "\n"
                          << "[ \"$1\" = stop ] && [ -e " << (t.path / "refuse").string() << " ] && exit 5\n"
                          << "[ \"$1\" = is-enabled ] && { [ -e " << (t.path / "enabled").string() << " ]; exit $?; }\n"
                          << "[ \"$1\" = restart ] && [ -e " << (t.path / "fails").string()
                          << " ] && { echo 'Job for x failed.' >&2; echo 'See status.' >&2; exit 1; }\n"
                          << "exit 0\n";
    fs::permissions(script, fs::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    saved_path = old_path ? old_path : "";
    setenv("PATH", (t.path / "bin").c_str(), 1);
    places.own_units = t.path / "local";
    places.packaged_units = {t.path / "lib", t.path / "usr-lib"};
    places.earlier_units = t.path / "etc";
    places.booted = t.path / "run-systemd";
    places.withdrawal_request = t.path / "run-velmarquin" / "withdrawn";
  }
  ~SystemctlRig() { setenv("PATH", saved_path.c_str(), 1); }
  std::string calls() {
    std::stringstream c;
    c << std::ifstream(t.path / "calls").rdbuf();
    fs::remove(t.path / "calls");
    return c.str();
  }
  void flag(const char* name, bool on) {
    if (on)
      std::ofstream(t.path / name) << "";
    else
      fs::remove(t.path / name);
  }
};

constexpr std::string_view kOurUnit =
    "# Velmarquin Unattended: keeps this computer reachable for your organization's technicians\n[Unit]\n";

std::vector<UnitFile> service_unit_alone() { return {{std::string(kServiceUnitName), std::string(kOurUnit)}}; }

std::vector<UnitFile> every_unit() {
  return {{std::string(kServiceUnitName), std::string(kOurUnit)},
          {std::string(kWithdrawalWatchName), std::string(kWithdrawalWatchFirstLine) + "\n[Path]\n"},
          {std::string(kUninstallUnitName), std::string(kUninstallUnitFirstLine) + "\n[Service]\n"}};
}

TEST(SystemdServiceManager, InstallsOwnUnitEnablesAndRestartsRemovesAgain) {
  SystemctlRig rig;
  auto m = make_systemd_service_manager(rig.places);
  EXPECT_TRUE(m->stop().ok());  // not installed: nothing run
  auto installed = m->install("/opt/velmarquin/vq-service", service_unit_alone(), StartChoice::enable_and_start);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(*installed, InstallState::started);
  EXPECT_TRUE(fs::exists(rig.t.path / "local" / kServiceUnitName));
  EXPECT_TRUE(m->installed());
  rig.flag("enabled", true);
  rig.flag("refuse", true);
  const auto refused = m->remove();
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(m->installed()) << "a failed stop keeps the unit";
  rig.flag("refuse", false);
  ASSERT_TRUE(m->remove().ok());
  EXPECT_FALSE(m->installed());
  EXPECT_EQ(rig.calls(),
            "daemon-reload\nenable velmarquin-unattended.service\nreset-failed velmarquin-unattended.service\n"
            "stop velmarquin-unattended-root.service\nrestart velmarquin-unattended-root.socket\n"
            "restart velmarquin-unattended.service\n"
            "stop velmarquin-unattended.service\n"
            "stop velmarquin-unattended.service\nstop velmarquin-uninstall.path\n"
            "stop velmarquin-unattended-root.service velmarquin-unattended-root.socket\n"
            "is-enabled --quiet velmarquin-unattended.service\n"
            "disable velmarquin-unattended.service\ndaemon-reload\n");
}

// The removal's units come and go with the service's, each only where no package ships it and
// only when the file there is ours. The service asks for its removal with a file in its
// privileged part's folder and nothing else: no command, no other program than the one the removal's unit runs.
TEST(SystemdServiceManager, TheRemovalsUnitsAndTheRequestForIt) {
  SystemctlRig rig;
  auto m = make_systemd_service_manager(rig.places);
  ASSERT_TRUE(m->install("/opt/velmarquin/vq-service", every_unit(), StartChoice::enable_and_start).ok());
  for (const auto& unit : every_unit()) EXPECT_EQ(slurp(rig.t.path / "local" / unit.name), unit.text) << unit.name;
  // A package that ships the removal's unit: our copy of it goes, the others are written.
  std::ofstream(rig.t.path / "lib" / kUninstallUnitName) << "packaged";
  ASSERT_TRUE(m->install("/opt/velmarquin/vq-service", every_unit(), StartChoice::as_left).ok());
  EXPECT_FALSE(fs::exists(rig.t.path / "local" / kUninstallUnitName));
  EXPECT_TRUE(fs::exists(rig.t.path / "local" / kWithdrawalWatchName));
  // Somebody else's file at a name of ours stays on removal.
  std::ofstream(rig.t.path / "local" / kUninstallUnitName) << "[Service]\n";
  rig.calls();
  ASSERT_TRUE(m->remove().ok());
  EXPECT_FALSE(fs::exists(rig.t.path / "local" / kServiceUnitName));
  EXPECT_FALSE(fs::exists(rig.t.path / "local" / kWithdrawalWatchName));
  EXPECT_TRUE(fs::exists(rig.t.path / "local" / kUninstallUnitName));
  EXPECT_TRUE(fs::exists(rig.t.path / "lib" / kUninstallUnitName));
  EXPECT_EQ(rig.calls(),
            "stop velmarquin-unattended.service\nstop velmarquin-uninstall.path\n"
            "stop velmarquin-unattended-root.service velmarquin-unattended-root.socket\n"
            "is-enabled --quiet velmarquin-unattended.service\ndaemon-reload\n");

  EXPECT_FALSE(m->start_uninstaller("/tmp/uninstall").ok()) << "another program than the unit's";
  EXPECT_FALSE(fs::exists(rig.places.withdrawal_request));
  ASSERT_TRUE(m->start_uninstaller("/opt/velmarquin/uninstall").ok());
  EXPECT_EQ(slurp(rig.places.withdrawal_request), "withdrawn\n");
  EXPECT_EQ(rig.calls(), "") << "the service manager is not asked for anything";
  fs::remove(rig.places.withdrawal_request);
  fs::remove(rig.places.booted);
  EXPECT_FALSE(m->start_uninstaller("/opt/velmarquin/uninstall").ok()) << "nobody watches without systemd";
  EXPECT_FALSE(fs::exists(rig.places.withdrawal_request));
}

// An update respects what an administrator did: a disabled or masked unit stays stopped, an
// enabled one restarts on the new programs; a packaged unit is used as it is, and a unit an
// earlier version wrote among the administrator's files moves away (a mask there stays).
TEST(SystemdServiceManager, AnUpdateFollowsTheAdministratorAndThePackage) {
  SystemctlRig rig;
  auto m = make_systemd_service_manager(rig.places);
  std::ofstream(rig.t.path / "etc" / kServiceUnitName) << kOurUnit;
  auto left = m->install("/opt/velmarquin/vq-service", service_unit_alone(), StartChoice::as_left);
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(*left, InstallState::left_disabled);
  EXPECT_FALSE(fs::exists(rig.t.path / "etc" / kServiceUnitName)) << "the earlier unit moved";
  EXPECT_TRUE(fs::exists(rig.t.path / "local" / kServiceUnitName));
  EXPECT_EQ(rig.calls(), "daemon-reload\nis-enabled --quiet velmarquin-unattended.service\n");

  rig.flag("enabled", true);
  auto restarted = m->install("/opt/velmarquin/vq-service", service_unit_alone(), StartChoice::as_left);
  ASSERT_TRUE(restarted.ok());
  EXPECT_EQ(*restarted, InstallState::started);
  EXPECT_EQ(rig.calls(),
            "daemon-reload\nis-enabled --quiet velmarquin-unattended.service\n"
            "reset-failed velmarquin-unattended.service\nstop velmarquin-unattended-root.service\n"
            "restart velmarquin-unattended-root.socket\n"
            "restart velmarquin-unattended.service\n");

  // The package's unit: ours goes, the package's stays, also on removal.
  std::ofstream(rig.t.path / "usr-lib" / kServiceUnitName) << kOurUnit;
  fs::create_symlink("/dev/null", rig.t.path / "etc" / kServiceUnitName);  // masked
  ASSERT_TRUE(m->install("/opt/velmarquin/vq-service", service_unit_alone(), StartChoice::as_left).ok());
  EXPECT_FALSE(fs::exists(rig.t.path / "local" / kServiceUnitName));
  ASSERT_TRUE(m->remove().ok());
  EXPECT_TRUE(fs::exists(rig.t.path / "usr-lib" / kServiceUnitName));
  EXPECT_TRUE(fs::is_symlink(rig.t.path / "etc" / kServiceUnitName)) << "the administrator's mask stays";
}

// Run from the package's removal script, the removal leaves the package's units to it: the
// script stopped them through deb-systemd-invoke as policy-rc.d allowed (a policy that forbids
// keeps the service running, as for any package), and its package manager disables them. A
// copy no package ships is stopped as always.
TEST(SystemdServiceManager, FromThePackagesScriptsThePackagesUnitsAreLeftToThem) {
  SystemctlRig rig;
  rig.places.run_by_package_scripts = true;
  auto m = make_systemd_service_manager(rig.places);
  ASSERT_TRUE(m->install("/opt/velmarquin/vq-service", every_unit(), StartChoice::enable_and_start).ok());
  rig.flag("enabled", true);
  rig.calls();
  ASSERT_TRUE(m->remove().ok());
  EXPECT_EQ(rig.calls(),
            "stop velmarquin-unattended.service\nstop velmarquin-uninstall.path\n"
            "stop velmarquin-unattended-root.service velmarquin-unattended-root.socket\n"
            "is-enabled --quiet velmarquin-unattended.service\n"
            "disable velmarquin-unattended.service\ndaemon-reload\n");
  for (const auto& unit : every_unit()) std::ofstream(rig.t.path / "lib" / unit.name) << unit.text;
  ASSERT_TRUE(m->remove().ok());
  EXPECT_EQ(rig.calls(), "daemon-reload\n");
  EXPECT_TRUE(fs::exists(rig.t.path / "lib" / kServiceUnitName));
}

TEST(SystemdServiceManager, AFailedStartSaysWhyAndNoSystemdMeansAtBoot) {
  SystemctlRig rig;
  auto m = make_systemd_service_manager(rig.places);
  rig.flag("fails", true);
  auto failed = m->install("/opt/velmarquin/vq-service", service_unit_alone(), StartChoice::enable_and_start);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("Job for x failed. See status."), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("journalctl -u velmarquin-unattended.service"), std::string::npos) << failed.error();

  // An image being built, or a chroot: the files are set, nothing is started or reloaded.
  fs::remove(rig.places.booted);
  rig.calls();
  auto later = m->install("/opt/velmarquin/vq-service", service_unit_alone(), StartChoice::enable_and_start);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, InstallState::left_for_boot);
  EXPECT_TRUE(m->stop().ok());
  EXPECT_EQ(rig.calls(), "enable velmarquin-unattended.service\n");
  rig.flag("enabled", true);
  ASSERT_TRUE(m->remove().ok());
  EXPECT_FALSE(m->installed());
  EXPECT_EQ(rig.calls(), "is-enabled --quiet velmarquin-unattended.service\ndisable velmarquin-unattended.service\n");
}

}  // namespace
}  // namespace vq::os
