/*
 * Runs a TLS client session over a socket that the caller has connected, using mbedTLS. Creation
 * loads the trusted certificates and sets up the session without sending anything; the handshake
 * is then called repeatedly until it gives kOk, after which reads and writes move data. The two
 * socket callbacks turn "would block" into mbedTLS's want codes, and status_of turns these into
 * the statuses that tell the caller what to wait for. The socket is used but never closed here.
 */
#include "engine/webrtc/we_ws_tls.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "mbedtls/asn1.h"
#include "mbedtls/error.h"
#include "mbedtls/net_sockets.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509.h"
#include "platform/net_udp.h"
#include "platform/random.h"
#include "platform/tls_trust.h"

// mbedTLS keeps pointers to conf and to this object, so it lives on the heap and must not be moved
// or copied.
struct WsTls {
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  TlsTrust *trust = nullptr;
  SA_socket sock = SA_INVALID_SOCKET;
  NetAddr host_address{};  // family 0 unless the host is a numeric address
};

namespace {

std::string mbedtls_text(const char *what, int code) {
  char text[128];
  mbedtls_strerror(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

std::string hex_of(int value) {
  char text[16];
  snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

int bio_send(void *context, const unsigned char *data, size_t length) {
  auto *t = static_cast<WsTls *>(context);
  int n = SA_send(t->sock, data, length);
  if (n >= 0) return n;
  int err = SA_socket_errno();
  // Not errors: mbedTLS keeps its state and the same operation is tried again later.
  if (err == SA_EAGAIN || err == SA_EWOULDBLOCK || err == SA_EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
  if (err == SA_EPIPE || err == SA_ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void *context, unsigned char *buf, size_t cap) {
  auto *t = static_cast<WsTls *>(context);
  int n = SA_recv(t->sock, buf, cap);
  // A 0 means the server ended the TCP stream; it is passed on for mbedTLS to treat as the end of
  // input.
  if (n >= 0) return n;
  int err = SA_socket_errno();
  if (err == SA_EAGAIN || err == SA_EWOULDBLOCK || err == SA_EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
  if (err == SA_ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

// true when the certificate names address among its iPAddress subject-alternative names.
bool names_address(const mbedtls_x509_crt *crt, const NetAddr &address) {
  // The certificate holds the raw address bytes, 4 for IPv4 and 16 for IPv6, so the length has to
  // match before the bytes are compared.
  const size_t length = address.family == 4 ? 4 : 16;
  const int ip_tag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_IP_ADDRESS;
  for (const mbedtls_x509_sequence *san = &crt->subject_alt_names; san; san = san->next)
    if (san->buf.tag == ip_tag && san->buf.len == length && memcmp(san->buf.p, address.bytes, length) == 0)
      return true;
  return false;
}

// mbedTLS matches the expected name against DNS names (and the common name) only; an address
// is matched against the certificate's iPAddress names here, as RFC 6125 asks.
int verify_address(void *context, mbedtls_x509_crt *crt, int depth, uint32_t *flags) {
  auto *t = static_cast<WsTls *>(context);
  // Depth 0 is the server's own certificate. Only the name mismatch is cleared; an expired or
  // untrusted certificate keeps its other flags and is still refused.
  if (depth == 0 && t->host_address.family != 0 && (*flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) &&
      names_address(crt, t->host_address))
    *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH);
  // A nonzero return would abort the verification itself; the verdict is carried by flags.
  return 0;
}

// why is written only for kFailed; the want statuses and kClosed leave it as it was.
WsTlsStatus status_of(int rc, const char *what, std::string *why) {
  switch (rc) {
    case MBEDTLS_ERR_SSL_WANT_READ:
      return WsTlsStatus::kWantRead;
    case MBEDTLS_ERR_SSL_WANT_WRITE:
      return WsTlsStatus::kWantWrite;
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
      return WsTlsStatus::kClosed;
    default:
      *why = mbedtls_text(what, rc);
      return WsTlsStatus::kFailed;
  }
}

}  // namespace

WsTls *ws_tls_new(SA_socket sock, const std::string &host, bool host_is_address, std::string *why) {
  auto *t = new (std::nothrow) WsTls();
  if (!t) {
    *why = "out of memory";
    return nullptr;
  }
  t->sock = sock;
  // Both are initialised before the first step that can fail, because the error paths call
  // ws_tls_free, which frees them.
  mbedtls_ssl_config_init(&t->conf);
  mbedtls_ssl_init(&t->ssl);
  // Text that does not parse leaves family 0, so verify_address changes nothing and the ordinary
  // name check decides.
  if (host_is_address && !net_addr_from_text(host.c_str(), &t->host_address)) t->host_address = NetAddr{};
  std::string failed_path;
  int failed_rc = 0;
  t->trust = tls_trust_acquire(&failed_path, &failed_rc);
  if (!t->trust) {
    // Nothing could be verified: refused before a byte is sent, with the reason for the log.
    *why = "no usable CA certificate in " + failed_path + " (-0x" + hex_of(-failed_rc) + ")";
    ws_tls_free(t);
    return nullptr;
  }
  int rc = mbedtls_ssl_config_defaults(&t->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc == 0) {
    // TLS 1.0 and 1.1 are broken protocols: a server that offers nothing newer is refused.
    mbedtls_ssl_conf_min_version(&t->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    // Makes the handshake itself fail on a bad certificate, so no application data is exchanged
    // with an unverified server.
    mbedtls_ssl_conf_authmode(&t->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&t->conf, tls_trust_chain(t->trust), nullptr);
    mbedtls_ssl_conf_rng(&t->conf, lu_random_for_mbedtls, nullptr);
    mbedtls_ssl_conf_verify(&t->conf, verify_address, t);
    rc = mbedtls_ssl_setup(&t->ssl, &t->conf);
  }
  // Sets both the name sent to the server (SNI) and the name the certificate is checked against;
  // without it the check would have nothing to compare.
  if (rc == 0) rc = mbedtls_ssl_set_hostname(&t->ssl, host.c_str());
  if (rc != 0) {
    *why = mbedtls_text("TLS set-up", rc);
    ws_tls_free(t);
    return nullptr;
  }
  mbedtls_ssl_set_bio(&t->ssl, t, bio_send, bio_recv, nullptr);
  return t;
}

void ws_tls_free(WsTls *t) {
  if (!t) return;
  // Freed in the reverse order of use: the session refers to conf, and conf refers to the chain
  // owned by trust.
  mbedtls_ssl_free(&t->ssl);
  mbedtls_ssl_config_free(&t->conf);
  tls_trust_release(t->trust);
  delete t;
}

WsTlsStatus ws_tls_handshake(WsTls *t, std::string *why) {
  int rc = mbedtls_ssl_handshake(&t->ssl);
  if (rc == 0) return WsTlsStatus::kOk;
  WsTlsStatus status = status_of(rc, "TLS handshake", why);
  uint32_t flags = mbedtls_ssl_get_verify_result(&t->ssl);
  // Replaces the general error text with the particular reasons, such as an expired certificate,
  // when verification was what failed.
  if (status == WsTlsStatus::kFailed && rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0) {
    char text[256];
    mbedtls_x509_crt_verify_info(text, sizeof text, "", flags);
    *why = "certificate refused: " + std::string(text);
  }
  return status;
}

// One TLS record can hold more than cap bytes, and the rest then waits inside mbedTLS where the
// socket does not show it as readable. Callers therefore read on until kWantRead before they wait
// for the socket.
WsTlsStatus ws_tls_read(WsTls *t, uint8_t *buf, size_t cap, size_t *moved, std::string *why) {
  *moved = 0;
  int rc = mbedtls_ssl_read(&t->ssl, buf, cap);
  if (rc > 0) {
    *moved = static_cast<size_t>(rc);
    return WsTlsStatus::kOk;
  }
  // The stream ended without a TLS close notice; with one, status_of gives the same kClosed.
  if (rc == 0) return WsTlsStatus::kClosed;
  return status_of(rc, "TLS read", why);
}

// *moved may be less than length, and the caller then sends the remainder. After a want status
// mbedTLS requires the next call to pass the same data and length, since the record may already be
// partly sent.
WsTlsStatus ws_tls_write(WsTls *t, const uint8_t *data, size_t length, size_t *moved, std::string *why) {
  *moved = 0;
  int rc = mbedtls_ssl_write(&t->ssl, data, length);
  if (rc > 0) {
    *moved = static_cast<size_t>(rc);
    return WsTlsStatus::kOk;
  }
  return status_of(rc, "TLS write", why);
}
