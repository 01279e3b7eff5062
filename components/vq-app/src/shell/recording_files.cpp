/*
 * Writes session recordings from console windows to files in a folder the person has chosen, and
 * remembers that folder in a small JSON file. A recording goes through create, any number of
 * writes and one close or discard, each naming the id that create gave out. OpenRecordings keeps
 * the open files in a table keyed by id and window label; a table lock guards the lookup and a
 * lock per recording guards its descriptor. When a window ends, finish_window closes what it left
 * open. The installed commands check the window and arguments first and pass the file work to a
 * blocking runner if there is one.
 */
#include "vq-app/shell/recording_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-app/shell/invoke_arguments.hpp"
#include "vq-app/shell/window_labels.hpp"
#include "vq-core/unique_fd.hpp"

namespace vq::app::shell {

// Only absolute values count: a relative or empty XDG_CONFIG_HOME falls through to HOME, and
// without either there is no folder.
std::optional<std::filesystem::path> app_config_folder() {
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') return std::filesystem::path(c) / "velmarquin";
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h) / ".config" / "velmarquin";
  return std::nullopt;
}

// Every way of having no folder gives the same none: no file, text that is not JSON, a null left
// by forgetting, or an empty string. The parse is told not to throw; bad text yields a value that
// is not an object.
std::optional<std::string> read_recordings_folder(const std::filesystem::path& config) {
  std::ifstream in(config / std::string(kRecordingsFile));
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto it = json.find("folder");
  if (it == json.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

using core::write_all;

}  // namespace

// No folder is stored as null instead of deleting the file. The text goes to a side file that is
// renamed over the old one, so a reader finds either the old setting or the new one, and a failure
// leaves the old one standing.
bool save_recordings_folder(const std::filesystem::path& config, std::optional<std::string_view> folder) {
  std::error_code ec;
  std::filesystem::create_directories(config, ec);
  if (ec) return false;
  const std::string text = nlohmann::json{{"folder", folder ? nlohmann::json(std::string(*folder)) : nlohmann::json(nullptr)}}.dump();
  const auto next = config / (std::string(kRecordingsFile) + ".new");
  (void)::unlink(next.c_str());  // a leftover keeps its own mode: the file is made afresh, the person's alone
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Flushed before the rename, or a crash could leave the final name on a file whose content never
  // reached the disk.
  bool ok = write_all(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) && ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even when the write has failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(next.c_str(), (config / std::string(kRecordingsFile)).c_str()) != 0) {
    (void)::unlink(next.c_str());
    return false;
  }
  return true;
}

// The time goes down to the minute, so a second recording in the same minute needs the number: 7
// March 2025, 14:05, n = 2 and webm give "Velmarquin session 2025-03-07 14-05 (2).webm". With n =
// 1 there is no number.
std::string recording_file_name(const std::tm& t, unsigned n, std::string_view extension) {
  char stem[64];
  std::snprintf(stem, sizeof stem, "Velmarquin session %04d-%02d-%02d %02d-%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min);
  std::string name = stem;
  if (n > 1) name += " (" + std::to_string(n) + ")";
  return name + "." + std::string(extension);
}

// One leading plus is allowed, nothing else but digits: "+42" gives 42, while "", "+", "-1" and "
// 42" give none.
std::optional<std::uint64_t> recording_id_of(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view v = *header;
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return std::nullopt;
  }
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a next digit 5 still fits and gives the largest 64-bit value; a 6 is
    // refused.
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

vq::Result<RecordingHandle, std::string> OpenRecordings::create(const std::string& label,
                                                                const std::filesystem::path& folder,
                                                                const std::tm& local, std::string_view extension) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return vq::err(std::string("no_folder"));
  // O_EXCL joins the test for a free name and the creation in one step, so an existing file is
  // never overwritten, even if it appears at the last moment. Only a taken name leads to the next
  // number; any other error ends the attempt.
  for (unsigned n = 1; n <= 99; ++n) {
    const std::string name = recording_file_name(local, n, extension);
    const auto path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return vq::err(std::string("io"));
    }
    auto open = std::make_shared<Open>();
    open->path = path;
    open->fd = fd;
    // Taken only for the table, after the file exists, so a slow disk does not hold up the other
    // recordings.
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++counter_;
    // The label is part of the key: another window that sends the same id finds nothing.
    open_.emplace(std::make_pair(id, label), std::move(open));
    return RecordingHandle{id, name};
  }
  return vq::err(std::string("io"));  // every name is taken
}

// The shared pointer keeps the entry alive for a write in progress even if close takes it out of
// the table meanwhile.
std::shared_ptr<OpenRecordings::Open> OpenRecordings::find(const std::string& label, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = open_.find({id, label});
  return it == open_.end() ? nullptr : it->second;
}

// Finding and erasing happen under one lock, so of two closes for the same id only one gets the
// entry; the other is told unknown_recording.
std::shared_ptr<OpenRecordings::Open> OpenRecordings::take(const std::string& label, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = open_.find({id, label});
  if (it == open_.end()) return nullptr;
  auto open = std::move(it->second);
  open_.erase(it);
  return open;
}

vq::Result<void, std::string> OpenRecordings::write(const std::string& label, std::uint64_t id,
                                                    const std::uint8_t* data, std::size_t size) {
  if (size > kMaxRecordingChunk) return vq::err(std::string("too_large"));
  auto open = find(label, id);
  if (!open) return vq::err(std::string("unknown_recording"));
  // Keeps two chunks from mixing. They land in the order in which the calls get this lock, so a
  // caller that needs an order waits for each result.
  std::lock_guard lock(open->mutex);
  // close may have run between find and this lock; an empty path marks the descriptor as already
  // closed.
  if (!open->path) return vq::err(std::string("unknown_recording"));
  if (!write_all(open->fd, data, size)) return vq::err(std::string("io"));
  open->bytes += size;
  return {};
}

// The entry leaves the table before any disk work, so a close that reports io cannot be repeated:
// the next one gets unknown_recording.
vq::Result<void, std::string> OpenRecordings::close(const std::string& label, std::uint64_t id, bool discard) {
  auto open = take(label, id);
  if (!open) return vq::err(std::string("unknown_recording"));
  std::lock_guard lock(open->mutex);
  if (!open->path) return vq::err(std::string("unknown_recording"));
  const auto path = *open->path;
  // Cleared under the recording's lock, so a write that was waiting for it stops instead of using
  // the closed descriptor.
  open->path.reset();
  bool ok = ::fsync(open->fd) == 0;
  ok = ::close(open->fd) == 0 && ok;
  // The system may give the same number to the next file opened, so the old one is not kept.
  open->fd = -1;
  if (discard && ::unlink(path.c_str()) != 0) ok = false;
  if (!ok) return vq::err(std::string("io"));
  return {};
}

// Recordings with written data are kept and empty ones deleted. Disk errors are dropped here,
// unlike in close; the result is only the number of recordings taken.
std::size_t OpenRecordings::finish_window(const std::string& label) {
  // Entries are moved out under the table lock and closed after it is released, since a flush can
  // take long and other windows would wait.
  std::vector<std::shared_ptr<Open>> taken;
  {
    std::lock_guard lock(mutex_);
    for (auto it = open_.begin(); it != open_.end();) {
      if (it->first.second == label) {
        taken.push_back(std::move(it->second));
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& open : taken) {
    std::lock_guard lock(open->mutex);
    if (!open->path) continue;
    const auto path = *open->path;
    open->path.reset();
    if (open->bytes > 0) (void)::fsync(open->fd);
    (void)::close(open->fd);
    open->fd = -1;
    if (open->bytes == 0) (void)::unlink(path.c_str());
  }
  return taken.size();
}

namespace {

// The recording id argument: a whole number from 0 up.
std::optional<std::uint64_t> id_argument(Invoke& invoke) {
  auto args = arguments_of(invoke);
  if (!args) return std::nullopt;
  auto id = args->get<nlohmann::json>("id");
  // 5 passes; -1, 5.0 and "5" do not, as the JSON library holds them as other types. The rejection
  // is sent here, so the caller only returns.
  if (!id.ok() || !id.value().is_number_unsigned()) {
    invoke.resolver.reject(std::string(R"(command ")") + invoke.command + R"(": argument "id" must be a whole number)");
    return std::nullopt;
  }
  return id.value().get<std::uint64_t>();
}

}  // namespace

void install_recording_commands(CommandDispatcher& dispatcher, std::shared_ptr<OpenRecordings> recordings,
                                RecordingServices services) {
  // Shared because the command bodies and the work they hand over outlive this call.
  auto s = std::make_shared<RecordingServices>(std::move(services));
  // Without a runner the work is done at once on the calling thread, so a folder dialog or a slow
  // disk would hold that thread.
  auto blocking = [s](std::function<void()> work) {
    if (s->spawn_blocking) {
      s->spawn_blocking(std::move(work));
    } else {
      work();
    }
  };
  (void)dispatcher.set_body("recordings_folder", [s](Invoke invoke) {
    if (!is_console_window(invoke.window_label)) return (void)invoke.resolver.reject(nullptr);
    const auto config = s->config_folder();
    const auto folder = config ? read_recordings_folder(*config) : std::nullopt;
    invoke.resolver.resolve(folder ? nlohmann::json(*folder) : nlohmann::json(nullptr));
  });
  (void)dispatcher.set_body("recordings_folder_choose", [s, blocking](Invoke invoke) {
    if (!is_console_window(invoke.window_label)) return (void)invoke.resolver.reject(nullptr);
    // Label and resolver are copied in because the work may run after the body has returned and
    // its invoke is gone.
    blocking([s, label = invoke.window_label, resolver = invoke.resolver] {
      std::optional<std::string> chosen;
      // An exception from the picker is turned into a rejection, or the page would wait for an
      // answer that never comes.
      try {
        chosen = s->pick_folder ? s->pick_folder(label) : std::nullopt;
      } catch (...) {
        resolver.reject(nullptr);
        return;
      }
      // A cancelled dialog is no error: it resolves to null and the remembered folder stays.
      if (!chosen) return (void)resolver.resolve(nullptr);
      const auto config = s->config_folder();
      // Saved before it is reported, so the page is not told of a folder that will be unknown next
      // time.
      if (!config || !save_recordings_folder(*config, *chosen)) return (void)resolver.reject(nullptr);
      resolver.resolve(*chosen);
    });
  });
  (void)dispatcher.set_body("recordings_folder_forget", [s](Invoke invoke) {
    if (!is_console_window(invoke.window_label)) return (void)invoke.resolver.reject(nullptr);
    const auto config = s->config_folder();
    if (!config || !save_recordings_folder(*config, std::nullopt)) return (void)invoke.resolver.reject(nullptr);
    invoke.resolver.resolve(nullptr);
  });
  (void)dispatcher.set_body("recording_create", [s, recordings, blocking](Invoke invoke) {
    if (!is_console_window(invoke.window_label)) return (void)invoke.resolver.reject("window");
    auto args = arguments_of(invoke);
    if (!args) return;
    auto extension = args->get<std::string>("extension");
    if (!extension.ok()) return (void)invoke.resolver.reject(extension.error().text);
    // The word ends up in the file name, so just these two pass.
    if (extension.value() != "webm" && extension.value() != "mp4") return (void)invoke.resolver.reject("bad_extension");
    const auto config = s->config_folder();
    const auto folder = config ? read_recordings_folder(*config) : std::nullopt;
    if (!folder) return (void)invoke.resolver.reject("no_folder");
    // Read before the work is queued, so the name tells when the recording was asked for, not when
    // a worker got to it.
    const std::tm now = s->local_now();
    blocking([recordings, label = invoke.window_label, folder = *folder, now, ext = extension.value(),
              resolver = invoke.resolver] {
      auto created = recordings->create(label, folder, now, ext);
      if (!created.ok()) return (void)resolver.reject(created.error());
      resolver.resolve(nlohmann::json{{"id", created.value().id}, {"name", created.value().name}});
    });
  });
  (void)dispatcher.set_body("recording_write", [recordings, blocking](Invoke invoke) {
    if (!is_console_window(invoke.window_label)) return (void)invoke.resolver.reject("window");
    // The chunk comes as raw bytes with the id in a header, not as JSON arguments.
    auto* raw = std::get_if<RawBody>(&invoke.payload);
    if (!raw) return (void)invoke.resolver.reject("bytes");
    if (raw->bytes.size() > kMaxRecordingChunk) return (void)invoke.resolver.reject("too_large");
    const auto id = recording_id_of(raw->header(kRecordingHeader));
    if (!id) return (void)invoke.resolver.reject("unknown_recording");
    // The bytes are moved, not copied, so raw is not to be read after this.
    blocking([recordings, label = invoke.window_label, id = *id, bytes = std::move(raw->bytes),
              resolver = invoke.resolver] {
      auto written = recordings->write(label, id, bytes.data(), bytes.size());
      if (!written.ok()) return (void)resolver.reject(written.error());
      resolver.resolve(nullptr);
    });
  });
  // Both commands run the same body; the flag alone decides whether the file is deleted after
  // closing.
  for (const bool discard : {false, true}) {
    (void)dispatcher.set_body(discard ? "recording_discard" : "recording_close",
                              [recordings, blocking, discard](Invoke invoke) {
                                if (!is_console_window(invoke.window_label)) return (void)invoke.resolver.reject("window");
                                const auto id = id_argument(invoke);
                                if (!id) return;
                                blocking([recordings, label = invoke.window_label, id = *id, discard,
                                          resolver = invoke.resolver] {
                                  auto closed = recordings->close(label, id, discard);
                                  if (!closed.ok()) return (void)resolver.reject(closed.error());
                                  resolver.resolve(nullptr);
                                });
                              });
  }
}

}  // namespace vq::app::shell
