// Callbacks from the engine's own thread racing the application's calls.
#include <atomic>
#include <thread>

#include "tests/transport/transport_fixture.h"

namespace {

using ThreadsTest = TransportTest;

struct Counter {
  std::atomic<int> messages{0};
  std::atomic<int> finished{0};
  static void on_data(votrp_connection *, votrp_channel *, void *user, const void *, int32_t) {
    static_cast<Counter *>(user)->messages++;
  }
  static void on_finish(void *user) { static_cast<Counter *>(user)->finished++; }
};

TEST_F(ThreadsTest, DestroyWhileEngineThreadDeliversMessages) {
  for (int round = 0; round < 20; round++) {
    AppSide app;
    votrp_connection *c = votrp_connection_new();
    votrp_connection_set_on_channel(c, AppSide::on_channel, &app);
    int pc = te->last_id(TE_PC);
    int dc = te->new_channel(pc, "1");
    Counter counter;
    votrp_channel_set_on_data(c, app.channels.at(0), Counter::on_data, &counter);
    te->set_async(1);
    for (int i = 0; i < 200; i++) te->message(dc, "m", 1);
    te->pc_state(pc, TE_STATE_ICE, 1);
    votrp_connection_destroy(c, nullptr, nullptr, Counter::on_finish, &counter);
    EXPECT_EQ(counter.finished.load(), 1);
    // Nothing reaches the application once destroy has returned, however many were queued.
    const int delivered_before_destroy = counter.messages.load();
    te->drain();
    te->set_async(0);
    EXPECT_EQ(counter.messages.load(), delivered_before_destroy);
  }
}

// A peer-connection callback parked inside the engine (the application sends from on_channel and
// the engine holds the send) while another thread destroys the connection. Destroy must wait
// for it before freeing the channel the callback still uses (the engine waits only for channel
// callbacks when a channel closes), and every touch of the callback counter on both sides must
// be ordered, which ThreadSanitizer checks on each round.
struct ParkedSender {
  std::atomic<int> callbacks_done{0};
  std::atomic<int> finished_after_callback{0};
  std::atomic<int> finished{0};
  static void on_channel(votrp_connection *conn, votrp_channel *ch, void *user) {
    auto *self = static_cast<ParkedSender *>(user);
    votrp_iovec greeting = {"g", 1, 0};
    votrp_channel_sendv(conn, ch, &greeting, 1);  // parks in the engine while the test holds it
    self->callbacks_done++;
  }
  static void on_finish(void *user) {
    auto *self = static_cast<ParkedSender *>(user);
    if (self->callbacks_done.load() == 1) self->finished_after_callback++;
    self->finished++;
  }
};

TEST_F(ThreadsTest, DestroyWaitsForCallbackRunningOnEngineThread) {
  for (int round = 0; round < 10; round++) {
    votrp_connection *c = votrp_connection_new();
    ASSERT_NE(c, nullptr);
    ParkedSender sender;
    votrp_connection_set_on_channel(c, ParkedSender::on_channel, &sender);
    int pc = te->last_id(TE_PC);
    te->block("webrtc_dc_sendv");
    te->set_async(1);
    te->new_channel(pc, "1");
    ASSERT_EQ(te->wait_blocked("webrtc_dc_sendv", 5000), 1);
    std::thread destroyer([&] { votrp_connection_destroy(c, nullptr, nullptr, ParkedSender::on_finish, &sender); });
    // Once closing is set the destroyer is under way; the parked callback keeps the record alive.
    while (!c->closing.load()) std::this_thread::yield();
    EXPECT_EQ(sender.finished.load(), 0);
    te->release("webrtc_dc_sendv");
    destroyer.join();
    te->drain();
    te->set_async(0);
    EXPECT_EQ(sender.callbacks_done.load(), 1);
    EXPECT_EQ(sender.finished_after_callback.load(), 1);
  }
}

TEST_F(ThreadsTest, ListenerCloseRacesIncomingCallsOnEngineThread) {
  for (int round = 0; round < 20; round++) {
    AppSide app;
    int signal = 0;
    votrp_listener *l = listening_listener(&app, &signal);
    ASSERT_NE(l, nullptr);
    te->set_async(1);
    webrtc_signal_payload call = make_payload("caller", nullptr);
    for (int i = 0; i < 5; i++) te->listen_event(signal, "call", &call);
    te->token_invalid(signal, 0);
    std::thread refresher([&] { votrp_listener_refresh_token(l, "tok"); });
    votrp_close(l, AppSide::on_closed, &app);
    refresher.join();
    te->drain();
    te->set_async(0);
    te->complete_signal_close(signal);
    EXPECT_EQ(app.closed, 1);
    // Reclaim the callee connections that got in before the close.
    int sessions = te->last_id(TE_SESSION);
    for (int id = 1; id <= sessions; id++) te->session_event(id, "timeout", nullptr);
    for (int id = 1; id <= sessions; id++) te->complete_session_close(id);
  }
}

}  // namespace
