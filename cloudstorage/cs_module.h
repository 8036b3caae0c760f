// Module-wide state of the cloud-storage API, written only by init/uninit and the hook setters
// (which the application calls while no service thread runs) and read without a lock.
#pragma once
#include <stdint.h>

#include "varIrUZU.h"
#include "platform/format_check.h"

namespace cs {

constexpr char kVersion[] = "0.3.0";
constexpr char kBuildInfo[] = "0.3.0 build-dev";
constexpr int kEndpointSize = 256;
constexpr int kOptionsSize = 32;

extern int g_initialized;
extern LuCloudStorageOptions g_options;  // zero beyond the caller's size
extern char g_init_endpoint[kEndpointSize];
extern int g_service_count;              // maintained by service create/destroy

}  // namespace cs

// printf-style log line of the module; level 1 (most verbose) to 5 (most severe). The text is
// cut to 511 characters. cs_log takes no lock: the sink runs on the caller's thread, and no
// cloud file calls it while holding one of its locks (copy, unlock, then log).
void cs_log(int level, const char *fmt, ...) LU_FORMAT_PRINTF(2, 3);
// Where cs_log lines go (NULL: the library log) and the lowest level that is emitted.
void cs_log_set_sink(LuCloudStorageLogCb sink);
void cs_log_set_threshold(int threshold);
