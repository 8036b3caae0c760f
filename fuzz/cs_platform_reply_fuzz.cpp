// Platform replies are outside input: the credentials, dispatch and monitoring parsers must
// accept or refuse any byte sequence without reading or writing past their records.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "cloudstorage/cs_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
  cs_credentials creds;
  if (cs_platform_parse_credentials(text.c_str(), &creds) == 0) {
    // A valid record is complete and terminated everywhere.
    if (creds.enc_key_len != 16 || creds.retention_days <= 0 || strnlen(creds.security_token, 2048) == 2048)
      __builtin_trap();
  }
  cs_dispatch_result dispatch;
  if (cs_platform_parse_dispatch_response(text.c_str(), &dispatch) == 0 && dispatch.endpoint[0] == '\0')
    __builtin_trap();
  cs_upload_monitoring monitoring = {-1, -1};
  if (cs_platform_parse_upload_monitoring(text.c_str(), &monitoring) == 0 &&
      (monitoring.enabled < 0 || monitoring.enabled > 1 || monitoring.report_interval_sec < 1))
    __builtin_trap();
  uint8_t key[16];
  cs_platform_decode_enc_key(text.c_str(), key);
  return 0;
}
