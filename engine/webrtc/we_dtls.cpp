#include "engine/webrtc/we_dtls.h"

#include <openssl/err.h>

#include <mutex>

#include "engine/webrtc/we_identity.h"
#include "engine/webrtc/we_log.h"

namespace {

// A datagram BIO that hands each write to the transport as one datagram.
int datagram_write(BIO *bio, const char *data, int length) {
  auto *dtls = static_cast<DtlsTransport *>(BIO_get_data(bio));
  if (!dtls || !dtls->events.send || length < 0) return -1;
  return dtls->events.send((const uint8_t *)data, (size_t)length) < 0 ? -1 : length;
}

long datagram_ctrl(BIO *, int command, long, void *) {
  switch (command) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DGRAM_SET_CONNECTED:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kDtlsLinkMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
    default:
      return 0;
  }
}

int datagram_create(BIO *bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD *datagram_method(void) {
  static BIO_METHOD *method = nullptr;
  static std::once_flag made;
  std::call_once(made, [] {
    method = BIO_meth_new(BIO_TYPE_SOURCE_SINK | BIO_get_new_index(), "webrtc datagram");
    if (!method) return;
    BIO_meth_set_write(method, datagram_write);
    BIO_meth_set_ctrl(method, datagram_ctrl);
    BIO_meth_set_create(method, datagram_create);
  });
  return method;
}

// OpenSSL waits a whole second before it resends a lost flight (RFC 6347's default). ICE has
// just shown the path answers within milliseconds, so the first resend comes after 100 ms,
// doubling per loss up to 3 s: a lost packet costs a tenth of what it did, and a path that stays
// silent still sees few packets. OpenSSL gives up after twelve time-outs (about 24 s).
constexpr unsigned kDtlsFirstTimeoutUs = 100 * 1000;
constexpr unsigned kDtlsMaxTimeoutUs = 3 * 1000 * 1000;

unsigned int next_retransmission_timeout(SSL *, unsigned int previous_us) {
  if (previous_us == 0) return kDtlsFirstTimeoutUs;
  return previous_us >= kDtlsMaxTimeoutUs / 2 ? kDtlsMaxTimeoutUs : previous_us * 2;
}

// Peer certificates are self-signed; the fingerprint check after the handshake decides.
int accept_any_certificate(int, X509_STORE_CTX *) { return 1; }

struct ContextHolder {
  SSL_CTX *ctx = nullptr;
  ~ContextHolder() { SSL_CTX_free(ctx); }
};

SSL_CTX *make_context(const DtlsIdentity *id) {
  SSL_CTX *ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return nullptr;
  bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, id->certificate) == 1 && SSL_CTX_use_PrivateKey(ctx, id->key) == 1 &&
            SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                         "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA") == 1 &&
            // Some stacks refuse a DTLS session without use_srtp, even for data only; 0 is success.
            SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80") == 0;
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

SSL_CTX *shared_context(void) {
  static ContextHolder holder;
  static std::once_flag made;
  std::call_once(made, [] {
    const DtlsIdentity *id = dtls_identity();
    if (id) holder.ctx = make_context(id);
    if (!holder.ctx) we_log(WEBRTC_LOG_ERROR, "dtls: context not made");
  });
  return holder.ctx;
}

void fail(DtlsTransport *dtls, const std::string &why) {
  if (dtls->failed) return;
  dtls->failed = true;
  ERR_clear_error();
  we_log(WEBRTC_LOG_ERROR, "dtls: %s", peer_text(why).text);
  if (dtls->events.on_failed) dtls->events.on_failed(why);
}

bool peer_fingerprint_ok(DtlsTransport *dtls) {
  X509 *peer = SSL_get1_peer_certificate(dtls->ssl);
  std::string seen = dtls_fingerprint_of(peer);
  X509_free(peer);
  return dtls_fingerprints_match(seen, dtls->remote_fingerprint);
}

void continue_handshake(DtlsTransport *dtls) {
  int rc = SSL_do_handshake(dtls->ssl);
  if (rc == 1) {
    if (!peer_fingerprint_ok(dtls)) {
      fail(dtls, "peer certificate does not match the fingerprint of its SDP");
      return;
    }
    dtls->connected = true;
    we_log(WEBRTC_LOG_INFO, "dtls: connected as %s (%s)", dtls->client ? "client" : "server",
           peer_text(dtls_describe(dtls)).text);
    if (dtls->events.on_connected) dtls->events.on_connected();
    return;
  }
  int error = SSL_get_error(dtls->ssl, rc);
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
    char text[256];
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    fail(dtls, std::string("handshake failed: ") + text);
  }
}

void read_records(DtlsTransport *dtls) {
  uint8_t record[16384 + 256];
  for (;;) {
    int n = SSL_read(dtls->ssl, record, (int)sizeof record);
    if (n > 0) {
      if (dtls->events.on_data) dtls->events.on_data(record, (size_t)n);
      if (!dtls->ssl) return;  // closed by a callback
      continue;
    }
    int error = SSL_get_error(dtls->ssl, n);
    if (error == SSL_ERROR_ZERO_RETURN) {
      if (dtls->events.on_closed) dtls->events.on_closed();
    } else if (error != SSL_ERROR_WANT_READ) {
      ERR_clear_error();  // a damaged record is dropped; DTLS carries on
    }
    return;
  }
}

}  // namespace

bool dtls_start(DtlsTransport *dtls, bool client, const std::string &remote_fingerprint, DtlsEvents events) {
  SSL_CTX *ctx = shared_context();
  BIO_METHOD *method = datagram_method();
  if (!ctx || !method) return false;
  dtls->events = std::move(events);
  dtls->client = client;
  dtls->remote_fingerprint = remote_fingerprint;
  dtls->ssl = SSL_new(ctx);
  BIO *outgoing = BIO_new(method);
  dtls->incoming = BIO_new(BIO_s_mem());
  if (!dtls->ssl || !outgoing || !dtls->incoming) {
    BIO_free(outgoing);
    BIO_free(dtls->incoming);
    dtls->incoming = nullptr;
    SSL_free(dtls->ssl);
    dtls->ssl = nullptr;
    return false;
  }
  BIO_set_mem_eof_return(dtls->incoming, -1);
  BIO_set_data(outgoing, dtls);
  SSL_set_bio(dtls->ssl, dtls->incoming, outgoing);
  DTLS_set_link_mtu(dtls->ssl, kDtlsLinkMtu);
  DTLS_set_timer_cb(dtls->ssl, next_retransmission_timeout);
  if (client) SSL_set_connect_state(dtls->ssl);
  else SSL_set_accept_state(dtls->ssl);
  if (client) continue_handshake(dtls);
  return !dtls->failed;
}

void dtls_input(DtlsTransport *dtls, const uint8_t *data, size_t length) {
  if (!dtls->ssl || dtls->failed) return;
  BIO_write(dtls->incoming, data, (int)length);
  if (!dtls->connected) {
    continue_handshake(dtls);
    if (!dtls->connected || !dtls->ssl) return;
  }
  read_records(dtls);
}

int dtls_write(DtlsTransport *dtls, const void *data, size_t length) {
  if (!dtls->ssl || !dtls->connected || dtls->failed) return -1;
  int n = SSL_write(dtls->ssl, data, (int)length);
  if (n == (int)length) return 0;
  ERR_clear_error();
  return -1;
}

void dtls_tick(DtlsTransport *dtls) {
  if (!dtls->ssl || dtls->connected || dtls->failed) return;
  struct timeval left;
  if (DTLSv1_get_timeout(dtls->ssl, &left) == 1 && left.tv_sec == 0 && left.tv_usec == 0 &&
      DTLSv1_handle_timeout(dtls->ssl) < 0)
    fail(dtls, "handshake timed out");
}

void dtls_close(DtlsTransport *dtls) {
  if (!dtls->ssl) return;
  if (dtls->connected && !dtls->failed) SSL_shutdown(dtls->ssl);
  SSL_free(dtls->ssl);  // frees both BIOs
  ERR_clear_error();
  dtls->ssl = nullptr;
  dtls->incoming = nullptr;
  dtls->events = DtlsEvents();
}

std::string dtls_describe(const DtlsTransport *dtls) {
  if (!dtls->ssl || !dtls->connected) return std::string();
  return std::string(SSL_get_version(dtls->ssl)) + " " + SSL_get_cipher_name(dtls->ssl);
}
