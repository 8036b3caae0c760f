// The engine's signalling client against a scripted signalling service on 127.0.0.1 (inside the
// test's own network namespace): registration and tokens, incoming and outgoing calls with their
// events, time-outs, closes, reconnection, hostile input, and two peer connections of the engine
// meeting through a minimal router.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/signal_test_support.h"

namespace {

// Plays the service's side of the signalling protocol by hand: a test calls the webrtc_signal_*
// and webrtc_session_* entry points, takes the client's messages from SignalPeer and has it send
// the replies, while SignalLog records the callbacks. A reply must repeat the id of its request,
// so the request is read first and the reply built from it. Waits on the log name a total since
// its start, not an increase. That something does not happen is shown by a quiet wait followed by
// a look at the whole list. The last test joins two real peer connections through a router
// instead.
constexpr int kStepMs = 5000;
// Long enough for a message that should not come to have come on a loaded machine.
constexpr int kQuietMs = 600;
// Has no media section, since it is passed through and compared but never given to a peer
// connection. Its line breaks do matter: they must survive the JSON escaping on the way to the
// service and back.
const char kOffer[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

// cJSON does the escaping. The result has its quotes already, so callers paste it into a message
// without adding any. The printed text belongs to cJSON and is copied before it is freed.
std::string quoted(const std::string &text) {
  Json s(cJSON_CreateString(text.c_str()), cJSON_Delete);
  char *printed = cJSON_PrintUnformatted(s.get());
  std::string out = printed;
  cJSON_free(printed);
  return out;
}

// The cast makes std::to_string print a whole number, 7 and not 7.000000 as it would for a double.
std::string id_of(const cJSON *msg) { return std::to_string((long long)json_number(msg, "id")); }

// Gives each test its own scripted service and event log. The helpers return null when a step of
// the exchange does not come in time, so tests check the handle with ASSERT_NE before they go on.
class SignalClient : public EngineTest {
 protected:
  SignalClient() : EngineTest(kEngineSignalling) {}
  void SetUp() override {
    // A failed ASSERT in the base class returns only from the base class. Without this wrapper the
    // set-up would go on with an engine that never started.
    ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
    log = std::make_unique<SignalLog>(api);
    peer = std::make_unique<SignalPeer>("script");
    ASSERT_TRUE(peer->started());
  }

  void TearDown() override {
    // The base class is torn down first, while the service is still there to talk to. log is left
    // to the fixture's destructor, so a callback that comes during this step still finds its
    // SignalLog.
    EngineTest::TearDown();
    peer.reset();
  }

  // The handle comes back before the service has accepted anything; tests that need a registered
  // device use listen_registered. The 5 and the 1 are the device type and the capabilities that
  // the register message must carry.
  webrtc_signal *listen(const char *token = "tok-1") {
    return api->webrtc_signal_listen_with_capabilities_and_token_invalid_callback(
        peer->url().c_str(), token, "dev-1", 5, 1, SignalLog::on_event, log.get(), SignalLog::on_token_invalid,
        log.get(), this, api->webrtc_get_internal_rtc_thread());
  }

  // Listens and lets the service accept the registration; the register message in *reg.
  webrtc_signal *listen_registered(Json *reg = nullptr) {
    webrtc_signal *l = listen();
    if (!l) return nullptr;
    Json msg = peer->next_message_of("register", kStepMs);
    if (!msg) return nullptr;
    // Sending the reply does not mean that the client has read it. A test that has to be sure
    // follows up with incoming_call: its message travels behind this one on the same socket, so
    // its event proves that both were read.
    peer->send("{\"type\":\"registered\",\"id\":" + id_of(msg.get()) + ",\"expires_in_ms\":60000}");
    if (reg) *reg = std::move(msg);
    return l;
  }

  // The service offers call call_id; the session the listener reported, or NULL.
  webrtc_session *incoming_call(const char *call_id, size_t events_before) {
    peer->send(std::string("{\"type\":\"call\",\"call_id\":\"") + call_id +
               "\",\"from\":\"app-1\",\"sdp\":" + quoted(kOffer) + ",\"call_text\":\"hello\"}");
    // events_before is how many events the log already holds, and the call must be the very next
    // one. With 2 before, this waits for a total of 3 and reads index 2.
    if (!log->wait_events(events_before + 1, kStepMs)) return nullptr;
    SignalRecord r = log->events()[events_before];
    // Any other event in that place gives null, so a stray time-out fails the caller's check
    // instead of passing for the call.
    return r.event == "call" ? r.session : nullptr;
  }

  // Returns before the service has replied. timeout_ms goes out in the request and also runs in
  // the client: a call given 400 ms ends by itself although the service stays silent.
  webrtc_session *place_call(uint32_t timeout_ms = 10000) {
    return api->webrtc_signal_call_with_device_type(peer->url().c_str(), "tok-a", "app-1", "dev-1", kOffer, 1, 0,
                                                    SignalLog::on_event, log.get(), timeout_ms, 3, 1,
                                                    api->webrtc_get_internal_rtc_thread());
  }

  // Places a call and lets the service accept it as call_id; the call request in *request.
  webrtc_session *accepted_call(const char *call_id, Json *request = nullptr, uint32_t timeout_ms = 10000) {
    webrtc_session *s = place_call(timeout_ms);
    if (!s) return nullptr;
    Json msg = peer->next_message_of("call", kStepMs);
    if (!msg) return nullptr;
    // The id ties this reply to the request. From here on the service names the call by the
    // call_id it hands out.
    peer->send("{\"type\":\"accepted\",\"id\":" + id_of(msg.get()) + ",\"call_id\":\"" + call_id + "\"}");
    if (request) *request = std::move(msg);
    return s;
  }

  // Refreshes the token from another thread while the service answers the refresh with
  // reply_head plus its id; the entry's result (-2 when no refresh reached the service). The
  // refresh message in *request.
  int refresh_answered(webrtc_signal *l, const char *token, const std::string &reply_head, Json *request = nullptr) {
    // The entry blocks until the service replies, and the reply is sent by this thread, so a
    // direct call would wait for something that cannot come. Both ways out of this function call
    // get(), so the other thread is done with the token pointer before the caller goes on.
    auto refresh = std::async(std::launch::async, [=] { return api->webrtc_signal_refresh_access_token(l, token); });
    Json msg = peer->next_message_of("refresh", kStepMs);
    if (!msg) {
      refresh.get();
      // Keeps a refresh that never reached the service apart from one that was refused, which
      // gives -1.
      return -2;
    }
    // reply_head is an object left open: {"type":"ok" becomes {"type":"ok","id":4} when the
    // request had id 4.
    peer->send(reply_head + ",\"id\":" + id_of(msg.get()) + "}");
    if (request) *request = std::move(msg);
    return refresh.get();
  }

  // Comparing the whole list catches a missing event, an extra one and a wrong order in one check.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const SignalRecord &r : log->events()) names.push_back(r.event);
    return names;
  }

  // The client gets this object's address as callback data, so it must outlive every listener and
  // session opened with it.
  std::unique_ptr<SignalLog> log;
  std::unique_ptr<SignalPeer> peer;
};

TEST_F(SignalClient, DeviceRegistersTakesACallWithItsTurnListAndAnswers) {
  // Json takes its deleter as a constructor argument, so even an empty one that is filled later
  // has to name it.
  Json reg(nullptr, cJSON_Delete);
  webrtc_signal *l = listen_registered(&reg);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(json_number(reg.get(), "v"), 1);
  EXPECT_EQ(json_text(reg.get(), "device_id"), "dev-1");
  EXPECT_EQ(json_text(reg.get(), "token"), "tok-1");
  EXPECT_EQ(json_number(reg.get(), "device_type"), 5);
  EXPECT_EQ(json_number(reg.get(), "capabilities"), 1);

  webrtc_session *s = incoming_call("c1", 0);
  ASSERT_NE(s, nullptr);
  SignalRecord call = log->events()[0];
  EXPECT_EQ(call.remote, "app-1");
  EXPECT_EQ(call.text2, "hello");
  // The offer comes out byte for byte, with the line breaks that quoted() escaped.
  EXPECT_EQ(call.data, kOffer);
  EXPECT_STREQ(api->webrtc_session_get_callid(s), "c1");
  EXPECT_STREQ(api->webrtc_session_get_deviceid(s), "dev-1");
  EXPECT_STREQ(api->webrtc_session_get_remote_deviceid(s), "app-1");

  peer->send(
      "{\"type\":\"turn\",\"call_id\":\"c1\",\"servers\":["
      "{\"urls\":\"turn:127.0.0.1:3478?transport=tcp\",\"username\":\"1700000000:dev-1\",\"credential\":\"c2VjcmV0\"},"
      "{\"urls\":\"stun:127.0.0.1:19302\"}],"
      "\"ext\":{\"kcp_param\":7,\"encrypt_level\":2,\"force_dtls\":1,\"link_param\":3,\"tunnel\":1}}");
  // Two entries but one event: the empty candidate is dropped, so the log holds three events and
  // not four. The other one is reported without its "a=".
  peer->send(
      "{\"type\":\"candidate\",\"call_id\":\"c1\",\"candidates\":["
      "{\"candidate\":\"a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0},"
      "{\"candidate\":\"\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}]}");
  ASSERT_TRUE(log->wait_events(3, kStepMs));
  SignalRecord turn = log->events()[1];
  ASSERT_EQ(turn.event, "turn");
  EXPECT_EQ(turn.session, s);
  ASSERT_EQ(turn.turn.size(), 2u);
  const webrtc_turn_entry &relay = turn.turn[0], &stun = turn.turn[1];
  EXPECT_EQ(relay.kind, WEBRTC_TURN_KIND_TURN);
  EXPECT_EQ(relay.transport, WEBRTC_TURN_TRANSPORT_TCP);
  EXPECT_STREQ(relay.host, "127.0.0.1");
  EXPECT_EQ(relay.port, 3478);
  EXPECT_STREQ(relay.username, "1700000000:dev-1");
  EXPECT_STREQ(relay.credential, "c2VjcmV0");
  EXPECT_NE(stun.kind, WEBRTC_TURN_KIND_TURN);
  EXPECT_NE(stun.transport, WEBRTC_TURN_TRANSPORT_TCP);
  EXPECT_EQ(stun.port, 19302);
  EXPECT_EQ(turn.ext.kcp_param, 7u);
  EXPECT_EQ(turn.ext.encrypt_level, 2);
  EXPECT_EQ(turn.ext.force_dtls, 1);
  EXPECT_EQ(turn.ext.link_param, 3);
  EXPECT_EQ(turn.ext.tunnel, 1);
  EXPECT_NE(turn.turn_text.find("turn:127.0.0.1:3478"), std::string::npos);
  EXPECT_EQ(turn.turn_text.find("c2VjcmV0"), std::string::npos) << "credentials stay out of the list text";
  SignalRecord cand = log->events()[2];
  ASSERT_EQ(cand.event, "candidate");
  Json cj = json_parse(cand.data);
  ASSERT_TRUE(cj);
  EXPECT_EQ(json_text(cj.get(), "candidate"), "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host");
  EXPECT_EQ(json_text(cj.get(), "sdpMid"), "0");
  EXPECT_EQ(json_number(cj.get(), "sdpMLineIndex"), 0);

  ASSERT_EQ(api->webrtc_signal_send_answer(s, "v=0 answer"), 0);
  // No type is asked for here, so the type checks also fix the order in which the messages leave:
  // the answer, the candidates, then the two reports.
  Json answer = peer->next_message(kStepMs);
  ASSERT_TRUE(answer);
  EXPECT_EQ(json_text(answer.get(), "type"), "answer");
  EXPECT_EQ(json_text(answer.get(), "call_id"), "c1");
  EXPECT_EQ(json_text(answer.get(), "sdp"), "v=0 answer");
  EXPECT_EQ(json_number(answer.get(), "v"), 1);

  const char *mine[] = {"{\"candidate\":\"candidate:2 1 udp 1 127.0.0.1 6000 typ host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}"};
  ASSERT_EQ(api->webrtc_signal_send_candidates(s, mine, 1), 0);
  Json sent = peer->next_message(kStepMs);
  ASSERT_TRUE(sent);
  EXPECT_EQ(json_text(sent.get(), "type"), "candidate");
  cJSON *list = cJSON_GetObjectItemCaseSensitive(sent.get(), "candidates");
  ASSERT_EQ(cJSON_GetArraySize(list), 1);
  EXPECT_EQ(json_text(cJSON_GetArrayItem(list, 0), "candidate"), "candidate:2 1 udp 1 127.0.0.1 6000 typ host");

  ASSERT_EQ(api->webrtc_session_report_p2p_link_success(s), 0);
  ASSERT_EQ(api->webrtc_session_report_data_channel_created(s, "2"), 0);
  // The two are initialised from left to right, so r1 is the message that was sent first.
  Json r1 = peer->next_message(kStepMs), r2 = peer->next_message(kStepMs);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(json_text(r1.get(), "what"), "p2p_link_success");
  EXPECT_EQ(json_text(r2.get(), "what"), "data_channel_created");
  EXPECT_EQ(json_text(r2.get(), "label"), "2");

  // The session is closed before its listener, while the listener's socket can still carry the
  // hang-up. Closing the listener then ends the socket with 1000, the WebSocket code for a normal
  // close.
  ASSERT_EQ(api->webrtc_session_close(s, SignalLog::on_finish, log.get()), 0);
  Json hangup = peer->next_message_of("hangup", kStepMs);
  ASSERT_TRUE(hangup);
  EXPECT_EQ(json_text(hangup.get(), "reason"), "closed");
  ASSERT_EQ(api->webrtc_signal_close_ex(l, SignalLog::on_finish, log.get()), 0);
  Json closed = peer->next("closed", kStepMs);
  ASSERT_TRUE(closed);
  EXPECT_EQ(json_number(closed.get(), "code"), 1000);
  ASSERT_TRUE(log->wait_finishes(2, kStepMs));
  // Both finishes are in already. The wait gives a second finish, or an event caused by closing,
  // time to show up before the counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
  EXPECT_EQ(log->finishes(), 2);
  EXPECT_EQ(log->events().size(), 3u);
  EXPECT_EQ(api->webrtc_session_close(s, SignalLog::on_finish, log.get()), -1) << "a closed session is gone";
}

TEST_F(SignalClient, TokenRefusedAtRegistrationAndLaterIsReportedAndRefreshRepairsIt) {
  webrtc_signal *l = listen("old-token");
  ASSERT_NE(l, nullptr);
  Json reg = peer->next_message_of("register", kStepMs);
  ASSERT_TRUE(reg);
  peer->send("{\"type\":\"error\",\"code\":\"token_invalid\",\"id\":" + id_of(reg.get()) + "}");
  ASSERT_TRUE(log->wait_token_invalid(1, kStepMs));
  EXPECT_EQ(log->token_invalid_handle(), l);

  // A refresh waits for the service's reply; "registered" completes the registration.
  Json msg(nullptr, cJSON_Delete);
  EXPECT_EQ(refresh_answered(l, "tok-2", "{\"type\":\"registered\"", &msg), 0);
  EXPECT_EQ(json_text(msg.get(), "token"), "tok-2");

  // Revoked later: the notice carries no request id.
  peer->send("{\"type\":\"error\",\"code\":\"token_invalid\"}");
  ASSERT_TRUE(log->wait_token_invalid(2, kStepMs));

  EXPECT_EQ(refresh_answered(l, "tok-3", "{\"type\":\"error\",\"code\":\"token_invalid\""), -1);
  // A refused token does not spoil the listener: the next refresh is sent and accepted as usual.
  EXPECT_EQ(refresh_answered(l, "tok-4", "{\"type\":\"ok\""), 0);

  EXPECT_EQ(api->webrtc_signal_refresh_access_token(l, ""), -1);
  EXPECT_EQ(api->webrtc_signal_refresh_access_token(nullptr, "tok-5"), -1);
  // The refused registration and the later notice make two. The refresh with "tok-3" was refused
  // as well, but its caller learned that from the return value, so it adds no callback.
  EXPECT_EQ(log->token_invalid_count(), 2);
  EXPECT_EQ(api->webrtc_signal_close(l), 0);
}

TEST_F(SignalClient, DeviceTypeChangeIsAnnouncedAndKeptForTheNextRegistration) {
  webrtc_signal *l = listen_registered();
  ASSERT_NE(l, nullptr);
  // Wait for the registration to land before changing the type.
  webrtc_session *s = incoming_call("c0", 0);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(api->webrtc_signal_set_device_type(l, 9), 0);
  Json msg = peer->next_message_of("set_device_type", kStepMs);
  ASSERT_TRUE(msg);
  EXPECT_EQ(json_number(msg.get(), "device_type"), 9);
  // A new connection makes the client build a new register message. It must hold 9, not the 5 that
  // was given to listen().
  peer->command("{\"cmd\":\"drop\",\"conn\":-1}");
  Json again = peer->next_message_of("register", kStepMs);
  ASSERT_TRUE(again);
  EXPECT_EQ(json_number(again.get(), "device_type"), 9);
  // The drop ended this unanswered call, but its handle stays valid until it is closed, so the
  // close still succeeds.
  EXPECT_EQ(api->webrtc_session_close(s, nullptr, nullptr), 0);
  EXPECT_EQ(api->webrtc_signal_close(l), 0);
}

TEST_F(SignalClient, DroppedSocketReconnectsAndRegistersAgainWithTheCurrentToken) {
  webrtc_signal *l = listen_registered();
  ASSERT_NE(l, nullptr);
  webrtc_session *unanswered = incoming_call("c9", 0);
  ASSERT_NE(unanswered, nullptr);
  // Changes the token after registration, so that the next register message shows whether the
  // client kept the new one or went back to the "tok-1" of listen().
  ASSERT_EQ(refresh_answered(l, "tok-2", "{\"type\":\"ok\""), 0);

  // Taken before the cut, so the 5 s limit below covers the whole way: noticing the loss, the
  // first delay of about a second and the new connection.
  auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer->command("{\"cmd\":\"drop\",\"conn\":-1}"));
  // The service ends unanswered calls of a device whose socket closed: so does the client.
  ASSERT_TRUE(log->wait_events(2, kStepMs));
  EXPECT_EQ(log->events()[1].event, "timeout");
  EXPECT_EQ(log->events()[1].session, unanswered);
  Json reg = peer->next_message_of("register", kStepMs);
  ASSERT_TRUE(reg) << "registered again within a few seconds";
  EXPECT_EQ(json_text(reg.get(), "token"), "tok-2");
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(5));
  peer->send("{\"type\":\"registered\",\"id\":" + id_of(reg.get()) + "}");
  // Two events are logged by now, the first call and its time-out, so the new call must be at
  // index 2.
  ASSERT_NE(incoming_call("c10", 2), nullptr) << "callable again";
  EXPECT_EQ(api->webrtc_signal_close(l), 0);
}

// Reconnect delays grow while no registration succeeds: 1 s, 2 s, 4 s (each within 20 %).
TEST_F(SignalClient, ARegistrationResetsTheReconnectBackoff) {
  using Clock = std::chrono::steady_clock;
  webrtc_signal *l = listen_registered();
  ASSERT_NE(l, nullptr);
  // Two drops before the service accepts a registration again: the next delay would be 4 s.
  ASSERT_TRUE(peer->command("{\"cmd\":\"drop\",\"conn\":-1}"));
  // Left without a reply on purpose. Only an accepted registration resets the delay, so after this
  // drop it goes on growing from 1 s to 2 s.
  ASSERT_TRUE(peer->next_message_of("register", kStepMs));
  ASSERT_TRUE(peer->command("{\"cmd\":\"drop\",\"conn\":-1}"));
  Json reg = peer->next_message_of("register", kStepMs);
  ASSERT_TRUE(reg);
  peer->send("{\"type\":\"registered\",\"id\":" + id_of(reg.get()) + "}");
  // Registered again: the next drop is answered after the first delay, not the grown one.
  ASSERT_NE(incoming_call("c11", 0), nullptr) << "registered and callable";
  const Clock::time_point dropped = Clock::now();
  ASSERT_TRUE(peer->command("{\"cmd\":\"drop\",\"conn\":-1}"));
  // Longer than a delay of 4 s with its 20 %, so a client that failed to reset would still arrive
  // here and be caught by the time check, which says what went wrong.
  ASSERT_TRUE(peer->next_message_of("register", 8000));
  // After a reset the delay is at most 1.2 s; without one it is at least 3.2 s. The limit of 2.5 s
  // lies between the two and leaves room for a slow machine.
  EXPECT_LT(Clock::now() - dropped, std::chrono::milliseconds(2500)) << "the backoff was not reset by the registration";
  EXPECT_EQ(api->webrtc_signal_close(l), 0);
}

TEST_F(SignalClient, ReplacedRegistrationStopsReconnecting) {
  webrtc_signal *l = listen_registered();
  ASSERT_NE(l, nullptr);
  // What the service does when the device registers elsewhere: error "replaced", then close 1000.
  ASSERT_TRUE(peer->send("{\"type\":\"error\",\"code\":\"replaced\",\"message\":\"registered elsewhere\"}"));
  ASSERT_TRUE(peer->command("{\"cmd\":\"close\",\"conn\":-1,\"code\":1000}"));
  ASSERT_TRUE(peer->next("closed", kStepMs));
  // The first reconnect would come after about a second; none comes at all.
  EXPECT_FALSE(peer->next("open", 3000)) << "the listener connected again after being replaced";
  EXPECT_EQ(api->webrtc_signal_close(l), 0);
}

// Only loopback: the namespace is this test's own, so it may add and remove interfaces.
bool only_loopback_here() {
  // A failure to list the interfaces counts as "not only loopback". The tests that ask then stop
  // before they run an ip command on interfaces that are not theirs.
  struct if_nameindex *names = if_nameindex();
  if (!names) return false;
  bool only = true;
  // The list has no length: it ends with an entry whose index is 0. That entry has no name to
  // compare, so the index is tested first.
  for (struct if_nameindex *n = names; n->if_index != 0; n++) only = only && strcmp(n->if_name, "lo") == 0;
  if_freenameindex(names);
  return only;
}

// An address appears: without IPv6 link-local ones, which would come a moment later as a second
// change; libnice lists an interface only once it has a carrier, so both ends go up.
const char kAddAddress[] =
    "ip link add nw0 type veth peer name nw1 && ip link set nw0 addrgenmode none && "
    "ip link set nw1 addrgenmode none && ip addr add 10.79.0.1/24 dev nw0 && ip link set nw1 up && "
    "ip link set nw0 up";
// Removing one end of a veth pair removes the other, so nw1 needs no command of its own.
const char kRemoveAddress[] = "ip link del nw0";

TEST_F(SignalClient, AfterAnAddressChangeALiveSocketIsKeptAndASilentOneReplaced) {
  ASSERT_TRUE(only_loopback_here()) << "run through run_in_netns.sh: this test makes an interface";
  // How long the client waits for the reply to its liveness check.
  constexpr int kLivenessReplyMs = 5000;
  struct Case {
    const char *address_change;
    bool service_answers;
  };
  // The order matters: the second round removes the interface that the first one added. Each round
  // thus has a real change to react to, and the namespace ends up with loopback alone again.
  const Case cases[] = {{kAddAddress, true}, {kRemoveAddress, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address_change);
    webrtc_signal *l = listen_registered();
    ASSERT_NE(l, nullptr);
    // The commands are joined with &&, so 0 means that every one of them worked. A half-made
    // interface would leave the test waiting for a change that never came.
    ASSERT_EQ(system(c.address_change), 0);
    // The client checks its socket by sending a refresh with the token it already uses. Any reply
    // to it shows that the service can still be reached.
    Json check = peer->next_message_of("refresh", kStepMs);
    ASSERT_TRUE(check) << "no liveness check after the address change";
    EXPECT_EQ(json_text(check.get(), "token"), "tok-1");
    if (c.service_answers) {
      peer->send("{\"type\":\"ok\",\"id\":" + id_of(check.get()) + "}");
      // 6.5 s in all: the 5 s that the client waits for a reply, then up to 1.2 s for a first
      // reconnect delay, and a little more. A client that ignored the reply would have registered
      // again by then.
      EXPECT_FALSE(peer->next_message_of("register", kLivenessReplyMs + 1500)) << "a live socket was replaced";
    } else {
      // The service keeps the socket open and says nothing, so no close reaches the client. It has
      // to give up by its own 5 s limit, then connect and register again.
      Json again = peer->next_message_of("register", kLivenessReplyMs + kStepMs);
      ASSERT_TRUE(again) << "a socket that no longer answered was kept";
      EXPECT_EQ(json_text(again.get(), "token"), "tok-1");
    }
    EXPECT_EQ(api->webrtc_signal_close(l), 0);
  }
}

// Accepts TCP connections on 127.0.0.1 and closes each at once, as a service that is down
// would, noting when each came.
class ClosingServer {
 public:
  using Clock = std::chrono::steady_clock;
  // Port 0 lets the system choose a free port, and getsockname reads it back for url(). If a step
  // fails the thread is not started, so no connection is ever noted and wait_connections times
  // out.
  ClosingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (bind(fd_, (sockaddr *)&at, sizeof at) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, (sockaddr *)&at, &length) != 0)
      return;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ClosingServer() {
    // The thread polls and accepts on fd_, so it is stopped and joined before the descriptor is
    // closed. joinable() covers a constructor that returned early and started no thread.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Waits until count connections came; *at: when the last of them came.
  bool wait_connections(size_t count, int timeout_ms, Clock::time_point *at) {
    std::unique_lock<std::mutex> hold(lock_);
    // The condition is tested before the first wait, so connections that came before the call
    // count as well. On success *at is the time of connection number count even if more have come
    // since; on a time-out it is not written.
    if (!changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return times_.size() >= count; }))
      return false;
    *at = times_[count - 1];
    return true;
  }

 private:
  void run() {
    pollfd listening = {fd_, POLLIN, 0};
    while (!stop_) {
      // Waits at most 50 ms at a time, so that stop_ is noticed even when nobody connects.
      if (poll(&listening, 1, 50) <= 0) continue;
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn >= 0) close(conn);
      // Guards times_ against wait_connections on the test's thread. accept and close are done by
      // then, so the lock is held only for the note itself.
      std::lock_guard<std::mutex> hold(lock_);
      times_.push_back(Clock::now());
      changed_.notify_all();
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;  // leaf: times_
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

TEST_F(SignalClient, AnAddressChangeEndsTheBackoffBeforeTheNextConnectAttempt) {
  ASSERT_TRUE(only_loopback_here()) << "run through run_in_netns.sh: this test makes an interface";
  // Declared before the listener is made, and the listener is closed within the test, so the
  // client never tries a port that has already been given back.
  ClosingServer down;
  webrtc_signal *l = api->webrtc_signal_listen_with_capabilities_and_token_invalid_callback(
      down.url().c_str(), "tok-1", "dev-1", 5, 1, SignalLog::on_event, log.get(), SignalLog::on_token_invalid,
      log.get(), this, api->webrtc_get_internal_rtc_thread());
  ASSERT_NE(l, nullptr);
  // Attempts at about 0, 1, 3 and 7 s; the next one would wait 8 s (6.4 s at the least).
  ClosingServer::Clock::time_point fourth, fifth;
  // The waits add up to 1 + 2 + 4 = 7 s, or 8.4 s with the most jitter, so 15 s is ample for four
  // attempts.
  ASSERT_TRUE(down.wait_connections(4, 15000, &fourth));
  ASSERT_EQ(system(kAddAddress), 0);
  ASSERT_TRUE(down.wait_connections(5, 15000, &fifth));
  // Left to its backoff, the fifth attempt would come 6.4 s after the fourth at the earliest. A
  // gap under 4 s therefore means that the address change cut the wait short.
  EXPECT_LT(fifth - fourth, std::chrono::seconds(4)) << "the attempt after the change waited out its backoff";
  EXPECT_EQ(api->webrtc_signal_close(l), 0);
  // The interface must not stay behind: tests that change addresses first check that only loopback
  // is there.
  EXPECT_EQ(system(kRemoveAddress), 0);
}

TEST_F(SignalClient, LocalSessionTimeoutComesOnceAndEndsTheSession) {
  webrtc_signal *l = listen_registered();
  ASSERT_NE(l, nullptr);
  webrtc_session *s = incoming_call("c2", 0);
  ASSERT_NE(s, nullptr);
  // The service sends nothing more about this call, so the time-out event can come only from the
  // client's own timer.
  ASSERT_EQ(api->webrtc_session_set_timeout(s, 300), 0);
  ASSERT_TRUE(log->wait_events(2, kStepMs));
  EXPECT_EQ(log->events()[1].event, "timeout");
  EXPECT_EQ(api->webrtc_signal_send_answer(s, "v=0 late"), -1) << "an ended session sends no answer";
  // An answered session does not time out.
  webrtc_session *answered = incoming_call("c3", 2);
  ASSERT_NE(answered, nullptr);
  ASSERT_EQ(api->webrtc_session_set_timeout(answered, 300), 0);
  // Sent well within the 300 ms set on the line before, so it has to stop a timer that is already
  // running.
  ASSERT_EQ(api->webrtc_signal_send_answer(answered, "v=0 answer"), 0);
  // 900 ms in all, three times the time-out, so a timer that the answer did not stop would have
  // fired by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs + 300));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"call", "timeout", "call"}));
  EXPECT_EQ(api->webrtc_session_close(s, nullptr, nullptr), 0);
  EXPECT_EQ(api->webrtc_session_close(answered, nullptr, nullptr), 0);
  EXPECT_EQ(api->webrtc_signal_close(l), 0);
}

TEST_F(SignalClient, CallGetsTurnAnswerCandidatesAndEvents) {
  webrtc_session *s = place_call();
  ASSERT_NE(s, nullptr);
  // Trickled before the service named the call: sent once it has.
  const char *early[] = {"{\"candidate\":\"candidate:3 1 udp 1 127.0.0.1 7000 typ host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}"};
  // Accepted although the call has no id yet. The client has to keep the candidate, since a
  // candidate message must name its call.
  ASSERT_EQ(api->webrtc_signal_send_candidates(s, early, 1), 0);
  Json request = peer->next_message_of("call", kStepMs);
  ASSERT_TRUE(request);
  EXPECT_EQ(json_text(request.get(), "app_id"), "app-1");
  EXPECT_EQ(json_text(request.get(), "token"), "tok-a");
  EXPECT_EQ(json_text(request.get(), "device_id"), "dev-1");
  EXPECT_EQ(json_text(request.get(), "sdp"), kOffer);
  EXPECT_EQ(json_number(request.get(), "link_param"), 3);
  EXPECT_EQ(json_number(request.get(), "device_type"), 1);
  EXPECT_EQ(json_number(request.get(), "timeout_ms"), 10000);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(request.get(), "debug")));
  EXPECT_EQ(api->webrtc_session_get_callid(s), nullptr) << "no call id before the service gives one";
  peer->send("{\"type\":\"accepted\",\"id\":" + id_of(request.get()) + ",\"call_id\":\"c7\"}");
  Json flushed = peer->next_message_of("candidate", kStepMs);
  ASSERT_TRUE(flushed);
  // The client filled in the id that it learned from "accepted" only after the candidate had been
  // handed over.
  EXPECT_EQ(json_text(flushed.get(), "call_id"), "c7");

  peer->send("{\"type\":\"turn\",\"call_id\":\"c7\",\"servers\":[],\"ext\":{\"link_param\":3}}");
  peer->send("{\"type\":\"answer\",\"call_id\":\"c7\",\"sdp\":\"v=0 answer\"}");
  peer->send("{\"type\":\"candidate\",\"call_id\":\"c7\",\"candidates\":[{\"candidate\":\"candidate:4 1 udp 1 "
             "127.0.0.1 8000 typ host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}]}");
  peer->send("{\"type\":\"events\",\"call_id\":\"c7\",\"events\":[{\"type\":1,\"timestamp\":65537,\"data\":"
             "\"http://127.0.0.1/report\"},{\"type\":2,\"timestamp\":5}]}");
  peer->send("{\"type\":\"turn\",\"call_id\":\"other\",\"servers\":[]}");
  peer->send("{\"type\":\"hangup\",\"call_id\":\"c7\",\"reason\":\"closed\"}");
  ASSERT_TRUE(log->wait_events(4, kStepMs));
  // Six messages went out and four events are due. The quiet time lets an event for either of the
  // other two turn up before the list is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
  std::vector<SignalRecord> events = log->events();
  ASSERT_EQ(event_names(), (std::vector<std::string>{"turn", "answer", "candidate", "events"}))
      << "a hang-up after the answer and another call's message bring no event";
  EXPECT_EQ(events[0].turn.size(), 0u);
  EXPECT_EQ(events[0].ext.link_param, 3);
  EXPECT_EQ(events[1].data, "v=0 answer");
  ASSERT_EQ(events[3].entries.size(), 2u);
  EXPECT_EQ(events[3].entries[0].type, 1);
  // 65537 is 65536 + 1, so 16 bits keep the 1.
  EXPECT_EQ(events[3].entries[0].timestamp, 1) << "the record's stamp wraps at 16 bits";
  EXPECT_EQ(events[3].entry_data[0], "http://127.0.0.1/report");
  // The second entry came without data, which the log records as this text. The entry itself is
  // still delivered.
  EXPECT_EQ(events[3].entry_data[1], "(null)");
  EXPECT_STREQ(api->webrtc_session_get_callid(s), "c7");
  // For a caller the own side is the app and the remote side the device, the reverse of what a
  // listener's session reports.
  EXPECT_STREQ(api->webrtc_session_get_deviceid(s), "app-1");
  EXPECT_STREQ(api->webrtc_session_get_remote_deviceid(s), "dev-1");

  // An outgoing call has a socket of its own, so closing the session closes the connection too.
  // The finish is still due although the service has already hung up.
  ASSERT_EQ(api->webrtc_session_close(s, SignalLog::on_finish, log.get()), 0);
  Json closed = peer->next("closed", kStepMs);
  ASSERT_TRUE(closed);
  EXPECT_EQ(json_number(closed.get(), "code"), 1000);
  ASSERT_TRUE(log->wait_finishes(1, kStepMs));
}

// Before the answer, every way the service can give up on a call ends it as "timeout", at once.
TEST_F(SignalClient, RefusalOrHangupBeforeTheAnswerEndsTheCallAsTimeoutAtOnce) {
  struct Case {
    const char *name;
    std::string service_says;  // %ID% is the request's id
  };
  // Each text is a command to the scripted peer and not a bare message. That way closing and
  // cutting the socket fit into the same table as the service's replies.
  const Case cases[] = {
      {"refused by request id", "{\"cmd\":\"send\",\"conn\":-1,\"msg\":{\"type\":\"error\",\"code\":\"device_offline\",\"id\":%ID%}}"},
      {"refused by call id", "{\"cmd\":\"send\",\"conn\":-1,\"msg\":{\"type\":\"error\",\"code\":\"busy\",\"call_id\":\"cx\"}}"},
      {"hung up busy", "{\"cmd\":\"send\",\"conn\":-1,\"msg\":{\"type\":\"hangup\",\"call_id\":\"cx\",\"reason\":\"busy\"}}"},
      {"service time-out", "{\"cmd\":\"send\",\"conn\":-1,\"msg\":{\"type\":\"timeout\",\"call_id\":\"cx\"}}"},
      {"socket closed", "{\"cmd\":\"close\",\"conn\":-1,\"code\":1000}"},
      {"socket cut", "{\"cmd\":\"drop\",\"conn\":-1}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each round makes its counts start at 0. The old one is destroyed here, which
    // is why a round ends by waiting for the finish of the session that reported to it.
    log = std::make_unique<SignalLog>(api);
    Json request(nullptr, cJSON_Delete);
    // With a limit of 60 s the client's own timer cannot fire within the 5 s that the test waits,
    // so the time-out must come from what the service did.
    webrtc_session *s = accepted_call("cx", &request, 60000);
    ASSERT_NE(s, nullptr);
    std::string command = c.service_says;
    // Only the first case has the mark, and the request's id is known only now. The 4 is the
    // length of "%ID%".
    size_t at = command.find("%ID%");
    if (at != std::string::npos) command.replace(at, 4, id_of(request.get()));
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer->command(command));
    ASSERT_TRUE(log->wait_events(1, kStepMs));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(kStepMs / 1000));
    // The result is not checked, because in the last two cases the socket is already gone. Where
    // it is still open, the late answer must not bring an event after the time-out.
    peer->send("{\"type\":\"answer\",\"call_id\":\"cx\",\"sdp\":\"v=0 late\"}");
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(event_names(), std::vector<std::string>{"timeout"});
    ASSERT_EQ(api->webrtc_session_close(s, SignalLog::on_finish, log.get()), 0);
    ASSERT_TRUE(log->wait_finishes(1, kStepMs));
  }
}

TEST_F(SignalClient, UnansweredCallTimesOutLocally) {
  // The service accepts the call and then says nothing. Being accepted must not stop the 400 ms
  // timer; only an answer does.
  webrtc_session *s = accepted_call("c8", nullptr, 400);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(log->wait_events(1, kStepMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
  EXPECT_EQ(event_names(), std::vector<std::string>{"timeout"});
  EXPECT_EQ(api->webrtc_session_close(s, nullptr, nullptr), 0);
}

TEST_F(SignalClient, ClosesWhileConnectingFinishOnceAndBadHandlesAreRefused) {
  // Sent before either side starts to connect, so that both closes below meet a connection that is
  // still being made. Each must bring its finish all the same.
  ASSERT_TRUE(peer->command("{\"cmd\":\"hold\",\"on\":true}"));
  webrtc_signal *l = listen();
  webrtc_session *s = place_call();
  ASSERT_NE(l, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(api->webrtc_signal_close_ex(l, SignalLog::on_finish, log.get()), 0);
  ASSERT_EQ(api->webrtc_session_close(s, SignalLog::on_finish, log.get()), 0);
  ASSERT_TRUE(log->wait_finishes(2, kStepMs));
  // Closed handles are gone: nothing is queued and no finish follows.
  EXPECT_NE(api->webrtc_signal_close_ex(l, SignalLog::on_finish, log.get()), 0);
  EXPECT_NE(api->webrtc_session_close(s, SignalLog::on_finish, log.get()), 0);
  EXPECT_NE(api->webrtc_signal_close(l), 0);
  // The refused closes named the same callback and log, so a finish queued by one of them would
  // raise the count above 2 within this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
  EXPECT_EQ(log->finishes(), 2);
  EXPECT_TRUE(log->events().empty());

  // Arguments refused before anything starts.
  EXPECT_EQ(api->webrtc_signal_listen(peer->url().c_str(), "t", "bad id", 0, SignalLog::on_event, log.get(), nullptr,
                                      nullptr),
            nullptr);
  // The scheme is http, not ws, so the url is refused at once and no handle is made.
  EXPECT_EQ(api->webrtc_signal_listen("http://127.0.0.1:1/", "t", "dev-1", 0, SignalLog::on_event, log.get(), nullptr,
                                      nullptr),
            nullptr);
  // A call has to carry an offer, so a null one is refused here and not sent as an empty text.
  EXPECT_EQ(api->webrtc_signal_call(peer->url().c_str(), "t", "app-1", "dev-1", nullptr, SignalLog::on_event,
                                    log.get(), 1000, 0, 0, nullptr),
            nullptr);
  // The address of some other object, given as a thread. The entry must tell that it is not one of
  // the engine's threads and refuse the call.
  auto *stranger = reinterpret_cast<webrtc_rtc_thread *>(log.get());
  EXPECT_EQ(api->webrtc_signal_call(peer->url().c_str(), "t", "app-1", "dev-1", kOffer, SignalLog::on_event, log.get(),
                                    1000, 0, 0, stranger),
            nullptr);
  webrtc_rtc_thread *named = api->webrtc_create_rtc_thread("signalling");
  ASSERT_NE(named, nullptr);
  webrtc_signal *on_named = api->webrtc_signal_listen(peer->url().c_str(), "t", "dev-2", 0, SignalLog::on_event,
                                                      log.get(), nullptr, named);
  EXPECT_NE(on_named, nullptr);
  EXPECT_EQ(api->webrtc_signal_close(on_named), 0);
  // Comes after the close of the listener that was told to use this thread.
  api->webrtc_destroy_rtc_thread(named);
}

TEST_F(SignalClient, ListenerWithoutEventCallbackRefusesCalls) {
  // The first null is the event callback. Registration works without it, but an incoming call has
  // nobody to go to.
  webrtc_signal *l = api->webrtc_signal_listen(peer->url().c_str(), "t", "dev-3", 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(l, nullptr);
  Json reg = peer->next_message_of("register", kStepMs);
  ASSERT_TRUE(reg);
  peer->send("{\"type\":\"registered\",\"id\":" + id_of(reg.get()) + "}");
  peer->send("{\"type\":\"call\",\"call_id\":\"c4\",\"from\":\"app-1\",\"sdp\":\"v=0\"}");
  // The client hangs up by itself with "busy", so the service need not wait for an answer that no
  // one can give.
  Json hangup = peer->next_message_of("hangup", kStepMs);
  ASSERT_TRUE(hangup);
  EXPECT_EQ(json_text(hangup.get(), "call_id"), "c4");
  EXPECT_EQ(json_text(hangup.get(), "reason"), "busy");
  EXPECT_EQ(api->webrtc_signal_close(l), 0);
}

// Hostile input: each is logged and ignored, the socket stays open and the listener works on.
TEST_F(SignalClient, HostileMessagesAreIgnoredAndTheListenerWorksOn) {
  webrtc_signal *l = listen_registered();
  ASSERT_NE(l, nullptr);
  // An id of 65 characters is 64 + 1, and an sdp of 32769 is 32 KiB + 1. Apart from these lengths
  // the messages built from them are well formed.
  const std::string long_id(65, 'a'), long_sdp(32769, 'v'), long_line(512, 'c');
  std::string many = "[";
  // The comma goes before every entry but the first, so the list is valid JSON with 65 candidates.
  for (int i = 0; i < 65; i++) many += std::string(i ? "," : "") + "{\"candidate\":\"candidate:1\",\"sdpMid\":\"0\"}";
  many += "]";
  // Two kinds are mixed here: texts that break the message format, and well-formed ones about
  // something the client does not have, such as the call "nobody" or a request with id 999999.
  // Neither kind may raise an event or close the socket.
  const std::string hostile[] = {
      "not json",
      "[1,2,3]",
      "\"text\"",
      "{\"no_type\":1}",
      "{\"type\":7}",
      "{\"type\":\"surprise\",\"call_id\":\"c1\"}",
      "{\"type\":\"call\",\"call_id\":\"h1\",\"sdp\":\"v=0\"}",
      "{\"type\":\"call\",\"call_id\":\"h2\",\"from\":\"" + long_id + "\",\"sdp\":\"v=0\"}",
      "{\"type\":\"call\",\"call_id\":\"h3\",\"from\":\"a b\",\"sdp\":\"v=0\"}",
      "{\"type\":\"call\",\"call_id\":\"h4\",\"from\":\"app-1\",\"sdp\":\"" + long_sdp + "\"}",
      "{\"type\":\"call\",\"call_id\":\"" + long_id + "\",\"from\":\"app-1\",\"sdp\":\"v=0\"}",
      "{\"type\":\"call\",\"call_id\":\"h5\",\"from\":\"app-1\",\"sdp\":\"v=0\",\"device_type\":-1}",
      "{\"type\":\"call\",\"call_id\":\"h6\",\"from\":\"app-1\",\"sdp\":{\"x\":1}}",
      "{\"type\":\"turn\",\"call_id\":\"nobody\",\"servers\":[]}",
      "{\"type\":\"candidate\",\"call_id\":\"nobody\",\"candidates\":[]}",
      "{\"type\":\"answer\",\"call_id\":\"nobody\",\"sdp\":\"v=0\"}",
      "{\"type\":\"hangup\",\"call_id\":\"nobody\"}",
      "{\"type\":\"timeout\",\"call_id\":\"nobody\"}",
      "{\"type\":\"events\",\"call_id\":\"nobody\",\"events\":[{\"type\":1}]}",
      "{\"type\":\"registered\",\"id\":999999}",
      "{\"type\":\"ok\",\"id\":\"x\"}",
      "{\"type\":\"error\"}",
      "{\"type\":\"accepted\",\"id\":1,\"call_id\":\"c1\"}",
      "{\"type\":\"candidate\",\"call_id\":\"nobody\",\"candidates\":" + many + "}",
      "{\"type\":\"candidate\",\"call_id\":\"nobody\",\"candidates\":[{\"candidate\":\"" + long_line + "\"}]}",
      "{\"type\":\"turn\",\"call_id\":\"nobody\",\"servers\":[{\"urls\":\"turn:example.invalid:3478\"}]}",
      "{\"type\":\"turn\",\"call_id\":\"nobody\",\"servers\":[{\"urls\":\"turn:127.0.0.1:99999\"}]}",
      "{\"type\":\"turn\",\"call_id\":\"nobody\",\"servers\":[{\"urls\":\"turn:127.0.0.1\",\"username\":\"" +
          std::string(63, 'u') + "\"}]}",
      "{\"type\":\"turn\",\"call_id\":\"nobody\",\"ext\":{\"kcp_param\":4294967296}}",
      "{\"type\":\"events\",\"call_id\":\"nobody\",\"events\":[{\"type\":70000}]}",
  };
  for (const std::string &text : hostile) ASSERT_TRUE(peer->send_text(text));
  ASSERT_TRUE(peer->command("{\"cmd\":\"send_binary\",\"conn\":-1}"));
  // Every one of them was read before this call, which the listener still takes.
  webrtc_session *s = incoming_call("after", 0);
  ASSERT_NE(s, nullptr) << "the first event is the valid call";
  EXPECT_EQ(event_names(), std::vector<std::string>{"call"});
  // A short wait is enough: the call event shows that the client is already past all of the
  // hostile input.
  Json none = peer->next("closed", 100);
  EXPECT_FALSE(none) << "the socket stayed open";
  EXPECT_EQ(api->webrtc_session_close(s, nullptr, nullptr), 0);
  EXPECT_EQ(api->webrtc_signal_close(l), 0);
}

TEST_F(SignalClient, OversizedMessageClosesTheSocketWith1009AndTheListenerReconnects) {
  webrtc_signal *l = listen_registered();
  ASSERT_NE(l, nullptr);
  // 65537 is 64 KiB + 1, the smallest size that has to be refused. The second half of the test
  // sends 65536, which must still be read.
  ASSERT_TRUE(peer->command("{\"cmd\":\"send_big\",\"conn\":-1,\"size\":65537}"));
  Json closed = peer->next("closed", kStepMs);
  ASSERT_TRUE(closed);
  // 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ(json_number(closed.get(), "code"), 1009);
  ASSERT_TRUE(peer->next_message_of("register", kStepMs)) << "registers again";
  // A message of exactly the limit is read (and ignored as not JSON): the socket stays.
  ASSERT_TRUE(peer->command("{\"cmd\":\"send_big\",\"conn\":-1,\"size\":65536}"));
  EXPECT_FALSE(peer->next("closed", kQuietMs + 400));
  EXPECT_EQ(api->webrtc_signal_close(l), 0);
}

// The log callback gets a text and a number but no pointer of the caller's, so the lines go into a
// global. The engine may log from its own threads, hence the lock.
std::mutex g_lines_lock;  // leaf: g_lines
std::vector<std::string> g_lines;

void keep_line(const char *text, int) {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  g_lines.push_back(text);
}

TEST_F(SignalClient, LogLinesShowNeitherTokensNorUrlUserinfo) {
  // The most detailed level, so that the search below covers as many of the engine's lines as
  // possible.
  ASSERT_EQ(api->webrtc_set_log_callback(keep_line, WEBRTC_LOG_VERBOSE), 0);
  const std::string with_userinfo = "ws://someone:pa55word@" + peer->url().substr(strlen("ws://"));
  webrtc_signal *l = api->webrtc_signal_listen(with_userinfo.c_str(), "device-secret-1", "dev-1", 0,
                                               SignalLog::on_event, log.get(), nullptr, nullptr);
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(peer->next_message_of("register", kStepMs));
  EXPECT_EQ(refresh_answered(l, "device-secret-2", "{\"type\":\"ok\""), 0);
  webrtc_session *s = api->webrtc_signal_call(with_userinfo.c_str(), "app-secret-3", "app-1", "dev-1", kOffer,
                                              SignalLog::on_event, log.get(), 1000, 0, 0, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(peer->next_message_of("call", kStepMs));
  EXPECT_EQ(api->webrtc_session_close(s, nullptr, nullptr), 0);
  EXPECT_EQ(api->webrtc_signal_close(l), 0);
  // Taken off before the lines are read, so that g_lines stops growing and the engine's shutdown
  // is not recorded.
  ASSERT_EQ(api->webrtc_remove_log_callback(), 0);
  std::lock_guard<std::mutex> hold(g_lines_lock);
  bool token_length_shown = false;
  for (const std::string &line : g_lines) {
    for (const char *secret : {"device-secret-1", "device-secret-2", "app-secret-3", "pa55word", "someone"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    // Both device tokens are 15 characters long. Finding this shows that lines about a token were
    // logged at all; without it the search for secrets could pass on a log that never mentions
    // one.
    if (line.find("len=15") != std::string::npos) token_length_shown = true;
  }
  EXPECT_TRUE(token_length_shown) << "a token shows as its length and digest";
}

// The proof: two peer connections of this engine meet through a minimal router and open a
// data channel, the device side answering from a listener and the app side calling.
TEST(SignalClientRouter, TwoPeersMeetThroughTheRouterAndExchangeMessages) {
  // Started by hand and not through the fixture, as this test needs peer connections as well as
  // signalling.
  EngineRun engine;
  ASSERT_NO_FATAL_FAILURE(engine.start(kEnginePeers | kEngineSignalling));
  const EngineApi *api = engine.api;
  webrtc_pc_factory *factory = engine.factory;
  SignalPeer router("router");
  ASSERT_TRUE(router.started());
  {
    // The inner scope makes the peers and logs go before engine.stop(). The logs are declared
    // first and so destroyed last, after the peers.
    SignalLog device_log(api), app_log(api);
    TestPeer device(api, factory), app(api, factory);
    webrtc_signal *l = api->webrtc_signal_listen_with_token_invalid_callback(
        router.url().c_str(), "tok-d", "dev-1", 0, SignalLog::on_event, &device_log, SignalLog::on_token_invalid,
        &device_log, nullptr, api->webrtc_get_internal_rtc_thread());
    ASSERT_NE(l, nullptr);
    // The router has to know the device before the app calls it, or the call would find nobody.
    ASSERT_TRUE(router.next_message_of("register", kStepMs));

    // Made before the offer, so that the offer describes the channel.
    ASSERT_EQ(api->webrtc_create_data_channel(app.pc(), "0"), 0);
    std::string offer = app.make_description(true);
    ASSERT_FALSE(offer.empty());
    webrtc_session *call = api->webrtc_signal_call(router.url().c_str(), "tok-a", "app-1", "dev-1", offer.c_str(),
                                                   SignalLog::on_event, &app_log, 10000, 0, 0,
                                                   api->webrtc_get_internal_rtc_thread());
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(device_log.wait_events(2, kStepMs));  // call, turn
    std::vector<SignalRecord> at_device = device_log.events();
    ASSERT_EQ(at_device[0].event, "call");
    EXPECT_EQ(at_device[0].remote, "app-1");
    ASSERT_EQ(at_device[1].event, "turn");
    // The remote offer has to be set first, since the answer is made in reply to it.
    ASSERT_EQ(api->webrtc_set_remote_sdp(device.pc(), at_device[0].data.c_str(), WEBRTC_SDP_OFFER), 0);
    std::string answer = device.make_description(false);
    ASSERT_FALSE(answer.empty());
    // The session comes from the recorded call event. It is what ties the answer to the app's
    // call.
    ASSERT_EQ(api->webrtc_signal_send_answer(at_device[0].session, answer.c_str()), 0);

    ASSERT_TRUE(app_log.wait_events(2, kStepMs));  // turn, answer
    std::vector<SignalRecord> at_app = app_log.events();
    ASSERT_EQ(at_app[0].event, "turn");
    ASSERT_EQ(at_app[1].event, "answer");
    ASSERT_EQ(api->webrtc_set_remote_sdp(app.pc(), at_app[1].data.c_str(), WEBRTC_SDP_REMOTE_ANSWER), 0);

    ASSERT_TRUE(app.wait_peer_state(2, 15000));
    ASSERT_TRUE(device.wait_peer_state(2, 15000));
    auto app_channels = app.wait_channels(1, 15000);
    auto device_channels = device.wait_channels(1, 15000);
    ASSERT_EQ(app_channels.size(), 1u);
    ASSERT_EQ(device_channels.size(), 1u);
    const char hello[] = "frame through the router";
    ASSERT_EQ(api->webrtc_dc_send(app_channels[0], hello, (int32_t)strlen(hello)), (int)strlen(hello));
    EXPECT_EQ(device.wait_messages(device_channels[0], 1, 15000), std::vector<std::string>{hello});

    // The device's signalling socket drops: it registers again, and the peers go on untouched.
    ASSERT_TRUE(router.command("{\"cmd\":\"drop\",\"conn\":0}"));
    // The device connected before the app did, so connection 0 is its socket, and this
    // registration is its second one.
    ASSERT_TRUE(router.next_message_of("register", kStepMs));
    const char again[] = "still connected";
    ASSERT_EQ(api->webrtc_dc_send(app_channels[0], again, (int32_t)strlen(again)), (int)strlen(again));
    // wait_messages counts from the start of the channel, so the first text is in the list again.
    // The channel runs directly between the peers, so losing the signalling socket must not
    // disturb it.
    EXPECT_EQ(device.wait_messages(device_channels[0], 2, 15000), (std::vector<std::string>{hello, again}));
    EXPECT_EQ(device_log.events().size(), 2u) << "an answered session does not end with the socket";

    EXPECT_EQ(api->webrtc_session_close(call, SignalLog::on_finish, &app_log), 0);
    EXPECT_EQ(api->webrtc_session_close(at_device[0].session, SignalLog::on_finish, &device_log), 0);
    EXPECT_EQ(api->webrtc_signal_close_ex(l, SignalLog::on_finish, &device_log), 0);
    // The app has one session to finish, the device a session and a listener, which makes two.
    // Both are awaited here because the logs that the callbacks write to end with this scope.
    EXPECT_TRUE(app_log.wait_finishes(1, kStepMs));
    EXPECT_TRUE(device_log.wait_finishes(2, kStepMs));
  }
  engine.stop();
}

}  // namespace
