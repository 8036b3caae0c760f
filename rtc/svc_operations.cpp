// The RTC service operations: device start, peer connect, signalling-token refresh, the WHIP
// negotiations and the generic pass-through.
#include <cjson/cJSON.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "platform/alloc.h"
#include "platform/logfile.h"
#include "rtc/luRTC_config.h"
#include "rtc/svc.h"

using namespace lurtc;

namespace {
constexpr int kResultInvalidParameter = -40003;
constexpr int kResultNoMemory = -40010;
constexpr int kResultUnexpected = -40015;
constexpr int kNonceSize = 64;
constexpr int kConnectBearerSize = 640;

#if defined(__x86_64__) || defined(_M_X64)
#define LU_ARCH_CPU "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define LU_ARCH_CPU "arm64"
#elif defined(__arm__)
#define LU_ARCH_CPU "arm"
#else
#define LU_ARCH_CPU "unknown"
#endif
#if defined(_WIN32)
#define LU_OS_NAME "windows"
#elif defined(__APPLE__)
#define LU_OS_NAME "darwin"
#else
#define LU_OS_NAME "linux"
#endif
// The running platform as the service knows it, e.g. "linux_x86_64" and "linux".
constexpr char _arch_name[] = LU_OS_NAME "_" LU_ARCH_CPU;
constexpr char _os_name[] = LU_OS_NAME;

bool make_url(char *url, const char *base, const char *path) {
  int n = snprintf(url, kSvcUrlSize, "%s%s", base, path);
  return n > 0 && n < kSvcUrlSize;
}

void add_device_description(cJSON *body) {
  cJSON_AddStringToObject(body, "chip", _arch_name);
  cJSON_AddStringToObject(body, "os", _os_name);
}

void add_nonce_and_ts(cJSON *body) {
  char nonce[kNonceSize];
  svc_make_nonce(nonce, sizeof nonce);
  cJSON_AddStringToObject(body, "nonce", nonce);
  char ts[24];
  snprintf(ts, sizeof ts, "%" PRId64, static_cast<int64_t>(time(nullptr)));
  cJSON_AddRawToObject(body, "ts", ts);  // an exact integer, never floating point
}

// Sends body to base+path with the optional Bearer header of access_token.
int post_json(const char *base, const char *path, const char *access_token, cJSON *body, cJSON **data) {
  *data = nullptr;
  char url[kSvcUrlSize];
  if (!make_url(url, base, path)) {
    cJSON_Delete(body);
    return kResultInvalidParameter;
  }
  char *bearer = nullptr;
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

const char *string_member(const cJSON *obj, const char *name) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Decodes the data's connect string into *inner.
int connect_str_of(const cJSON *data, cJSON **inner) {
  const char *text = string_member(data, "connect_str");
  if (!text) return kResultUnexpected;
  return decrypt_connect_str(text, inner);
}

// Posts body and decodes the connect string of the answer's data into *inner, which stays NULL
// (with result 0) when the answer carried no data.
int post_for_inner(const char *base, const char *path, const char *access_token, cJSON *body, cJSON **inner) {
  *inner = nullptr;
  cJSON *data = nullptr;
  int rc = post_json(base, path, access_token, body, &data);
  if (rc != 0 || !data) {
    cJSON_Delete(data);
    return rc;
  }
  rc = connect_str_of(data, inner);
  cJSON_Delete(data);
  return rc;
}

void report_wakeup_info(const cJSON *inner) {
  LuRtcWakeupInfo info;
  if (parse_wakeup_info(inner, &info) == 0 && _cbs && _cbs->on_wakeup_info) _cbs->on_wakeup_info(&info);
}
}  // namespace

int svc_start(const char *base, char *signal_addr, int addr_size, char *signal_token, int token_size, int *ttl) {
  signal_addr[0] = '\0';
  signal_token[0] = '\0';
  if (ttl) *ttl = 0;
  cJSON *body = cJSON_CreateObject();
  if (!body) return kResultNoMemory;
  cJSON_AddStringToObject(body, "local_id", _uk.local_id);
  add_device_description(body);
  cJSON_AddStringToObject(body, "network", _cfg.network_type == 1 ? "4g" : "wifi");
  cJSON_AddStringToObject(body, "sdkver", kVersion);
  const char *protocols[] = {"vowebrtc2"};
  cJSON_AddItemToObject(body, "p2p_protocols", cJSON_CreateStringArray(protocols, 1));
  cJSON_AddNumberToObject(body, "wakeup", (_cfg.features & kFeatureWakeup) ? 1 : 0);
  cJSON_AddNumberToObject(body, "restricted_network", (_cfg.features & kFeatureRestrictedNetwork) ? 1 : 0);
  if (_cfg.iccid[0]) cJSON_AddStringToObject(body, "iccid", _cfg.iccid);
  add_nonce_and_ts(body);

  cJSON *inner = nullptr;
  int rc = post_for_inner(base, "/v1/start", nullptr, body, &inner);
  if (rc != 0) return rc;
  if (!inner) return kResultUnexpected;
  rc = extract_vowebrtc2(inner, signal_addr, addr_size, signal_token, token_size, ttl);
  if (rc == 0) report_wakeup_info(inner);
  cJSON_Delete(inner);
  return rc;
}

int svc_connect(const char *base, const char *access_token, const char *peer_id, char *signal_addr, int addr_size,
                char *signal_token, int token_size, int *ttl) {
  signal_addr[0] = '\0';
  signal_token[0] = '\0';
  cJSON *body = cJSON_CreateObject();
  if (!body) return kResultNoMemory;
  cJSON_AddStringToObject(body, "peer_id", peer_id);
  add_device_description(body);
  // The connect call's Bearer line lives in a fixed block: a longer token is cut there, but the
  // line keeps its CR LF so the request head stays well-formed.
  char bearer[kConnectBearerSize];
  constexpr int kTokenRoom = kConnectBearerSize - static_cast<int>(sizeof "Authorization: Bearer \r\n");
  snprintf(bearer, sizeof bearer, "Authorization: Bearer %.*s\r\n", kTokenRoom, access_token ? access_token : "");
  char url[kSvcUrlSize];
  if (!make_url(url, base, "/v1/connect")) {
    cJSON_Delete(body);
    return kResultInvalidParameter;
  }
  cJSON *data = nullptr;
  int rc = svcReq_j(url, bearer, body, &data);
  cJSON_Delete(body);
  if (rc != 0 || !data) {
    cJSON_Delete(data);
    return rc;
  }
  const cJSON *outer_ttl = cJSON_GetObjectItemCaseSensitive(data, "ttl");
  int ttl_value = (cJSON_IsNumber(outer_ttl) && outer_ttl->valueint > 0) ? outer_ttl->valueint : 0;
  cJSON *inner = nullptr;
  rc = connect_str_of(data, &inner);
  cJSON_Delete(data);
  if (rc != 0) return rc;
  rc = extract_vowebrtc2(inner, signal_addr, addr_size, signal_token, token_size, ttl_value > 0 ? nullptr : &ttl_value);
  cJSON_Delete(inner);
  if (rc == 0 && ttl) *ttl = ttl_value;
  return rc;
}

int svc_refresh_signal_token(const char *base, const char *old_token, char *new_token, int size, int *ttl) {
  new_token[0] = '\0';
  if (ttl) *ttl = 0;
  cJSON *body = cJSON_CreateObject();
  if (!body) return kResultNoMemory;
  cJSON_AddStringToObject(body, "signal_token", old_token);
  add_nonce_and_ts(body);
  cJSON *data = nullptr;
  int rc = post_json(base, "/v1/refresh-signal-token", nullptr, body, &data);
  if (rc != 0 || !data) {
    cJSON_Delete(data);
    return rc;
  }
  const char *token = string_member(data, "signal_token");
  if (!token || !token[0] || strlen(token) >= static_cast<size_t>(size)) {
    cJSON_Delete(data);
    return kResultUnexpected;
  }
  strcpy(new_token, token);
  const cJSON *t = cJSON_GetObjectItemCaseSensitive(data, "ttl");
  if (ttl && cJSON_IsNumber(t) && t->valueint > 0) *ttl = t->valueint;
  cJSON_Delete(data);
  return 0;
}

int svc_connect_whip(const char *base, const char *access_token, const char *peer_id, char **end_addr,
                     char **whip_token) {
  *end_addr = nullptr;
  *whip_token = nullptr;
  char url[kSvcUrlSize];
  if (!make_url(url, base, "/v1/connect")) return kResultInvalidParameter;
  if (!access_token) return HTTP_E_HEADER;
  cJSON *body = cJSON_CreateObject();
  if (!body) return kResultNoMemory;
  cJSON_AddStringToObject(body, "peer_id", peer_id);
  add_nonce_and_ts(body);
  cJSON *inner = nullptr;
  int rc = post_for_inner(base, "/v1/connect", access_token, body, &inner);
  if (rc != 0 || !inner) return rc;
  rc = extract_whip(inner, end_addr, whip_token);
  cJSON_Delete(inner);
  return rc;
}

int svc_connect_whip_offer(const char *base, const char *access_token, const char *peer_id, const char *offer_sdp,
                           int offer_length, char **answer_sdp, int *answer_length, char **end_addr,
                           char **whip_token) {
  if (!base || !access_token || !peer_id || !offer_sdp || offer_length <= 0 || !answer_sdp || !answer_length ||
      !end_addr || !whip_token) {
    return kResultInvalidParameter;
  }
  *answer_sdp = nullptr;
  *answer_length = 0;
  *end_addr = nullptr;
  *whip_token = nullptr;
  cJSON *body = cJSON_CreateObject();
  char *offer = My_strndup(offer_sdp, static_cast<size_t>(offer_length));
  if (!body || !offer) {
    cJSON_Delete(body);
    My_free(offer);
    return kResultNoMemory;
  }
  cJSON_AddStringToObject(body, "peer_id", peer_id);
  add_device_description(body);
  cJSON_AddStringToObject(body, "offer_sdp", offer);
  My_free(offer);
  cJSON *data = nullptr;
  int rc = post_json(base, "/v1/whipconnect", access_token, body, &data);
  if (rc != 0) {
    cJSON_Delete(data);
    return rc;
  }
  if (!data) return kResultUnexpected;
  const char *answer = string_member(data, "answer_sdp");
  if (answer && answer[0]) {
    *answer_sdp = My_strdup(answer);
    *answer_length = *answer_sdp ? static_cast<int>(strlen(answer)) : 0;
    cJSON_Delete(data);
    return *answer_sdp ? 0 : kResultNoMemory;
  }
  cJSON *inner = nullptr;
  rc = connect_str_of(data, &inner);
  cJSON_Delete(data);
  if (rc != 0) return rc;
  rc = extract_whip(inner, end_addr, whip_token);
  cJSON_Delete(inner);
  return rc;
}

int svc_whip_post_offer(const char *end_addr, const char *whip_token, const char *offer_sdp, int offer_length,
                        char **answer_sdp, int *answer_length) {
  *answer_sdp = nullptr;
  *answer_length = 0;
  char *bearer = nullptr;
  if (whip_token && whip_token[0]) {
    bearer = svc_bearer_header(whip_token);
    if (!bearer) return HTTP_E_HEADER;
  }
  HttpRequestOpts opts{};
  opts.content_type = reinterpret_cast<uintptr_t>("application/sdp");
  opts.extra_headers = bearer;
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp{};
  int rc = http_post(&conn, end_addr, &opts, offer_sdp, offer_length, kSvcWhipTimeoutMs, &resp);
  HttpConnClose(&conn);
  My_free(bearer);
  if (rc == 0) {
    if (resp.status != 201) {
      rc = resp.status != 0 ? resp.status : -1;
    } else if (!resp.body) {
      rc = 201;
    } else {
      const int length = resp.body_len > 0 ? resp.body_len : static_cast<int>(strlen(resp.body));
      *answer_sdp = My_strndup(resp.body, static_cast<size_t>(length));
      *answer_length = *answer_sdp ? length : 0;
      rc = *answer_sdp ? 0 : kResultNoMemory;
    }
  }
  HttpCleanResponse(&resp);
  return rc;
}

namespace {
// A member that would break out of its header line (CR, LF, or a colon in the name) could
// smuggle extra headers or a second request; such members are dropped.
bool header_member_ok(const cJSON *item) {
  return cJSON_IsString(item) && item->valuestring[0] && item->string && item->string[0] &&
         !strpbrk(item->string, "\r\n:") && !strpbrk(item->valuestring, "\r\n");
}

// Header lines "name:value\r\n" from every non-empty string member of "header".
char *redirect_header_lines(const cJSON *data) {
  const cJSON *header = cJSON_GetObjectItemCaseSensitive(data, "header");
  if (!cJSON_IsObject(header)) header = nullptr;  // only an object names its header lines
  size_t size = 1;
  const cJSON *item = nullptr;
  cJSON_ArrayForEach(item, header) {
    if (header_member_ok(item)) {
      size += strlen(item->string) + strlen(item->valuestring) + 3;
    } else if (cJSON_IsString(item) && item->valuestring[0]) {
      Logf(2, kLogTag, "%s redirect header dropped: line break or colon in it\n", "svc_req");
    }
  }
  char *lines = static_cast<char *>(My_malloc(size));
  if (!lines) return nullptr;
  size_t used = 0;
  lines[0] = '\0';
  cJSON_ArrayForEach(item, header) {
    if (header_member_ok(item)) {
      used += static_cast<size_t>(snprintf(lines + used, size - used, "%s:%s\r\n", item->string, item->valuestring));
    }
  }
  return lines;
}

// The redirected second request: same body and method, the data's URL and header lines.
int follow_redirect(const cJSON *data, const char *body) {
  const char *url = string_member(data, "url");
  if (!url) return kResultUnexpected;
  char *lines = redirect_header_lines(data);
  if (!lines) return kResultNoMemory;
  HttpConn conn;
  HttpConnInit(&conn);
  cJSON *discarded = nullptr;
  int rc = _svcReq_s_(&conn, HTTP_POST, url, lines[0] ? lines : nullptr, body, &discarded);
  HttpConnClose(&conn);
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
  if (rc == 0 && data) {
    char *text = cJSON_PrintUnformatted(data);
    if (text && result_cb) result_cb(text, user);
    cJSON_free(text);
  } else if (rc == 1) {
    rc = data ? follow_redirect(data, body) : kResultUnexpected;
  }
  cJSON_Delete(data);
  return rc;
}
