// The HTTP client against libcurl on the same local servers in the same run: small GETs on a
// kept-alive connection (requests per second) and 1 MiB PUTs (MiB per second), plain and TLS.
// Each figure is the best of a few rounds; the ratio is ours divided by curl's (above 1 is
// faster). Traffic stays on 127.0.0.1.
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "http/httpclt.h"
#include "platform/logfile.h"
#include "tests/http/http_fixtures.h"

using httptest::Peer;
using httptest::TestServer;

namespace {

constexpr size_t kPutSize = 1 << 20;
constexpr int kRounds = 3;

// Reads request heads and discards Content-Length bodies, answering each with a tiny 200.
void serve_requests(Peer &peer, int) {
  static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  std::string buf;
  // This buffer is also the upper bound for one receive, both while a head is awaited and while a
  // body is thrown away.
  char chunk[65536];
  for (;;) {
    size_t head_end;
    // The search covers buf from its start after every receive, so a blank line split between two
    // reads is still found. Bytes already buffered are looked at before the socket is.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      int n = peer.recv_some(chunk, sizeof chunk, 10000);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    size_t body = 0;
    size_t cl = buf.find("Content-Length: ");
    // The match counts only when it lies inside the head, because buf may already hold body bytes
    // after it. The 16 skips the characters of "Content-Length: ". A request without the field,
    // such as a GET, keeps body at 0.
    if (cl != std::string::npos && cl < head_end) body = strtoul(buf.c_str() + cl + 16, nullptr, 10);
    size_t have = buf.size() - (head_end + 4);
    // The head and the body bytes that came with it go; a following request would stay in buf.
    // With head_end 100, a 1048576-byte body and 4096 bytes buffered, have is 3992, all 4096 bytes
    // are erased and 1044584 are left to drain.
    buf.erase(0, head_end + 4 + std::min(have, body));
    for (size_t left = body - std::min(have, body); left > 0;) {
      // Capping the read at left keeps the loop from swallowing the start of the next request.
      int n = peer.recv_some(chunk, std::min(sizeof chunk, left), 10000);
      if (n <= 0) return;
      left -= static_cast<size_t>(n);
    }
    // The reply goes out only after the whole body has been taken in, so a timed PUT includes its
    // full transfer. The -1 leaves the terminating zero of the literal unsent.
    if (!peer.send_all(kReply, sizeof kReply - 1)) return;
  }
}

// Runs the requests strictly one after another and ends the process at the first failure, since a
// rate that counted failed requests would mean nothing.
double seconds_for(int count, const std::function<bool()> &one) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!one()) {
      fprintf(stderr, "request %d failed\n", i);
      exit(1);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---------------------------------------------------------------------------------------------
// Our client.

struct OurClient {
  // Keeping one connection object across calls is what lets requests reuse the open connection.
  HttpConn conn;
  OurClient() { HttpConnInit(&conn); }
  ~OurClient() { HttpConnClose(&conn); }
  bool get(const std::string &url) {
    HttpResponse resp;
    int rc = http_get(&conn, url.c_str(), nullptr, 10000, &resp);
    bool ok = rc == 0 && resp.status == 200;
    // The status has been read into ok by now. The response is cleaned on the failure path too.
    HttpCleanResponse(&resp);
    return ok;
  }
  bool put(const std::string &url, const std::string &body) {
    HttpResponse resp;
    int rc = http_put(&conn, url.c_str(), nullptr, body.data(), static_cast<int>(body.size()), 10000, &resp);
    bool ok = rc == 0 && resp.status == 200;
    HttpCleanResponse(&resp);
    return ok;
  }
};

// ---------------------------------------------------------------------------------------------
// libcurl, one easy handle so its connection is kept alive too.

size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

struct Upload {
  const std::string *body;
  size_t pos;
};

// libcurl calls this until the body is sent; pos carries the progress between calls. With room for
// 65536 bytes a call, the 1 MiB body takes 16 calls, and a further one would return 0, which means
// end of data.
size_t read_body(char *dst, size_t size, size_t n, void *ud) {
  Upload *u = static_cast<Upload *>(ud);
  size_t take = std::min(size * n, u->body->size() - u->pos);
  memcpy(dst, u->body->data() + u->pos, take);
  u->pos += take;
  return take;
}

struct CurlClient {
  CURL *h;
  curl_slist *resolve = nullptr;
  curl_slist *headers = nullptr;
  CurlClient(uint16_t tls_port, const std::string &ca) {
    h = curl_easy_init();
    // The TLS URL uses a host name, not an address, so the name can be checked against the
    // certificate; this entry sends that name to the loopback address.
    std::string map = "device.test:" + std::to_string(tls_port) + ":127.0.0.1";
    resolve = curl_slist_append(nullptr, map.c_str());
    headers = curl_slist_append(nullptr, "Expect:");  // both clients send the body at once
    // libcurl keeps the pointers to both lists without copying them, so they must live as long as
    // the handle uses them.
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    // Without a write callback libcurl would print every reply body to stdout, among the results.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    // The "*" turns off proxies for all hosts, including one named in the environment.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  ~CurlClient() {
    // The handle goes first because it still refers to the two lists.
    curl_easy_cleanup(h);
    curl_slist_free_all(resolve);
    curl_slist_free_all(headers);
  }
  bool done() {
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK) return false;
    // A finished transfer is CURLE_OK even for an HTTP error status, so the status needs its own
    // check.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }
  bool get(const std::string &url) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The handle is shared with put, so the method is selected again for each request.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return done();
  }
  bool put(const std::string &url, const std::string &body) {
    // The handle keeps the address of this local. That works because done() finishes the transfer
    // before put returns, and the next put installs its own.
    Upload up{&body, 0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(h, CURLOPT_READDATA, &up);
    // A known size makes libcurl send Content-Length, the one form of body length that
    // serve_requests understands.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return done();
  }
};

// The zeros double as "not measured": a figure that was skipped keeps them and is left out of the
// table.
struct Figure {
  const char *name;
  const char *unit;
  double ours = 0, curl = 0;
};

template <typename Client>
double rate(Client &client, bool put, const std::string &url, const std::string &body, int count) {
  // One warm-up request opens the connection (and the TLS session) outside the timing.
  if (!(put ? client.put(url, body) : client.get(url))) {
    fprintf(stderr, "warm-up request to %s failed\n", url.c_str());
    exit(1);
  }
  double s = seconds_for(count, [&] { return put ? client.put(url, body) : client.get(url); });
  // PUTs are scored by volume and GETs by number: 150 PUTs of 1 MiB in 0.5 s give 300 MiB/s, 3000
  // GETs in 0.5 s give 6000 req/s.
  return put ? count * (body.size() / 1048576.0) / s : count / s;
}

}  // namespace

int main(int argc, char **argv) {
  // Arguments: a scale for the request counts, and optionally the one figure (0-3) to run.
  double scale = argc > 1 ? atof(argv[1]) : 1.0;
  // atof returns 0 for text that is no number, so such an argument falls back to the full counts,
  // as a negative one does.
  if (scale <= 0) scale = 1.0;
  int only = argc > 2 ? atoi(argv[2]) : -1;
  LogfSetLevel(1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const httptest::Pki &pki = httptest::TestPki();
  // Declared before the TLS server that is given its address, so it is destroyed after it.
  httptest::TlsIdentity id{pki.server_cert, pki.server_key};
  TestServer plain(serve_requests);
  TestServer tls(serve_requests, &id);
  // Our client takes the test CA and the host mapping from process-wide settings; CurlClient sets
  // the same two things on its own handle.
  http_set_ca_file(pki.ca_cert.c_str());
  httptest::ScopedHosts hosts({{"device.test", {"127.0.0.1"}}});

  const std::string plain_base = "http://127.0.0.1:" + std::to_string(plain.port());
  const std::string tls_base = "https://device.test:" + std::to_string(tls.port());
  std::string body(kPutSize, 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);

  const int gets = static_cast<int>(3000 * scale);
  const int puts = static_cast<int>(150 * scale);
  Figure figures[] = {
      {"GET small, plain, kept alive", "req/s"},
      {"GET small, TLS, kept alive", "req/s"},
      {"PUT 1 MiB, plain", "MiB/s"},
      {"PUT 1 MiB, TLS", "MiB/s"},
  };
  // Rounds are the outer loop, so the samples of one figure are spread over the run and a short
  // disturbance does not hit them all.
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 4; ++i) {
      if (only >= 0 && i != only) continue;
      // The index encodes the case: 2 and 3 are PUTs, and odd numbers use TLS. So 3 is a PUT over
      // TLS.
      bool put = i >= 2;
      const std::string url = (i % 2 ? tls_base : plain_base) + (put ? "/upload" : "/small");
      int count = put ? puts : gets;
      // Both clients are new for each figure and round, so no connection is carried over from an
      // earlier measurement.
      OurClient ours;
      CurlClient curl(tls.port(), pki.ca_cert);
      // Alternate who goes first so neither always meets a warmer server.
      double a, b;
      if (round % 2) {
        b = rate(curl, put, url, body, count);
        a = rate(ours, put, url, body, count);
      } else {
        a = rate(ours, put, url, body, count);
        b = rate(curl, put, url, body, count);
      }
      figures[i].ours = std::max(figures[i].ours, a);
      figures[i].curl = std::max(figures[i].curl, b);
    }
  }
  printf("%-32s %14s %14s %8s\n", "benchmark (best of 3)", "varIrUZU", "libcurl", "ratio");
  // The test for a zero curl figure skips what was not run and keeps the ratio from dividing by
  // zero.
  for (const Figure &f : figures)
    if (f.curl > 0) printf("%-32s %8.1f %-5s %8.1f %-5s %8.2f\n", f.name, f.ours, f.unit, f.curl, f.unit, f.ours / f.curl);
  printf("libcurl: %s\n", curl_version());
  curl_global_cleanup();
  return 0;
}
