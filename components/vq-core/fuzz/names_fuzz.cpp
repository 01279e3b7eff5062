// Feeds untrusted bytes to the cleaning of offered file names and of the names shown to the
// person, and checks what each promises of its result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vq-core/display_text.hpp"
#include "vq-core/receive_folder.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::size_t scalars(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto file = vq::core::clean_file_name(bytes);
  require(!file.empty() && file.front() != '.' && file.back() != '.');
  require(file.find('/') == std::string_view::npos && file.find('\\') == std::string_view::npos);
  require(file.find('\0') == std::string_view::npos);
  require(file.size() <= vq::core::kMaxCleanNameBytes && scalars(file) <= vq::core::kMaxCleanNameChars);
  require(!file.ends_with(".vqpart"));
  require(vq::core::clean_file_name(file) == file);
  (void)vq::core::split_file_extension(file);
  (void)vq::core::is_program_name(file);

  const auto shown = vq::core::display_name(bytes);
  require(scalars(shown) <= vq::core::kDisplayNameChars);
  require(vq::core::display_name(shown) == shown);
  return 0;
}
