// NetAddr's value operations: comparison, text, classification and the system's socket address
// structures. The same on every system (the address structures come from net_addr.h).
#include <stdio.h>
#include <string.h>

#include "platform/net_addr.h"
#include "platform/net_udp.h"

namespace {
// A length of 0 marks a family that is neither IPv4 nor IPv6.
size_t address_length(uint8_t family) { return family == 4 ? 4 : family == 6 ? 16 : 0; }

// Orders by family, then address, then port. All three operators rest on it, so they cannot
// disagree.
int compare(const NetAddr &a, const NetAddr &b) {
  if (a.family != b.family) return a.family < b.family ? -1 : 1;
  // The whole array is compared, for IPv4 too, where the address fills only the first four bytes.
  // The rest must therefore be zero, which is why the functions here start from NetAddr{}.
  int c = memcmp(a.bytes, b.bytes, sizeof a.bytes);
  if (c != 0) return c;
  if (a.port != b.port) return a.port < b.port ? -1 : 1;
  return 0;
}

bool parse_port(const char *text, uint16_t *port) {
  if (*text == '\0') return false;
  unsigned value = 0;
  for (const char *p = text; *p; ++p) {
    // Stopping at a sixth digit keeps value at 99999 or less, so it cannot overflow before the
    // range check. It also refuses "000080".
    if (*p < '0' || *p > '9' || p - text >= 5) return false;
    value = value * 10 + (unsigned)(*p - '0');
  }
  if (value > 65535) return false;
  *port = (uint16_t)value;
  return true;
}

bool parse_host(const char *host, uint8_t family, NetAddr *out) {
  NetAddr a{};
  a.family = family;
  // inet_pton returns 1 only for a complete numeric address, so host names fail here. It fills
  // bytes in network order, and *out is not touched on failure.
  if (inet_pton(family == 4 ? AF_INET : AF_INET6, host, a.bytes) != 1) return false;
  *out = a;
  return true;
}
}  // namespace

bool operator==(const NetAddr &a, const NetAddr &b) { return compare(a, b) == 0; }
bool operator!=(const NetAddr &a, const NetAddr &b) { return compare(a, b) != 0; }
bool operator<(const NetAddr &a, const NetAddr &b) { return compare(a, b) < 0; }

bool net_addr_same_host(const NetAddr &a, const NetAddr &b) {
  return a.family == b.family && memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

NetAddr net_addr_v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  NetAddr r{};
  r.family = 4;
  r.bytes[0] = a;
  r.bytes[1] = b;
  r.bytes[2] = c;
  r.bytes[3] = d;
  r.port = port;
  return r;
}

NetAddr net_addr_any(uint8_t family, uint16_t port) {
  NetAddr r{};
  // Any other family becomes 0, and such a value has no text and does not count as
  // net_addr_is_any.
  r.family = (family == 4 || family == 6) ? family : 0;
  r.port = port;
  return r;
}

std::string net_addr_host_text(const NetAddr &a) {
  if (!address_length(a.family)) return std::string();
  char text[INET6_ADDRSTRLEN] = {0};
  if (!inet_ntop(a.family == 4 ? AF_INET : AF_INET6, a.bytes, text, sizeof text)) return std::string();
  return text;
}

std::string net_addr_to_text(const NetAddr &a) {
  std::string host = net_addr_host_text(a);
  if (host.empty()) return host;
  char port[8];
  snprintf(port, sizeof port, ":%u", (unsigned)a.port);
  // The brackets keep the port's colon apart from those of the address, as in "[::1]:80". The port
  // is written even when it is 0.
  return a.family == 6 ? "[" + host + "]" + port : host + port;
}

// Accepts a bracketed IPv6 address with or without a port, a bare IPv6 address, and IPv4 with or
// without a port. A missing port reads as 0, and *out changes only on success.
bool net_addr_from_text(const char *text, NetAddr *out) {
  if (!text) return false;
  size_t len = strlen(text);
  // Longest form: "[" + 45-character IPv6 text + "]:65535".
  if (len == 0 || len > 54) return false;
  char host[64];
  uint16_t port = 0;
  NetAddr a{};
  if (text[0] == '[') {
    const char *close = strchr(text, ']');
    // "[]" has a host length of 0 and is refused. The 54-character limit above keeps every copy
    // within host's 64 bytes.
    if (!close || close - text - 1 <= 0) return false;
    size_t host_len = (size_t)(close - text - 1);
    memcpy(host, text + 1, host_len);
    host[host_len] = '\0';
    // Only the end of the text or a colon with a port may follow the bracket: "[::1]80" and
    // "[::1]:" both fail.
    if (close[1] != '\0' && (close[1] != ':' || !parse_port(close + 2, &port))) return false;
    if (!parse_host(host, 6, &a)) return false;
  } else if (strchr(text, ':') != strrchr(text, ':')) {
    // Two colons or more: an IPv6 address without brackets, hence without a port.
    if (!parse_host(text, 6, &a)) return false;
  } else {
    const char *colon = strchr(text, ':');
    size_t host_len = colon ? (size_t)(colon - text) : len;
    memcpy(host, text, host_len);
    host[host_len] = '\0';
    if (colon && !parse_port(colon + 1, &port)) return false;
    if (!parse_host(host, 4, &a)) return false;
  }
  a.port = port;
  *out = a;
  return true;
}

bool net_addr_is_loopback(const NetAddr &a) {
  // For IPv4 the whole 127 block counts, for IPv6 the single address ::1.
  if (a.family == 4) return a.bytes[0] == 127;
  if (a.family != 6) return false;
  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(a.bytes, kLoopback6, 16) == 0;
}

bool net_addr_is_link_local(const NetAddr &a) {
  if (a.family == 4) return a.bytes[0] == 169 && a.bytes[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: the range
  // fe80::/10.
  return a.family == 6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

bool net_addr_is_any(const NetAddr &a) {
  static const uint8_t kZero[16] = {0};
  // The family test comes first because an empty NetAddr{} is all zero too, yet is no wildcard
  // address.
  return address_length(a.family) && memcmp(a.bytes, kZero, 16) == 0;
}

// No length is passed, so the caller must supply a complete structure for the family it names.
// Other families give false and leave *out alone.
bool net_addr_from_sockaddr(const void *sockaddr, NetAddr *out) {
  const struct sockaddr *sa = static_cast<const struct sockaddr *>(sockaddr);
  NetAddr a{};
  if (sa->sa_family == AF_INET) {
    struct sockaddr_in in;
    // Copying into a local avoids relying on the alignment of the caller's buffer.
    memcpy(&in, sockaddr, sizeof in);
    a.family = 4;
    memcpy(a.bytes, &in.sin_addr, 4);
    a.port = ntohs(in.sin_port);
  } else if (sa->sa_family == AF_INET6) {
    struct sockaddr_in6 in6;
    memcpy(&in6, sockaddr, sizeof in6);
    a.family = 6;
    memcpy(a.bytes, &in6.sin6_addr, 16);
    a.port = ntohs(in6.sin6_port);
  } else {
    return false;
  }
  *out = a;
  return true;
}

// Returns the size of the structure written, or 0 with storage untouched when the family is
// unknown or capacity is too small.
unsigned net_addr_to_sockaddr(const NetAddr &a, void *storage, unsigned capacity) {
  if (a.family == 4 && capacity >= sizeof(struct sockaddr_in)) {
    struct sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = htons(a.port);
    memcpy(&in.sin_addr, a.bytes, 4);
    memcpy(storage, &in, sizeof in);
    return sizeof in;
  }
  if (a.family == 6 && capacity >= sizeof(struct sockaddr_in6)) {
    struct sockaddr_in6 in6;
    // Clearing first leaves the flow information and scope id at zero, since only address and port
    // are filled in.
    memset(&in6, 0, sizeof in6);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(a.port);
    memcpy(&in6.sin6_addr, a.bytes, 16);
    memcpy(storage, &in6, sizeof in6);
    return sizeof in6;
  }
  return 0;
}
