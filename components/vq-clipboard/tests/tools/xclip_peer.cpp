// Another X client for the browser tests, on the display DISPLAY names. Reads JSON lines and
// answers each with one:
//   {"cmd":"copy","items":{"<target>":{"text":"..."}|{"file":"<path>"}},"incrAbove":N}
//       takes CLIPBOARD with those items        -> {"type":"copied","owning":bool}
//   {"cmd":"paste","target":"<target>","out":"<path>"?}
//       pastes; the data goes to the file, or inline as "text" without one
//       -> {"type":"pasted","ok","dataType","size","inPieces","text"?}
//   {"cmd":"targets"}                        -> {"type":"targets","targets":[...]}
//   {"cmd":"status"}  -> {"type":"status","owning","served","servedInPieces"}
//   {"cmd":"release"} gives the selection up -> {"type":"released"}
// Starts with {"type":"ready"}; ends at the end of its input.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "x_peer.hpp"

using nlohmann::json;
namespace peer = vq::clipboard::testing;

namespace {

void say(const json& line) {
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

peer::Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return peer::Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main() {
  const char* display = std::getenv("DISPLAY");
  if (!display) {
    say({{"type", "error"}, {"message", "DISPLAY is not set"}});
    return 1;
  }
  std::unique_ptr<peer::PeerOwner> owner;
  say({{"type", "ready"}});
  std::string line;
  while (std::getline(std::cin, line)) {
    auto m = json::parse(line, nullptr, false);
    if (!m.is_object()) {
      say({{"type", "error"}, {"message", "not a JSON object"}});
      continue;
    }
    const std::string cmd = m.value("cmd", "");
    if (cmd == "copy") {
      std::map<std::string, peer::Bytes> items;
      for (auto& [target, item] : m["items"].items()) {
        if (item.contains("text")) {
          const std::string t = item["text"].get<std::string>();
          items[target] = peer::Bytes(t.begin(), t.end());
        } else {
          items[target] = file_bytes(item.value("file", ""));
        }
      }
      owner.reset();
      owner = std::make_unique<peer::PeerOwner>(display, std::move(items), m.value("incrAbove", std::size_t(256 * 1024)));
      say({{"type", "copied"}, {"owning", owner->owning()}});
    } else if (cmd == "paste") {
      auto p = peer::paste(display, m.value("target", "UTF8_STRING"), std::chrono::milliseconds(m.value("waitMs", 5000)));
      json answer{{"type", "pasted"}, {"ok", p.ok}, {"dataType", p.type}, {"size", p.data.size()}, {"inPieces", p.in_pieces}};
      if (m.contains("out")) {
        std::ofstream out(m["out"].get<std::string>(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(p.data.data()), std::streamsize(p.data.size()));
      } else {
        answer["text"] = std::string(p.data.begin(), p.data.end());
      }
      say(answer);
    } else if (cmd == "targets") {
      say({{"type", "targets"}, {"targets", peer::paste_targets(display)}});
    } else if (cmd == "status") {
      say({{"type", "status"},
           {"owning", owner && owner->owning()},
           {"served", owner ? owner->served() : 0},
           {"servedInPieces", owner ? owner->served_in_pieces() : 0}});
    } else if (cmd == "release") {
      owner.reset();
      say({{"type", "released"}});
    } else {
      say({{"type", "error"}, {"message", "unknown command " + cmd}});
    }
  }
  return 0;
}
