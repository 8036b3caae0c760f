// LuRtcSetOption and LuRtcSetConnFlag: validate, store, return the code.
#include <string.h>

#include "build_config.h"
#include "platform/alloc.h"
#include "platform/logfile.h"
#include "platform/text_builder.h"
#include "rtc/luRTC_config.h"
#include "rtc/svc.h"
#include "varIrUZU.h"

namespace lurtc {

LuRtcConfig _cfg = {LU_DEFAULT_RTC_SERVICE_URL, 0, "", 5, 0, kFeatureConnCache, nullptr, nullptr};
LuRtcIdentity _uk = {"", ""};
uint32_t _conn_flag = 0;
const LuRtcCallbacks *_cbs = nullptr;

uint32_t effective_max_send_buffer() {
  return _cfg.max_send_buffer == 0 ? kDefaultMaxSendBuffer : static_cast<uint32_t>(_cfg.max_send_buffer);
}

namespace {
int read_int(const void *value) {
  int v;
  memcpy(&v, value, sizeof v);
  return v;
}

// Options 4, 6, 7 and 9 take 0 or 1, compared unsigned so that negative values fail.
bool is_flag(int v) { return static_cast<unsigned>(v) <= 1u; }

int set_feature(uint8_t bit, int v) {
  if (!is_flag(v)) return LURTC_E_INVALID_PARAMETER;
  _cfg.features = static_cast<uint8_t>(v ? (_cfg.features | bit) : (_cfg.features & ~bit));
  return LURTC_OK;
}

void replace_owned(char **field, const char *text) {
  My_free(*field);
  *field = My_strdup(text);  // NULL when the copy fails: the field is then unset
}

int set_service_url(const char *url) {
  if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) {
    Logf(1, kLogTag, "%s Unsupported url scheme.\n", "LuRtcSetOption");
    return LURTC_E_INVALID_PARAMETER;
  }
  // The field's own rule: a longer URL is kept as its first 127 characters. A cut inside the
  // authority would reach another host, or leave a password fragment that no longer looks like
  // userinfo and so escapes the log mask: such a URL is refused instead.
  const char *authority = strstr(url, "://") + 3;
  const size_t authority_end = static_cast<size_t>(authority - url) + strcspn(authority, "/?#");
  if (authority_end >= sizeof _cfg.service_url) {
    Logf(1, kLogTag, "%s url host part too long.\n", "LuRtcSetOption");
    return LURTC_E_INVALID_PARAMETER;
  }
  copy_text(_cfg.service_url, sizeof _cfg.service_url, url);
  return LURTC_OK;
}

int set_secret_key(const char *key) {
  size_t len = strnlen(key, kSecretKeySize);
  if (len == 0 || len >= static_cast<size_t>(kSecretKeySize)) return LURTC_E_INVALID_PARAMETER;
  memcpy(_uk.secret_key, key, len + 1);
  return LURTC_OK;
}

int set_max_send_buffer(int v) {
  // 1..16383 bytes cannot hold a frame; 0 selects the default and larger values are sizes.
  if (static_cast<uint32_t>(v) - 1u <= 16382u) return LURTC_E_INVALID_PARAMETER;
  _cfg.max_send_buffer = v;
  return LURTC_OK;
}

int apply_option(int option, const void *value) {
  const char *text = static_cast<const char *>(value);
  switch (option) {
    case LURTC_OPT_SERVICE_URL: return set_service_url(text);
    case LURTC_OPT_SECRET_KEY: return set_secret_key(text);
    case LURTC_OPT_MAX_CONNECTIONS: {
      int v = read_int(value);
      if (v < 1) return LURTC_E_INVALID_PARAMETER;
      _cfg.max_connections = v;
      return LURTC_OK;
    }
    case LURTC_OPT_NETWORK_TYPE: {
      int v = read_int(value);
      if (!is_flag(v)) return LURTC_E_INVALID_PARAMETER;
      _cfg.network_type = v;
      return LURTC_OK;
    }
    case LURTC_OPT_ICCID:
      copy_text(_cfg.iccid, sizeof _cfg.iccid, text);  // the field's own rule: cut to 23 characters
      return LURTC_OK;
    case LURTC_OPT_WAKEUP: return set_feature(kFeatureWakeup, read_int(value));
    case LURTC_OPT_RESTRICTED_NETWORK: return set_feature(kFeatureRestrictedNetwork, read_int(value));
    case LURTC_OPT_MAX_SEND_BUFFER: return set_max_send_buffer(read_int(value));
    case LURTC_OPT_CONN_CACHE: return set_feature(kFeatureConnCache, read_int(value));
    case LURTC_OPT_APP_ID: replace_owned(&_cfg.app_id, text); return LURTC_OK;
    case LURTC_OPT_CLIENT_ID: replace_owned(&_cfg.client_id, text); return LURTC_OK;
    case LURTC_OPT_SOCK_POLL_TIMEOUT: return LURTC_OK;  // kept for compatibility, no effect
    default: return LURTC_E_INVALID_PARAMETER;
  }
}

bool is_text_option(int option) {
  return option == LURTC_OPT_SERVICE_URL || option == LURTC_OPT_SECRET_KEY || option == LURTC_OPT_ICCID ||
         option == LURTC_OPT_APP_ID || option == LURTC_OPT_CLIENT_ID;
}
}  // namespace
}  // namespace lurtc

using namespace lurtc;

extern "C" LU_API int LuRtcSetOption(int option, const void *value) {
  if (!value) {
    Logf(1, kLogTag, "%s option %d: NULL value\n", "LuRtcSetOption", option);
    return LURTC_E_INVALID_PARAMETER;
  }
  int rc = apply_option(option, value);
  if (rc != LURTC_OK) {
    Logf(2, kLogTag, "%s option %d refused\n", "LuRtcSetOption", option);
  } else if (option == LURTC_OPT_SECRET_KEY) {
    // A credential: only the fact that it was set is logged, never its text.
    Logf(4, kLogTag, "%s option %d set\n", "LuRtcSetOption", option);
  } else if (option == LURTC_OPT_SERVICE_URL) {
    // A URL may carry a password in its userinfo: the line shows it masked.
    Logf(4, kLogTag, "%s option %d = \"%s\"\n", "LuRtcSetOption", option,
         svc_shown_url(static_cast<const char *>(value)).c_str());
  } else if (is_text_option(option)) {
    Logf(4, kLogTag, "%s option %d = \"%s\"\n", "LuRtcSetOption", option, static_cast<const char *>(value));
  } else {
    Logf(4, kLogTag, "%s option %d = %d\n", "LuRtcSetOption", option, read_int(value));
  }
  return rc;
}

extern "C" LU_API int LuRtcSetConnFlag(uint32_t flag) {
  _conn_flag = flag;
  return LURTC_OK;
}
