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
  ASSERT_TRUE(m->install("/opt/velmarquin/vq-service", "[Unit]\n").ok());
  EXPECT_TRUE(m->installed());
  EXPECT_TRUE(fs::exists(t.path / "running"));
  ASSERT_TRUE(m->install("/opt/velmarquin/vq-service", "[Unit]\n").ok());
  ASSERT_TRUE(m->remove().ok());
  EXPECT_FALSE(m->installed());
  EXPECT_FALSE(fs::exists(t.path / "running"));
  std::stringstream ops;
  ops << std::ifstream(t.path / "operations").rdbuf();
  EXPECT_EQ(ops.str(),
            "stop\nremove\ninstall /opt/velmarquin/vq-service\nrestart\n"
            "install /opt/velmarquin/vq-service\nrestart\nremove\nstop\n");
}

// systemctl stood in for by a script on PATH that notes its arguments.
TEST(SystemdServiceManager, DrivesSystemctlAndRestartsOnUpdate) {
  TempFolder t;
  fs::create_directories(t.path / "bin");
  fs::create_directories(t.path / "units");
  const fs::path script = t.path / "bin" / "systemctl";
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> " << (t.path / "calls").string()
                        << "\n[ \"$1\" = stop ] && [ -e " << (t.path / "refuse").string() << " ] && exit 5\nexit 0\n";
  fs::permissions(script, fs::perms::owner_all);
  const fs::path run = t.path / "bin" / "systemd-run";
  std::ofstream(run) << "#!/bin/sh\necho \"systemd-run $*\" >> " << (t.path / "calls").string() << "\n";
  fs::permissions(run, fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", (t.path / "bin").c_str(), 1);
  auto m = make_systemd_service_manager(t.path / "units");
  EXPECT_TRUE(m->stop().ok());  // not installed: nothing run
  ASSERT_TRUE(m->install("/opt/velmarquin/vq-service", "[Unit]\n").ok());
  EXPECT_TRUE(m->installed());
  std::ofstream(t.path / "refuse") << "";
  const auto refused = m->remove();
  fs::remove(t.path / "refuse");
  ASSERT_TRUE(m->remove().ok());
  // A program that must outlive the service runs in a transient unit of its own.
  ASSERT_TRUE(m->start_outside("/opt/velmarquin/uninstall", {"/S"}).ok());
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(m->installed());
  std::stringstream calls;
  calls << std::ifstream(t.path / "calls").rdbuf();
  EXPECT_EQ(calls.str(),
            "daemon-reload\nenable velmarquin-unattended.service\nreset-failed velmarquin-unattended.service\n"
            "restart velmarquin-unattended.service\n"
            "stop velmarquin-unattended.service\n"
            "stop velmarquin-unattended.service\ndisable velmarquin-unattended.service\ndaemon-reload\n"
            "systemd-run --quiet --collect --service-type=exec --unit=velmarquin-uninstall -- "
            "/opt/velmarquin/uninstall /S\n");
}

}  // namespace
}  // namespace vq::os
