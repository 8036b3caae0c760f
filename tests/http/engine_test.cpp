// The request engine and the whole-exchange calls against scripted servers on 127.0.0.1.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "http/http_internal.h"
#include "tests/http/http_fixtures.h"

using httptest::Peer;
using httptest::ScopedHosts;
using httptest::ScopedRedirect;
using httptest::TestServer;

namespace {

// The explicit zero length lets the client see where the reply ends without a close, so one
// connection can carry several requests.
const char kOk0[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// The host is a literal address, so these requests need no resolver hook. The path is pasted
// straight after the port and must bring its own leading slash.
std::string url_for(const TestServer &s, const std::string &path = "/") {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// Serves every request on a connection with the same reply, recording each request.
httptest::Script keep_replying(TestServer **self, std::string reply) {
  // The script is built before its server exists, so it holds the address of a pointer and follows
  // it only when a request arrives. That pointer must be filled in by then and must stay where it
  // is.
  return [self, reply](Peer &peer, int) {
    for (;;) {
      std::string req = peer.read_request();
      // An empty request ends the script for this connection.
      if (req.empty()) return;
      (*self)->record(req);
      // A failed send ends it too, so a client that closes early does not keep the loop going.
      if (!peer.send(reply)) return;
    }
  };
}

// Ties a keep_replying script to the server it records into. The script keeps the address of ptr,
// so an object of this type must stay in place for as long as its server runs.
struct ServerWithReply {
  // Declared before server, because members are initialised in this order: placed after it, the
  // null initialiser would run once the server had already been given the address.
  TestServer *ptr = nullptr;
  TestServer server;
  // The body sets ptr after server is fully built. No request can come earlier, since the tests
  // learn the port from the finished object.
  explicit ServerWithReply(std::string reply) : server(keep_replying(&ptr, std::move(reply))) { ptr = &server; }
};

// The local port of a connected socket: it tells one connection from the next.
int local_port(SA_socket sock) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // A failed lookup gives -1, which no real port can equal.
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// The acceptor thread counts a connection a moment after the client sees it connected.
int settled_accepts(const TestServer &s, int expected) {
  // Waits at most 200 times 5 ms, about one second, for the expected count.
  for (int i = 0; i < 200 && s.accepted() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The extra 20 ms let a surplus connection be counted too. The result can thus exceed what was
  // expected, and the caller's equality check then fails.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return s.accepted();
}

// The process id keeps test processes running side by side from sharing files. The tests remove
// these files themselves.
std::string temp_path(const char *name) {
  return std::string("/tmp/lu_http_") + std::to_string(getpid()) + "_" + name;
}

// A file that cannot be opened reads as an empty string, so a caller that expects empty contents
// has to check separately that the file exists.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------------------------------------
// Response reading: the same bytes, whole and one byte per read, give the same outcome.

struct ReplyCase {
  // Names the row in failure messages, as do the other tables here.
  const char *name;
  std::string reply;
  // The return value of http_get: 0 for a complete reply, whatever its status, or an HTTP_E_ code.
  int result;
  // Compared, like body, only when result is 0. In a failing row neither value is looked at.
  int status;
  std::string body;
};

// Builds a line of exactly length bytes before its CRLF: the prefix takes 8, so 4094 gives 4086
// letters. A length below 8 would wrap around in the unsigned subtraction.
std::string header_line(size_t length) { return "X-Long: " + std::string(length - 8, 'a') + "\r\n"; }

// The rows at 4094 and 4095 mark the edge of the line limit: with its CRLF the first takes 4096
// bytes and is read, the second takes 4097 and fails. A reply with neither a length nor chunks is
// not accepted as ended by the close: "until close" expects HTTP_E_PEER_CLOSED although all its
// bytes arrived.
const ReplyCase kReplies[] = {
    {"fixed", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, 200, "hello"},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nT: x\r\n\r\n",
     0, 200, "hello world"},
    {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 200, ""},
    {"continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 0, 201, "ok"},
    {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 0, 404, "nope"},
    {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 0, 204, ""},
    {"long header fits", "HTTP/1.1 200 OK\r\n" + header_line(4000) + "Content-Length: 1\r\n\r\nx", 0, 200, "x"},
    {"header line 4094 fits", "HTTP/1.1 200 OK\r\n" + header_line(4094) + "Content-Length: 1\r\n\r\nx", 0, 200, "x"},
    {"header line 4095", "HTTP/1.1 200 OK\r\n" + header_line(4095) + "Content-Length: 1\r\n\r\nx", HTTP_E_PEER_CLOSED, 200, ""},
    // No body follows a 304 or a 204, whatever length they announce.
    {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 0, 304, ""},
    {"no content, huge length", "HTTP/1.1 204 No Content\r\nContent-Length: 52428800\r\n\r\n", 0, 204, ""},
    // Every interim answer but 101 is skipped, not only 100.
    {"early hints", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, 200, "ok"},
    {"processing then continue", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!", 0, 200, "!"},
    {"switching protocols is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 0, 101, ""},
    // Header names and the chunked token in any case.
    {"chunked in other cases", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, 200, "hello"},
    {"not chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedX\r\nContent-Length: 3\r\n\r\nabc", 0, 200, "abc"},
    {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello", 0, 200, "hello"},
    {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", HTTP_E_HEADER, 0, ""},
    {"cut by close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", HTTP_E_PEER_CLOSED, 200, ""},
    {"until close", "HTTP/1.1 200 OK\r\n\r\nabc", HTTP_E_PEER_CLOSED, 200, ""},
    {"garbage", "SMTP ready\r\n\r\n", HTTP_E_HEADER, 0, ""},
    {"http2", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", HTTP_E_HEADER, 0, ""},
    {"bad code", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", HTTP_E_HEADER, 0, ""},
    {"short line", "HTTP/1.1\r\n\r\n", HTTP_E_HEADER, 0, ""},
    {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", HTTP_E_HEADER, 0, ""},
    {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nhello", HTTP_E_HEADER, 0, ""},
    {"word length", "HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\nhello", HTTP_E_HEADER, 0, ""},
    {"too big for memory", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\nhello", HTTP_E_FAIL, 0, ""},
    {"chunk size garbage", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", HTTP_E_FAIL, 0, ""},
    {"chunk size huge", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffff\r\nhello\r\n", HTTP_E_FAIL, 0, ""},
    {"chunk bad crlf", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n", HTTP_E_FAIL, 0, ""},
    {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", HTTP_E_PEER_CLOSED, 0, ""},
};

// Plays one row against a server of its own and checks the result together with the state of the
// connection. piece is the number of bytes per write; the script refers to c and piece, which
// outlive the server.
void run_reply_case(const ReplyCase &c, size_t piece) {
  TestServer server([&](Peer &peer, int) {
    if (peer.read_request().empty()) return;
    peer.send_split(c.reply, piece, piece == 1 ? 1 : 0);
    // Successful cases keep the connection open; failing ones end with a close.
    if (c.result == 0) peer.wait_close(5000);
  });
  // The record has to be initialised before its first use, since the calls read its socket field
  // to decide whether a connection is already open.
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  int rc = http_get(&conn, url_for(server).c_str(), nullptr, 5000, &resp);
  EXPECT_EQ(rc, c.result) << c.name << " piece " << piece;
  if (rc == 0) {
    EXPECT_EQ(resp.status, c.status) << c.name;
    // An empty body may come as a null pointer, and building a string from null is undefined,
    // hence the fallback to "".
    EXPECT_EQ(std::string(resp.body ? resp.body : "", static_cast<size_t>(resp.body_len)), c.body) << c.name;
    // After a complete reply the socket stays in the record for the next request.
    EXPECT_NE(conn.sock, SA_INVALID_SOCKET) << c.name << ": kept alive";
  } else {
    // After a failure the reader's place in the byte stream is lost, so the connection must not be
    // used again.
    EXPECT_EQ(conn.sock, SA_INVALID_SOCKET) << c.name << ": closed on failure";
    EXPECT_EQ(resp.body, nullptr) << c.name;
  }
  // Both paths release the response and close the record, so a failed row leaves nothing to the
  // next one.
  HttpCleanResponse(&resp);
  HttpConnClose(&conn);
}

TEST(HttpResponse, RepliesWholeAndOneBytePerRead) {
  for (const ReplyCase &c : kReplies) {
    // One megabyte is more than the longest reply here, so the whole reply goes out as a single
    // piece.
    run_reply_case(c, 1 << 20);
    // The three rows with a long header exceed 600 bytes and run whole only; one byte at a time
    // they would take over 4000 writes each.
    if (c.reply.size() < 600) run_reply_case(c, 1);
  }
}

// Collects what the reader reports, in order. record is static so that it can be passed as a plain
// function pointer; the object itself travels through the user argument.
struct EventLog {
  std::vector<std::pair<int, std::string>> events;
  static int record(int event, const void *data, int length, void *user) {
    auto *self = static_cast<EventLog *>(user);
    // Data, end and header events are stored as their bytes, the others as their number in
    // decimal. A 200 status therefore becomes {0, "200"} and a zero length becomes {1, "0"}.
    std::string bytes = data && (event == HTTP_EV_DATA || event == HTTP_EV_END || event == HTTP_EV_HEADER)
                            ? std::string(static_cast<const char *>(data), static_cast<size_t>(length))
                            : std::to_string(length);
    self->events.emplace_back(event, bytes);
    // Zero tells the reader to go on; CallbacksCanStopAndSeeHeaders shows a nonzero value ending
    // the call.
    return 0;
  }
};

// The reader's events for one reply sent as one write.
std::vector<std::pair<int, std::string>> events_for(const std::string &reply, int *result) {
  // The script refers to reply, which lives as long as the server does. Waiting for the close
  // afterwards keeps an end of stream from mixing into the events.
  TestServer server([&](Peer &peer, int) {
    if (peer.read_request().empty()) return;
    peer.send(reply);
    peer.wait_close(5000);
  });
  HttpConn conn;
  HttpConnInit(&conn);
  EventLog log;
  HttpResponse resp;
  // The head is sent separately because the reader under test is called directly. A positive
  // return is the number of bytes sent, so the check is for more than 0.
  EXPECT_GT(HttpSendHead(&conn, HTTP_GET, url_for(server).c_str(), nullptr, 0, 3000), 0);
  *result = _HttpRecvResponseWithCB(&conn, &resp, EventLog::record, &log, 3000);
  HttpCleanResponse(&resp);
  HttpConnClose(&conn);
  return log.events;
}

// In these sequences event 0 carries the status, 1 the announced length, 2 body bytes, 3 the end
// and 4 a header line. Content-Length shows up as event 1 and not as 4, and Transfer-Encoding is
// not reported at all.
TEST(HttpResponse, EventSequences) {
  using Ev = std::vector<std::pair<int, std::string>>;
  int rc;
  EXPECT_EQ(events_for("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", &rc),
            (Ev{{0, "200"}, {1, "0"}, {3, ""}}));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(events_for("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nServer: t\r\n\r\n5\r\nhello\r\n0\r\n\r\n", &rc),
            (Ev{{0, "200"}, {4, "Server: t"}, {2, "hello"}, {3, ""}}));
  EXPECT_EQ(rc, 0);
  // An interim response ends the read; what followed it comes as the end event's bytes.
  EXPECT_EQ(events_for("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", &rc),
            (Ev{{0, "100"}, {3, "HTTP/1.1 200 OK\r\n\r\n"}}));
  EXPECT_EQ(rc, 0);
  // The two announced bytes are the body; the five that came with them are handed over with the
  // end event instead of being dropped or taken as body.
  EXPECT_EQ(events_for("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", &rc),
            (Ev{{0, "200"}, {1, "2"}, {2, "ok"}, {3, "EXTRA"}}));
  EXPECT_EQ(rc, 0);
}

// Of two Location headers the last one counts, and the spaces before a value are dropped.
TEST(HttpResponse, RecordsLocationRedirectAndTotals) {
  const std::string replies[] = {
      "HTTP/1.1 302 Found\r\nLocation:   http://b/\r\nLocation: http://c/\r\nX-Vo-Redirect: 258\r\n"
      "content-length: 1\r\n\r\nz",
      // after an interim answer, with the names in other cases: every byte is counted
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nlocation: http://c/\r\nx-vo-redirect: 258\r\n"
      "Content-Length: 1\r\n\r\nz",
  };
  for (const std::string &reply : replies) {
    ServerWithReply s(reply);
    HttpConn conn;
    HttpConnInit(&conn);
    HttpResponse resp;
    ASSERT_EQ(http_get(&conn, url_for(s.server).c_str(), nullptr, 3000, &resp), 0);
    EXPECT_EQ(resp.status, 302);
    EXPECT_STREQ(resp.location, "http://c/");
    // 258 is 256 + 2, so 2 is what remains.
    EXPECT_EQ(resp.redirect, 2);  // kept in 8 bits
    // The total takes in status lines, headers, body and any interim answer, and so equals the
    // length of the scripted reply.
    EXPECT_EQ(resp.recv_total, static_cast<int>(reply.size()));
    // Compared with the request as the server recorded it, which shows that the count covers the
    // bytes that really went out.
    EXPECT_EQ(resp.sent_total, static_cast<int>(s.server.requests().at(0).size()));
    HttpCleanResponse(&resp);
    HttpConnClose(&conn);
  }
}

// The script writes until the client hangs up or done is set. Both calls have to end by
// themselves, the first on size and the second on time.
TEST(HttpResponse, EndlessBodyEndsInTheStatedErrors) {
  // Atomic because the test sets it while the server's thread reads it, and declared before the
  // server so that it outlives the script.
  std::atomic<bool> done{false};
  TestServer server([&](Peer &peer, int) {
    if (peer.read_request().empty()) return;
    peer.send("HTTP/1.1 200 OK\r\n\r\n");
    std::string block(65536, 'b');
    while (!done && peer.send(block)) {
    }
  });
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  // Into memory: refused once past the memory cap.
  EXPECT_EQ(http_get(&conn, url_for(server).c_str(), nullptr, 10000, &resp), HTTP_E_FAIL);
  // The refused call closed its socket, which ends the first script's loop through a failing send;
  // the next call then opens a new connection.
  EXPECT_EQ(conn.sock, SA_INVALID_SOCKET);
  // Into a callback that accepts everything: the time budget ends it.
  long long seen = 0;
  // Without captures the lambda converts to a plain function pointer, so the counter is passed
  // through the user argument.
  auto count = [](int ev, const void *, int len, void *ud) {
    if (ev == HTTP_EV_DATA) *static_cast<long long *>(ud) += len;
    return 0;
  };
  // Bytes keep arriving all the time here, so the 500 ms must bound the whole call and not merely
  // the gap between two reads.
  EXPECT_EQ(http_get_with_cb(&conn, url_for(server).c_str(), nullptr, count, &seen, 500, &resp), HTTP_E_TIMEOUT);
  // Proves that the time ran out during the body and not while connecting or waiting for the
  // status.
  EXPECT_GT(seen, 0);
  EXPECT_EQ(conn.sock, SA_INVALID_SOCKET);
  // Lets a script that is still sending leave its loop before the server is destroyed.
  done = true;
}

// Each read waits only for what is left of the call: a status line at 700 ms followed by
// silence ends a 1000 ms call at its limit, not 1000 ms after the status line.
TEST(HttpResponse, ReadsAfterTheFirstGetOnlyWhatIsLeft) {
  // The blank line that ends the head never comes, so the client has to read again after the
  // status line, with about 300 ms left.
  TestServer late([](Peer &peer, int) {
    if (peer.read_request().empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    peer.send("HTTP/1.1 200 OK\r\n");
    peer.wait_close(5000);
  });
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get(&conn, url_for(late).c_str(), nullptr, 1000, &resp), HTTP_E_TIMEOUT);
  // Waiting the full limit again would take 1700 ms; 400 ms are left for a loaded machine.
  EXPECT_LT(httptest::ElapsedMs(t0), 1400);
}

TEST(HttpResponse, PeerResetAndSilenceAreReported) {
  // The request is read before the reset, so the client meets the reset while it waits for an
  // answer.
  TestServer resetting([](Peer &peer, int) {
    if (!peer.read_request().empty()) peer.reset();
  });
  // Holding the connection open without a word leaves the client's own 300 ms limit as the one
  // thing that ends the call.
  TestServer silent([](Peer &peer, int) { peer.wait_close(5000); });
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  EXPECT_EQ(http_get(&conn, url_for(resetting).c_str(), nullptr, 3000, &resp), HTTP_E_RESET);
  EXPECT_EQ(conn.sock, SA_INVALID_SOCKET);
  EXPECT_EQ(http_get(&conn, url_for(silent).c_str(), nullptr, 300, &resp), HTTP_E_TIMEOUT);
  EXPECT_EQ(conn.sock, SA_INVALID_SOCKET);
  char buf[8];
  // The timeout left no socket in the record, and a read on such a record reports that at once
  // instead of waiting.
  EXPECT_EQ(TcpConnWaitRead(&conn, buf, sizeof buf, 10), HTTP_E_INVALID_HANDLE);
}

// ---------------------------------------------------------------------------------------------
// Request heads.

struct HeadCase {
  // One request head to build, with the text that must and must not appear in what the server
  // received.
  const char *name;
  HttpMethod method;
  std::string url;
  // The options hold plain pointers. Copying them into a row is fine because they point at string
  // literals and a function, which last for the whole run.
  HttpRequestOpts opts;
  // The length passed to HttpSendHead. The loop sends that many bytes only for a method other than
  // GET without chunking.
  int body_len;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// Overwrites the host name in place; snprintf keeps to size and terminates the text.
void set_host_to_alias(const char *, char *host, int size, void *) { snprintf(host, static_cast<size_t>(size), "alias.test"); }

TEST(HttpRequest, HeadFollowsTheHeaderRules) {
  ServerWithReply s(kOk0);
  // Brings requests for api.test to the scripted server whatever port the URL names, so the rows
  // can use port 8080 or 80 although nothing listens there.
  ScopedRedirect redirect(s.server.port());
  HttpRequestOpts none{};
  HttpRequestOpts chunked{};
  // Mode 1 announces a chunked body in place of a length.
  chunked.body_mode = 1;
  HttpRequestOpts form{};
  form.content_type = HTTP_CT_FORM;
  HttpRequestOpts typed{};
  // The field is an integer that holds either one of the HTTP_CT_ constants or, as here, the
  // address of a string to send as the type.
  typed.content_type = reinterpret_cast<uintptr_t>("text/plain");
  HttpRequestOpts multipart{};
  multipart.content_type = HTTP_CT_MULTIPART;
  multipart.boundary = "BND";
  HttpRequestOpts dated{};
  // The caller's lines are sent as they stand, so each one has to end with its own CRLF.
  dated.extra_headers = "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\nX-A: 1\r\n";
  HttpRequestOpts creds{};
  creds.user = "opt";
  creds.password = "pw";
  HttpRequestOpts hooked{};
  hooked.host_hook = set_host_to_alias;

  // A GET announces no body even when given a length of 10. With a length of 0, POST and PUT still
  // send "Content-Length: 0" while DELETE leaves it out. In "caller date" the absent text would
  // match a second Date line following the caller's own.
  const HeadCase cases[] = {
      {"get has no body headers", HTTP_GET, "http://api.test/a?b=1", none, 10,
       {"GET /a?b=1 HTTP/1.1\r\nHost: api.test\r\nDate: "}, {"Content-Length", "Transfer-Encoding"}},
      {"empty path", HTTP_GET, "http://api.test", none, 0, {"GET / HTTP/1.1\r\n"}, {}},
      {"chunked post", HTTP_POST, "http://api.test:8080/p", chunked, 10,
       {"Host: api.test:8080\r\n", "Transfer-Encoding: chunked\r\n"}, {"Content-Length"}},
      {"sized put", HTTP_PUT, "http://api.test/p", form, 3,
       {"Content-Length: 3\r\n", "Content-Type: application/x-www-form-urlencoded\r\n"}, {}},
      {"typed post", HTTP_POST, "http://api.test/p", typed, 0, {"Content-Type: text/plain\r\n", "Content-Length: 0\r\n"}, {}},
      {"empty put", HTTP_PUT, "http://api.test/p", none, 0, {"Content-Length: 0\r\n"}, {"Transfer-Encoding"}},
      {"empty delete", HTTP_DELETE, "http://api.test/p", none, 0, {"DELETE /p HTTP/1.1\r\n"}, {"Content-Length"}},
      {"query only", HTTP_GET, "http://api.test?q=1", none, 0, {"GET /?q=1 HTTP/1.1\r\nHost: api.test\r\n"}, {}},
      {"fragment stays here", HTTP_GET, "http://api.test/a?b#frag", none, 0, {"GET /a?b HTTP/1.1\r\n"}, {"frag"}},
      {"multipart", HTTP_POST, "http://api.test/p", multipart, 0, {"Content-Type: multipart/form-data; boundary=BND\r\n"}, {}},
      {"caller date", HTTP_DELETE, "http://api.test/d", dated, 0,
       {"Host: api.test\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nX-A: 1\r\n\r\n"}, {"GMT\r\nDate:"}},
      {"url credentials win", HTTP_GET, "http://u:p@api.test/c", creds, 0, {"Authorization: Basic dTpw\r\n"}, {"b3B0"}},
      {"option credentials", HTTP_GET, "http://api.test/c", creds, 0, {"Authorization: Basic b3B0OnB3\r\n"}, {}},
      {"host hook", HTTP_GET, "http://api.test/h", hooked, 0, {"Host: alias.test\r\n"}, {"api.test"}},
      {"ws default port", HTTP_GET, "ws://api.test:80/w", none, 0, {"Host: api.test\r\n"}, {":80"}},
  };
  // One record serves all the rows, so every row must leave its exchange complete or the next one
  // would read the wrong bytes.
  HttpConn conn;
  HttpConnInit(&conn);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const HeadCase &c = cases[i];
    int sent = HttpSendHead(&conn, c.method, c.url.c_str(), &c.opts, c.body_len, 3000);
    ASSERT_GT(sent, 0) << c.name;
    if (c.opts.body_mode == 1) {
      // The row's chunks are left out and just the terminator goes: "0", CRLF and another CRLF
      // make the 5 bytes.
      ASSERT_EQ(HttpConnSendChunk(&conn, nullptr, 0, 3000), 5);
    } else if (c.method != HTTP_GET && c.body_len > 0) {
      std::string body(static_cast<size_t>(c.body_len), 'x');
      // The announced bytes must follow, otherwise the server would still be waiting for the body
      // and never answer.
      ASSERT_EQ(HttpConnSend(&conn, body.data(), c.body_len, 3000), c.body_len);
    }
    HttpResponse resp;
    ASSERT_EQ(HttpRecvResponse(&conn, &resp, 3000), 0) << c.name;
    auto reqs = s.server.requests();
    // The server records a request before it answers, so once the response is in, this row's
    // request is already in the list.
    ASSERT_EQ(reqs.size(), i + 1) << c.name;
    // The return value counts the head including its blank line, hence the 4 added to where that
    // line starts.
    EXPECT_EQ(reqs.back().find("\r\n\r\n") + 4, static_cast<size_t>(sent)) << c.name;
    for (auto &p : c.present) EXPECT_NE(reqs.back().find(p), std::string::npos) << c.name << ": " << p << "\n" << reqs.back();
    for (auto &a : c.absent) EXPECT_EQ(reqs.back().find(a), std::string::npos) << c.name << ": " << a << "\n" << reqs.back();
    HttpCleanResponse(&resp);
  }
  HttpConnClose(&conn);
}

TEST(HttpRequest, OversizedHeadsAndBadUrlsAreRefused) {
  ServerWithReply s(kOk0);
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  // Opens a connection first, so that the refusal below has a live socket to close.
  ASSERT_EQ(http_get(&conn, url_for(s.server).c_str(), nullptr, 3000, &resp), 0);
  HttpCleanResponse(&resp);
  HttpRequestOpts big{};
  std::string extra;
  while (extra.size() <= HTTP_EXTRA_HEADERS_MAX) extra += "X-Filler: 0123456789abcdef\r\n";
  big.extra_headers = extra.c_str();
  // The extra headers are just over their limit. The refused head costs the open connection as
  // well, not only the request.
  EXPECT_EQ(HttpSendHead(&conn, HTTP_GET, url_for(s.server).c_str(), &big, 0, 3000), HTTP_E_HEADER);
  EXPECT_EQ(conn.sock, SA_INVALID_SOCKET);
  // The previous refusal dropped the first connection, so this attempt makes the server's second
  // one. The two URLs after it are refused without connecting.
  std::string long_path = url_for(s.server, "/" + std::string(5000, 'p'));
  EXPECT_EQ(HttpSendHead(&conn, HTTP_GET, long_path.c_str(), nullptr, 0, 3000), HTTP_E_HEADER);
  EXPECT_EQ(conn.sock, SA_INVALID_SOCKET);
  EXPECT_EQ(HttpSendHead(&conn, HTTP_GET, "ftp://h/", nullptr, 0, 3000), HTTP_E_URL);
  std::string long_host = "http://" + std::string(100, 'h') + "/";
  EXPECT_EQ(HttpSendHead(&conn, HTTP_GET, long_host.c_str(), nullptr, 0, 3000), HTTP_E_URL);
  // The connection is opened before the head is built, so the long path cost one connect.
  EXPECT_EQ(settled_accepts(s.server, 2), 2);

  char buf[64];
  int used = 0;
  EXPECT_EQ(_http_header_append(buf, sizeof buf, &used, "%s", "abc"), 0);
  EXPECT_EQ(used, 3);
  // Three characters are used, and 61 more plus the terminator need 65 bytes in a buffer of 64.
  // The append is refused as a whole: count and text stay as they were, with no cut-off line.
  EXPECT_EQ(_http_header_append(buf, sizeof buf, &used, "%s", std::string(61, 'x').c_str()), HTTP_E_HEADER);
  EXPECT_EQ(used, 3);
  EXPECT_STREQ(buf, "abc");
  // A negative count is refused before it can serve as an offset into the buffer.
  used = -1;
  EXPECT_EQ(_http_header_append(buf, sizeof buf, &used, "x"), HTTP_E_HEADER);
}

TEST(HttpRequest, ChunksAreFramed) {
  ServerWithReply s(kOk0);
  HttpConn conn;
  HttpConnInit(&conn);
  HttpRequestOpts chunked{};
  chunked.body_mode = 1;
  // In chunked mode the call sends the head alone. The body passed along is left out, as the
  // recorded request shows, and the chunks have to be sent separately.
  ASSERT_GT(HttpSimpleRequest(&conn, HTTP_POST, url_for(s.server).c_str(), &chunked, "ignored", 7, 3000), 0);
  // The return value counts the caller's 28 bytes without the framing; 28 is the 1c in the
  // expected text.
  EXPECT_EQ(HttpConnSendChunk(&conn, "hello world, this is chunked", 28, 3000), 28);
  // An empty chunk ends the body. Here the 5 bytes of the terminator itself are returned, and
  // without it the server would wait for more.
  EXPECT_EQ(HttpConnSendChunk(&conn, nullptr, 0, 3000), 5);
  HttpResponse resp;
  ASSERT_EQ(HttpRecvResponse(&conn, &resp, 3000), 0);
  const std::string req = s.server.requests().at(0);
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), "1c\r\nhello world, this is chunked\r\n0\r\n\r\n");
  HttpCleanResponse(&resp);
  HttpConnClose(&conn);
}

// Large chunks leave in one write each, from a joined copy or framed in the caller's buffer;
// the body must still arrive byte for byte, framing included.
TEST(HttpRequest, LargeChunksArriveWhole) {
  ServerWithReply s(kOk0);
  HttpConn conn;
  HttpConnInit(&conn);
  HttpRequestOpts chunked{};
  chunked.body_mode = 1;
  ASSERT_GT(HttpSimpleRequest(&conn, HTTP_PUT, url_for(s.server).c_str(), &chunked, nullptr, 0, 3000), 0);
  std::string joined(300000, '\0'), framed_data(65536, '\0');
  // Neighbouring bytes differ, so a lost, doubled or shifted byte shows in the comparison. A body
  // of one repeated letter would hide a shift.
  for (size_t i = 0; i < joined.size(); ++i) joined[i] = static_cast<char>(i * 31 + 7);
  for (size_t i = 0; i < framed_data.size(); ++i) framed_data[i] = static_cast<char>(i * 17 + 3);
  EXPECT_EQ(HttpConnSendChunk(&conn, joined.data(), static_cast<int>(joined.size()), 3000), 300000);
  // The data sits between room for the size line in front and the CRLF behind. The '#' filling
  // would appear in the received body if too much of either were sent.
  std::vector<char> frame(HTTP_CHUNK_HEADROOM + framed_data.size() + HTTP_CHUNK_TAILROOM, '#');
  memcpy(frame.data() + HTTP_CHUNK_HEADROOM, framed_data.data(), framed_data.size());
  // Takes the start of the whole buffer but the length of the data alone, and returns that same
  // length: 65536, which is sent as 10000 in hex.
  EXPECT_EQ(HttpConnSendChunkFramed(&conn, frame.data(), static_cast<int>(framed_data.size()), 3000), 65536);
  EXPECT_EQ(HttpConnSendChunk(&conn, "tail", 4, 3000), 4);
  EXPECT_EQ(HttpConnSendChunk(&conn, nullptr, 0, 3000), 5);
  HttpResponse resp;
  ASSERT_EQ(HttpRecvResponse(&conn, &resp, 3000), 0);
  const std::string req = s.server.requests().at(0);
  // 300000 is 493e0 in hex. Each chunk has to show its own size line and CRLF, in the order of the
  // calls.
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4),
            "493e0\r\n" + joined + "\r\n10000\r\n" + framed_data + "\r\n4\r\ntail\r\n0\r\n\r\n");
  HttpCleanResponse(&resp);
  HttpConnClose(&conn);
}

// ---------------------------------------------------------------------------------------------
// Connection reuse.

TEST(HttpConnection, KeepsAliveAndReconnectsAfterUnsolicitedBytes) {
  // Filled in once the server exists; the script refers to the variable and uses it only when a
  // request arrives.
  TestServer *self = nullptr;
  TestServer server([&](Peer &peer, int index) {
    for (int n = 0;; ++n) {
      std::string req = peer.read_request();
      if (req.empty()) return;
      self->record(req);
      peer.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      // index is 0 for the first connection and n is 1 for its second request, so the stray reply
      // is sent once and the reconnected client is not disturbed.
      if (index == 0 && n == 1) {  // after the second answer, talk out of turn
        // The pause keeps the stray bytes apart from the answer, so that they arrive with no
        // request pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer.send("HTTP/1.1 408 Request Timeout\r\n\r\n");
      }
    }
  });
  self = &server;
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(http_get(&conn, url_for(server).c_str(), nullptr, 3000, &resp), 0);
    HttpCleanResponse(&resp);
  }
  // Both requests went over a single connection.
  EXPECT_EQ(settled_accepts(server, 1), 1);
  // Wait until the out-of-turn bytes have arrived, so the third request must notice them.
  int flags = SA_POLL_READ;
  ASSERT_EQ(SA_pollfd(conn.sock, &flags, 5000), 1);
  // The waiting 408 must not be taken for this request's answer: the client has to drop the
  // connection, open another and read the 200 there.
  ASSERT_EQ(http_get(&conn, url_for(server).c_str(), nullptr, 3000, &resp), 0);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(settled_accepts(server, 2), 2);
  // The third request reached the server just once.
  EXPECT_EQ(server.requests().size(), 3u);
  HttpCleanResponse(&resp);
  HttpConnClose(&conn);
}

// A record holds one connection at a time, so a request to another host has to close the old
// socket and not merely forget it.
TEST(HttpConnection, ReusingTheRecordForAnotherHostClosesTheFirst) {
  // Set on the server's thread and polled by the test, hence atomic; it is declared before the
  // server whose script writes to it.
  std::atomic<bool> first_closed{false};
  TestServer first([&](Peer &peer, int) {
    if (peer.read_request().empty()) return;
    peer.send(kOk0);
    peer.wait_close(5000);
    first_closed = true;
  });
  ServerWithReply second(kOk0);
  ScopedHosts hosts({{"one.test", {"127.0.0.1"}}, {"two.test", {"127.0.0.1"}}});
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  std::string one = "http://one.test:" + std::to_string(first.port()) + "/";
  std::string two = "http://two.test:" + std::to_string(second.server.port()) + "/";
  ASSERT_EQ(http_get(&conn, one.c_str(), nullptr, 3000, &resp), 0);
  EXPECT_STREQ(conn.host, "one.test");
  HttpCleanResponse(&resp);
  ASSERT_EQ(http_get(&conn, two.c_str(), nullptr, 3000, &resp), 0);
  EXPECT_STREQ(conn.host, "two.test");
  HttpCleanResponse(&resp);
  // Polls for about one second. Even with the second request's 3000 ms that stays below the
  // script's own 5000 ms wait, so the flag can only come from a real close.
  for (int i = 0; i < 100 && !first_closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(first_closed);
  // One lookup for each name.
  EXPECT_EQ(hosts.lookups(), 2);
  HttpConnClose(&conn);
}

// ---------------------------------------------------------------------------------------------
// Whole-exchange calls.

TEST(HttpCalls, FileUploadsAndDownloads) {
  ServerWithReply s("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npayload");
  const std::string empty = temp_path("empty"), data = temp_path("data"), out = temp_path("out");
  { std::ofstream(empty, std::ios::binary); }
  std::string content(10000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  { std::ofstream(data, std::ios::binary) << content; }

  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  ASSERT_EQ(http_put_file(&conn, url_for(s.server).c_str(), nullptr, empty.c_str(), 3000, &resp), 0);
  // Nothing was uploaded, yet the exchange counts as a success.
  EXPECT_EQ(resp.upload_size, 0u);
  std::string req = s.server.requests().back();
  EXPECT_NE(req.find("\r\nContent-Length: 0\r\n"), std::string::npos);  // an empty body is announced
  // The request ends with the blank line, so no body bytes followed the head.
  EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");
  HttpCleanResponse(&resp);

  ASSERT_EQ(http_put_file(&conn, url_for(s.server).c_str(), nullptr, data.c_str(), 3000, &resp), 0);
  EXPECT_EQ(resp.upload_size, 10000u);
  req = s.server.requests().back();
  EXPECT_NE(req.find("Content-Length: 10000\r\n"), std::string::npos);
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), content);
  HttpCleanResponse(&resp);

  FILE *f = fopen(data.c_str(), "rb");
  // A region is an open file, an offset and a length: here bytes 100 to 5099.
  HttpFileRegion region = {f, 100, 5000};
  ASSERT_EQ(http_put_file_seg(&conn, url_for(s.server).c_str(), nullptr, &region, 3000, &resp), 0);
  req = s.server.requests().back();
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), content.substr(100, 5000));
  HttpCleanResponse(&resp);
  // The file has 10000 bytes, so 1000 remain from offset 9000. The FILE is still open after the
  // first call: it belongs to the caller, who closes it below.
  region = {f, 9000, -1};  // the rest of the file from the offset
  ASSERT_EQ(http_put_file_seg(&conn, url_for(s.server).c_str(), nullptr, &region, 3000, &resp), 0);
  req = s.server.requests().back();
  EXPECT_NE(req.find("Content-Length: 1000\r\n"), std::string::npos);
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), content.substr(9000));
  fclose(f);
  HttpCleanResponse(&resp);
  // All four uploads shared one connection, which requires each answer's 7-byte body to have been
  // read to its end.
  EXPECT_EQ(settled_accepts(s.server, 1), 1);

  EXPECT_EQ(http_put_file(&conn, url_for(s.server).c_str(), nullptr, "/nonexistent/x", 3000, &resp), HTTP_E_OPEN_FILE);
  EXPECT_EQ(http_simple_put_file(url_for(s.server).c_str(), nullptr, "/nonexistent/x", 3000), HTTP_E_OPEN_FILE);
  EXPECT_EQ(http_simple_put_file(url_for(s.server).c_str(), nullptr, data.c_str(), 3000), 0);

  // Removes what an earlier run may have left, so that the contents read below come from this
  // download.
  unlink(out.c_str());
  EXPECT_EQ(http_simple_get_file(url_for(s.server).c_str(), nullptr, out.c_str(), 3000), 0);
  EXPECT_EQ(read_file(out), "payload");
  HttpConnClose(&conn);
  unlink(empty.c_str());
  unlink(data.c_str());
  unlink(out.c_str());
}

// For an answer that is no success the simple download returns the status itself, a positive
// number, and drops the body.
TEST(HttpCalls, DownloadOfANonSuccessWritesNoFile) {
  ServerWithReply s("HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 3\r\n\r\nabc");
  const std::string out = temp_path("redirected");
  unlink(out.c_str());
  EXPECT_EQ(http_simple_get_file(url_for(s.server).c_str(), nullptr, out.c_str(), 3000), 302);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  // The path could not be created, yet the result is still 302: the status is judged before the
  // target is touched.
  EXPECT_EQ(http_simple_get_file(url_for(s.server).c_str(), nullptr, "/nonexistent/dir/f", 3000), 302);
}

TEST(HttpCalls, DownloadReadsPastAnInterimContinue) {
  // The file must hold the final answer's body alone. The interim head neither ends the download
  // nor counts as its status.
  ServerWithReply s("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npayload");
  const std::string out = temp_path("after-continue");
  unlink(out.c_str());
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  ASSERT_EQ(http_get_file(&conn, url_for(s.server).c_str(), nullptr, out.c_str(), 3000, &resp), 0);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(read_file(out), "payload");
  HttpCleanResponse(&resp);
  HttpConnClose(&conn);
  unlink(out.c_str());
}

// Files in a directory, so a test can see that no temporary file was left behind.
std::vector<std::string> dir_entries(const std::string &dir) {
  // A directory that cannot be opened gives an empty list. The order is whatever readdir yields,
  // so an exact comparison is sound for a single name only.
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Success means the target holds exactly the body; anything else leaves it as it was.
TEST(HttpCalls, DownloadsReplaceTheTargetOnlyWithAWholeBody) {
  struct {
    const char *name;
    std::string reply;
    // Zero for a body written in full, a positive status for an answer that is no success, or an
    // HTTP_E_ code when the transfer broke.
    int result;             // of http_simple_get_file
    const char *contents;   // of the target afterwards
  } cases[] = {
      {"empty 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, ""},
      {"partial content", "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\n\r\npart", 0, "part"},
      {"chunked 200", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nnew\r\n0\r\n\r\n", 0, "new"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", HTTP_E_PEER_CLOSED, "old contents"},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nnewXX", HTTP_E_FAIL, "old contents"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, "old contents"},
  };
  char tmpl[] = "/tmp/lu_http_dl.XXXXXX";
  // mkdtemp writes the final name over the X's, so the template has to be a writable array and is
  // read only afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A short name, and one near the file system's limit of 255 bytes: the temporary file must
  // not need more room in a name than the target itself.
  for (const std::string &name : {std::string("target"), std::string(250, 'n')}) {
    const std::string target = dir + "/" + name;
    for (auto &c : cases) {
      TestServer server([&](Peer &peer, int) {
        if (peer.read_request().empty()) return;
        peer.send(c.reply);
        // Rows with a broken transfer fall through, and the connection ends right after the reply;
        // that end is what "cut short" needs to be noticed.
        if (c.result == 0 || c.result > 0) peer.wait_close(5000);
      });
      { std::ofstream(target, std::ios::binary) << "old contents"; }
      // The target holds old contents beforehand, so a row that fails shows whether they were
      // truncated or overwritten.
      EXPECT_EQ(http_simple_get_file(url_for(server).c_str(), nullptr, target.c_str(), 3000), c.result)
          << c.name << ", " << name.size() << "-byte name";
      EXPECT_EQ(read_file(target), c.contents) << c.name;
      // Exactly one entry means that no temporary file stayed behind. It also proves that the
      // target exists, which read_file cannot do for "empty 200", as a missing file reads as empty
      // too.
      EXPECT_EQ(dir_entries(dir), std::vector<std::string>{name}) << c.name;
    }
    unlink(target.c_str());
  }
  // Works on an empty directory only, so the targets are removed first.
  rmdir(dir.c_str());
}

// upload_size counts what the server took: the bytes written for a 2xx, none for a refusal.
TEST(HttpCalls, UploadSizeCountsOnlyAcceptedBytes) {
  ServerWithReply refused("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
  ServerWithReply accepted(kOk0);
  const std::string data = temp_path("upload");
  { std::ofstream(data, std::ios::binary) << std::string(5000, 'u'); }
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  // The call returns 0 because the exchange itself was completed; the refusal shows in the status
  // alone.
  ASSERT_EQ(http_put_file(&conn, url_for(refused.server).c_str(), nullptr, data.c_str(), 3000, &resp), 0);
  EXPECT_EQ(resp.status, 413);
  EXPECT_EQ(resp.upload_size, 0u);
  HttpCleanResponse(&resp);
  ASSERT_EQ(http_put_file(&conn, url_for(accepted.server).c_str(), nullptr, data.c_str(), 3000, &resp), 0);
  EXPECT_EQ(resp.upload_size, 5000u);
  HttpCleanResponse(&resp);
  HttpConnClose(&conn);
  unlink(data.c_str());
}

// The answer has to be a success for this error to appear, since an answer that is no success
// leaves the path untouched.
TEST(HttpCalls, DownloadThatCannotCreateItsFile) {
  ServerWithReply s("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  EXPECT_EQ(http_get_file(&conn, url_for(s.server).c_str(), nullptr, "/nonexistent/dir/f", 3000, &resp),
            HTTP_E_CREATE_FILE);
  // The call broke off in the middle of an exchange, so the connection is given up and not kept
  // for the next request.
  EXPECT_EQ(conn.sock, SA_INVALID_SOCKET);
}

TEST(HttpCalls, MultipartBody) {
  ServerWithReply s(kOk0);
  const std::string file = temp_path("part.bin");
  { std::ofstream(file, std::ios::binary) << "FILEDATA"; }
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  // The third member is the value of a field, the path of a file or the bytes of a data part; the
  // last one gives the length of such bytes. A field's value is an ordinary string and leaves the
  // length at 0.
  const HttpPart one_field[] = {{HTTP_PART_FIELD, "k", "v", nullptr, nullptr, 0}};
  ASSERT_EQ(http_post_multiparts(&conn, url_for(s.server).c_str(), nullptr, one_field, 1, 3000, &resp), 0);
  HttpCleanResponse(&resp);
  const std::string b = HTTP_MULTIPART_BOUNDARY;
  // The expected bytes are built by hand, so that boundary, blank line and closing CRLF are
  // checked exactly.
  std::string field = "--" + b + "\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n";
  std::string closing = "--" + b + "--\r\n";
  // Chunk sizes are written in lower-case hex without leading zeros.
  auto hex = [](size_t n) {
    char t[16];
    snprintf(t, sizeof t, "%zx", n);
    return std::string(t);
  };
  std::string req = s.server.requests().back();
  EXPECT_NE(req.find("Content-Type: multipart/form-data; boundary=" + b + "\r\n"), std::string::npos);
  // The field goes out as one chunk and the closing boundary as another, followed by the
  // terminator.
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4),
            hex(field.size()) + "\r\n" + field + "\r\n" + hex(closing.size()) + "\r\n" + closing + "\r\n0\r\n\r\n");

  // The file is listed before the field on purpose: the order of the body is not the order of this
  // list.
  const HttpPart mixed[] = {
      {HTTP_PART_FILE, "f", file.c_str(), "application/octet-stream", nullptr, 0},
      {HTTP_PART_FIELD, "k", "v", nullptr, nullptr, 0},
      {HTTP_PART_DATA, "d", "xyz", nullptr, "a/b/name.txt", 3},
  };
  ASSERT_EQ(http_post_multiparts(&conn, url_for(s.server).c_str(), nullptr, mixed, 3, 3000, &resp), 0);
  HttpCleanResponse(&resp);
  req = s.server.requests().back();
  std::string body = req.substr(req.find("\r\n\r\n") + 4);
  size_t field_at = body.find("name=\"k\"");
  // Just the last component of the path is sent as the file name, never the local directory.
  size_t file_at = body.find("name=\"f\";filename=\"" + file.substr(file.rfind('/') + 1) +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n");
  // The given name "a/b/name.txt" is cut to its last component as well. With a null type the blank
  // line follows at once, without a Content-Type header.
  size_t data_at = body.find("name=\"d\";filename=\"name.txt\"\r\n\r\n");
  EXPECT_LT(field_at, file_at);  // fields first, then binary parts in list order
  EXPECT_LT(file_at, data_at);
  // The file's 8 bytes form a chunk of their own, and the CRLF that ends the part follows as a
  // chunk of 2.
  EXPECT_NE(body.find("8\r\nFILEDATA\r\n2\r\n\r\n"), std::string::npos);
  EXPECT_NE(body.find("3\r\nxyz\r\n"), std::string::npos);

  const HttpPart missing[] = {{HTTP_PART_FILE, "f", "/nonexistent/f", nullptr, nullptr, 0}};
  // A part that cannot be opened fails the call and costs the connection too.
  EXPECT_EQ(http_post_multiparts(&conn, url_for(s.server).c_str(), nullptr, missing, 1, 3000, &resp), HTTP_E_OPEN_FILE);
  EXPECT_EQ(conn.sock, SA_INVALID_SOCKET);
  unlink(file.c_str());
}

// A multipart body against a server that reads 200 kB/s: the whole exchange ends at the
// call's limit, however many pieces are still to go.
TEST(HttpCalls, MultipartUploadKeepsOneLimitForTheWholeBody) {
  TestServer slow([](Peer &peer, int) {
    char buf[4096];
    // Bounds the script to 8 seconds, so that a client which never gives up cannot hold the test
    // forever.
    auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < stop) {
      if (peer.recv_some(buf, sizeof buf, 100) == 0) return;
      // At most 4096 bytes every 20 ms makes about 200 kB/s. The 8 MB file would need some 40
      // seconds, far beyond the limit of 2.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string file = temp_path("big-part.bin");
  { std::ofstream(file, std::ios::binary) << std::string(8 << 20, 'm'); }
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  const HttpPart parts[] = {{HTTP_PART_FILE, "f", file.c_str(), nullptr, nullptr, 0}};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_post_multiparts(&conn, url_for(slow).c_str(), nullptr, parts, 1, 2000, &resp), HTTP_E_TIMEOUT);
  // If each piece got a fresh limit, the slow but steady reading would keep the call going well
  // past this bound.
  EXPECT_LT(httptest::ElapsedMs(t0), 3500);
  EXPECT_EQ(conn.sock, SA_INVALID_SOCKET);
  unlink(file.c_str());
}

TEST(HttpCalls, CallbacksCanStopAndSeeHeaders) {
  ServerWithReply s("HTTP/1.1 200 OK\r\nServer: scripted\r\nNoColon\r\nContent-Length: 4\r\n\r\nbody");
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  // Answers 7 at the first body bytes and 0 for whatever comes before them.
  auto stop_on_data = [](int ev, const void *, int, void *) { return ev == HTTP_EV_DATA ? 7 : 0; };
  // The callback's own value comes back as the result of the call, so the caller can tell its stop
  // from an HTTP_E_ code.
  EXPECT_EQ(http_post_with_cb(&conn, url_for(s.server).c_str(), nullptr, "x", 1, stop_on_data, nullptr, 3000, &resp), 7);
  // Stopping in the middle of a body leaves the rest unread, so the connection is closed.
  EXPECT_EQ(conn.sock, SA_INVALID_SOCKET);

  std::vector<std::string> seen;
  auto on_header = [](const char *name, const char *value, void *ud) {
    // Name and value arrive already split, and the copy keeps them beyond the callback.
    static_cast<std::vector<std::string> *>(ud)->push_back(std::string(name) + "=" + value);
    return 0;
  };
  ASSERT_GT(HttpSendHead(&conn, HTTP_GET, url_for(s.server).c_str(), nullptr, 0, 3000), 0);
  // With no body callback the body is still gathered in the response, while the header callback
  // sees the lines as they come.
  ASSERT_EQ(HttpRecvResponseEx(&conn, &resp, nullptr, on_header, &seen, 3000), 0);
  // The line without a colon is skipped and does not fail the response. Content-Length is not
  // passed on either, just as it is no header event in EventSequences.
  EXPECT_EQ(seen, std::vector<std::string>{"Server=scripted"});
  EXPECT_STREQ(resp.body, "body");
  HttpCleanResponse(&resp);
  HttpConnClose(&conn);
}

TEST(HttpCalls, SimpleCallsAlwaysClose) {
  ServerWithReply s("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope");
  // Counted after the server has started, so its listening socket is part of the baseline.
  int before = httptest::OpenFdCount();
  HttpResponse resp;
  // Unlike the simple file download, this call returns 0 for a 404 and leaves the status to the
  // response.
  ASSERT_EQ(http_simple_get(url_for(s.server).c_str(), nullptr, 3000, &resp), 0);
  EXPECT_EQ(resp.status, 404);
  EXPECT_STREQ(resp.body, "nope");
  HttpCleanResponse(&resp);
  EXPECT_EQ(http_simple_do(HTTP_DELETE, url_for(s.server).c_str(), nullptr, 3000, &resp), 0);
  HttpCleanResponse(&resp);
  // The server closes its side once it sees ours closed.
  EXPECT_TRUE(httptest::WaitForFdCount(before, 2000));
}

}  // namespace

namespace {

TEST(HttpConnection, HeadAnswersCarryNoBody) {
  // The length a HEAD answer announces is the resource's, however large: nothing is read or
  // allocated for it.
  for (const char *length : {"100", "52428800"}) {
    // The script sends the head and nothing more, so a client that waited for the announced bytes
    // would run into its limit.
    ServerWithReply s(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length + "\r\n\r\n");
    HttpConn conn;
    HttpConnInit(&conn);
    HttpResponse resp;
    // The second round needs the first to have left the connection in step.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(http_do(&conn, HTTP_HEAD, url_for(s.server).c_str(), nullptr, 3000, &resp), 0) << length;
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.body_len, 0);
      EXPECT_EQ(resp.body, nullptr);
      HttpCleanResponse(&resp);
    }
    EXPECT_EQ(settled_accepts(s.server, 1), 1);
    HttpConnClose(&conn);
  }
}

TEST(HttpConnection, OpenAndAttach) {
  ServerWithReply s(kOk0);
  HttpConn conn;
  HttpConnInit(&conn);
  EXPECT_EQ(HttpConnOpen("gopher://h/", &conn, 1000), HTTP_E_URL);
  // A host of 96 characters is refused as a bad URL instead of being cut to fit the record.
  EXPECT_EQ(HttpConnOpen(("http://" + std::string(96, 'h') + "/").c_str(), &conn, 1000), HTTP_E_URL);
  EXPECT_LT(HttpConnOpen(nullptr, &conn, 1000), 0);
  ASSERT_EQ(HttpConnOpen(url_for(s.server).c_str(), &conn, 1000), 0);
  EXPECT_STREQ(conn.host, "127.0.0.1");
  EXPECT_EQ(conn.port, s.server.port());
  SA_socket first = conn.sock;
  // A reconnect may reuse the descriptor number, but not the local port.
  const int first_port = local_port(conn.sock);
  // Opening the same host and port again keeps the live socket and does not connect a second time.
  ASSERT_EQ(HttpConnOpen(url_for(s.server).c_str(), &conn, 1000), 0);
  EXPECT_EQ(conn.sock, first);  // kept alive
  EXPECT_EQ(local_port(conn.sock), first_port);

  // Attaching to a record that already has a socket changes nothing.
  SA_socket other = SA_INVALID_SOCKET;
  ASSERT_EQ(TcpConnect("127.0.0.1", s.server.port(), 1000, &other), 0);
  // The call reports 0 although it did nothing, so the return value does not tell whether the
  // socket was taken. Here other still belongs to the test.
  EXPECT_EQ(HttpConnAttach(&conn, HTTP_SCHEME_HTTP, other), 0);
  EXPECT_EQ(conn.sock, first);
  TcpConnClose(&conn);
  EXPECT_EQ(conn.sock, SA_INVALID_SOCKET);
  EXPECT_STREQ(conn.host, "127.0.0.1");  // TcpConnClose forgets only the socket
  // The record has no socket now, so it takes this one over, and HttpConnClose below closes it.
  EXPECT_EQ(HttpConnAttach(&conn, HTTP_SCHEME_HTTP, other), 0);
  EXPECT_EQ(conn.sock, other);
  HttpResponse resp;
  // TcpConnClose kept host and port and this URL matches them, so the request goes out on the
  // attached socket instead of a new connection.
  ASSERT_GT(HttpSendHead(&conn, HTTP_GET, url_for(s.server).c_str(), nullptr, 0, 1000), 0);
  ASSERT_EQ(HttpRecvResponse(&conn, &resp, 1000), 0);
  EXPECT_EQ(conn.sock, other);
  // Forgets host and port as well as the socket, which returns the record to its empty state.
  HttpConnClose(&conn);
  EXPECT_STREQ(conn.host, "");
  EXPECT_EQ(conn.port, 0u);

  ASSERT_EQ(TcpConnConnect(0, "127.0.0.1", s.server.port(), 1000, &conn), 0);
  EXPECT_NE(conn.sock, SA_INVALID_SOCKET);
  HttpConnClose(&conn);
  // Nothing listens on that port, so the refusal is reported as a server that is down and not as a
  // timeout.
  EXPECT_EQ(TcpConnConnect(0, "127.0.0.1", httptest::UnusedPort(), 1000, &conn), HTTP_E_SERVER_DOWN);
}

}  // namespace
