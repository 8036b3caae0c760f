// The service creation record: a field is read only when the caller's size covers it whole; an
// uncovered field takes its default.
#include <stddef.h>
#include <string.h>

#include "cloudstorage/cs_service.h"
#include "platform/text_builder.h"

namespace {
constexpr uint32_t kDefaultStartTimeoutBaseMs = 5000;
constexpr uint32_t kMaxStartTimeoutBaseMs = 20000;
constexpr uint32_t kDefaultQueueDepth = 2;
constexpr uint32_t kMaxQueueDepth = 6;
constexpr uint32_t kDefaultStreamBuffer = 131072;
constexpr uint32_t kMinStreamBuffer = 65536;
constexpr uint32_t kMaxStreamBuffer = 1048576;

#define COVERS(cfg, field) \
  ((cfg)->size >= offsetof(LuCloudStorageServiceConfig, field) + sizeof(((LuCloudStorageServiceConfig *)0)->field))

int read_limits(const LuCloudStorageServiceConfig *cfg, cs_service_settings *out) {
  if (COVERS(cfg, start_timeout_base_ms) && cfg->start_timeout_base_ms != 0) {
    if (cfg->start_timeout_base_ms > kMaxStartTimeoutBaseMs) return LUCS_E_INVALID_ARGUMENT;
    out->start_timeout_base_ms = cfg->start_timeout_base_ms;
  }
  if (COVERS(cfg, upload_queue_depth) && cfg->upload_queue_depth != 0) {
    if (cfg->upload_queue_depth > kMaxQueueDepth) return LUCS_E_INVALID_ARGUMENT;
    out->upload_queue_depth = cfg->upload_queue_depth;
  }
  if (COVERS(cfg, oss_use_http)) out->oss_use_http = cfg->oss_use_http ? 1 : 0;
  if (COVERS(cfg, upload_mode)) {
    if (cfg->upload_mode != LUCS_UPLOAD_MODE_BUFFERED && cfg->upload_mode != LUCS_UPLOAD_MODE_STREAMING) {
      return LUCS_E_INVALID_ARGUMENT;
    }
    out->upload_mode = cfg->upload_mode;
  }
  if (COVERS(cfg, stream_buffer_bytes) && cfg->stream_buffer_bytes != 0) {
    if (cfg->stream_buffer_bytes < kMinStreamBuffer || cfg->stream_buffer_bytes > kMaxStreamBuffer) {
      return LUCS_E_INVALID_ARGUMENT;
    }
    out->stream_buffer_bytes = cfg->stream_buffer_bytes;
  }
  return LUCS_OK;
}

// The offline spool needs both a directory and a cap; one without the other is a mistake.
int read_spool(const LuCloudStorageServiceConfig *cfg, cs_service_settings *out) {
  const char *dir = COVERS(cfg, spool_dir) ? cfg->spool_dir : nullptr;
  const uint64_t max_bytes = COVERS(cfg, spool_max_bytes) ? cfg->spool_max_bytes : 0;
  if (!dir || !dir[0]) return max_bytes == 0 ? LUCS_OK : LUCS_E_INVALID_ARGUMENT;
  if (max_bytes == 0) return LUCS_E_INVALID_ARGUMENT;
  // A cut path would name another directory.
  if (!copy_text(out->spool_dir, sizeof out->spool_dir, dir)) return LUCS_E_INVALID_ARGUMENT;
  out->spool_max_bytes = max_bytes;
  return LUCS_OK;
}
}  // namespace

int cs_service_read_config(const LuCloudStorageServiceConfig *cfg, cs_service_settings *out) {
  memset(out, 0, sizeof *out);
  out->start_timeout_base_ms = kDefaultStartTimeoutBaseMs;
  out->upload_queue_depth = kDefaultQueueDepth;
  out->stream_buffer_bytes = kDefaultStreamBuffer;
  if (!cfg || cfg->size < 4) return LUCS_E_INVALID_ARGUMENT;
  if (COVERS(cfg, on_token_expiring)) out->on_token_expiring = cfg->on_token_expiring;
  if (COVERS(cfg, on_token_invalid)) out->on_token_invalid = cfg->on_token_invalid;
  if (COVERS(cfg, token_user_data)) out->token_user_data = cfg->token_user_data;
  if (COVERS(cfg, device_secret)) {
    if (!cfg->device_secret || !cfg->device_secret[0]) return LUCS_E_INVALID_ARGUMENT;
    // Only 127 characters of the secret are kept: the signature key is defined that way.
    copy_text(out->device_secret, sizeof out->device_secret, cfg->device_secret);
  }
  if (COVERS(cfg, queue_capacity_bytes)) out->queue_capacity_bytes = cfg->queue_capacity_bytes;
  if (COVERS(cfg, cache_dir) && cfg->cache_dir && cfg->cache_dir[0]) {
    // Only used to form the namespace key, which keeps its first 767 characters anyway.
    copy_text(out->cache_dir, sizeof out->cache_dir, cfg->cache_dir);
  }
  if (COVERS(cfg, token_refresh_lead_s)) out->token_refresh_lead_s = cfg->token_refresh_lead_s;
  const int rc = read_limits(cfg, out);
  return rc != LUCS_OK ? rc : read_spool(cfg, out);
}
