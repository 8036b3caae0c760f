// One side of a transport connection in the engine suites: what the transport's callbacks
// reported (offer or answer, channels by label, messages per label, errors, finishes), for a
// test to wait on. Every callback below takes the TransportSide as its user pointer.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transport/votrp.h"

struct TransportSide {
  std::mutex lock;  // leaf: every field below but finished
  std::condition_variable changed;
  std::string sdp;
  votrp_connection *conn = nullptr;
  std::map<std::string, votrp_channel *> channels;
  std::map<std::string, std::vector<std::string>> received;
  int error = 0;
  std::atomic<int> finished{0};

  static constexpr auto kWait = std::chrono::seconds(20);

  // Waits until done() holds under the lock; false after kWait.
  template <typename Pred>
  bool wait(Pred done) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, kWait, done);
  }

  // Records the local description (a WHIP offer or answer).
  static void on_sdp(votrp_connection *conn, void *user, const char *sdp, int length);
  // Records the channel by label and every message it receives from then on.
  static void on_channel(votrp_connection *conn, votrp_channel *channel, void *user);
  static void on_data(votrp_connection *conn, votrp_channel *channel, void *user, uint8_t type, uint8_t flags,
                      int32_t stream, const void *data, int32_t size, const votrp_recv_info *info);
  static void on_error(votrp_connection *conn, void *user, int code);
  // A listener's new connection: records it and follows its channels and errors.
  static void on_new_conn(void *user, votrp_connection *conn);
  static void on_finished(void *user);
};
