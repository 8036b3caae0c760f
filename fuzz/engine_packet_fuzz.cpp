// Bytes from a WebRTC peer into a connected peer connection of our engine, at the three places
// its receive path hands data on (each the engine's own glue, no test double):
//   layer 0  a datagram as ICE delivers it (libnice has taken STUN): the demultiplexer and DTLS;
//   layer 1  a record's plaintext as DTLS delivers it: SCTP packets into usrsctp, optionally with
//            the association's ports and verification tag and a valid checksum put in, so that
//            usrsctp reads the chunks instead of dropping the packet at its first check;
//   layer 2  a message as SCTP delivers it: DCEP and the data channels.
// Input: byte 0 picks the layer (modulo 3). Layer 1: byte 1 bit 0 puts in ports and tag, bit 1
// the checksum, then the packet. Layer 2: stream (2 bytes) and PPID (4 bytes), big-endian, then
// the message. The pair is made once over ICE on loopback (run it in a network namespace of its
// own: tests/engine/run_in_netns.sh) and made again when an input ended it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <usrsctp.h>

#include <memory>
#include <string>

#include "engine/webrtc/we_loop.h"
#include "engine/webrtc/we_peer.h"
#include "tests/engine/engine_harness.h"

namespace {

constexpr int kConnectMs = 20000;
constexpr uint16_t kSctpPort = 5000;  // both sides' port, as our SDP announces it
// The harness keeps every message a channel received: a fresh pair now and then bounds that.
constexpr unsigned kInputsPerPair = 1000;

struct Pair {
  webrtc_pc_factory *factory = nullptr;
  std::unique_ptr<TestPeer> ours, theirs;
  uint8_t our_tag[4] = {0, 0, 0, 0};  // verification tag of packets towards us
};

// The entries the harness calls, from the engine linked into this program.
const EngineApi *linked_engine() {
  static EngineApi api = [] {
    EngineApi a = {};
#define FUZZ_ENGINE_ENTRY(name) a.name = &::name;
    FUZZ_ENGINE_ENTRY(webrtc_init)
    FUZZ_ENGINE_ENTRY(webrtc_uninit)
    FUZZ_ENGINE_ENTRY(webrtc_create_pc_factory)
    FUZZ_ENGINE_ENTRY(webrtc_destroy_pc_factory)
    FUZZ_ENGINE_ENTRY(webrtc_create_peer_connection)
    FUZZ_ENGINE_ENTRY(webrtc_destroy_peer_connection)
    FUZZ_ENGINE_ENTRY(webrtc_create_data_channel)
    FUZZ_ENGINE_ENTRY(webrtc_create_offer)
    FUZZ_ENGINE_ENTRY(webrtc_create_answer)
    FUZZ_ENGINE_ENTRY(webrtc_set_local_sdp)
    FUZZ_ENGINE_ENTRY(webrtc_get_local_sdp)
    FUZZ_ENGINE_ENTRY(webrtc_set_remote_sdp)
    FUZZ_ENGINE_ENTRY(webrtc_dc_set_message_callback)
#undef FUZZ_ENGINE_ENTRY
    return a;
  }();
  return &api;
}

void end_pair(Pair *pair) {
  pair->ours.reset();
  pair->theirs.reset();
  if (pair->factory) linked_engine()->webrtc_destroy_pc_factory(pair->factory);
  pair->factory = nullptr;
}

// Their peer offers channel "0"; ours answers. Their outgoing SCTP packets carry the tag that
// ours expects: it is noted as they pass.
bool make_pair(Pair *pair) {
  const EngineApi *api = linked_engine();
  pair->factory = api->webrtc_create_pc_factory();
  if (!pair->factory) return false;
  pair->ours = std::make_unique<TestPeer>(api, pair->factory);
  pair->theirs = std::make_unique<TestPeer>(api, pair->factory);
  if (api->webrtc_create_data_channel(pair->theirs->pc(), "0") != 0) return false;
  std::string offer = pair->theirs->make_description(true);
  if (offer.empty() || api->webrtc_set_remote_sdp(pair->ours->pc(), offer.c_str(), WEBRTC_SDP_OFFER) != 0) return false;
  std::string answer = pair->ours->make_description(false);
  if (answer.empty() || api->webrtc_set_remote_sdp(pair->theirs->pc(), answer.c_str(), WEBRTC_SDP_REMOTE_ANSWER) != 0)
    return false;
  if (!pair->ours->wait_peer_state(2, kConnectMs) || !pair->theirs->wait_peer_state(2, kConnectMs) ||
      pair->ours->wait_channels(1, kConnectMs).size() != 1)
    return false;
  webrtc_peer_connection *theirs = pair->theirs->pc();
  uint8_t *tag = pair->our_tag;
  loop_call([theirs, tag] {
    auto send = theirs->sctp.events.send;
    theirs->sctp.events.send = [send, tag](const uint8_t *packet, size_t length) {
      if (length >= 8) memcpy(tag, packet + 4, 4);
      return send(packet, length);
    };
  });
  // One message from their side carries the tag past the hook before any input needs it.
  std::vector<webrtc_data_channel *> their_channels = pair->theirs->wait_channels(1, kConnectMs);
  webrtc_data_channel *our_channel = pair->ours->wait_channels(1, kConnectMs)[0];
  return their_channels.size() == 1 && webrtc_dc_send(their_channels[0], "tag", 3) == 3 &&
         pair->ours->wait_messages(our_channel, 1, kConnectMs).size() == 1;
}

bool pair_usable(Pair *pair) {
  if (!pair->ours || !pair->theirs) return false;
  webrtc_peer_connection *ours = pair->ours->pc(), *theirs = pair->theirs->pc();
  bool usable = false;
  loop_call([&] {
    usable = ours && theirs && pc_is_live(ours) && pc_is_live(theirs) && ours->dtls.connected && ours->sctp.up &&
             theirs->sctp.up;
  });
  return usable;
}

Pair *connected_pair() {
  static Pair pair;
  static bool started = false;
  static unsigned inputs = 0;
  if (!started) {
    // LU_ENGINE_TEST_LOG=1 shows what the engine made of each input.
    const char *show = getenv("LU_ENGINE_TEST_LOG");
    if (show && *show == '1')
      webrtc_set_log_callback([](const char *text, int severity) { fprintf(stderr, "engine[%d] %s\n", severity, text); },
                              WEBRTC_LOG_VERBOSE);
    if (linked_engine()->webrtc_init(512 * 1024) != 0) abort();
    started = true;
    // After everything the engine made at start, so that it runs before their destructors.
    atexit([] {
      end_pair(&pair);
      linked_engine()->webrtc_uninit();
    });
  }
  if (++inputs % kInputsPerPair != 0 && pair_usable(&pair)) return &pair;
  end_pair(&pair);
  if (!make_pair(&pair) || !pair_usable(&pair)) abort();  // the engine cannot connect to itself
  return &pair;
}

void put_in_association(uint8_t *packet, size_t length, const uint8_t tag[4], bool ports_and_tag, bool checksum) {
  if (length < 12) return;
  if (ports_and_tag) {
    const uint8_t ports[4] = {kSctpPort >> 8, kSctpPort & 0xff, kSctpPort >> 8, kSctpPort & 0xff};
    memcpy(packet, ports, sizeof ports);
    memcpy(packet + 4, tag, 4);
  }
  if (checksum) {
    memset(packet + 8, 0, 4);
    uint32_t crc = usrsctp_crc32c(packet, length);
    memcpy(packet + 8, &crc, sizeof crc);  // already in the byte order of the wire
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Pair *pair = connected_pair();
  webrtc_peer_connection *ours = pair->ours->pc();
  const int layer = data[0] % 3;
  std::string rest((const char *)data + 1, size - 1);
  uint8_t tag[4];
  memcpy(tag, pair->our_tag, sizeof tag);
  loop_call([&] {
    if (!pc_is_live(ours)) return;
    if (layer == 0) {
      ours->ice.events.on_data((const uint8_t *)rest.data(), rest.size());
    } else if (layer == 1 && !rest.empty()) {
      std::string packet = rest.substr(1);
      put_in_association((uint8_t *)&packet[0], packet.size(), tag, rest[0] & 1, rest[0] & 2);
      ours->dtls.events.on_data((const uint8_t *)packet.data(), packet.size());
    } else if (layer == 2 && rest.size() >= 6) {
      const uint8_t *h = (const uint8_t *)rest.data();
      uint16_t stream = (uint16_t)(h[0] << 8 | h[1]);
      uint32_t ppid = (uint32_t)h[2] << 24 | (uint32_t)h[3] << 16 | (uint32_t)h[4] << 8 | h[5];
      ours->sctp.events.on_message(stream, ppid, rest.substr(6));
    }
  });
  loop_call([] {});  // what the input queued on the loop has run before the next input
  return 0;
}
