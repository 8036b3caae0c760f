// The RTC service operations: device start, peer connect, signalling-token refresh, the WHIP
// negotiations and the generic pass-through.
#include <cjson/cJSON.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "platform/alloc.h"
#include "platform/logfile.h"
#include "platform/text_builder.h"
#include "rtc/luRTC_config.h"
#include "rtc/svc.h"

using namespace lurtc;

namespace {
constexpr int kResultInvalidParameter = -40003;
constexpr int kResultNoMemory = -40010;
constexpr int kResultUnexpected = -40015;
// With 32 hex digits and the terminator, this leaves 31 characters for the local id; with a longer
// one svc_make_nonce fails and no request body is built.
constexpr int kNonceSize = 64;
// Whole Authorization line of svc_connect, including CR LF and terminator.
constexpr int kConnectBearerSize = 640;

#if defined(__x86_64__) || defined(_M_X64)
#define LU_ARCH_CPU "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define LU_ARCH_CPU "arm64"
#elif defined(__arm__)
#define LU_ARCH_CPU "arm"
#else
// Targets not listed above, such as 32-bit x86, report this name.
#define LU_ARCH_CPU "unknown"
#endif
#if defined(_WIN32)
#define LU_OS_NAME "windows"
#elif defined(__APPLE__)
#define LU_OS_NAME "darwin"
#else
// Any platform other than Windows and Apple's reports itself as linux.
#define LU_OS_NAME "linux"
#endif
// The running platform as the service knows it, e.g. "linux_x86_64" and "linux".
constexpr char _arch_name[] = LU_OS_NAME "_" LU_ARCH_CPU;
constexpr char _os_name[] = LU_OS_NAME;

// base + path in url (kSvcUrlSize bytes); false when it does not fit whole.
bool make_url(char *url, const char *base, const char *path) {
  if (!base || !path) return false;
  TextBuilder tb;
  text_builder_init(&tb, url, kSvcUrlSize);
  text_builder_append(&tb, base);
  text_builder_append(&tb, path);
  // A URL of up to 255 characters passes; 256 would leave no room for the terminator. An empty
  // result is refused as well.
  return !text_builder_cut(&tb) && tb.len > 0;
}

// Member adders: false when the member could not be added (no memory, or a NULL text), so that a
// request never goes out with a member missing.
bool add_text(cJSON *body, const char *name, const char *value) {
  // The NULL test lets callers pass a failed allocation straight in, as svc_connect_whip_offer
  // does with its offer copy.
  return value && cJSON_AddStringToObject(body, name, value) != nullptr;
}

bool add_flag(cJSON *body, const char *name, bool on) {
  // Flags go out as the numbers 1 and 0, not as JSON true and false.
  return cJSON_AddNumberToObject(body, name, on ? 1 : 0) != nullptr;
}

bool add_text_array(cJSON *body, const char *name, const char *const *texts, int count) {
  cJSON *array = cJSON_CreateStringArray(texts, count);
  if (array && cJSON_AddItemToObject(body, name, array)) return true;
  // cJSON_Delete accepts NULL, so this also covers an array that could not be created.
  cJSON_Delete(array);  // not attached: still ours
  return false;
}

bool add_device_description(cJSON *body) {
  return add_text(body, "chip", _arch_name) && add_text(body, "os", _os_name);
}

bool add_nonce_and_ts(cJSON *body) {
  char nonce[kNonceSize];
  if (!svc_make_nonce(nonce, sizeof nonce) || !add_text(body, "nonce", nonce)) return false;
  // Room for any 64-bit value: at most 20 characters with the sign, plus the terminator.
  char ts[24];
  TextBuilder tb;
  text_builder_init(&tb, ts, sizeof ts);
  text_builder_appendf(&tb, "%" PRId64, static_cast<int64_t>(time(nullptr)));
  // An exact integer, never floating point.
  return !text_builder_cut(&tb) && cJSON_AddRawToObject(body, "ts", ts) != nullptr;
}

// A new request body filled by fill(body); NULL when memory ran short on the way.
template <typename Fill>
cJSON *make_body(Fill fill) {
  // The caller owns the finished body. A fill that returns false has its partial object deleted
  // here, so fill functions need no cleanup of their own.
  cJSON *body = cJSON_CreateObject();
  if (body && !fill(body)) {
    cJSON_Delete(body);
    body = nullptr;
  }
  return body;
}

// The && chain stops at the first member that cannot be added, and make_body then discards the
// whole body. An unset iccid is left out without counting as a failure.
bool fill_start_body(cJSON *body) {
  const char *const protocols[] = {"vowebrtc2"};
  return add_text(body, "local_id", _uk.local_id) && add_device_description(body) &&
         add_text(body, "network", _cfg.network_type == 1 ? "4g" : "wifi") && add_text(body, "sdkver", kVersion) &&
         add_text_array(body, "p2p_protocols", protocols, 1) &&
         add_flag(body, "wakeup", (_cfg.features & kFeatureWakeup) != 0) &&
         add_flag(body, "restricted_network", (_cfg.features & kFeatureRestrictedNetwork) != 0) &&
         (!_cfg.iccid[0] || add_text(body, "iccid", _cfg.iccid)) && add_nonce_and_ts(body);
}

// Sends body to base+path with the optional Bearer header of access_token.
int post_json(const char *base, const char *path, const char *access_token, cJSON *body, cJSON **data) {
  *data = nullptr;
  // body belongs to this function from here on: every exit below deletes it, so callers must not
  // touch it after the call.
  char url[kSvcUrlSize];
  if (!make_url(url, base, path)) {
    cJSON_Delete(body);
    return kResultInvalidParameter;
  }
  char *bearer = nullptr;
  // A NULL token means a request without Authorization. A token that cannot be put in a header
  // stops the request instead of sending it unauthenticated.
  if (access_token) {
    bearer = svc_bearer_header(access_token);
    if (!bearer) {
      cJSON_Delete(body);
      return HTTP_E_HEADER;
    }
  }
  int rc = svcReq_j(url, bearer, body, data);
  My_free(bearer);
  cJSON_Delete(body);
  return rc;
}

// The returned text lives inside obj, so it must be used or copied before obj is deleted.
const char *string_member(const cJSON *obj, const char *name) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Decodes the data's connect string into *inner.
int connect_str_of(const cJSON *data, cJSON **inner) {
  const char *text = string_member(data, "connect_str");
  // Data without a connect string is an error, unlike an answer with no data at all, which
  // post_for_inner lets through as 0.
  if (!text) return kResultUnexpected;
  return decrypt_connect_str(text, inner);
}

// Posts body and decodes the connect string of the answer's data into *inner, which stays NULL
// (with result 0) when the answer carried no data.
int post_for_inner(const char *base, const char *path, const char *access_token, cJSON *body, cJSON **inner) {
  *inner = nullptr;
  cJSON *data = nullptr;
  int rc = post_json(base, path, access_token, body, &data);
  // A redirect answer (result 1) leaves here too: its data is dropped and the 1 goes back to the
  // caller, since only svc_req follows redirects.
  if (rc != 0 || !data) {
    cJSON_Delete(data);
    return rc;
  }
  rc = connect_str_of(data, inner);
  cJSON_Delete(data);
  return rc;
}

// Runs on the thread that called svc_start, before that call returns. info is a local, so the
// callback must copy whatever it wants to keep. Missing or invalid wake-up data is silently
// ignored.
void report_wakeup_info(const cJSON *inner) {
  LuRtcWakeupInfo info;
  if (parse_wakeup_info(inner, &info) == 0 && _cbs && _cbs->on_wakeup_info) _cbs->on_wakeup_info(&info);
}
}  // namespace

int svc_start(const char *base, char *signal_addr, int addr_size, char *signal_token, int token_size, int *ttl) {
  // Cleared before anything can fail, so the buffers hold terminated strings on every exit.
  signal_addr[0] = '\0';
  signal_token[0] = '\0';
  if (ttl) *ttl = 0;
  cJSON *body = make_body(fill_start_body);
  if (!body) return kResultNoMemory;

  cJSON *inner = nullptr;
  int rc = post_for_inner(base, "/v1/start", nullptr, body, &inner);
  if (rc != 0) return rc;
  // Registration needs an address, so an answer without data is a failure here.
  if (!inner) return kResultUnexpected;
  rc = extract_vowebrtc2(inner, signal_addr, addr_size, signal_token, token_size, ttl);
  // Wake-up data is reported once the signalling address has been accepted. It is read from inner,
  // so this must come before the delete.
  if (rc == 0) report_wakeup_info(inner);
  cJSON_Delete(inner);
  return rc;
}

// Builds its own Authorization block instead of going through post_json, because an overlong token
// is cut here, whereas svc_bearer_header refuses it. The rest follows the usual path: post, take
// the connect string out of the data, decode it and extract the vowebrtc2 block.
int svc_connect(const char *base, const char *access_token, const char *peer_id, char *signal_addr, int addr_size,
                char *signal_token, int token_size, int *ttl) {
  signal_addr[0] = '\0';
  signal_token[0] = '\0';
  if (!peer_id) return kResultInvalidParameter;
  char url[kSvcUrlSize];
  // Checked before the body is built, so this exit has nothing to release.
  if (!make_url(url, base, "/v1/connect")) return kResultInvalidParameter;
  // The connect call's Bearer line lives in a fixed block: a longer token is cut there, but the
  // line keeps its CR LF so the request head stays well-formed.
  char bearer[kConnectBearerSize];
  // sizeof counts the literal's terminator, so 640 - 25 leaves 615 token characters, and 22 + 615
  // + 2 + 1 fills the block exactly.
  constexpr size_t kTokenRoom = sizeof bearer - sizeof "Authorization: Bearer \r\n";
  TextBuilder tb;
  text_builder_init(&tb, bearer, sizeof bearer);
  text_builder_append(&tb, "Authorization: Bearer ");
  // A NULL access token still sends the line, with nothing after "Bearer ".
  text_builder_append_n(&tb, access_token ? access_token : "", kTokenRoom);
  text_builder_append(&tb, "\r\n");
  cJSON *body = make_body([peer_id](cJSON *b) { return add_text(b, "peer_id", peer_id) && add_device_description(b); });
  if (!body) return kResultNoMemory;
  cJSON *data = nullptr;
  int rc = svcReq_j(url, bearer, body, &data);
  cJSON_Delete(body);
  // Success without data returns 0 with both buffers empty, so callers must look at signal_addr as
  // well as the result.
  if (rc != 0 || !data) {
    cJSON_Delete(data);
    return rc;
  }
  // The ttl beside the connect string is read first, because data is deleted before the inner
  // document is examined.
  const cJSON *outer_ttl = cJSON_GetObjectItemCaseSensitive(data, "ttl");
  int ttl_value = (cJSON_IsNumber(outer_ttl) && outer_ttl->valueint > 0) ? outer_ttl->valueint : 0;
  cJSON *inner = nullptr;
  rc = connect_str_of(data, &inner);
  cJSON_Delete(data);
  if (rc != 0) return rc;
  // The outer ttl wins. With 300 outside and 60 inside, NULL is passed and 300 stays; with none
  // outside, ttl_value is filled with the 60.
  rc = extract_vowebrtc2(inner, signal_addr, addr_size, signal_token, token_size, ttl_value > 0 ? nullptr : &ttl_value);
  cJSON_Delete(inner);
  // Stored only on success; on the other exits *ttl keeps the caller's value.
  if (rc == 0 && ttl) *ttl = ttl_value;
  return rc;
}

int svc_refresh_signal_token(const char *base, const char *old_token, char *new_token, int size, int *ttl) {
  new_token[0] = '\0';
  if (ttl) *ttl = 0;
  if (!old_token) return kResultInvalidParameter;
  cJSON *body =
      make_body([old_token](cJSON *b) { return add_text(b, "signal_token", old_token) && add_nonce_and_ts(b); });
  if (!body) return kResultNoMemory;
  cJSON *data = nullptr;
  int rc = post_json(base, "/v1/refresh-signal-token", nullptr, body, &data);
  // An answer without data returns 0 and leaves new_token empty, so 0 alone does not prove that a
  // new token arrived.
  if (rc != 0 || !data) {
    cJSON_Delete(data);
    return rc;
  }
  const char *token = string_member(data, "signal_token");
  // A token that does not fit is refused whole, since a shortened one would not be the token the
  // service issued. With size 64 the longest accepted has 63 characters.
  if (!token || !token[0] || strlen(token) >= static_cast<size_t>(size)) {
    cJSON_Delete(data);
    return kResultUnexpected;
  }
  copy_text(new_token, static_cast<size_t>(size), token);  // fits: its length was checked above
  const cJSON *t = cJSON_GetObjectItemCaseSensitive(data, "ttl");
  if (ttl && cJSON_IsNumber(t) && t->valueint > 0) *ttl = t->valueint;
  // token points into data, so the delete has to follow the copy.
  cJSON_Delete(data);
  return 0;
}

int svc_connect_whip(const char *base, const char *access_token, const char *peer_id, char **end_addr,
                     char **whip_token) {
  *end_addr = nullptr;
  *whip_token = nullptr;
  char url[kSvcUrlSize];
  // post_json builds the same URL again; doing it here as well reports a bad base before any body
  // is made.
  if (!make_url(url, base, "/v1/connect")) return kResultInvalidParameter;
  // post_json would take NULL as "no Authorization", so it is refused here with the code used for
  // a token that cannot be put in a header.
  if (!access_token) return HTTP_E_HEADER;
  if (!peer_id) return kResultInvalidParameter;
  cJSON *body = make_body([peer_id](cJSON *b) { return add_text(b, "peer_id", peer_id) && add_nonce_and_ts(b); });
  if (!body) return kResultNoMemory;
  cJSON *inner = nullptr;
  int rc = post_for_inner(base, "/v1/connect", access_token, body, &inner);
  // With rc 0 and no inner document both outputs stay NULL; exchange_offer turns that into a
  // server error because it has neither an answer nor an endpoint.
  if (rc != 0 || !inner) return rc;
  rc = extract_whip(inner, end_addr, whip_token);
  cJSON_Delete(inner);
  return rc;
}

int svc_connect_whip_offer(const char *base, const char *access_token, const char *peer_id, const char *offer_sdp,
                           int offer_length, char **answer_sdp, int *answer_length, char **end_addr,
                           char **whip_token) {
  // Tested before the outputs are cleared, as the output pointers themselves may be NULL; after
  // this exit they hold whatever the caller had in them.
  if (!base || !access_token || !peer_id || !offer_sdp || offer_length <= 0 || !answer_sdp || !answer_length ||
      !end_addr || !whip_token) {
    return kResultInvalidParameter;
  }
  *answer_sdp = nullptr;
  *answer_length = 0;
  *end_addr = nullptr;
  *whip_token = nullptr;
  // cJSON needs terminated text, while the offer is given by pointer and length, so a terminated
  // copy is made.
  char *offer = My_strndup(offer_sdp, static_cast<size_t>(offer_length));  // NULL (no memory) fails add_text
  cJSON *body = make_body([peer_id, offer](cJSON *b) {
    return add_text(b, "peer_id", peer_id) && add_device_description(b) && add_text(b, "offer_sdp", offer);
  });
  // The body holds its own copy of the offer by now, or does not exist, so this one can go on both
  // paths.
  My_free(offer);
  if (!body) return kResultNoMemory;
  cJSON *data = nullptr;
  int rc = post_json(base, "/v1/whipconnect", access_token, body, &data);
  if (rc != 0) {
    cJSON_Delete(data);
    return rc;
  }
  if (!data) return kResultUnexpected;
  const char *answer = string_member(data, "answer_sdp");
  // An answer in the data ends the exchange. A missing or empty one means the service names an
  // endpoint instead, and the connect string below supplies it.
  if (answer && answer[0]) {
    *answer_sdp = My_strdup(answer);
    *answer_length = *answer_sdp ? static_cast<int>(strlen(answer)) : 0;
    // answer points into data, so its copy and its length are taken before this delete.
    cJSON_Delete(data);
    return *answer_sdp ? 0 : kResultNoMemory;
  }
  cJSON *inner = nullptr;
  rc = connect_str_of(data, &inner);
  cJSON_Delete(data);
  if (rc != 0) return rc;
  // On success the caller gets an endpoint but no answer yet; exchange_offer then posts the offer
  // there with svc_whip_post_offer.
  rc = extract_whip(inner, end_addr, whip_token);
  cJSON_Delete(inner);
  return rc;
}

int svc_whip_post_offer(const char *end_addr, const char *whip_token, const char *offer_sdp, int offer_length,
                        char **answer_sdp, int *answer_length) {
  *answer_sdp = nullptr;
  *answer_length = 0;
  char *bearer = nullptr;
  // An empty token, as extract_whip returns when the service gave none, sends no Authorization
  // line.
  if (whip_token && whip_token[0]) {
    bearer = svc_bearer_header(whip_token);
    if (!bearer) return HTTP_E_HEADER;
  }
  HttpRequestOpts opts{};
  // The field holds the pointer as an integer; a string literal lives for the whole program, so it
  // stays valid during the post.
  opts.content_type = reinterpret_cast<uintptr_t>("application/sdp");
  opts.extra_headers = bearer;
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp{};
  int rc = http_post(&conn, end_addr, &opts, offer_sdp, offer_length, kSvcWhipTimeoutMs, &resp);
  HttpConnClose(&conn);
  // opts refers to this header, so it is freed only after http_post has returned.
  My_free(bearer);
  // rc 0 says that the HTTP exchange completed, not that the offer was accepted; the status
  // decides that.
  if (rc == 0) {
    if (resp.status != 201) {
      // The status itself becomes the result, so a 404 returns 404. A status of 0 is turned into
      // -1, as it would otherwise read as success.
      rc = resp.status != 0 ? resp.status : -1;
    } else if (!resp.body) {
      rc = 201;
    } else {
      // The reported length is preferred; without a positive one the body is measured as
      // terminated text.
      const int length = resp.body_len > 0 ? resp.body_len : static_cast<int>(strlen(resp.body));
      *answer_sdp = My_strndup(resp.body, static_cast<size_t>(length));
      *answer_length = *answer_sdp ? length : 0;
      rc = *answer_sdp ? 0 : kResultNoMemory;
    }
  }
  // Releases the response after the answer has been copied out of it, and on the failure paths
  // too.
  HttpCleanResponse(&resp);
  return rc;
}

namespace {
// A member that would break out of its header line (CR, LF, or a colon in the name) could
// smuggle extra headers or a second request; such members are dropped.
bool header_member_ok(const cJSON *item) {
  // A colon is allowed in the value: "X-A" with "b:c" passes, while the name "X:A" does not.
  return cJSON_IsString(item) && item->valuestring[0] && item->string && item->string[0] &&
         !strpbrk(item->string, "\r\n:") && !strpbrk(item->valuestring, "\r\n");
}

// Header lines "name:value\r\n" from every non-empty string member of "header".
char *redirect_header_lines(const cJSON *data) {
  const cJSON *header = cJSON_GetObjectItemCaseSensitive(data, "header");
  if (!cJSON_IsObject(header)) header = nullptr;  // only an object names its header lines
  // Starts at 1 for the terminator, so data without usable headers still gives an allocated empty
  // string, and NULL means only that no lines could be built.
  size_t size = 1;
  const cJSON *item = nullptr;
  cJSON_ArrayForEach(item, header) {
    if (header_member_ok(item)) {
      // The 3 extra bytes are the colon, CR and LF: "X-A" with "b" adds 3 + 1 + 3 = 7.
      size += strlen(item->string) + strlen(item->valuestring) + 3;
    } else if (cJSON_IsString(item) && item->valuestring[0]) {
      Logf(2, kLogTag, "%s redirect header dropped: line break or colon in it\n", "svc_req");
    }
  }
  char *lines = static_cast<char *>(My_malloc(size));
  if (!lines) return nullptr;
  TextBuilder tb;
  text_builder_init(&tb, lines, size);
  cJSON_ArrayForEach(item, header) {
    // Must apply the same test as the counting loop, or the size would not match what is written.
    if (header_member_ok(item)) text_builder_appendf(&tb, "%s:%s\r\n", item->string, item->valuestring);
  }
  if (text_builder_cut(&tb)) {  // cannot happen with the size counted above; never send a cut line
    My_free(lines);
    return nullptr;
  }
  return lines;
}

// The redirected second request: same body and method, the data's URL and header lines.
int follow_redirect(const cJSON *data, const char *body) {
  // url stays inside data, which svc_req deletes only after this function has returned.
  const char *url = string_member(data, "url");
  if (!url) return kResultUnexpected;
  char *lines = redirect_header_lines(data);
  if (!lines) return kResultNoMemory;
  HttpConn conn;
  HttpConnInit(&conn);
  cJSON *discarded = nullptr;
  // The Bearer line of the first request is not passed on; the extra headers come from the
  // redirect data alone. A second redirect is not followed: its result 1 is returned.
  int rc = _svcReq_s_(&conn, HTTP_POST, url, lines[0] ? lines : nullptr, body, &discarded);
  HttpConnClose(&conn);
  // The redirected answer's data is dropped, so result_cb is not called after a redirect.
  cJSON_Delete(discarded);
  My_free(lines);
  return rc;
}
}  // namespace

int svc_req(const char *base, const char *path, const char *body, const char *access_token, svc_result_cb result_cb,
            void *user) {
  char url[kSvcUrlSize];
  if (!make_url(url, base, path)) return kResultInvalidParameter;
  char *bearer = nullptr;
  if (access_token) {
    bearer = svc_bearer_header(access_token);
    if (!bearer) return HTTP_E_HEADER;
  }
  cJSON *data = nullptr;
  int rc = svcReq_s(url, bearer, body, &data);
  My_free(bearer);
  // An answer without data returns 0 and makes no callback, so a caller waiting for one must check
  // the result.
  if (rc == 0 && data) {
    char *text = cJSON_PrintUnformatted(data);
    if (!text) {
      rc = kResultNoMemory;  // the answer arrived but cannot be handed over: say so
    } else if (result_cb) {
      result_cb(text, user);
    }
    // cJSON allocated the text, so cJSON releases it. This happens right after the callback, which
    // must copy anything it wants to keep.
    cJSON_free(text);
  } else if (rc == 1) {
    // A redirect without data has no URL to go to. With data, the second request's result replaces
    // the 1.
    rc = data ? follow_redirect(data, body) : kResultUnexpected;
  }
  cJSON_Delete(data);
  return rc;
}
