// The gate's age rule and the session host's answers from it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "vq-helper/helper_host.hpp"
#include "vq-os/frame_link.hpp"
#include "vq-proto/wire.hpp"

namespace {

using namespace std::chrono_literals;
using vq::helper::Clock;
using vq::helper::GateState;
using vq::helper::HelperHost;

// "c" may control and is listed for the window but is not a viewer, so a check that forgets to ask
// for a viewer shows up. The input policy is 2, the value the tests expect to read as free for
// all.
GateState full_gate() {
  GateState g;
  g.session_id = "s1";
  g.viewers = {"a", "b"};
  g.controllers = {"a", "c"};
  g.input_policy = ::vq::proto::OpenEnum<::velmarquin::input::v1::InputPolicy>(2);
  g.restricted_to = "a";
  g.clipboard_shared = true;
  g.invited_by = "Ann";
  g.file_senders = {"a"};
  g.file_saving = 1;
  g.privacy_holders = {"b"};
  g.recording_holders = {"a"};
  g.sound_holders = {"b"};
  g.window_viewers = {"c", "b", "a"};
  return g;
}

// The host reads the time through a lambda that holds this fixture's address, so the fixture must
// stay where it was made. Starting 1000 s in leaves room to store gates with earlier times.
struct Fixture {
  Clock::time_point now = Clock::time_point{} + 1000s;
  std::shared_ptr<HelperHost> host = std::make_shared<HelperHost>([this] { return now; });
};

TEST(HelperGate, FreshGrantsStaleGrantsNothingButKeepsTheRest) {
  struct Case {
    const char* what;
    std::optional<Clock::duration> age;  // none: nothing stored
    bool grants;
  };
  // The limit itself still counts as fresh: 5 s grants, one millisecond more does not.
  const Case cases[] = {{"nothing yet", std::nullopt, false},
                        {"just now", 0s, true},
                        {"exactly five seconds", 5s, true},
                        {"5.001 seconds", 5001ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // The clock stands still and the gate is stored with an earlier time instead, so its age is
    // exactly the row's value.
    if (c.age) f.host->gate().store(full_gate(), f.now - *c.age);
    auto& h = *f.host;
    // The two recipients are the viewers "a" and "b".
    EXPECT_EQ(h.list_feature_recipients().size(), c.grants ? 2u : 0u);
    EXPECT_EQ(h.check_may_control("a"), c.grants);
    EXPECT_FALSE(h.check_may_control("c"));  // controls only a viewer
    EXPECT_EQ(h.get_clipboard_shared(), c.grants);
    EXPECT_EQ(h.check_may_hide_screen("b"), c.grants);
    EXPECT_EQ(h.check_may_send_files("a"), c.grants);
    // The order is that of the window list, not of the viewers: "c", "b", "a" without the
    // non-viewer "c" leaves "b", "a".
    EXPECT_EQ(h.list_window_viewers(), c.grants ? std::vector<std::string>({"b", "a"}) : std::vector<std::string>{});
    // Operation 4 reads the stored policy whatever its age.
    EXPECT_EQ(h.get_input_policy().free_for_all, c.age.has_value());
    EXPECT_EQ(h.get_input_policy().restricted_to, c.age ? std::optional<std::string>("a") : std::nullopt);
    // A stale or absent gate takes the grants away but does not count as the end of the session.
    EXPECT_FALSE(h.check_session_ended());
    if (c.age) {
      EXPECT_EQ(h.snapshot().invited_by, "Ann");
    }
  }
}

TEST(HelperGate, KilledEndsAtOnceAndStaysEnded) {
  Fixture f;
  auto killed = full_gate();
  killed.killed = true;
  f.host->gate().store(killed, f.now - 60s);  // old, still counts
  EXPECT_TRUE(f.host->check_session_ended());
  EXPECT_TRUE(f.host->list_feature_recipients().empty());
  EXPECT_FALSE(f.host->check_may_control("a"));
  // A later gate without "killed" does not bring the session back.
  f.host->gate().store(full_gate(), f.now);
  // The gate stored just now is fresh and would let "a" control, so these answers show that the
  // host remembers the kill.
  EXPECT_TRUE(f.host->check_session_ended());
  EXPECT_FALSE(f.host->check_may_control("a"));
  EXPECT_TRUE(f.host->get_input_policy().free_for_all);  // no ended test
}

TEST(HelperGate, FileSavingAndPolicyTables) {
  struct Case {
    std::int32_t saving;
    bool may_send;
  };
  // Only 1 to 3 let a listed sender send, and values outside that range are refused. Mode 3 passes
  // here although the offer itself is refused later, in the offers test below.
  for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, true}, Case{4, false}, Case{-1, false}}) {
    SCOPED_TRACE(c.saving);
    Fixture f;
    auto g = full_gate();
    g.file_saving = c.saving;
    f.host->gate().store(g, f.now);
    EXPECT_EQ(f.host->check_may_send_files("a"), c.may_send);
    // "b" is a viewer but not a file sender, so no saving mode helps.
    EXPECT_FALSE(f.host->check_may_send_files("b"));
  }
  // With 2 covered by the full gate above, these show that no neighbouring value reads as free for
  // all.
  for (std::int32_t policy : {0, 1, 3}) {
    Fixture f;
    auto g = full_gate();
    g.input_policy = ::vq::proto::OpenEnum<::velmarquin::input::v1::InputPolicy>(policy);
    f.host->gate().store(g, f.now);
    EXPECT_FALSE(f.host->get_input_policy().free_for_all) << policy;
  }
}

TEST(HelperHost, ReportsReachTheServiceAndOffersFollowTheSavingMode) {
  Fixture f;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  f.host->set_pipe(std::make_shared<vq::helper::HelperPipe>(fds[0]));
  // Having no holder travels as an empty participant id, not as a missing report.
  f.host->set_lease_holder(std::nullopt);
  f.host->report_display_switch("a", 2);
  // Each call blocks until one frame arrives, so call it once per report and in the order they
  // were made.
  auto next = [&] {
    auto frame = vq::os::read_frame(fds[1]);
    EXPECT_TRUE(frame.ok());
    auto m = ::vq::proto::decode_message<vq::helper::FromHelper>(frame.value());
    EXPECT_TRUE(m.ok());
    return m.value();
  };
  auto lease = next();
  ASSERT_NE(lease.lease_changed(), nullptr);
  EXPECT_EQ(lease.lease_changed()->holder_participant_id, "");
  auto sw = next();
  ASSERT_NE(sw.display_switch(), nullptr);
  EXPECT_EQ(sw.display_switch()->display, 2u);

  // File offers: 1 asks the person, 2 saves, anything else refuses, answered without asking.
  for (std::int32_t saving : {1, 2, 3}) {
    SCOPED_TRACE(saving);
    // New channels for each mode, so an answer from one pass cannot be read in the next.
    auto [cmd_tx, cmd_rx] = vq::transport::unbounded_channel<vq::engine::FileCommand>();
    auto [view_tx, view_rx] = vq::transport::unbounded_channel<vq::engine::FileViewState>();
    f.host->file_commands.fill(cmd_tx);
    f.host->files.fill(view_tx);
    auto g = full_gate();
    g.file_saving = saving;
    f.host->gate().store(g, f.now);
    vq::engine::FileViewState view;
    view.asking = vq::engine::FileAsk{"k1", "a", "x.txt", 3, false};
    f.host->update_file_offer(view);
    vq::engine::FileViewState shown;
    ASSERT_EQ(view_rx.recv_until(std::chrono::steady_clock::now() + 1s, shown), vq::transport::RecvStatus::Item);
    vq::engine::FileCommand command;
    // For mode 1 running out of time is the expected result, so the wait is kept short.
    const auto got = cmd_rx.recv_until(std::chrono::steady_clock::now() + 10ms, command);
    if (saving == 1) {
      EXPECT_TRUE(shown.asking.has_value());
      EXPECT_EQ(got, vq::transport::RecvStatus::Timeout);
    } else {
      // The ask is removed from what the person sees, since the host has answered it already.
      EXPECT_FALSE(shown.asking.has_value());
      ASSERT_EQ(got, vq::transport::RecvStatus::Item);
      auto* answer = std::get_if<vq::engine::file_command::AnswerUnguarded>(&command);
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(answer->key, "k1");
      // Mode 2 answers with save, mode 3 with a refusal, both under the offer's own key.
      EXPECT_EQ(answer->save, saving == 2);
    }
  }
  // After the slots are taken, reports go nowhere.
  f.host->clear_slots();
  // Nothing is checked after this call: it passes by returning normally with the slots emptied.
  f.host->set_previews_running(true);
  close(fds[1]);
}

}  // namespace
