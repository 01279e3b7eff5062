// The service's identity: what a process that took it is on the system bus and on disk, and
// that no call takes it back to uid 0. Root only (the identity is root's to give up); each case
// runs in a child, which keeps the identity to its end.
#include "service_identity.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include <systemd/sd-bus.h>

#include "acting_as_user.hpp"
#include "console_presence.hpp"
#include "fake_logind.hpp"
#include "private_bus.hpp"
#include "temp_folder.hpp"

namespace vq::service {
namespace {

using media::testing::FakeLogind;

// A private bus that lets every user connect, as the system bus does (dbus-daemon's session
// rules admit only the user it runs as).
std::string open_bus_rules(const std::filesystem::path& folder) {
  const auto config = folder / "bus.conf";
  std::ofstream(config) << "<busconfig><listen>unix:dir=" << folder.string() << "</listen>"
                        << "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                        << "<allow own=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                        << "<allow receive_sender=\"*\"/></policy></busconfig>\n";
  return config.string();
}

class OpenBus : public vq::media::testing::PrivateBus {
 public:
  explicit OpenBus(const std::filesystem::path& folder) : PrivateBus(open_bus_rules(folder)) {}
};

// The calling process keeps only the capabilities the unit's bounding set leaves the service,
// in every set. False when they cannot be narrowed.
bool keep_only_the_units_capabilities() {
  constexpr int kept[] = {CAP_SETUID, CAP_SETGID, CAP_SETPCAP, CAP_KILL};
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  __user_cap_data_struct less[2]{};
  for (int cap : kept) {
    const auto bit = CAP_TO_MASK(cap);
    auto& from = data[CAP_TO_INDEX(cap)];
    auto& to = less[CAP_TO_INDEX(cap)];
    to.effective |= from.effective & bit;
    to.permitted |= from.permitted & bit;
  }
  if (syscall(SYS_capset, &header, less) != 0) return false;
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    if (std::find(std::begin(kept), std::end(kept), cap) != std::end(kept)) continue;
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return false;  // EINVAL: past the kernel's
  }
  return true;
}

// Runs `body` in a child; its complaints (one a line) come back as the result, empty when none.
std::string in_child(const std::function<void(std::string&)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string said;
    body(said);
    (void)!write(fds[1], said.data(), said.size());
    _exit(0);
  }
  close(fds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += "the child ended badly\n";
  return said;
}

// The user id the bus knows this process's connection by; -1 when it cannot be asked.
long uid_on_the_bus() {
  sd_bus* bus = nullptr;
  long uid = -1;
  const char* name = nullptr;
  if (sd_bus_open_system(&bus) >= 0 && sd_bus_get_unique_name(bus, &name) >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::uint32_t value = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixUser", &error, &reply, "s", name) >= 0 &&
        sd_bus_message_read(reply, "u", &value) >= 0)
      uid = value;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  sd_bus_flush_close_unref(bus);
  return uid;
}

void expect(std::string& said, bool ok, const std::string& what) {
  if (!ok) said += what + "\n";
}

class ServiceIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "not root: there is no root identity to give up";
  }
};

TEST_F(ServiceIdentity, NobodyOnTheBusRootOnDisk) {
  vq::service::testing::TempFolder folder;
  chmod(folder.path.c_str(), 0755);
  OpenBus bus(folder.path);
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
  media::testing::SystemBusAddress on(bus.address());
  FakeLogind logind(bus.address(), "c3", true);
  ASSERT_TRUE(logind.ready());
  // Without the identity root is root on the bus: the check can tell.
  EXPECT_EQ(in_child([](std::string& said) {
              const long uid = uid_on_the_bus();
              expect(said, uid == 0, "root without the identity is " + std::to_string(uid) + " on the bus");
            }),
            "");
  EXPECT_EQ(in_child([&](std::string& said) {
              const auto taken = act_as_unprivileged();
              if (!taken) {
                said += std::string("not taken at ") + taken.step + ": " + std::strerror(taken.error) + "\n";
                return;
              }
              uid_t r = 1, e = 1, s = 1;
              gid_t rg = 1, eg = 1, sg = 1;
              getresuid(&r, &e, &s);
              getresgid(&rg, &eg, &sg);
              expect(said, r == kActingUid && e == kActingUid && s == 0,
                     "user ids " + std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s));
              expect(said, rg == kActingGid && eg == kActingGid && sg == 0, "group ids");
              expect(said, getgroups(0, nullptr) == 0, "supplementary groups kept");
              // Files stay root's.
              const auto file = folder / "made";
              const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
              struct stat st {};
              expect(said, fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == 0 && st.st_gid == 0,
                     "a file made is not root's");
              if (fd >= 0) close(fd);
              // The capabilities are still in effect: another user's file-system identity.
              setfsuid(1234);
              expect(said, setfsuid(static_cast<uid_t>(-1)) == 1234, "CAP_SETUID is not in effect");
              setfsuid(0);
              // Nobody on the bus, and logind's public lock hint is still read.
              const long uid = uid_on_the_bus();
              expect(said, uid == kActingUid, "the bus knows the service as " + std::to_string(uid));
              expect(said, read_locked_hint("c3") == std::optional<bool>(true), "no lock hint as nobody");
              // No way back to uid 0, the ids' upper bits included.
              struct Way {
                const char* what;
                long nr, a, b, c;
              };
              const Way ways[] = {
                  {"setuid(0)", SYS_setuid, 0, 0, 0},
                  {"setreuid(-1, 0)", SYS_setreuid, -1, 0, 0},
                  {"setreuid(0, -1)", SYS_setreuid, 0, -1, 0},
                  {"setresuid(-1, 0, -1)", SYS_setresuid, -1, 0, -1},
                  {"setresuid(0, 0, 0)", SYS_setresuid, 0, 0, 0},
                  {"setresuid(-1, -1, 0)", SYS_setresuid, -1, -1, 0},
                  {"setresuid(-1, 1 << 32, -1)", SYS_setresuid, -1, 1L << 32, -1},
                  {"setgid(0)", SYS_setgid, 0, 0, 0},
                  {"setresgid(-1, 0, -1)", SYS_setresgid, -1, 0, -1},
                  {"setregid(-1, 0)", SYS_setregid, -1, 0, 0},
              };
              for (const auto& way : ways) {
                errno = 0;
                const long result = syscall(way.nr, way.a, way.b, way.c);
                expect(said, result == -1 && errno == EPERM, std::string(way.what) + " was not refused");
                getresuid(&r, &e, &s);
                expect(said, e == kActingUid, std::string(way.what) + " changed the effective id");
              }
              // Nor through a program it starts: with no new privileges, a real id of 0 would be the
              // program's effective id.
              if (FILE* ids = popen("id -ru; id -u; id -rg; id -g", "r")) {
                std::string seen;
                char buffer[128];
                for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, ids)) > 0;) seen.append(buffer, n);
                pclose(ids);
                expect(said, seen == "65534\n65534\n65534\n65534\n", "a program it started has the ids " + seen);
              } else {
                said += "no program started\n";
              }
              // Other users stay within reach (the helper is started as the person).
              expect(said, syscall(SYS_setresuid, -1, 1234, -1) == 0, "another user's id was refused");
            }),
            "");
}

// What the service does as root with the person's rights still works as nobody: the leader's
// environment read and a received file made as the person, the person's process ended, the
// wake packet's socket tied to its adapter.
TEST_F(ServiceIdentity, ThePersonsActsStillWork) {
  vq::service::testing::TempFolder folder;
  constexpr uid_t kPerson = 4321;
  const auto downloads = folder / "Downloads";
  ASSERT_EQ(mkdir(downloads.c_str(), 0700), 0);
  ASSERT_EQ(chown(downloads.c_str(), kPerson, kPerson), 0);
  chmod(folder.path.c_str(), 0755);
  EXPECT_EQ(in_child([&](std::string& said) {
              // The person's session leader: a program of theirs, started before the service
              // took its identity.
              const pid_t leader = fork();
              if (leader == 0) {
                closefrom(3);  // the answer's pipe ends with the test, whatever becomes of this process
                if (setresgid(kPerson, kPerson, kPerson) == 0 && setresuid(kPerson, kPerson, kPerson) == 0)
                  execl("/bin/sleep", "sleep", "100", static_cast<char*>(nullptr));
                _exit(127);
              }
              // The capabilities the unit leaves the service, and no others.
              if (!keep_only_the_units_capabilities()) said += "the capabilities cannot be narrowed\n";
              const auto taken = act_as_unprivileged();
              if (!taken) {
                said += std::string("not taken at ") + taken.step + ": " + std::strerror(taken.error) + "\n";
                kill(leader, SIGKILL);
                waitpid(leader, nullptr, 0);
                return;
              }
              const auto environ_file = "/proc/" + std::to_string(leader) + "/environ";
              // Its environment once it runs the program (before, it is not the person's yet).
              std::string environ;
              for (int tries = 0; tries < 500 && environ.empty(); ++tries) {
                const HelperUser person{"person", kPerson, kPerson, {kPerson}, folder.path.string()};
                const ActingAsUser as(person);
                if (as.error() != 0) {
                  said += "cannot act as the person\n";
                  break;
                }
                std::ifstream in(environ_file);
                environ.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                if (environ.empty()) usleep(10'000);
              }
              expect(said, !environ.empty(), "the leader's environment was not read as the person");
              {
                const HelperUser person{"person", kPerson, kPerson, {kPerson}, folder.path.string()};
                const ActingAsUser as(person);
                const auto file = downloads / "received";
                const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
                struct stat st {};
                expect(said, fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == kPerson && st.st_gid == kPerson,
                       "a received file is not the person's");
                if (fd >= 0) close(fd);
              }
              expect(said, setfsuid(static_cast<uid_t>(-1)) == 0, "files are no longer made as root's");
              // The wake packet's socket tied to an adapter: a new socket needs no capability for
              // it. Raw sockets stay closed.
              const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
              const bool tied = udp >= 0 && setsockopt(udp, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2) == 0;
              expect(said, tied, std::string("the wake socket cannot be tied to an adapter: ") + std::strerror(errno));
              if (udp >= 0) close(udp);
              const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
              expect(said, raw < 0 && errno == EPERM, "a raw socket was opened");
              if (raw >= 0) close(raw);
              if (kill(leader, SIGKILL) == 0)
                waitpid(leader, nullptr, 0);
              else
                said += "the person's process cannot be ended\n";
            }),
            "");
}

// The network part's identity holds nothing that leads to root: every id the user's, no group,
// no capability in any set, no new privileges, and no call changes an id or the groups again,
// to root or to anybody else. Root's files, root's processes and raw sockets stay out of reach.
TEST_F(ServiceIdentity, TheNetworkPartHoldsNothingThatLeadsToRoot) {
  vq::service::testing::TempFolder folder;
  const auto secret = folder / "secret";
  std::ofstream(secret) << "root's";
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  chmod(folder.path.c_str(), 0755);
  EXPECT_FALSE(static_cast<bool>(become_network_user(0, 0))) << "root as the network part's user";
  EXPECT_EQ(in_child([&](std::string& said) {
              if (const auto taken = become_network_user(4321, 4321); !taken) {
                said += std::string("not taken: ") + taken.step + "\n";
                return;
              }
              uid_t r = 0, e = 0, s = 0;
              gid_t rg = 0, eg = 0, sg = 0;
              getresuid(&r, &e, &s);
              getresgid(&rg, &eg, &sg);
              expect(said, r == 4321 && e == 4321 && s == 4321, "user ids");
              expect(said, rg == 4321 && eg == 4321 && sg == 4321, "group ids");
              expect(said, getgroups(0, nullptr) == 0, "supplementary groups kept");
              std::ifstream status("/proc/self/status");
              std::map<std::string, std::string> field;
              for (std::string line; std::getline(status, line);) {
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                auto value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                field[line.substr(0, colon)] = value;
              }
              for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
                expect(said, field[set] == "0000000000000000", std::string(set) + " " + field[set]);
              expect(said, field["NoNewPrivs"] == "1", "new privileges");
              expect(said, field["Uid"] == "4321\t4321\t4321\t4321", "Uid " + field["Uid"]);
              expect(said, field["Gid"] == "4321\t4321\t4321\t4321", "Gid " + field["Gid"]);
              struct Call {
                const char* what;
                long nr, a, b, c;
              };
              const gid_t groups[] = {0, 42};
              const Call calls[] = {
                  {"setgroups([0, 42])", SYS_setgroups, 2, reinterpret_cast<long>(groups), 0},
                  {"setgroups([])", SYS_setgroups, 0, 0, 0},
                  {"setfsuid(0)", SYS_setfsuid, 0, 0, 0},
                  {"setfsgid(0)", SYS_setfsgid, 0, 0, 0},
                  {"setfsuid(4321)", SYS_setfsuid, 4321, 0, 0},
                  {"setuid(4321)", SYS_setuid, 4321, 0, 0},
                  {"setresuid(-1, -1, -1)", SYS_setresuid, -1, -1, -1},
                  {"setreuid(1000, -1)", SYS_setreuid, 1000, -1, 0},
                  {"setgid(0)", SYS_setgid, 0, 0, 0},
                  {"setresgid(27, 27, 27)", SYS_setresgid, 27, 27, 27},
              };
              for (const auto& call : calls) {
                errno = 0;
                const long result = syscall(call.nr, call.a, call.b, call.c);
                expect(said, result == -1 && errno == EPERM, std::string(call.what) + " was not refused");
              }
              expect(said, open(secret.c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES, "root's file was read");
              // Signal 0 asks the kernel's permission check alone. SIGCONT would not do: any
              // process may send it within its own session, which a container's PID 1 can share.
              expect(said, kill(getppid(), 0) != 0 && errno == EPERM, "root's process could be signalled");
              const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
              expect(said, raw < 0, "a raw socket opened");
              if (raw >= 0) close(raw);
              const auto through_root = "/proc/" + std::to_string(getppid()) + "/root" + folder.path.string() + "/new";
              const int made = open(through_root.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
              expect(said, made < 0, "a file made through root's /proc/PID/root");
              if (made >= 0) close(made);
            }),
            "");
}

TEST_F(ServiceIdentity, NotRootNothingChanges) {
  EXPECT_EQ(in_child([](std::string& said) {
              if (setresgid(4321, 4321, 4321) != 0 || setresuid(4321, 4321, 4321) != 0) {
                said += "cannot become 4321\n";
                return;
              }
              expect(said, static_cast<bool>(act_as_unprivileged()), "a user's process was refused");
              expect(said, geteuid() == 4321, "a user's identity changed");
            }),
            "");
}

}  // namespace
}  // namespace vq::service
