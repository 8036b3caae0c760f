// Two peer connections of our engine, in one process and one network namespace with only
// loopback, connect through the webrtc_* entry points and exchange messages.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace {

constexpr int kConnectMs = 15000;
constexpr int kMessageMs = 20000;

class EngineSession : public EngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
    offerer = std::make_unique<TestPeer>(api, factory);
    answerer = std::make_unique<TestPeer>(api, factory);
    ASSERT_NE(offerer->pc(), nullptr);
    ASSERT_NE(answerer->pc(), nullptr);
  }

  void TearDown() override {
    offerer.reset();
    answerer.reset();
    EngineTest::TearDown();
  }

  // Offer/answer between the two; edit_answer may change the answer before the offerer sees it.
  void negotiate(const std::function<void(std::string *)> &edit_answer = nullptr) {
    EngineTest::negotiate(offerer.get(), answerer.get(), edit_answer);
  }

  // Negotiates and waits for channel "0" on both sides.
  void connect(const std::function<void(std::string *)> &edit_answer = nullptr) {
    negotiate(edit_answer);
    ASSERT_TRUE(offerer->wait_peer_state(2, kConnectMs));
    ASSERT_TRUE(answerer->wait_peer_state(2, kConnectMs));
    auto local = offerer->wait_channels(1, kConnectMs);
    auto remote = answerer->wait_channels(1, kConnectMs);
    ASSERT_EQ(local.size(), 1u);
    ASSERT_EQ(remote.size(), 1u);
    offer_dc = local[0];
    answer_dc = remote[0];
  }

  std::unique_ptr<TestPeer> offerer, answerer;
  webrtc_data_channel *offer_dc = nullptr, *answer_dc = nullptr;
};

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char &c : s) c = (char)(gen() & 0xff);
  return s;
}

const size_t kSizes[] = {0, 1, 1200, 65536, 300 * 1024, 1024 * 1024};

TEST_F(EngineSession, PeerThatEndedItsCandidatesAndNeverAnswersFailsWhenItsLastPairFails) {
  // The answer ends its candidates (a=end-of-candidates) and its maker is gone before any check:
  // once every pair's checks are spent (about 13 s) nothing more can come, so ICE fails then,
  // not at the 30 s limit for peers that may still trickle.
  negotiate([](std::string *answer) { ASSERT_NE(answer->find("a=end-of-candidates"), std::string::npos); });
  answerer.reset();
  EXPECT_TRUE(offerer->wait_peer_state(WEBRTC_PEER_FAILED, 20000));
}

TEST_F(EngineSession, MessagesOfEverySizeArriveWholeAndInOrderBothWays) {
  connect();
  EXPECT_STREQ(api->webrtc_dc_get_label(offer_dc), "0");
  EXPECT_STREQ(api->webrtc_dc_get_label(answer_dc), "0");
  std::vector<std::string> sent;
  for (size_t i = 0; i < sizeof kSizes / sizeof kSizes[0]; i++) sent.push_back(random_bytes(kSizes[i], (unsigned)i));
  for (const std::string &m : sent) {
    EXPECT_EQ(api->webrtc_dc_send(offer_dc, m.data(), (int32_t)m.size()), (int)m.size());
    EXPECT_EQ(api->webrtc_dc_send(answer_dc, m.data(), (int32_t)m.size()), (int)m.size());
  }
  auto at_answerer = answerer->wait_messages(answer_dc, sent.size(), kMessageMs);
  auto at_offerer = offerer->wait_messages(offer_dc, sent.size(), kMessageMs);
  ASSERT_EQ(at_answerer.size(), sent.size());
  ASSERT_EQ(at_offerer.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_TRUE(at_answerer[i] == sent[i]) << "offerer to answerer, message " << i << " of " << sent[i].size();
    EXPECT_TRUE(at_offerer[i] == sent[i]) << "answerer to offerer, message " << i << " of " << sent[i].size();
  }
}

TEST_F(EngineSession, VectorSendsArriveAsOneMessage) {
  connect();
  const std::string head = "HEADER12byte", body = random_bytes(70000, 7);
  webrtc_iovec iov[3] = {{head.data(), (int32_t)head.size(), 0}, {nullptr, 0, 0}, {body.data(), (int32_t)body.size(), 0}};
  ASSERT_NE(api->webrtc_dc_video_sndv, nullptr);
  ASSERT_NE(api->webrtc_dc_sendv, nullptr);
  EXPECT_EQ(api->webrtc_dc_video_sndv(offer_dc, 0, 0, iov, 3), (int)(head.size() + body.size()));
  EXPECT_EQ(api->webrtc_dc_sendv(offer_dc, iov, 1), (int)head.size());
  auto got = answerer->wait_messages(answer_dc, 2, kMessageMs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == head + body);
  EXPECT_EQ(got[1], head);
  webrtc_iovec bad = {nullptr, 5, 0};
  EXPECT_LT(api->webrtc_dc_sendv(offer_dc, &bad, 1), 0);
}

TEST_F(EngineSession, PeerMaxMessageSizeIsHonouredNotCut) {
  connect([](std::string *answer) {
    size_t at = answer->find("a=max-message-size:");
    ASSERT_NE(at, std::string::npos);
    answer->replace(at, answer->find("\r\n", at) - at, "a=max-message-size:65536");
  });
  std::string fits = random_bytes(65536, 1), too_big = random_bytes(65537, 2);
  EXPECT_LT(api->webrtc_dc_send(offer_dc, too_big.data(), (int32_t)too_big.size()), 0);
  EXPECT_EQ(api->webrtc_dc_send(offer_dc, fits.data(), (int32_t)fits.size()), 65536);
  // The answerer announced nothing smaller than our own limit: large messages go the other way.
  EXPECT_EQ(api->webrtc_dc_send(answer_dc, too_big.data(), (int32_t)too_big.size()), 65537);
  auto got = answerer->wait_messages(answer_dc, 1, kMessageMs);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == fits);
  auto back = offerer->wait_messages(offer_dc, 1, kMessageMs);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0] == too_big);
}

// Changes the first hex digit of the description's SHA-256 fingerprint; false without one.
bool alter_fingerprint(std::string *sdp) {
  size_t at = sdp->find("a=fingerprint:sha-256 ");
  if (at == std::string::npos) return false;
  char &digit = (*sdp)[at + strlen("a=fingerprint:sha-256 ")];
  digit = digit == 'A' ? 'B' : 'A';
  return true;
}

// The engine's log lines while an instance lives (the handler is process-wide).
class LogLines {
 public:
  explicit LogLines(const EngineApi *api) : api_(api) {
    lines().clear();
    registered_ = api_->webrtc_set_log_callback(keep, WEBRTC_LOG_VERBOSE) == 0;
  }
  ~LogLines() {
    if (registered_) api_->webrtc_remove_log_callback();
  }
  bool registered() const { return registered_; }
  // Waits until a line holds fragment; false on time-out.
  bool wait_for(const std::string &fragment, int timeout_ms) {
    for (int waited = 0;; waited += 20) {
      {
        std::lock_guard<std::mutex> hold(lock());
        for (const std::string &line : lines())
          if (line.find(fragment) != std::string::npos) return true;
      }
      if (waited >= timeout_ms) return false;
      usleep(20 * 1000);
    }
  }

 private:
  static std::mutex &lock() {
    static std::mutex m;  // leaf: lines()
    return m;
  }
  static std::vector<std::string> &lines() {
    static std::vector<std::string> kept;
    return kept;
  }
  static void keep(const char *text, int) {
    std::lock_guard<std::mutex> hold(lock());
    lines().push_back(text);
  }
  const EngineApi *api_;
  bool registered_ = false;
};

// One side is told a fingerprint the other's certificate does not have. Whichever DTLS role
// holds the wrong fingerprint (the offerer is the server, the answerer the client), that side
// must refuse the session and say why, and the other side must hear of it at once (a fatal
// alert) rather than wait for a time-out.
TEST_F(EngineSession, WrongFingerprintFailsBothSidesWhicheverRoleChecks) {
  struct Case {
    const char *name;
    bool alter_offer;  // else the answer
  } cases[] = {
      {"answer altered: the offerer checks as DTLS server", false},
      {"offer altered: the answerer checks as DTLS client", true},
  };
  LogLines log(api);
  ASSERT_TRUE(log.registered());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestPeer offerer(api, factory), answerer(api, factory);
    TestPeer &checker = c.alter_offer ? answerer : offerer;
    TestPeer &checked = c.alter_offer ? offerer : answerer;
    ASSERT_EQ(api->webrtc_create_data_channel(offerer.pc(), "0"), 0);
    std::string offer = offerer.make_description(true);
    ASSERT_TRUE(!c.alter_offer || alter_fingerprint(&offer)) << offer;
    ASSERT_EQ(api->webrtc_set_remote_sdp(answerer.pc(), offer.c_str(), WEBRTC_SDP_OFFER), 0);
    std::string answer = answerer.make_description(false);
    ASSERT_TRUE(c.alter_offer || alter_fingerprint(&answer)) << answer;
    ASSERT_EQ(api->webrtc_set_remote_sdp(offerer.pc(), answer.c_str(), WEBRTC_SDP_REMOTE_ANSWER), 0);

    EXPECT_TRUE(checker.wait_peer_state(WEBRTC_PEER_FAILED, kConnectMs));
    EXPECT_TRUE(checked.wait_peer_state(WEBRTC_PEER_FAILED, kConnectMs)) << "the other side was not told";
    EXPECT_TRUE(checker.wait_channels(1, 500).empty());
    auto events = checker.events();
    EXPECT_TRUE(!events.empty() && events[0] < 0 && events[0] != -8);  // a failure, not a close
    const std::string why = "pc " + std::to_string(api->webrtc_get_pc_log_id(checker.pc())) +
                            ": DTLS: peer certificate does not match the fingerprint of its SDP";
    EXPECT_TRUE(log.wait_for(why, kConnectMs)) << "no line: " << why;
  }
}

TEST_F(EngineSession, QueriesDescribeTheSession) {
  connect();
  EXPECT_GT(offerer->candidates_seen(), 0);
  auto states = offerer->ice_states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), WEBRTC_ICE_CHECKING);
  char info[WEBRTC_CONNECTION_INFO_SIZE];
  ASSERT_EQ(api->webrtc_get_connection_info(offerer->pc(), info), 0);
  EXPECT_STREQ(info, "host");
  EXPECT_EQ(std::string(info + 64).rfind("127.0.0.1:", 0), 0u) << info + 64;
  EXPECT_EQ(std::string(info + 192).rfind("127.0.0.1:", 0), 0u) << info + 192;
  EXPECT_STREQ(info + 320, "udp");
  char stats[2048];
  int n = api->webrtc_get_stats(offerer->pc(), stats, sizeof stats);
  ASSERT_GT(n, 0);
  EXPECT_NE(strstr(stats, "\"peer_state\":2"), nullptr) << stats;
  EXPECT_NE(strstr(stats, "DTLSv1.2"), nullptr) << stats;
  char small[8];
  EXPECT_EQ(api->webrtc_get_stats(offerer->pc(), small, sizeof small), (int)sizeof small - 1);
  EXPECT_EQ(api->webrtc_dc_get_buffered_amount(offer_dc), 0);
  EXPECT_NE(api->webrtc_get_pc_log_id(offerer->pc()), api->webrtc_get_pc_log_id(answerer->pc()));
  char sdp[16];
  EXPECT_LT(api->webrtc_get_local_sdp(offerer->pc(), sdp, sizeof sdp), 1);
}

TEST_F(EngineSession, ChannelClosedByThePeerRefusesSends) {
  connect();
  ASSERT_EQ(api->webrtc_dc_close(answer_dc), 0);
  answer_dc = nullptr;
  // The reset reaches the offerer; its sends then fail instead of vanishing.
  int rc = 0;
  for (int i = 0; i < 100 && rc >= 0; i++) {
    rc = api->webrtc_dc_send(offer_dc, "x", 1);
    if (rc >= 0) usleep(50 * 1000);
  }
  EXPECT_LT(rc, 0);
}

TEST_F(EngineSession, PeerConnectionEndedFromItsOwnCallbackStopsCleanly) {
  connect();
  answerer->destroy_on_next_message();
  // Several messages queued for delivery: none may reach the callback after the destroy. The
  // destroy races the later sends, so those may already find the channel gone and be refused.
  ASSERT_EQ(api->webrtc_dc_send(offer_dc, "abc", 3), 3);
  for (int i = 1; i < 5; i++) {
    const int sent = api->webrtc_dc_send(offer_dc, "abc", 3);
    EXPECT_TRUE(sent == 3 || sent < 0) << sent;
  }
  EXPECT_TRUE(offerer->wait_peer_state(WEBRTC_PEER_FAILED, kConnectMs));
  // The peer ended it: event -8 comes before "failed", so the SDK reports a remote close.
  auto events = offerer->events();
  EXPECT_TRUE(!events.empty() && events[0] == -8) << (events.empty() ? 0 : events[0]);
  EXPECT_TRUE(answerer->destroyed());
  EXPECT_EQ(answerer->wait_messages(answer_dc, 5, 200).size(), 1u);
}

}  // namespace
