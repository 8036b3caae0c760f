// URL parsing, percent-coding, hex, dates, method names and error texts.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "http/http_internal.h"
#include "tests/support/log_capture.h"

namespace {

struct UrlCase {
  const char *url;
  int ok;
  HttpScheme scheme;
  const char *user;
  const char *password;
  const char *host;
  int port;
  const char *path;
};

TEST(HttpUrl, ParsesTheParts) {
  const UrlCase cases[] = {
      {"https://example:8443/a?b=1", 1, 1, "", "", "example", 8443, "/a?b=1"},
      {"ws://h", 1, 2, "", "", "h", 80, ""},
      {"wss://h/x", 1, 3, "", "", "h", 443, "/x"},
      {"http://u:p@h/x", 1, 0, "u", "p", "h", 80, "/x"},
      {"http://u:p@h", 1, 0, "u", "p", "h", 80, ""},      // the authority ends with the text
      {"http://user@h/x", 1, 0, "", "", "user@h", 80, "/x"},  // "@" without ":" is no credentials
      {"https://h:99/p:q@r", 1, 1, "", "", "h", 99, "/p:q@r"},
      {"http://", 0, 0, "", "", "", 0, ""},
      // userinfo ends at the LAST "@" of the authority: the host is the one after it
      {"http://a:b@127.0.0.1:1@127.0.0.2:9/", 1, 0, "a", "b@127.0.0.1:1", "127.0.0.2", 9, "/"},
      // the host ends at "/", "?" or "#"
      {"http://host?q=1", 1, 0, "", "", "host", 80, "?q=1"},
      {"http://host:8080#top", 1, 0, "", "", "host", 8080, "#top"},
      {"http://u:p@h?who=x@y", 1, 0, "u", "p", "h", 80, "?who=x@y"},
      // ports: decimal 1..65535 and nothing else
      {"http://h:65535/", 1, 0, "", "", "h", 65535, "/"},
      {"http://h:1", 1, 0, "", "", "h", 1, ""},
      {"http://h:4294967376/", 0, 0, "", "", "", 0, ""},
      {"http://h:80abc/", 0, 0, "", "", "", 0, ""},
      {"http://h:0/", 0, 0, "", "", "", 0, ""},
      {"http://h:65536/", 0, 0, "", "", "", 0, ""},
      {"http://h:-80/", 0, 0, "", "", "", 0, ""},
      {"http://h:/", 0, 0, "", "", "", 0, ""},
      {"http://h:000080/", 0, 0, "", "", "", 0, ""},
      // bracketed (IPv6) hosts are not supported
      {"http://[::1]:80/", 0, 0, "", "", "", 0, ""},
      {"https://[fe80::1]/", 0, 0, "", "", "", 0, ""},
  };
  for (const UrlCase &c : cases) {
    HttpScheme scheme = -1;
    char user[16] = "x", password[16] = "x", host[96] = "";
    int port = -1;
    const char *path = nullptr;
    int ok = http_parse_url(c.url, &scheme, user, sizeof user, password, sizeof password, host,
                            sizeof host, &port, &path);
    ASSERT_EQ(ok, c.ok) << c.url;
    if (!ok) continue;
    EXPECT_EQ(scheme, c.scheme) << c.url;
    EXPECT_STREQ(user, c.user) << c.url;
    EXPECT_STREQ(password, c.password) << c.url;
    EXPECT_STREQ(host, c.host) << c.url;
    if (c.port) {
      EXPECT_EQ(port, c.port) << c.url;
    }
    EXPECT_STREQ(path, c.path) << c.url;
  }
}

TEST(HttpUrl, RejectsUnsupportedSchemesWithALogLine) {
  for (const char *url : {"HTTPS://h/", "ftp://h/"}) {
    LogCapture log;
    EXPECT_EQ(http_parse_url(url, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(log.contains(std::string("http_parse_url Unsupported scheme: ") + url)) << log.text();
  }
  // The password of a refused URL never reaches the log.
  LogCapture log;
  EXPECT_EQ(http_parse_url("ftp://alice:PASSWORD@h/", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(log.contains("http_parse_url Unsupported scheme: ftp://***@h/")) << log.text();
  EXPECT_FALSE(log.contains("PASSWORD")) << log.text();
  EXPECT_EQ(http_parse_url(nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), 0);
}

TEST(HttpUrl, RefusesControlCharacters) {
  for (const char *url : {"http://127.0.0.1/a\r\nX-Injected: yes", "http://127.0.0.1\n/", "http://h/\x7f", "http://h/\t"}) {
    EXPECT_EQ(http_parse_url(url, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), 0) << url;
  }
  // The whole-exchange calls report it as a bad URL before connecting anywhere.
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp;
  EXPECT_EQ(http_get(&conn, "http://127.0.0.1:1/a\r\nX-Injected: yes", nullptr, 1000, &resp), HTTP_E_URL);
}

TEST(HttpUrl, BoundsHostAndCredentials) {
  char host[96];
  std::string fits = "http://" + std::string(95, 'h') + "/";
  std::string too_long = "http://" + std::string(96, 'h') + "/";
  EXPECT_EQ(http_parse_url(fits.c_str(), nullptr, nullptr, 0, nullptr, 0, host, sizeof host, nullptr, nullptr), 1);
  EXPECT_EQ(strlen(host), 95u);
  EXPECT_EQ(http_parse_url(too_long.c_str(), nullptr, nullptr, 0, nullptr, 0, host, sizeof host, nullptr, nullptr), 0);
  char user[4], password[4];
  EXPECT_EQ(http_parse_url("http://abc:def@h/", nullptr, user, sizeof user, password, sizeof password,
                           host, sizeof host, nullptr, nullptr), 1);
  EXPECT_EQ(http_parse_url("http://abcd:e@h/", nullptr, user, sizeof user, password, sizeof password,
                           host, sizeof host, nullptr, nullptr), 0);
  // Path-only mode still reports the port, and refuses what host mode refuses.
  int port = 0;
  const char *path = nullptr;
  EXPECT_EQ(http_parse_url("https://h:7/v1/x", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &port, &path), 1);
  EXPECT_EQ(port, 7);
  EXPECT_STREQ(path, "/v1/x");
  EXPECT_EQ(http_parse_url("https://h:7x/v1/x", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &port, &path), 0);
  EXPECT_EQ(http_parse_url("https://[::1]/v1/x", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &port, &path), 0);
}

TEST(HttpUrl, PercentCoding) {
  char out[64];
  EXPECT_STREQ(http_util_urlencode("a b~", out, sizeof out), "a%20b~");
  EXPECT_STREQ(http_util_urlencode("\xC3\xA9", out, sizeof out), "%C3%A9");
  EXPECT_STREQ(http_util_urlencode("a b", out, 4), "a");
  EXPECT_STREQ(http_util_urlencode("abc", out, 3), "ab");
  EXPECT_EQ(http_util_urldecode("a%20b+%zz%4", out, sizeof out), 9);
  EXPECT_STREQ(out, "a b+%zz%4");
  EXPECT_EQ(http_util_urldecode("abcdef", out, 4), 3);
  EXPECT_STREQ(out, "abc");
  const char reserved[] = ":/?#[]@!$&'()*+,;=";
  for (int c = 1; c < 256; ++c)
    EXPECT_EQ(_is_rfc3986_reserved_char(c), strchr(reserved, c) ? 1 : 0) << c;
  EXPECT_EQ(_is_rfc3986_reserved_char(0), 0);
}

TEST(HttpUrl, Hex) {
  const uint8_t bytes[] = {0x00, 0x4a, 0xff};
  char hex[7];
  EXPECT_STREQ(http_util_bin2hex(bytes, 3, hex, 1), "004AFF");
  EXPECT_STREQ(http_util_bin2hex(bytes, 3, hex, 0), "004aff");
  EXPECT_STREQ(http_util_bin2hex(bytes, 0, hex, 0), "");
  struct {
    const char *text;
    int size;
    std::string expect;
  } cases[] = {
      {"4a", 1, "\x4a"}, {"4:a", 4, std::string(1, '\x04')}, {"4a5b", 1, "\x4a"},
      {"4A:5b c-", 8, std::string("\x4a\x5b\x0c", 3)}, {"4A:5b-c", 8, "\x4a\x5b"}, {"zz", 4, ""},
  };
  for (auto &c : cases) {
    uint8_t out[8];
    int n = http_util_hex2bin(c.text, static_cast<int>(strlen(c.text)), out, c.size);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n)), c.expect) << c.text;
  }
}

TEST(HttpUrl, Rfc1123Dates) {
  char date[30];
  EXPECT_EQ(http_util_time2inetp_r(784111777, date), 29);
  EXPECT_STREQ(date, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_STREQ(http_util_time2inetp(0), "Thu, 01 Jan 1970 00:00:00 GMT");

  struct tm tm;
  char text[] = "Sun, 06 Nov 1994 08:49:37 GMT";
  ASSERT_EQ(http_util_inetp2tm(text, &tm), 1);
  EXPECT_EQ(tm.tm_wday, 0);
  EXPECT_EQ(tm.tm_mday, 6);
  EXPECT_EQ(tm.tm_mon, 10);
  EXPECT_EQ(tm.tm_year, 1994);
  EXPECT_EQ(tm.tm_hour, 8);
  EXPECT_EQ(tm.tm_min, 49);
  EXPECT_EQ(tm.tm_sec, 37);
  char no_day[] = "06 Nov 1994 08:49:37";
  EXPECT_EQ(http_util_inetp2tm(no_day, &tm), 1);
  char bad_day[] = "Sunday, 06 Nov 1994 08:49:37 GMT";
  EXPECT_EQ(http_util_inetp2tm(bad_day, &tm), 0);
  EXPECT_EQ(tm.tm_wday, -1);
  char bad_month[] = "Sun, 06 nov 1994 08:49:37 GMT";
  EXPECT_EQ(http_util_inetp2tm(bad_month, &tm), 0);
  EXPECT_EQ(tm.tm_mon, -1);
}

TEST(HttpUrl, MethodNamesAndErrorTexts) {
  const char *names[] = {"GET", "PUT", "POST", "DELETE", "HEAD", "CONNECT", "OPTIONS", ""};
  for (unsigned i = 0; i < 8; ++i) EXPECT_STREQ(http_method_name(i), names[i]);
  EXPECT_STREQ(http_method_name(1000), "");

  struct {
    int code;
    const char *text;
  } texts[] = {
      {0, "Unknown error"},       {1, "Unknown error"},        {-1, "Unknown error"},
      {-2, "Timeouted"},          {-3, "Socket error"},        {-4, "Peer clsosed"},
      {-5, "Can not resolve host"}, {-6, "Connect failed"},    {-7, "SSL error"},
      {-8, "Generic error"},      {-9, "Websocket handshake failure"}, {-10, "Invalid handle"},
      {-11, "Server is down"},    {-12, "Unknown error"},      {-13, "Unknown error"},
      {-14, "Unknown error"},     {-100, "Unknown error"},     {-101, "Error header"},
      {-102, "Invalid url"},      {-103, "Cannot create file"}, {-104, "Cannot open file"},
      {-105, "Unknown error"},
  };
  for (auto &t : texts) EXPECT_STREQ(http_errstr(t.code), t.text) << t.code;
}

TEST(HttpUrl, MaskUrlHidesUserinfoUpToTheLastAt) {
  struct {
    const char *url;
    const char *masked;
  } cases[] = {
      {"http://alice:PASSWORD@host/p?q=1", "http://***@host/p?q=1"},
      {"https://a:b@127.0.0.1:1@127.0.0.2:9/", "https://***@127.0.0.2:9/"},
      {"http://host/path@with-at", "http://host/path@with-at"},
      {"http://host?who=a@b", "http://host?who=a@b"},
      {"user:secret@host:8080", "***@host:8080"},
      {"http://host:80/", "http://host:80/"},
      {"", ""},
  };
  for (auto &c : cases) {
    char out[128] = "marker";
    EXPECT_STREQ(http_util_mask_url(c.url, out, sizeof out), c.masked) << c.url;
  }
  char small[12];
  http_util_mask_url("http://u:SECRETSECRET@h/", small, sizeof small);
  EXPECT_STREQ(small, "http://***@");
  EXPECT_EQ(strstr(small, "SECRET"), nullptr);
}

}  // namespace
