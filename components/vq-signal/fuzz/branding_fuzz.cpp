// Feeds untrusted bytes to what reads the server's branding: the JSON branding
// object, the logo image checks, the display-text rule and the base64 reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vq-signal/branding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)vq::signal::png_logo_acceptable(bytes);
  (void)vq::signal::jpeg_logo_acceptable(bytes);
  (void)vq::signal::is_safe_display_text(bytes, 40);
  (void)vq::signal::decode_base64_strict(bytes);
  (void)vq::signal::accent_text_for(bytes);
  const auto json = nlohmann::ordered_json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!json.is_discarded()) (void)vq::signal::parse_branding(json);
  return 0;
}
