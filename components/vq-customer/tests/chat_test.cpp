// What a session's peers can make the person's computer hold through chat, on the session
// clock: lines a second over all senders, however many the server lists; the length of each
// line; the bytes of every line held.
#include "vq-customer/chat.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "customer_rig.hpp"

namespace vq::customer {
namespace {

using testing::participant;

ses::ChatMessage line(std::string id, std::string from, std::string text = "x") {
  ses::ChatMessage m;
  m.id = std::move(id);
  m.sender_participant_id = std::move(from);
  m.sender_name = "Tess";
  m.text = std::move(text);
  return m;
}

std::string id_of(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "m%07d", n);
  return id;
}

// A session whose server lists `count` technicians, t0 to t(count - 1), and knows this
// computer as "me".
CustomerState listing(int count) {
  CustomerState s;
  s.own_participant_id = "me";
  std::vector<ses::Participant> people;
  for (int i = 0; i < count; ++i)
    people.push_back(participant("t" + std::to_string(i), "Tess", ses::ParticipantStatus::PARTICIPANT_STATUS_APPROVED));
  s.set_participants(std::move(people));
  return s;
}

std::size_t held_bytes(const CustomerState& s) {
  return std::accumulate(s.chat_messages.begin(), s.chat_messages.end(), std::size_t{0},
                         [](std::size_t n, const ses::ChatMessage& m) { return n + chat_line_bytes(m); });
}

// Two hundred listed technicians, each within its own allowance, share the session's: a burst
// of 60, then five lines a second. The person's own echo is taken in the middle of the flood.
TEST(ChatBudget, ListedSendersTogetherGetTheSessionsAllowance) {
  CustomerState s = listing(200);
  int n = 0;
  int taken = 0;
  for (int k = 0; k < 200; ++k) taken += chat_received(s, line(id_of(n++), "t" + std::to_string(k)), 2'000);
  EXPECT_EQ(taken, 60);
  EXPECT_EQ(s.chat_dropped, 140u);
  EXPECT_TRUE(chat_received(s, line(id_of(n++), "me"), 2'000)) << "the person's own echo";

  // Ten seconds on, every sender's own allowance is full again; the session's took 50 lines more.
  taken = 0;
  for (int k = 0; k < 200; ++k) taken += chat_received(s, line(id_of(n++), "t" + std::to_string(k)), 12'000);
  EXPECT_EQ(taken, 50);

  // Unlisted senders count against the same allowance.
  taken = 0;
  for (int k = 0; k < 20; ++k) taken += chat_received(s, line(id_of(n++), "forged-" + std::to_string(k)), 12'000);
  EXPECT_EQ(taken, 0);

  // A history other than a connection's catch-up cannot carry more than live lines can.
  std::vector<ses::ChatMessage> history = s.chat_messages;
  for (int k = 0; k < 200; ++k) history.push_back(line(id_of(n++), "t" + std::to_string(k)));
  const auto before = s.chat_messages.size();
  chat_history(s, history, 14'000, ChatHistoryKind::later);
  EXPECT_EQ(s.chat_messages.size(), before + 10) << "two seconds at five lines a second";
}

// A reconnection's catch-up holds what was written while this computer was away: every line of
// it is held, whoever wrote it and however many, and none is charged, so the live lines after it
// get the whole allowance; the flood limit still holds for those.
TEST(ChatBudget, AReconnectionsHistoryIsNotChargedAsNewLines) {
  struct Case {
    const char* what;
    int lines_from_t0;  // written during the outage
    int lines_from_others;
    int own_lines;
  };
  const Case cases[] = {
      {"21 lines from one technician", 21, 0, 0},
      {"200 lines from one technician", 200, 0, 0},
      {"300 lines over two technicians", 100, 200, 0},
      {"the person's own lines among them", 30, 0, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CustomerState s = listing(3);
    int n = 0;
    // Before the outage t0 used up its burst.
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(chat_received(s, line(id_of(n++), "t0"), 1'000));
    std::vector<ses::ChatMessage> history = s.chat_messages;
    for (int k = 0; k < c.lines_from_t0; ++k) history.push_back(line(id_of(n++), "t0", "while away " + std::to_string(k)));
    for (int k = 0; k < c.lines_from_others; ++k) history.push_back(line(id_of(n++), k % 2 ? "t1" : "t2"));
    for (int k = 0; k < c.own_lines; ++k) history.push_back(line(id_of(n++), "me"));
    chat_history(s, history, 2'000, ChatHistoryKind::catch_up);
    EXPECT_EQ(s.chat_messages.size(), history.size());
    EXPECT_EQ(s.chat_dropped, 0u);
    EXPECT_EQ(s.chat_messages.back().id, history.back().id);

    // Live lines after it: t1 and t2 have their whole burst, t0 what a second gave back since.
    int taken = 0;
    for (int k = 0; k < 25; ++k) taken += chat_received(s, line(id_of(n++), "t1"), 2'000);
    EXPECT_EQ(taken, 20) << "t1";
    taken = 0;
    for (int k = 0; k < 5; ++k) taken += chat_received(s, line(id_of(n++), "t0"), 2'000);
    EXPECT_EQ(taken, 1) << "t0";
    EXPECT_EQ(s.chat_dropped, 9u);
  }
}

// Incoming lines are cut where the person's own are refused, by characters, not bytes.
TEST(ChatBudget, LongLinesAreCutToTheLengthThePersonMaySend) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  std::string e_acute;
  for (int i = 0; i < 1999; ++i) e_acute += "\u00E9";
  const Case cases[] = {
      {"2,000 characters stay", std::string(2000, 'a'), std::string(2000, 'a')},
      {"2,001 are cut", std::string(2001, 'a'), std::string(1999, 'a') + "\u2026"},
      {"60 KiB", std::string(60 * 1024, 'w'), std::string(1999, 'w') + "\u2026"},
      {"two bytes a character", e_acute + "\u00E9\u00E9", e_acute + "\u2026"},
      {"multi-byte, 2,000 characters stay", e_acute + "\u00E9", e_acute + "\u00E9"},
  };
  int n = 0;
  for (const auto& c : cases) {
    CustomerState s = listing(1);
    ASSERT_TRUE(chat_received(s, line(id_of(n++), "t0", c.text), 1'000)) << c.what;
    EXPECT_EQ(s.chat_messages.back().text, c.shown) << c.what;
    s.chat_messages.clear();
    chat_history(s, {line(id_of(n++), "t0", c.text)}, 60'000, ChatHistoryKind::later);
    ASSERT_EQ(s.chat_messages.size(), 1u) << c.what;
    EXPECT_EQ(s.chat_messages.back().text, c.shown) << c.what << " (history)";
  }
}

// The lines held take at most kChatHeldBytes, ids and names counted; the oldest go first.
TEST(ChatBudget, TheBytesHeldAreBounded) {
  CustomerState s = listing(50);
  std::uint64_t now = 0;
  for (int n = 0; n < 1000; ++n) {
    now += 1'000;
    auto m = line(id_of(n), "t" + std::to_string(n % 50), std::string(2000, 'x'));
    m.sender_name = std::string(300, 'N');
    ASSERT_TRUE(chat_received(s, std::move(m), now));
    ASSERT_LE(held_bytes(s), kChatHeldBytes) << n;
  }
  EXPECT_LT(s.chat_messages.size(), 1000u);
  EXPECT_GT(held_bytes(s), kChatHeldBytes - 3000);
  EXPECT_EQ(s.chat_messages.back().id, id_of(999));
  EXPECT_EQ(s.chat_messages.front().id, id_of(1000 - static_cast<int>(s.chat_messages.size())));
  // A history is held to the same budget.
  std::vector<ses::ChatMessage> history;
  for (int n = 0; n < 1000; ++n) history.push_back(line(id_of(2000 + n), "t0", std::string(4000, 'y')));
  chat_history(s, history, now + 100'000, ChatHistoryKind::catch_up);
  EXPECT_LE(held_bytes(s), kChatHeldBytes);
}

std::vector<std::string> texts_of(const CustomerState& s) {
  std::vector<std::string> out;
  for (const auto& m : s.chat_messages) out.push_back(m.text);
  return out;
}

// The server's ids say nothing about order: lines are held as the server sent them, live ones
// after the history, whatever their ids; a line already held (live, then again in a history)
// is held once.
TEST(ChatOrder, LinesStayInTheOrderWrittenWhateverTheirIds) {
  const std::vector<std::string> ids = {"f3a9", "07c1", "zz", "a", "9b2e-x", "0", "b7"};
  CustomerState s = listing(2);
  std::vector<std::string> written;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    written.push_back("line " + std::to_string(k));
    ASSERT_TRUE(chat_received(s, line(ids[k], k % 2 ? "t1" : "me", written.back()), 1'000 * (k + 1)));
  }
  EXPECT_EQ(texts_of(s), written) << "live";
  EXPECT_FALSE(chat_received(s, line("07c1", "t1", "again"), 60'000)) << "a line already held";
  EXPECT_EQ(texts_of(s), written);

  // A reconnection's history lists the same lines in the order written, one of them twice and
  // one new at the end: the first of two lines with one id stays.
  std::vector<ses::ChatMessage> history;
  for (std::size_t k = 0; k < ids.size(); ++k) history.push_back(line(ids[k], k % 2 ? "t1" : "me", written[k]));
  history.insert(history.begin() + 3, line(ids[1], "t1", "a later copy"));
  history.push_back(line("1", "t0", "after the reconnection"));
  chat_history(s, history, 120'000, ChatHistoryKind::catch_up);
  written.push_back("after the reconnection");
  EXPECT_EQ(texts_of(s), written) << "history";
  ASSERT_TRUE(chat_received(s, line("00", "t0", "live again"), 130'000));
  EXPECT_EQ(s.chat_messages.back().text, "live again");
}

}  // namespace
}  // namespace vq::customer
