// The signed request of the RTC service: standard headers, the ZUVadI2 signature, the exchange
// and the JSON envelope {"code", "data", "message"}.
#include <cjson/cJSON.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "platform/crypto_wrapper.h"
#include "platform/logfile.h"
#include "platform/my_base64.h"
#include "platform/peer_text.h"
#include "platform/text_builder.h"
#include "rtc/luRTC_config.h"
#include "rtc/svc.h"

using namespace lurtc;

namespace {
// Covers the fixed text: the header names, their constant values and the signature line. The parts
// whose length varies are added to it in build_header_block.
constexpr int kHeaderBlockBase = 512;
// This value and the next one equal LURTC_E_LACK_OF_RESOURCE and LURTC_E_UNEXPECTED_RESPONSE of
// the public header, so they can be returned to callers unchanged.
constexpr int kResultNoMemory = -40010;
constexpr int kResultUnexpected = -40015;

// Optional texts such as app_id may be null; they count as empty here, so lengths can be summed
// without a test at each use.
size_t length_or_zero(const char *s) { return s ? strlen(s) : 0; }

// A digest of 32 bytes gives 64 hex digits, and the terminator makes 65. The result is a
// std::string, so it does not depend on the local buffers after the return.
std::string sha256_hex(const char *data, size_t length) {
  uint8_t digest[32];
  sha256_md(reinterpret_cast<const uint8_t *>(data), static_cast<int>(length), digest);
  char hex[65];
  return http_util_bin2hex(digest, sizeof digest, hex, 0);
}

// Canonical path LF sorted query LF body digest. Query pieces are kept as they appear.
std::string string_to_sign(const char *url, const char *body) {
  const char *path = "";
  // A URL that cannot be parsed is signed with an empty path; the text then starts with two line
  // feeds and ends with the body digest.
  if (!http_parse_url(url, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &path) || !path) path = "";
  std::string full(path);
  std::string canonical = full;
  std::string query;
  size_t q = full.find('?');
  // Example: "/v1/a?b=2&&a=1" gives the canonical path "/v1/a" and the query "a=1&b=2". The empty
  // piece between the two ampersands is dropped.
  if (q != std::string::npos) {
    canonical = full.substr(0, q);
    std::vector<std::string> pieces;
    size_t start = q + 1;
    // The last piece sets amp to full.size(), so start becomes size() + 1 and the loop ends. A
    // trailing "&" gives start == size(), one more pass and no piece.
    while (start <= full.size()) {
      size_t amp = full.find('&', start);
      if (amp == std::string::npos) amp = full.size();
      if (amp > start) pieces.push_back(full.substr(start, amp - start));
      start = amp + 1;
    }
    // Whole "name=value" pieces are compared byte by byte, not names alone: "a1=x" sorts before
    // "a=x" because '1' is below '='. The signature depends on this order.
    std::sort(pieces.begin(), pieces.end(),
              [](const std::string &a, const std::string &b) { return strcmp(a.c_str(), b.c_str()) < 0; });
    for (size_t i = 0; i < pieces.size(); ++i) query += (i ? "&" : "") + pieces[i];
  }
  // A null body is hashed as zero bytes, and a missing query still leaves its empty line, so the
  // text has two line feeds in every case.
  return canonical + "\n" + query + "\n" + sha256_hex(body ? body : "", length_or_zero(body));
}

// Builds the standard header block (the caller frees it) or returns an error code.
int build_header_block(const char *extra_headers, char **out_block, size_t *out_capacity, int *out_used) {
  // The signature line and the caller's lines are appended later by choose_headers, so local_id
  // and extra_headers are already counted here; the block is not enlarged afterwards.
  const size_t capacity = kHeaderBlockBase + length_or_zero(extra_headers) + strlen(kVersion) +
                          length_or_zero(_cfg.app_id) + length_or_zero(_cfg.client_id) + strlen(_uk.local_id);
  if (capacity > static_cast<size_t>(kSvcHeaderBlockMax)) return HTTP_E_HEADER;
  char *block = static_cast<char *>(My_malloc(capacity));
  if (!block) return kResultNoMemory;
  int used = 0;
  // Each later append runs only while rc is 0, so the first failure is the one reported.
  int rc = _svc_header_append(block, capacity, &used, "Content-Type:application/json;charset=UTF-8\r\n");
  if (rc == 0) rc = _svc_header_append(block, capacity, &used, "X-Vo-Platform: vesk\r\n");
  if (rc == 0) rc = _svc_header_append(block, capacity, &used, "X-Vo-Sdk-Version: %s\r\n", kVersion);
  if (rc == 0 && _cfg.app_id) rc = _svc_header_append(block, capacity, &used, "X-Vo-App-Id: %s\r\n", _cfg.app_id);
  if (rc == 0 && _cfg.client_id) {
    rc = _svc_header_append(block, capacity, &used, "X-Vo-Client-Id: %s\r\n", _cfg.client_id);
  }
  // On failure the block is released here and the out parameters stay untouched, so the caller has
  // nothing to free.
  if (rc != 0) {
    My_free(block);
    return rc;
  }
  *out_block = block;
  *out_capacity = capacity;
  *out_used = used;
  return 0;
}

// Chooses the header text actually sent: *headers points either into the block or at extra.
int choose_headers(const char *url, const char *extra, const char *body, char *block, size_t capacity, int used,
                   const char **headers) {
  // There are three outcomes. Without a caller signature but with a key, the block gets our
  // signature and then the extra lines. Otherwise a request with a body sends the block plus the
  // extra lines, and one without a body sends only the extra lines.
  const bool caller_signed = extra && strstr(extra, "X-Vo-Signature");
  const bool has_key = _uk.secret_key[0] != '\0';
  if (!caller_signed && has_key) {
    char signature[64];
    signReq(url, body, signature);
    if (_svc_header_append(block, capacity, &used, "X-Vo-Signature: ZUVadI2 %s.%s\r\n", _uk.local_id, signature) != 0) {
      return HTTP_E_HEADER;
    }
  } else if (!body) {
    *headers = extra;  // a GET without our signature carries only the caller's lines
    return 0;
  }
  // The caller's text goes through "%s" so that a percent sign in it is not read as a format. The
  // count in used is a local copy; the sender gets the block as terminated text.
  if (extra && _svc_header_append(block, capacity, &used, "%s", extra) != 0) return HTTP_E_HEADER;
  *headers = block;
  return 0;
}

// Returns 0 or 1 on success, kResultUnexpected for a malformed envelope, or the envelope's own
// code when it is neither 200 nor 0.
int parse_envelope(const char *url, const HttpResponse &resp, cJSON **out_data) {
  if (!resp.body || resp.body_len <= 0) {
    Logf(1, kLogTag, "%s request to %s: With Empty Response\n", "_parseContent", svc_shown_url(url).c_str());
    return kResultUnexpected;
  }
  cJSON *doc = cJSON_ParseWithLength(resp.body, static_cast<size_t>(resp.body_len));
  if (!doc || !cJSON_IsObject(doc)) {
    Logf(1, kLogTag, "%s request to %s: %s\n", "_parseContent", svc_shown_url(url).c_str(),
         peer_text_n(resp.body, static_cast<size_t>(resp.body_len)).text);
    // Also reached when parsing failed and doc is null, which cJSON_Delete accepts.
    cJSON_Delete(doc);
    return kResultUnexpected;
  }
  const cJSON *code_item = cJSON_GetObjectItemCaseSensitive(doc, "code");
  if (!code_item) {
    cJSON_Delete(doc);
    return kResultUnexpected;
  }
  // A code that is not a number reads as 0.
  const int code = cJSON_IsNumber(code_item) ? code_item->valueint : 0;
  if (code != 200 && code != 0) {
    const cJSON *message = cJSON_GetObjectItemCaseSensitive(doc, "message");
    Logf(1, kLogTag, "%s request to %s: %d(%s)\n", "_parseContent", svc_shown_url(url).c_str(), code,
         cJSON_IsString(message) ? peer_text(message->valuestring).text : "unknown error");
    cJSON_Delete(doc);
    return code;
  }
  // The item is detached before the document is deleted, otherwise it would be freed along with
  // it. From here it has its own lifetime and passes to the caller, or is deleted when out_data is
  // null.
  cJSON *data = cJSON_DetachItemFromObjectCaseSensitive(doc, "data");
  cJSON_Delete(doc);
  // An explicit JSON null is treated like a missing "data", so the caller has one empty case to
  // test.
  if (data && cJSON_IsNull(data)) {
    cJSON_Delete(data);
    data = nullptr;
  }
  if (out_data) {
    *out_data = data;
  } else {
    cJSON_Delete(data);
  }
  return resp.redirect ? 1 : 0;
}

// A transport error passes through as it is, and a status other than 200 becomes the result
// itself. Only the 200 path can fill out_data.
int handle_response(const char *url, int rc, const HttpResponse &resp, cJSON **out_data) {
  if (rc != 0) return rc;
  if (resp.status == 200) return parse_envelope(url, resp, out_data);
  if (resp.status >= 300 && resp.status <= 399) {
    Logf(1, kLogTag, "%s request to %s, status %d, location: %s\n", "_svcReq_s_", svc_shown_url(url).c_str(),
         resp.status, svc_shown_url(resp.location).c_str());
    // The callback is handed the text owned by resp, which _svcReq_s_ cleans after this returns. A
    // callback that needs the location later must copy it.
    if (resp.location && _cbs && _cbs->on_event) {
      _cbs->on_event(LURTC_EVENT_REDIRECT, resp.location, static_cast<int>(strlen(resp.location)));
    }
    return resp.status;
  }
  Logf(1, kLogTag, "%s request to %s, status %d: %s\n", "_svcReq_s_", svc_shown_url(url).c_str(), resp.status,
       resp.body ? peer_text_n(resp.body, static_cast<size_t>(resp.body_len)).text : "");
  return resp.status;
}
}  // namespace

// Masking adds at most three characters ("@" becomes "***@"), so the copy is never cut.
std::string svc_shown_url(const char *url) {
  // Three extra characters for the mask and one for the terminator.
  std::string shown(length_or_zero(url) + 4, '\0');
  http_util_mask_url(url, &shown[0], static_cast<int>(shown.size()));
  shown.resize(strlen(shown.c_str()));
  // A URL may come from a server (a redirect's location): it is shown as peer text.
  return peer_text_n(shown.data(), shown.size()).text;
}

// Adds one formatted piece after the first *used bytes. The count moves only when the whole piece
// fits, so the block stays a terminated run of complete pieces even after a failure.
int _svc_header_append(char *block, size_t capacity, int *used, const char *format, ...) {
  if (!block || !used || *used < 0 || static_cast<size_t>(*used) >= capacity) return HTTP_E_HEADER;
  TextBuilder piece;
  text_builder_init(&piece, block + *used, capacity - static_cast<size_t>(*used));
  va_list args;
  va_start(args, format);
  text_builder_vappendf(&piece, format, args);
  va_end(args);
  if (text_builder_cut(&piece)) {
    block[*used] = '\0';  // a piece that does not fit whole is not kept
    return HTTP_E_HEADER;
  }
  *used += static_cast<int>(piece.len);
  return 0;
}

// Computes HMAC-SHA256 over string_to_sign, keyed with the configured secret, and writes it as
// unpadded URL-style base64. The 32 bytes encode to 44 characters with one "=", so out needs 44
// bytes: 43 characters and the terminator. If a step fails, out is the empty string.
char *signReq(const char *url, const char *body, char *out) {
  out[0] = '\0';
  const std::string text = string_to_sign(url, body);
  uint8_t mac[32];
  if (sha256_hmac(reinterpret_cast<const uint8_t *>(_uk.secret_key), static_cast<int>(strlen(_uk.secret_key)),
                  reinterpret_cast<const uint8_t *>(text.data()), static_cast<int>(text.size()), mac) != 0) {
    return out;
  }
  char encoded[64];
  if (lutil_b64_ntop(mac, sizeof mac, encoded, sizeof encoded) < 0) return out;
  int n = 0;
  // Copying stops at the padding and swaps the two characters that are special in URLs: "ab+/="
  // becomes "ab-_".
  for (const char *p = encoded; *p && *p != '='; ++p) out[n++] = *p == '+' ? '-' : (*p == '/' ? '_' : *p);
  out[n] = '\0';
  return out;
}

int _svcReq_s_(HttpConn *conn, int method, const char *url, const char *extra_headers, const char *body,
               cJSON **out_data) {
  // Cleared before anything can fail, so an error return does not leave the caller with a stale
  // pointer.
  if (out_data) *out_data = nullptr;
  char *block = nullptr;
  size_t capacity = 0;
  int used = 0;
  int rc = build_header_block(extra_headers, &block, &capacity, &used);
  if (rc != 0) return rc;
  const char *headers = nullptr;
  rc = choose_headers(url, extra_headers, body, block, capacity, used, &headers);
  if (rc != 0) {
    My_free(block);
    return rc;
  }
  HttpRequestOpts opts{};
  opts.extra_headers = headers;
  HttpResponse resp{};
  // The body decides the kind of request: without one a GET is sent and method is not used.
  if (body) {
    rc = do_http(conn, static_cast<HttpMethod>(method), url, &opts, body, static_cast<int>(strlen(body)), nullptr,
                 kSvcTimeoutMs, &resp);
  } else {
    rc = http_get(conn, url, &opts, kSvcTimeoutMs, &resp);
  }
  // The headers may point into the block, so it can be freed only once the exchange has returned.
  My_free(block);
  rc = handle_response(url, rc, resp, out_data);
  // handle_response reads the body and location from resp, so the cleanup has to follow it.
  HttpCleanResponse(&resp);
  return rc;
}

// Uses a connection for a single exchange. HTTP_POST takes effect only with a body; a null body
// turns the request into a GET in _svcReq_s_.
int svcReq_s(const char *url, const char *extra_headers, const char *body, cJSON **out_data) {
  HttpConn conn;
  HttpConnInit(&conn);
  int rc = _svcReq_s_(&conn, HTTP_POST, url, extra_headers, body, out_data);
  HttpConnClose(&conn);
  return rc;
}

int svcReq_j(const char *url, const char *extra_headers, const cJSON *body, cJSON **out_data) {
  char *text = nullptr;
  if (body) {
    text = cJSON_PrintUnformatted(body);
    if (!text) {
      Logf(1, kLogTag, "%s voJSON_Print: insufficient memory\n", "_svcReq_j_");
      // This return comes before _svcReq_s_ could clear the output, so it is cleared here.
      if (out_data) *out_data = nullptr;
      return -1;
    }
  }
  int rc = svcReq_s(url, extra_headers, text, out_data);
  // The text was allocated by cJSON's printer and has to go back through cJSON's own allocator.
  cJSON_free(text);
  return rc;
}
