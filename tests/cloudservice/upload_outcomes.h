// What the upload callbacks of a request and the token callbacks of a service reported, for a
// test to read under lock. Each callback below takes the Outcomes as its user pointer.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "varIrUZU.h"

struct Outcomes {
  std::mutex lock;  // leaf: every field below
  std::vector<LuCloudStorageUploadProgress> pieces;
  std::vector<int> errors;  // one per piece
  std::vector<LuCloudStorageUploadResult> results;
  std::vector<std::string> messages;  // one per result, copied from it ("" for none)
  int token_invalid = 0;
  int token_expiring = 0;

  size_t result_count();
  // Polls until n results have come; false after limit_ms.
  bool wait_results(size_t n, int limit_ms);

  static void on_progress(int service_id, const LuCloudStorageUploadProgress *piece, int error, void *user);
  static void on_result(int service_id, const LuCloudStorageUploadResult *result, void *user);
  static void on_token_invalid(int service_id, uint64_t expires_at_ms, void *user);
  static void on_token_expiring(int service_id, uint64_t expires_at_ms, void *user);
};

// Asks service_id for the upload of [start_ms, start_ms + duration_ms), reporting into out: the
// request's id, or the error code.
int upload_request(int service_id, uint64_t start_ms, uint64_t duration_ms, Outcomes *out);
