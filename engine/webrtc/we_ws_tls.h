// TLS for the signalling client's wss:// connections: mbedTLS over a connected non-blocking
// TCP socket, TLS 1.2 at least, the server's certificate verified against the process's trust
// anchors (platform/tls_trust.h) and its name or IP address checked against the host the
// address names. Steps never block: each says what the socket must become ready for.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/net_basic.h"

struct WsTls;

enum class WsTlsStatus {
  kOk,         // done (handshake finished, or bytes moved)
  kWantRead,   // call again once the socket is readable
  kWantWrite,  // call again once the socket is writable
  kClosed,     // the server ended the session (close-notify or end of stream)
  kFailed,     // verification, protocol or socket failure; the reason in *why
};

// A client session on sock for host (a name, or a numeric IPv4/IPv6 address); the socket stays
// the caller's. NULL when the session cannot be set up, the CA bundle holding no usable
// certificate among the reasons (nothing could be verified), the reason in *why.
WsTls *ws_tls_new(SA_socket sock, const std::string &host, bool host_is_address, std::string *why);
void ws_tls_free(WsTls *tls);
// Advances the handshake.
WsTlsStatus ws_tls_handshake(WsTls *tls, std::string *why);
// Reads up to cap decrypted bytes: kOk with *moved > 0, or another status.
WsTlsStatus ws_tls_read(WsTls *tls, uint8_t *buf, size_t cap, size_t *moved, std::string *why);
// Writes from data: kOk with *moved > 0 bytes taken, or another status. After kWantRead or
// kWantWrite the next call must pass the same bytes again (mbedTLS's rule).
WsTlsStatus ws_tls_write(WsTls *tls, const uint8_t *data, size_t length, size_t *moved, std::string *why);
