// A listener and a caller of one process connect through the test engine's pairing: no script,
// the transport on both sides, every exchange on the engine's worker thread.
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tests/transport/transport_fixture.h"

namespace {

const char kAddress[] = "wss://127.0.0.1:9/signal";
const char kDevice[] = "dev-1";

struct Received {
  std::string label;
  uint8_t media;
  uint8_t stream;
  int32_t ft;
  std::string bytes;
  uint32_t fid;
};

// One side's view: what reached its connection, in order, recorded from the worker thread.
struct PeerSide {
  std::mutex mu;
  std::condition_variable cv;
  votrp_connection *conn = nullptr;
  std::vector<std::string> events;  // "ch<label>" and "err<code>"
  std::vector<votrp_channel *> channels;
  std::vector<Received> received;
  int finished = 0;

  void note(const std::string &event) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(event);
    cv.notify_all();
  }
  std::string history() {
    std::lock_guard<std::mutex> lk(mu);
    std::string out;
    for (const std::string &e : events) out += (out.empty() ? "" : " ") + e;
    return out;
  }
  votrp_channel *channel(const char *label) {
    std::lock_guard<std::mutex> lk(mu);
    for (votrp_channel *ch : channels)
      if (strcmp(votrp_channel_get_label(ch), label) == 0) return ch;
    return nullptr;
  }
  std::vector<Received> messages() {
    std::lock_guard<std::mutex> lk(mu);
    return received;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu);
    conn = nullptr;
    events.clear();
    channels.clear();
    received.clear();
    finished = 0;
  }
  int finish_count() {
    std::lock_guard<std::mutex> lk(mu);
    return finished;
  }
  // Waits until the history holds needle (generous bound: the machine is shared).
  bool wait_for(const std::string &needle) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] {
      for (const std::string &e : events)
        if (e == needle) return true;
      return false;
    });
  }

  static void on_error(votrp_connection *, void *user, int code) {
    static_cast<PeerSide *>(user)->note("err" + std::to_string(code));
  }
  static void on_data(votrp_connection *, votrp_channel *ch, void *user, uint8_t media, uint8_t stream, int32_t ft,
                      const void *data, int32_t size, const votrp_recv_info *info) {
    auto *self = static_cast<PeerSide *>(user);
    std::lock_guard<std::mutex> lk(self->mu);
    self->received.push_back({votrp_channel_get_label(ch), media, stream, ft,
                              std::string(static_cast<const char *>(data), (size_t)size), info ? info->fid : 0});
  }
  static void on_channel(votrp_connection *conn, votrp_channel *ch, void *user) {
    auto *self = static_cast<PeerSide *>(user);
    votrp_channel_set_on_data_ex(conn, ch, on_data, user);
    {
      std::lock_guard<std::mutex> lk(self->mu);
      self->channels.push_back(ch);
    }
    self->note(std::string("ch") + votrp_channel_get_label(ch));
  }
  // The callee's callbacks are set before any of its channels can open, as the RTC API does.
  static void on_new_conn(void *user, votrp_connection *conn) {
    auto *self = static_cast<PeerSide *>(user);
    votrp_connection_set_on_error(conn, on_error, user);
    votrp_connection_set_on_channel(conn, on_channel, user);
    std::lock_guard<std::mutex> lk(self->mu);
    self->conn = conn;
  }
  static void on_finish(void *user) {
    auto *self = static_cast<PeerSide *>(user);
    std::lock_guard<std::mutex> lk(self->mu);
    self->finished++;
  }
};

class PairingTest : public TransportTest {
 protected:
  void TearDown() override {
    end_both();
    TransportTest::TearDown();
  }

  // A device listening at kAddress as kDevice with its own token.
  void listen() {
    listener = votrp_listener_new(4);
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(votrp_listener_bind(listener, kAddress, "device-token", kDevice, PeerSide::on_new_conn, &callee), 0);
    ASSERT_EQ(votrp_listen(listener), 0);
  }

  // An application calling remote at address with channels "0", "1" and "2", as the RTC API
  // asks for them: before the call.
  void call(const char *address = kAddress, const char *remote = kDevice) {
    caller.conn = votrp_connection_new();
    ASSERT_NE(caller.conn, nullptr);
    votrp_connection_set_on_error(caller.conn, PeerSide::on_error, &caller);
    votrp_connection_set_on_channel(caller.conn, PeerSide::on_channel, &caller);
    for (const char *label : {"0", "1", "2"}) votrp_channel_new(caller.conn, label);
    votrp_connection_call(caller.conn, address, "app-token", "client", remote, 0, 10000);
  }

  void connect() {
    listen();
    call();
    te->drain();
    ASSERT_EQ(caller.history(), "ch0 ch1 ch2");
    ASSERT_EQ(callee.history(), "ch0 ch1 ch2");
  }

  void end_caller() {
    if (!caller.conn) return;
    votrp_connection_destroy(caller.conn, nullptr, nullptr, PeerSide::on_finish, &caller);
    caller.conn = nullptr;
    te->drain();
  }
  void end_callee() {
    votrp_connection *conn;
    {
      std::lock_guard<std::mutex> lk(callee.mu);
      conn = callee.conn;
      callee.conn = nullptr;
    }
    if (!conn) return;
    votrp_connection_destroy(conn, nullptr, nullptr, PeerSide::on_finish, &callee);
    te->drain();
  }
  void end_both() {
    end_caller();
    end_callee();
    if (listener) votrp_close(listener, AppSide::on_closed, &closed);
    listener = nullptr;
    te->drain();
  }

  votrp_listener *listener = nullptr;
  PeerSide caller, callee;
  AppSide closed;
};

TEST_F(PairingTest, ListenerAndCallerOfOneProcessConnectWithTheSameChannels) {
  connect();
  EXPECT_EQ(te->last_pair(), 1);
  // The callee learned who called, and answered: the ids are the sessions' own.
  ASSERT_NE(callee.conn, nullptr);
  EXPECT_STREQ(votrp_connection_get_local_id(callee.conn), kDevice);
  EXPECT_STREQ(votrp_connection_get_remote_id(callee.conn), "enh-client");
  EXPECT_STREQ(votrp_connection_get_remote_id(caller.conn), kDevice);
  EXPECT_EQ(calls("webrtc_signal_send_answer"), 1);
  EXPECT_EQ(calls("webrtc_add_ice_candidate"), 2);  // one candidate each way
  // Each side's channels are its own engine objects, with the labels asked for.
  int caller_pc = te->pair_pc(1, TE_SIDE_CALLER), callee_pc = te->pair_pc(1, TE_SIDE_CALLEE);
  ASSERT_NE(caller_pc, 0);
  ASSERT_NE(callee_pc, 0);
  EXPECT_NE(caller_pc, callee_pc);
  for (const char *label : {"0", "1", "2"}) {
    EXPECT_NE(te->channel_of(caller_pc, label, 0), 0) << label;
    EXPECT_NE(te->channel_of(callee_pc, label, 0), 0) << label;
    EXPECT_EQ(te->channel_of(callee_pc, label, 1), 0) << label;
  }
}

TEST_F(PairingTest, CallsThatMatchNoListenerStayScripted) {
  struct Case {
    const char *address;
    const char *remote;
  } cases[] = {
      {kAddress, "dev-2"},                    // another device
      {"wss://127.0.0.1:10/signal", kDevice},  // another signalling address
  };
  listen();
  for (const Case &c : cases) {
    call(c.address, c.remote);
    te->drain();
    EXPECT_EQ(te->last_pair(), 0) << c.address << " " << c.remote;
    EXPECT_EQ(caller.history(), "") << c.remote;
    EXPECT_EQ(callee.history(), "") << c.remote;
    // The scripted session is there for the test to drive, as without pairing.
    EXPECT_GT(te->session_event(te->last_id(TE_SESSION), "turn", nullptr), -1);
    votrp_connection_destroy(caller.conn, nullptr, nullptr, nullptr, nullptr);
    te->complete_session_close(te->last_id(TE_SESSION));
    caller.conn = nullptr;
  }
  EXPECT_EQ(callee.conn, nullptr);
}

// Sends of every kind on one side arrive as one message, byte for byte, on the peer channel of
// the same label, with the operation's media, stream and frame kind; the capture keeps them.
TEST_F(PairingTest, EverySendArrivesWholeAndExactOnThePeerChannel) {
  connect();
  std::string large(1 << 20, '\0');
  for (size_t i = 0; i < large.size(); i++) large[i] = (char)(i * 131 + 7);
  const std::string header("\x03\x60\x01\x00\x01\x02\x03\x04\x00\x00\x00\x05", 12);
  enum Op { kSendv, kVideo, kAudio, kData };
  struct Case {
    Op op;
    const char *label;
    std::vector<std::string> parts;
    uint8_t media, stream;
    int32_t ft;
  } cases[] = {
      {kSendv, "1", {"plain"}, TE_MEDIA_PLAIN, 0, 0},
      {kSendv, "1", {"ab", "", "cde"}, TE_MEDIA_PLAIN, 0, 0},
      {kVideo, "2", {header, "hello"}, TE_MEDIA_VIDEO, 3, 0},
      {kVideo, "1", {"msg"}, TE_MEDIA_VIDEO, 0, 5},
      {kAudio, "1", {"\x01\x02", std::string("\x00\x03", 2)}, TE_MEDIA_AUDIO, 1, 0},
      {kData, "0", {std::string("\x00\x02\x00\x00\x07", 5)}, TE_MEDIA_DATA, 0, 0},
      {kVideo, "2", {large.substr(0, 100000), large.substr(100000)}, TE_MEDIA_VIDEO, 0, 1},
  };
  for (PeerSide *from : {&caller, &callee}) {
    PeerSide *to = from == &caller ? &callee : &caller;
    const int from_pc = te->pair_pc(1, from == &caller ? TE_SIDE_CALLER : TE_SIDE_CALLEE);
    size_t before = to->messages().size();
    for (const Case &c : cases) {
      std::vector<votrp_iovec> iov;
      std::string whole;
      for (const std::string &part : c.parts) {
        iov.push_back({part.data(), (int32_t)part.size(), 0});
        whole += part;
      }
      votrp_channel *ch = from->channel(c.label);
      ASSERT_NE(ch, nullptr);
      int rc = -1;
      switch (c.op) {
        case kSendv: rc = votrp_channel_sendv(from->conn, ch, iov.data(), (int)iov.size()); break;
        case kVideo: rc = votrp_channel_video_sndv(from->conn, ch, c.stream, (uint32_t)c.ft, iov.data(), (int)iov.size()); break;
        case kAudio: rc = votrp_channel_audio_sndv(from->conn, ch, c.stream, iov.data(), (int)iov.size()); break;
        case kData: rc = votrp_channel_data_sndv(from->conn, ch, c.stream, iov.data(), (int)iov.size()); break;
      }
      EXPECT_EQ(rc, (int)whole.size());
      // The capture holds the same bytes and what the send said about them.
      const int dc = te->channel_of(from_pc, c.label, 0);
      std::string captured(whole.size(), '\0');
      te_sent_info info;
      EXPECT_EQ(te->sent_message(dc, 0, &info, &captured[0], (int)captured.size()), (int)whole.size());
      EXPECT_TRUE(captured == whole) << c.label;
      EXPECT_EQ(info.media, c.media);
      EXPECT_EQ(info.stream, c.stream);
      EXPECT_EQ(info.ft, c.ft);
    }
    te->drain();
    std::vector<Received> got = to->messages();
    ASSERT_EQ(got.size(), before + sizeof cases / sizeof cases[0]);
    std::map<std::string, uint32_t> seq;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      const Case &c = cases[i];
      const Received &r = got[before + i];
      std::string whole;
      for (const std::string &part : c.parts) whole += part;
      EXPECT_EQ(r.label, c.label) << i;
      EXPECT_TRUE(r.bytes == whole) << i << ": " << r.bytes.size() << " bytes";
      EXPECT_EQ(r.media, c.media) << i;
      EXPECT_EQ(r.stream, c.stream) << i;
      EXPECT_EQ(r.ft, c.ft) << i;
      EXPECT_EQ(r.fid, ++seq[c.label]) << i;  // the sender's sequence on that channel
    }
  }
}

TEST_F(PairingTest, CaptureKeepsTheLastSixteenMessagesOfAChannel) {
  connect();
  votrp_channel *ch = caller.channel("0");
  for (int i = 0; i < 20; i++) {
    std::string text = "m" + std::to_string(i);
    votrp_iovec iov = {text.data(), (int32_t)text.size(), 0};
    ASSERT_EQ(votrp_channel_data_sndv(caller.conn, ch, 0, &iov, 1), (int)text.size());
  }
  const int dc = te->channel_of(te->pair_pc(1, TE_SIDE_CALLER), "0", 0);
  EXPECT_EQ(te->sent_count(dc), 20);
  char buffer[8];
  for (int back = 0; back < 16; back++) {
    std::string want = "m" + std::to_string(19 - back);
    te_sent_info info;
    ASSERT_EQ(te->sent_message(dc, back, &info, buffer, sizeof buffer), (int)want.size());
    EXPECT_EQ(std::string(buffer, want.size()), want);
    EXPECT_EQ(info.seq, (uint32_t)(20 - back));
  }
  EXPECT_EQ(te->sent_message(dc, 16, nullptr, buffer, sizeof buffer), -1);
  // A short buffer gets the start; the result is still the whole length.
  EXPECT_EQ(te->sent_message(dc, 0, nullptr, buffer, 1), 3);
  EXPECT_EQ(buffer[0], 'm');
}

// Ending one side reaches the other as a remote close; the survivor's sends then fail, and the
// ending side finishes without any script.
TEST_F(PairingTest, DestroyingOneSideReachesTheOther) {
  for (bool caller_ends : {true, false}) {
    SCOPED_TRACE(caller_ends ? "caller ends" : "callee ends");
    caller.clear();
    callee.clear();
    te->reset();
    connect();
    PeerSide &ending = caller_ends ? caller : callee;
    PeerSide &survivor = caller_ends ? callee : caller;
    if (caller_ends) {
      end_caller();
    } else {
      end_callee();
    }
    EXPECT_EQ(ending.finish_count(), 1);
    EXPECT_EQ(survivor.history(), "ch0 ch1 ch2 err" + std::to_string(TE_EVENT_REMOTE_CLOSE));
    EXPECT_EQ(ending.history(), "ch0 ch1 ch2");
    votrp_iovec iov = {"x", 1, 0};
    EXPECT_EQ(votrp_channel_sendv(survivor.conn, survivor.channel("1"), &iov, 1), -1);
    end_both();
    EXPECT_EQ(survivor.finish_count(), 1);
    EXPECT_EQ(closed.closed, caller_ends ? 1 : 2);  // the listener closed without a script
  }
}

// Each knob, set for the calls to one listener, changes what both sides see in the way its
// name says; histories are in the order the transport reported them.
TEST_F(PairingTest, KnobsShapeWhatBothSidesSee) {
  struct Case {
    const char *name;
    int knob, side;
    const char *label;
    int value;
    const char *caller_sees, *callee_sees;
  } cases[] = {
      {"dropped channel", TE_KNOB_DROP_CHANNEL, 0, "1", 1, "ch0 ch2", "ch0 ch2"},
      {"duplicate label", TE_KNOB_EXTRA_CHANNEL, 0, "1", 0, "ch0 ch1 ch2 ch1", "ch0 ch1 ch2 ch1"},
      {"fourth channel", TE_KNOB_EXTRA_CHANNEL, 0, "3", 0, "ch0 ch1 ch2 ch3", "ch0 ch1 ch2 ch3"},
      {"error before ready", TE_KNOB_ERROR_BEFORE_READY, TE_SIDE_CALLEE, nullptr, -9001, "ch0 ch1 ch2",
       "err-9001 ch0 ch1 ch2"},
      {"error after ready", TE_KNOB_ERROR_AFTER_READY, TE_SIDE_CALLER, nullptr, -10, "ch0 ch1 ch2 err-10",
       "ch0 ch1 ch2"},
      {"error on both", TE_KNOB_ERROR_AFTER_READY, TE_SIDE_BOTH, nullptr, -6, "ch0 ch1 ch2 err-6",
       "ch0 ch1 ch2 err-6"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    caller.clear();
    callee.clear();
    te->reset();
    ASSERT_EQ(te->pair_knob(kAddress, kDevice, c.knob, c.side, c.label, c.value), 0);
    listen();
    call();
    te->drain();
    EXPECT_EQ(caller.history(), c.caller_sees);
    EXPECT_EQ(callee.history(), c.callee_sees);
    end_both();
  }
}

TEST_F(PairingTest, DelayedChannelOpensLastAndErrorAfterReadyWaitsForIt) {
  ASSERT_EQ(te->pair_knob(kAddress, kDevice, TE_KNOB_DELAY_CHANNEL, 0, "0", 3000), 0);
  ASSERT_EQ(te->pair_knob(kAddress, kDevice, TE_KNOB_ERROR_AFTER_READY, TE_SIDE_CALLER, nullptr, -10), 0);
  listen();
  call();
  ASSERT_TRUE(caller.wait_for("ch2"));
  ASSERT_TRUE(callee.wait_for("ch2"));
  EXPECT_EQ(caller.history(), "ch1 ch2");  // well within the delay
  te->drain();
  EXPECT_EQ(caller.history(), "ch1 ch2 ch0 err-10");
  EXPECT_EQ(callee.history(), "ch1 ch2 ch0");
}

TEST_F(PairingTest, RefusedCallsFailOnTheCallerOnly) {
  // Refused at the call: the signalling call itself fails.
  ASSERT_EQ(te->pair_knob(kAddress, kDevice, TE_KNOB_REFUSE_CALL, 0, nullptr, TE_REFUSE_AT_CALL), 0);
  listen();
  call();
  te->drain();
  EXPECT_EQ(caller.history(), "err" + std::to_string(VOTRP_ERR_SESSION));
  EXPECT_EQ(te->last_pair(), 0);
  end_both();

  // Refused by time-out: the session reports it, and the caller's timer ends the attempt once
  // the time has passed.
  caller.clear();
  callee.clear();
  te->reset();
  ASSERT_EQ(te->pair_knob(kAddress, kDevice, TE_KNOB_REFUSE_CALL, 0, nullptr, TE_REFUSE_BY_TIMEOUT), 0);
  listen();
  call();
  te->drain();
  EXPECT_EQ(caller.history(), "");
  te->advance_time(10001);
  te->drain();
  EXPECT_EQ(caller.history(), "err" + std::to_string(VOTRP_ERR_TIMEOUT_AFTER_CALL));
  EXPECT_EQ(callee.history(), "");
  EXPECT_EQ(callee.conn, nullptr);
}

TEST_F(PairingTest, ErrorOnDemandReachesTheChosenSide) {
  connect();
  ASSERT_EQ(te->pair_event(1, TE_SIDE_CALLEE, -7), 0);
  te->drain();
  EXPECT_EQ(callee.history(), "ch0 ch1 ch2 err-7");
  EXPECT_EQ(caller.history(), "ch0 ch1 ch2");
  EXPECT_EQ(te->pair_event(2, TE_SIDE_CALLEE, -7), -1);  // no such pair
}

TEST_F(PairingTest, KnobsWithBadArgumentsAreRefused) {
  struct Case {
    int knob, side;
    const char *label;
    int value;
  } cases[] = {
      {TE_KNOB_DROP_CHANNEL, 0, nullptr, 1},              // a channel knob needs its label
      {TE_KNOB_DELAY_CHANNEL, 0, "1", -5},                // no negative delay
      {TE_KNOB_ERROR_AFTER_READY, TE_SIDE_BOTH, nullptr, 3},  // an error event is negative
      {TE_KNOB_ERROR_BEFORE_READY, 7, nullptr, -8},       // no such side
      {TE_KNOB_REFUSE_CALL, 0, nullptr, 3},               // no such refusal
      {99, 0, "1", 1},                                    // no such knob
  };
  for (const Case &c : cases)
    EXPECT_EQ(te->pair_knob(kAddress, kDevice, c.knob, c.side, c.label, c.value), -1) << c.knob;
  EXPECT_EQ(te->pair_knob(nullptr, kDevice, TE_KNOB_REFUSE_CALL, 0, nullptr, 1), -1);
  // None of them changed the calls to that listener.
  connect();
}

}  // namespace

namespace {

// One side keeps sending while the other is destroyed from another thread: what arrived is an
// exact, ordered prefix of what was sent, nothing arrives after the destroy returned, and the
// sender learns of the close.
TEST_F(PairingTest, SendsRacingThePeersDestroyDeliverAnOrderedPrefix) {
  connect();
  votrp_channel *ch = caller.channel("1");
  std::atomic<int> accepted{0};
  std::thread sender([&] {
    for (int i = 0; i < 400; i++) {
      std::string text = "n" + std::to_string(i);
      votrp_iovec iov = {text.data(), (int32_t)text.size(), 0};
      if (votrp_channel_sendv(caller.conn, ch, &iov, 1) == (int)text.size()) accepted++;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  end_callee();
  const size_t arrived = callee.messages().size();
  sender.join();
  te->drain();
  std::vector<Received> got = callee.messages();
  EXPECT_EQ(got.size(), arrived);
  ASSERT_LE(got.size(), (size_t)accepted.load());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].bytes, "n" + std::to_string(i));
  EXPECT_TRUE(caller.wait_for("err" + std::to_string(TE_EVENT_REMOTE_CLOSE)));
  votrp_iovec late = {"x", 1, 0};
  EXPECT_EQ(votrp_channel_sendv(caller.conn, ch, &late, 1), -1);
}

}  // namespace

namespace {

// After a refused token the listener lives on under a new engine handle: calls reach it through
// that handle, and once it is closed no call reaches the old one.
TEST_F(PairingTest, ListenerReportedUnderANewHandleKeepsPairingAndClosesCleanly) {
  listen();
  int replacement = te->token_invalid(te->last_id(TE_SIGNAL), 1);
  ASSERT_GT(replacement, 0);
  call();
  te->drain();
  EXPECT_EQ(callee.history(), "ch0 ch1 ch2");
  end_both();
  EXPECT_EQ(closed.closed, 1);  // the new handle's close finished by itself
  caller.clear();
  call();
  te->drain();
  EXPECT_EQ(te->last_pair(), 1);
  EXPECT_EQ(caller.history(), "");
  votrp_connection_destroy(caller.conn, nullptr, nullptr, nullptr, nullptr);
  caller.conn = nullptr;
}

}  // namespace
