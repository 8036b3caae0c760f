// Client of the RTC service: signed JSON requests (ZUVadI2) and the service operations built on
// them. Results: 0 success; 1 success with a redirect answer; a negative HTTP client code;
// -40010 no memory; -40015 an answer of unexpected form; a positive HTTP status or service code.
// Every call runs on its caller's thread with its own connection record.
#pragma once
#include <stddef.h>

#include <string>

#include "http/httpclt.h"
#include "platform/format_check.h"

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
// One exchange on a fresh connection with a JSON body (POST) or none (GET). body stays the
// caller's; -1 when it cannot be printed (no memory). Results and *out_data as _svcReq_s_.
int svcReq_j(const char *url, const char *extra_headers, const cJSON *body, cJSON **out_data);
// The same with a ready text body (NULL: GET).
int svcReq_s(const char *url, const char *extra_headers, const char *body, cJSON **out_data);
// Appends one formatted piece at *used: 0, or -101 when it does not fit whole with its terminator.
int _svc_header_append(char *block, size_t capacity, int *used, const char *format, ...)
    LU_FORMAT_PRINTF(4, 5);
// url as log lines show it: its userinfo (which may hold a password) replaced by "***", control
// bytes escaped and the length bounded as for any peer text.
std::string svc_shown_url(const char *url);
// The ZUVadI2 signature of a request (43 characters, empty on failure) into out (>= 64 bytes).
char *signReq(const char *url, const char *body, char *out);

// Decodes a connect string (base64, descrambled) into a new JSON document in *inner (the caller
// deletes it; NULL on failure). 0, -40010 no memory, -40015 not base64 or not JSON.
int decrypt_connect_str(const char *text, cJSON **inner);
// Copies "vowebrtc2" signal_addr (must fit addr_size, else -40015) and, when given, the token (empty
// when it does not fit) and the positive ttl (else 0). 0 or -40015.
int extract_vowebrtc2(const cJSON *inner, char *addr, int addr_size, char *token, int token_size, int *ttl);
// Heap copies of "whip" end_addr and (when token is given) its token, "" when absent; the caller
// frees both with My_free. 0, -40015 no endpoint, -40010 no memory (nothing is left allocated).
int extract_whip(const cJSON *inner, char **end_addr, char **token);
// Fills *info from "wakeup_info": login data and up to three host:port servers (hosts of more
// than 127 characters or bad ports are skipped). 0 when at least one server was kept, else -1.
int parse_wakeup_info(const cJSON *inner, LuRtcWakeupInfo *info);
// "Authorization: Bearer <token>\r\n" in a new block (caller frees with My_free); NULL when the
// token is too long or memory is short.
char *svc_bearer_header(const char *token);
// The request nonce into out (size bytes): local id and four 8-digit hex words from the
// process-wide random generator.
// false (out must not be sent) when it does not fit or the generator fails.
bool svc_make_nonce(char *out, size_t size);
// Replaces the connect-string descrambling table (tests and deployments that rotate it); copies it.
void svc_set_connect_str_table(const unsigned char table[8]);

// Operations; base is the service's base URL, base + path must stay below kSvcUrlSize (else
// -40003). A body that cannot be built whole is never sent: -40010. Heap outputs belong to the
// caller (My_free).

// Device registration: signalling address, token and ttl into the caller's buffers (cleared first);
// fires on_wakeup_info when the answer carries valid wake-up data.
int svc_start(const char *base, char *signal_addr, int addr_size, char *signal_token, int token_size, int *ttl);
// Connection parameters of peer_id for an app holding access_token (Bearer line, cut at 615
// characters); outputs stay empty when the answer has no data.
int svc_connect(const char *base, const char *access_token, const char *peer_id, char *signal_addr, int addr_size,
                char *signal_token, int token_size, int *ttl);
// Trades old_token for a new one (copied into new_token of size bytes) and its positive ttl.
int svc_refresh_signal_token(const char *base, const char *old_token, char *new_token, int size, int *ttl);
// The WHIP endpoint and token of peer_id (both NULL when the answer has no data).
int svc_connect_whip(const char *base, const char *access_token, const char *peer_id, char **end_addr,
                     char **whip_token);
// Posts an offer through the service: either its answer (*answer_sdp, *answer_length) or the
// endpoint to post it to (*end_addr, *whip_token). Any NULL argument or offer_length <= 0: -40003.
int svc_connect_whip_offer(const char *base, const char *access_token, const char *peer_id, const char *offer_sdp,
                           int offer_length, char **answer_sdp, int *answer_length, char **end_addr,
                           char **whip_token);
// Posts the offer to a WHIP endpoint: 0 with the 201 answer copied out; otherwise the HTTP client
// code or the status (201 without a body gives 201).
int svc_whip_post_offer(const char *end_addr, const char *whip_token, const char *offer_sdp, int offer_length,
                        char **answer_sdp, int *answer_length);
// Receives the answer's data as unformatted JSON text, valid only during the call.
typedef void (*svc_result_cb)(const char *json_text, void *user);
// Pass-through to base + path (POST with body, else GET); a redirect answer is followed once.
// -40010 also when the answer's data cannot be printed for result_cb.
int svc_req(const char *base, const char *path, const char *body, const char *access_token, svc_result_cb result_cb,
            void *user);
