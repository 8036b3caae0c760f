#include "engine/webrtc/we_dtls.h"

#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "engine/webrtc/we_dtls_client_hello.h"
#include "engine/webrtc/we_identity.h"
#include "engine/webrtc/we_log.h"
#include "platform/random.h"
#include "platform/sync.h"

struct DtlsSession {
  mbedtls_ssl_context ssl;
  DtlsTransport *owner = nullptr;
  // The datagram dtls_input is feeding: mbedTLS's receive callback takes it once.
  const uint8_t *pending = nullptr;
  size_t pending_length = 0;
  // mbedTLS's retransmission timer: two delays from one start (SA_GetTickCount), final 0 = off.
  uint32_t timer_start_ms = 0;
  uint32_t timer_intermediate_ms = 0;
  uint32_t timer_final_ms = 0;
  bool send_refused = false;  // the transport refused a datagram of the current write
  ClientHelloAssembler client_hello;  // as server: the client's first flight, joined when fragmented
};

namespace {

// mbedTLS waits a whole second before it resends a lost flight (RFC 6347's default). ICE has
// just shown the path answers within milliseconds, so the first resend comes after 100 ms,
// doubling per loss up to 3 s: a lost packet costs a tenth of what it did, and a path that stays
// silent still sees few packets. mbedTLS gives up when the 3 s wait runs out unanswered, about
// 6 s after the flight was first sent.
constexpr uint32_t kFirstRetransmissionMs = 100;
constexpr uint32_t kLastRetransmissionMs = 3000;

// What mbedTLS's timer query expects (mbedtls_ssl_get_timer_t).
constexpr int kTimerOff = -1;
constexpr int kTimerRunning = 0;
constexpr int kTimerIntermediatePassed = 1;
constexpr int kTimerFinalPassed = 2;

// The suites browsers, libwebrtc, aiortc and Pion offer for an ECDSA certificate. AEAD only: their
// record overhead (at most 37 bytes) keeps an SCTP packet sized for the link MTU in one record.
// mbedTLS's ChaCha20-Poly1305 runs about twice as fast as its AES-GCM (135 against 77 MB/s on
// records of 1163 bytes here), so as server we pick it whenever the client offers it.
const int kCipherSuites[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    0,
};

// Key exchange groups, fastest first. mbedTLS's own order starts at P-521, whose exchange takes
// about 3.3 ms here against 1.3 ms for P-256 (2.1 ms for X25519), on each side of every handshake.
const mbedtls_ecp_group_id kCurves[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP384R1,
                                        MBEDTLS_ECP_DP_NONE};

// Some stacks (Pion) refuse a DTLS session without use_srtp, even for data only.
const mbedtls_ssl_srtp_profile kSrtpProfiles[] = {MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80, MBEDTLS_TLS_SRTP_UNSET};

std::string mbedtls_text(int code) {
  char text[160];
  mbedtls_strerror(code, text, sizeof text);
  return text;
}

// Peer certificates are self-signed: the fingerprint check after the handshake decides.
int accept_self_signed(void *, mbedtls_x509_crt *, int, uint32_t *flags) {
  *flags = 0;
  return 0;
}

bool configure(mbedtls_ssl_config *conf, int endpoint, const DtlsIdentity *id) {
  if (mbedtls_ssl_config_defaults(conf, endpoint, MBEDTLS_SSL_TRANSPORT_DATAGRAM, MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    return false;
  mbedtls_ssl_conf_rng(conf, lu_random_for_mbedtls, nullptr);
  mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);  // DTLS 1.2
  mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_ciphersuites(conf, kCipherSuites);
  mbedtls_ssl_conf_curves(conf, kCurves);
  // Both sides must present a certificate; OPTIONAL lets a self-signed one through to our check.
  mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
  mbedtls_ssl_conf_verify(conf, accept_self_signed, nullptr);
  mbedtls_ssl_conf_handshake_timeout(conf, kFirstRetransmissionMs, kLastRetransmissionMs);
  mbedtls_ssl_conf_session_tickets(conf, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);
  // ICE has already proved the peer answers at its address: no HelloVerify round trip.
  if (endpoint == MBEDTLS_SSL_IS_SERVER) mbedtls_ssl_conf_dtls_cookies(conf, nullptr, nullptr, nullptr);
  mbedtls_ssl_conf_srtp_mki_value_supported(conf, MBEDTLS_SSL_DTLS_SRTP_MKI_UNSUPPORTED);
  // mbedTLS only reads the certificate and key it is given.
  return mbedtls_ssl_conf_dtls_srtp_protection_profiles(conf, kSrtpProfiles) == 0 &&
         mbedtls_ssl_conf_own_cert(conf, const_cast<mbedtls_x509_crt *>(&id->certificate),
                                   const_cast<mbedtls_pk_context *>(&id->key)) == 0;
}

// One configuration per role for the whole process, made with the identity; read-only after.
struct SharedConfigs {
  mbedtls_ssl_config client, server;
  bool ready = false;
  SharedConfigs() {
    mbedtls_ssl_config_init(&client);
    mbedtls_ssl_config_init(&server);
  }
  ~SharedConfigs() {
    mbedtls_ssl_config_free(&client);
    mbedtls_ssl_config_free(&server);
  }
};

const mbedtls_ssl_config *shared_config(bool client) {
  static SharedConfigs configs;
  static std::once_flag made;
  std::call_once(made, [] {
    const DtlsIdentity *id = dtls_identity();
    configs.ready = id && configure(&configs.client, MBEDTLS_SSL_IS_CLIENT, id) &&
                    configure(&configs.server, MBEDTLS_SSL_IS_SERVER, id);
    if (!configs.ready) we_log(WEBRTC_LOG_ERROR, "dtls: configuration not made");
  });
  if (!configs.ready) return nullptr;
  return client ? &configs.client : &configs.server;
}

// mbedTLS's send callback: one call is one datagram. A datagram the transport refuses counts as
// lost on the wire (a handshake flight is then resent by the timer, SCTP resends its data):
// reported as a failure, mbedTLS would keep it and send it later in place of the next record.
int send_datagram(void *context, const unsigned char *data, size_t length) {
  auto *session = static_cast<DtlsSession *>(context);
  const DtlsEvents &events = session->owner->events;
  if (!events.send || events.send(data, length) < 0) session->send_refused = true;
  return (int)length;
}

// mbedTLS's receive callback: the datagram being fed, once; a datagram larger than mbedTLS's
// buffer cannot hold a valid record and is dropped.
int receive_datagram(void *context, unsigned char *buffer, size_t capacity) {
  auto *session = static_cast<DtlsSession *>(context);
  const uint8_t *data = session->pending;
  size_t length = session->pending_length;
  session->pending = nullptr;
  if (!data || length > capacity) return MBEDTLS_ERR_SSL_WANT_READ;
  memcpy(buffer, data, length);
  return (int)length;
}

void set_timer(void *context, uint32_t intermediate_ms, uint32_t final_ms) {
  auto *session = static_cast<DtlsSession *>(context);
  session->timer_start_ms = SA_GetTickCount();
  session->timer_intermediate_ms = intermediate_ms;
  session->timer_final_ms = final_ms;
}

int get_timer(void *context) {
  auto *session = static_cast<DtlsSession *>(context);
  if (session->timer_final_ms == 0) return kTimerOff;
  const uint32_t elapsed = SA_GetTickCount() - session->timer_start_ms;
  if (elapsed >= session->timer_final_ms) return kTimerFinalPassed;
  return elapsed >= session->timer_intermediate_ms ? kTimerIntermediatePassed : kTimerRunning;
}

void free_session(DtlsTransport *dtls) {
  mbedtls_ssl_free(&dtls->session->ssl);
  delete dtls->session;
  dtls->session = nullptr;
}

void fail(DtlsTransport *dtls, const std::string &why) {
  if (dtls->failed) return;
  dtls->failed = true;
  we_log(WEBRTC_LOG_ERROR, "dtls: %s", peer_text(why).text);
  if (dtls->events.on_failed) dtls->events.on_failed(why);
}

// Empty when the peer's certificate is the one its SDP named; otherwise why not.
std::string peer_certificate_problem(DtlsTransport *dtls) {
  const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(&dtls->session->ssl);
  if (!peer) return "peer presented no certificate";
  if (!dtls_fingerprints_match(dtls_fingerprint_of(peer->raw.p, peer->raw.len), dtls->remote_fingerprint))
    return "peer certificate does not match the fingerprint of its SDP";
  return std::string();
}

void continue_handshake(DtlsTransport *dtls) {
  mbedtls_ssl_context *ssl = &dtls->session->ssl;
  int rc = mbedtls_ssl_handshake(ssl);
  // When the retransmission timer ran out first, mbedTLS resends its flight and returns before
  // reading the datagram that was waiting: one more round reads it.
  if (rc == MBEDTLS_ERR_SSL_WANT_READ && dtls->session->pending) rc = mbedtls_ssl_handshake(ssl);
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return;
  if (rc == MBEDTLS_ERR_SSL_TIMEOUT) {
    fail(dtls, "handshake timed out");
    return;
  }
  if (rc != 0) {
    fail(dtls, "handshake failed: " + mbedtls_text(rc));
    return;
  }
  std::string problem = peer_certificate_problem(dtls);
  if (!problem.empty()) {
    // Tells the peer at once, rather than leaving it to find out by a time-out.
    mbedtls_ssl_send_alert_message(ssl, MBEDTLS_SSL_ALERT_LEVEL_FATAL, MBEDTLS_SSL_ALERT_MSG_BAD_CERT);
    fail(dtls, problem);
    return;
  }
  dtls->connected = true;
  we_log(WEBRTC_LOG_INFO, "dtls: connected as %s (%s)", dtls->client ? "client" : "server",
         peer_text(dtls_describe(dtls)).text);
  if (dtls->events.on_connected) dtls->events.on_connected();
}

void read_records(DtlsTransport *dtls) {
  uint8_t record[MBEDTLS_SSL_IN_CONTENT_LEN];
  for (;;) {
    int n = mbedtls_ssl_read(&dtls->session->ssl, record, sizeof record);
    if (n > 0) {
      if (dtls->events.on_data) dtls->events.on_data(record, (size_t)n);
      if (!dtls->session) return;  // closed by a callback
      continue;
    }
    if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
      if (dtls->events.on_closed) dtls->events.on_closed();
    } else if (n != 0 && n != MBEDTLS_ERR_SSL_WANT_READ && n != MBEDTLS_ERR_SSL_WANT_WRITE) {
      // mbedTLS drops damaged and replayed records itself; what reaches here (a fatal alert from
      // the peer, among others) leaves the session unusable.
      fail(dtls, "receive failed: " + mbedtls_text(n));
    }
    return;
  }
}

}  // namespace

bool dtls_start(DtlsTransport *dtls, bool client, const std::string &remote_fingerprint, DtlsEvents events) {
  const mbedtls_ssl_config *conf = shared_config(client);
  if (!conf || dtls->session) return false;
  dtls->session = new DtlsSession();
  dtls->session->owner = dtls;
  mbedtls_ssl_init(&dtls->session->ssl);
  if (mbedtls_ssl_setup(&dtls->session->ssl, conf) != 0) {
    free_session(dtls);
    return false;
  }
  dtls->events = std::move(events);
  dtls->client = client;
  dtls->remote_fingerprint = remote_fingerprint;
  mbedtls_ssl_set_bio(&dtls->session->ssl, dtls->session, send_datagram, receive_datagram, nullptr);
  mbedtls_ssl_set_timer_cb(&dtls->session->ssl, dtls->session, set_timer, get_timer);
  mbedtls_ssl_set_mtu(&dtls->session->ssl, (uint16_t)kDtlsLinkMtu);
  if (client) continue_handshake(dtls);
  return !dtls->failed;
}

void dtls_input(DtlsTransport *dtls, const uint8_t *data, size_t length) {
  if (!dtls->session || dtls->failed) return;
  std::vector<uint8_t> joined;
  if (!dtls->client) {
    switch (client_hello_take(&dtls->session->client_hello, data, length, &joined)) {
      case ClientHelloStep::kHold:
        return;
      case ClientHelloStep::kJoined:
        data = joined.data();
        length = joined.size();
        break;
      case ClientHelloStep::kPass:
        break;
    }
  }
  dtls->session->pending = data;
  dtls->session->pending_length = length;
  if (!dtls->connected) continue_handshake(dtls);
  if (dtls->session && dtls->connected && !dtls->failed) read_records(dtls);
  if (dtls->session) dtls->session->pending = nullptr;  // data is not ours beyond this call
}

int dtls_write(DtlsTransport *dtls, const void *data, size_t length) {
  if (!dtls->session || !dtls->connected || dtls->failed) return -1;
  DtlsSession *session = dtls->session;
  session->send_refused = false;
  int n = mbedtls_ssl_write(&session->ssl, static_cast<const unsigned char *>(data), length);
  return n == (int)length && !session->send_refused ? 0 : -1;
}

void dtls_tick(DtlsTransport *dtls) {
  if (!dtls->session || dtls->connected || dtls->failed) return;
  if (get_timer(dtls->session) == kTimerFinalPassed) continue_handshake(dtls);
}

void dtls_close(DtlsTransport *dtls) {
  if (!dtls->session) return;
  if (dtls->connected && !dtls->failed) mbedtls_ssl_close_notify(&dtls->session->ssl);
  free_session(dtls);
  dtls->events = DtlsEvents();
}

std::string dtls_describe(const DtlsTransport *dtls) {
  if (!dtls->session || !dtls->connected) return std::string();
  const char *suite = mbedtls_ssl_get_ciphersuite(&dtls->session->ssl);
  return std::string(mbedtls_ssl_get_version(&dtls->session->ssl)) + " " + (suite ? suite : "?");
}
