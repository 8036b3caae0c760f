// Verified TLS against an mbedTLS server with a CA made at test time, and CONNECT tunnels.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/http_internal.h"
#include "tests/http/http_fixtures.h"
#include "tests/support/log_capture.h"

using httptest::ConnectProxy;
using httptest::Peer;
using httptest::ScopedHosts;
using httptest::TestServer;
using httptest::TlsIdentity;

namespace {

class HttpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const httptest::Pki &pki = httptest::TestPki();
    good_ = {pki.server_cert, pki.server_key};
    rogue_ = {pki.rogue_cert, pki.rogue_key};
    http_set_ca_file(pki.ca_cert.c_str());
    HttpConnInit(&conn_);
  }
  void TearDown() override {
    HttpConnClose(&conn_);
    http_set_ca_file(nullptr);
  }
  static std::string url(const char *host, uint16_t port, const char *path = "/") {
    return std::string("https://") + host + ":" + std::to_string(port) + path;
  }

  TlsIdentity good_, rogue_;
  HttpConn conn_;
  HttpResponse resp_{};
  ScopedHosts hosts_{{"device.test", {"127.0.0.1"}}, {"other.test", {"127.0.0.1"}}};
};

// Answers each request with the size of its body.
void echo_length(Peer &peer, int) {
  for (;;) {
    std::string req = peer.read_request(8000);
    if (req.empty()) return;
    std::string n = std::to_string(req.size() - (req.find("\r\n\r\n") + 4));
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n.size()) + "\r\n\r\n" + n);
  }
}

TEST_F(HttpTls, DefaultTrustStoreIsTheSystemBundle) {
  http_set_ca_file(nullptr);
  EXPECT_STREQ(http_get_ca_file(), "/etc/ssl/certs/ca-certificates.crt");
}

TEST_F(HttpTls, ValidChainPassesAndTheConnectionIsKept) {
  TestServer server(echo_length, &good_);
  ASSERT_EQ(http_get(&conn_, url("device.test", server.port()).c_str(), nullptr, 5000, &resp_), 0);
  EXPECT_EQ(resp_.status, 200);
  EXPECT_STREQ(resp_.body, "0");
  EXPECT_NE(conn_.tls, nullptr);
  HttpCleanResponse(&resp_);
  std::string body(300000, 'p');
  ASSERT_EQ(http_put(&conn_, url("device.test", server.port()).c_str(), nullptr, body.data(),
                     static_cast<int>(body.size()), 5000, &resp_), 0);
  EXPECT_STREQ(resp_.body, "300000");
  HttpCleanResponse(&resp_);
  EXPECT_EQ(server.accepted(), 1);
  // The same host over plain HTTP replaces the TLS connection.
  TcpConnClose(&conn_);
  EXPECT_EQ(conn_.tls, nullptr);
  EXPECT_EQ(conn_.sock, SA_INVALID_SOCKET);
}

TEST_F(HttpTls, ConnectAndAttachSetUpTls) {
  TestServer server(echo_length, &good_);
  ASSERT_EQ(TcpConnConnect(1, "device.test", server.port(), 3000, &conn_), 0);
  EXPECT_NE(conn_.tls, nullptr);
  // A record that already carries TLS refuses a second session, and the new socket is not kept.
  const int before = httptest::OpenFdCount();
  EXPECT_EQ(TcpConnConnect(1, "device.test", server.port(), 3000, &conn_), HTTP_E_FAIL);
  EXPECT_TRUE(httptest::WaitForFdCount(before, 2000));
  HttpConnClose(&conn_);

  SA_socket s = SA_INVALID_SOCKET;
  ASSERT_EQ(TcpConnect("127.0.0.1", server.port(), 3000, &s), 0);
  snprintf(conn_.host, sizeof conn_.host, "device.test");
  ASSERT_EQ(HttpConnAttach(&conn_, HTTP_SCHEME_WSS, s), 0);
  EXPECT_NE(conn_.tls, nullptr);
  EXPECT_EQ(conn_.sock, s);
  const std::string msg = "GET / HTTP/1.1\r\nHost: device.test\r\n\r\n";
  EXPECT_EQ(TcpConnWaitWriteN(&conn_, msg.data(), static_cast<int>(msg.size()), 3000), static_cast<int>(msg.size()));
  ASSERT_EQ(HttpRecvResponse(&conn_, &resp_, 3000), 0);
  EXPECT_STREQ(resp_.body, "0");
  HttpCleanResponse(&resp_);
}

TEST_F(HttpTls, UntrustedOrMisnamedServersFailWithSslError) {
  TestServer good(echo_length, &good_);
  TestServer rogue(echo_length, &rogue_);
  const int before = httptest::OpenFdCount();
  struct {
    std::string url;
    const char *ca;
  } cases[] = {
      {url("other.test", good.port()), nullptr},    // name not in the certificate
      {url("device.test", rogue.port()), nullptr},  // chain to an unknown CA
      {url("device.test", good.port()), "/nonexistent/ca.pem"},  // no anchors at all
      {url("device.test", good.port()), httptest::TestPki().dir.c_str()},  // a directory is no bundle
  };
  for (auto &c : cases) {
    if (c.ca) http_set_ca_file(c.ca);
    LogCapture log;
    EXPECT_EQ(http_get(&conn_, c.url.c_str(), nullptr, 5000, &resp_), HTTP_E_SSL) << c.url;
    EXPECT_TRUE(log.contains("MbedTlsConnInit  failed ! mbedtls_ssl_handshake returned -0x")) << log.text();
    EXPECT_EQ(conn_.sock, SA_INVALID_SOCKET);
    EXPECT_EQ(conn_.tls, nullptr);
  }
  EXPECT_TRUE(httptest::WaitForFdCount(before, 2000));
}

// TLS 1.0 and 1.1 are refused: a server that offers nothing newer fails the handshake.
TEST_F(HttpTls, ServersBelowTls12AreRefused) {
  TlsIdentity old_tls = good_;
  old_tls.max_minor_version = 2;  // TLS 1.1
  TestServer legacy(echo_length, &old_tls);
  TestServer current(echo_length, &good_);
  EXPECT_EQ(http_get(&conn_, url("device.test", legacy.port()).c_str(), nullptr, 5000, &resp_), HTTP_E_SSL);
  EXPECT_EQ(conn_.tls, nullptr);
  ASSERT_EQ(http_get(&conn_, url("device.test", current.port()).c_str(), nullptr, 5000, &resp_), 0);
  HttpCleanResponse(&resp_);
}

TEST_F(HttpTls, SilentServerTimesOutAfterTenSeconds) {
  TestServer silent([](Peer &peer, int) { peer.wait_close(20000); });
  const int before = httptest::OpenFdCount();
  SA_socket s = SA_INVALID_SOCKET;
  ASSERT_EQ(TcpConnect("127.0.0.1", silent.port(), 1000, &s), 0);
  LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(MbedTlsConnInit(&conn_, s, "device.test"), HTTP_E_TIMEOUT);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(9990));
  EXPECT_LT(took, std::chrono::milliseconds(20000)) << "gives up instead of waiting on";
  EXPECT_TRUE(log.contains("MbedTlsConnInit  failed ! mbedtls_ssl_handshake timeout (10000 ms)")) << log.text();
  EXPECT_EQ(conn_.tls, nullptr);
  EXPECT_TRUE(httptest::WaitForFdCount(before, 2000));  // the socket was closed, once
}

// A call's limit covers the whole exchange: a reply whose record bytes trickle in, and a server
// that never answers the handshake, both end when the caller's time is up.
TEST_F(HttpTls, TheCallersLimitCoversHandshakeAndEveryRecordByte) {
  TestServer dripping([](Peer &peer, int) {
    if (peer.read_request().empty()) return;
    peer.drip_records(50);
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'd'));
  }, &good_);
  TestServer no_handshake([](Peer &peer, int) { peer.wait_close(15000); });
  struct {
    const char *name;
    uint16_t port;
    int limit_ms;
  } cases[] = {
      {"dripped record", dripping.port(), 2000},
      {"silent handshake", no_handshake.port(), 500},
  };
  for (auto &c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http_get(&conn_, url("device.test", c.port).c_str(), nullptr, c.limit_ms, &resp_), HTTP_E_TIMEOUT) << c.name;
    EXPECT_LT(httptest::ElapsedMs(t0), c.limit_ms + 1000) << c.name;
    EXPECT_EQ(conn_.sock, SA_INVALID_SOCKET) << c.name;
  }
}

TEST_F(HttpTls, CloseNotifyReadsAsZeroAndResetAsResetError) {
  TestServer notifying([](Peer &peer, int) {
    if (peer.read_request().empty()) return;
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    peer.close_notify();
    peer.wait_close(5000);
  }, &good_);
  ASSERT_EQ(http_get(&conn_, url("device.test", notifying.port()).c_str(), nullptr, 5000, &resp_), 0);
  HttpCleanResponse(&resp_);
  char buf[16];
  EXPECT_EQ(TcpConnWaitRead(&conn_, buf, sizeof buf, 2000), 0);
  HttpConnClose(&conn_);

  TestServer resetting([](Peer &peer, int) {
    if (!peer.read_request().empty()) peer.reset();
  }, &good_);
  EXPECT_EQ(http_get(&conn_, url("device.test", resetting.port()).c_str(), nullptr, 5000, &resp_), HTTP_E_RESET);
  EXPECT_EQ(conn_.sock, SA_INVALID_SOCKET);
}

// ---------------------------------------------------------------------------------------------
// Proxy mode.

TEST_F(HttpTls, TunnelThroughAProxy) {
  TestServer server(echo_length, &good_);
  ConnectProxy proxy("HTTP/1.1 200 Connection established\r\nProxy-Agent: t\r\n\r\n", server.port());
  EXPECT_EQ(HttpConnInitProxy(&conn_, ("127.0.0.1:" + std::to_string(proxy.port())).c_str()), proxy.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(http_get(&conn_, url("device.test", server.port()).c_str(), nullptr, 5000, &resp_), 0);
    EXPECT_EQ(resp_.status, 200);
    HttpCleanResponse(&resp_);
  }
  ASSERT_EQ(proxy.requests().size(), 1u);  // the tunnel is kept for the same target
  EXPECT_EQ(proxy.requests()[0].rfind("CONNECT device.test:" + std::to_string(server.port()) + " HTTP/1.1\r\n", 0), 0u);
  // Another target never rides the first target's tunnel.
  ASSERT_EQ(http_get(&conn_, url("localhost", server.port()).c_str(), nullptr, 5000, &resp_), 0);
  HttpCleanResponse(&resp_);
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[1].rfind("CONNECT localhost:", 0), 0u);
  EXPECT_EQ(conn_.via_proxy, 1);
  EXPECT_STREQ(conn_.host, "127.0.0.1");
}

TEST_F(HttpTls, ProxyRefusalsAreReported) {
  struct {
    const char *reply;
    int result;
  } cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", HTTP_E_INVALID_PROTO},
      {"HTTP/1.1 407 Proxy Auth\r\nX-Note: 200 \r\n\r\n", HTTP_E_INVALID_PROTO},
      {"HTTP/1.1", HTTP_E_INVALID_PROTO},  // short, then closed
      {"SOCKS5 says no thanks\r\n\r\n", HTTP_E_INVALID_PROTO},
      {"", HTTP_E_SERVER_DOWN},  // closed without a reply
  };
  TestServer server(echo_length, &good_);
  TestServer mute([](Peer &peer, int) { peer.wait_close(5000); });
  const int before = httptest::OpenFdCount();
  for (auto &c : cases) {
    ConnectProxy proxy(c.reply, server.port());
    HttpConnInitProxy(&conn_, ("127.0.0.1:" + std::to_string(proxy.port())).c_str());
    EXPECT_EQ(http_get(&conn_, url("device.test", server.port()).c_str(), nullptr, 5000, &resp_), c.result) << c.reply;
    EXPECT_EQ(conn_.sock, SA_INVALID_SOCKET);
  }
  // A proxy that never answers: the time budget ends the wait.
  HttpConnInitProxy(&conn_, ("127.0.0.1:" + std::to_string(mute.port())).c_str());
  EXPECT_EQ(http_get(&conn_, url("device.test", server.port()).c_str(), nullptr, 300, &resp_), HTTP_E_TIMEOUT);
  HttpConnClose(&conn_);
  EXPECT_TRUE(httptest::WaitForFdCount(before, 3000));
}

TEST_F(HttpTls, PlainRequestsThroughAProxyUseTheAbsoluteForm) {
  ConnectProxy proxy("", 0, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
  HttpConnInitProxy(&conn_, ("127.0.0.1:" + std::to_string(proxy.port())).c_str());
  ASSERT_EQ(http_get(&conn_, "http://plain.test/x?y=1", nullptr, 3000, &resp_), 0);
  EXPECT_STREQ(resp_.body, "proxy");
  HttpCleanResponse(&resp_);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].rfind("GET http://plain.test/x?y=1 HTTP/1.1\r\nHost: plain.test\r\n", 0), 0u);
  HttpConnClose(&conn_);
  EXPECT_EQ(HttpConnInitProxy(&conn_, "proxy.test"), 8080);
  EXPECT_STREQ(conn_.host, "proxy.test");
}

}  // namespace
