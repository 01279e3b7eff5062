/*
 * Stores and checks a small text file naming the server and organization being served.
 * serving_text() builds three lines: a fixed tag, the hash tag of the API address, and the
 * organization id. write_serving_value() replaces the file in one step, and read_serving_value()
 * returns the text only from a small regular file of the expected owner. Its result, absent or
 * not, goes to parse_serving_value(), which answers whether it fits the given server and
 * organization.
 */
#include "vq-os/serving_value.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vq-os/server_tag.hpp"

namespace vq::os {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

std::string_view trim(std::string_view s) {
  // The range from tab to carriage return also covers newline, vertical tab and form feed.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool organization_id_form(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string serving_text(std::string_view api_url, std::string_view organization_id) {
  std::string out(kServingTag);
  out += '\n';
  out += reach_object_suffix(api_url);
  out += '\n';
  out += organization_id;
  return out;
}

Result<void, std::error_code> write_serving_value(const fs::path& file, std::string_view text) {
  const fs::path folder = file.parent_path();
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return err(last_error());
  const fs::path temporary = fs::path(file).concat(".new");
  // A leftover from an interrupted write would make the O_EXCL open below fail.
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return err(last_error());
  // The umask may have narrowed the mode given to open(); this sets it exactly.
  bool ok = fchmod(fd, 0644) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the final name does not come to stand for content that never
  // reached the disk.
  ok = ok && fsync(fd) == 0;
  // Kept now because close() may overwrite errno.
  const auto write_error = last_error();
  close(fd);
  if (!ok || rename(temporary.c_str(), file.c_str()) != 0) {
    const auto e = ok ? last_error() : write_error;
    unlink(temporary.c_str());
    return err(e);
  }
  return {};
}

Result<void, std::error_code> clear_serving_value(const fs::path& file) {
  // A file that is already gone counts as cleared.
  if (unlink(file.c_str()) != 0 && errno != ENOENT) return err(last_error());
  return {};
}

std::optional<std::string> read_serving_value(const fs::path& file, uid_t owner) {
  // O_NOFOLLOW refuses a link as the last part of the path; O_NONBLOCK keeps the open from hanging
  // on a FIFO, which the type check then turns away.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner && st.st_size <= 255) {
    // One byte more than the reported size: a file of 255 bytes that has grown since fstat()
    // yields 256 and is refused.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = read(fd, text.data(), text.size());
    if (n >= 0 && static_cast<std::size_t>(n) <= 255) {
      text.resize(static_cast<std::size_t>(n));
      out = std::move(text);
    }
  }
  close(fd);
  return out;
}

bool parse_serving_value(const std::optional<std::string>& text, std::string_view api_url,
                         const std::optional<std::string>& organization_id) {
  if (!text) return false;
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  // A final newline adds no line: "a\nb\nc" and "a\nb\nc\n" both give three, while a further blank
  // line makes four and is refused.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() != 3 || lines[0] != kServingTag) return false;
  const auto tag = trim(lines[1]);
  if (tag.size() != 16) return false;
  for (char c : tag)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  const auto org = trim(lines[2]);
  if (!organization_id_form(org)) return false;
  if (tag != reach_object_suffix(api_url)) return false;
  // Without an organization id to compare, a well-formed one in the file is enough. Otherwise the
  // two must match, ASCII case aside.
  if (organization_id) {
    if (organization_id->size() != org.size()) return false;
    for (std::size_t i = 0; i < org.size(); ++i)
      if (ascii_lower((*organization_id)[i]) != ascii_lower(org[i])) return false;
  }
  return true;
}

}  // namespace vq::os
