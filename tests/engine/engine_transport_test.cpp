// The SDK's transport over our engine: an app-side and a device-side WHIP connection in one
// process negotiate through the transport's own calls, open channels "0", "1" and "2", and frames
// sent with the transport's vector sends arrive as one message each, byte-exact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/engine/transport_side.h"

namespace {

TEST(EngineUnderTransport, WhipConnectionsExchangeFramesOnChannelsZeroOneTwo) {
  ASSERT_EQ(chdir(LU_WEBRTC_ENGINE_DIR), 0);  // where the loader finds "./libwebrtc.so"
  votrp_init(0x80000);
  ASSERT_EQ(votrp_is_initialized(), 1);
  TransportSide app, device;
  votrp_connection *app_conn = votrp_connection_whip_new(0);
  votrp_connection *device_conn = votrp_connection_whip_new(1);
  ASSERT_NE(app_conn, nullptr);
  ASSERT_NE(device_conn, nullptr);
  votrp_connection_set_on_channel(app_conn, TransportSide::on_channel, &app);
  votrp_connection_set_on_channel(device_conn, TransportSide::on_channel, &device);
  // Only the app side creates channels, and it does so before the offer, so that the offer already
  // describes a data connection. The device learns of them through its on_channel callback.
  for (const char *label : {"0", "1", "2"}) votrp_channel_new(app_conn, label);

  ASSERT_EQ(votrp_connection_whip_create_offer_sdp(app_conn, TransportSide::on_sdp, &app), 0);
  ASSERT_TRUE(app.wait([&] { return !app.sdp.empty(); }));
  // The device needs the offer before it can make an answer, and the app needs that answer before
  // the channels can open. Each description arrives through a callback, hence the wait before it
  // is passed on.
  ASSERT_EQ(votrp_connection_whip_set_remote_sdp(device_conn, app.sdp.c_str(), (int)app.sdp.size()), 0);
  ASSERT_EQ(votrp_connection_whip_create_answer_sdp(device_conn, TransportSide::on_sdp, &device), 0);
  ASSERT_TRUE(device.wait([&] { return !device.sdp.empty(); }));
  ASSERT_EQ(votrp_connection_whip_set_remote_sdp(app_conn, device.sdp.c_str(), (int)device.sdp.size()), 0);
  ASSERT_TRUE(app.wait([&] { return app.channels.size() == 3; }));
  ASSERT_TRUE(device.wait([&] { return device.channels.size() == 3; }));

  const std::string header = "FRAMEHEADER!", key_frame(300000, 'k'), audio(320, 'a'), command = "{\"cmd\":1}";
  // The entries point into the strings above, which have to outlive the sends. The two pieces go
  // out as one message of 12 + 300000 = 300012 bytes, and the send returns that total.
  votrp_iovec video[2] = {{header.data(), (int32_t)header.size(), 0}, {key_frame.data(), (int32_t)key_frame.size(), 0}};
  votrp_iovec voice[2] = {{header.data(), (int32_t)header.size(), 0}, {audio.data(), (int32_t)audio.size(), 0}};
  votrp_iovec text[1] = {{command.data(), (int32_t)command.size(), 0}};
  EXPECT_EQ(votrp_channel_video_sndv(app_conn, app.channels["2"], 0, 0, video, 2), (int)(header.size() + key_frame.size()));
  EXPECT_EQ(votrp_channel_audio_sndv(app_conn, app.channels["1"], 0, voice, 2), (int)(header.size() + audio.size()));
  EXPECT_EQ(votrp_channel_sendv(app_conn, app.channels["0"], text, 1), (int)command.size());
  EXPECT_EQ(votrp_channel_sendv(device_conn, device.channels["0"], text, 1), (int)command.size());
  // Waits for all three channels together, since nothing orders a message on one channel against a
  // message on another.
  ASSERT_TRUE(device.wait([&] { return device.received["0"].size() == 1 && device.received["1"].size() == 1 &&
                                       device.received["2"].size() == 1; }));
  ASSERT_TRUE(app.wait([&] { return app.received["0"].size() == 1; }));
  // Compared as a plain condition, so that a failure does not print both 300012-byte strings.
  EXPECT_TRUE(device.received["2"][0] == header + key_frame);
  EXPECT_EQ(device.received["1"][0], header + audio);
  EXPECT_EQ(device.received["0"][0], command);
  EXPECT_EQ(app.received["0"][0], command);

  // No finish callback is given, so there is nothing to wait for here. The connections go before
  // the library is shut down, and app and device, whose addresses the callbacks were given, stay
  // in scope past that call.
  votrp_connection_destroy(app_conn, nullptr, nullptr, nullptr, nullptr);
  votrp_connection_destroy(device_conn, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(votrp_uninit_sync(), 0);
}

}  // namespace
