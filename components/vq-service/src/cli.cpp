/*
 * Runs the program's command line: it checks the words given, picks a mode from the first one and
 * returns that mode's exit code. service_cli_main has shape_problem judge the arguments before
 * anything else, so the mode functions index into them without testing again. Installing,
 * uninstalling and waiting work on the data folder and the unit through CliPorts, which holds what
 * the modes share. The order of steps matters: an installation notes what was there before it
 * changes it and hands the files to the service's user before the unit goes in, and an uninstall
 * deletes the data only once the unit is gone.
 */
#include "cli.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "acting_as_user.hpp"
#include "small_text.hpp"
#include "state_files.hpp"
#include "vq-core/ceiling.hpp"
#include "vq-core/printable_text.hpp"
#include "vq-core/state_file.hpp"
#include "vq-proto/constants.hpp"

namespace vq::service {
namespace {

// Inclusive limit: a file of 4096 bytes is read, one of 4097 is refused. The error texts in
// read_small_text_file_at spell it out as 4 KiB and must change with it.
constexpr std::size_t kTokenFileMaxBytes = 4096;
constexpr std::string_view kLicense = "GPL-3.0-or-later";

void say(std::ostream& out, std::string_view text) { out << "vq-service: " << text << '\n' << std::flush; }

// A mode that changes the system or reads the data folder, started by somebody else than root.
bool refuse_unprivileged(CliPorts& p, std::string_view command) {
  // True means refused and already reported, so a caller only has to return its exit code.
  if (p.privileged()) return false;
  say(p.err, "run as root: sudo vq-service " + std::string(command));
  return true;
}

// Looks at the path itself, not at what a link points to, so a dangling link counts as existing.
// An error of the lookup is dropped rather than thrown.
bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// Empty means there is no identity to switch to: the caller isn't root, or the folder is missing,
// a link, not a directory, or root's own.
std::optional<HelperUser> data_folder_owner(const fs::path& folder) {
  struct stat st{};
  if (::geteuid() != 0 || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0)
    return std::nullopt;
  // ActingAsUser uses the ids and the group list, so the two texts stay empty. The list holds the
  // folder's group alone, which replaces root's supplementary groups while acting as that user.
  return HelperUser{"", st.st_uid, st.st_gid, {st.st_gid}, ""};
}

// Stops at the first entry that fails and leaves those before it changed; the caller must treat
// any text returned as a half-done folder.
std::string give_folder_to(const fs::path& folder, uid_t uid, gid_t gid) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(folder, ec))) return "a link";
  if (::lchown(folder.c_str(), uid, gid) != 0) return std::strerror(errno);
  // The iterator doesn't descend into linked directories by default, and lchown changes a link
  // itself rather than its target. If the folder can't be listed, ec is set, the loop is skipped
  // and the error is returned below.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (::lchown(it->path().c_str(), uid, gid) != 0) return std::strerror(errno);
  return ec ? ec.message() : std::string();
}

namespace {

// Takes back what a first installation that failed had put in place: the unit (disabled and
// deleted) and the data folder when it made it; an earlier installation is left alone.
void undo_first_installation(CliPorts& p, bool made_data_folder) {
  (void)p.services.remove();
  std::error_code ec;
  // A folder that was there before keeps its other content: in that case just the token and the
  // ceiling file are taken out.
  if (made_data_folder) {
    fs::remove_all(p.data_folder, ec);
    return;
  }
  (void)remove_enroll_token(p.data_folder);
  fs::remove(p.data_folder / "ceiling", ec);
}

// Works in stages: read the token, check where the program lies, secure the data folder, read the
// device state, store the token, hand the folder over, install the unit. The token files are
// deleted in the first stage, so a run that fails later needs them supplied again.
int install_mode(const std::vector<std::string>& args, CliPorts& p) {
  if (refuse_unprivileged(p, "--install ...")) return 1;
  std::optional<std::string> token, ceiling_text;
  if (args.size() == 3 && args[1] == "--token") token = args[2];
  if (args.size() == 3 && args[1] == "--token-file") {
    // Both files are read and removed through their folder as it was opened, never through a
    // link on the way: a folder swapped for a link must not lead root elsewhere.
    const fs::path file = args[2];
    const std::string name = file.filename().string();
    // For a token file "join.txt" the person's choice is looked for in "join.txt.ceiling" in the
    // same folder.
    const std::string companion = name + ".ceiling";
    const int folder = open_folder_without_links(file.parent_path());
    // Starts out as the error of the failed open, and is replaced by the result of the read when
    // the folder did open.
    Result<std::string, std::string> text = err(std::string(std::strerror(errno)));
    if (folder >= 0) {
      // The unlink follows whatever the read gave, so a file refused as too large or not text is
      // deleted too.
      text = read_small_text_file_at(folder, name);
      (void)::unlinkat(folder, name.c_str(), 0);
      // A companion that can't be read, such as one that doesn't exist, is no error: ceiling_text
      // stays unset and the installation goes on with the token alone.
      if (auto c = read_small_text_file_at(folder, companion); c.ok()) ceiling_text = std::string(trim_white(*c));
      (void)::unlinkat(folder, companion.c_str(), 0);
      ::close(folder);
    } else if (errno == ELOOP) {
      text = err(std::string("a link on the way to it (give its real path)"));
    }
    if (!text.ok()) {
      say(p.err, "the token file: " + text.error());
      return 2;
    }
    token = std::string(trim_white(*text));
  }
  const auto own = p.own_file();
  // Tested before the data folder is touched, so a refusal here leaves no state behind in it.
  if (!own || !p.installed_place_ok(*own)) {
    say(p.err, "install where only root can write (users must not be able to write here)");
    return 2;
  }
  const fs::path& data = p.data_folder;
  // The folder and everything in it become the service user's (secure_data_folder then keeps
  // a folder of that user's as it is).
  const auto owner = p.service_user ? p.service_user() : std::nullopt;
  // Not enrolled nor enrolling yet: a failure below takes back all that this made.
  const bool made_data_folder = !exists_quietly(data);
  // Has to be worked out before the token is stored further down: a stored token counts as
  // waiting, and a failed first installation would then look like an update and not be undone.
  const bool first = !device_file_present(data) && enrollment_outcome(data) != EnrollmentOutcome::waiting;
  if (auto s = p.secure_data_folder(p.data_folder); !s.ok()) {
    say(p.err, "the data folder: " + s.error().message());
    return 1;
  }
  // Enrolled means a device this computer can still sign in as: a device file that is damaged,
  // or whose key is lost, lets a new invitation enroll again.
  const vq::core::DataProtector protector(data / "secret.key", vq::constants::kServiceSecretLabel);
  // The lambda limits how long the thread acts as the folder's owner: the state is read under that
  // identity, and root's is back when the lambda returns, before the writes below.
  const auto device = [&] {
    const auto reader = data_folder_owner(data);
    std::optional<ActingAsUser> as;
    if (reader) as.emplace(*reader);
    return read_device_state(data, protector);
  }();
  // Unreadable is kept apart from unusable: the device may still be good, so a new token must not
  // replace it. Without a token the update goes on.
  if (token && device.state == DeviceFileState::unreadable) {
    say(p.err, "the device file cannot be read now (" + device.error.message() + "); try again");
    return 1;
  }
  const bool enrolled = device.state == DeviceFileState::usable || device.state == DeviceFileState::unreadable;
  // A device file (even one that can no longer be used) or a token already waiting for the
  // service to enroll with is enough for an update of the programs.
  if (!token && !device_file_present(data) && enrollment_outcome(data) != EnrollmentOutcome::waiting) {
    say(p.err, "an enrollment token is needed (--token, from the console's Devices page)");
    return 2;
  }
  if (token && enrolled) {
    if (ceiling_text) {
      // The text is parsed first, so one that isn't a valid ceiling stops here before token or
      // choice is written.
      if (!vq::core::parse_ceiling(*ceiling_text) || !write_invitation(data, *token, *ceiling_text).ok()) {
        say(p.err, "the person's new choice couldn't be kept");
        return 2;
      }
    } else {
      // A notice, not a failure: the run goes on to install the unit, and because token is still
      // set the service is also enabled and started.
      say(p.err, "already enrolled; the token is not used");
    }
  } else if (token) {
    // The device file that can no longer be used goes before the new token is stored; if it can't
    // be removed, no token is written.
    if (device.state == DeviceFileState::unusable) {
      if (auto r = remove_unusable_device(data); !r.ok()) {
        say(p.err, "the damaged device file: " + r.error().describe());
        return 2;
      }
    }
    if (auto w = write_enroll_token(data, *token); !w.ok()) {
      say(p.err, "the enrollment token: " + w.error().describe());
      return 2;
    }
    // The token is already stored at this point. When the choice is invalid or can't be written
    // the token is taken out again, so the service can't enroll with it while the person's choice
    // is missing.
    if (ceiling_text && (!vq::core::parse_ceiling(*ceiling_text) || !write_ceiling_file(data, *ceiling_text).ok())) {
      say(p.err, "the person's choice couldn't be kept");
      (void)remove_enroll_token(data);
      return 2;
    }
  }
  // Comes after the last write, so files just created by root change hands too, and before the
  // install, which may start the service that has to read them as its own user.
  if (owner) {
    if (auto given = give_folder_to(data, owner->first, owner->second); !given.empty()) {
      say(p.err, "the data folder cannot be given to the service's user: " + given);
      if (first) undo_first_installation(p, made_data_folder);
      return 1;
    }
  }
  const auto program = p.own_file();
  if (!program) {
    say(p.err, "the program's own file cannot be found");
    return 1;
  }
  // An administrator's enrollment enables the service; an update leaves it as they left it.
  const auto choice = token ? vq::os::StartChoice::enable_and_start : vq::os::StartChoice::as_left;
  const auto installed = p.services.install(*program, p.units(*program), choice);
  if (!installed.ok()) {
    say(p.err, installed.error());
    // A failed update is left as it stands; undoing it would remove a unit and a waiting token
    // that an earlier run had put in place.
    if (first) {
      undo_first_installation(p, made_data_folder);
      say(p.err, "nothing was installed");
    }
    return 1;
  }
  // All three states end with exit code 0; the messages only explain why the service isn't running
  // now.
  switch (*installed) {
    case vq::os::InstallState::started: break;
    case vq::os::InstallState::left_disabled:
      say(p.err, "updated; the service is disabled here and was not started (systemctl enable --now " +
                     std::string(vq::os::kServiceUnitName) + " starts it)");
      break;
    case vq::os::InstallState::left_for_boot:
      say(p.err, "systemd does not run here; the service starts when the system boots");
      break;
  }
  return 0;
}

int uninstall_mode(const std::vector<std::string>& args, CliPorts& p) {
  // shape_problem has already refused other words, so a mistyped --keep-data can't arrive here and
  // pass for a full uninstall.
  const bool keep_data = args.size() == 2 && args[1] == "--keep-data";
  if (refuse_unprivileged(p, keep_data ? "--uninstall --keep-data" : "--uninstall")) return 1;
  // The marker makes the stopping service deregister the computer; one that stays installed
  // because the removal failed must not leave the organization at its next ordinary stop.
  const bool marked = !keep_data && exists_quietly(p.data_folder) &&
                      !exists_quietly(p.data_folder / vq::core::kLeavingMarkerName) &&
                      mark_leaving_in_data_folder(p.data_folder).ok();
  if (auto own = p.own_file()) p.end_app_processes(*own);
  if (auto r = p.services.remove(); !r.ok()) {
    // True only if this run wrote the marker. One left by an earlier uninstall stays, so that
    // request to leave isn't lost.
    if (marked) {
      std::error_code ec;
      fs::remove(p.data_folder / vq::core::kLeavingMarkerName, ec);
    }
    say(p.err, r.error());
    return 1;
  }
  // With --keep-data no marker was written, and the data folder and the service's user remain for
  // a later installation.
  if (keep_data) return 0;
  // A service that was running told the organization as it stopped; one that was not (stopped,
  // failed, or no systemd here) leaves it to this. Told twice is no harm.
  if (p.deregister && exists_quietly(p.data_folder / vq::core::kLeavingMarkerName)) {
    // Has to run before the folder is deleted, since the marker that calls for it lies in there. A
    // failure is reported but doesn't hold up the uninstall.
    if (auto told = p.deregister(); !told.ok())
      say(p.err, "the organization could not be told that this computer leaves (" + told.error() +
                     "); remove it on the console's Devices page");
  }
  std::error_code ec;
  fs::remove_all(p.data_folder, ec);
  // A folder that is already gone counts as deleted. Any other error returns before the service's
  // user is removed, so files left behind don't end up with an owner id that a new account could
  // be given.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    say(p.err, ec.message());
    return 1;
  }
  if (p.remove_service_user) p.remove_service_user();
  return 0;
}

int wait_enrolled_mode(const std::vector<std::string>& args, CliPorts& p) {
  // shape_problem has parsed the same word successfully, so the value is present when the loop
  // below dereferences it.
  const auto seconds = parse_wait_seconds(args[1]);
  if (refuse_unprivileged(p, "--wait-enrolled " + args[1])) return 1;
  std::error_code ec;
  // Opened just to learn whether the folder can be read; the entries aren't used. A missing or
  // closed folder thus ends with 2 instead of passing for a computer that was never enrolled.
  fs::directory_iterator listing(p.data_folder, ec);
  if (ec) {
    say(p.err, "the data folder: " + ec.message() + (ec == std::errc::permission_denied ? " (run as root)" : ""));
    return 2;
  }
  const vq::core::DataProtector protector(p.data_folder / "secret.key", vq::constants::kServiceSecretLabel);
  const auto reader = data_folder_owner(p.data_folder);
  // Lives until the function returns, so the polling and the search for the unreadable file below
  // both run as the folder's owner. As root they could succeed on files the service itself can't
  // open.
  std::optional<ActingAsUser> as;
  if (reader) as.emplace(*reader);
  auto outcome = enrollment_outcome(p.data_folder, &protector);
  // The first question was asked above, so n seconds give at most n questions and n - 1 pauses: 3
  // asks, sleeps, asks, sleeps, asks and stops; 1 asks once without sleeping. Any outcome but
  // waiting ends the loop early.
  for (unsigned asked = 1; outcome == EnrollmentOutcome::waiting && asked < *seconds; ++asked) {
    p.sleep_one_second();
    outcome = enrollment_outcome(p.data_folder, &protector);
  }
  // These exit codes are listed in usage_text and have to change together with it; 1 and 2 are
  // already taken by the refusals above.
  switch (outcome) {
    case EnrollmentOutcome::joined: say(p.err, "this computer has joined"); return 0;
    case EnrollmentOutcome::waiting: say(p.err, "not joined yet; the service keeps trying"); return 4;
    case EnrollmentOutcome::refused: say(p.err, "the enrollment token was refused; nothing joined"); return 5;
    case EnrollmentOutcome::damaged:
      say(p.err, "this computer's enrollment is damaged (its device file or key); enroll it again with a new token");
      return 6;
    case EnrollmentOutcome::unreadable: {
      const auto why = unreadable_by_service(p.data_folder, protector.key_file());
      say(p.err, "this computer has joined, but the service cannot read its device file or key (" +
                     why.value_or("unreadable") + "); it stays stopped until that is mended (journalctl -u " +
                     std::string(vq::os::kServiceUnitName) + ")");
      return 7;
    }
    // Leaves the switch for the message and exit code 3 at the end.
    case EnrollmentOutcome::none: break;
  }
  say(p.err, "not enrolled: no enrollment token was given (--install --token-file <file>)");
  return 3;
}

// Writes no leaving marker, unlike uninstall_mode, so this stop doesn't ask the service to
// deregister the computer.
int stop_mode(CliPorts& p) {
  if (refuse_unprivileged(p, "--stop")) return 1;
  if (auto r = p.services.stop(); !r.ok()) {
    say(p.err, r.error());
    return 1;
  }
  return 0;
}

}  // namespace

// The first word must match exactly; no arguments at all is how systemd starts the service. A new
// mode also needs its case in shape_problem, usage_line and service_cli_main.
Mode select_mode(const std::vector<std::string>& args) {
  if (args.empty()) return Mode::dispatcher;
  const std::string& first = args[0];
  if (first == "--install") return Mode::install;
  if (first == "--confirm") return Mode::confirm;
  if (first == "--wait-enrolled") return Mode::wait_enrolled;
  if (first == "--uninstall") return Mode::uninstall;
  if (first == "--stop") return Mode::stop;
  if (first == "--help" || first == "-h") return Mode::help;
  if (first == "--version") return Mode::version;
  if (first == "--console") return Mode::console;
  if (first == "--privileged") return Mode::privileged;
  return Mode::unknown;
}

// The mode functions rely on this check for the number of words: install_mode, wait_enrolled_mode
// and the confirm case read args[1] or args[2] without looking at the size.
std::optional<ShapeProblem> shape_problem(const std::vector<std::string>& args) {
  const auto mode = select_mode(args);
  const std::size_t n = args.size();
  // The first word past what the command takes.
  const auto extra = [&](std::size_t taken) -> std::optional<ShapeProblem> {
    // taken counts the command itself. For "--stop now" extra(1) finds two words and names
    // args[1], "now"; for "--stop" alone it finds nothing wrong.
    if (n <= taken) return std::nullopt;
    return ShapeProblem{args[taken], mode};
  };
  // No word to name, so the caller prints just the usage line.
  const auto missing = [&]() { return std::optional<ShapeProblem>(ShapeProblem{std::nullopt, mode}); };
  switch (mode) {
    case Mode::dispatcher: return std::nullopt;
    case Mode::unknown: return ShapeProblem{args[0], mode};
    case Mode::console:
    case Mode::privileged:
    case Mode::stop:
    case Mode::help:
    case Mode::version: return extra(1);
    case Mode::install:
      if (n == 1) return std::nullopt;
      // A second word that is neither option is named as the unknown one, whatever follows it.
      if (args[1] != "--token" && args[1] != "--token-file") return extra(1);
      if (n == 2) return missing();
      return extra(3);
    case Mode::confirm:
      if (n < 3) return missing();
      // A fourth word passes only if it is --enrolled, which is why service_cli_main can take a
      // size of 4 to mean enrolled.
      if (n >= 4 && args[3] == "--enrolled") return extra(4);
      return extra(3);
    case Mode::wait_enrolled:
      // A number that is malformed or out of range is treated like a missing one: the usage line
      // shown then states the range.
      if (n < 2 || !parse_wait_seconds(args[1])) return missing();
      return extra(2);
    case Mode::uninstall:
      // "--uninstall --keep-dat" falls to extra(1), which names the mistyped word, and nothing is
      // removed.
      if (n >= 2 && args[1] == "--keep-data") return extra(2);
      return extra(1);
  }
  return std::nullopt;
}

std::string_view usage_line(Mode mode) {
  switch (mode) {
    case Mode::install: return "usage: --install [--token <enrollment token> | --token-file <file>]";
    case Mode::confirm: return "usage: --confirm <installer file> <output file> [--enrolled]";
    case Mode::wait_enrolled: return "usage: --wait-enrolled <seconds, 1 to 3600>";
    case Mode::uninstall: return "usage: --uninstall [--keep-data]";
    case Mode::stop: return "usage: --stop";
    case Mode::console: return "usage: --console";
    case Mode::privileged: return "usage: --privileged";
    case Mode::help: return "usage: --help";
    case Mode::version: return "usage: --version";
    case Mode::dispatcher:
    case Mode::unknown: break;
  }
  // Not printed in practice: no arguments is never a shape problem, and an unknown command gets
  // the whole usage text instead.
  return "";
}

std::optional<unsigned> parse_wait_seconds(std::string_view text) {
  // One plus sign is dropped: "+60" gives 60, while "+" alone is empty and "++5" fails the digit
  // test. Leading zeros are accepted.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Stopping here keeps v small enough that the next multiplication by ten fits in 64 bits,
    // however long the text is; otherwise a long number could wrap round into the valid range.
    if (v > 0xffffffffu) return std::nullopt;
  }
  if (v < 1 || v > 3600) return std::nullopt;
  return static_cast<unsigned>(v);
}

// The caller owns the descriptor and closes it. O_PATH gives one that can't be read from but
// serves as the base for openat and unlinkat.
int open_folder_without_links(const fs::path& folder) {
  // A bare file name has an empty parent path, which means the current folder.
  const std::string path = folder.empty() ? std::string(".") : folder.string();
  // Zeroed because openat2 rejects a nonzero mode when no file is being created.
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // Only a kernel without the call goes on to the plain open; any other failure, ELOOP for a link
  // included, is returned with errno as it was set.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);  // before Linux 5.6
}

Result<std::string, std::string> read_small_text_file(const fs::path& path) {
  const int folder = open_folder_without_links(path.parent_path());
  if (folder < 0) return err(std::string(errno == ELOOP ? "a link on the way to it" : std::strerror(errno)));
  auto text = read_small_text_file_at(folder, path.filename().string());
  ::close(folder);
  return text;
}

Result<std::string, std::string> read_small_text_file_at(int folder, const std::string& name) {
  // O_NONBLOCK keeps the open of a named pipe without a writer from hanging; the pipe is then
  // refused below as not a regular file. A link as the last part fails with ELOOP.
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(std::string(errno == ELOOP ? "a link, not a file" : std::strerror(errno)));
  struct stat st{};
  std::string text;
  std::string problem;
  // Asks about the opened descriptor, not the name, so the answer holds for the very file that is
  // read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kTokenFileMaxBytes) {
    problem = "larger than 4 KiB";
  } else {
    // One byte more than allowed, to notice a file that grew after its size was checked: got
    // reaches 4097 and the file is refused, while one of exactly 4096 bytes ends with a read of 0.
    text.resize(kTokenFileMaxBytes + 1);
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = std::strerror(errno);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      // Also ends the loop once the buffer is full; another read would ask for 0 bytes, and its
      // result would look like the end of the file.
      if (got > kTokenFileMaxBytes) {
        problem = "larger than 4 KiB";
        break;
      }
    }
    text.resize(got);
  }
  ::close(fd);
  // Problems are gathered and returned here, after the close, so no failure leaves the descriptor
  // open.
  if (!problem.empty()) return err(std::move(problem));
  // One zero byte anywhere refuses the whole file. An empty file passes and gives an empty text.
  if (text.find('\0') != std::string::npos) return err(std::string("not text"));
  return text;
}

// Repeats values kept elsewhere: the range from parse_wait_seconds and the exit codes of
// wait_enrolled_mode. The data folder is fixed text here, not taken from CliPorts.
std::string usage_text() {
  return "usage: vq-service <command>\n"
         "Keeps this computer reachable for your organization's technicians (Velmarquin Unattended).\n"
         "The service itself runs as the systemd unit velmarquin-unattended.service.\n"
         "\n"
         "Commands (as root); each takes exactly the words shown:\n"
         "  --install --token-file <file>   enroll this computer with the token in the file (and the person's\n"
         "                                  choice in <file>.ceiling), install the unit, enable and start it;\n"
         "                                  both files are deleted\n"
         "  --install --token <token>       the same with the token on the command line (every user of the\n"
         "                                  computer can see it there)\n"
         "  --install                       update an enrolled computer's unit; a disabled unit stays disabled\n"
         "  --wait-enrolled <seconds>       wait (1 to 3600 seconds) until the computer has joined; exit 0 joined,\n"
         "                                  3 no token given, 4 still waiting, 5 token refused, 6 enrollment\n"
         "                                  damaged, 7 joined but the service cannot read its device file or key\n"
         "  --stop                          stop the service\n"
         "  --uninstall                     take the computer out of its organization, remove the unit and\n"
         "                                  delete the data folder (/var/lib/velmarquin)\n"
         "  --uninstall --keep-data         remove the unit only: the computer stays enrolled in its\n"
         "                                  organization (which still lists it) and keeps its data\n"
         "  --console                       run the service in the foreground; Enter stops it\n"
         "  --privileged                    the service's privileged part, started by systemd on its socket\n"
         "                                  (velmarquin-unattended-root.socket)\n"
         "  --confirm <installer> <output> [--enrolled]\n"
         "                                  the installer's consent step, as the person at the computer\n"
         "  --help, -h                      this text\n"
         "  --version                       the version and the license\n"
         "\n"
         "Decisions are logged in /var/lib/velmarquin/logs; why the service stopped: journalctl -u "
         "velmarquin-unattended.\n";
}

int service_cli_main(const std::vector<std::string>& args, CliPorts& ports) {
  std::ostream& out = ports.out ? *ports.out : std::cout;
  // Every command's shape is checked before anything is done: a word that is not the
  // command's own (a typo of --keep-data among them) is named and nothing happens.
  if (const auto problem = shape_problem(args)) {
    std::string shown;
    // The word is the caller's raw input, so it is cut to 40 characters and passed through
    // keep_printable_text before it reaches the terminal.
    if (problem->word) vq::core::keep_printable_text(shown, vq::core::first_characters(*problem->word, 40));
    if (problem->mode == Mode::unknown) {
      say(ports.err, "unknown command '" + shown + "'");
      ports.err << usage_text() << std::flush;
      return 2;
    }
    // args[0] exists here, since an empty list has no shape problem. With no word to name, only
    // the usage line follows.
    if (problem->word) say(ports.err, "unknown word '" + shown + "' after " + args[0]);
    say(ports.err, usage_line(problem->mode));
    return 2;
  }
  switch (select_mode(args)) {
    case Mode::help: out << usage_text() << std::flush; return 0;
    case Mode::version:
      out << "vq-service " << ports.version << '\n' << "License: " << kLicense << '\n' << std::flush;
      return 0;
    case Mode::unknown: return 2;
    case Mode::dispatcher:
      // Only systemd starts the service, and it passes no arguments.
      if (!args.empty()) {
        std::string shown;
        vq::core::keep_printable_text(shown, vq::core::first_characters(args[0], 40));
        say(ports.err, "unknown command '" + shown + "'; see vq-service --help");
        return 2;
      }
      return ports.run_dispatcher();
    case Mode::console: return ports.run_console();
    // run_privileged may be unset and then gives 1. run_dispatcher, run_console and run_confirm
    // are called without a test, and an empty std::function throws when called, so they have to be
    // set.
    case Mode::privileged: return ports.run_privileged ? ports.run_privileged() : 1;
    case Mode::install: return install_mode(args, ports);
    case Mode::confirm: return ports.run_confirm(args[1], args[2], args.size() == 4);
    case Mode::wait_enrolled: return wait_enrolled_mode(args, ports);
    case Mode::uninstall: return uninstall_mode(args, ports);
    case Mode::stop: return stop_mode(ports);
  }
  return 1;
}

}  // namespace vq::service
