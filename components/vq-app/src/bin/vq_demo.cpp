// The main job for now: resolves this build's configuration, then sends a
// greeting envelope through the codec and back, and prints both sides.
#include <cstdio>
#include <string>

#include "vq-app/config.hpp"
#include "vq-proto/constants.hpp"
#include "vq-proto/envelope_codec.hpp"

namespace sig = ::velmarquin::signal::v1;

// The exit status speaks for the codec alone: 0 when the decoded envelope equals the encoded one,
// 1 when decoding fails or they differ. A configuration that cannot be resolved is printed and the
// round trip still runs.
int main() {
  auto config = vq::app::load_app_config();
  if (config.ok()) {
    std::printf("configuration: api %s, signalling %s, %zu trusted key(s)\n", config->api_url.c_str(),
                config->signal_url.c_str(), config->grant_keys.size());
    // The id is printed, not the key itself.
    for (const auto& key : config->grant_keys) std::printf("  trusted key %s\n", key.key_id.c_str());
  } else {
    std::printf("configuration: %s\n", config.error().describe().c_str());
  }

  sig::Envelope hello_env;
  hello_env.seq = 1;
  auto& hello = hello_env.set_hello();
  hello.protocol_version = ::velmarquin::common::v1::ProtocolVersion{vq::constants::kProtocolMajor,
                                                                     vq::constants::kProtocolMinor};
  hello.client_kind = sig::ClientKind::CLIENT_KIND_AGENT;
  hello.client_version = std::string(vq::constants::kAppClientVersion);

  const auto bytes = sig::encode_envelope(hello_env);
  std::printf("encoded Hello envelope, %zu bytes:", bytes.size());
  for (auto b : bytes) std::printf(" %02X", b);
  std::printf("\n");

  auto decoded = sig::decode_envelope(bytes);
  // The second test catches an envelope that decodes but carries something other than a Hello; the
  // dereference below depends on it.
  if (!decoded.ok() || decoded->hello() == nullptr) {
    std::printf("decoding failed\n");
    return 1;
  }
  const auto& back = *decoded->hello();
  // A client kind without a known name gives no value here and is printed as "unnamed".
  auto kind = back.client_kind.known();
  std::printf("decoded: seq %llu, Hello protocol %u.%u, client kind %s, client version \"%s\"\n",
              static_cast<unsigned long long>(decoded->seq), back.protocol_version->major,
              back.protocol_version->minor,
              kind ? std::string(sig::client_kind_name(*kind)).c_str() : "unnamed",
              back.client_version.c_str());
  // Compares the whole envelopes, so a difference in a field not printed above counts too.
  return decoded.value() == hello_env ? 0 : 1;
}
