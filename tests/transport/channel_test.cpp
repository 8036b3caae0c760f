// Channels: wrapping, receive paths and their info mapping, vector sends and their fallback,
// per-stream video settings.
#include <string.h>

#include "tests/transport/transport_fixture.h"

namespace {

// Records what the two data callbacks deliver, with user pointing at the instance. The 99s are
// values the tests don't send, so a 0 seen later was really delivered and is not just the initial
// state.
struct Received {
  int plain = 0;
  int ex = 0;
  uint8_t media = 99, stream = 99;
  int32_t ft = 99;
  std::string data;
  votrp_recv_info info{};
  static void on_data(votrp_connection *, votrp_channel *, void *user, const void *d, int32_t n) {
    auto *r = static_cast<Received *>(user);
    r->plain++;
    r->data.assign(static_cast<const char *>(d), (size_t)n);
  }
  static void on_data_ex(votrp_connection *, votrp_channel *, void *user, uint8_t media, uint8_t stream,
                         int32_t ft, const void *d, int32_t size, const votrp_recv_info *info) {
    auto *r = static_cast<Received *>(user);
    r->ex++;
    r->media = media;
    r->stream = stream;
    r->ft = ft;
    r->data.assign(static_cast<const char *>(d), (size_t)size);
    // The record is copied because the tests look at it after the callback has returned. It is
    // dereferenced unchecked: a message without engine info is still expected to bring a zeroed
    // record.
    r->info = *info;
  }
};

// Gives each test one connection whose new channels are collected in app.channels. Tests play the
// engine's side through te, addressing it by the ids in pc and dc, and then check the callbacks,
// the log and the recorded engine calls.
class ChannelTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    conn = votrp_connection_new();
    ASSERT_NE(conn, nullptr);
    votrp_connection_set_on_channel(conn, AppSide::on_channel, &app);
    // last_id gives the most recent peer connection, so it has to be read before a test creates a
    // second connection.
    pc = te->last_id(TE_PC);
  }
  void TearDown() override {
    // The connection goes first, while the base fixture it was created under is still set up.
    votrp_connection_destroy(conn, nullptr, nullptr, nullptr, nullptr);
    TransportTest::TearDown();
  }
  // Lets the engine announce a channel and returns the wrapper that on_channel was given. If the
  // announcement is refused, the result is the previous wrapper, or null when there is none, so a
  // refusal must be checked through app.channels.size(). dc receives the engine's id, which te
  // needs for delivering messages.
  votrp_channel *open(const char *label, int *dc = nullptr) {
    int id = te->new_channel(pc, label);
    if (dc) *dc = id;
    return app.channels.empty() ? nullptr : app.channels.back();
  }
  votrp_connection *conn = nullptr;
  int pc = 0;
  AppSide app;
};

// The limit of 32 holds in both directions. A channel announced by the engine is not passed to the
// application, and one asked for locally is turned down before the engine is called; the log gives
// a different reason for each.
TEST_F(ChannelTest, ThirtyThirdChannelIsNeitherWrappedNorRequested) {
  for (int i = 0; i < 32; i++) open(std::to_string(i).c_str());
  ASSERT_EQ(app.channels.size(), 32u);
  te->new_channel(pc, "32");
  EXPECT_EQ(app.channels.size(), 32u);
  EXPECT_TRUE(log.contains("votrp stat channel-create-failed "));
  EXPECT_TRUE(log.contains(" label=32 reason=list_full channel_count=32 "));
  votrp_channel_new(conn, "33");
  EXPECT_EQ(calls("webrtc_create_data_channel"), 0);
  EXPECT_TRUE(log.contains(" label=33 reason=max_channels channel_count=32 "));
}

TEST_F(ChannelTest, LabelsAreBoundedAndMissingLabelsAreEmpty) {
  votrp_channel *ch = open("0123456789abcdefXYZ");
  // The label has 19 characters, of which the first 15 are kept.
  EXPECT_STREQ(votrp_channel_get_label(ch), "0123456789abcde");
  EXPECT_EQ(args("webrtc_session_report_data_channel_created"), "");  // no session yet
  ch = open(nullptr);
  EXPECT_STREQ(votrp_channel_get_label(ch), "");
  EXPECT_STREQ(votrp_channel_get_label(nullptr), "");
}

// A channel has one active receive path: once the extended callback is set, plain messages go
// there and the plain callback is no longer called, so r.plain stays at 1.
TEST_F(ChannelTest, PlainMessagesReachTheExtendedCallbackWithTr1) {
  int dc = 0;
  votrp_channel *ch = open("2", &dc);
  te->message(dc, "early", 5);  // no callback yet: dropped
  Received r;
  votrp_channel_set_on_data(conn, ch, Received::on_data, &r);
  te->message(dc, "plain", 5);
  EXPECT_EQ(r.plain, 1);
  EXPECT_EQ(r.data, "plain");
  votrp_channel_set_on_data_ex(conn, ch, Received::on_data_ex, &r);
  te->message(dc, "both", 4);
  EXPECT_EQ(r.plain, 1);
  EXPECT_EQ(r.ex, 1);
  // A plain message has no engine info, so the record is made up with tr 1, and media, stream and
  // ft are 0.
  EXPECT_EQ(r.info.tr, 1);
  EXPECT_EQ(r.media, 0);
  EXPECT_EQ(r.stream, 0);
  EXPECT_EQ(r.ft, 0);
}

// One message is followed to three places: the callback's record, the connection's network quality
// and its time statistics. The fields get distinct values, so a mix-up in the mapping shows.
TEST_F(ChannelTest, ExtendedInfoIsMappedAndFeedsTheMetrics) {
  int dc = 0;
  votrp_channel *ch = open("2", &dc);
  Received r;
  votrp_channel_set_on_data_ex(conn, ch, Received::on_data_ex, &r);
  webrtc_recv_info e;
  // Zeroing first keeps the fields the test doesn't set from carrying stack contents into the
  // mapping.
  memset(&e, 0, sizeof e);
  e.tr = 3;
  e.dbg = 1;
  e.pend_wait = 0x1234;
  e.sndbuf = 777;
  e.rtt = 40;
  e.one = 15;
  e.retx = 9;
  e.pend_q = 5;
  e.value_84 = 0xAAAA;
  e.value_86 = 0xBBBB;
  e.nq_value1 = 0x01020304;
  e.nq_value2 = 0x55;
  e.nq_value3 = 0x1122334455667788ULL;
  e.nq_value6 = 42;
  te->message_ex(dc, 2, 1, 6, "payload", 7, &e);
  ASSERT_EQ(r.ex, 1);
  EXPECT_EQ(r.media, 2);
  EXPECT_EQ(r.ft, 6);
  EXPECT_EQ(r.data, "payload");
  EXPECT_EQ(r.info.tr, 3);
  EXPECT_EQ(r.info.pend_wait, 0x1234);
  EXPECT_EQ(r.info.sndbuf, 777u);
  EXPECT_EQ(r.info.rtt, 40u);
  EXPECT_EQ(r.info.one, 15u);
  EXPECT_EQ(r.info.retx, 9u);
  EXPECT_EQ(r.info.pend_q, 5);
  EXPECT_EQ(r.info.value_58, 0xAAAA);
  EXPECT_EQ(r.info.value_60, 0xBBBB);
  votrp_network_quality q;
  ASSERT_EQ(votrp_connection_get_network_quality_stats(conn, &q), 0);
  EXPECT_EQ(q.size, 36u);
  EXPECT_EQ(q.value1, 0x01020304u);
  EXPECT_EQ(q.value2, 0x55);
  const uint64_t value3 = q.value3, value6 = q.value6;  // packed fields: copy before comparing
  EXPECT_EQ(value3, 0x1122334455667788ULL);
  EXPECT_EQ(value6, 42u);
  votrp_time_stats ts;
  ASSERT_EQ(votrp_connection_get_time_stats(conn, &ts), 0);
  // The rtt of 40 is filed in group 0 and the one-way time of 15 in group 2. Group 1 must stay
  // empty, which shows that the sample was not spread over the groups.
  EXPECT_EQ(ts.groups[0].round_trip.last, 40u);
  EXPECT_EQ(ts.groups[2].one_way.last, 15u);
  EXPECT_EQ(ts.groups[1].one_way.count, 0u);
  // No engine info: a zero record, no samples.
  te->message_ex(dc, 1, 0, 0, "x", 1, nullptr);
  // r.info still held tr 3 from the message before, so 0 proves that the record was overwritten.
  // The round trip count staying at 1 shows that nothing was sampled.
  EXPECT_EQ(r.info.tr, 0);
  ASSERT_EQ(votrp_connection_get_time_stats(conn, &ts), 0);
  EXPECT_EQ(ts.groups[0].round_trip.count, 1u);
}

// Each expected record reads count, last, min, max, average. For 1 to 12, the values 11 and 12
// overwrite 1 and 2, leaving 3 to 12: their sum is 75, and 75 / 10 is cut to 7.
TEST_F(ChannelTest, TimeMetricSnapshotsAcrossTheRingsWrap) {
  struct Case {
    std::vector<uint32_t> samples;
    votrp_time_metric_stats expected;
  } cases[] = {{{10, 30, 20}, {3, 20, 10, 30, 20}},
               {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {10, 12, 3, 12, 7}},
               {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {10, 10, 1, 10, 5}},
               {{}, {0, 0, 0, 0, 0}}};
  for (const Case &c : cases) {
    votrp_time_metric m;
    memset(&m, 0, sizeof m);
    for (uint32_t s : c.samples) {
      // Fills the ring by hand: next_slot is where the next sample goes, and sample_count stops at
      // 10. After exactly ten samples next_slot is back at 0, so the snapshot has to find the last
      // one in slot 9.
      m.samples[m.next_slot] = s;
      m.next_slot = (uint8_t)((m.next_slot + 1) % 10);
      if (m.sample_count < 10) m.sample_count++;
    }
    votrp_time_metric_stats out;
    votrp_connection_time_metric_snapshot(&m, &out);
    EXPECT_EQ(memcmp(&out, &c.expected, sizeof out), 0)
        << out.count << " " << out.last << " " << out.min << " " << out.max << " " << out.avg;
  }
  // A connection that has received nothing reports all zeros apart from size, which is filled in
  // even then.
  votrp_network_quality fresh;
  votrp_connection *other = votrp_connection_new();
  ASSERT_EQ(votrp_connection_get_network_quality_stats(other, &fresh), 0);
  votrp_network_quality zero;
  memset(&zero, 0, sizeof zero);
  zero.size = 36;
  EXPECT_EQ(memcmp(&fresh, &zero, sizeof zero), 0);
  EXPECT_EQ(votrp_connection_get_time_stats(nullptr, nullptr), -1);
  votrp_connection_destroy(other, nullptr, nullptr, nullptr, nullptr);
}

// Without a vector entry in the engine, the pieces are joined and sent through webrtc_dc_send in a
// single call. The return value is the joined length.
TEST_F(ChannelTest, VectorSendFallbackConcatenatesAndValidates) {
  votrp_channel *ch = open("0");
  auto saved = g_webrtc_funcs.webrtc_dc_sendv;
  g_webrtc_funcs.webrtc_dc_sendv = nullptr;  // an engine without vector sends
  votrp_iovec empty[1] = {{nullptr, 0, 0}};
  // One empty piece is a valid send of zero bytes, unlike a piece count of zero, which is refused
  // at the end of this test.
  EXPECT_EQ(votrp_channel_sendv(conn, ch, empty, 1), 0);
  EXPECT_EQ(args("webrtc_dc_send"), "dc1,\"\",0");
  // A null piece is accepted when its length is 0 and adds nothing, so 2 + 0 + 2 gives 4.
  votrp_iovec three[3] = {{"ab", 2, 0}, {nullptr, 0, 0}, {"cd", 2, 0}};
  EXPECT_EQ(votrp_channel_sendv(conn, ch, three, 3), 4);
  EXPECT_EQ(args("webrtc_dc_send"), "dc1,\"abcd\",4");
  // Refused are a negative length and a null pointer with a non-zero length. The good second piece
  // must not be sent alone.
  votrp_iovec bad[2][2] = {{{"ab", -1, 0}, {"c", 1, 0}}, {{nullptr, 3, 0}, {"c", 1, 0}}};
  for (auto &v : bad) EXPECT_EQ(votrp_channel_sendv(conn, ch, v, 2), -1);
  // INT32_MAX + 1 does not fit the 32-bit total, so the sum must be refused before any data is
  // copied; "a" is far shorter than its stated length.
  votrp_iovec huge[2] = {{"a", INT32_MAX, 0}, {"b", 1, 0}};
  EXPECT_EQ(votrp_channel_sendv(conn, ch, huge, 2), -1);
  // Only the two valid sends reached the engine.
  EXPECT_EQ(calls("webrtc_dc_send"), 2);
  // Media sends fall back to the same path when the engine lacks their entry.
  auto saved_video = g_webrtc_funcs.webrtc_dc_video_sndv;
  g_webrtc_funcs.webrtc_dc_video_sndv = nullptr;
  EXPECT_EQ(votrp_channel_video_sndv(conn, ch, 1, 0, three, 3), 4);
  g_webrtc_funcs.webrtc_dc_video_sndv = saved_video;
  // The function table is global, so both entries are put back before the test ends; otherwise
  // later tests would run on the fallback.
  g_webrtc_funcs.webrtc_dc_sendv = saved;
  EXPECT_EQ(votrp_channel_sendv(conn, ch, nullptr, 1), -1);
  EXPECT_EQ(votrp_channel_sendv(conn, nullptr, three, 1), -1);
  EXPECT_EQ(votrp_channel_audio_sndv(conn, ch, 3, three, 0), -1);
}

// With the engine's entries present, each media kind goes to its own operation with the pieces
// still separate, shown as their lengths in brackets.
TEST_F(ChannelTest, MediaSendsUseTheEngineOperations) {
  votrp_channel *ch = open("1");
  votrp_iovec v[2] = {{"hdr", 3, 0}, {"body", 4, 0}};
  EXPECT_EQ(votrp_channel_video_sndv(conn, ch, 2, 5, v, 2), 7);
  EXPECT_EQ(args("webrtc_dc_video_sndv"), "dc1,2,5,[3 4],2");
  EXPECT_EQ(votrp_channel_audio_sndv(conn, ch, 1, v, 2), 7);
  EXPECT_EQ(args("webrtc_dc_audio_sndv"), "dc1,1,[3 4],2");
  EXPECT_EQ(votrp_channel_data_sndv(conn, ch, 0, v, 1), 3);
  EXPECT_EQ(args("webrtc_dc_data_sndv"), "dc1,0,[3],1");
  // The three sends add up: 7 + 7 + 3 = 17.
  EXPECT_EQ(ch->bytes_sent, 17u);
}

// Copies each event, so the tests can check it after the callback has returned.
struct Events {
  std::vector<LuRtcVideoSendEvent> seen;
  static void fn(votrp_connection *, votrp_channel *, void *user, const LuRtcVideoSendEvent *e) {
    static_cast<Events *>(user)->seen.push_back(*e);
  }
};

// A stream takes one registration, and a second does not replace the first. Duplicates, ids above
// 223 and a null callback are refused before the engine is asked, hence the single engine call.
TEST_F(ChannelTest, OneVideoSendRegistrationPerStream) {
  int dc = 0;
  votrp_channel *ch = open("2", &dc);
  Events first, second;
  EXPECT_EQ(votrp_channel_set_on_video_send_event(conn, ch, 3, Events::fn, &first), 0);
  EXPECT_EQ(votrp_channel_set_on_video_send_event(conn, ch, 3, Events::fn, &second), -1);
  EXPECT_EQ(votrp_channel_set_on_video_send_event(conn, ch, 224, Events::fn, &second), -1);
  EXPECT_EQ(votrp_channel_set_on_video_send_event(conn, ch, 4, nullptr, nullptr), -1);
  EXPECT_EQ(calls("webrtc_dc_set_video_send_event_callback"), 1);
  webrtc_video_send_event e;
  // The 0x5A fill marks the bytes the test doesn't set, so carried_67 shows that they are passed
  // on. The size is not: the 12345 given here must arrive as 68.
  memset(&e, 0x5A, sizeof e);
  e.size = 12345;
  e.stream_id = 3;
  e.kind = 1;
  e.expected_bitrate_bps = 800000;
  te->video_send_event(dc, 3, &e);
  ASSERT_EQ(first.seen.size(), 1u);
  EXPECT_TRUE(second.seen.empty());
  EXPECT_EQ(first.seen[0].size, 68u);
  EXPECT_EQ(first.seen[0].expected_bitrate_bps, 800000u);
  EXPECT_EQ(first.seen[0].carried_67, 0x5A);
  e.stream_id = 4;  // an event naming another stream is not this registration's
  te->video_send_event(dc, 3, &e);
  EXPECT_EQ(first.seen.size(), 1u);
  // A failing engine registration is not kept.
  te->set_result("webrtc_dc_set_video_send_event_callback", -1);
  EXPECT_EQ(votrp_channel_set_on_video_send_event(conn, ch, 5, Events::fn, &second), -1);
  te->set_result("webrtc_dc_set_video_send_event_callback", 0);
  // Succeeding on the same stream shows that the failed attempt did not leave stream 5 taken.
  EXPECT_EQ(votrp_channel_set_on_video_send_event(conn, ch, 5, Events::fn, &second), 0);
}

// Checks both sides of the limit, 223 and 224, for event registration and bitrate settings alike.
// Three of the five ids are valid, so each engine operation is called three times.
TEST_F(ChannelTest, StreamIdsUpTo223AreAccepted) {
  votrp_channel *ch = open("2");
  Events events;
  struct Case {
    uint8_t stream_id;
    int expected;
  } cases[] = {{0, 0}, {222, 0}, {223, 0}, {224, -1}, {255, -1}};
  for (const Case &c : cases) {
    EXPECT_EQ(votrp_channel_set_on_video_send_event(conn, ch, c.stream_id, Events::fn, &events), c.expected)
        << "stream " << (int)c.stream_id;
    EXPECT_EQ(votrp_channel_set_video_bitrate_config(conn, ch, c.stream_id, 100, 1000, 500), c.expected)
        << "stream " << (int)c.stream_id;
  }
  EXPECT_EQ(calls("webrtc_dc_set_video_send_event_callback"), 3);
  EXPECT_EQ(calls("webrtc_dc_set_video_bitrate_config"), 3);
  EXPECT_EQ(args("webrtc_dc_set_video_bitrate_config"), "pc1,dc1,223,100,1000,500");
}

// A range is valid when min is above 0 and start lies between min and max, both ends included.
// Only the last two cases pass, which gives two engine calls.
TEST_F(ChannelTest, BitrateConfigChecksTheRange) {
  votrp_channel *ch = open("2");
  struct Case {
    uint32_t min, max, start;
    int expected;
  } cases[] = {{0, 100, 50, -1}, {100, 1000, 50, -1}, {100, 1000, 2000, -1}, {100, 1000, 100, 0},
               {100, 100, 100, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(votrp_channel_set_video_bitrate_config(conn, ch, 1, c.min, c.max, c.start), c.expected)
        << c.min << " " << c.max << " " << c.start;
  EXPECT_EQ(calls("webrtc_dc_set_video_bitrate_config"), 2);
  // A channel of another connection is refused.
  votrp_connection *other = votrp_connection_new();
  // The range 1 to 3 with start 2 is valid, so only the wrong connection can cause the refusal.
  EXPECT_EQ(votrp_channel_set_video_bitrate_config(other, ch, 1, 1, 3, 2), -1);
  votrp_connection_destroy(other, nullptr, nullptr, nullptr, nullptr);
}

// The first four bytes of the delivered record hold its size, 64, in place of the engine's 0x11
// fill, while the last byte, 63, comes through unchanged.
TEST_F(ChannelTest, PressureRecordsCarryTheirSize) {
  struct Seen {
    int count = 0;
    votrp_video_stream_pressure rec{};
    static void fn(votrp_connection *, void *user, const votrp_video_stream_pressure *r) {
      auto *s = static_cast<Seen *>(user);
      s->count++;
      s->rec = *r;
    }
  } seen;
  votrp_connection_set_on_peer_video_stream_pressure_stats(conn, Seen::fn, &seen);
  webrtc_video_stream_pressure p;
  memset(&p, 0x11, sizeof p);
  te->pressure(pc, &p);
  ASSERT_EQ(seen.count, 1);
  uint32_t size;
  memcpy(&size, seen.rec.bytes, 4);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(seen.rec.bytes[63], 0x11);
}

// The channel's used send buffer is what the engine holds for it, never negative.
TEST_F(ChannelTest, UsedSendBufferIsWhatTheEngineHolds) {
  int dc = 0;
  votrp_channel *ch = open("2", &dc);
  struct Case {
    int engine;
    int64_t used;
  } cases[] = {{0, 0}, {70000, 70000}, {INT32_MAX, INT32_MAX}, {-1, 0}, {-40000, 0}};
  for (const Case &c : cases) {
    te->set_result("webrtc_dc_get_buffered_amount", c.engine);
    EXPECT_EQ(votrp_channel_get_used_send_buffer_size(ch), c.used) << c.engine;
    EXPECT_EQ(args("webrtc_dc_get_buffered_amount"), "dc" + std::to_string(dc));
  }
  EXPECT_EQ(votrp_channel_get_used_send_buffer_size(nullptr), 0);
}

// The round trip comes from "sctp_rtt_ms" of the engine's statistics, read at most every 100 ms;
// a text without a usable value keeps the last one.
TEST_F(ChannelTest, RoundTripComesFromTheEngineStatisticsAtMostEvery100ms) {
  // Moves the tick count forward without sleeping. The shifts add up, and the destructor returns
  // to 0 even if the test leaves early, so other tests see the normal clock.
  struct ShiftGuard {
    uint32_t shift = 0;
    void advance(uint32_t ms) { SA_TickCountShiftForTest(shift += ms); }
    ~ShiftGuard() { SA_TickCountShiftForTest(0); }
  } clock;
  EXPECT_EQ(votrp_connection_get_rtt_ms(nullptr), 0u);
  te->set_text("webrtc_get_stats", "{\"ice_state\":2,\"stats\":1}");
  EXPECT_EQ(votrp_connection_get_rtt_ms(conn), 0u) << "none reported yet";
  // 150 ms is past the 100 ms limit, so the next call has to read the statistics again.
  clock.advance(150);
  te->set_text("webrtc_get_stats", "{\"ice_state\":2,\"sctp_rtt_ms\":87,\"channels\":3}");
  const uint32_t start = SA_GetTickCount();
  const int reads_before = calls("webrtc_get_stats");
  EXPECT_EQ(votrp_connection_get_rtt_ms(conn), 87u);
  te->set_text("webrtc_get_stats", "{\"sctp_rtt_ms\":120}");
  int same = 0;
  for (int i = 0; i < 1000; i++) same += votrp_connection_get_rtt_ms(conn) == 87u;
  const uint32_t elapsed = SA_GetTickCount() - start;
  // The loop may itself run past a window on a slow machine, so the bound follows the time taken:
  // 250 ms would allow 250 / 100 + 1 = 3 reads.
  EXPECT_LE(calls("webrtc_get_stats") - reads_before, static_cast<int>(elapsed / 100 + 1));
  // Only a loop that finished within the first window must have seen 87 throughout; after that,
  // 120 is also correct.
  if (elapsed < 100) {
    EXPECT_EQ(same, 1000);
  }
  clock.advance(150);
  EXPECT_EQ(votrp_connection_get_rtt_ms(conn), 120u);
  // Covers a negative number, a string, a number too large for the result and text that is not
  // complete JSON. The clock moves before each read, so the old value is kept despite a new read
  // and not because of the limit.
  for (const char *unusable : {"{\"sctp_rtt_ms\":-5}", "{\"sctp_rtt_ms\":\"12\"}", "{\"sctp_rtt_ms\":1e12}",
                               "not json", "{\"sctp_rtt_ms\":12", ""}) {
    te->set_text("webrtc_get_stats", unusable);
    clock.advance(150);
    EXPECT_EQ(votrp_connection_get_rtt_ms(conn), 120u) << unusable;
  }
  // A failing statistics call is treated like an unusable text: the last good value, 120, stays.
  te->set_result("webrtc_get_stats", -1);
  clock.advance(150);
  EXPECT_EQ(votrp_connection_get_rtt_ms(conn), 120u);
}

}  // namespace
