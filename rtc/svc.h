// Client of the RTC service: signed JSON requests (ZUVadI2) and the service operations built on
// them. Results: 0 success; 1 success with a redirect answer; a negative HTTP client code;
// -40010 no memory; -40015 an answer of unexpected form; a positive HTTP status or service code.
// Every call runs on its caller's thread with its own connection record.
#pragma once
#include <stddef.h>

#include "http/httpclt.h"

struct cJSON;
struct LuRtcWakeupInfo;

constexpr int kSvcTimeoutMs = 10000;
constexpr int kSvcWhipTimeoutMs = 30000;
constexpr int kSvcHeaderBlockMax = 16384;
constexpr int kSvcUrlSize = 256;
constexpr int kSvcBearerTokenMax = 16358;

// The signed request. method is used only with a body (without one the request is a GET).
// extra_headers: NULL or whole CRLF-terminated lines. *out_data (when given) receives the data
// member of a successful answer or NULL; the caller owns it.
int _svcReq_s_(HttpConn *conn, int method, const char *url, const char *extra_headers, const char *body,
               cJSON **out_data);
// One exchange on a fresh connection with a JSON body (POST) or none (GET).
int svcReq_j(const char *url, const char *extra_headers, const cJSON *body, cJSON **out_data);
int svcReq_s(const char *url, const char *extra_headers, const char *body, cJSON **out_data);
// Appends one formatted piece at *used: 0, or -101 when it does not fit whole with its terminator.
int _svc_header_append(char *block, size_t capacity, int *used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// The ZUVadI2 signature of a request (43 characters, empty on failure) into out (>= 64 bytes).
char *signReq(const char *url, const char *body, char *out);

// Connect strings and their parts.
int decrypt_connect_str(const char *text, cJSON **inner);
int extract_vowebrtc2(const cJSON *inner, char *addr, int addr_size, char *token, int token_size, int *ttl);
int extract_whip(const cJSON *inner, char **end_addr, char **token);
int parse_wakeup_info(const cJSON *inner, LuRtcWakeupInfo *info);
// "Authorization: Bearer <token>\r\n" in a new block (caller frees with My_free); NULL when the
// token is too long or memory is short.
char *svc_bearer_header(const char *token);
// The request nonce: local id and four 8-digit hex words.
void svc_make_nonce(char *out, size_t size);
// Replaces the connect-string descrambling table (tests and deployments that rotate it).
void svc_set_connect_str_table(const unsigned char table[8]);

// Operations; base is the service's base URL.
int svc_start(const char *base, char *signal_addr, int addr_size, char *signal_token, int token_size, int *ttl);
int svc_connect(const char *base, const char *access_token, const char *peer_id, char *signal_addr, int addr_size,
                char *signal_token, int token_size, int *ttl);
int svc_refresh_signal_token(const char *base, const char *old_token, char *new_token, int size, int *ttl);
int svc_connect_whip(const char *base, const char *access_token, const char *peer_id, char **end_addr,
                     char **whip_token);
int svc_connect_whip_offer(const char *base, const char *access_token, const char *peer_id, const char *offer_sdp,
                           int offer_length, char **answer_sdp, int *answer_length, char **end_addr,
                           char **whip_token);
int svc_whip_post_offer(const char *end_addr, const char *whip_token, const char *offer_sdp, int offer_length,
                        char **answer_sdp, int *answer_length);
typedef void (*svc_result_cb)(const char *json_text, void *user);
int svc_req(const char *base, const char *path, const char *body, const char *access_token, svc_result_cb result_cb,
            void *user);
