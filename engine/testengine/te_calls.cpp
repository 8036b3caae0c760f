// The test engine's call log and scripted behaviour: every entry-point call is logged with its
// arguments, may be parked while the test blocks it, and returns what the test chose.
#include <string.h>

#include <algorithm>

#include "engine/testengine/te_registry.h"

namespace te {

namespace {

// Builds the argument text for calls, logs them and looks up their scripted answers, with the
// shared state kept in the Engine from E() under one mutex. record stores the call and may then
// hold the calling thread, while result and text_for read what a test set under the same name.
// int_entry chains record and result for calls that return an int.
const char *const kKindNames[] = {"?", "pc", "dc", "sess", "sig", "mtx", "fac", "cfg", "thr"};

}  // namespace

std::string h(const Obj *o) {
  if (!o) return "NULL";
  return std::string(kKindNames[o->kind]) + std::to_string(o->id);
}
std::string q(const char *s) { return s ? "\"" + std::string(s) + "\"" : "NULL"; }
std::string p(const void *ptr) { return ptr ? "ptr" : "NULL"; }
std::string n(long long v) { return std::to_string(v); }

std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string &s : parts) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

void record(const char *name, const std::string &args, const Obj *handle) {
  Engine &e = E();
  std::unique_lock<std::mutex> lk(e.mu);
  // The call and any violation are stored before parking, so a test can read both while the thread
  // is still held.
  e.calls.emplace_back(name, args);
  if (handle && handle->dead) e.violations.push_back(std::string(name) + " on ended " + h(handle));
  if (e.blocked.count(name)) {
    e.parked[name]++;
    e.cv.notify_all();
    // The wait gives up e.mu, so a test can take it and erase the name; without that the call
    // could not be released.
    e.cv.wait(lk, [&] { return !e.blocked.count(name); });
    e.parked[name]--;
  }
}

int result(const char *name, int fallback) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  auto it = e.results.find(name);
  return it == e.results.end() ? fallback : it->second;
}

bool fails(const char *name) { return result(name, 0) < 0; }

// False leaves both outputs untouched; true with *present false means a scripted NULL.
bool text_for(const char *name, bool *present, std::string *text) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  auto it = e.texts.find(name);
  if (it == e.texts.end()) return false;
  *present = it->second.first;
  *text = it->second.second;
  return true;
}

int int_entry(const char *name, const std::string &args, const Obj *handle, int fallback) {
  // Recording comes first, so a result set while the call is parked is the one returned.
  record(name, args, handle);
  return result(name, fallback);
}

// Cuts to fit: "hello" with size 4 stores "hel" and the terminator, and returns 3.
int write_text(char *buffer, int size, const std::string &text) {
  if (!buffer || size < 1) return -1;
  int len = std::min<int>((int)text.size(), size - 1);
  memcpy(buffer, text.data(), (size_t)len);
  buffer[len] = '\0';
  return len;
}

int count_bytes(const webrtc_iovec *iov, int count) {
  int total = 0;
  for (int i = 0; iov && i < count; i++) total += iov[i].length > 0 ? iov[i].length : 0;
  return total;
}

std::string iov_text(const webrtc_iovec *iov, int count) {
  std::string out = "[";
  for (int i = 0; iov && i < count; i++) {
    if (i) out += " ";
    out += std::to_string(iov[i].length);
  }
  return out + "]";
}

}  // namespace te
