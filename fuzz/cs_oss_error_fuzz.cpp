// Object-store error bodies are outside input: any body, with or without a closing tag or with
// an over-long code, classifies to one of the refusal classes 2..6.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "cloudstorage/cs_oss.h"
#include "platform/logfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = (LogfSetLevel(0), true);
  (void)quiet;
  if (size < 3) return 0;
  int provider = data[0] % 6 - 1;  // -1 .. 4
  int status = 400 + (data[1] * 256 + data[2]) % 200;
  std::string body(reinterpret_cast<const char *>(data) + 3, size - 3);
  int cls = oss_classify_error(provider, status, body.c_str());
  if (cls < 2 || cls > 6) __builtin_trap();
  return 0;
}
