/*
 * Callbacks append their reports to an Outcomes under its lock while a test polls the result
 * count; upload_request ties the two together by passing the Outcomes as user pointer.
 */
#include "tests/cloudservice/upload_outcomes.h"

#include "platform/sync.h"

namespace {
constexpr int kPollMs = 10;
}  // namespace

size_t Outcomes::result_count() {
  std::lock_guard<std::mutex> hold(lock);
  return results.size();
}

bool Outcomes::wait_results(size_t n, int limit_ms) {
  // Counts sleeps, not elapsed time: a limit of 25 checks at 0, 10 and 20, and a limit of 0
  // returns false even when results exist.
  for (int waited = 0; waited < limit_ms; waited += kPollMs) {
    if (result_count() >= n) return true;
    SA_Sleep(kPollMs);
  }
  return false;
}

void Outcomes::on_progress(int, const LuCloudStorageUploadProgress *piece, int error, void *user) {
  Outcomes *o = static_cast<Outcomes *>(user);
  std::lock_guard<std::mutex> hold(o->lock);
  o->pieces.push_back(*piece);
  o->errors.push_back(error);
}

void Outcomes::on_result(int, const LuCloudStorageUploadResult *result, void *user) {
  Outcomes *o = static_cast<Outcomes *>(user);
  std::lock_guard<std::mutex> hold(o->lock);
  o->results.push_back(*result);
  // The record pushed above holds only the message pointer, so the text is copied here; a null
  // cannot construct a std::string.
  o->messages.push_back(result->message ? result->message : "");
}

void Outcomes::on_token_invalid(int, uint64_t, void *user) {
  Outcomes *o = static_cast<Outcomes *>(user);
  std::lock_guard<std::mutex> hold(o->lock);
  ++o->token_invalid;
}

void Outcomes::on_token_expiring(int, uint64_t, void *user) {
  Outcomes *o = static_cast<Outcomes *>(user);
  std::lock_guard<std::mutex> hold(o->lock);
  ++o->token_expiring;
}

int upload_request(int service_id, uint64_t start_ms, uint64_t duration_ms, Outcomes *out) {
  LuCloudStorageUploadParams p{};
  p.size = sizeof p;
  p.start_ms = start_ms;
  p.duration_ms = duration_ms;
  p.on_progress = Outcomes::on_progress;
  p.on_result = Outcomes::on_result;
  // Stored as a bare pointer, so out must outlive the request's last callback.
  p.user_data = out;
  return LuCloudStorageUploadRequest(service_id, &p);
}
