/*
 * Runs throwaway HTTP and HTTPS servers, a CONNECT proxy and process-wide lookup and connect
 * hooks, so that client tests can run against local sockets. An acceptor thread polls the
 * listening socket and a stop pipe, then hands a new connection to its own worker, which wraps the
 * descriptor in a plain or TLS peer and runs the test's script on it. The lists of open
 * descriptors, workers and recorded requests are shared between these threads under one lock.
 * Shutdown must stop the acceptor first, then wake the workers, then join them. Certificates are
 * generated once per process with the openssl command line.
 */
#include "tests/http/http_fixtures.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "http/http_internal.h"
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/net_sockets.h"
#include "mbedtls/pk.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"

namespace httptest {

namespace {

void run_or_die(const std::string &cmd) {
  if (std::system(cmd.c_str()) != 0) {
    fprintf(stderr, "fixture command failed: %s\n", cmd.c_str());
    abort();
  }
}

// A CA and one server certificate signed by it.
void make_chain(const std::string &dir, const std::string &prefix, std::string *cert, std::string *key) {
  const std::string ca = dir + "/" + prefix + "ca";
  const std::string srv = dir + "/" + prefix + "server";
  const std::string q = " 2>/dev/null";
  run_or_die("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" +
             prefix + "Test CA' -keyout " + ca + ".key -out " + ca + ".crt" + q);
  run_or_die("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=device.test' -keyout " +
             srv + ".key -out " + srv + ".csr" + q);
  // The names go in through an extension file because `openssl x509 -req` does not take them from
  // the subject. Clients that match host names against subjectAltName need device.test and
  // localhost listed here.
  FILE *ext = fopen((srv + ".ext").c_str(), "w");
  if (!ext) abort();
  fputs("subjectAltName=DNS:device.test,DNS:localhost\nbasicConstraints=CA:FALSE\n", ext);
  fclose(ext);
  run_or_die("openssl x509 -req -in " + srv + ".csr -CA " + ca + ".crt -CAkey " + ca +
             ".key -CAcreateserial -days 2 -extfile " + srv + ".ext -out " + srv + ".crt" + q);
  *cert = srv + ".crt";
  *key = srv + ".key";
}

int make_listener(const char *ip, int backlog, uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero from the initialiser, so the kernel picks a free one at bind. getsockname
  // then reads the choice back, and the caller receives it in host byte order.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) abort();
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// True also when the peer has hung up or the socket has an error, since poll reports those as
// events. The read that follows then tells the cases apart.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

class PlainPeer : public Peer {
 public:
  explicit PlainPeer(int fd) : Peer(fd) {}
  int send_all(const void *data, size_t length) override {
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < length) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE.
      // A short send just advances the offset, so the result is either the full length or -1.
      ssize_t n = ::send(fd_, p + done, length - done, MSG_NOSIGNAL);
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<int>(length);
  }
  // Both peers share this return convention, which read_request and wait_close depend on: a
  // positive byte count, 0 for an orderly close, -1 for an error and -2 when nothing arrived in
  // time.
  int recv_some(void *buf, size_t size, int timeout_ms) override {
    if (!wait_readable(fd_, timeout_ms)) return -2;
    ssize_t n = ::recv(fd_, buf, size, 0);
    return n < 0 ? -1 : static_cast<int>(n);
  }
};

}  // namespace

// Holds one server's TLS settings for its connections. The config keeps pointers to the
// certificate, key and random generator beside it, so the object must stay at one address and
// outlive the TlsPeer objects built from it.
struct TestServer::TlsConf {
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;

  explicit TlsConf(const TlsIdentity &id) {
    // All contexts are initialised before the first step that can fail, and the generator is
    // seeded before key parsing and the config refer to it.
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0) abort();
    if (mbedtls_x509_crt_parse_file(&cert, id.cert.c_str()) != 0) abort();
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    if (mbedtls_pk_parse_keyfile(&key, id.key.c_str(), nullptr, mbedtls_ctr_drbg_random, &drbg) != 0) abort();
#else
    if (mbedtls_pk_parse_keyfile(&key, id.key.c_str(), nullptr) != 0) abort();
#endif
    if (mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
      abort();
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    // Prefer AES-GCM, as common production servers on AES-capable hardware do (mbedTLS alone
    // would put ChaCha20 first).
    static const int kSuites[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
                                  MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
                                  MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, 0};
    if (id.max_minor_version > 0) {
      // An old server: its own protocol cap and mbedTLS's default suites (the GCM ones need 1.2).
      mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
      // With max_minor_version 2 the server accepts TLS 1.0 to TLS 1.1. Zero skips this branch and
      // leaves the library's version range alone.
      mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, id.max_minor_version);
    } else {
      // mbedTLS stores the pointer rather than copying the list, so the array has to be static and
      // end in 0.
      mbedtls_ssl_conf_ciphersuites(&conf, kSuites);
    }
    if (mbedtls_ssl_conf_own_cert(&conf, &cert, &key) != 0) abort();
  }
  ~TlsConf() {
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&cert);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

namespace {

class TlsPeer : public Peer {
 public:
  TlsPeer(int fd, mbedtls_ssl_config *conf) : Peer(fd) {
    mbedtls_ssl_init(&ssl_);
    net_.fd = fd;
    ok_ = mbedtls_ssl_setup(&ssl_, conf) == 0;
    // The callbacks get the peer itself rather than net_, because send_bio also needs the drip
    // gap. The object must therefore not move after construction.
    mbedtls_ssl_set_bio(&ssl_, this, send_bio, recv_bio, nullptr);
  }
  ~TlsPeer() override { mbedtls_ssl_free(&ssl_); }
  // Must succeed before the script may use the peer. A failed setup in the constructor surfaces
  // here as false, as does a client that rejects the certificate.
  bool handshake() {
    if (!ok_) return false;
    int rc;
    while ((rc = mbedtls_ssl_handshake(&ssl_)) == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
    }
    return rc == 0;
  }
  int send_all(const void *data, size_t length) override {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t done = 0;
    while (done < length) {
      int n = mbedtls_ssl_write(&ssl_, p + done, length - done);
      // The library expects a repeated call with the same arguments after a WANT result, so the
      // offset is left untouched.
      if (n == MBEDTLS_ERR_SSL_WANT_WRITE || n == MBEDTLS_ERR_SSL_WANT_READ) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<int>(length);
  }
  int recv_some(void *buf, size_t size, int timeout_ms) override {
    // Bytes already decrypted sit inside the library, where poll cannot see them. Without the
    // first test, a record larger than the caller's buffer could leave its remainder waiting for a
    // timeout.
    if (mbedtls_ssl_get_bytes_avail(&ssl_) == 0 && !wait_readable(fd_, timeout_ms)) return -2;
    for (;;) {
      int n = mbedtls_ssl_read(&ssl_, static_cast<unsigned char *>(buf), size);
      if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
      return n < 0 ? -1 : n;
    }
  }
  void close_notify() override { mbedtls_ssl_close_notify(&ssl_); }
  void drip_records(int gap_ms) override { drip_gap_ms_ = gap_ms; }

 private:
  static int send_bio(void *ctx, const unsigned char *buf, size_t len) {
    TlsPeer *self = static_cast<TlsPeer *>(ctx);
    if (self->drip_gap_ms_ <= 0) return mbedtls_net_send(&self->net_, buf, len);
    std::this_thread::sleep_for(std::chrono::milliseconds(self->drip_gap_ms_));
    // Reporting a single byte as sent makes mbedTLS call again for the rest. A 100-byte record
    // with a 5 ms gap thus leaves in 100 writes over at least 500 ms.
    return mbedtls_net_send(&self->net_, buf, 1);
  }
  static int recv_bio(void *ctx, unsigned char *buf, size_t len) {
    return mbedtls_net_recv(&static_cast<TlsPeer *>(ctx)->net_, buf, len);
  }
  int drip_gap_ms_ = 0;
  mbedtls_ssl_context ssl_;
  mbedtls_net_context net_;
  bool ok_ = false;
};

// The result counts the blank line too: "GET / HTTP/1.1\r\n\r\n" gives 14 + 4 = 18, which is where
// the body starts.
size_t find_end_of_head(const std::string &s) {
  size_t p = s.find("\r\n\r\n");
  return p == std::string::npos ? p : p + 4;
}

// Length of a complete chunked body at the start of s, or npos while incomplete.
size_t chunked_body_length(const std::string &s) {
  size_t pos = 0;
  for (;;) {
    size_t eol = s.find("\r\n", pos);
    if (eol == std::string::npos) return std::string::npos;
    // strtoul stops at the first character that is not a hex digit, so a chunk extension after the
    // size is ignored.
    unsigned long size = strtoul(s.c_str() + pos, nullptr, 16);
    pos = eol + 2;
    if (size == 0) {
      return s.compare(pos, 2, "\r\n") == 0 ? pos + 2 : std::string::npos;
    }
    if (s.size() < pos + size + 2) return std::string::npos;
    pos += size + 2;
  }
}

}  // namespace

// Sending 10 bytes with piece 4 makes writes of 4, 4 and 2. The piece size must not be zero, or
// the loop would never advance.
bool Peer::send_split(const std::string &bytes, size_t piece, int gap_ms) {
  int one = 1;
  // Without TCP_NODELAY the kernel could hold back small writes and merge them, and the client
  // would not see the intended split.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (size_t i = 0; i < bytes.size(); i += piece) {
    size_t n = bytes.size() - i < piece ? bytes.size() - i : piece;
    if (send_all(bytes.data() + i, n) != static_cast<int>(n)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
  return true;
}

// Returns the head and the body as received, with chunk framing left in. Bytes beyond that stay in
// pending_ for the next call, so pipelined requests come out one at a time. A timeout, a close and
// an error all give an empty string.
std::string Peer::read_request(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    size_t head_end = find_end_of_head(pending_);
    if (head_end != std::string::npos) {
      std::string head = pending_.substr(0, head_end);
      size_t body_len = std::string::npos;
      // Header names are matched in a lowered copy. Its offsets equal those in head, so cl can
      // index either string.
      std::string lower = head;
      for (auto &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      size_t cl = lower.find("\r\ncontent-length:");
      // Chunked is tested first and so wins when a request carries both headers.
      if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        size_t n = chunked_body_length(pending_.substr(head_end));
        if (n != std::string::npos) body_len = n;
      } else if (cl != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:", so parsing starts right after the colon;
        // strtoul skips the space.
        size_t n = strtoul(head.c_str() + cl + 17, nullptr, 10);
        if (pending_.size() >= head_end + n) body_len = n;
      } else {
        body_len = 0;
      }
      if (body_len != std::string::npos) {
        std::string request = pending_.substr(0, head_end + body_len);
        pending_.erase(0, head_end + body_len);
        return request;
      }
    }
    // The remaining time is recomputed on each pass, so a client that trickles bytes cannot extend
    // the total wait.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return "";
    int n = recv_some(buf, sizeof buf, left);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Reads and discards until the client closes or fails. A -2 from a 100 ms slice means the client
// is merely quiet, so the loop goes on to the deadline.
void Peer::wait_close(int timeout_ms) {
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int n = recv_some(buf, sizeof buf, 100);
    if (n == 0 || n == -1) return;
  }
}

void Peer::reset() {
  // Lingering with a zero timeout makes close abort the connection, so the client sees a TCP reset
  // rather than an orderly end.
  linger lg{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  shutdown(fd_, SHUT_RD);
  close(fd_);
  // The -1 tells TestServer::serve that the descriptor is already closed and must not be closed
  // again.
  fd_ = -1;
}

// Builds the certificates on first use; threads that call meanwhile wait in call_once. The rogue
// certificate is signed by a second CA, so a client that trusts just ca_cert should refuse it.
const Pki &TestPki() {
  static Pki pki;
  static std::once_flag once;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/lu_http_pki.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    pki.dir = tmpl;
    make_chain(pki.dir, "", &pki.server_cert, &pki.server_key);
    pki.ca_cert = pki.dir + "/ca.crt";
    make_chain(pki.dir, "rogue", &pki.rogue_cert, &pki.rogue_key);
  });
  return pki;
}

TestServer::TestServer(Script script, const TlsIdentity *tls, const char *bind_ip, int backlog)
    : script_(std::move(script)) {
  // The server side writes with plain send(); a client that hangs up must not kill the tests.
  signal(SIGPIPE, SIG_IGN);
  if (tls) tls_.reset(new TlsConf(*tls));
  listen_fd_ = make_listener(bind_ip, backlog, &port_);
  if (pipe(stop_pipe_) != 0) abort();
  // The thread starts last because accept_loop uses the listening socket and the stop pipe, and
  // its workers use the TLS settings.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
  stopping_ = true;
  if (write(stop_pipe_[1], "x", 1) != 1) abort();
  // After this join no new worker or descriptor can be added, so the sweeps below see the final
  // lists.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);  // unblocks scripts still reading
  }
  for (;;) {
    std::thread t;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (workers_.empty()) break;
      t = std::move(workers_.back());
      workers_.pop_back();
    }
    // Joined without holding the lock, because serve takes it on its way out and would otherwise
    // deadlock with this thread.
    t.join();
  }
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void TestServer::accept_loop() {
  if (!script_) return;  // a listener that never accepts: its backlog fills up
  for (int index = 0;; ++index) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    // The stop pipe is checked before accepting, so a connection that arrives together with the
    // stop request is left alone.
    if (p[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    // The descriptor is listed and its worker stored under one hold of the lock. Even a worker
    // that finishes at once must wait for it in serve, and so finds its entry to remove.
    std::lock_guard<std::mutex> hold(lock_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void TestServer::serve(int fd, int index) {
  std::unique_ptr<Peer> peer;
  if (tls_) {
    auto *t = new TlsPeer(fd, &tls_->conf);
    peer.reset(t);
    // After a failed handshake the peer is gone, the script is skipped and the descriptor is still
    // closed below.
    if (!t->handshake()) peer.reset();
  } else {
    peer.reset(new PlainPeer(fd));
  }
  if (peer && !stopping_) script_(*peer, index);
  // Read before the peer is destroyed. It is -1 if the script called Peer::reset.
  int still_open = peer ? peer->fd() : fd;
  peer.reset();
  std::lock_guard<std::mutex> hold(lock_);
  for (size_t i = 0; i < open_fds_.size(); ++i)
    if (open_fds_[i] == fd) open_fds_.erase(open_fds_.begin() + static_cast<long>(i));
  // Closing under the lock, after the entry is removed, keeps the destructor from shutting down a
  // number that this close has released for reuse.
  if (still_open >= 0) close(still_open);
}

std::vector<std::string> TestServer::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void TestServer::record(const std::string &request) {
  std::lock_guard<std::mutex> hold(lock_);
  requests_.push_back(request);
}

namespace {

void relay(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Fifteen seconds without traffic either way ends the tunnel, as does a close or error on one
    // side.
    if (poll(p, 2, 15000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      // Index 1 - i picks the opposite socket: data read from a goes to b, and the reverse.
      if (send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

}  // namespace

// The target port is always dialled on loopback, whatever host the CONNECT line names. Other
// requests get plain_reply, and an empty reply drops the tunnel request unanswered.
ConnectProxy::ConnectProxy(std::string reply, uint16_t target_port, std::string plain_reply)
    : server_([this, reply, target_port, plain_reply](Peer &peer, int) {
        std::string request = peer.read_request();
        server_.record(request);
        if (request.compare(0, 8, "CONNECT ") != 0) {
          peer.send(plain_reply);
          peer.wait_close();
          return;
        }
        if (reply.empty()) return;
        peer.send(reply);
        if (reply.compare(0, 12, "HTTP/1.1 200") != 0) return;  // a refusal ends the connection
        int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(target_port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The tunnel copies raw bytes between descriptors, so a TLS session runs end to end
        // between the client and the target.
        if (connect(up, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) relay(peer.fd(), up);
        close(up);
      }) {}

namespace {
std::mutex g_hosts_lock;
std::vector<std::pair<std::string, std::vector<std::string>>> g_hosts;
int g_hosts_delay_ms = 0;
std::atomic<int> g_lookups{0};
std::atomic<uint16_t> g_redirect_port{0};

// Returns how many addresses were written, at most max. A host listed with no addresses gives 0,
// while an unlisted one gives HTTP_E_RESOLVE; both count as lookups.
int map_resolver(const char *host, uint32_t *addrs, int max, int *port) {
  (void)port;
  g_lookups++;
  // The delay comes before the lock is taken, so parallel lookups wait side by side instead of
  // queueing.
  if (g_hosts_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(g_hosts_delay_ms));
  std::lock_guard<std::mutex> hold(g_hosts_lock);
  for (auto &entry : g_hosts) {
    if (entry.first != host) continue;
    int n = 0;
    for (auto &ip : entry.second) {
      if (n >= max) break;
      inet_pton(AF_INET, ip.c_str(), &addrs[n++]);
    }
    return n;
  }
  return HTTP_E_RESOLVE;
}

int redirect_connector(const char *host, unsigned port, int timeout_ms, SA_socket *out) {
  (void)host;
  (void)port;
  return TcpConnect("127.0.0.1", g_redirect_port.load(), timeout_ms, out);
}
}  // namespace

// The map, delay and counter are global, so instances must not overlap: a second one replaces the
// first one's map, and destroying either removes the resolver.
ScopedHosts::ScopedHosts(std::initializer_list<std::pair<std::string, std::vector<std::string>>> map,
                         int delay_ms) {
  std::lock_guard<std::mutex> hold(g_hosts_lock);
  g_hosts.assign(map.begin(), map.end());
  g_hosts_delay_ms = delay_ms;
  g_lookups = 0;
  _my_resolver = map_resolver;
}

ScopedHosts::~ScopedHosts() {
  _my_resolver = nullptr;
  std::lock_guard<std::mutex> hold(g_hosts_lock);
  g_hosts.clear();
}

int ScopedHosts::lookups() const { return g_lookups.load(); }

// The port is stored before the connector is installed, so a connection made through the hook does
// not see the old value.
ScopedRedirect::ScopedRedirect(uint16_t port) {
  g_redirect_port = port;
  _tcp_connector = redirect_connector;
}

ScopedRedirect::~ScopedRedirect() { http_set_connector(0); }

int ElapsedMs(std::chrono::steady_clock::time_point t0) {
  auto spent = std::chrono::steady_clock::now() - t0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
}

// The total includes the "." and ".." entries and the descriptor opendir itself uses. These cancel
// out when two results are compared, which is how the number should be used.
int OpenFdCount() {
  int count = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++count;
  closedir(d);
  return count;
}

// Polls because server workers close their descriptors on their own threads, possibly after the
// client call has returned. Take expected from an earlier OpenFdCount call.
bool WaitForFdCount(int expected, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (OpenFdCount() != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The listener is closed before returning, so a connection to this port should be refused, but
// nothing reserves the number afterwards.
uint16_t UnusedPort() {
  uint16_t port = 0;
  int fd = make_listener("127.0.0.1", 1, &port);
  close(fd);
  return port;
}

}  // namespace httptest
