// The signalling client's WebSocket addresses and opening handshake: the request it writes and
// the response heads it accepts or refuses.
#include <gtest/gtest.h>

#include <string>

#include "engine/webrtc/we_ws_handshake.h"
#include "engine/webrtc/we_ws_url.h"

namespace {

// RFC 6455's own example key and answer.
const uint8_t kSampleKey[kWsKeyBytes] = {'t', 'h', 'e', ' ', 's', 'a', 'm', 'p', 'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'};
// Base64 of the sixteen bytes above: 24 characters, of which the last two are padding. The request
// must carry exactly this text, and ws_handshake_accept_for takes it as input.
const char kSampleKeyText[] = "dGhlIHNhbXBsZSBub25jZQ==";
// The answer is derived from the key's base64 text, not from its raw bytes. It is 20 digest bytes
// in base64, hence 28 characters with one of padding.
const char kSampleAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Accepted addresses are compared field by field with a table, and refused ones need only make
// ws_url_parse return false.
TEST(WsUrl, ParsesWhatTheClientCanReachAndRefusesTheRest) {
  struct Case {
    const char *text;
    bool tls;
    const char *host;
    uint16_t port;
    const char *target;
    const char *host_header;
  };
  // The rows cover the defaults and the parts that are dropped. A missing port becomes 80 for ws
  // and 443 for wss, a missing path becomes "/", and "?q" straight after the port becomes "/?q".
  // The fragment and the user information reach neither the target nor the host. An IPv6 host is
  // stored without its brackets, which come back in the Host field.
  const Case cases[] = {
      {"ws://127.0.0.1:8080/v1/signal", false, "127.0.0.1", 8080, "/v1/signal", "127.0.0.1:8080"},
      {"WSS://signal.example.test/v1/signal?x=1#frag", true, "signal.example.test", 443, "/v1/signal?x=1",
       "signal.example.test"},
      {"ws://user:secret@10.0.0.1", false, "10.0.0.1", 80, "/", "10.0.0.1"},
      {"ws://[::1]:9000?q", false, "::1", 9000, "/?q", "[::1]:9000"},
      {"wss://h:443/", true, "h", 443, "/", "h"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    WsUrl url;
    ASSERT_TRUE(ws_url_parse(c.text, &url));
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    // The Host field names the port only when it is not the scheme's default: 8080 stays, while
    // the explicit 443 of the wss row disappears.
    EXPECT_EQ(ws_url_host_header(url), c.host_header);
    // Only the row with user information can fail here; it checks that the printable form of an
    // address leaves the password out.
    EXPECT_EQ(ws_url_text(url).find("secret"), std::string::npos);
  }
  // Ports 0 and 65536 lie just outside the usable range, and "8x" has trailing junk. The space and
  // the CR LF matter because the target is written into the request line, where they would end it
  // early or add a field. The null entry checks that a missing address is refused and not
  // dereferenced.
  const char *refused[] = {"http://127.0.0.1/", "ws://",          "ws://:80/",          "ws://host:0/",
                           "ws://host:65536/",  "ws://host:8x/",  "ws://[::1/",         "ws://host/a b",
                           "ws://host/a\r\nX-Injected: 1", "ws://h\xC3\xA9st/", nullptr};
  for (const char *text : refused) {
    WsUrl url;
    EXPECT_FALSE(ws_url_parse(text, &url)) << (text ? text : "NULL");
  }
}

// The key is a parameter and not drawn inside the function, so the request and the expected answer
// can be compared with fixed texts.
TEST(WsHandshake, RequestCarriesTheUpgradeFieldsAndTheKey) {
  WsUrl url;
  ASSERT_TRUE(ws_url_parse("ws://127.0.0.1:7000/v1/signal", &url));
  std::string request, accept;
  ASSERT_TRUE(ws_handshake_request(url, kSampleKey, &request, &accept));
  EXPECT_EQ(accept, kSampleAccept);
  // Searching backwards from position 0 can match only at the very start, so this means "begins
  // with".
  EXPECT_EQ(request.rfind("GET /v1/signal HTTP/1.1\r\n", 0), 0u) << request;
  // Each text includes its CR LF, so the value must end there, but the order of the fields is left
  // open.
  for (const std::string field : {"Host: 127.0.0.1:7000\r\n", "Upgrade: websocket\r\n", "Connection: Upgrade\r\n",
                                  "Sec-WebSocket-Version: 13\r\n"})
    EXPECT_NE(request.find(field), std::string::npos) << field;
  EXPECT_NE(request.find(std::string("Sec-WebSocket-Key: ") + kSampleKeyText + "\r\n"), std::string::npos);
  // The blank line must be the last thing written, since this request has no body.
  EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");
  std::string again;
  // The answer worked out from the key's text alone must agree with the one that
  // ws_handshake_request returned.
  ASSERT_TRUE(ws_handshake_accept_for(kSampleKeyText, &again));
  EXPECT_EQ(again, kSampleAccept);
}

// Each field passed in must bring its own CR LF, because the one added at the end forms the blank
// line. A status S with the field "A: 1\r\n" gives "S\r\nA: 1\r\n\r\n".
std::string response(const std::string &status, const std::string &fields) {
  return status + "\r\n" + fields + "\r\n";
}

TEST(WsHandshake, ResponseHeadsAcceptedAndRefused) {
  const std::string accept = std::string("Sec-WebSocket-Accept: ") + kSampleAccept + "\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Case {
    const char *name;
    std::string head;
    WsHandshakeResult result;
  };
  // Several rows guard against shortcuts in the check. "status 1010" would pass a comparison of
  // the first three digits only, and "accept twice" repeats a correct value yet is still refused.
  // A head without its blank line asks for more bytes only while it is within kWsMaxResponseHead;
  // past that it is refused, whether or not the end is present.
  const Case cases[] = {
      {"good", response("HTTP/1.1 101 Switching Protocols", upgrade + accept), WsHandshakeResult::kAccepted},
      {"tokens in any case and in lists",
       response("HTTP/1.1 101 Switching Protocols",
                "upgrade: WebSocket\r\nCONNECTION: keep-alive, UPGRADE\r\nsec-websocket-accept:" +
                    std::string(kSampleAccept) + "\r\nServer: x\r\n"),
       WsHandshakeResult::kAccepted},
      {"wrong accept",
       response("HTTP/1.1 101 Switching Protocols", upgrade + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n"),
       WsHandshakeResult::kRefused},
      {"accept twice", response("HTTP/1.1 101 Switching Protocols", upgrade + accept + accept),
       WsHandshakeResult::kRefused},
      {"missing accept", response("HTTP/1.1 101 Switching Protocols", upgrade), WsHandshakeResult::kRefused},
      {"missing upgrade", response("HTTP/1.1 101 Switching Protocols", "Connection: Upgrade\r\n" + accept),
       WsHandshakeResult::kRefused},
      {"upgrade to something else",
       response("HTTP/1.1 101 Switching Protocols", "Upgrade: h2c\r\nConnection: Upgrade\r\n" + accept),
       WsHandshakeResult::kRefused},
      {"missing connection", response("HTTP/1.1 101 Switching Protocols", "Upgrade: websocket\r\n" + accept),
       WsHandshakeResult::kRefused},
      {"not 101", response("HTTP/1.1 200 OK", upgrade + accept), WsHandshakeResult::kRefused},
      {"429", response("HTTP/1.1 429 Too Many Requests", "Content-Length: 0\r\n"), WsHandshakeResult::kRefused},
      {"HTTP/1.0", response("HTTP/1.0 101 Switching Protocols", upgrade + accept), WsHandshakeResult::kRefused},
      {"status 1010", response("HTTP/1.1 1010 x", upgrade + accept), WsHandshakeResult::kRefused},
      {"extension not offered",
       response("HTTP/1.1 101 Switching Protocols", upgrade + accept + "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       WsHandshakeResult::kRefused},
      {"subprotocol not offered",
       response("HTTP/1.1 101 Switching Protocols", upgrade + accept + "Sec-WebSocket-Protocol: chat\r\n"),
       WsHandshakeResult::kRefused},
      {"field without colon", response("HTTP/1.1 101 Switching Protocols", upgrade + accept + "junk\r\n"),
       WsHandshakeResult::kRefused},
      {"folded field", response("HTTP/1.1 101 Switching Protocols", upgrade + " folded\r\n" + accept),
       WsHandshakeResult::kRefused},
      {"head not ended yet", "HTTP/1.1 101 Switching Protocols\r\n" + upgrade, WsHandshakeResult::kNeedMore},
      {"oversize head", "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(kWsMaxResponseHead, 'x'),
       WsHandshakeResult::kRefused},
      {"oversize head that ends too late",
       "HTTP/1.1 101 Switching Protocols\r\n" + upgrade + accept + "X: " + std::string(kWsMaxResponseHead, 'x') +
           "\r\n\r\n",
       WsHandshakeResult::kRefused},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t head_length = 0;
    std::string why;
    EXPECT_EQ(ws_handshake_check(c.head.data(), c.head.size(), kSampleAccept, &head_length, &why), c.result);
    // A refusal must come with a reason, while the row that needs more bytes is checked for its
    // result alone.
    if (c.result == WsHandshakeResult::kRefused) {
      EXPECT_FALSE(why.empty());
    }
    // Nothing follows the head in these rows, so its length must be the whole input, blank line
    // included.
    if (c.result == WsHandshakeResult::kAccepted) {
      EXPECT_EQ(head_length, c.head.size());
    }
  }
}

// A server may send its first frame right behind the response, so both can arrive in one read. The
// reported head length is what lets the caller keep those bytes.
TEST(WsHandshake, BytesAfterTheHeadAreLeftForTheFrameReader) {
  const std::string head = response("HTTP/1.1 101 Switching Protocols", "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                                      "Sec-WebSocket-Accept: " +
                                                                          std::string(kSampleAccept) + "\r\n");
  // A final text frame, unmasked, with a payload of two bytes. The second escape ends at 02
  // because "h" is not a hexadecimal digit.
  const std::string first_frame = "\x81\x02hi";
  const std::string received = head + first_frame;
  size_t head_length = 0;
  std::string why;
  // The assertion stops the test on any other result, as head_length is used below to cut the
  // input.
  ASSERT_EQ(ws_handshake_check(received.data(), received.size(), kSampleAccept, &head_length, &why),
            WsHandshakeResult::kAccepted);
  EXPECT_EQ(received.substr(head_length), first_frame);
}

}  // namespace
