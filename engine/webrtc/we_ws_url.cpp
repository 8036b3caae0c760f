/*
 * Splits a WebSocket address into its parts and builds text back from them for the Host header and
 * for printing. ws_url_parse checks the bytes, takes the scheme, cuts out the authority, drops
 * userinfo and leaves host and port to parse_host_port. It works on a local WsUrl and copies it
 * out only on success, so a failed parse leaves the caller's struct untouched.
 */
#include "engine/webrtc/we_ws_url.h"

#include <string.h>

namespace {

constexpr uint16_t kDefaultPort = 80;
constexpr uint16_t kDefaultTlsPort = 443;

bool is_printable_ascii(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
    if (*p <= 0x20 || *p >= 0x7F) return false;
  return true;
}

// prefix must be lower case, since only text is folded; a shorter text fails at its NUL, so
// nothing past its end is read.
bool starts_with_nocase(const char *text, const char *prefix) {
  for (; *prefix; text++, prefix++) {
    char c = *text;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *prefix) return false;
  }
  return true;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_ipv6_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'; }

bool all_of(const std::string &text, bool (*allowed)(char)) {
  for (char c : text)
    if (!allowed(c)) return false;
  return true;
}

// "1"-"65535" without a sign or leading junk.
bool parse_port(const std::string &text, uint16_t *port) {
  // Five digits keep value at 99999 or less, so it cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// host[:port] or [v6][:port], userinfo already removed.
bool parse_host_port(const std::string &hostport, WsUrl *url) {
  std::string port_text;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:8080" close is 4, so the host is the three characters "::1" and rest becomes
    // ":8080".
    url->host = hostport.substr(1, close - 1);
    url->host_is_ipv6 = true;
    if (url->host.empty() || !all_of(url->host, is_ipv6_char)) return false;
    std::string rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
      if (!parse_port(port_text, &url->port)) return false;
    }
    return true;
  }
  size_t colon = hostport.find(':');
  // A bare "::1" has its first colon at 0, which leaves an empty host and fails: IPv6 needs
  // brackets.
  url->host = hostport.substr(0, colon);
  if (url->host.empty() || !all_of(url->host, is_host_char)) return false;
  if (colon != std::string::npos && !parse_port(hostport.substr(colon + 1), &url->port)) return false;
  return true;
}

}  // namespace

bool ws_url_parse(const char *text, WsUrl *url) {
  if (!text || !is_printable_ascii(text)) return false;
  WsUrl parsed;
  const char *rest;
  if (starts_with_nocase(text, "wss://")) {
    parsed.tls = true;
    rest = text + strlen("wss://");
  } else if (starts_with_nocase(text, "ws://")) {
    rest = text + strlen("ws://");
  } else {
    return false;
  }
  // Set before parse_host_port, which overwrites it only when the address names a port.
  parsed.port = parsed.tls ? kDefaultTlsPort : kDefaultPort;
  size_t authority_length = strcspn(rest, "/?#");
  std::string authority(rest, authority_length);
  // The last '@' ends the userinfo, so "u:p@q@h" leaves "h"; one in the path or query is already
  // cut off.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (!parse_host_port(authority, &parsed)) return false;
  const char *target = rest + authority_length;
  parsed.target.assign(target, strcspn(target, "#"));
  if (parsed.target.empty() || parsed.target[0] == '?') parsed.target.insert(0, "/");
  *url = parsed;
  return true;
}

std::string ws_url_host_header(const WsUrl &url) {
  std::string host = url.host_is_ipv6 ? "[" + url.host + "]" : url.host;
  // Compared with the default of the address's own scheme: port 443 is left out for wss but
  // written for ws.
  if (url.port != (url.tls ? kDefaultTlsPort : kDefaultPort)) host += ":" + std::to_string(url.port);
  return host;
}

std::string ws_url_text(const WsUrl &url) {
  std::string host = url.host_is_ipv6 ? "[" + url.host + "]" : url.host;
  return std::string(url.tls ? "wss://" : "ws://") + host + ":" + std::to_string(url.port) + url.target;
}
