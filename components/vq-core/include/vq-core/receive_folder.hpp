// Received-file storage: files that a technician sends and the person accepts are written into
// the receive folder ("Velmarquin" in the user's download folder). A file is written to a part
// file with a random hidden name, created new and preallocated to the offered size; at the end it
// becomes the finished file under the offered name, or a numbered variant when that name is
// taken, marked as coming from another computer. Nothing that exists is ever overwritten.
//
// Also the file-name rules that apply to every offered and every sent name: cleaning a name into
// a safe file name (safe on Windows peers too), splitting off its extension, and telling whether
// a name is a program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vq-core/result.hpp"

namespace vq::core {

// The folder inside the download folder.
inline constexpr std::string_view kReceiveFolderName = "Velmarquin";
// Part files: "." + 16 lower-case hexadecimal digits + ".vqpart".
inline constexpr std::string_view kPartFileSuffix = ".vqpart";
// Part files whose last write is this old are removed by the next create_part_file.
inline constexpr std::chrono::hours kPartFileMaxAge{24};
// The mark of a finished file: an extended attribute naming where it came from. Volumes without
// user extended attributes get no mark.
inline constexpr std::string_view kOriginAttribute = "user.xdg.origin.url";
inline constexpr std::string_view kOriginValue = "velmarquin:remote-session";
// Numbered variants "name (1).ext" to "name (999).ext".
inline constexpr unsigned kMaxNameNumber = 999;
// Longest cleaned name in characters (Unicode scalar values), and in UTF-8 bytes: a numbered
// variant (6 bytes more at most) must still fit a Linux file name (255 bytes).
inline constexpr std::size_t kMaxCleanNameChars = 200;
inline constexpr std::size_t kMaxCleanNameBytes = 249;

// Why a part file could not be made.
struct PartFileError {
  // no_console_user: the folder belongs to whoever uses the computer's screen, and nobody does
  // (a receive folder written through the service).
  enum class Kind : std::uint8_t { no_space, io, no_console_user };
  Kind kind = Kind::io;
  int system_error = 0;  // errno, 0 when `text` says it
  std::string text;
  std::string describe() const;
  bool no_space() const { return kind == Kind::no_space; }
  bool no_console_user() const { return kind == Kind::no_console_user; }
};

// One file being received. Owned by the transfer that writes it. `publish` and `discard` finish
// it; afterwards every operation fails with "closed". An object dropped unfinished removes its
// part file, so that a transfer that ends any other way leaves nothing behind.
class PartFile {
 public:
  virtual ~PartFile() = default;
  // Appends all bytes; an error text on failure, after which the file can no longer be published.
  virtual Result<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
  // Flushes the file to disk and gives it its finished name; the name it was saved under. On
  // failure the part file is removed and nothing is left under any name.
  virtual Result<std::string, std::string> publish() = 0;
  // Removes the part file.
  virtual void discard() = 0;
};

class ReceiveFolder {
 public:
  virtual ~ReceiveFolder() = default;
  // A new part file for a file of `size` bytes to be saved as `name` (a cleaned name).
  virtual Result<std::unique_ptr<PartFile>, PartFileError> create_part_file(std::string_view name,
                                                                            std::uint64_t size) = 0;
};

// The desktop app's receive folder: a folder of this computer, created on the first part file.
class LocalReceiveFolder final : public ReceiveFolder {
 public:
  explicit LocalReceiveFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }
  Result<std::unique_ptr<PartFile>, PartFileError> create_part_file(std::string_view name,
                                                                    std::uint64_t size) override;

 private:
  std::filesystem::path folder_;
};

// A part file in the folder open as `folder` (a directory descriptor that stays the caller's),
// with the rules above: every name is reached from that descriptor, so nothing outside the
// folder is touched and no link in it is followed.
Result<std::unique_ptr<PartFile>, PartFileError> create_part_file_at(int folder, std::string_view name,
                                                                     std::uint64_t size);

// The receive folder: "Velmarquin" in the download folder that xdg-user-dirs names
// (XDG_DOWNLOAD_DIR in $XDG_CONFIG_HOME/user-dirs.dirs), else in ~/Downloads; none without a
// home folder. Nothing is created.
std::optional<std::filesystem::path> get_receive_folder();

// The download folder of a user-dirs.dirs text: its XDG_DOWNLOAD_DIR line ("$HOME/..." or an
// absolute path, in double quotes, backslash escapes), or none.
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view text,
                                                                 const std::filesystem::path& home);

// `stem (n).extension`, or `stem (n)` without an extension, if nothing exists under that name in
// the folder (a failed look counts as nothing); else none.
std::optional<std::string> try_numbered_name(const std::filesystem::path& folder, std::string_view stem,
                                             std::string_view extension, unsigned n);

// A safe file name, never empty: only what follows the last "/" or "\", control, format and
// invisible characters dropped, the characters Windows refuses replaced by "_", runs of spaces
// made one, leading spaces and trailing dots and spaces removed ("file" when nothing is left), a
// "_" before a reserved device name, and at most 200 characters and 249 UTF-8 bytes, the
// extension kept. Never ".", ".." or anything with "/" or NUL. Text that is not valid UTF-8 has
// each bad byte replaced by U+FFFD first.
std::string clean_file_name(std::string_view name);

// At the last "." unless it is the first character: (stem, extension without the dot);
// otherwise (name, "").
std::pair<std::string, std::string> split_file_extension(std::string_view name);

// Whether the text after the last "." (a leading dot counts) is a program's extension, ASCII
// letters compared without regard to case: those of Windows and what runs on Linux.
bool is_program_name(std::string_view name);

}  // namespace vq::core
