// The support window's file commands with a fake Open dialog and a file-engine channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "vq-app/shell/file_commands.hpp"
#include "vq-customer/app_state.hpp"

namespace vq::app::shell {
namespace {

namespace fc = engine::file_command;

struct NoSink : customer::ViewSink {
  void emit_view(const customer::View&) override {}
};

struct Answer {
  bool ok = false;
  nlohmann::json value;
  bool operator==(const Answer&) const = default;
};

class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("vq-file-commands-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    app_ = std::make_shared<customer::AppState>(std::make_shared<NoSink>());
    auto [tx, rx] = transport::unbounded_channel<engine::FileCommand>();
    app_->set_file_commands(std::move(tx));
    engine_ = std::move(rx);
    FileCommandServices s;
    s.state = [this] { return app_; };
    s.pick_file = [this](std::string_view owner) -> std::optional<std::filesystem::path> {
      owners_.emplace_back(owner);
      if (pick_throws_) throw std::runtime_error("dialog");
      return picked_;
    };
    s.watch_pick = [this] {
      ++watches_;
      return [this] { return pick_refusal_; };
    };
    s.receive_folder = [this] { return receive_; };
    s.open_folder = [this](const std::filesystem::path& p) {
      opened_.push_back(p);
      return open_works_;
    };
    s.spawn_blocking = [](std::function<void()> work) { work(); };
    install_file_commands(dispatcher_, std::move(s));
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  Answer call(std::string command, std::string payload, std::string window = "main") {
    std::optional<Answer> answer;
    Resolver resolver([&](bool ok, nlohmann::json v) { answer = Answer{ok, std::move(v)}; });
    EXPECT_TRUE(dispatcher_.dispatch_command(Invoke{command, std::move(payload), std::move(window), resolver}));
    EXPECT_TRUE(answer) << command << " was not answered";
    return answer.value_or(Answer{});
  }
  std::optional<engine::FileCommand> sent() { return engine_.try_recv(); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto p = folder_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  std::filesystem::path folder_;
  std::shared_ptr<customer::AppState> app_;
  transport::Receiver<engine::FileCommand> engine_;
  CommandDispatcher dispatcher_{[](std::function<void()> job) { job(); }};
  std::optional<std::filesystem::path> picked_;
  bool pick_throws_ = false;
  std::optional<std::string> pick_refusal_;
  int watches_ = 0;  // Open dialogs watched
  std::vector<std::string> owners_;
  std::optional<std::filesystem::path> receive_;
  std::vector<std::filesystem::path> opened_;
  bool open_works_ = true;
};

const Answer kNull{true, nullptr};
const Answer kRefused{false, nullptr};

TEST_F(FileCommands, AnswerAndCancelHandTheKeyToTheEngine) {
  EXPECT_EQ(call("file_answer", R"({"key":"t1","save":true})"), kNull);
  auto a = sent();
  ASSERT_TRUE(a && std::holds_alternative<fc::Answer>(*a));
  EXPECT_EQ(std::get<fc::Answer>(*a).key, "t1");
  EXPECT_TRUE(std::get<fc::Answer>(*a).save);
  EXPECT_EQ(call("file_cancel", R"({"key":"t2"})"), kNull);
  auto c = sent();
  ASSERT_TRUE(c && std::holds_alternative<fc::CancelTransfer>(*c));
  EXPECT_EQ(std::get<fc::CancelTransfer>(*c).key, "t2");

  // Argument errors reject with the command layer's text before anything is sent.
  for (auto [command, payload] : std::vector<std::pair<std::string, std::string>>{
           {"file_answer", R"({"key":"t1"})"}, {"file_answer", R"({"key":1,"save":true})"},
           {"file_cancel", R"({})"}, {"file_send", R"({"to":5})"}}) {
    const auto answer = call(command, payload);
    EXPECT_FALSE(answer.ok) << command << payload;
    EXPECT_TRUE(answer.value.is_string()) << command << payload;
  }
  EXPECT_FALSE(sent());

  // Outside a session (no file engine) the commands still resolve and nothing happens.
  app_->set_file_commands(std::nullopt);
  EXPECT_EQ(call("file_answer", R"({"key":"t1","save":false})"), kNull);
  EXPECT_EQ(call("file_cancel", R"({"key":"t1"})"), kNull);
}

TEST_F(FileCommands, SendOffersThePickedFile) {
  // A name outside the Basic Multilingual Plane arrives unchanged; one that is not UTF-8 with
  // U+FFFD in place of the bad byte.
  picked_ = write("report \xF0\x9F\x93\x84.txt", "twelve bytes");
  EXPECT_EQ(call("file_send", R"({"to":"tech-1"})"), kNull);
  EXPECT_EQ(owners_, std::vector<std::string>{"main"});
  auto s = sent();
  ASSERT_TRUE(s && std::holds_alternative<fc::SendFile>(*s));
  auto& send = std::get<fc::SendFile>(*s);
  EXPECT_EQ(send.to, "tech-1");
  EXPECT_EQ(send.name, "report \xF0\x9F\x93\x84.txt");
  EXPECT_EQ(send.size, 12u);
  std::uint8_t buffer[32];
  EXPECT_EQ(send.reader->read(buffer), 12u);

  picked_ = write("bad\xFFname", "x");
  EXPECT_EQ(call("file_send", R"({"to":"tech-1"})"), kNull);
  s = sent();
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<fc::SendFile>(*s).name, "bad\xEF\xBF\xBDname");
  EXPECT_EQ(offered_file_name("/"), "");
  EXPECT_EQ(offered_file_name("/a/\xED\xA0\x80x"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx");  // a surrogate

  // A file another program holds open for writing is read all the same.
  const auto held = write("held.bin", "abc");
  std::ofstream writer(held, std::ios::app);
  picked_ = held;
  EXPECT_EQ(call("file_send", R"({"to":"tech-1"})"), kNull);
  EXPECT_TRUE(sent());
}

TEST_F(FileCommands, SendCancelledFailedOrFromAnotherWindow) {
  picked_.reset();  // cancelled
  EXPECT_EQ(call("file_send", R"({"to":"tech-1"})"), kNull);
  picked_ = folder_ / "missing.txt";  // cannot be opened
  EXPECT_EQ(call("file_send", R"({"to":"tech-1"})"), kRefused);
  picked_ = folder_;  // a folder is no file to send
  EXPECT_EQ(call("file_send", R"({"to":"tech-1"})"), kRefused);
  pick_throws_ = true;  // the dialog's task failed
  EXPECT_EQ(call("file_send", R"({"to":"tech-1"})"), kRefused);
  pick_throws_ = false;
  owners_.clear();
  picked_ = write("a.txt", "a");
  EXPECT_EQ(call("file_send", R"({"to":"tech-1"})", "indicator"), kRefused);
  EXPECT_TRUE(owners_.empty()) << "the dialog opened for another window";
  EXPECT_FALSE(sent());
}

// The dialog closed while the technician's input was in play: the press on Open may have been
// theirs, so the file stays here and the page is told why; once they are still, it goes.
TEST_F(FileCommands, APickTheTechnicianMayHaveMadeIsNotSent) {
  picked_ = write("secrets.txt", "the person's own");
  pick_refusal_ = "refused: the technician's input";
  EXPECT_EQ(call("file_send", R"({"to":"tech-1"})"), (Answer{false, "refused: the technician's input"}));
  EXPECT_EQ(owners_, std::vector<std::string>{"main"}) << "the dialog was shown";
  EXPECT_EQ(watches_, 1) << "the dialog was watched from its opening";
  EXPECT_FALSE(sent());
  pick_refusal_.reset();
  EXPECT_EQ(call("file_send", R"({"to":"tech-1"})"), kNull);
  EXPECT_TRUE(sent());
}

TEST_F(FileCommands, OpenFolderCreatesItAndHandsItOver) {
  receive_ = folder_ / "Downloads" / "Velmarquin";
  EXPECT_EQ(call("file_open_folder", "{}"), kNull);
  EXPECT_TRUE(std::filesystem::is_directory(*receive_));
  EXPECT_EQ(opened_, std::vector<std::filesystem::path>{*receive_});
  open_works_ = false;
  EXPECT_EQ(call("file_open_folder", "{}"), kRefused);
  receive_.reset();
  EXPECT_EQ(call("file_open_folder", "{}"), kRefused);
  // A file where the folder should be: it cannot be made.
  receive_ = write("blocked", "x") / "Velmarquin";
  open_works_ = true;
  opened_.clear();
  EXPECT_EQ(call("file_open_folder", "{}"), kRefused);
  EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace vq::app::shell
