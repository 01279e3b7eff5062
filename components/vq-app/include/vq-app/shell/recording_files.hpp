// Recording files of the console's session viewer inside the desktop app: the folder the
// technician chose once ("recordings.json" in the app's configuration folder), the open
// recording files of the whole app, and what becomes of a window's recordings when it closes.
// The page hands over the recorder's chunks; the app writes them into the folder.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vq-app/shell/dispatcher.hpp"
#include "vq-core/result.hpp"

namespace vq::app::shell {

inline constexpr std::size_t kMaxRecordingChunk = 16 * 1024 * 1024;
inline constexpr std::string_view kRecordingHeader = "vq-recording";
inline constexpr std::string_view kRecordingsFile = "recordings.json";

// The app's configuration folder: $XDG_CONFIG_HOME (or ~/.config)/velmarquin; nothing without a home.
std::optional<std::filesystem::path> app_config_folder();

// The saved folder of "recordings.json" in `config`: only a non-empty text counts.
std::optional<std::string> read_recordings_folder(const std::filesystem::path& config);
// Writes {"folder": text or null} whole (".new" beside it, flushed, renamed over).
bool save_recordings_folder(const std::filesystem::path& config, std::optional<std::string_view> folder);

// "Velmarquin session YYYY-MM-DD HH-MM[ (n)].ext" for n = 1 to 99.
std::string recording_file_name(const std::tm& local, unsigned n, std::string_view extension);
// The id of "vq-recording": decimal, an optional leading "+", visible ASCII or tab only.
std::optional<std::uint64_t> recording_id_of(std::optional<std::string_view> header);

struct RecordingHandle {
  std::uint64_t id = 0;
  std::string name;
};

// The table of open recording files, shared by all windows. Each entry belongs to the window
// that created it.
class OpenRecordings {
 public:
  // Errors are the texts the page sees ("no_folder", "bad_extension", "io", ...).
  vq::Result<RecordingHandle, std::string> create(const std::string& label, const std::filesystem::path& folder,
                                                  const std::tm& local, std::string_view extension);
  vq::Result<void, std::string> write(const std::string& label, std::uint64_t id, const std::uint8_t* data,
                                      std::size_t size);
  // Closes the file and keeps it (discard: deletes it).
  vq::Result<void, std::string> close(const std::string& label, std::uint64_t id, bool discard);
  // A closing window's recordings: flushed and kept when they received bytes, deleted when not.
  // Returns how many there were.
  std::size_t finish_window(const std::string& label);

 private:
  struct Open {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;  // none once closed
    int fd = -1;
    std::uint64_t bytes = 0;
  };
  std::shared_ptr<Open> find(const std::string& label, std::uint64_t id);
  std::shared_ptr<Open> take(const std::string& label, std::uint64_t id);

  std::mutex mutex_;
  std::uint64_t counter_ = 0;
  std::map<std::pair<std::uint64_t, std::string>, std::shared_ptr<Open>> open_;
};

struct RecordingServices {
  std::function<std::optional<std::filesystem::path>()> config_folder = app_config_folder;
  // The native folder picker owned by the window (label); nothing when cancelled or not shown.
  std::function<std::optional<std::string>(std::string_view owner)> pick_folder;
  std::function<void(std::function<void()>)> spawn_blocking;
  std::function<std::tm()> local_now;
};

void install_recording_commands(CommandDispatcher& dispatcher, std::shared_ptr<OpenRecordings> recordings,
                                RecordingServices services);

}  // namespace vq::app::shell
