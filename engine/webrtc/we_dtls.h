// DTLS 1.2 over ICE with OpenSSL: our process certificate on both roles, the peer's self-signed
// certificate accepted only when its SHA-256 fingerprint is the one its SDP announced.
// Datagrams out go through events.send; retransmissions are driven by dtls_tick.
#pragma once
#include <openssl/ssl.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

// Records stay within this size, so that they pass any path that carries IPv6's minimum MTU.
constexpr int kDtlsLinkMtu = 1200;

struct DtlsEvents {
  std::function<int(const uint8_t *data, size_t length)> send;  // one datagram; <0 on failure
  std::function<void()> on_connected;
  std::function<void(const uint8_t *data, size_t length)> on_data;
  std::function<void(const std::string &why)> on_failed;
  std::function<void()> on_closed;  // the peer sent close_notify
};

struct DtlsTransport {
  SSL *ssl = nullptr;
  BIO *incoming = nullptr;  // memory BIO: datagrams from ICE
  DtlsEvents events;
  std::string remote_fingerprint;
  bool client = false;
  bool connected = false;
  bool failed = false;
};

// Starts the handshake in the given role (the client sends the first flight at once).
bool dtls_start(DtlsTransport *dtls, bool client, const std::string &remote_fingerprint, DtlsEvents events);
// Feeds one datagram received from the peer.
void dtls_input(DtlsTransport *dtls, const uint8_t *data, size_t length);
// Encrypts and sends one record; 0 on success, -1 on failure.
int dtls_write(DtlsTransport *dtls, const void *data, size_t length);
// Retransmits the handshake flight when its timer has run out.
void dtls_tick(DtlsTransport *dtls);
// Sends close_notify (when connected) and frees the session; no event follows.
void dtls_close(DtlsTransport *dtls);
// true for a datagram that belongs to DTLS (RFC 7983: first byte 20..63).
inline bool dtls_is_record(const uint8_t *data, size_t length) {
  return length > 0 && data[0] >= 20 && data[0] <= 63;
}
// Text of the negotiated protocol and cipher, for statistics; empty before the handshake.
std::string dtls_describe(const DtlsTransport *dtls);
