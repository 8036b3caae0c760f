// SDP for data-channel sessions: reading a peer's offer or answer, and writing ours. Only the
// first live "UDP/DTLS/SCTP webrtc-datachannel" section is used; audio and video sections are
// remembered so that an answer can reject them in their place.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

// The max-message-size a peer means when it announces none.
constexpr uint64_t kSdpDefaultMaxMessageSize = 65536;

struct SdpMediaSection {
  std::string media;   // "audio", "video", "application", ...
  std::string proto;   // "UDP/DTLS/SCTP", "UDP/TLS/RTP/SAVPF", ...
  std::string formats; // the rest of the m= line
  std::string mid;
  bool is_data = false;  // the section carrying the session's data channels
};

struct SdpDescription {
  std::vector<SdpMediaSection> sections;  // in order
  int data_index = -1;                    // index of the data section in sections
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;      // the sha-256 one, "AB:CD:..."
  std::string setup;            // "actpass", "active" or "passive"
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = kSdpDefaultMaxMessageSize;  // 0: the peer set no limit
  std::vector<std::string> candidates;  // "candidate:..." lines of the data section
  bool end_of_candidates = false;       // the peer will send no more candidates
};

// Reads text into out; false with *error set when it is not a usable data-channel description
// (no data section, no ICE credentials or no sha-256 fingerprint).
bool sdp_parse(const std::string &text, SdpDescription *out, std::string *error);

// What our side puts into a description.
struct SdpLocalParams {
  uint64_t session_id;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;
  std::string setup;
  uint16_t sctp_port;
  uint64_t max_message_size;
  std::vector<std::string> candidates;  // "candidate:..." lines
  bool gathering_complete;
};

// Writes an offer (remote NULL) or the answer to *remote, which keeps its sections in order,
// taking the data section with mid and rejecting every other (port 0).
std::string sdp_build(const SdpLocalParams &local, const SdpDescription *remote);

