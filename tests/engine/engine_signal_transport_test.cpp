// The SDK's transport over our engine's signalling client: a listener and a caller of one
// process meet through the scripted router (candidates trickled through it), open channels "0",
// "1" and "2", and a frame crosses each way. Then both sides close, each finish once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/engine/signal_test_support.h"
#include "tests/engine/transport_side.h"

namespace {

TEST(SignalClientUnderTransport, ListenerAndCallerMeetThroughTheRouterOnChannelsZeroOneTwo) {
  SignalPeer router("router");
  ASSERT_TRUE(router.started());
  ASSERT_EQ(chdir(LU_WEBRTC_ENGINE_DIR), 0);  // where the loader finds "./libwebrtc.so"
  votrp_init(0x80000);
  ASSERT_EQ(votrp_is_initialized(), 1);
  TransportSide app, device, listener_side;

  votrp_listener *listener = votrp_listener_new(5);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(votrp_listener_bind(listener, router.url().c_str(), "tok-d", "dev-1", TransportSide::on_new_conn, &device), 0);
  ASSERT_EQ(votrp_listen(listener), 0);
  ASSERT_TRUE(router.next_message_of("register", 10000));

  votrp_connection *caller = votrp_connection_new();
  ASSERT_NE(caller, nullptr);
  votrp_connection_set_on_channel(caller, TransportSide::on_channel, &app);
  votrp_connection_set_on_error(caller, TransportSide::on_error, &app);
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

  votrp_connection_destroy(caller, nullptr, nullptr, TransportSide::on_finished, &app);
  votrp_connection_destroy(device.conn, nullptr, nullptr, TransportSide::on_finished, &device);
  votrp_close(listener, TransportSide::on_finished, &listener_side);
  ASSERT_TRUE(app.wait([&] { return app.finished.load() == 1; }));
  ASSERT_TRUE(device.wait([&] { return device.finished.load() == 1; }));
  ASSERT_TRUE(listener_side.wait([&] { return listener_side.finished.load() == 1; }));
  EXPECT_EQ(votrp_uninit_sync(), 0);
  EXPECT_EQ(app.finished.load() + device.finished.load() + listener_side.finished.load(), 3);
}

}  // namespace
