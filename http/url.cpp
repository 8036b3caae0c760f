// URL parsing, percent-coding, hex and RFC 1123 date helpers, and the method-name table.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "http/http_internal.h"
#include "platform/logfile.h"
#include "platform/peer_text.h"
#include "platform/text_builder.h"
#include "platform/vesk_compat.h"

namespace {

const char *const _methods[] = {"GET", "PUT", "POST", "DELETE", "HEAD", "CONNECT", "OPTIONS"};
const char *const _days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const _months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 29 characters for four-digit years plus room for wider years and the terminator.
char inettime[40];

struct SchemePrefix {
  const char *text;
  HttpScheme scheme;
  int port;
};
// Longer prefixes first so "https://" is not taken for "http".
const SchemePrefix _schemes[] = {
    {"https://", HTTP_SCHEME_HTTPS, 443},
    {"wss://", HTTP_SCHEME_WSS, 443},
    {"http://", HTTP_SCHEME_HTTP, 80},
    {"ws://", HTTP_SCHEME_WS, 80},
};

// The RFC 1123 form of t into dst (cap bytes); false when t has no calendar date or it is cut.
bool format_inet_time(int64_t t, char *dst, size_t cap) {
  struct tm tm;
  TextBuilder tb;
  text_builder_init(&tb, dst, cap);
  if (!lurtc_vesk_gmtime_r(&t, &tm)) return false;
  text_builder_appendf(&tb, "%s, %02d %s %d %02d:%02d:%02d GMT", _days[tm.tm_wday % 7], tm.tm_mday,
                       _months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return !text_builder_cut(&tb);
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Copies n characters into a buffer of size bytes when they fit with the terminator.
bool copy_part(char *dst, int size, const char *src, size_t n) {
  if (!dst) return true;
  if (size <= 0 || n >= static_cast<size_t>(size)) return false;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return true;
}

// The authority runs from after the scheme to the first "/", "?" or "#" (RFC 3986). Its
// userinfo is "user:password" before the LAST "@", as browsers and curl read it, so an "@" in
// the password cannot move the request to another host. An "@" without a ":" before it is not
// taken as credentials. *after receives the start of the host.
bool take_credentials(const char *authority, const char *authority_end, char *user, int user_size,
                      char *password, int password_size, const char **after) {
  *after = authority;
  const char *at = nullptr;
  for (const char *c = authority; c < authority_end; ++c)
    if (*c == '@') at = c;
  if (!at) return true;
  const char *colon = static_cast<const char *>(memchr(authority, ':', static_cast<size_t>(at - authority)));
  if (!colon) return true;
  if (!copy_part(user, user_size, authority, static_cast<size_t>(colon - authority))) return false;
  if (!copy_part(password, password_size, colon + 1, static_cast<size_t>(at - colon - 1))) return false;
  *after = at + 1;
  return true;
}

// A port is 1 to 65535 written in decimal digits only; anything else is refused rather than
// read as far as it goes (":80abc", ":4294967376" and ":0" never become a port).
bool parse_port(const char *digits, const char *end, int *port) {
  if (digits == end || end - digits > 5) return false;
  int v = 0;
  for (const char *c = digits; c < end; ++c) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + (*c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

}  // namespace

extern "C" {

int http_parse_url(const char *url, HttpScheme *scheme, char *user, int user_size, char *password,
                   int password_size, char *host, int host_size, int *port, const char **path) {
  if (!url) return 0;
  // A control byte would land inside the request head (a CR LF could add header lines or a
  // second request), so such a URL is refused; it is not echoed into the log for the same reason.
  for (const char *c = url; *c; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) {
      Logf(1, "luRTC", "%s control character in URL\n", "http_parse_url");
      return 0;
    }
  }
  const SchemePrefix *found = nullptr;
  for (const SchemePrefix &s : _schemes) {
    if (strncmp(url, s.text, strlen(s.text)) == 0) {
      found = &s;
      break;
    }
  }
  if (!found) {
    char shown[512];  // the URL's userinfo never reaches the log
    Logf(1, "luRTC", "%s Unsupported scheme: %s\n", "http_parse_url",
         peer_text(http_util_mask_url(url, shown, sizeof shown)).text);
    return 0;
  }
  if (scheme) *scheme = found->scheme;
  if (port) *port = found->port;
  const char *p = url + strlen(found->text);
  if (*p == '\0') return 0;
  if (user && user_size > 0) user[0] = '\0';
  if (password && password_size > 0) password[0] = '\0';
  const char *authority_end = p + strcspn(p, "/?#");
  if (!take_credentials(p, authority_end, user, user_size, password, password_size, &p)) return 0;

  // Bracketed (IPv6 literal) hosts are not supported: refused rather than misread.
  const char *host_end = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(authority_end - p)));
  if (!host_end) host_end = authority_end;
  if (memchr(p, '[', static_cast<size_t>(authority_end - p)) || memchr(p, ']', static_cast<size_t>(authority_end - p)))
    return 0;
  if (host) {
    if (host_size <= 0 || host_end - p > host_size - 1) return 0;
    memcpy(host, p, static_cast<size_t>(host_end - p));
    host[host_end - p] = '\0';
  }
  if (host_end < authority_end) {
    int value = 0;
    if (!parse_port(host_end + 1, authority_end, &value)) return 0;
    if (port) *port = value;
  }
  if (path) *path = authority_end;
  return 1;
}

char *http_util_urlencode(const char *src, char *dst, int size) {
  if (!dst || size < 1) return dst;
  int n = 0;
  for (const unsigned char *s = reinterpret_cast<const unsigned char *>(src); s && *s; ++s) {
    if (is_unreserved(*s)) {
      if (n >= size - 1) break;
      dst[n++] = static_cast<char>(*s);
    } else {
      if (n >= size - 3) break;
      snprintf(dst + n, 4, "%%%02X", *s);
      n += 3;
    }
  }
  dst[n] = '\0';
  return dst;
}

int http_util_urldecode(const char *src, char *dst, int size) {
  if (!dst || size < 1) return 0;
  int n = 0;
  while (src && *src && n < size - 1) {
    int hi, lo;
    if (src[0] == '%' && (hi = hex_value(src[1])) >= 0 && (lo = hex_value(src[2])) >= 0) {
      dst[n++] = static_cast<char>(hi << 4 | lo);
      src += 3;
    } else {
      dst[n++] = *src++;
    }
  }
  dst[n] = '\0';
  return n;
}

int _is_rfc3986_reserved_char(int c) {
  return c != '\0' && strchr(":/?#[]@!$&'()*+,;=", c) != nullptr ? 1 : 0;
}

char *http_util_bin2hex(const uint8_t *bytes, int count, char *dst, int upper) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  int n = 0;
  for (int i = 0; i < count; ++i) {
    dst[n++] = digits[bytes[i] >> 4];
    dst[n++] = digits[bytes[i] & 15];
  }
  dst[n] = '\0';
  return dst;
}

int http_util_hex2bin(const char *hex, int nchars, uint8_t *dst, int dst_size) {
  int written = 0;
  int pending = -1;  // a lone high nibble waiting for its partner
  for (int i = 0; i < nchars && written < dst_size; ++i) {
    int v = hex_value(static_cast<unsigned char>(hex[i]));
    if (v >= 0) {
      if (pending < 0) {
        pending = v;
      } else {
        dst[written++] = static_cast<uint8_t>(pending << 4 | v);
        pending = -1;
      }
    } else if (pending >= 0) {
      dst[written++] = static_cast<uint8_t>(pending);
      pending = -1;
    }
  }
  return written;
}

int http_util_time2inetp_r(int64_t t, char *dst) {
  const size_t kDateCap = 30;  // the documented size of dst
  if (!format_inet_time(t, dst, kDateCap)) dst[0] = '\0';
  return static_cast<int>(strlen(dst));
}

const char *http_util_time2inetp(uint32_t t) {
  if (!format_inet_time(t, inettime, sizeof inettime)) inettime[0] = '\0';
  return inettime;
}

int http_util_inetp2tm(char *text, struct tm *tm) {
  if (!text || !tm) return 0;
  tm->tm_wday = 0;
  char *p = text;
  char *comma = strchr(text, ',');
  if (comma) {
    *comma = '\0';
    tm->tm_wday = -1;
    for (int i = 0; i < 7; ++i)
      if (strcmp(text, _days[i]) == 0) tm->tm_wday = i;
    if (tm->tm_wday < 0) return 0;
    p = comma + 1;
  }
  char month[12];
  if (sscanf(p, "%d %11s %d %d:%d:%d", &tm->tm_mday, month, &tm->tm_year, &tm->tm_hour,
             &tm->tm_min, &tm->tm_sec) != 6)
    return 0;
  tm->tm_mon = -1;
  for (int i = 0; i < 12; ++i)
    if (strcmp(month, _months[i]) == 0) tm->tm_mon = i;
  return tm->tm_mon < 0 ? 0 : 1;
}

const char *http_method_name(HttpMethod method) {
  return method < sizeof _methods / sizeof _methods[0] ? _methods[method] : "";
}

char *http_util_mask_url(const char *url, char *dst, int size) {
  if (size <= 0) return dst;
  if (!url) url = "";
  const char *scheme_end = strstr(url, "://");
  const char *authority = scheme_end ? scheme_end + 3 : url;
  size_t authority_len = strcspn(authority, "/?#");
  const char *at = nullptr;
  for (const char *p = authority; p < authority + authority_len; ++p)
    if (*p == '@') at = p;
  // The mask is for log lines, where a cut URL is acceptable: the builder cuts it whole.
  TextBuilder tb;
  text_builder_init(&tb, dst, static_cast<size_t>(size));
  if (!at) {
    text_builder_append(&tb, url);
  } else {
    text_builder_append_n(&tb, url, static_cast<size_t>(authority - url));
    text_builder_append(&tb, "***");
    text_builder_append(&tb, at);
  }
  return dst;
}

}  // extern "C"
