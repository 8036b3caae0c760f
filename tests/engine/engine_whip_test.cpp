// The SDK over our engine, through its public header only: connections negotiated over WHIP carry
// every frame kind and command byte-exact between
//   - a device (LuRtcWhipAccept behind its own WHIP endpoint) and an app (LuRtcWhipConnect through
//     the reference RTC service, which hands the offer to the device's endpoint), and
//   - the SDK and stacks we did not write: aiortc, Google's libwebrtc (npm @roamhq/wrtc) and
//     headless Chromium, each as the WHIP client of LuRtcWhipAccept and (but Chromium) as the
//     answering side of LuRtcWhipConnect.
// A peer script sends its own frames in the SDK's wire format (PEER_FRAMES in the scripts) and
// answers each frame or command it receives with the same one decoded and encoded again by the
// documented layout: the SDK must decode the peer's encoding, and its own frames come back
// unchanged only when it sent exactly that layout. Each case runs in a network namespace of its
// own (run_in_netns.sh).
#include <gtest/gtest.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "build_config.h"  // the connect-string table the SDK is built with
#include "tests/engine/engine_harness.h"
#include "tests/engine/whip_endpoint.h"
#include "tests/support/service_control.h"
#include "tests/support/service_process.h"
#include "varIrUZU.h"

namespace {

constexpr char kDevice[] = "whip-device";
constexpr char kAppToken[] = "whip-app-token";
constexpr auto kConnectWait = std::chrono::seconds(60);  // Chromium starts slowly on a loaded machine
constexpr auto kFramesWait = std::chrono::seconds(30);
constexpr int kAnswerWaitMs = 10000;

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = (char)((i * 7 + size) & 255);
  return s;
}

// ---- What the SDK delivers, per connection, as one line per callback ----

struct Deliveries {
  std::mutex lock;  // leaf: lines
  std::condition_variable changed;
  std::map<const LuRtcConn *, std::vector<std::string>> lines;
} g_deliveries;

void deliver(const LuRtcConn *conn, const std::string &line) {
  std::lock_guard<std::mutex> hold(g_deliveries.lock);
  g_deliveries.lines[conn].push_back(line);
  g_deliveries.changed.notify_all();
}

std::string frame_line(const char *kind, unsigned stream, unsigned media, unsigned flags, unsigned reserved,
                       uint32_t value, const std::string &payload) {
  char head[128];
  snprintf(head, sizeof head, "%s s=%u t=%u f=%u r=%u a=%u n=%zu ", kind, stream, media, flags, reserved, value,
           payload.size());
  return head + payload;
}

std::string received_frame(const char *kind, const LuRtcFrameHeader *h, const uint8_t *payload) {
  return frame_line(kind, h->stream_id, h->media_type, h->flags, h->reserved, h->app_value,
                    std::string((const char *)payload, h->length));
}

std::string command_line(uint32_t code, const std::string &data) {
  char head[32];
  snprintf(head, sizeof head, "command 0x%x ", code);
  return head + data;
}

std::string stream_line(const char *kind, unsigned stream) { return std::string(kind) + " " + std::to_string(stream); }

const LuRtcCallbacks kCallbacks = {
    nullptr,
    nullptr,
    [](LuRtcConn *c, int code) { deliver(c, "conn_error " + std::to_string(code)); },
    nullptr,
    [](LuRtcConn *c, const LuRtcFrameHeader *h, const uint8_t *p) { deliver(c, received_frame("audio", h, p)); },
    [](LuRtcConn *c, const LuRtcFrameHeader *h, const uint8_t *p) { deliver(c, received_frame("video", h, p)); },
    [](LuRtcConn *c, const LuRtcFrameHeader *h, const uint8_t *p) { deliver(c, received_frame("message", h, p)); },
    [](LuRtcConn *c, uint32_t code, const uint8_t *data, int length) {
      deliver(c, command_line(code, std::string((const char *)data, (size_t)length)));
    },
    [](LuRtcConn *c, uint8_t s) { deliver(c, stream_line("key_frame_request", s)); },
    [](LuRtcConn *c, uint8_t s) { deliver(c, stream_line("subscribe_video", s)); },
    [](LuRtcConn *c, uint8_t s) { deliver(c, stream_line("unsubscribe_video", s)); },
    [](LuRtcConn *c, uint8_t s) { deliver(c, stream_line("subscribe_audio", s)); },
    [](LuRtcConn *c, uint8_t s) { deliver(c, stream_line("unsubscribe_audio", s)); },
    nullptr,
    nullptr,
};

// A readable account of lines that may hold binary payloads: each payload shows as a digest.
std::string summary(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines) {
    size_t size_at = l.find(" n=");
    size_t payload_at = size_at == std::string::npos ? std::string::npos : l.find(' ', size_at + 1);
    if (payload_at == std::string::npos) {
      out += "\n  " + l;
      continue;
    }
    char digest[24];
    snprintf(digest, sizeof digest, " #%016zx", std::hash<std::string>{}(l.substr(payload_at + 1)));
    out += "\n  " + l.substr(0, payload_at) + digest;
  }
  return out;
}

// Waits until conn has at least want.size() deliveries, then compares them with want in any order
// (channels are independent streams, so only each channel's own order is kept).
void expect_deliveries(const LuRtcConn *conn, std::vector<std::string> want) {
  std::vector<std::string> got;
  {
    std::unique_lock<std::mutex> hold(g_deliveries.lock);
    g_deliveries.changed.wait_for(hold, kFramesWait, [&] { return g_deliveries.lines[conn].size() >= want.size(); });
    got = g_deliveries.lines[conn];
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want) << "got:" << summary(got) << "\nwanted:" << summary(want);
}

// ---- What the SDK sends: every frame kind and every command ----

struct FrameCase {
  const char *kind;  // "video", "audio" or "message": the send call and the callback it reaches
  uint8_t stream, media, flags, reserved;
  uint32_t app_value;
  size_t size;
};

// Within aiortc's 64 KiB message limit, the smallest of the peers. The key frame goes first: a
// stream's video waits for one.
const FrameCase kSdkFrames[] = {
    {"video", 3, 96, LURTC_FRAME_FLAG_KEY, 0, 0x01020304, 60000},
    {"video", 3, 96, 0, 5, 7, 1200},
    {"audio", 2, 8, 0, 0, 160, 320},
    {"message", 0, LURTC_MEDIA_MESSAGE, 0, 0, 42, 14},
    {"video", 15, 127, 0x81, 0xff, 0xffffffff, 0},
};

int send_frame(LuRtcConn *conn, const FrameCase &f, const std::string &payload) {
  LuRtcFrameHeader h = {f.stream, f.media, f.flags, f.reserved, f.app_value, (uint32_t)payload.size()};
  if (strcmp(f.kind, "video") == 0) return LuRtcSendVideoStream(conn, &h, payload.data());
  if (strcmp(f.kind, "audio") == 0) return LuRtcSendAudioStream(conn, &h, payload.data());
  return LuRtcSendMessageStream(conn, &h, payload.data());
}

// Sends every frame and command on conn; returns the lines its peer's SDK should deliver.
std::vector<std::string> send_everything(LuRtcConn *conn) {
  std::vector<std::string> sent;
  for (const FrameCase &f : kSdkFrames) {
    const std::string payload = pattern(f.size);
    EXPECT_EQ(send_frame(conn, f, payload), (int)(12 + f.size)) << f.kind << " of " << f.size << " bytes";
    sent.push_back(frame_line(f.kind, f.stream, f.media, f.flags, f.reserved, f.app_value, payload));
  }
  const std::string data = "sdk command";
  EXPECT_EQ(LuRtcSendCommand(conn, 0x2005, data.data(), (int)data.size()), (int)(4 + data.size()));
  sent.push_back(command_line(0x2005, data));
  EXPECT_EQ(LuRtcSendCommand(conn, LURTC_CMD_APP_MIN, nullptr, 0), 4);
  sent.push_back(command_line(LURTC_CMD_APP_MIN, ""));
  const struct {
    int (*send)(LuRtcConn *, uint8_t);
    const char *delivered;
    uint8_t stream;
  } controls[] = {{LuRtcRequestKeyFrame, "key_frame_request", 5},  {LuRtcSubscribeVideo, "subscribe_video", 6},
                  {LuRtcUnsubscribeVideo, "unsubscribe_video", 7}, {LuRtcSubscribeAudio, "subscribe_audio", 8},
                  {LuRtcUnsubscribeAudio, "unsubscribe_audio", 15}};
  for (const auto &c : controls) {
    EXPECT_EQ(c.send(conn, c.stream), 5) << c.delivered;
    sent.push_back(stream_line(c.delivered, c.stream));
  }
  return sent;
}

// What a peer script sends by itself (PEER_FRAMES in aiortc_peer.py and wire_frames.js), encoded
// there independently of the SDK.
std::vector<std::string> peer_frames() {
  return {command_line(0x2001, "peer command"), stream_line("subscribe_video", 4),
          frame_line("audio", 2, 8, 0, 0, 160, pattern(320)), frame_line("message", 0, 0, 0, 0, 0, "peer message"),
          frame_line("video", 1, 96, 1, 7, 0x01020304, pattern(3000))};
}

// ---- Connections ----

struct Outcome {
  std::mutex lock;  // leaf: every field below
  std::condition_variable changed;
  int calls = 0;
  int result = 1;
  LuRtcConn *conn = nullptr;
  std::string answer;
  bool answered = false;

  static void on_connect(int result, LuRtcConn *conn, void *user) {
    auto *o = static_cast<Outcome *>(user);
    std::lock_guard<std::mutex> hold(o->lock);
    o->calls++;
    o->result = result;
    o->conn = conn;
    o->changed.notify_all();
  }
  static void on_answer(const char *sdp, int length, void *user) {
    auto *o = static_cast<Outcome *>(user);
    std::lock_guard<std::mutex> hold(o->lock);
    o->answer.assign(sdp, (size_t)length);
    o->answered = true;
    o->changed.notify_all();
  }
  // The ready connection; nullptr when the outcome was a failure or did not come in time.
  LuRtcConn *ready() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, kConnectWait, [&] { return calls > 0; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, 0);
    return result == 0 ? conn : nullptr;
  }
};

// The device's side: LuRtcWhipAccept for each offer posted to its WHIP endpoint.
std::string accept_offer(const std::string &offer, Outcome *device) {
  if (LuRtcWhipAccept(offer.data(), (int)offer.size(), nullptr, Outcome::on_answer, Outcome::on_connect, device) != 0)
    return std::string();
  std::unique_lock<std::mutex> hold(device->lock);
  device->changed.wait_for(hold, std::chrono::milliseconds(kAnswerWaitMs), [&] { return device->answered; });
  return device->answer;
}

std::string program_on_path(const char *name) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

// libwebrtc ignores loopback: a veth pair gives it addresses. Links are added only where loopback
// is all there is — a namespace of this test's own, never the machine's.
bool give_namespace_a_veth_pair() {
  struct if_nameindex *links = if_nameindex();
  if (!links) return false;
  bool has_veth = false, only_loopback = true;
  for (struct if_nameindex *l = links; l->if_index != 0; l++) {
    if (strcmp(l->if_name, "v0") == 0) has_veth = true;
    if (strcmp(l->if_name, "lo") != 0) only_loopback = false;
  }
  if_freenameindex(links);
  if (has_veth) return true;
  if (!only_loopback) return false;
  if (system("ip link add v0 type veth peer name v1 && ip addr add 10.78.0.1/24 dev v0 && "
             "ip addr add 10.78.0.2/24 dev v1 && ip link set v0 up && ip link set v1 up") != 0)
    return false;
  sleep(1);  // the links take a moment to come up; gathering before that finds nothing
  return true;
}

// ---- The fixture: the SDK over our engine, with the reference RTC service ----

class SdkOverWhip : public ::testing::Test {
 protected:
  void start_sdk(const char *whip_mode) {
    {
      // A connection of an earlier case may have had the address a new one gets.
      std::lock_guard<std::mutex> hold(g_deliveries.lock);
      g_deliveries.lines.clear();
    }
    service = std::make_unique<ServiceProcess>(
        "services/rtc_service.py",
        std::vector<std::string>{"--device", std::string(kDevice) + ":device-secret", "--token",
                                 std::string(kAppToken) + ":" + kDevice, "--connect-str-table", LU_CONNECT_STR_TABLE_HEX,
                                 "--whip-mode", whip_mode, "--test-control"});
    ASSERT_TRUE(service->running());
    base = service->base_url();
    ASSERT_EQ(chdir(LU_WEBRTC_ENGINE_DIR), 0);  // where the loader finds "./libwebrtc.so"
    const char *show = getenv("LU_ENGINE_TEST_LOG");
    if (show && *show == '1') {
      LuRtcLogSetCallback([](const char *text, int length) { fprintf(stderr, "%.*s", length, text); });
      LuRtcLogSetLevel(4);
    }
    // The app's calls go unsigned (no secret key): it is not a registered device.
    ASSERT_EQ(LuRtcSetOption(LURTC_OPT_SERVICE_URL, base.c_str()), 0);
    ASSERT_EQ(LuRtcInit(), 0);
    sdk_up = true;
    ASSERT_EQ(LuRtcStart(nullptr, &kCallbacks), 0);
  }

  void TearDown() override {
    if (sdk_up) {
      EXPECT_EQ(LuRtcUninit(), 0);
    }
  }

  // Offers from the service go to url from now on.
  void register_responder(const std::string &url) {
    EXPECT_NE(control_post(base, "/_control/whip-responder", "{\"url\":\"" + url + "\"}").find(url), std::string::npos);
  }

  LuRtcConn *whip_connect(Outcome *app) {
    const int rc = LuRtcWhipConnect(kDevice, kAppToken, Outcome::on_connect, app);
    EXPECT_EQ(rc, 0) << LuRtcGetErrorStr(rc);
    return rc == 0 ? app->ready() : nullptr;
  }

  std::unique_ptr<ServiceProcess> service;
  std::string base;
  bool sdk_up = false;
};

class DeviceAndApp : public SdkOverWhip, public ::testing::WithParamInterface<const char *> {
 protected:
  // The app's WHIP call, answered by the device's accept through the service: both ends ready.
  void connect_device_and_app(LuRtcConn **app_conn, LuRtcConn **device_conn) {
    start_sdk(GetParam());
    endpoint = std::make_unique<WhipEndpoint>([this](const std::string &offer) { return accept_offer(offer, &device); });
    ASSERT_NE(endpoint->port(), 0);
    register_responder(endpoint->url());
    *app_conn = whip_connect(&app);
    ASSERT_NE(*app_conn, nullptr);
    *device_conn = device.ready();
    ASSERT_NE(*device_conn, nullptr);
  }

  Outcome device, app;
  std::unique_ptr<WhipEndpoint> endpoint;  // declared after the outcomes its answers fill
};

// "answer": /v1/whipconnect returns the answer; "endpoint": the service names a WHIP endpoint and
// the app posts its offer there. Either way the answer is the device's.
TEST_P(DeviceAndApp, ExchangeEveryFrameKindAndCommandByteExact) {
  LuRtcConn *app_conn = nullptr, *device_conn = nullptr;
  ASSERT_NO_FATAL_FAILURE(connect_device_and_app(&app_conn, &device_conn));
  EXPECT_EQ(endpoint->offers_served(), 1);

  std::vector<std::string> to_device = send_everything(app_conn);
  std::vector<std::string> to_app = send_everything(device_conn);
  expect_deliveries(device_conn, to_device);
  expect_deliveries(app_conn, to_app);
}

// The device ends the connection: the app hears a remote close, not a heartbeat time-out.
TEST_P(DeviceAndApp, DeviceDisconnectReachesTheAppAsARemoteClose) {
  LuRtcConn *app_conn = nullptr, *device_conn = nullptr;
  ASSERT_NO_FATAL_FAILURE(connect_device_and_app(&app_conn, &device_conn));
  EXPECT_EQ(LuRtcDisconnect(device_conn), 0);
  expect_deliveries(app_conn, {"conn_error " + std::to_string(LURTC_E_CONN_REMOTECLOSE)});
  EXPECT_EQ(LuRtcSendCommand(app_conn, LURTC_CMD_APP_MIN, "x", 1), LURTC_E_CONN_REMOTECLOSE);
}

// A device that cannot answer: the service's answer (or its endpoint's) is a failure, which the app
// gets as a server error with no connect report.
TEST_P(DeviceAndApp, DeviceWithoutAnAnswerIsAServerError) {
  start_sdk(GetParam());
  WhipEndpoint refusing([](const std::string &) { return std::string(); });
  ASSERT_NE(refusing.port(), 0);
  register_responder(refusing.url());
  EXPECT_EQ(LuRtcWhipConnect(kDevice, kAppToken, Outcome::on_connect, &app), LURTC_E_SERVER_ERROR);
  EXPECT_EQ(refusing.offers_served(), 1);
  std::lock_guard<std::mutex> hold(app.lock);
  EXPECT_EQ(app.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(WhipPaths, DeviceAndApp, ::testing::Values("answer", "endpoint"));

// ---- Stacks we did not write ----

struct PeerStack {
  const char *name;
  std::vector<std::string> (*command)();  // the peer script, without its role
  bool needs_veth;
};

struct PeerCase {
  PeerStack stack;
  bool peer_offers;  // true: the peer is the WHIP client of LuRtcWhipAccept
};

std::string case_name(const PeerCase &c) {
  return std::string(c.stack.name) + (c.peer_offers ? "_OffersToWhipAccept" : "_AnswersWhipConnect");
}

void PrintTo(const PeerCase &c, std::ostream *out) { *out << case_name(c); }

std::vector<std::string> aiortc_command() { return {"/usr/bin/python3", LU_ENGINE_TEST_DIR "/aiortc_peer.py"}; }
std::vector<std::string> chromium_command() { return {"/usr/bin/python3", LU_ENGINE_TEST_DIR "/chromium_peer.py"}; }
std::vector<std::string> libwebrtc_command() {
  return {program_on_path("node"), LU_ENGINE_TEST_DIR "/wrtc/libwebrtc_peer.js"};
}

const PeerStack kAiortc = {"aiortc", aiortc_command, false};
const PeerStack kChromium = {"Chromium", chromium_command, false};
const PeerStack kLibwebrtc = {"libwebrtc", libwebrtc_command, true};

class WithPeerStack : public SdkOverWhip, public ::testing::WithParamInterface<PeerCase> {
 protected:
  void SetUp() override {
    const PeerStack &stack = GetParam().stack;
    if (stack.needs_veth) {
      struct stat st;
      ASSERT_EQ(stat(LU_ENGINE_TEST_DIR "/wrtc/node_modules/@roamhq/wrtc", &st), 0)
          << "libwebrtc for Node is not installed: run tools/install-deps.sh";
      ASSERT_FALSE(libwebrtc_command()[0].empty()) << "node is not on PATH";
      ASSERT_TRUE(give_namespace_a_veth_pair()) << "no veth pair: not in a namespace of the test's own?";
    }
  }
  std::unique_ptr<ScriptPeer> start_peer(const std::vector<std::string> &role) {
    std::vector<std::string> argv = GetParam().stack.command();
    argv.insert(argv.end(), role.begin(), role.end());
    auto peer = std::make_unique<ScriptPeer>(argv);
    EXPECT_TRUE(peer->started());
    return peer;
  }
};

TEST_P(WithPeerStack, FramesBothWaysByteExact) {
  start_sdk("answer");
  Outcome ours;
  std::unique_ptr<WhipEndpoint> endpoint;
  std::unique_ptr<ScriptPeer> peer;
  LuRtcConn *conn = nullptr;
  if (GetParam().peer_offers) {
    endpoint = std::make_unique<WhipEndpoint>([&](const std::string &offer) { return accept_offer(offer, &ours); });
    ASSERT_NE(endpoint->port(), 0);
    peer = start_peer({"whip-client", endpoint->url()});
    conn = ours.ready();
  } else {
    peer = start_peer({"whip-responder"});
    std::string line;
    ASSERT_TRUE(peer->read_line(&line, 30000)) << "the peer named no WHIP endpoint";
    ASSERT_EQ(line.rfind("WHIP ", 0), 0u) << line;
    register_responder(line.substr(5));
    conn = whip_connect(&ours);
  }
  ASSERT_NE(conn, nullptr);
  // The peer returns the SDK's frames re-encoded and sends its own.
  std::vector<std::string> want = send_everything(conn);
  for (const std::string &own : peer_frames()) want.push_back(own);
  expect_deliveries(conn, want);
}

INSTANTIATE_TEST_SUITE_P(Stacks, WithPeerStack,
                         ::testing::Values(PeerCase{kAiortc, true}, PeerCase{kAiortc, false},
                                           PeerCase{kLibwebrtc, true}, PeerCase{kLibwebrtc, false},
                                           PeerCase{kChromium, true}),
                         [](const ::testing::TestParamInfo<PeerCase> &info) { return case_name(info.param); });

}  // namespace
