// Module lifecycle of the cloud-storage API, its version strings and result-code texts.
#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_service.h"
#include "platform/code_text.h"
#include "platform/logfile.h"
#include "platform/text_builder.h"

namespace cs {
int g_initialized = 0;
LuCloudStorageOptions g_options;
// Holds a copy of the endpoint text, while g_options.endpoint is still the caller's own pointer.
char g_init_endpoint[kEndpointSize];
int g_service_count = 0;
}  // namespace cs

using namespace cs;

namespace {
// Both defaults apply when log_level is 0. They agree with each other: library_level_for(3) is 4
// too.
constexpr int kDefaultThreshold = 3;
constexpr int kDefaultLibraryLevel = 4;

// Looked up by code, with a fallback text for a code that has no entry here.
const CodeText kCodeTexts[] = {
    {LUCS_OK, "OK"},
    {LUCS_E_INVALID_ARGUMENT, "Invalid argument"},
    {LUCS_E_NOT_INITIALIZED, "Not initialized"},
    {LUCS_E_ALREADY_INITIALIZED, "Already initialized"},
    {LUCS_E_NO_MEMORY, "No memory"},
    {LUCS_E_INTERNAL, "Internal error"},
    {LUCS_E_NOT_IMPLEMENTED, "Not implemented"},
    {LUCS_E_SERVICE_NOT_FOUND, "Service not found"},
    {LUCS_E_SERVICE_STATE, "Service invalid state"},
    {LUCS_E_SERVICE_ID_EXHAUSTED, "Service ID exhausted"},
    {LUCS_E_SERVICES_ACTIVE, "Services still active"},
    {LUCS_E_UNSUPPORTED_MEDIA, "Unsupported media type"},
    {LUCS_E_TIMESTAMP_ORDER, "Timestamp out of order"},
    {LUCS_E_QUEUE_FULL, "Queue full"},
    {LUCS_E_FRAMES_LOST, "Frames lost"},
    {LUCS_E_UPLOAD_NOT_FOUND, "Upload not found"},
    {LUCS_E_UPLOAD_FINISHED, "Upload already finished"},
    {LUCS_E_UPLOAD_RANGE, "Upload range invalid"},
    {LUCS_E_TOO_MANY_UPLOADS, "Too many uploads"},
    {LUCS_E_UPLOAD_START_TIMEOUT, "Upload start timeout"},
    {LUCS_E_AUTH, "Authentication failed"},
    {LUCS_E_NETWORK, "Network unavailable"},
    {LUCS_E_NETWORK_TIMEOUT, "Network timeout"},
    {LUCS_E_RATE_LIMITED, "Rate limited"},
    {LUCS_E_SERVER_UNAVAILABLE, "Server unavailable"},
    {LUCS_E_PROTOCOL, "Protocol error"},
    {LUCS_E_CACHE_FULL, "Cache full"},
    {LUCS_E_CACHE_CORRUPTED, "Cache corrupted"},
    {LUCS_E_CACHE_IN_USE, "Cache in use"},
    {LUCS_E_SPOOLED, "Kept in the offline spool"},
};

// Copies the fields the caller's size covers whole. A field cut by size reads as zero: half a
// pointer copied would point anywhere.
void copy_covered_options(const LuCloudStorageOptions *opts) {
  // The smaller of the two sizes bounds the copy, so a caller with a shorter struct is not read
  // past its end and one with a longer struct does not overrun g_options.
  const size_t covered = std::min<size_t>(opts->size, kOptionsSize);
  memcpy(&g_options, opts, covered);
  // Each test compares the end of a field with the bytes copied. If endpoint lay at offset 8 and
  // took 8 bytes, a size of 12 would copy half of it; 12 is below 16, so it becomes null. A field
  // added to the options needs a test of its own.
  if (covered < offsetof(LuCloudStorageOptions, endpoint) + sizeof g_options.endpoint) g_options.endpoint = nullptr;
  if (covered < offsetof(LuCloudStorageOptions, log_level) + sizeof g_options.log_level) g_options.log_level = 0;
  if (covered < offsetof(LuCloudStorageOptions, on_log) + sizeof g_options.on_log) g_options.on_log = nullptr;
}

// Library log level that shows the module's lines down to log_level (1..5); 0 for others.
int library_level_for(int log_level) {
  // The two scales run in opposite directions: module level 1 gives library level 6, 3 gives 4 and
  // 5 gives 1.
  static const int kMap[] = {6, 5, 4, 2, 1};
  return (log_level >= 1 && log_level <= 5) ? kMap[log_level - 1] : 0;
}
}  // namespace

// A null opts is accepted and selects the defaults throughout. A second init without an uninit
// between is refused and changes nothing.
extern "C" LU_API int LuCloudStorageInit(const LuCloudStorageOptions *opts) {
  if (g_initialized) return LUCS_E_ALREADY_INITIALIZED;
  // Logged before the options are read, so the new sink and threshold do not apply to this line
  // yet.
  cs_log(3, "Ver: %s\n", kVersion);
  // Refused before any global changes: a refused init leaves the module as it was.
  if (opts && opts->size < 4) return LUCS_E_INVALID_ARGUMENT;
  memset(g_init_endpoint, 0, sizeof g_init_endpoint);
  // Uninit leaves the old options in place, so they are cleared here; otherwise a shorter struct,
  // or none, would inherit values from the previous init.
  memset(&g_options, 0, sizeof g_options);
  if (opts) copy_covered_options(opts);
  // At most 255 characters of the endpoint are kept: the record field's own rule.
  if (g_options.endpoint) copy_text(g_init_endpoint, sizeof g_init_endpoint, g_options.endpoint);
  // Without a callback this passes null, the same value uninit uses to detach one.
  cs_log_set_sink(g_options.on_log);
  const int level = g_options.log_level;
  // Only 0 means "default". Another value outside 1..5 reaches the module threshold as given,
  // while library_level_for turns it into 0.
  cs_log_set_threshold(level != 0 ? level : kDefaultThreshold);
  LogfSetLevel(level != 0 ? library_level_for(level) : kDefaultLibraryLevel);
  // Set once the options, sink and levels are all in place.
  g_initialized = 1;
  cs_log(3, "LuCloudStorage initialized, version %s", kVersion);
  return LUCS_OK;
}

extern "C" LU_API int LuCloudStorageUninit(void) {
  if (!g_initialized) return LUCS_E_NOT_INITIALIZED;
  // A refusal here changes nothing, so the caller can end its services and call again.
  if (cs_registry_count() > 0) return LUCS_E_SERVICES_ACTIVE;
  g_initialized = 0;
  // Detaches the application's callback, which the application may no longer be able to serve
  // after this call.
  cs_log_set_sink(nullptr);
  return LUCS_OK;
}

// This and the build info return constants and work without an init.
extern "C" LU_API const char *LuCloudStorageGetVersion(void) { return kVersion; }
extern "C" LU_API const char *LuCloudStorageGetBuildInfo(void) { return kBuildInfo; }

extern "C" LU_API const char *LuCloudStorageGetErrorString(int code) {
  return code_text_find(kCodeTexts, code, "Unknown error");
}
