#include "engine/webrtc/we_resolve.h"

#include <atomic>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "engine/webrtc/we_loop.h"
#include "platform/net_resolve.h"

namespace {

// How often the loop looks for finished lookups while any runs.
constexpr uint32_t kPollMs = 10;

struct Lookup {
  std::thread worker;
  std::atomic<bool> finished{false};
  std::vector<NetAddr> found;  // the worker's until finished, the loop's after
  std::function<void(std::vector<NetAddr>)> done;  // empty once cancelled
};

uint32_t g_next_id = 1;
std::map<uint32_t, std::unique_ptr<Lookup>> g_lookups;  // loop thread only
uint32_t g_poll_timer = 0;                              // loop thread only

// Hands finished lookups their results; false (the timer ends) once none is left.
bool deliver_finished(void) {
  for (auto it = g_lookups.begin(); it != g_lookups.end();) {
    if (!it->second->finished.load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    std::unique_ptr<Lookup> lookup = std::move(it->second);
    it = g_lookups.erase(it);
    lookup->worker.join();
    // May start or cancel lookups: the map is not iterated again until the next poll.
    if (lookup->done) {
      lookup->done(std::move(lookup->found));
      break;
    }
  }
  if (!g_lookups.empty()) return true;
  g_poll_timer = 0;
  return false;
}

}  // namespace

uint32_t resolve_start(const std::string &host, uint16_t port, std::function<void(std::vector<NetAddr>)> done) {
  if (!g_poll_timer) {
    g_poll_timer = loop_add_timer(kPollMs, [] { return deliver_finished(); });
    if (!g_poll_timer) return 0;
  }
  auto lookup = std::make_unique<Lookup>();
  lookup->done = std::move(done);
  Lookup *shared = lookup.get();
  try {
    lookup->worker = std::thread([shared, host, port] {
      shared->found = net_resolve_host(host.c_str(), port);
      shared->finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error &) {
    return 0;
  }
  const uint32_t id = g_next_id++;
  g_lookups[id] = std::move(lookup);
  return id;
}

void resolve_cancel(uint32_t id) {
  auto it = g_lookups.find(id);
  if (it != g_lookups.end()) it->second->done = nullptr;
}

void resolve_stop_all(void) {
  for (auto &entry : g_lookups) entry.second->worker.join();
  g_lookups.clear();
  loop_remove(g_poll_timer);
  g_poll_timer = 0;
}
