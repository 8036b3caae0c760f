// LuRtcServiceRequest: a signed request to any path of the RTC service.
#include "rtc/luRTC_config.h"
#include "rtc/svc.h"
#include "varIrUZU.h"

extern "C" LU_API int LuRtcServiceRequest(const char *path, const char *body, const char *access_token,
                                          LuRtcServiceResultCb result_cb, void *user) {
  if (!path) return LURTC_E_INVALID_PARAMETER;
  return svc_req(lurtc::_cfg.service_url, path, body, access_token, result_cb, user);
}
