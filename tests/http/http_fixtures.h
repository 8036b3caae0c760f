// Local servers for the HTTP client's tests and benchmarks: a scripted server (plain or TLS,
// mbedTLS server side) that can send any bytes in any split, a test-time PKI made with the
// openssl command, and a CONNECT proxy. Everything listens on loopback addresses only.
#pragma once
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

// A CA and server certificates, generated once per process in a temporary directory.
struct Pki {
  std::string dir;
  std::string ca_cert;         // trusted by the tests
  std::string server_cert;     // names device.test and localhost, signed by ca_cert
  std::string server_key;
  std::string rogue_cert;      // same names, signed by a CA nobody trusts
  std::string rogue_key;
};
// Generates on first call; aborts the test program when openssl fails.
const Pki &TestPki();

struct TlsIdentity {
  std::string cert;
  std::string key;
  int max_minor_version = 0;  // 0: mbedTLS's newest; 1 or 2 cap the server at TLS 1.0 or 1.1
};

// One accepted connection. The script drives it from the connection's own thread.
class Peer {
 public:
  virtual ~Peer() = default;
  // Whole buffer or -1.
  virtual int send_all(const void *data, size_t length) = 0;
  // Bytes read (0 at close), -1 on error, -2 when nothing came within timeout_ms.
  virtual int recv_some(void *buf, size_t size, int timeout_ms) = 0;
  virtual void close_notify() {}
  // From now on every byte of the encrypted stream goes out alone, gap_ms after the one before,
  // so a single TLS record reaches the client in many pieces. Plain peers ignore it.
  virtual void drip_records(int gap_ms) { (void)gap_ms; }

  bool send(const std::string &bytes) { return send_all(bytes.data(), bytes.size()) == static_cast<int>(bytes.size()); }
  // Sends in pieces of `piece` bytes with a pause after each, so the reader sees them apart.
  bool send_split(const std::string &bytes, size_t piece, int gap_ms);
  // Reads one request: head up to the empty line, then a Content-Length or chunked body.
  // Empty when the client closed or nothing complete came within timeout_ms.
  std::string read_request(int timeout_ms = 5000);
  // Waits until the client closes (or the server stops).
  void wait_close(int timeout_ms = 15000);
  // Ends the connection with a reset instead of an orderly close.
  void reset();
  int fd() const { return fd_; }

 protected:
  explicit Peer(int fd) : fd_(fd) {}
  int fd_;
  std::string pending_;  // bytes read past the last request
};

using Script = std::function<void(Peer &peer, int index)>;

class TestServer {
 public:
  // Listens on bind_ip:0. With an identity, every connection is TLS before the script runs.
  explicit TestServer(Script script, const TlsIdentity *tls = nullptr, const char *bind_ip = "127.0.0.1",
                      int backlog = 16);
  ~TestServer();
  TestServer(const TestServer &) = delete;
  TestServer &operator=(const TestServer &) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Requests read by the scripts' read_request, in order.
  std::vector<std::string> requests() const;
  void record(const std::string &request);

 private:
  struct TlsConf;
  void accept_loop();
  void serve(int fd, int index);

  Script script_;
  std::unique_ptr<TlsConf> tls_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex lock_;  // guards workers_, open_fds_, requests_
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<std::string> requests_;
};

// A CONNECT proxy: answers CONNECT with `reply`; when the reply is a 200, relays bytes between
// the client and target_port on 127.0.0.1 until either side closes; any other reply (an empty
// one included) is followed by a close. A plain (non-CONNECT) request is answered with plain_reply and recorded.
class ConnectProxy {
 public:
  ConnectProxy(std::string reply, uint16_t target_port, std::string plain_reply = "");
  uint16_t port() const { return server_.port(); }
  std::vector<std::string> requests() const { return server_.requests(); }

 private:
  TestServer server_;
};

// Resolver hook for made-up names: maps each name to loopback addresses. Install with
// ScopedHosts; the hook is process-wide, as the client's is.
class ScopedHosts {
 public:
  ScopedHosts(std::initializer_list<std::pair<std::string, std::vector<std::string>>> map,
              int delay_ms = 0);
  ~ScopedHosts();
  int lookups() const;
};

// Sends every connection of the client to 127.0.0.1:port whatever the URL says, so default
// ports (80, 443) can be exercised without binding them.
class ScopedRedirect {
 public:
  explicit ScopedRedirect(uint16_t port);
  ~ScopedRedirect();
};

// Milliseconds since t0, for the tests that bound how long a call may take.
int ElapsedMs(std::chrono::steady_clock::time_point t0);

// Counts this process's open descriptors.
int OpenFdCount();
// Waits until the count is `expected` (server threads close their side a little later).
bool WaitForFdCount(int expected, int timeout_ms);
// A loopback port on which nothing listens (bound, then released).
uint16_t UnusedPort();

}  // namespace httptest
