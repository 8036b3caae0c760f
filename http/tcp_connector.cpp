// IPv4 TCP connects with time limits (sequential, or a race of up to six non-blocking connects
// settled by readiness waits) and the timed read-some / write-all primitives of HttpConn.
#include <stdlib.h>
#include <string.h>

#include "http/http_internal.h"
#include "platform/deadline.h"
#include "platform/logfile.h"
#include "platform/net_addr.h"
#include "platform/peer_text.h"
#include "platform/sync.h"

TcpConnector _tcp_connector = TcpConnect;
HttpResolver _my_resolver = nullptr;

namespace {

constexpr int kIoTimeoutMs = 6000;
constexpr int kSlowResolveMs = 200;
constexpr int kSlowConnectMs = 250;

// Every connected socket gets the I/O limits. Nagle is off: heads, bodies and TLS records are
// always written whole, and holding back their tails only adds delayed-ACK stalls.
void set_io_timeouts(SA_socket s) { SA_socket_set_io_limits(s, kIoTimeoutMs); }

SA_socket new_stream_socket() { return SA_tcp_socket(); }

bool port_is_valid(unsigned port) { return port > 0 && port <= 65535; }

// Resolves through the hook or getaddrinfo; an IPv4 literal skips resolution. Logs a slow
// resolution under the caller's name.
int resolve_host(const char *who, const char *host, uint32_t *addrs, int threshold_ms) {
  struct in_addr literal;
  if (inet_pton(AF_INET, host, &literal) == 1) {
    addrs[0] = literal.s_addr;
    return 1;
  }
  Deadline lookup = deadline_start(-1);  // only measured, never limited here
  HttpResolver resolver = _my_resolver ? _my_resolver : normal_resolver;
  int count = resolver(host, addrs, TCP_MAX_ADDRS, nullptr);
  int took = deadline_elapsed_ms(&lookup);
  if (took > threshold_ms) Logf(2, "luRTC", "%s Resolve %s took %d ms\n", who, peer_text(host).text, took);
  if (count > TCP_MAX_ADDRS) count = TCP_MAX_ADDRS;  // a hook must not overrun the list
  return count <= 0 ? HTTP_E_RESOLVE : count;
}

void dotted(uint32_t addr, char out[INET_ADDRSTRLEN]) {
  struct in_addr a;
  a.s_addr = addr;
  if (!inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN)) out[0] = '\0';
}

int pending_error(SA_socket s) { return SA_socket_pending_error(s); }

int race_error(int err) { return err == SA_ECONNREFUSED ? HTTP_E_SERVER_DOWN : HTTP_E_CONNECT; }

// One attempt slot of the race.
struct RaceSlot {
  SA_socket sock = SA_INVALID_SOCKET;
};

void close_slots(RaceSlot *slots, int n, int keep) {
  for (int i = 0; i < n; ++i) {
    if (i != keep && slots[i].sock != SA_INVALID_SOCKET) SA_closesocket(slots[i].sock);
    if (i != keep) slots[i].sock = SA_INVALID_SOCKET;
  }
}

// Starts a non-blocking connect; the slot stays empty when it fails at once.
void start_attempt(RaceSlot *slot, uint32_t addr, uint16_t port_n, int *result) {
  SA_socket s = new_stream_socket();
  if (s == SA_INVALID_SOCKET) return;
  if (SA_SocketSetNBlk(s, 1) != 0) {
    SA_closesocket(s);
    return;
  }
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = port_n;
  sa.sin_addr.s_addr = addr;
  if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) {
    slot->sock = s;
    return;
  }
  int err = SA_socket_errno();
  if (err == SA_EINPROGRESS || err == SA_EWOULDBLOCK) {
    slot->sock = s;
    return;
  }
  // Loopback refusals are reported by connect itself rather than after the wait.
  *result = race_error(err);
  SA_closesocket(s);
}

// Waits for the racing sockets. Sockets whose connect failed (reported as writable here) are
// dropped and the wait goes on for the rest of the time. Returns the winning slot, or -1 with
// *result set.
int settle_race(RaceSlot *slots, int n, const Deadline *deadline, int *result) {
  for (;;) {
    SA_socket socks[TCP_MAX_ADDRS];
    int ready[TCP_MAX_ADDRS];
    int map[TCP_MAX_ADDRS];
    int nsocks = 0;
    for (int i = 0; i < n; ++i) {
      if (slots[i].sock == SA_INVALID_SOCKET) continue;
      socks[nsocks] = slots[i].sock;
      map[nsocks++] = i;
    }
    if (nsocks == 0) return -1;  // every attempt failed: *result holds the last failure
    // After a failed attempt the others wait only for what is left, never the full limit again.
    int rc = SA_poll_many(socks, nsocks, SA_POLL_WRITE, ready, deadline_left_ms(deadline));
    if (rc == -SA_EINTR) continue;
    if (rc == 0) {
      *result = HTTP_E_TIMEOUT;
      return -1;
    }
    if (rc < 0) {
      *result = HTTP_E_CONNECT;
      return -1;
    }
    // Lowest index first: the tie-break when several are ready together.
    for (int k = 0; k < nsocks; ++k) {
      if (!ready[k]) continue;
      RaceSlot &slot = slots[map[k]];
      int err = pending_error(slot.sock);
      if (err == 0 && !(ready[k] & SA_POLL_EXCEPT)) return map[k];
      *result = race_error(err);
      SA_closesocket(slot.sock);
      slot.sock = SA_INVALID_SOCKET;
    }
  }
}

}  // namespace

extern "C" {

void http_set_connector(int selector) {
  switch (selector) {
    case 0: _tcp_connector = TcpConnect; break;
    case 1: _tcp_connector = TcpConnectS; break;
    case 2: _tcp_connector = TcpConnectS2; break;
    default: break;
  }
}

int normal_resolver(const char *host, uint32_t *addrs, int max, int *port) {
  char name[256];
  const char *colon = strchr(host, ':');
  size_t len = colon ? static_cast<size_t>(colon - host) : strlen(host);
  if (len >= sizeof name) len = sizeof name - 1;
  memcpy(name, host, len);
  name[len] = '\0';
  if (colon && port) *port = atoi(colon + 1);

  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  struct addrinfo *list = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &list);
  if (rc != 0) {
    Logf(1, "luRTC", "%s getaddrinfo: %d\n", "normal_resolver", rc);
    return HTTP_E_RESOLVE;
  }
  int count = 0;
  for (struct addrinfo *ai = list; ai && count < max; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    addrs[count++] = reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
  }
  freeaddrinfo(list);
  return count > 0 ? count : HTTP_E_RESOLVE;
}

// A connect that ran out of time is reported as "in progress" by the platform.
int timed_connect(SA_socket sock, const void *addr, unsigned addr_len, int timeout_ms) {
  int err = SA_connect_timed(sock, addr, addr_len, timeout_ms);
  if (err == 0) return 0;
  if (err == SA_EINPROGRESS) return HTTP_E_TIMEOUT;
  if (err == SA_ECONNREFUSED) return HTTP_E_SERVER_DOWN;
  return HTTP_E_CONNECT;
}

int TcpConnect(const char *host, unsigned port, int timeout_ms, SA_socket *out) {
  if (!host || !out) return HTTP_E_CONNECT;
  if (!port_is_valid(port)) return HTTP_E_CONNECT;
  // One limit for the whole call: resolving and every address share it.
  Deadline deadline = deadline_start(timeout_ms);
  uint32_t addrs[TCP_MAX_ADDRS];
  int count = resolve_host("TcpConnect", host, addrs, kSlowResolveMs);
  if (count < 0) return count;
  Deadline connecting = deadline_start(-1);  // measured from the end of resolution
  int result = HTTP_E_CONNECT;
  for (int i = 0; i < count; ++i) {
    SA_socket s = new_stream_socket();
    if (s == SA_INVALID_SOCKET) return HTTP_E_INVALID_HANDLE;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = addrs[i];
    char ip[INET_ADDRSTRLEN];
    dotted(addrs[i], ip);
    result = deadline_expired(&deadline) ? HTTP_E_TIMEOUT
                                         : timed_connect(s, &sa, sizeof sa, deadline_left_ms(&deadline));
    if (result == 0) {
      int took = deadline_elapsed_ms(&connecting);
      if (took > kSlowConnectMs) Logf(2, "luRTC", "%s connecting to %s tooks %d ms\n", "TcpConnect", ip, took);
      set_io_timeouts(s);
      *out = s;
      return 0;
    }
    Logf(1, "luRTC", "%s Connect to %s(%s): %d, EINPROGRESS=%d\n", "TcpConnect", peer_text(host).text, ip,
         result, SA_EINPROGRESS);
    SA_closesocket(s);
  }
  return result;
}

int TcpConnectMIp(const uint32_t *addrs, int count, uint16_t port_n, int timeout_ms, SA_socket *out) {
  if (!out) return HTTP_E_CONNECT;
  if (timeout_ms < 0) timeout_ms = 0;
  Deadline deadline = deadline_start(timeout_ms);
  if (count <= 0 || !addrs) {
    // Nothing to race: the wait on an empty set only lets the time pass.
    SA_Sleep(static_cast<uint32_t>(timeout_ms));
    return HTTP_E_TIMEOUT;
  }
  int n = count < TCP_MAX_ADDRS ? count : TCP_MAX_ADDRS;
  RaceSlot slots[TCP_MAX_ADDRS];
  int result = HTTP_E_CONNECT;
  for (int i = 0; i < n; ++i) start_attempt(&slots[i], addrs[i], port_n, &result);
  int winner = settle_race(slots, n, &deadline, &result);
  close_slots(slots, n, winner);
  if (winner < 0) return result;
  SA_socket s = slots[winner].sock;
  SA_SocketSetNBlk(s, 0);
  set_io_timeouts(s);
  *out = s;
  return winner;
}

int TcpConnectM(const char *const *ips, int count, unsigned port, int timeout_ms, SA_socket *out) {
  if (count > TCP_MAX_ADDRS) count = TCP_MAX_ADDRS;
  uint32_t addrs[TCP_MAX_ADDRS];
  for (int i = 0; i < count; ++i) addrs[i] = inet_addr(ips[i]);
  return TcpConnectMIp(addrs, count < 0 ? 0 : count, htons(static_cast<uint16_t>(port)), timeout_ms,
                       out);
}

}  // extern "C"

namespace {

int race_connect(const char *who, const char *host, unsigned port, int timeout_ms, SA_socket *out,
                 bool doubled) {
  if (!host || !out || !port_is_valid(port)) return HTTP_E_CONNECT;
  Deadline deadline = deadline_start(timeout_ms);  // resolving counts against the limit too
  uint32_t addrs[TCP_MAX_ADDRS];
  int count = resolve_host(who, host, addrs, kSlowConnectMs);
  if (count < 0) return count;
  if (doubled && count <= 2) {  // [a] -> [a, a]; [a, b] -> [a, b, a, b]
    for (int i = 0; i < count; ++i) addrs[count + i] = addrs[i];
    count *= 2;
  }
  Deadline race = deadline_start(-1);  // only measured: the call's deadline limits it
  int rc = TcpConnectMIp(addrs, count, htons(static_cast<uint16_t>(port)), deadline_left_ms(&deadline), out);
  int took = deadline_elapsed_ms(&race);
  if (took > kSlowConnectMs) Logf(2, "luRTC", "%s connect to %s tooks %d ms\n", who, peer_text(host).text, took);
  return rc >= 0 ? 0 : rc;
}

}  // namespace

extern "C" {

int TcpConnectS(const char *host, unsigned port, int timeout_ms, SA_socket *out) {
  return race_connect("TcpConnectS", host, port, timeout_ms, out, false);
}

int TcpConnectS2(const char *host, unsigned port, int timeout_ms, SA_socket *out) {
  return race_connect("TcpConnectS2", host, port, timeout_ms, out, true);
}

int TcpConnConnect(int tls, const char *host, unsigned port, int timeout_ms, HttpConn *conn) {
  Deadline deadline = deadline_start(timeout_ms);
  SA_socket s = SA_INVALID_SOCKET;
  int rc = _tcp_connector(host, port, timeout_ms, &s);
  if (rc != 0) return rc;
  if (tls) {
    if (conn->tls) {
      SA_closesocket(s);  // the refused socket would otherwise leak
      return HTTP_E_FAIL;
    }
    return MbedTlsConnInitTimed(conn, s, host, deadline_left_ms(&deadline));
  }
  conn->sock = s;
  return 0;
}

void TcpConnClose(HttpConn *conn) {
  if (!conn) return;
  if (conn->tls) {
    MbedTlsConnRelease(conn);
  } else if (conn->sock != SA_INVALID_SOCKET) {
    SA_closesocket(conn->sock);
  }
  conn->sock = SA_INVALID_SOCKET;
}

int TcpConnWaitRead(HttpConn *conn, void *buf, int size, int timeout_ms) {
  if (!conn || conn->sock == SA_INVALID_SOCKET) return HTTP_E_INVALID_HANDLE;
  if (conn->tls) return MbedTlsConnRead(conn, buf, size, timeout_ms);
  if (timeout_ms >= 0) {
    int rc = SA_wait_timed(conn->sock, timeout_ms);
    if (rc == 0) return HTTP_E_TIMEOUT;
    if (rc < 0) return HTTP_E_SOCKET;
  }
  for (;;) {
    int n = SA_recv(conn->sock, buf, size > 0 ? static_cast<size_t>(size) : 0);
    if (n >= 0) return n;
    int err = SA_socket_errno();
    if (err == SA_EINTR) continue;
    Logf(1, "luRTC", "%s errno: %d\n", "TcpConnWaitRead", err);
    return err == SA_ECONNRESET ? HTTP_E_RESET : HTTP_E_SOCKET;
  }
}

int TcpConnWaitWriteN(HttpConn *conn, const void *data, int length, int timeout_ms) {
  if (!conn || conn->sock == SA_INVALID_SOCKET) return HTTP_E_INVALID_HANDLE;
  if (conn->tls) return MbedTlsConnWrite(conn, data, length, timeout_ms);
  Deadline deadline = deadline_start(timeout_ms);
  const char *p = static_cast<const char *>(data);
  int done = 0;
  int left = timeout_ms;
  bool must_wait = true;
  while (done < length || length <= 0) {
    if (must_wait && timeout_ms >= 0) {
      int rc = SA_wait_timed_w(conn->sock, left);
      if (rc == 0) return HTTP_E_TIMEOUT;
      if (rc < 0) return HTTP_E_SOCKET;
    }
    if (length <= 0) return 0;
    int n = SA_send(conn->sock, p + done, static_cast<size_t>(length - done));
    if (n < 0) {
      int err = SA_socket_errno();
      if (err == SA_EINTR) {
        must_wait = false;
        continue;
      }
      if (err != SA_EWOULDBLOCK && err != SA_EAGAIN) {
        Logf(1, "luRTC", "%s SA_Send failed:%d\n", "TcpConnWaitWriteN", err);
        return HTTP_E_GENERIC;
      }
    } else {
      done += n;
      if (done >= length) break;
    }
    must_wait = true;
    if (timeout_ms >= 0) {
      left = deadline_left_ms(&deadline);
      if (left <= 0) return HTTP_E_TIMEOUT;
    }
  }
  return done;
}

int TcpConnSendAll(HttpConn *conn, const void *data, int length, int timeout_ms) {
  if (!conn || conn->sock == SA_INVALID_SOCKET) return HTTP_E_INVALID_HANDLE;
  // TLS waits inside its own write; a streamed body over TLS keeps that path. No time left at
  // all: only a socket with room right now may take the bytes, which takes a look first.
  if (conn->tls || length <= 0 || timeout_ms == 0) return TcpConnWaitWriteN(conn, data, length, timeout_ms);
  Deadline deadline = deadline_start(timeout_ms);
  const char *p = static_cast<const char *>(data);
  int done = 0;
  while (done < length) {
    // The socket blocks (up to its own send limit) while it has no room, so a slow peer is
    // noticed here, between writes, once the caller's time is up.
    if (done > 0 && deadline_expired(&deadline)) return HTTP_E_TIMEOUT;
    int n = SA_send(conn->sock, p + done, static_cast<size_t>(length - done));
    if (n >= 0) {
      done += n;
      continue;
    }
    int err = SA_socket_errno();
    if (err == SA_EINTR) continue;
    if (err != SA_EWOULDBLOCK && err != SA_EAGAIN) {
      Logf(1, "luRTC", "%s SA_Send failed:%d\n", "TcpConnSendAll", err);
      return HTTP_E_GENERIC;
    }
    // Refused for now: only then is writability worth a wait.
    if (timeout_ms >= 0) {
      int left = deadline_left_ms(&deadline);
      if (left <= 0) return HTTP_E_TIMEOUT;
      int rc = SA_wait_timed_w(conn->sock, left);
      if (rc == 0) return HTTP_E_TIMEOUT;
      if (rc < 0) return HTTP_E_SOCKET;
    }
  }
  return done;
}

}  // extern "C"
