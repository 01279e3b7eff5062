// Recording files: the remembered folder, names, the open-recordings table and its commands,
// and a closing window's recordings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "runtime_folder.hpp"
#include "vq-app/shell/recording_files.hpp"

namespace vq::app::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Window labels: the prefix and a UUID, as the commands expect of a session window. The two differ
// in one digit, so a table that mixed up owners would show in the tests below.
constexpr const char* kSession = "session-0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOther = "session-1f8fad5b-d9cb-469f-a165-70867728950e";

// Calendar numbers in, std::tm out: its years count from 1900 and its months from 0, so March 2026
// is stored as 126 and 2. The seconds are fixed at 59 so that a file name which rounded the minute
// up would fail.
std::tm at(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 59;
  return t;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RecordingsFolder, OnlyANonEmptyTextCounts) {
  testing::RuntimeFolder home;
  const fs::path config = fs::path(home.path()) / "velmarquin";
  EXPECT_EQ(read_recordings_folder(config), std::nullopt);  // no file
  fs::create_directories(config);
  // One text for each way of having no folder: key absent, null, empty text, a number, broken
  // JSON, and valid JSON that is not an object. They all read as nullopt, the same as a missing
  // file.
  for (const char* text : {"{}", R"({"folder":null})", R"({"folder":""})", R"({"folder":3})", "not json", "[]"}) {
    std::ofstream(config / "recordings.json") << text;
    EXPECT_EQ(read_recordings_folder(config), std::nullopt) << text;
  }
  ASSERT_TRUE(save_recordings_folder(config, "/tmp/rec"));
  EXPECT_EQ(contents(config / "recordings.json"), R"({"folder":"/tmp/rec"})");
  EXPECT_EQ(read_recordings_folder(config), "/tmp/rec");
  ASSERT_TRUE(save_recordings_folder(config, std::nullopt));
  EXPECT_EQ(contents(config / "recordings.json"), R"({"folder":null})");
  // Saving goes through a sibling file ending in .new; after a finished save nothing of it may
  // remain.
  EXPECT_FALSE(fs::exists(config / "recordings.json.new"));
}

TEST(RecordingNames, DateTimeAndNumber) {
  // Number 1 adds no suffix; from 2 on the number follows in brackets. Month, day, hour and minute
  // are padded to two digits, and the time has a dash where a colon would be.
  EXPECT_EQ(recording_file_name(at(2026, 3, 7, 9, 5), 1, "webm"), "Velmarquin session 2026-03-07 09-05.webm");
  EXPECT_EQ(recording_file_name(at(2026, 12, 31, 23, 59), 2, "mp4"), "Velmarquin session 2026-12-31 23-59 (2).mp4");
  EXPECT_EQ(recording_file_name(at(2026, 12, 31, 23, 59), 99, "mp4"), "Velmarquin session 2026-12-31 23-59 (99).mp4");
}

TEST(RecordingIds, HeaderValues) {
  EXPECT_EQ(recording_id_of("7"), 7u);
  // One leading plus is accepted, and the largest 64-bit value still fits. One more than that
  // overflows and gives nullopt instead of wrapping to 0; a blank or control character beside the
  // digits is refused too.
  EXPECT_EQ(recording_id_of("+7"), 7u);
  EXPECT_EQ(recording_id_of("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"-7", "7a", "", "+", "18446744073709551616", " 7", "7\x01"}) {
    EXPECT_EQ(recording_id_of(std::string_view(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(recording_id_of(std::nullopt), std::nullopt);
}

// Runs the recording commands through a real dispatcher and table, with the folder dialog, the
// config folder and the clock replaced. A test sets picked, calls choose() and then creates,
// writes and closes by command, reading each reply as an Answer.
class Recordings : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::path(home.path()) / "Recordings";
    config = fs::path(home.path()) / "config";
    fs::create_directories(folder);
    RecordingServices s;
    // The services capture this and read config and picked when a command runs, so a test can
    // change what the dialog returns between two calls.
    s.config_folder = [this] { return std::optional<fs::path>(config); };
    s.pick_folder = [this](std::string_view owner) {
      owners.emplace_back(owner);
      return picked;
    };
    // The clock stands still, so recordings made in one test compete for the same name and must be
    // told apart by number.
    s.local_now = [] { return at(2026, 12, 15, 4, 30); };
    install_recording_commands(dispatcher, table, std::move(s));
  }
  struct Answer {
    bool ok = false;
    // Stays in place when the resolver is not called, so a command that forgot to reply fails the
    // comparison instead of looking like a null answer.
    json value = "unanswered";
  };
  // Sends one command as the given window and returns its reply. The resolver writes into a local
  // by reference; that works because the dispatcher below runs its jobs at once, so the reply is
  // in before this returns.
  Answer call(std::string command, std::variant<std::string, RawBody> payload, std::string window = kSession) {
    Answer a;
    Resolver resolver([&](bool ok, json value) {
      a.ok = ok;
      a.value = std::move(value);
    });
    EXPECT_TRUE(dispatcher.dispatch_command(Invoke{std::move(command), std::move(payload), std::move(window), resolver}));
    return a;
  }
  Answer write(std::uint64_t id, std::string bytes, std::string window = kSession) {
    return write_header(std::to_string(id), std::move(bytes), std::move(window));
  }
  Answer write_header(std::string header, std::string bytes, std::string window = kSession) {
    // A chunk travels as a raw body, with the recording's id in a header beside it rather than in
    // JSON. write_header() takes the header as text so that malformed ids can be sent as well.
    RawBody raw{{bytes.begin(), bytes.end()}, {{"Vq-Recording", std::move(header)}}};
    return call("recording_write", std::move(raw), std::move(window));
  }
  std::uint64_t create(std::string window = kSession) {
    auto a = call("recording_create", std::string(R"({"extension":"webm"})"), std::move(window));
    EXPECT_TRUE(a.ok) << a.value;
    // Gives 0 when the reply has no id. The first recording gets 1, so 0 cannot be mistaken for
    // it.
    return a.value.value("id", std::uint64_t(0));
  }
  // Remembers a folder the way the app does, through the dialog command. picked keeps its value
  // afterwards, so a test that wants a cancelled dialog has to reset it.
  void choose(const fs::path& f) {
    picked = f.string();
    ASSERT_TRUE(call("recordings_folder_choose", std::string("{}")).ok);
  }

  // Declared first so that it is destroyed last: the dispatcher and the fixture's hold on the
  // table go before the folder is removed.
  testing::RuntimeFolder home;
  fs::path folder, config;
  std::optional<std::string> picked;
  std::vector<std::string> owners;
  std::shared_ptr<OpenRecordings> table = std::make_shared<OpenRecordings>();
  CommandDispatcher dispatcher{[](std::function<void()> job) { job(); }};
};

TEST_F(Recordings, FolderIsChosenRememberedAndForgotten) {
  // Nothing remembered and a cancelled dialog both answer null with success; neither counts as an
  // error.
  EXPECT_EQ(call("recordings_folder", std::string("{}")).value, nullptr);
  auto cancelled = call("recordings_folder_choose", std::string("{}"));
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, nullptr);
  choose(folder);
  EXPECT_EQ(owners.back(), kSession);
  // The folder belongs to the app, not to the window that chose it: the technician window reads it
  // too, while the main window is refused at the end.
  EXPECT_EQ(call("recordings_folder", std::string("{}"), "technician").value, folder.string());
  picked.reset();
  (void)call("recordings_folder_choose", std::string("{}"));  // cancelled: unchanged
  EXPECT_EQ(call("recordings_folder", std::string("{}")).value, folder.string());
  EXPECT_TRUE(call("recordings_folder_forget", std::string("{}")).ok);
  EXPECT_EQ(call("recordings_folder", std::string("{}")).value, nullptr);
  EXPECT_FALSE(call("recordings_folder", std::string("{}"), "main").ok);
}

// Recordings and the remembered folder are the person's alone, whatever the umask allows.
TEST_F(Recordings, FilesAreThePersonsAlone) {
  // With this umask a plainly created file would get 0644, so the 0600 expected below has to come
  // from the code itself. The old mask is put back because it applies to the whole process.
  const mode_t before = ::umask(0022);
  fs::create_directories(config);
  // A leftover temporary file that others can read: writing into it as it stands would keep its
  // 0644 and pass that on to the finished file.
  std::ofstream(config / (std::string(kRecordingsFile) + ".new")) << "left over";
  fs::permissions(config / (std::string(kRecordingsFile) + ".new"), fs::perms(0644));
  choose(folder);
  create();
  ::umask(before);
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(config / std::string(kRecordingsFile)), fs::perms::owner_read | fs::perms::owner_write);
  // Exactly one entry, so the iterator's first element on the next line is the recording.
  ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_EQ(mode(fs::directory_iterator(folder)->path()), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Recordings, CreateRefusals) {
  EXPECT_EQ(call("recording_create", std::string(R"({"extension":"webm"})")).value, "no_folder");
  choose(folder);
  EXPECT_EQ(call("recording_create", std::string(R"({"extension":"MP4"})")).value, "bad_extension");
  EXPECT_EQ(call("recording_create", std::string(R"({"extension":"webm"})"), "indicator").value, "window");
  // The right length and shape, but the last character is g, which is no hex digit: the label is
  // checked as a UUID and not just by its prefix.
  EXPECT_EQ(call("recording_create", std::string(R"({"extension":"webm"})"),
                 "session-0f8fad5b-d9cb-469f-a165-70867728950g").value, "window");
  // A remembered folder that has since disappeared is answered like no folder at all.
  fs::remove_all(folder);
  EXPECT_EQ(call("recording_create", std::string(R"({"extension":"webm"})")).value, "no_folder");
}

TEST_F(Recordings, NamesInOneMinuteAreNumberedAndNothingIsOverwritten) {
  choose(folder);
  EXPECT_EQ(create(), 1u);
  // Ids and name numbers are shared by the windows: another window's recording in the same minute
  // gets id 2 and the suffix (2).
  auto second = call("recording_create", std::string(R"({"extension":"webm"})"), kOther);
  EXPECT_EQ(second.value, (json{{"id", 2}, {"name", "Velmarquin session 2026-12-15 04-30 (2).webm"}}));
  // Names 1 and 2 are taken by the recordings above and 3 to 99 by these files. With all 99 used
  // the next create gives up with "io", adds no file and leaves the existing ones as they were.
  for (int n = 3; n <= 99; ++n) std::ofstream(folder / recording_file_name(at(2026, 12, 15, 4, 30), n, "webm")) << "keep";
  const auto before = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  EXPECT_EQ(call("recording_create", std::string(R"({"extension":"webm"})")).value, "io");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), before);
  EXPECT_EQ(contents(folder / recording_file_name(at(2026, 12, 15, 4, 30), 50, "webm")), "keep");
}

TEST_F(Recordings, ChunksAreWrittenWholeByTheirOwnWindowOnly) {
  choose(folder);
  const auto id = create();
  const fs::path file = folder / "Velmarquin session 2026-12-15 04-30.webm";
  // The length is given because the bytes contain a zero, at which a plain C string would end.
  EXPECT_TRUE(write(id, std::string("\x1a\x45\xdf\xa3\0\x01", 6)).ok);
  EXPECT_TRUE(write_header("+" + std::to_string(id), "more").ok);
  EXPECT_EQ(write(id, "x", kOther).value, "unknown_recording");
  // Id 1 is the recording created above, the first in this table. Another window gets the same
  // answer as for an id that does not exist.
  EXPECT_EQ(call("recording_close", std::string(R"({"id":1})"), kOther).value, "unknown_recording");
  for (const char* header : {"-1", "1a", ""}) EXPECT_EQ(write_header(header, "x").value, "unknown_recording");
  EXPECT_EQ(call("recording_write", std::string("{}")).value, "bytes");
  // One byte over the limit refuses the whole chunk. The size below shows that no part of it was
  // written: 6 + 4 + kMaxRecordingChunk, from the three accepted writes.
  EXPECT_EQ(write(id, std::string(kMaxRecordingChunk + 1, 'x')).value, "too_large");
  EXPECT_TRUE(write(id, std::string(kMaxRecordingChunk, 'y')).ok);
  EXPECT_TRUE(call("recording_close", std::string(R"({"id":1})")).ok);
  EXPECT_EQ(call("recording_close", std::string(R"({"id":1})")).value, "unknown_recording");
  EXPECT_EQ(write(id, "late").value, "unknown_recording");
  EXPECT_EQ(fs::file_size(file), 6 + 4 + kMaxRecordingChunk);
  EXPECT_EQ(contents(file).substr(0, 10), std::string("\x1a\x45\xdf\xa3\0\x01more", 10));
}

TEST_F(Recordings, DiscardDeletesTheFile) {
  choose(folder);
  const auto id = create();
  EXPECT_TRUE(write(id, "abc").ok);
  EXPECT_TRUE(call("recording_discard", std::string(R"({"id":1})")).ok);
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(call("recording_discard", std::string(R"({"id":1})")).value, "unknown_recording");
}

TEST_F(Recordings, AClosingWindowKeepsWhatWasRecordedAndDropsEmptyFiles) {
  choose(folder);
  const auto with_data = create();
  const auto empty = create();
  const auto others = create(kOther);
  EXPECT_TRUE(write(with_data, "cluster").ok);
  // Counts both of this window's recordings, the kept one and the deleted empty one. They leave
  // the table, so a later write finds no recording and a second call returns 0.
  EXPECT_EQ(table->finish_window(kSession), 2u);
  EXPECT_EQ(contents(folder / "Velmarquin session 2026-12-15 04-30.webm"), "cluster");
  EXPECT_FALSE(fs::exists(folder / "Velmarquin session 2026-12-15 04-30 (2).webm"));
  EXPECT_EQ(write(empty, "x").value, "unknown_recording");
  EXPECT_TRUE(write(others, "y", kOther).ok);  // another window's recording goes on
  EXPECT_EQ(table->finish_window(kSession), 0u);
}

}  // namespace
}  // namespace vq::app::shell
