// DTLS 1.2 over ICE with mbedTLS: our process certificate on both roles, the peer's self-signed
// certificate accepted only when its SHA-256 fingerprint is the one its SDP announced.
// Datagrams out go through events.send; retransmissions are driven by dtls_tick from the loop.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

// Records stay within this size, so that they pass any path that carries IPv6's minimum MTU.
constexpr int kDtlsLinkMtu = 1200;
// The most one record carries within the link MTU under the suites we offer (AEAD: header 13,
// explicit nonce 8, tag 16); dtls_write refuses more.
constexpr int kDtlsRecordPayloadMax = kDtlsLinkMtu - 37;

struct DtlsEvents {
  std::function<int(const uint8_t *data, size_t length)> send;  // one datagram; <0 on failure
  std::function<void()> on_connected;
  std::function<void(const uint8_t *data, size_t length)> on_data;
  std::function<void(const std::string &why)> on_failed;
  std::function<void()> on_closed;  // the peer sent close_notify
};

struct DtlsSession;  // the mbedTLS context with its datagram and timer state (we_dtls.cpp)

struct DtlsTransport {
  DtlsSession *session = nullptr;  // owned; NULL before dtls_start and after dtls_close
  DtlsEvents events;
  std::string remote_fingerprint;
  bool client = false;
  bool connected = false;
  bool failed = false;
};

// Starts the handshake in the given role (the client sends the first flight at once). false
// when the session could not be made or failed at once (on_failed has then been called).
bool dtls_start(DtlsTransport *dtls, bool client, const std::string &remote_fingerprint, DtlsEvents events);
// Feeds one datagram received from the peer; data is read during the call only.
void dtls_input(DtlsTransport *dtls, const uint8_t *data, size_t length);
// Encrypts length bytes as one record and sends it; 0 on success, -1 when the session cannot
// send, the record would exceed the link MTU, or the transport refused the datagram.
int dtls_write(DtlsTransport *dtls, const void *data, size_t length);
// Retransmits the handshake flight when its timer has run out; fails the session when the
// peer stayed silent through every retransmission. Call it from the loop every few tens of ms.
void dtls_tick(DtlsTransport *dtls);
// Sends close_notify (when connected) and frees the session; no event follows.
void dtls_close(DtlsTransport *dtls);
// true for a datagram that belongs to DTLS (RFC 7983: first byte 20..63).
inline bool dtls_is_record(const uint8_t *data, size_t length) {
  return length > 0 && data[0] >= 20 && data[0] <= 63;
}
// Text of the negotiated protocol and cipher suite, for statistics; empty before the handshake.
std::string dtls_describe(const DtlsTransport *dtls);
