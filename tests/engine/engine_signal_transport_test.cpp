// The SDK's transport over our engine's signalling client: a listener and a caller of one
// process meet through the scripted router (candidates trickled through it), open channels "0",
// "1" and "2", and a frame crosses each way. Then both sides close, each finish once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "tests/engine/signal_test_support.h"
#include "transport/votrp.h"

namespace {

constexpr auto kWait = std::chrono::seconds(20);

struct Side {
  std::mutex lock;  // leaf: every field below
  std::condition_variable changed;
  votrp_connection *conn = nullptr;
  std::map<std::string, votrp_channel *> channels;
  std::map<std::string, std::vector<std::string>> received;
  int error = 0;
  std::atomic<int> finished{0};

  template <typename Pred>
  bool wait(Pred done) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, kWait, done);
  }
};

void on_data(votrp_connection *, votrp_channel *channel, void *user, uint8_t, uint8_t, int32_t, const void *data,
             int32_t size, const votrp_recv_info *) {
  auto *side = static_cast<Side *>(user);
  std::lock_guard<std::mutex> hold(side->lock);
  side->received[votrp_channel_get_label(channel)].emplace_back((const char *)data, (size_t)size);
  side->changed.notify_all();
}

void on_channel(votrp_connection *conn, votrp_channel *channel, void *user) {
  auto *side = static_cast<Side *>(user);
  votrp_channel_set_on_data_ex(conn, channel, on_data, side);
  std::lock_guard<std::mutex> hold(side->lock);
  side->channels[votrp_channel_get_label(channel)] = channel;
  side->changed.notify_all();
}

void on_error(votrp_connection *, void *user, int code) {
  auto *side = static_cast<Side *>(user);
  std::lock_guard<std::mutex> hold(side->lock);
  side->error = code;
  side->changed.notify_all();
}

void on_new_conn(void *user, votrp_connection *conn) {
  auto *side = static_cast<Side *>(user);
  votrp_connection_set_on_channel(conn, on_channel, side);
  votrp_connection_set_on_error(conn, on_error, side);
  std::lock_guard<std::mutex> hold(side->lock);
  side->conn = conn;
  side->changed.notify_all();
}

void on_finished(void *user) {
  auto *side = static_cast<Side *>(user);
  side->finished++;
  std::lock_guard<std::mutex> hold(side->lock);
  side->changed.notify_all();
}

TEST(SignalClientUnderTransport, ListenerAndCallerMeetThroughTheRouterOnChannelsZeroOneTwo) {
  SignalPeer router("router");
  ASSERT_TRUE(router.started());
  ASSERT_EQ(chdir(LU_WEBRTC_ENGINE_DIR), 0);  // where the loader finds "./libwebrtc.so"
  votrp_init(0x80000);
  ASSERT_EQ(votrp_is_initialized(), 1);
  Side app, device, listener_side;

  votrp_listener *listener = votrp_listener_new(5);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(votrp_listener_bind(listener, router.url().c_str(), "tok-d", "dev-1", on_new_conn, &device), 0);
  ASSERT_EQ(votrp_listen(listener), 0);
  ASSERT_TRUE(router.next_message_of("register", 10000));

  votrp_connection *caller = votrp_connection_new();
  ASSERT_NE(caller, nullptr);
  votrp_connection_set_on_channel(caller, on_channel, &app);
  votrp_connection_set_on_error(caller, on_error, &app);
  for (const char *label : {"0", "1", "2"}) votrp_channel_new(caller, label);
  votrp_connection_call(caller, router.url().c_str(), "tok-a", "app-1", "dev-1", 0, 10000);

  ASSERT_TRUE(app.wait([&] { return app.channels.size() == 3 || app.error != 0; })) << "app channels";
  ASSERT_EQ(app.error, 0);
  ASSERT_TRUE(device.wait([&] { return device.channels.size() == 3 || device.error != 0; })) << "device channels";
  ASSERT_EQ(device.error, 0);

  const std::string command = "{\"cmd\":1}", reply = "{\"ok\":1}";
  votrp_iovec to_device[1] = {{command.data(), (int32_t)command.size(), 0}};
  votrp_iovec to_app[1] = {{reply.data(), (int32_t)reply.size(), 0}};
  EXPECT_EQ(votrp_channel_sendv(caller, app.channels["0"], to_device, 1), (int)command.size());
  EXPECT_EQ(votrp_channel_sendv(device.conn, device.channels["0"], to_app, 1), (int)reply.size());
  ASSERT_TRUE(device.wait([&] { return device.received["0"].size() == 1; }));
  ASSERT_TRUE(app.wait([&] { return app.received["0"].size() == 1; }));
  EXPECT_EQ(device.received["0"][0], command);
  EXPECT_EQ(app.received["0"][0], reply);
  // What crossed the router: one call, one answer, and the transport's progress reports.
  std::map<std::string, int> seen;
  while (Json msg = router.next_message(1000)) seen[json_text(msg.get(), "type")]++;
  EXPECT_EQ(seen["call"], 1);
  EXPECT_EQ(seen["answer"], 1);
  EXPECT_GE(seen["report"], 1);

  votrp_connection_destroy(caller, nullptr, nullptr, on_finished, &app);
  votrp_connection_destroy(device.conn, nullptr, nullptr, on_finished, &device);
  votrp_close(listener, on_finished, &listener_side);
  ASSERT_TRUE(app.wait([&] { return app.finished.load() == 1; }));
  ASSERT_TRUE(device.wait([&] { return device.finished.load() == 1; }));
  ASSERT_TRUE(listener_side.wait([&] { return listener_side.finished.load() == 1; }));
  EXPECT_EQ(votrp_uninit_sync(), 0);
  EXPECT_EQ(app.finished.load() + device.finished.load() + listener_side.finished.load(), 3);
}

}  // namespace
