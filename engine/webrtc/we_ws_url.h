// ws:// and wss:// addresses of the signalling client: what a connection needs (TLS or not,
// host, port, the request target) and a form safe for the log (without userinfo).
#pragma once
#include <stdint.h>

#include <string>

struct WsUrl {
  bool tls = false;
  std::string host;    // a name, dotted IPv4, or IPv6 without its brackets
  bool host_is_ipv6 = false;
  uint16_t port = 0;   // 80 or 443 when the address names none
  std::string target;  // path and query, at least "/"
};

// Parses text (NUL-terminated). false for another scheme, an empty or malformed host, a port
// outside 1-65535, and any control character, space or non-ASCII byte (nothing of the address
// may end up breaking the request it is written into). Userinfo is accepted and dropped; a
// fragment is dropped.
bool ws_url_parse(const char *text, WsUrl *url);
// "ws://host:port/target" (IPv6 in brackets), never userinfo.
std::string ws_url_text(const WsUrl &url);
// The Host header's value: the port only when it is not the scheme's default.
std::string ws_url_host_header(const WsUrl &url);
