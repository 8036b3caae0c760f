/*
 * Builds a slice's object key from the credentials' prefix and the slice's start time. A date
 * directory ending the prefix is replaced by the slice's own date, then a file name made from the
 * time of day is appended. Failures return -1 and leave a non-null out empty.
 */
#include "cloudstorage/cs_object_key.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_oss_sign.h"
#include "platform/text_builder.h"
#include "platform/vesk_compat.h"

namespace {

constexpr size_t kDateDigits = 8;

// Does the prefix end with an eight-digit date directory ("…/20240101/")?
bool has_date_directory(const char *prefix, size_t len) {
  // At least one character must precede the digits: "20240101/" alone is not matched.
  if (len <= kDateDigits + 1 || prefix[len - 1] != '/') return false;
  for (size_t i = len - 1 - kDateDigits; i < len - 1; ++i) {
    // The cast matters because isdigit is undefined for negative char values.
    if (!isdigit(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

}  // namespace

int cs_object_key_build(const char *prefix, uint64_t start_ms, char *out) {
  if (!out) return -1;
  out[0] = '\0';
  const int64_t seconds = static_cast<int64_t>(start_ms / 1000);
  struct tm t;
  if (!lurtc_vesk_gmtime_r(&seconds, &t) || t.tm_year + 1900 > 9999) return -1;

  char head[kCsObjectKeySize];
  if (!copy_text(head, sizeof head, prefix) || strlen(head) > static_cast<size_t>(kCsObjectPrefixMax)) {
    cs_log(LUCS_LOG_WARN, "%s object prefix leaves no room for the key (%zu of at most %d characters)\n",
           "cs_object_key_build", prefix ? strlen(prefix) : 0, kCsObjectPrefixMax);
    return -1;
  }
  const size_t len = strlen(head);
  if (has_date_directory(head, len)) {
    char date[32];  // a four-digit year (checked above) makes exactly eight digits
    snprintf(date, sizeof date, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    // Overwrites just the eight digits and keeps the slash. For "rec/20240101/" and a start of
    // 2024-01-02 03:04:05, the key becomes "rec/20240102/03-04-05-5.data".
    memcpy(head + len - 1 - kDateDigits, date, kDateDigits);
  }
  TextBuilder key;
  text_builder_init(&key, out, kCsObjectKeySize);
  text_builder_appendf(&key, "%s%02d-%02d-%02d-5.data", head, t.tm_hour, t.tm_min, t.tm_sec);
  if (text_builder_cut(&key)) {  // never hand out a cut key
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int svc_build_object_path(const cs_credentials *creds, uint64_t start_ms, char *out) {
  if (!creds) {
    if (out) out[0] = '\0';
    return -1;
  }
  return cs_object_key_build(creds->object_prefix, start_ms, out);
}
