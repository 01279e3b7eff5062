// Received files in the reach agent's sessions: saved only while the gate says files are saved
// (the person asked, or saved without asking) and somebody may send them, both when a file is
// started and when it is finished; a file the gate stopped allowing meanwhile leaves nothing.
#include "session_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace vq::reach {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    char tmpl[] = "/tmp/vq-reach-folder-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    return out;
  }
};

void set_gate(helper::HelperHost& host, std::int32_t saving, std::vector<std::string> senders) {
  helper::GateState gate;
  gate.session_id = "s1";
  gate.viewers = senders;
  gate.file_senders = std::move(senders);
  gate.file_saving = saving;
  host.gate().store(std::move(gate), helper::Clock::now());
}

TEST(SessionFolder, SavesOnlyWhileTheGateSaysFilesAreSaved) {
  struct Case {
    std::int32_t saving;
    bool sender;
    bool saved;
  };
  const Case cases[] = {{0, true, false}, {1, true, true}, {2, true, true}, {3, true, false}, {2, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "saving " << c.saving << (c.sender ? " with" : " without") << " a sender");
    Folder folder;
    auto host = std::make_shared<helper::HelperHost>();
    set_gate(*host, c.saving, c.sender ? std::vector<std::string>{"tech-1"} : std::vector<std::string>{});
    SessionFolder files(host, std::make_unique<core::LocalReceiveFolder>(folder.path));
    auto part = files.create_part_file("note.txt", 3);
    ASSERT_EQ(part.ok(), c.saved);
    if (!c.saved) {
      EXPECT_TRUE(folder.names().empty());
      continue;
    }
    const std::uint8_t bytes[] = {'a', 'b', 'c'};
    ASSERT_TRUE((*part)->write(bytes).ok());
    auto saved = (*part)->publish();
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(*saved, "note.txt");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"note.txt"});
  }
}

TEST(SessionFolder, AFileNoLongerAllowedAtItsEndLeavesNothing) {
  Folder folder;
  auto host = std::make_shared<helper::HelperHost>();
  set_gate(*host, 2, {"tech-1"});
  SessionFolder files(host, std::make_unique<core::LocalReceiveFolder>(folder.path));
  auto part = files.create_part_file("note.txt", 3);
  ASSERT_TRUE(part.ok());
  const std::uint8_t bytes[] = {'a', 'b', 'c'};
  ASSERT_TRUE((*part)->write(bytes).ok());
  set_gate(*host, 2, {});  // the sender's grant went
  EXPECT_FALSE((*part)->publish().ok());
  EXPECT_TRUE(folder.names().empty());
}

}  // namespace
}  // namespace vq::reach
