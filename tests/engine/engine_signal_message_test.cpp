// The signalling client's message codec and reconnect delays, without sockets: what the
// service may send and what the client builds.
#include <gtest/gtest.h>

#include <string.h>

#include "engine/webrtc/we_signal_backoff.h"
#include "engine/webrtc/we_signal_message.h"
#include "tests/engine/signal_test_support.h"

namespace {

// Checks the signalling codec and the reconnect delay as plain function calls: JSON text goes in
// and a SignalMessage comes out, while text from the builders is parsed back so that single fields
// can be compared. parsed() is for texts that must be accepted, as it records a failure and still
// returns the message. The refusal cases call signal_message_parse themselves and ask for a reason
// too. The backoff gets its random fraction from the test, so its results are exact.
SignalMessage parsed(const std::string &text) {
  SignalMessage m;
  std::string why;
  EXPECT_TRUE(signal_message_parse(text.data(), text.size(), &m, &why)) << text << ": " << why;
  return m;
}

TEST(SignalMessage, ServiceMessagesParseIntoTheirFields) {
  SignalMessage call = parsed(
      "{\"type\":\"call\",\"call_id\":\"c1\",\"from\":\"app.1:x_y-z\",\"sdp\":\"v=0\",\"call_text\":\"t\","
      "\"device_type\":3,\"capabilities\":1,\"extra\":[1]}");
  EXPECT_EQ(call.kind, SignalKind::kCall);
  EXPECT_EQ(call.call_id, "c1");
  EXPECT_EQ(call.from, "app.1:x_y-z");
  EXPECT_EQ(call.sdp, "v=0");
  EXPECT_EQ(call.call_text, "t");
  EXPECT_EQ(call.device_type, 3);
  EXPECT_EQ(call.capabilities, 1u);

  // The id is 2^53, the end of the range in which a double holds every whole number, so it must
  // come through unchanged. A larger one is among the refused texts below.
  SignalMessage reg = parsed("{\"type\":\"registered\",\"id\":9007199254740992,\"expires_in_ms\":5}");
  EXPECT_EQ(reg.kind, SignalKind::kRegistered);
  EXPECT_TRUE(reg.has_id);
  EXPECT_EQ(reg.id, 9007199254740992ull);
  EXPECT_EQ(reg.expires_in_ms, 5u);

  SignalMessage err = parsed("{\"type\":\"error\",\"code\":\"busy\",\"message\":\"m\",\"call_id\":\"c2\"}");
  EXPECT_EQ(err.kind, SignalKind::kError);
  // An error may name its call and no request. has_id keeps that apart from an error about a
  // request.
  EXPECT_FALSE(err.has_id);
  EXPECT_EQ(err.code, "busy");
  EXPECT_EQ(err.call_id, "c2");

  // The second entry is empty once its "a=" is taken off, so one of the two is kept. It is stored
  // as JSON text of its own, so the escaped quote must survive being printed and parsed again.
  SignalMessage cands = parsed(
      "{\"type\":\"candidate\",\"call_id\":\"c\",\"candidates\":[{\"candidate\":\"candidate:1 \\\"q\",\"sdpMid\":"
      "\"audio\",\"sdpMLineIndex\":2},{\"candidate\":\"a=\"}]}");
  ASSERT_EQ(cands.candidates.size(), 1u) << "the end-of-candidates line is not a candidate";
  Json c = json_parse(cands.candidates[0]);
  EXPECT_EQ(json_text(c.get(), "candidate"), "candidate:1 \"q");
  EXPECT_EQ(json_text(c.get(), "sdpMid"), "audio");
  EXPECT_EQ(json_number(c.get(), "sdpMLineIndex"), 2);

  // A null reason does not make the message broken, though a null type does (see the refused
  // texts). A type the client does not know still parses, as kUnknown.
  SignalMessage null_fields = parsed("{\"type\":\"hangup\",\"call_id\":\"c\",\"reason\":null}");
  EXPECT_EQ(null_fields.kind, SignalKind::kHangup);
  EXPECT_EQ(parsed("{\"type\":\"later_addition\"}").kind, SignalKind::kUnknown);
}

TEST(SignalMessage, BrokenMessagesAreRefused) {
  const std::string too_long_sdp(kSignalMaxSdpBytes + 1, 's');
  // Several of these miss by one: 4294967296 is 2^32, one more than 32 bits hold, and 256 is one
  // more than a byte holds.
  const std::string cases[] = {
      "",
      "{",
      "{\"type\":\"ok\",\"id\":1} trailing",
      "null",
      "{\"type\":null}",
      "{\"type\":\"ok\"}",
      "{\"type\":\"ok\",\"id\":1.5}",
      "{\"type\":\"ok\",\"id\":-1}",
      "{\"type\":\"ok\",\"id\":9007199254740993e3}",
      "{\"type\":\"accepted\",\"id\":1}",
      "{\"type\":\"answer\",\"call_id\":\"c\",\"sdp\":\"" + too_long_sdp + "\"}",
      "{\"type\":\"call\",\"call_id\":\"c\",\"from\":\"\",\"sdp\":\"v\"}",
      "{\"type\":\"call\",\"call_id\":\"c\",\"from\":\"a/b\",\"sdp\":\"v\"}",
      "{\"type\":\"call\",\"call_id\":\"c\",\"from\":\"a\",\"sdp\":\"v\",\"capabilities\":4294967296}",
      "{\"type\":\"candidate\",\"call_id\":\"c\",\"candidates\":{}}",
      "{\"type\":\"candidate\",\"call_id\":\"c\",\"candidates\":[{\"candidate\":1}]}",
      "{\"type\":\"candidate\",\"call_id\":\"c\",\"candidates\":[{\"candidate\":\"x\",\"sdpMid\":\"" +
          std::string(64, 'm') + "\"}]}",
      "{\"type\":\"turn\",\"call_id\":\"c\",\"servers\":{}}",
      "{\"type\":\"turn\",\"call_id\":\"c\",\"servers\":[\"turn:127.0.0.1\"]}",
      "{\"type\":\"turn\",\"call_id\":\"c\",\"ext\":{\"force_dtls\":256}}",
      "{\"type\":\"events\",\"call_id\":\"c\",\"events\":[{\"timestamp\":1}]}",
      "{\"type\":\"error\",\"code\":5}",
  };
  for (const std::string &text : cases) {
    // Fresh for each text, so that a reason left by the case before cannot pass for this one's.
    SignalMessage m;
    std::string why;
    EXPECT_FALSE(signal_message_parse(text.data(), text.size(), &m, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  const char with_nul[] = "{\"type\":\"ok\",\"id\":1}\0{";
  SignalMessage m;
  std::string why;
  // The size leaves out only the literal's own terminator, so the inner NUL and the "{" after it
  // are part of the input. A parser that stopped at the NUL would see a valid "ok".
  EXPECT_FALSE(signal_message_parse(with_nul, sizeof with_nul - 1, &m, &why));
  std::string big(kSignalMaxMessageBytes + 1, ' ');
  // Twenty characters replace twenty, so the text stays one byte over the limit. Only blanks
  // follow the object, which JSON allows: the size is what must get it refused.
  big.replace(0, 20, "{\"type\":\"ok\",\"id\":1}");
  EXPECT_FALSE(signal_message_parse(big.data(), big.size(), &m, &why));
}

TEST(SignalMessage, ServerUrlsBecomeTurnRecords) {
  struct Case {
    const char *url;
    bool ok;
    uint8_t kind, transport;
    const char *host;
    uint16_t port;
  };
  // A missing port becomes 3478 and a missing transport 0. Numeric hosts pass, an IPv6 one without
  // its brackets, while the name relay.example is refused.
  const Case cases[] = {
      {"turn:127.0.0.1:3478?transport=udp", true, WEBRTC_TURN_KIND_TURN, 0, "127.0.0.1", 3478},
      {"turn:127.0.0.1:5349?transport=tcp", true, WEBRTC_TURN_KIND_TURN, WEBRTC_TURN_TRANSPORT_TCP, "127.0.0.1", 5349},
      {"stun:127.0.0.1", true, 0, 0, "127.0.0.1", 3478},
      {"turn:[::1]:3479", true, WEBRTC_TURN_KIND_TURN, 0, "::1", 3479},
      {"turns:127.0.0.1:5349", false, 0, 0, "", 0},
      {"turn:relay.example:3478", false, 0, 0, "", 0},
      {"turn:127.0.0.1:0", false, 0, 0, "", 0},
      {"turn:127.0.0.1:65536", false, 0, 0, "", 0},
      {"turn:127.0.0.1:34a", false, 0, 0, "", 0},
      {"turn:127.0.0.1?transport=sctp", false, 0, 0, "", 0},
      {"turn:[::1", false, 0, 0, "", 0},
      {"", false, 0, 0, "", 0},
  };
  for (const Case &c : cases) {
    webrtc_turn_entry e;
    std::string why;
    ASSERT_EQ(signal_turn_entry_from_url(c.url, "u", "p", &e, &why), c.ok) << c.url << " " << why;
    if (!c.ok) continue;
    EXPECT_EQ(e.kind, c.kind) << c.url;
    EXPECT_EQ(e.transport, c.transport) << c.url;
    EXPECT_EQ(std::string(e.host, strnlen(e.host, sizeof e.host)), c.host) << c.url;
    EXPECT_EQ(e.port, c.port) << c.url;
    EXPECT_EQ(e.has_relay_ip, 0) << c.url;
  }
  // Record fields need no terminator: a text of exactly their capacity fits, one more does not.
  webrtc_turn_entry e;
  std::string why;
  const std::string user62(62, 'u'), cred61(61, 'c'), cred62(62, 'c');
  ASSERT_TRUE(signal_turn_entry_from_url("turn:127.0.0.1", user62.c_str(), cred61.c_str(), &e, &why));
  // Reads the whole field, so this holds only if username is 62 bytes wide and filled to the last
  // one; likewise credential with 61.
  EXPECT_EQ(std::string(e.username, sizeof e.username), user62);
  EXPECT_EQ(std::string(e.credential, sizeof e.credential), cred61);
  EXPECT_FALSE(signal_turn_entry_from_url("turn:127.0.0.1", "u", cred62.c_str(), &e, &why));
}

TEST(SignalMessage, ClientMessagesCarryTheVersionAndTheirFields) {
  std::string text;
  // The quote in the token must be escaped by the builder, or the text would not parse back to the
  // same token.
  ASSERT_TRUE(signal_build_register(7, "dev-1", "to\"k", 5, 1, &text));
  Json reg = json_parse(text);
  EXPECT_EQ(json_text(reg.get(), "type"), "register");
  EXPECT_EQ(json_number(reg.get(), "v"), 1);
  EXPECT_EQ(json_number(reg.get(), "id"), 7);
  EXPECT_EQ(json_text(reg.get(), "token"), "to\"k");

  SignalCallRequest r;
  r.id = 8;
  r.app_id = "app";
  r.device_id = "dev";
  r.sdp = "v=0";
  r.timeout_ms = 60000;
  ASSERT_TRUE(signal_build_call(r, &text));
  Json call = json_parse(text);
  EXPECT_EQ(json_text(call.get(), "token"), "") << "no token is sent as an empty one";
  // cJSON_IsFalse is also false for a missing item, so the field has to be present.
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(call.get(), "debug")));

  const char *texts[] = {"not json", "{\"candidate\":\"a=candidate:9\",\"sdpMid\":\"0\",\"sdpMLineIndex\":1,\"x\":2}",
                         nullptr};
  int skipped = 0;
  ASSERT_TRUE(signal_build_candidates("c", texts, 3, &text, &skipped));
  // The text that is not JSON and the null pointer are skipped. The one that is left loses its
  // "a=" and the unknown field x.
  EXPECT_EQ(skipped, 2);
  Json cands = json_parse(text);
  cJSON *list = cJSON_GetObjectItemCaseSensitive(cands.get(), "candidates");
  ASSERT_EQ(cJSON_GetArraySize(list), 1);
  EXPECT_EQ(json_text(cJSON_GetArrayItem(list, 0), "candidate"), "candidate:9");
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(list, 0), "x"), nullptr);
  EXPECT_FALSE(signal_build_candidates("c", texts, 1, &text, &skipped)) << "nothing usable: nothing to send";

  // A message over the protocol's size is never built.
  std::string huge(kSignalMaxMessageBytes, 'a');
  // The sdp alone fills the whole limit, so the JSON around it takes the message over.
  EXPECT_FALSE(signal_build_answer("c", huge.c_str(), &text));
}

TEST(SignalBackoff, DoublesFromOneSecondToThirtyWithTwentyPercentJitter) {
  SignalBackoff b;
  // A fraction of 0.5 is the middle of the jitter and leaves the delay as it is. After 16000 the
  // doubling would give 32000, which is held at 30000.
  const uint32_t middle[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (uint32_t expected : middle) EXPECT_EQ(signal_backoff_next(&b, 0.5), expected);
  signal_backoff_reset(&b);
  EXPECT_EQ(signal_backoff_next(&b, 0.0), 800u);
  // The second delay after the reset is 2000 ms, and nearly 1.2 times that is 2399.99, cut to
  // 2399.
  EXPECT_EQ(signal_backoff_next(&b, 0.999999), 2399u);
}

}  // namespace
