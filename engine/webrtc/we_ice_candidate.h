// ICE candidates (RFC 8445, lines as RFC 8839 writes them): the value type, the "candidate:" line
// parser that tolerates what browsers and other stacks add, the line we write, priorities and
// foundations. One component only: every peer we meet bundles and multiplexes RTCP.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/net_udp.h"

enum class IceCandidateType : uint8_t { kHost, kServerReflexive, kPeerReflexive, kRelayed };
enum class IceTransportProtocol : uint8_t { kUdp, kTcp };

// The only component we use (RTP and RTCP share it, and so does the data channel).
constexpr uint32_t kIceComponent = 1;
// RFC 8839: a foundation is 1 to 32 ice-chars.
constexpr size_t kIceFoundationMax = 32;

struct IceCandidate {
  std::string foundation;
  uint32_t component = kIceComponent;
  IceTransportProtocol protocol = IceTransportProtocol::kUdp;
  uint32_t priority = 0;
  NetAddr address{};
  IceCandidateType type = IceCandidateType::kHost;
  NetAddr related{};     // raddr/rport; family 0 when the line has none
  std::string tcp_type;  // "active", "passive" or "so" for TCP lines, else empty
};

enum class IceCandidateParse {
  kOk,
  kSkipped,  // a well-formed line whose address is an mDNS name (".local"): nothing to pair with
  kInvalid,  // not a candidate line, or a field out of its grammar
};

// Parses one line, with or without "a=" and trailing CR/LF, with any extension fields after the
// type (generation, ufrag, network-id, network-cost, ...), which are ignored. *out is written only
// for kOk. Any text is safe.
IceCandidateParse ice_candidate_parse(const std::string &line, IceCandidate *out);

// The line for c without "a=": "candidate:<foundation> 1 udp <priority> <address> <port> typ
// <type>" plus "raddr <a> rport <p>" when c.related is set and "tcptype <t>" for TCP.
std::string ice_candidate_format(const IceCandidate &c);

// "host", "srflx", "prflx", "relay".
const char *ice_candidate_type_text(IceCandidateType type);
// RFC 8445 section 5.1.2.2 type preferences: host 126, prflx 110, srflx 100, relay 0.
uint32_t ice_type_preference(IceCandidateType type);
// (2^24) type preference + (2^8) local preference + (256 - component).
uint32_t ice_candidate_priority(IceCandidateType type, uint16_t local_preference, uint32_t component);

// A foundation equal for candidates of one type, base address and server address (family 0 when
// there is no server), different otherwise with near certainty: a short decimal hash.
std::string ice_candidate_foundation(IceCandidateType type, const NetAddr &base, const NetAddr &server);

// "address:port transport type", as the engine reports the selected pair ("10.0.0.1:5000 udp host").
std::string ice_candidate_describe(const IceCandidate &c);
