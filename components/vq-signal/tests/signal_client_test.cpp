/*
 * Checks the signal client at two levels: the mapping functions are called directly, and the
 * asynchronous connect, authenticate and device proof operations run against a fake organization
 * server. Client work runs on an IoThread while the test's thread blocks in await() for one result
 * and then pulls events from the returned handle. A test scripts the server's answers before it
 * connects, pushes further actions once the connection stands, and often ends by comparing the
 * server's own record with what the client should have sent.
 */
#include "vq-signal/signal_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include "org_server.hpp"
#include "test_ca.hpp"
#include "vq-signal/device_auth.hpp"
#include "vq-signal/device_client.hpp"
#include "vq-signal/guest.hpp"
#include "vq-proto/constants.hpp"

namespace vq::signal {
namespace {

using namespace std::chrono_literals;
using testing::OrgServerProcess;

// ---- pieces without a network ----

TEST(CloseBeforeAuthentication, MapsEachCode) {
  struct Case {
    std::optional<std::uint16_t> code;
    SignalError expected;
  };
  // The codes 4403, 4409 and 4410 share one error. 1000 and 4001 stand for codes without a meaning
  // of their own here: they become transport errors that carry the number in their text, and a
  // missing code gives the text without a number.
  const Case cases[] = {
      {std::nullopt, SignalError::transport("closed before authenticated")},
      {4400, SignalError::protocol(protocol_text::closed_for_invalid_messages)},
      {4401, SignalError::unauthenticated()},
      {4403, SignalError::forbidden()},
      {4409, SignalError::forbidden()},
      {4410, SignalError::forbidden()},
      {1000, SignalError::transport("closed before authenticated (1000)")},
      {4001, SignalError::transport("closed before authenticated (4001)")},
  };
  for (const auto& c : cases) EXPECT_EQ(close_error_before_auth(c.code), c.expected) << c.code.value_or(0);

  EXPECT_EQ(error_reply_to_error(1), SignalError::unsupported_version());
  EXPECT_EQ(error_reply_to_error(2), SignalError::unauthenticated());
  EXPECT_EQ(error_reply_to_error(3), SignalError::forbidden());
  // Codes known elsewhere in these tests, such as 4 and 6, and impossible ones such as -1 end in
  // the same general refusal.
  for (int other : {0, 4, 5, 6, 9, -1})
    EXPECT_EQ(error_reply_to_error(other), SignalError::protocol(protocol_text::refused_by_server)) << other;
}

TEST(PayloadToSignalEvent, PassesOnOnlyTheOwnersKinds) {
  // One envelope serves the whole test: a payload is set, moved out into the function under test,
  // and replaced by the next setter. No step reads the payload after its move.
  sig::Envelope e;
  // An update without a session has nothing to hand on, so it gives no event; the same kind with a
  // session filled in does.
  e.set_session_update();
  EXPECT_FALSE(payload_to_signal_event(std::move(e.payload)));
  e.set_session_update().session = ses::SessionSnapshot{};
  e.session_update()->session->session_id = "s";
  auto update = payload_to_signal_event(std::move(e.payload));
  ASSERT_TRUE(update && std::holds_alternative<event::SessionUpdate>(*update));
  EXPECT_EQ(std::get<event::SessionUpdate>(*update).snapshot.session_id, "s");

  auto& ended = e.set_session_ended();
  ended.reason = ::vq::proto::OpenEnum<ses::EndReason>(3);
  ended.reported_reason = ::vq::proto::OpenEnum<ses::AbuseReason>(2);
  auto end_event = payload_to_signal_event(std::move(e.payload));
  ASSERT_TRUE(end_event);
  EXPECT_EQ(std::get<event::SessionEnded>(*end_event).reason.value, 3);

  e.set_chat_history().messages.resize(2);
  auto history = payload_to_signal_event(std::move(e.payload));
  ASSERT_TRUE(history);
  EXPECT_EQ(std::get<event::ChatHistory>(*history).messages.size(), 2u);

  auto& reply = e.set_error_reply();
  reply.code = ::vq::proto::OpenEnum<sig::ErrorCode>(9);
  reply.message = "m";
  auto err_event = payload_to_signal_event(std::move(e.payload));
  ASSERT_TRUE(err_event);
  EXPECT_EQ(std::get<event::ErrorReply>(*err_event).code, 9);

  // These kinds must yield no event for the owner. Each setter puts a new payload into the shared
  // envelope, so the loop does not depend on what the earlier step left behind.
  for (auto set : std::initializer_list<std::function<void(sig::Envelope&)>>{
           [](sig::Envelope& x) { x.set_hello_ack(); }, [](sig::Envelope& x) { x.set_authenticated(); },
           [](sig::Envelope& x) { x.set_device_online(); }, [](sig::Envelope& x) { x.set_reauthenticate(); },
           [](sig::Envelope& x) { x.set_quality_report(); }}) {
    set(e);
    EXPECT_FALSE(payload_to_signal_event(std::move(e.payload)));
  }
  e.set_guest_check() = ses::GuestCheck{"p", 42};
  auto check = payload_to_signal_event(std::move(e.payload));
  ASSERT_TRUE(check);
  EXPECT_EQ(std::get<event::GuestCheck>(*check).number, 42u);
}

TEST(LastReceivedSeq, OnlyRises) {
  std::atomic<std::uint64_t> last{0};
  // The 5 raises the mark from 0; the 3 and the 0 that follow must leave it there.
  for (std::uint64_t s : {5, 3, 0}) raise_last_received(last, s);
  EXPECT_EQ(last.load(), 5u);
}

// ---- against the fake organization server ----

class IoThread {
 public:
  // The work guard keeps run() from returning while no operation is pending, so the thread is
  // ready for a test that starts its first operation later.
  IoThread() : guard_(boost::asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  ~IoThread() {
    // stop() makes run() return without waiting for pending operations, which could otherwise hold
    // the join for as long as their time limits. The join must come before io is destroyed, since
    // the thread is still using it.
    guard_.reset();
    io.stop();
    thread_.join();
  }
  boost::asio::io_context io;

 private:
  // Declared after io and before thread_, because members are built in that order: the guard needs
  // the context, and the thread must not call run() before the guard holds it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Waits for an asynchronous operation's completion; a hang fails the test.
template <class T, class Start>
T await(Start start) {
  // The promise is shared with the completion handler, so a completion that comes after the wait
  // below has given up still finds a live promise to fill.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  start([promise](T value) { promise->set_value(std::move(value)); });
  // The limit is well above the 20 seconds most operations here are given, so reaching it means
  // that the operation did not honour its own limit.
  if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("operation hung");
  return future.get();
}

// Takes the next event in order and throws when none comes within 30 seconds, so a missing event
// fails the test at that point and the caller can use the result directly.
SignalEvent next_event(SignalHandle& h) {
  auto ev = h.events.next_for(30s);
  if (!ev) throw std::runtime_error("no event");
  return std::move(*ev);
}

// GoogleTest builds a new fixture for each test, so connections[0] in the server's record is the
// first connection that this test made. io is declared after server and is therefore destroyed
// first: the client's thread has stopped before the server is shut down.
class SignalAgainstServer : public ::testing::Test {
 protected:
  // Runs the full set-up, greeting and authentication, and blocks until there is a handle or an
  // error. The default limit bounds the set-up, while the timings concern the connection that
  // follows.
  Result<SignalHandle, SignalError> authenticate(SignalCredential credential, SignalTimings timings = {},
                                                 std::uint64_t last_seq = 0, Limit limit = 20s) {
    AuthenticateParams p;
    p.url = server.signal_url;
    p.client_version = std::string(constants::kAppClientVersion);
    p.credential = std::move(credential);
    p.last_received_seq = last_seq;
    p.limit = limit;
    p.timings = timings;
    return await<Result<SignalHandle, SignalError>>(
        [&](auto done) { connect_and_authenticate(io.io, std::move(p), std::move(done)); });
  }
  // Stops once the server has answered the hello, so the returned connection is greeted but not
  // yet authenticated.
  Result<Greeted, SignalError> greet(Limit limit = 20s) {
    ConnectParams p{server.signal_url, sig::ClientKind::CLIENT_KIND_AGENT, "t", 0, limit};
    return await<Result<Greeted, SignalError>>([&](auto done) { connect_signal(io.io, std::move(p), std::move(done)); });
  }
  AgentToken new_token() { return AgentToken{server.control("session")["token"].get<std::string>()}; }
  // Must be called before the connection it is meant for. The loops that use scripts call it again
  // ahead of every attempt.
  void script(Json connection_script) { server.control("signal", Json{{"scripts", Json::array({connection_script})}}); }
  // Unlike script(), this acts on a connection that is already open, so a test authenticates
  // first.
  void push(Json actions) { server.control("push", Json{{"actions", actions}}); }

  OrgServerProcess server;
  IoThread io;
};

TEST_F(SignalAgainstServer, AuthenticatesWithATokenAndCarriesEnvelopesBothWays) {
  const auto token = new_token();
  // The 7 is higher than the numbers pushed below, so the later check can show that lower ones do
  // not pull the mark down.
  auto h = authenticate(token, {}, 7);
  ASSERT_TRUE(h.ok()) << h.error().describe();
  EXPECT_FALSE(h->session_id.empty());
  EXPECT_FALSE(h->participant_id.empty());
  EXPECT_EQ(h->negotiated_minor, 36u);
  EXPECT_EQ(h->token->get(), token.token);
  EXPECT_TRUE(h->authenticated.resumed);

  ses::ChatSend chat;
  chat.text = "hello";
  h->outgoing.send(chat);
  auto echoed = next_event(*h);  // the server relays the line to everyone in the session, sender included
  ASSERT_TRUE(std::holds_alternative<event::ChatMessage>(echoed));
  EXPECT_EQ(std::get<event::ChatMessage>(echoed).message.text, "hello");
  // The numbers run 5, 3, none, 4, and all lie below the 7 carried in, yet the events are still
  // expected in sending order. A sequence number updates the mark; it does not decide whether a
  // message is delivered.
  push(Json::array({Json{{"send", {{"seq", "5"}, {"chatMessage", {{"text", "hi"}}}}}},
                    Json{{"send", {{"seq", "3"}, {"guestCheck", {{"participantId", "p"}, {"number", 4}}}}}},
                    Json{{"send", {{"sessionUpdate", Json::object()}}}},
                    Json{{"send", {{"seq", "4"}, {"controlAsked", {{"participantId", "q"}}}}}},
                    Json{{"error", 4}}}));
  auto first = next_event(*h);
  ASSERT_TRUE(std::holds_alternative<event::ChatMessage>(first));
  EXPECT_EQ(std::get<event::ChatMessage>(first).message.text, "hi");
  EXPECT_TRUE(std::holds_alternative<event::GuestCheck>(next_event(*h)));
  EXPECT_TRUE(std::holds_alternative<event::ControlAsked>(next_event(*h)));  // the bare update gave nothing
  auto refused = next_event(*h);  // an ErrorReply after authentication ends nothing
  ASSERT_TRUE(std::holds_alternative<event::ErrorReply>(refused));
  EXPECT_EQ(std::get<event::ErrorReply>(refused).code, 4);
  EXPECT_EQ(h->last_received_seq->load(), 7u);  // 7 carried in; 5, 3 and the server's own count stay below

  // The Closed event has to be read before the late send, so that the send really falls after the
  // end of the connection.
  h->outgoing.close();
  auto closed = next_event(*h);
  ASSERT_TRUE(std::holds_alternative<event::Closed>(closed));
  EXPECT_EQ(std::get<event::Closed>(closed).code, std::optional<std::uint16_t>(1000));
  h->outgoing.send(chat);  // after the end: dropped without error
  EXPECT_FALSE(h->events.next_for(100ms));

  // The client can learn of the close before the server has updated its record, so the test waits
  // for the record and does not read it at once.
  auto got = server.received_when([](const Json& r) { return !r["connections"][0]["open"].get<bool>(); });
  const auto& c = got["connections"][0];
  // Hello, authenticate and one chat line. A fourth envelope would mean that the chat sent after
  // the end had gone out after all.
  ASSERT_EQ(c["envelopes"].size(), 3u);
  EXPECT_EQ(c["envelopes"][0]["seq"], "1");
  EXPECT_EQ(c["envelopes"][0]["hello"]["clientKind"], "CLIENT_KIND_AGENT");
  EXPECT_EQ(c["envelopes"][0]["hello"]["clientVersion"], constants::kAppClientVersion);
  EXPECT_EQ(c["envelopes"][0]["hello"]["protocolVersion"]["minor"], 36);
  EXPECT_EQ(c["envelopes"][1]["seq"], "2");
  EXPECT_EQ(c["envelopes"][1]["authenticate"]["agentToken"], token.token);
  EXPECT_EQ(c["envelopes"][1]["authenticate"]["lastReceivedSeq"], "7");
  EXPECT_EQ(c["envelopes"][2]["seq"], "3");
  EXPECT_EQ(c["envelopes"][2]["chatSend"]["text"], "hello");
  EXPECT_FALSE(c["envelopes"][2].contains("replyTo"));
  EXPECT_EQ(c["closeCode"], 1005);  // a Close frame without status code
  // The opening request carries nothing beyond the WebSocket handshake.
  auto names = c["headerNames"].get<std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                             "upgrade"}));
}

TEST_F(SignalAgainstServer, AuthenticatesADeviceByItsProofAndRefusesAWrongKey) {
  const auto key = *core::DeviceKey::generate();
  std::string hex;
  // Writes the public key as lowercase hex, high half first: the byte 0xa7 becomes "a7".
  for (auto b : key.public_key()) {
    static constexpr char d[] = "0123456789abcdef";
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  // The server has to know the public key before the proof arrives, so the device is registered
  // ahead of connecting.
  server.control("device", Json{{"deviceId", "dev-7"}, {"publicKey", hex}});
  auto h = authenticate(DeviceCredential{"dev-7", key});
  ASSERT_TRUE(h.ok()) << h.error().describe();
  EXPECT_EQ(h->participant_id, "device-dev-7");
  // A device signs in with its key and not with an agent token, so there is no token to hold.
  EXPECT_EQ(h->token->get(), "");
  auto got = server.control("received");
  EXPECT_EQ(got["connections"][0]["envelopes"][0]["hello"]["clientKind"], "CLIENT_KIND_DEVICE");
  EXPECT_EQ(got["connections"][0]["envelopes"][1]["authenticate"]["device"]["deviceId"], "dev-7");

  // The device id stays the same and the key alone differs, which pins the refusal on the proof
  // itself.
  auto wrong = authenticate(DeviceCredential{"dev-7", *core::DeviceKey::generate()});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), SignalError::unauthenticated());
}

TEST_F(SignalAgainstServer, ClosesBeforeAuthenticationFollowTheTable) {
  struct Case {
    Json action;
    SignalError expected;
  };
  // The actions run in answer to the authenticate envelope, after a normal greeting. A close
  // without a code and a dropped connection look alike to the caller. The error replies carry seq
  // 0, which ends the attempt; a later test sends one with seq 7 at the same stage and expects it
  // as an event.
  const Case cases[] = {
      {Json{{"close", 4400}}, SignalError::protocol(protocol_text::closed_for_invalid_messages)},
      {Json{{"close", 4401}}, SignalError::unauthenticated()},
      {Json{{"close", 4403}}, SignalError::forbidden()},
      {Json{{"close", 4409}}, SignalError::forbidden()},
      {Json{{"close", 4410}}, SignalError::forbidden()},
      {Json{{"close", 1000}}, SignalError::transport("closed before authenticated (1000)")},
      {Json{{"close", nullptr}}, SignalError::transport("closed before authenticated")},
      {Json{{"drop", true}}, SignalError::transport("closed before authenticated")},
      {Json{{"error", 3}, {"seq", 0}}, SignalError::forbidden()},
      {Json{{"error", 2}, {"seq", 0}}, SignalError::unauthenticated()},
  };
  const auto token = new_token();
  for (const auto& c : cases) {
    script(Json{{"authenticate", Json::array({c.action})}});
    auto r = authenticate(token);
    ASSERT_FALSE(r.ok()) << c.action.dump();
    EXPECT_EQ(r.error(), c.expected) << c.action.dump();
  }
}

TEST_F(SignalAgainstServer, GreetingJudgesOnlyTheFirstEnvelope) {
  struct Case {
    Json actions;
    std::optional<SignalError> expected;
    // Compared only in the rows without an expected error.
    std::uint32_t minor = 0;
  };
  const auto refused = SignalError::protocol(protocol_text::refused_by_server);
  const auto expected_ack = SignalError::protocol(protocol_text::expected_hello_ack);
  // Text frames and pings are not envelopes, so the first row still succeeds. A session update is
  // one, so it fails the greeting even though a valid ack follows it. A null minor reads as 0, and
  // error codes without an entry of their own share the general refusal.
  const Case cases[] = {
      {Json::array({Json{{"text", "hi"}}, Json{{"ping", true}}, Json{{"ack", {{"minor", 20}}}}}), std::nullopt, 20},
      {Json::array({Json{{"ack", {{"minor", nullptr}}}}}), std::nullopt, 0},
      {Json::array({Json{{"error", 1}}}), SignalError::unsupported_version()},
      {Json::array({Json{{"error", 2}}}), SignalError::unauthenticated()},
      {Json::array({Json{{"error", 3}}}), SignalError::forbidden()},
      {Json::array({Json{{"error", 4}}}), refused},
      {Json::array({Json{{"error", 9}}}), refused},
      {Json::array({Json{{"send", {{"sessionUpdate", Json::object()}}}}, Json{{"ack", Json::object()}}}), expected_ack},
      {Json::array({Json{{"send", Json::object()}}}), expected_ack},
      {Json::array({Json{{"raw", "//79/A=="}}}), SignalError::protocol(protocol_text::malformed_envelope)},
      {Json::array({Json{{"close", 4401}}}), SignalError::unauthenticated()},
  };
  for (const auto& c : cases) {
    script(Json{{"hello", c.actions}});
    auto r = greet();
    if (c.expected) {
      ASSERT_FALSE(r.ok()) << c.actions.dump();
      EXPECT_EQ(r.error(), *c.expected) << c.actions.dump();
    } else {
      ASSERT_TRUE(r.ok()) << c.actions.dump() << r.error().describe();
      EXPECT_EQ(r->negotiated_minor, c.minor);
      // The hello is the one envelope sent so far; authentication would take number 2.
      EXPECT_EQ(r->connection.sent_seq(), 1u);
    }
  }

  // A message above 65,536 bytes fails in the WebSocket layer, not as a malformed envelope.
  script(Json{{"hello", Json::array({Json{{"oversize", 65537}}})}});
  auto big = greet();
  ASSERT_FALSE(big.ok());
  // The kind of error is compared and not its text, which may come from a lower layer.
  EXPECT_EQ(big.error().code(), SignalErrorCode::transport);

  // A HelloAck with seq 9 raises the last received number already.
  script(Json{{"hello", Json::array({Json{{"ack", {{"seq", 9}}}}})}});
  auto raised = greet();
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->connection.last_received_seq()->load(), 9u);
}

TEST_F(SignalAgainstServer, WhileWaitingForAuthenticatedForwardedKindsReachTheOwner) {
  // The ice servers and the error with seq 7 arrive before the client is authenticated, so they
  // must be kept until the owner has a handle to read them from. The empty envelope is skipped and
  // does not end the wait.
  script(Json{{"authenticate",
               Json::array({Json{{"send", {{"iceServers", {{"expiresIn", 60}}}}}}, Json{{"error", 3}, {"seq", 7}},
                            Json{{"send", Json::object()}}, Json{{"authenticated", {{"sessionId", nullptr}}}}})}});
  auto h = authenticate(new_token());
  ASSERT_TRUE(h.ok()) << h.error().describe();
  // The server sent null here, which must read as an empty string and not as a failure.
  EXPECT_EQ(h->session_id, "");
  auto ice = next_event(*h);
  ASSERT_TRUE(std::holds_alternative<event::IceServers>(ice));
  EXPECT_EQ(std::get<event::IceServers>(ice).servers.expires_in, 60u);
  auto reply = next_event(*h);
  ASSERT_TRUE(std::holds_alternative<event::ErrorReply>(reply));
  EXPECT_EQ(std::get<event::ErrorReply>(reply).code, 3);
}

TEST_F(SignalAgainstServer, ReauthenticatesAtHalfTheLifetimeWithTheNewestToken) {
  // The short lifetimes let two rounds fit into the time received_when() waits: half of 2 seconds
  // is 1 second, and half of the renewed 3 seconds is another 1.5. The first answer also hands out
  // a new token, which the second round must use.
  script(Json{{"authenticate", Json::array({Json{{"authenticated", {{"expiresIn", 2}}}}})},
              {"reauthenticate", Json::array({Json{{"reauthenticated", {{"expiresIn", 3}, {"token", "tok-2"}}}}})}});
  const auto token = new_token();
  auto h = authenticate(token);
  ASSERT_TRUE(h.ok()) << h.error().describe();
  // Collects the tokens of the reauthenticate envelopes in sending order. It serves both as the
  // waiting condition and for the checks, so both judge the record in the same way.
  auto reauths = [](const Json& r) {
    std::vector<std::string> tokens;
    for (const auto& e : r["connections"][0]["envelopes"])
      if (e.contains("reauthenticate")) tokens.push_back(e["reauthenticate"]["agentToken"].get<std::string>());
    return tokens;
  };
  auto got = server.received_when([&](const Json& r) { return reauths(r).size() >= 2; });
  const auto tokens = reauths(got);
  ASSERT_GE(tokens.size(), 2u);
  EXPECT_EQ(tokens[0], token.token);
  EXPECT_EQ(tokens[1], "tok-2");
  EXPECT_EQ(h->token->get(), "tok-2");
  // Positions 0 and 1 hold the hello and the authenticate, so the two rounds carry on the same
  // numbering with 3 and 4.
  EXPECT_EQ(got["connections"][0]["envelopes"][2]["seq"], "3");
  EXPECT_EQ(got["connections"][0]["envelopes"][3]["seq"], "4");
}

TEST_F(SignalAgainstServer, ARefusedReauthenticationIsRetriedAndReachesTheOwner) {
  script(Json{{"authenticate", Json::array({Json{{"authenticated", {{"expiresIn", 1}}}}})},
              {"reauthenticate", Json::array({Json{{"error", 2}}})}});
  SignalTimings timings;
  // Shortens the pause after a refusal so that the second try comes within the time next_event()
  // waits.
  timings.reauth_retry = 1s;
  const auto token = new_token();
  auto h = authenticate(token, timings);
  ASSERT_TRUE(h.ok()) << h.error().describe();
  // One refusal would show that the error reaches the owner; the second shows that the client
  // tried again.
  for (int i = 0; i < 2; ++i) {
    auto ev = next_event(*h);
    ASSERT_TRUE(std::holds_alternative<event::ErrorReply>(ev));
    EXPECT_EQ(std::get<event::ErrorReply>(ev).code, 2);
  }
  // A refusal brings no new token, so the first one must still be in place.
  EXPECT_EQ(h->token->get(), token.token);
}

TEST_F(SignalAgainstServer, ASilentServerEndsTheConnectionAtTheIdleLimit) {
  SignalTimings timings;
  // The server sends nothing more after authentication, so this limit is what ends the connection.
  timings.idle_limit = 1s;
  auto h = authenticate(new_token(), timings);
  ASSERT_TRUE(h.ok());
  auto ev = next_event(*h);
  ASSERT_TRUE(std::holds_alternative<event::Closed>(ev));
  // The client gave up by itself, so there is no close code to report.
  EXPECT_EQ(std::get<event::Closed>(ev).code, std::nullopt);
  auto got = server.received_when([](const Json& r) { return !r["connections"][0]["open"].get<bool>(); });
  EXPECT_EQ(got["connections"][0]["closeCode"], 1006);  // dropped, no Close frame
  EXPECT_FALSE(h->events.next_for(100ms));
  // Closed is the last event: after it the queue stays empty and reports its end, which lets an
  // owner tell a finished connection from a quiet one.
  EXPECT_TRUE(h->events.ended());
}

TEST_F(SignalAgainstServer, AServerThatStopsReadingCannotHoldTheTaskForEver) {
  SignalTimings timings;
  timings.idle_limit = 1s;
  auto h = authenticate(new_token(), timings);
  ASSERT_TRUE(h.ok());
  // From here the server leaves its input unread, so the client's writes back up in the socket
  // buffers until one cannot finish.
  push(Json::array({Json{{"pause", true}}}));
  ses::ChatSend big;
  big.text = std::string(60000, 'x');
  // About 24 million bytes of text in total. Each line is 60,000 bytes, below the 65,536 that the
  // oversize cases go beyond, so the size of a single message is not what ends the connection.
  for (int i = 0; i < 400; ++i) h->outgoing.send(big);  // far more than the socket buffers hold
  auto ev = next_event(*h);
  ASSERT_TRUE(std::holds_alternative<event::Closed>(ev));
  EXPECT_EQ(std::get<event::Closed>(ev).code, std::nullopt);
}

TEST_F(SignalAgainstServer, AfterAuthenticationBrokenInputEndsTheTaskAndCloseCodesPassAsTheyAre) {
  struct Case {
    Json action;
    std::optional<std::uint16_t> code;
  };
  // Once authenticated, the close code reaches the owner as it came: 4401 stays a number here,
  // where before authentication it became an error. Broken or oversized input, a close without a
  // code and a dropped connection give no code.
  const Case cases[] = {
      {Json{{"raw", "//79/A=="}}, std::nullopt},
      {Json{{"oversize", 65537}}, std::nullopt},
      {Json{{"close", 4001}}, 4001},
      {Json{{"close", 4401}}, 4401},
      {Json{{"close", nullptr}}, std::nullopt},
      {Json{{"drop", true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = authenticate(new_token());
    ASSERT_TRUE(h.ok());
    // The text frame and the stray helloAck come first on purpose. If either produced an event,
    // the next one read would not be Closed.
    push(Json::array({Json{{"text", "ignored"}}, Json{{"send", {{"helloAck", Json::object()}}}}, c.action}));
    auto ev = next_event(*h);
    ASSERT_TRUE(std::holds_alternative<event::Closed>(ev)) << c.action.dump();
    EXPECT_EQ(std::get<event::Closed>(ev).code, c.code) << c.action.dump();
  }
}

TEST_F(SignalAgainstServer, DroppingTheHandleClosesTheConnection) {
  {
    // The handle lives in this inner scope, so leaving it is the sole thing that closes the
    // connection.
    auto h = authenticate(new_token());
    ASSERT_TRUE(h.ok());
  }
  auto got = server.received_when([](const Json& r) { return !r["connections"][0]["open"].get<bool>(); });
  // The same record as after an explicit close(): an orderly Close frame without a status code,
  // not a dropped connection.
  EXPECT_EQ(got["connections"][0]["closeCode"], 1005);
}

TEST_F(SignalAgainstServer, ASilentOrSlowServerIsBoundedByTheCaller) {
  // The server falls silent once in each phase of the set-up. The same 500 ms limit must end both,
  // so the limit cannot be tied to the greeting alone.
  for (const char* phase : {"hello", "authenticate"}) {
    script(Json{{phase, Json::array({Json{{"silence", true}}})}});
    auto r = authenticate(new_token(), {}, 0, 500ms);
    ASSERT_FALSE(r.ok()) << phase;
    EXPECT_EQ(r.error(), SignalError::transport("timed out")) << phase;
  }
  script(Json{{"hello", Json::array({Json{{"silence", true}}})}});
  auto g = greet(300ms);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().code(), SignalErrorCode::transport);

  // The URL policy refuses before any network activity.
  ConnectParams p{"ws://example.org/api/signal", sig::ClientKind::CLIENT_KIND_AGENT, "t", 0, 5s};
  auto refused = await<Result<Greeted, SignalError>>([&](auto done) { connect_signal(io.io, p, std::move(done)); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), SignalError::insecure_url());
}

// Goes through the set-up by hand, one operation at a time, where authenticate() runs the whole
// chain. It shows what each step leaves in the connection for the next.
TEST_F(SignalAgainstServer, SetUpStepsCanBeDrivenOneByOne) {
  auto g = greet();
  ASSERT_TRUE(g.ok());
  sig::Envelope holder;
  // The envelope merely holds the payload; the send assigns the sequence number, as the count of 2
  // below shows. Alternative 2 of the credential takes the token string.
  holder.set_authenticate().credential.emplace<2>(new_token().token);
  auto sent = await<Result<void, SignalError>>(
      [&](auto done) { send_handshake_envelope(g->connection, holder.payload, std::move(done)); });
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(g->connection.sent_seq(), 2u);
  auto in = await<Incoming>([&](auto done) { receive_envelope(g->connection, 10s, std::move(done)); });
  ASSERT_TRUE(std::holds_alternative<IncomingPayload>(in));
  EXPECT_TRUE(std::holds_alternative<ses::Authenticated>(std::get<IncomingPayload>(in).payload));
  // The server has nothing more to say, so this wait runs out. A timeout comes back as the
  // SignalError alternative of Incoming, not as an exception.
  auto silent = await<Incoming>([&](auto done) { receive_envelope(g->connection, 200ms, std::move(done)); });
  ASSERT_TRUE(std::holds_alternative<SignalError>(silent));
  EXPECT_EQ(std::get<SignalError>(silent), SignalError::transport("timed out"));
}

TEST_F(SignalAgainstServer, ApiRequestsAgreeWithTheServer) {
  // The trailing slash is deliberate: this base URL must lead to the same place as the one without
  // it used below.
  auto guest = create_guest_session(server.base_url + "/");
  ASSERT_TRUE(guest.ok()) << guest.error().describe();
  EXPECT_EQ(guest->code.size(), 10u);
  EXPECT_EQ(guest->code_expires_in, 600u);

  // Plants a session under a known code, so that the redemption below does not depend on a
  // generated one.
  server.control("session", Json{{"code", "5550001234"}});
  auto redeemed = redeem_code(server.base_url, "5550001234");
  ASSERT_TRUE(redeemed.ok()) << redeemed.error().describe();
  EXPECT_EQ(redeemed->organization_name, "Acme Support");
  EXPECT_EQ(redeemed->technician_display_name, "Tess Technician");
  ASSERT_TRUE(redeemed->branding);
  ASSERT_TRUE(redeemed->branding->accent);
  // The code was used up by the redemption above, so the same request must now fail.
  EXPECT_EQ(redeem_code(server.base_url, "5550001234").error(), SignalError::invalid_code());

  // The server checks the deregistration signature with its own copy of the context.
  const auto key = *core::DeviceKey::generate();
  std::string hex;
  for (auto b : key.public_key()) {
    static constexpr char d[] = "0123456789abcdef";
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  server.control("device", Json{{"deviceId", "dev-3"}, {"publicKey", hex}});
  // The wrong key goes first: its refusal must leave the device registered, or the next call would
  // not show that the right key works.
  EXPECT_EQ(deregister_device(server.base_url, "dev-3", *core::DeviceKey::generate()).error(),
            SignalError::forbidden());
  EXPECT_TRUE(deregister_device(server.base_url, "dev-3", key).ok());
  EXPECT_TRUE(deregister_device(server.base_url, "dev-3", key).ok());  // 404: already gone

  // The two replies are used up in order by the two calls below: the 503 maps to unavailable, the
  // dropped connection to a transport error.
  server.control("http", Json{{"path", "/guest/sessions"},
                              {"replies", Json::array({Json{{"status", 503}}, Json{{"drop", true}}})}});
  EXPECT_EQ(create_guest_session(server.base_url).error(), SignalError::unavailable());
  EXPECT_EQ(create_guest_session(server.base_url).error().code(), SignalErrorCode::transport);
}

// ---- TLS ----

class SecureSignal : public ::testing::Test {
 protected:
  static std::filesystem::path temp_folder() {
    // The random suffix keeps test runs that overlap out of each other's folder.
    auto p = std::filesystem::temp_directory_path() / ("vq-signal-tls-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(p);
    return p;
  }
  // The environment belongs to the whole process, so a setting left behind would change which
  // certificates later tests accept.
  void TearDown() override {
    ::unsetenv("VQ_DEV_CA_FILE");
    std::filesystem::remove_all(folder);
  }
  // Takes the URL as an argument so that a test can reach the same server under another host name.
  Result<Greeted, SignalError> greet(const std::string& url) {
    ConnectParams p{url, sig::ClientKind::CLIENT_KIND_AGENT, "t", 0, 20s};
    return await<Result<Greeted, SignalError>>([&](auto done) { connect_signal(io.io, p, std::move(done)); });
  }

  // The order of these members matters: the certificates are written into the folder, and the
  // server is started with their paths.
  std::filesystem::path folder = temp_folder();
  testing::TestCertificates certs = testing::make_test_certificates(folder);
  OrgServerProcess server{{"--tls-cert", certs.server_cert.string(), "--tls-key", certs.server_key.string()}};
  IoThread io;
};

TEST_F(SecureSignal, TrustsTheTestCaOnlyThroughTheDevelopmentSetting) {
  // Makes sure that the server really speaks TLS; otherwise the failures expected next could have
  // another cause.
  ASSERT_EQ(server.signal_url.rfind("wss://127.0.0.1:", 0), 0u);
  // Both untrusted attempts run before the setting is made, so they show that the certificate is
  // refused by default, over the WebSocket and over HTTP.
  auto untrusted = greet(server.signal_url);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().code(), SignalErrorCode::transport);

  auto untrusted_post = post_json(server.base_url, "/guest/sessions", Json::object());
  ASSERT_FALSE(untrusted_post.ok());
  EXPECT_EQ(untrusted_post.error().code(), SignalErrorCode::transport);

  ::setenv("VQ_DEV_CA_FILE", certs.ca_cert.c_str(), 1);
#ifndef VQ_DEVELOPMENT_BUILD
  // A shipped build ignores the setting.
  EXPECT_FALSE(greet(server.signal_url).ok());
  // The skip returns from the test, so the checks below run only in development builds.
  GTEST_SKIP() << "the development CA setting exists only in development builds";
#endif
  auto trusted = greet(server.signal_url);
  ASSERT_TRUE(trusted.ok()) << trusted.error().describe();

  // The certificate names 127.0.0.1 only: another name for the same server fails the host check.
  auto other_name = greet("wss://localhost:" + std::to_string(server.port) + "/api/signal");
  ASSERT_FALSE(other_name.ok());
  EXPECT_EQ(other_name.error().code(), SignalErrorCode::transport);

  // The HTTP client trusts the same development CA.
  auto reply = post_json(server.base_url, "/guest/sessions", Json::object());
  ASSERT_TRUE(reply.ok()) << reply.error().describe();
  EXPECT_EQ(reply->status, 201);
}

// ---- the device's own connection ----

class DeviceAgainstServer : public SignalAgainstServer {
 protected:
  // With no session named this is the device's plain sign-in; a name asks for proof within that
  // session. The key is a parameter so that the caller decides which one signs.
  Result<DeviceSignIn, SignalError> prove(const core::DeviceKey& key, std::string in_session = {}) {
    ProveDeviceParams p{server.signal_url, "dev-9", key, std::string(kServiceClientVersion), std::move(in_session), 20s, {}};
    return await<Result<DeviceSignIn, SignalError>>([&](auto done) { prove_device(io.io, std::move(p), std::move(done)); });
  }
  // The counterpart of next_event() for a device's queue, with the same 30 second limit and an
  // exception when nothing comes.
  DeviceEvent next(DeviceSignIn& s) {
    auto ev = s.connection.events->next_for(30s);
    if (!ev) throw std::runtime_error("no device event");
    return std::move(*ev);
  }
  core::DeviceKey key = *core::DeviceKey::generate();
};

// Builds the server action that sends one envelope: the name "signedWake" with a value v gives
// {"send": {"signedWake": v}}.
Json envelope_with(const char* name, Json value) { return Json{{"send", Json{{name, std::move(value)}}}}; }

TEST_F(DeviceAgainstServer, ProofAnswersFollowTheTable) {
  const auto expected_online = SignalError::protocol(protocol_text::expected_device_online);
  const struct {
    Json hello, authenticate;
    SignalError expected;
  } cases[] = {
      {Json::array({Json{{"ack", {{"challenge", false}}}}}), Json::array(), SignalError::protocol(protocol_text::no_device_challenge)},
      {Json::array({Json{{"ack", Json::object()}}}), Json::array({Json{{"close", 4403}}}), SignalError::removed()},
      {Json::array({Json{{"ack", Json::object()}}}), Json::array({Json{{"close", 4401}}}), SignalError::unauthenticated()},
      {Json::array({Json{{"ack", Json::object()}}}), Json::array({Json{{"close", 1000}}}), expected_online},
      {Json::array({Json{{"ack", Json::object()}}}), Json::array({envelope_with("authenticated", Json{{"participantId", "p"}})}), expected_online},
      {Json::array({Json{{"ack", Json::object()}}}), Json::array({Json{{"error", 6}, {"seq", 0}}}),
       SignalError::protocol(protocol_text::refused_by_server)},
      {Json::array({Json{{"ack", Json::object()}}}), Json::array({Json{{"error", 3}, {"seq", 0}}}), SignalError::forbidden()},
  };
  for (const auto& c : cases) {
    script(Json{{"hello", c.hello}, {"authenticate", c.authenticate}});
    auto r = prove(key);
    ASSERT_FALSE(r.ok()) << c.authenticate.dump();
    EXPECT_EQ(r.error(), c.expected) << c.authenticate.dump();
  }
  // The rows above name no session. This call does, and with the server's minor at 13 it must be
  // refused as an unsupported version.
  script(Json{{"hello", Json::array({Json{{"ack", {{"minor", 13}}}}})}});
  EXPECT_EQ(prove(key, "session-1").error(), SignalError::unsupported_version());
}

TEST_F(DeviceAgainstServer, OnlineHandsOnTheFourKindsAndEndsWithTheCloseCode) {
  // The device dev-9 is not registered with the server in this test, so the answer to its proof
  // has to be scripted.
  script(Json{{"authenticate", Json::array({envelope_with("deviceOnline", Json{{"deviceId", "dev-9"}, {"organizationName", "Acme"}})})}});
  auto s = prove(key);
  ASSERT_TRUE(s.ok()) << s.error().describe();
  EXPECT_EQ(s->online.organization_name, "Acme");
  auto got = server.control("received");
  // The newest connection is at the end of the list.
  const auto& sent = got["connections"].back()["envelopes"];
  EXPECT_EQ(sent[0]["hello"]["clientKind"], "CLIENT_KIND_DEVICE");
  EXPECT_EQ(sent[0]["hello"]["clientVersion"], "unattended-0.1.5");
  EXPECT_EQ(sent[1]["authenticate"]["device"]["deviceId"], "dev-9");

  // Seven actions, five events: the session update and the text frame must give nothing. The
  // second deviceOnline shows that this kind is also passed on after sign-in, and the error reply
  // does not end the connection.
  push(Json::array({envelope_with("sessionUpdate", Json{{"session", Json{{"sessionId", "x"}}}}),
                    envelope_with("sessionRequest", Json{{"sessionId", "s1"}}), Json{{"text", "hi"}},
                    envelope_with("signedWake", Json{{"keyId", "k"}}), Json{{"error", 4}},
                    envelope_with("deviceOnline", Json{{"deviceId", "dev-9"}}), Json{{"close", 4403}}}));
  EXPECT_EQ(std::get<device_event::SessionRequest>(next(*s)).request.session_id, "s1");
  EXPECT_EQ(std::get<device_event::SignedWake>(next(*s)).wake.key_id, "k");
  EXPECT_EQ(std::get<device_event::ErrorReply>(next(*s)).code, 4);
  EXPECT_TRUE(std::holds_alternative<device_event::DeviceOnline>(next(*s)));
  EXPECT_EQ(std::get<device_event::Closed>(next(*s)).code, 4403);
  // The queue may report its end slightly after Closed has been taken out, so this allows it up to
  // about half a second.
  for (int i = 0; i < 50 && !s->connection.events->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s->connection.events->ended());
}

TEST_F(DeviceAgainstServer, TheOwnersCloseEndsWith1000) {
  script(Json{{"authenticate", Json::array({envelope_with("deviceOnline", Json{{"deviceId", "dev-9"}})})}});
  auto s = prove(key);
  ASSERT_TRUE(s.ok()) << s.error().describe();
  sig::Envelope holder;
  holder.set_wake_status().request_id = "w1";
  // Sent right before the close on purpose: what is already queued must still go out ahead of it.
  // The server's record proves it, with this status as the third envelope after the hello and the
  // authenticate.
  s->connection.outgoing.send(std::move(holder.payload));
  s->connection.outgoing.close();
  // Waiting for Closed also makes sure that the connection is over before the record is read.
  EXPECT_EQ(std::get<device_event::Closed>(next(*s)).code, 1000);
  auto got = server.control("received");
  EXPECT_EQ(got["connections"].back()["envelopes"][2]["wakeStatus"]["requestId"], "w1");
}

}  // namespace
}  // namespace vq::signal
