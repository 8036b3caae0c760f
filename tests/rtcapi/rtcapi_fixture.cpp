/*
 * Runs each test against a local service process and a scriptable engine, and records what the
 * library calls back. SetUp resets the service, sets the options, initialises the library and
 * takes its own reference to the engine; TearDown unwinds this in a fixed order and checks the
 * engine's violation count. Callbacks become text lines in the global g_app, prefixed by a tag
 * looked up under its own mutex. The connection helpers build on one another: connect creates the
 * peer connection, open_channels adds its channels, and ready_conn does both and returns the
 * handle.
 */
#include "tests/rtcapi/rtcapi_fixture.h"

#include <stdio.h>
#include <string.h>
#include <filesystem>

#include "build_config.h"
#include "platform/dynlib.h"
#include "rtc/luRTC_config.h"
#include "tests/support/service_control.h"

AppRecord g_app;

// Two lower-case digits per byte, so {0x0a, 0xee} gives "0aee". With n of 0 data is not read, so a
// null pointer is fine then.
std::string hex(const void *data, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(two, sizeof two, "%02x", static_cast<const uint8_t *>(data)[i]);
    out += two;
  }
  return out;
}

namespace {
std::mutex g_tags_mu;
// The pointers serve only as keys for comparison; they are never dereferenced or owned here.
std::vector<std::pair<const LuRtcConn *, std::string>> g_tags;

// The first match wins, so tagging the same handle again has no effect until clear_conn_tags has
// run.
std::string tag_of(const LuRtcConn *conn) {
  std::lock_guard<std::mutex> lk(g_tags_mu);
  for (const auto &t : g_tags)
    if (t.first == conn) return t.second + ": ";
  return "";
}

// The address itself differs from run to run, so expected lines can only state whether a handle
// was passed.
std::string conn_text(const LuRtcConn *conn) { return conn ? "c" : "NULL"; }

// Only the header goes through the fixed buffer, where even six ten-digit numbers fit. The payload
// is appended as a string and may have any length.
std::string frame_line(const char *kind, const LuRtcFrameHeader *h, const uint8_t *payload) {
  char text[128];
  snprintf(text, sizeof text, "%s s=%u t=%u f=%u r=%u a=%u n=%u p=", kind, h->stream_id, h->media_type, h->flags,
           h->reserved, h->app_value, h->length);
  return text + hex(payload, h->length);
}

std::string stream_line(const char *kind, uint8_t stream) { return std::string(kind) + " s=" + std::to_string(stream); }

// The entries are positional: their order must follow the member order of LuRtcCallbacks, or an
// event lands in the wrong lambda.
const LuRtcCallbacks kRecording = {
    [](int event, const char *, int length) {
      g_app.add("event " + std::to_string(event) + " " + std::to_string(length));
    },
    [](LuRtcConn *c) {
      // The line goes in before the handle is published: a test that waits for the handle and
      // then takes the lines must find it among them, not after.
      g_app.add(tag_of(c) + "connected " + conn_text(c));
      g_app.last_connected = c;
    },
    [](LuRtcConn *c, int code) { g_app.add(tag_of(c) + "conn_error " + conn_text(c) + " " + std::to_string(code)); },
    [](LuRtcConn *c) {
      g_app.add(tag_of(c) + "disconnected");
      // Counted after the line is stored, so a test that waits for the count finds the line
      // already in g_app.
      g_app.disconnected++;
    },
    [](LuRtcConn *c, const LuRtcFrameHeader *h, const uint8_t *p) { g_app.add(tag_of(c) + frame_line("audio", h, p)); },
    [](LuRtcConn *c, const LuRtcFrameHeader *h, const uint8_t *p) { g_app.add(tag_of(c) + frame_line("video", h, p)); },
    [](LuRtcConn *c, const LuRtcFrameHeader *h, const uint8_t *p) { g_app.add(tag_of(c) + frame_line("message", h, p)); },
    [](LuRtcConn *c, uint32_t code, const uint8_t *data, int length) {
      char text[32];
      snprintf(text, sizeof text, "command 0x%x ", code);
      g_app.add(tag_of(c) + text + hex(data, static_cast<size_t>(length)));
    },
    [](LuRtcConn *c, uint8_t s) { g_app.add(tag_of(c) + stream_line("key_frame_request", s)); },
    [](LuRtcConn *c, uint8_t s) { g_app.add(tag_of(c) + stream_line("subscribe_video", s)); },
    [](LuRtcConn *c, uint8_t s) { g_app.add(tag_of(c) + stream_line("unsubscribe_video", s)); },
    [](LuRtcConn *c, uint8_t s) { g_app.add(tag_of(c) + stream_line("subscribe_audio", s)); },
    [](LuRtcConn *c, uint8_t s) { g_app.add(tag_of(c) + stream_line("unsubscribe_audio", s)); },
    [](LuRtcConn *c, uint8_t s, uint32_t bps) {
      g_app.add(tag_of(c) + stream_line("expected_bitrate", s) + " " + std::to_string(bps));
    },
    [](const LuRtcWakeupInfo *) { g_app.add("wakeup"); },
};
}  // namespace

const LuRtcCallbacks *recording_callbacks() { return &kRecording; }

void tag_conn(const LuRtcConn *conn, const std::string &tag) {
  std::lock_guard<std::mutex> lk(g_tags_mu);
  g_tags.emplace_back(conn, tag);
}

void clear_conn_tags() {
  std::lock_guard<std::mutex> lk(g_tags_mu);
  g_tags.clear();
}

// calls goes up last: a thread that waits for it to change then reads the result and conn of that
// same call.
void ConnectOutcome::cb(int result, LuRtcConn *conn, void *user) {
  auto *o = static_cast<ConnectOutcome *>(user);
  o->result = result;
  o->conn = conn;
  o->calls++;
}

// Static, so the tests share one service process; SetUp clears its state through the control path
// instead of restarting it.
ServiceProcess RtcApiTest::service("services/rtc_service.py", RtcApiTest::service_args());

std::vector<std::string> RtcApiTest::service_args() {
  return {"--device", std::string(kDevice) + ":" + kSecret,
          "--device", std::string(kLongPeerA) + ":a",
          "--device", std::string(kLongPeerB) + ":b",
          "--token", std::string(kAppToken) + ":" + kDevice + "," + kLongPeerA + "," + kLongPeerB,
          "--connect-str-table", LU_CONNECT_STR_TABLE_HEX, "--test-control"};
}

void RtcApiTest::SetUp() {
  ASSERT_TRUE(service.running());
  ASSERT_NO_THROW(std::filesystem::current_path(LU_TEST_ENGINE_DIR));
  base = service.base_url();
  control("/_control/reset", "{}");
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_SERVICE_URL, base.c_str()), 0);
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_SECRET_KEY, kSecret), 0);
  // The app side signs its service requests as this process's device.
  snprintf(lurtc::_uk.local_id, sizeof lurtc::_uk.local_id, "%s", kDevice);
  ASSERT_EQ(LuRtcInit(), 0);
  // This reference keeps the engine module loaded until TearDown closes it, because te is still
  // called after LuRtcUninit.
  engine_ref = SA_DynLibOpen((std::string(LU_TEST_ENGINE_DIR) + "/" LU_TEST_ENGINE_FILE).c_str());
  ASSERT_NE(engine_ref, nullptr);
  auto get = reinterpret_cast<const te_api *(*)(void)>(SA_DynLibSymbol(engine_ref, "testengine_api"));
  ASSERT_NE(get, nullptr);
  te = get();
  te->reset();
  // g_app outlives each test, so lines, count and handle left by the previous one are dropped
  // here.
  g_app.take();
  g_app.disconnected = 0;
  g_app.last_connected = nullptr;
  clear_conn_tags();
}

void RtcApiTest::TearDown() {
  // gtest runs TearDown even when an assertion in SetUp failed, so te and engine_ref may still be
  // null.
  if (te) {
    te->drain();
    te->set_async(0);
  }
  // The listener's close finishes as the engine would finish it, before the transport goes down.
  LuRtcStop();
  if (te)
    for (int id = 1; id <= te->last_id(TE_SIGNAL); id++) te->complete_signal_close(id);
  LuRtcUninit();
  if (te) {
    // Sessions still closing end as the engine would end them.
    for (int id = 1; id <= te->last_id(TE_SESSION); id++) te->complete_session_close(id);
    char text[4096];
    EXPECT_EQ(te->violations(text, sizeof text), 0) << text;
  }
  // Must follow the last use of te, whose functions live in this module.
  if (engine_ref) SA_DynLibClose(engine_ref);
  // These settings are process-wide; without the reset, one test's values would carry over into
  // the next.
  lurtc::_cbs = nullptr;
  lurtc::_cfg.network_type = 0;
  lurtc::_cfg.iccid[0] = '\0';
  lurtc::_cfg.features = lurtc::kFeatureConnCache;
  lurtc::_cfg.max_send_buffer = 0;
}

// A negative result from the engine reads as an empty string, so comparing it with expected
// arguments fails plainly.
std::string RtcApiTest::args(const char *name) const {
  char buffer[32768];
  return te->last_args(name, buffer, sizeof buffer) < 0 ? std::string() : std::string(buffer);
}

int RtcApiTest::calls(const char *name) const { return te->call_count(name); }

std::string RtcApiTest::control(const char *path, const std::string &body) { return control_post(base, path, body); }

JsonDoc RtcApiTest::received() const {
  const std::string text = control_get(base, "/_control/received");
  // An empty reply is parsed as an empty array, which makes requests_to count 0.
  return JsonDoc(text.empty() ? "[]" : text);
}

int RtcApiTest::requests_to(const char *path) const {
  JsonDoc all = received();
  int n = 0;
  const cJSON *item;
  cJSON_ArrayForEach(item, all.doc) {
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(item, "path");
    if (cJSON_IsString(p) && strcmp(p->valuestring, path) == 0) n++;
  }
  return n;
}

// A new peer connection shows as a higher last id. When the call fails, *pc still receives the
// latest id, which may belong to an earlier connection.
int RtcApiTest::connect(ConnectOutcome *out, int *pc, const char *access_token, const char *peer) {
  const int before = te->last_id(TE_PC);
  int rc = LuRtcConnect(peer, access_token, ConnectOutcome::cb, out);
  *pc = te->last_id(TE_PC);
  if (rc == 0 && *pc == before) ADD_FAILURE() << "no peer connection created";
  return rc;
}

void RtcApiTest::open_channels(int pc, int dc[3]) {
  const char *labels[3] = {"0", "1", "2"};
  for (int i = 0; i < 3; i++) dc[i] = te->new_channel(pc, labels[i]);
}

// Nothing waits here: the outcome must have arrived by the time the channels are open. result
// starts at 1, so a fresh outcome whose callback has not run yields nullptr.
LuRtcConn *RtcApiTest::ready_conn(ConnectOutcome *out, int dc[3], int *pc_out, const char *peer) {
  int pc = 0;
  if (connect(out, &pc, kAppToken, peer) != 0) return nullptr;
  open_channels(pc, dc);
  if (pc_out) *pc_out = pc;
  return out->result == 0 ? out->conn.load() : nullptr;
}

void RtcApiTest::deliver(int dc, const std::vector<uint8_t> &bytes) {
  webrtc_recv_info info;
  memset(&info, 0, sizeof info);
  te->message_ex(dc, 0, 0, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &info);
}
