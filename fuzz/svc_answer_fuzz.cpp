// What the RTC service answers is outside input: the connect string (base64 of scrambled JSON)
// and the blocks read out of it must be handled whatever they hold.
#include <cjson/cJSON.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/alloc.h"
#include "rtc/svc.h"
#include "varIrUZU.h"

namespace {
void read_blocks(const cJSON *inner) {
  char addr[128], token[256];
  int ttl = 0;
  extract_vowebrtc2(inner, addr, sizeof addr, token, sizeof token, &ttl);
  extract_vowebrtc2(inner, addr, 8, nullptr, 0, nullptr);
  char *end_addr = nullptr, *whip_token = nullptr;
  if (extract_whip(inner, &end_addr, &whip_token) == 0) {
    My_free(end_addr);
    My_free(whip_token);
  }
  LuRtcWakeupInfo info;
  if (parse_wakeup_info(inner, &info) == 0) {
    if (info.server_count < 1 || info.server_count > LURTC_WAKEUP_MAX_SERVERS) abort();
    for (int i = 0; i < info.server_count; ++i) {
      if (strnlen(info.servers[i].host, sizeof info.servers[i].host) >= sizeof info.servers[i].host) abort();
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';
  // The bytes as the decoded inner document, and as a connect string to decode.
  if (cJSON *inner = cJSON_ParseWithLength(text, size)) {
    read_blocks(inner);
    cJSON_Delete(inner);
  }
  cJSON *decoded = nullptr;
  if (decrypt_connect_str(text, &decoded) == 0) read_blocks(decoded);
  cJSON_Delete(decoded);
  free(text);
  return 0;
}
