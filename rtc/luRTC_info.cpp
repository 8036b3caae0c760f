// Version, build information, result-code texts and the application's command counter.
#include <mbedtls/version.h>

#include <atomic>

#include "build_config.h"
#include "platform/code_text.h"
#include "platform/text_builder.h"
#include "rtc/luRTC_config.h"
#include "varIrUZU.h"

using namespace lurtc;

namespace {
constexpr char kUnknownCodeText[] = "未知错误码";

const CodeText kCodeTexts[] = {
    {LURTC_OK, "OK"},
    {LURTC_E_NOT_INITIALIZED, "LURTC_E_NOT_INITIALIZED (未初始化)"},
    {LURTC_E_INVALID_HANDLE, "LURTC_E_INVALID_HANDLE (无效连接句柄)"},
    {LURTC_E_INVALID_PARAMETER, "LURTC_E_INVALID_PARAMETER (无效参数)"},
    {LURTC_E_TIMEOUTED, "LURTC_E_TIMEOUTED (操作超时)"},
    {LURTC_E_BUSY, "LURTC_E_BUSY (网络忙)"},
    {LURTC_E_CONN_TIMEOUTCLOSE, "LURTC_E_CONN_TIMEOUTCLOSE (心跳超时关闭)"},
    {LURTC_E_CONN_REMOTECLOSE, "LURTC_E_CONN_REMOTECLOSE (远程主动关闭)"},
    {LURTC_E_CONN_OTHER_ERROR, "LURTC_E_CONN_OTHER_ERROR (其它连接错误)"},
    {LURTC_E_LACK_OF_RESOURCE, "LURTC_E_LACK_OF_RESOURCE (资源/内存不足)"},
    {LURTC_E_CACHE_EXPIRED, "LURTC_E_CACHE_EXPIRED (连接参数缓存未命中或已过期)"},
    {LURTC_E_SERVER_ERROR, "LURTC_E_SERVER_ERROR (服务器端错误)"},
    {LURTC_E_INTERNAL_ERROR, "LURTC_E_INTERNAL_ERROR (内部错误)"},
    {LURTC_E_NO_SECRET_KEY, "LURTC_E_NO_SECRET_KEY (没有设置secret key)"},
    {LURTC_E_UNEXPECTED_RESPONSE, "LURTC_E_UNEXPECTED_RESPONSE (服务器响应格式非预期)"},
    {LURTC_E_HTTP_TIMEOUT, "LURTC_E_HTTP_TIMEOUT (连接超时)"},
    {LURTC_E_HTTP_RESET, "LURTC_E_HTTP_RESET (连接被复位)"},
    {LURTC_E_HTTP_PEER_CLOSED, "LURTC_E_HTTP_PEER_CLOSED (对端关闭连接)"},
    {LURTC_E_HTTP_RESOLVE, "LURTC_E_HTTP_RESOLVE (域名解析失败)"},
    {LURTC_E_HTTP_CONNECT, "LURTC_E_HTTP_CONNECT (连接失败)"},
    {LURTC_E_HTTP_SSL, "LURTC_E_HTTP_SSL (SSL握手失败)"},
    {LURTC_E_HTTP_GENERIC, "LURTC_E_HTTP_GENERIC (通用连接错误)"},
    {LURTC_E_HTTP_WS_HANDSHAKE, "LURTC_E_HTTP_WS_HANDSHAKE (WebSocket握手失败)"},
    {LURTC_E_HTTP_INVALID_HANDLE, "LURTC_E_HTTP_INVALID_HANDLE (无效HTTP句柄)"},
    {LURTC_E_HTTP_SERVER_DOWN, "LURTC_E_HTTP_SERVER_DOWN (服务器不可用)"},
    {LURTC_E_HTTP_INVALID_PROTO, "LURTC_E_HTTP_INVALID_PROTO (无效协议)"},
    {LURTC_E_HTTP_SOCKET, "LURTC_E_HTTP_SOCKET (Socket错误)"},
    {LURTC_E_HTTP_NOMEM, "LURTC_E_HTTP_NOMEM (内存不足)"},
    {LURTC_E_HTTP_HEADER, "LURTC_E_HTTP_HEADER (HTTP头解析错误)"},
    {LURTC_E_HTTP_URL, "LURTC_E_HTTP_URL (URL格式错误)"},
    // The download codes are public too: a caller deserves a text rather than "unknown".
    {LURTC_E_HTTP_CREATE_FILE, "LURTC_E_HTTP_CREATE_FILE (创建文件失败)"},
    {LURTC_E_HTTP_OPEN_FILE, "LURTC_E_HTTP_OPEN_FILE (打开文件失败)"},
};

// One JSON object; the mbedTLS version is the one actually linked, read at run time. The text is
// bounded by its 256-byte buffer; its parts are short fixed texts, far below that.
const char *build_info_text() {
  static char text[256];
  char mbedtls_version[18] = "";
  mbedtls_version_get_string(mbedtls_version);
  TextBuilder tb;
  text_builder_init(&tb, text, sizeof text);
  text_builder_appendf(&tb, "{\"lurtc\":\"%s-%s\",\"mbedtls\":\"%s\",\"votrp\":\"%s-%s\",\"BuildTime\":\"%s,%s\"}",
                       kVersion, LU_BUILD_HASH, mbedtls_version, kTransportVersion, LU_TRANSPORT_BUILD_HASH,
                       __DATE__, __TIME__);
  return text;
}

std::atomic<uint32_t> _sn{0};
}  // namespace

extern "C" LU_API const char *LuRtcGetVersion(void) { return kVersion; }

extern "C" LU_API const char *LuRtcGetBuildInfo(void) {
  // Built once; a function-local static is initialised exactly once even when first calls race.
  static const char *const _build_info = build_info_text();
  return _build_info;
}

extern "C" LU_API const char *LuRtcGetErrorStr(int code) {
  return code_text_find(kCodeTexts, code, kUnknownCodeText);
}

extern "C" LU_API uint16_t atomic_get_cmd_sn(void) {
  return static_cast<uint16_t>(_sn.fetch_add(1, std::memory_order_relaxed) + 1);
}
