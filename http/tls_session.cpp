// TLS over an already connected socket (mbedTLS). The server certificate is always verified
// against the process-wide trust anchors (platform/tls_trust.h), with the host name as SNI and
// as the expected name.
#include <stdio.h>
#include <string.h>

#include <string>

#include "http/http_internal.h"
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/net_sockets.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "platform/alloc.h"
#include "platform/deadline.h"
#include "platform/logfile.h"
#include "platform/sync.h"
#include "platform/tls_trust.h"

#if defined(MBEDTLS_USE_PSA_CRYPTO) || (MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_SSL_PROTO_TLS1_3))
#include "psa/crypto.h"
#define LU_TLS_NEEDS_PSA 1
#endif

namespace {

constexpr int kHandshakeLimitMs = 10000;
constexpr int kHandshakeStepMs = 10;
const char kPersonalisation[] = "httpclt";

// The shared anchors, loaded on first use; a failure is logged here, outside the trust lock, so
// the log callback never runs under it.
TlsTrust *trust_acquire() {
  std::string failed_path;
  int failed_rc = 0;
  TlsTrust *trust = tls_trust_acquire(&failed_path, &failed_rc);
  if (!trust)
    Logf(1, "luRTC", "%s cannot load CA bundle %s: -0x%x\n", "MbedTlsConnInit", failed_path.c_str(),
         static_cast<unsigned>(-failed_rc));
  return trust;
}

}  // namespace

struct TlsSession {
  mbedtls_ssl_config conf;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_net_context net;
  mbedtls_ssl_context ssl;
  TlsTrust *anchors;
};

namespace {

// mbedtls_net_send without SIGPIPE: a peer that went away must surface as an error.
int tls_bio_send(void *ctx, const unsigned char *buf, size_t len) {
  int fd = static_cast<mbedtls_net_context *>(ctx)->fd;
  if (fd < 0) return MBEDTLS_ERR_NET_INVALID_CONTEXT;
  int n = SA_send(fd, buf, len);
  if (n >= 0) return n;
  int err = SA_socket_errno();
  if (err == SA_EAGAIN || err == SA_EWOULDBLOCK || err == SA_EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
  if (err == SA_EPIPE || err == SA_ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

void session_free(TlsSession *s) {
  mbedtls_ssl_config_free(&s->conf);
  mbedtls_ctr_drbg_free(&s->drbg);
  mbedtls_entropy_free(&s->entropy);
  mbedtls_net_free(&s->net);  // closes the socket
  mbedtls_ssl_free(&s->ssl);
  tls_trust_release(s->anchors);
  My_free(s);
}

// Runs the handshake on the non-blocking socket until it completes or limit_ms has passed.
int run_handshake(TlsSession *s, int limit_ms) {
  Deadline deadline = deadline_start(limit_ms);
  for (;;) {
    int rc = mbedtls_ssl_handshake(&s->ssl);
    if (rc == 0) return 0;
    if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
      Logf(1, "luRTC", "%s  failed ! mbedtls_ssl_handshake returned -0x%x\n\n", "MbedTlsConnInit",
           static_cast<unsigned>(-rc));
      return HTTP_E_SSL;
    }
    int left = deadline_left_ms(&deadline);
    if (left == 0) {
      Logf(1, "luRTC", "%s  failed ! mbedtls_ssl_handshake timeout (%d ms)\n\n", "MbedTlsConnInit", limit_ms);
      return HTTP_E_TIMEOUT;
    }
    // Pause at most one step, but resume as soon as the socket is ready.
    int flags = rc == MBEDTLS_ERR_SSL_WANT_READ ? SA_POLL_READ : SA_POLL_WRITE;
    SA_pollfd(s->net.fd, &flags, left < kHandshakeStepMs ? left : kHandshakeStepMs);
  }
}

int configure(TlsSession *s, const char *host) {
  int rc = mbedtls_ctr_drbg_seed(&s->drbg, mbedtls_entropy_func, &s->entropy,
                                 reinterpret_cast<const unsigned char *>(kPersonalisation),
                                 sizeof kPersonalisation - 1);
  if (rc != 0) {
    Logf(1, "luRTC", "%s  failed ! mbedtls_ctr_drbg_seed returned %d\n", "MbedTlsConnInit", rc);
    return HTTP_E_FAIL;
  }
  rc = mbedtls_ssl_config_defaults(&s->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) {
    Logf(1, "luRTC", "%s  failed ! mbedtls_ssl_config_defaults returned %d\n\n", "MbedTlsConnInit", rc);
    return HTTP_E_FAIL;
  }
  // TLS 1.0 and 1.1 are broken protocols: a server that offers nothing newer is refused.
  mbedtls_ssl_conf_min_version(&s->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_authmode(&s->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  s->anchors = trust_acquire();
  // Without anchors the handshake fails verification, which is the intended outcome.
  mbedtls_ssl_conf_ca_chain(&s->conf, s->anchors ? tls_trust_chain(s->anchors) : nullptr, nullptr);
  mbedtls_ssl_conf_rng(&s->conf, mbedtls_ctr_drbg_random, &s->drbg);
  mbedtls_ssl_conf_dbg(&s->conf, my_debug, stdout);
  rc = mbedtls_ssl_setup(&s->ssl, &s->conf);
  if (rc != 0) {
    Logf(1, "luRTC", "%s  failed ! mbedtls_ssl_setup returned %d\n\n", "MbedTlsConnInit", rc);
    return HTTP_E_FAIL;
  }
  rc = mbedtls_ssl_set_hostname(&s->ssl, host);
  if (rc != 0) {
    Logf(1, "luRTC", "%s  failed ! mbedtls_ssl_set_hostname returned %d\n\n", "MbedTlsConnInit", rc);
    return HTTP_E_FAIL;
  }
  mbedtls_ssl_set_bio(&s->ssl, &s->net, tls_bio_send, mbedtls_net_recv, nullptr);
  return 0;
}

}  // namespace

extern "C" {

void http_set_ca_file(const char *path) { tls_trust_set_file(path); }

const char *http_get_ca_file(void) { return tls_trust_file(); }

void my_debug(void *ctx, int level, const char *file, int line, const char *text) {
  (void)level;
  FILE *out = ctx ? static_cast<FILE *>(ctx) : stdout;
  fprintf(out, "%s:%04d: %s", file, line, text);
  fflush(out);
}

int MbedTlsConnInit(HttpConn *conn, SA_socket sock, const char *host) {
  return MbedTlsConnInitTimed(conn, sock, host, kHandshakeLimitMs);
}

int MbedTlsConnInitTimed(HttpConn *conn, SA_socket sock, const char *host, int timeout_ms) {
  TlsSession *s = static_cast<TlsSession *>(My_calloc(1, sizeof(TlsSession)));
  if (!s) {
    Logf(1, "luRTC", "%s MbedTlsSession alloc failed\n", "MbedTlsConnInit");
    SA_closesocket(sock);
    return HTTP_E_FAIL;
  }
#ifdef LU_TLS_NEEDS_PSA
  psa_crypto_init();
#endif
  mbedtls_net_init(&s->net);
  mbedtls_ssl_init(&s->ssl);
  mbedtls_ssl_config_init(&s->conf);
  mbedtls_ctr_drbg_init(&s->drbg);
  mbedtls_entropy_init(&s->entropy);
  s->net.fd = sock;  // from here on the session owns the socket

  int rc = configure(s, host ? host : "");
  if (rc == 0) {
    SA_SocketSetNBlk(sock, 1);
    // The handshake never takes longer than its own limit, nor than the caller has left.
    int limit = timeout_ms >= 0 && timeout_ms < kHandshakeLimitMs ? timeout_ms : kHandshakeLimitMs;
    rc = run_handshake(s, limit);
  }
  if (rc != 0) {
    session_free(s);
    return rc;
  }
  conn->tls = s;
  conn->sock = sock;
  return 0;
}

int MbedTlsConnRead(HttpConn *conn, void *buf, int size, int timeout_ms) {
  TlsSession *s = conn->tls;
  // One record may arrive in many pieces: each wait gets only what is left of the call.
  Deadline deadline = deadline_start(timeout_ms);
  for (;;) {
    int rc = mbedtls_ssl_read(&s->ssl, static_cast<unsigned char *>(buf), size > 0 ? static_cast<size_t>(size) : 0);
    if (rc >= 0) return rc;
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
      int left = deadline_left_ms(&deadline);
      if (left == 0) return HTTP_E_TIMEOUT;
      int w = SA_wait_timed(conn->sock, left);
      if (w == 0) return HTTP_E_TIMEOUT;
      if (w < 0) return HTTP_E_SOCKET;
      continue;
    }
#ifdef MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET
    if (rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) continue;
#endif
    if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
    if (rc == MBEDTLS_ERR_NET_CONN_RESET) return HTTP_E_RESET;
    return HTTP_E_SOCKET;
  }
}

int MbedTlsConnWrite(HttpConn *conn, const void *data, int length, int timeout_ms) {
  TlsSession *s = conn->tls;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  Deadline deadline = deadline_start(timeout_ms);
  int done = 0;
  while (done < length) {
    // The socket is non-blocking: write first, and wait only for what a refused write needs
    // (a wait before every record cost a system call each).
    if (timeout_ms >= 0 && deadline_expired(&deadline)) return HTTP_E_TIMEOUT;
    int rc = mbedtls_ssl_write(&s->ssl, p + done, static_cast<size_t>(length - done));
    if (rc > 0) {
      done += rc;
      continue;
    }
    if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
      Logf(1, "luRTC", "%s  failed\n  ! mbedtls_ssl_write returned %d\n\n", "TcpConnWaitWriteN", rc);
      return HTTP_E_GENERIC;
    }
    int flags = rc == MBEDTLS_ERR_SSL_WANT_READ ? SA_POLL_READ : SA_POLL_WRITE;
    int w = SA_pollfd(conn->sock, &flags, deadline_left_ms(&deadline));
    if (w == 0 && timeout_ms >= 0) return HTTP_E_TIMEOUT;
    if (w < 0 && w != -SA_EINTR) return HTTP_E_SOCKET;
  }
  return done;
}

void MbedTlsConnRelease(HttpConn *conn) {
  if (!conn || !conn->tls) return;
  session_free(conn->tls);
  conn->tls = nullptr;
  conn->sock = SA_INVALID_SOCKET;
}

int MbedTlsConnPending(const HttpConn *conn) {
  if (!conn || !conn->tls) return 0;
  return static_cast<int>(mbedtls_ssl_get_bytes_avail(&conn->tls->ssl));
}

}  // extern "C"
