// The customer side against the fake organization server, over the real signalling client:
// the code redeemed, the session joined, the person's consent turned into a signed grant, the
// server's messages shown, and the end said to the server.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "customer_rig.hpp"
#include "org_server.hpp"
#include "vq-customer/desktop_customer.hpp"

namespace vq::customer {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Keeps the emitted Views in the order they came. ServerRig runs the driver on a thread of its own
// while the test thread reads, so both methods take the mutex before they touch the list.
class LockedSink final : public ViewSink {
 public:
  void emit_view(const View& view) override {
    std::lock_guard lock(mutex);
    views.push_back(view);
  }
  // Neighbouring repeats are folded into one: connecting, session, session, ended gives three
  // entries. A phase that comes back after a different one is listed again, so a reconnect would
  // show up here.
  std::vector<Phase> phases() {
    std::lock_guard lock(mutex);
    std::vector<Phase> out;
    for (const auto& v : views)
      if (out.empty() || out.back() != v.phase) out.push_back(v.phase);
    return out;
  }
  std::mutex mutex;
  std::vector<View> views;
};

app::TrustedKey server_key(const signal::testing::OrgServerProcess& server) {
  const auto info = server.control("info");
  app::TrustedKey key;
  key.key_id = info["keyId"].get<std::string>();
  const auto hex = info["publicKey"].get<std::string>();
  // Two hex digits make one byte: i = 1 reads characters 2 and 3, and "0f" becomes 15. A text too
  // short to reach a byte throws from substr or stoi instead of leaving that byte zero.
  for (std::size_t i = 0; i < 32; ++i) key.public_key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return key;
}

// Member order matters: sink and waits must exist before app, whose initializer uses them, and
// server comes first so that it is destroyed last, after the customer side that talks to it.
struct ServerRig {
  signal::testing::OrgServerProcess server;
  std::shared_ptr<LockedSink> sink = std::make_shared<LockedSink>();
  std::shared_ptr<RealWaits> waits = std::make_shared<RealWaits>();
  std::shared_ptr<AppState> app = std::make_shared<AppState>(sink, AppClocks{nullptr, nullptr, waits});
  std::thread driver;
  std::string session_id, technician;

  ServerRig() {
    app::AppConfig config{server.base_url, server.signal_url, {server_key(server)}};
    app->set_configuration(config);
    app->services().api = make_organization_api(server.base_url);
    // The connector gets the same waits object as the app, so the one shut_down in the destructor
    // reaches both.
    app->services().connector = make_signal_connector(server.signal_url, 10s, waits);
    // Keeps the thread so that the destructor can join it. Assigning over a std::thread that is
    // still joinable terminates the program, so a rig can start one driver.
    app->spawn_driver = [this](std::function<void()> body) { driver = std::thread(std::move(body)); };
    // The session comes before the technician, who is registered under its id. The code here is
    // the one the tests enter.
    session_id = server.control("session", Json{{"code", "0123456789"}})["sessionId"].get<std::string>();
    technician = server.control("technician", Json{{"sessionId", session_id}, {"displayName", "Tess"}})
                     ["participantId"].get<std::string>();
  }
  // The waits are shut down before the join, because the join blocks until the driver's body
  // returns. A test that failed before the driver started has no thread, and joining it would
  // throw, hence the joinable check.
  ~ServerRig() {
    waits->shut_down();
    if (driver.joinable()) driver.join();
  }

  // Waits (at most 15 s) until the View satisfies the predicate.
  template <class P>
  bool view_until(P pred) {
    // 600 rounds of 25 ms make the 15 s. The predicate sees snapshots that far apart, not the
    // Views the sink was given.
    for (int i = 0; i < 600; ++i) {
      if (pred(app->current_view())) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  void push(Json actions) { server.control("push", Json{{"actions", std::move(actions)}}); }
  // The server says the technician is online and waiting for the person's answer.
  void technician_online() {
    // Pending and online, with no answer from the person yet, is what puts a participant among the
    // View's requests.
    Json snapshot = {{"sessionId", session_id},
                     {"organizationName", "Acme Support"},
                     {"organizationVerification", "ORGANIZATION_VERIFICATION_DOMAIN"},
                     {"clipboardAllowed", true},
                     {"participants", Json::array({Json{{"participantId", technician},
                                                        {"kind", "PARTICIPANT_KIND_TECHNICIAN"},
                                                        {"displayName", "Tess"},
                                                        {"status", "PARTICIPANT_STATUS_PENDING"},
                                                        {"online", true}}})}};
    push(Json::array({Json{{"send", {{"sessionUpdate", {{"session", snapshot}}}}}}}));
  }
  // Reads the server's own record, so a test can check what arrived there and not just what the
  // customer side believes. Gives JSON null if the server lists no session with this id.
  Json session_record() {
    const Json all = server.control("sessions");
    for (const auto& s : all["sessions"])
      if (s["sessionId"] == session_id) return s;
    return nullptr;
  }
};

TEST(OrgServer, ConsentGrantChatAndTheEnd) {
  ServerRig rig;
  ASSERT_TRUE(start_ready_help(rig.app, std::string("0123456789")));
  ASSERT_TRUE(rig.view_until([](const View& v) { return v.phase == Phase::session; }));
  // A copy, which does not follow later changes; it is read again after the end.
  auto v = rig.app->current_view();
  EXPECT_EQ(v.organization->name, "Acme Support");
  ASSERT_TRUE(v.organization->branding);
  EXPECT_EQ(v.organization->branding->domain, "acme.example");
  // The server supplies this name itself: the rig registers the technician as plain "Tess".
  EXPECT_EQ(v.requested_by, "Tess Technician");

  rig.technician_online();
  ASSERT_TRUE(rig.view_until([](const View& x) { return x.requests.size() == 1; }));
  decide(*rig.app, rig.technician, true, true);
  // The server approves and signs a grant with its run key: the technician may now control.
  ASSERT_TRUE(rig.view_until([](const View& x) {
    // Checks the effective rights, not the allowed ones: those would be true from the person's
    // answer alone, while these also need a grant that came back from the server.
    return x.participants.size() == 1 && x.participants[0].effective == Access{true, true};
  })) << serialize_view(rig.app->current_view());
  EXPECT_TRUE(rig.app->current_view().indicator);
  // The technician is the second entry in the server's record.
  const auto approved = rig.session_record()["participants"][1];
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["canControl"], true);

  rig.push(Json::array({Json{{"send", {{"chatMessage", {{"id", "m1"}, {"senderName", "Tess"}, {"text", "hello"}}}}}}}));
  ASSERT_TRUE(rig.view_until([](const View& x) { return x.chat.lines.size() == 1; }));
  EXPECT_EQ(rig.app->current_view().chat.lines[0].text, "hello");

  end_session_now(*rig.app);
  // The driver must have finished before the checks below, so that the final View and the server's
  // record are settled.
  ASSERT_TRUE(rig.app->wait_driver_finished(10s));
  v = rig.app->current_view();
  EXPECT_EQ(v.phase, Phase::ended);
  EXPECT_EQ(v.ended_by, EndedBy::you);
  EXPECT_EQ(rig.session_record()["ended"], true);  // the server heard the EndSession
  // No reconnecting in between: the connection held for the whole session.
  EXPECT_EQ(rig.sink->phases(), (std::vector<Phase>{Phase::connecting, Phase::session, Phase::ended}));
}

TEST(OrgServer, ALostConnectionComesBackAndTheServerEndsTheSession) {
  ServerRig rig;
  ASSERT_TRUE(start_ready_help(rig.app, std::string("0123456789")));
  ASSERT_TRUE(rig.view_until([](const View& v) { return v.phase == Phase::session; }));
  rig.push(Json::array({Json{{"drop", true}}}));
  // Reconnecting has to be seen first. Without this step the wait for the session phase could be
  // met at once by the phase from before the drop.
  ASSERT_TRUE(rig.view_until([](const View& v) { return v.phase == Phase::reconnecting; }));
  ASSERT_TRUE(rig.view_until([](const View& v) { return v.phase == Phase::session; }));
  // The reason sent here decides who is named as ending the session: technician, not you or a lost
  // connection.
  rig.push(Json::array({Json{{"send", {{"sessionEnded", {{"reason", "END_REASON_TECHNICIAN_ENDED"}}}}}}}));
  ASSERT_TRUE(rig.app->wait_driver_finished(10s));
  EXPECT_EQ(rig.app->current_view().ended_by, EndedBy::technician);
}

TEST(OrgServer, AnUnknownCodeShowsItsNotice) {
  ServerRig rig;
  // The rig registered a different code, so the server does not know this one. The same app then
  // takes the right code through submit_code, without a second start.
  ASSERT_TRUE(start_ready_help(rig.app, std::string("9999999999")));
  ASSERT_TRUE(rig.view_until([](const View& v) { return v.notice == Notice::invalid_code; }));
  EXPECT_EQ(rig.app->current_view().phase, Phase::enter_code);
  submit_code(*rig.app, "0123456789");
  ASSERT_TRUE(rig.view_until([](const View& v) { return v.phase == Phase::session; }));
  end_session_now(*rig.app);
  ASSERT_TRUE(rig.app->wait_driver_finished(10s));
}

}  // namespace
}  // namespace vq::customer

namespace vq::customer {
namespace {

// The program ends while a session runs (its window already gone): the session is ended from
// this side and the end reaches the server before the customer side lets go.
TEST(OrgServer, WindingDownEndsTheSessionAtTheServer) {
  // Declared before the customer, so the server outlives it and can still be asked for its record.
  signal::testing::OrgServerProcess server;
  const auto session_id = server.control("session", Json{{"code", "0123456789"}})["sessionId"].get<std::string>();
  auto sink = std::make_shared<LockedSink>();
  app::AppConfig config{server.base_url, server.signal_url, {server_key(server)}};
  DesktopCustomer customer(sink, config);
  customer.state()->services().engines = nullptr;  // signalling only: no X display here
  ASSERT_TRUE(start_ready_help(customer.state(), std::string("0123456789")));
  bool session = false;
  // The same 15 s of polling as ServerRig::view_until, which is not at hand because
  // DesktopCustomer brings its own state.
  for (int i = 0; i < 600 && !session; ++i) {
    session = customer.state()->current_view().phase == Phase::session;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(session);
  // Nothing waits after this call: the checks below read the state and the server at once, so the
  // end must have arrived by the time it returns.
  EXPECT_TRUE(customer.wind_down(5s));
  EXPECT_EQ(customer.state()->current_view().ended_by, EndedBy::you);
  const Json all = server.control("sessions");
  // Stays false if the server does not list the session, so a missing record fails the test too.
  bool ended = false;
  for (const auto& s : all["sessions"])
    if (s["sessionId"] == session_id) ended = s["ended"].get<bool>();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vq::customer
