// The WebSocket opening handshake of a client (RFC 6455 section 4), without I/O: the HTTP/1.1
// upgrade request and the check of the server's response head.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "engine/webrtc/we_ws_url.h"

// Bytes of key material in Sec-WebSocket-Key, and the most a response head may take.
constexpr size_t kWsKeyBytes = 16;
constexpr size_t kWsMaxResponseHead = 8192;

// The upgrade request for url with the given random key; *expected_accept receives the
// Sec-WebSocket-Accept value the server must answer with. false only when hashing failed.
bool ws_handshake_request(const WsUrl &url, const uint8_t key[kWsKeyBytes], std::string *request,
                          std::string *expected_accept);
// base64(SHA-1(key_text + the protocol's GUID)) into *accept; false when hashing failed.
bool ws_handshake_accept_for(const std::string &key_text, std::string *accept);

enum class WsHandshakeResult { kNeedMore, kAccepted, kRefused };

// Checks the response received so far (data, length bytes). kNeedMore until the head ends
// (kRefused once kWsMaxResponseHead bytes hold no end). kAccepted for a 101 with Upgrade:
// websocket, Connection: upgrade (tokens, any case), the expected Sec-WebSocket-Accept and no
// extension or subprotocol (none was offered); *head_length is then the head's size: the bytes
// after it are the first frames. kRefused otherwise, with the reason in *why (peer text: escape
// it before logging).
WsHandshakeResult ws_handshake_check(const char *data, size_t length, const std::string &expected_accept,
                                     size_t *head_length, std::string *why);
