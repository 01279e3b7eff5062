// A test front of the self-updater: one start-up and one cycle with this build's settings
// (VQ_UPDATE_URL and VQ_UPDATE_KEY in development builds), then apply_update's work when an
// update was staged. It prints one line per step:
//   cycle <how the cycle ended>
//   update-ready <version>
//   apply <nothing_staged|unreadable|mismatch|not_started|started|busy>
// --swap-before-apply <file> replaces the staged file before apply_update runs;
// --swap-after-check <file> replaces it between apply_update's check and the start.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "vq-app/shell/self_updater.hpp"
#include "vq-app/shell/update_commands.hpp"

namespace fs = std::filesystem;
using namespace vq::app::shell;

namespace {

const char* name_of(CycleEnd end) {
  static const char* const kNames[] = {"no_manifest", "bad_manifest", "unknown_key", "bad_signature",
                                       "refused",     "up_to_date",   "held_back",   "bad_artifact",
                                       "download_failed", "digest_mismatch", "write_failed", "staged"};
  return kNames[static_cast<int>(end)];
}

const char* name_of(ApplyResult r) {
  static const char* const kNames[] = {"nothing_staged", "unreadable", "mismatch", "not_started", "started", "busy"};
  return kNames[static_cast<int>(r)];
}

void swap_in(const fs::path& replacement, const fs::path& staged) {
  const fs::path next = fs::path(staged).concat(".swap");
  fs::copy_file(replacement, next, fs::copy_options::overwrite_existing);
  fs::rename(next, staged);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vq-update-check <data folder> [--swap-before-apply <file>] [--swap-after-check <file>]\n");
    return 2;
  }
  const fs::path data = argv[1];
  fs::path before, after;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--swap-before-apply") == 0) before = argv[i + 1];
    if (std::strcmp(argv[i], "--swap-after-check") == 0) after = argv[i + 1];
  }
  auto settings = this_build_updater_settings(data);
  if (!settings) {
    std::fprintf(stderr, "vq-update-check: no updater settings\n");
    return 1;
  }
  StagedUpdateSlot slot;
  Updater updater(std::move(*settings), network_updater_ports([](const std::string& version) {
                    std::printf("update-ready %s\n", version.c_str());
                  }),
                  slot);
  updater.start_up();
  std::printf("cycle %s\n", name_of(updater.run_cycle()));
  if (const auto staged = slot.copy(); staged && !before.empty()) swap_in(before, staged->installer);
  UpdateLaunch launch;
  if (!after.empty()) launch.after_check = [after](const StagedUpdate& s) { swap_in(after, s.installer); };
  std::printf("apply %s\n", name_of(apply_staged_update(slot, launch)));
  return 0;
}
