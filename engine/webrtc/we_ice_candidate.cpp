/*
 * Turns "candidate:" lines into IceCandidate values and back, and computes the priorities and
 * foundations that go into them. Parsing trims the line, splits it into words, checks the first
 * eight by position and then reads the rest as name/value pairs. The result is built in a local
 * value and copied out only after the mandatory fields pass, so a rejected line leaves the
 * caller's candidate untouched. The functions share no mutable state, only the table of type
 * names.
 */
#include "engine/webrtc/we_ice_candidate.h"

#include <string.h>

#include <vector>

namespace {

// Indexed by the numeric value of IceCandidateType in both directions: parse_type casts the index
// to the enum, ice_candidate_type_text does the reverse. The order must stay that of the enum.
constexpr const char *kTypeNames[] = {"host", "srflx", "prflx", "relay"};

std::vector<std::string> split_words(const std::string &text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') i++;
    // Trailing blanks leave start at the end of the text; without this test they would add an
    // empty word. "a  b " gives "a" and "b".
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Only a is folded, and only A to Z, so b must be given in lower case.
bool equals_ignoring_case(const std::string &a, const char *b) {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool ends_with_ignoring_case(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  // The strict comparison asks for at least one character before the suffix (".local" alone does
  // not match) and also keeps the subtraction from wrapping.
  return s.size() > n && equals_ignoring_case(s.substr(s.size() - n), suffix);
}

// ice-char = ALPHA / DIGIT / "+" / "/"
bool is_ice_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool parse_foundation(const std::string &text, std::string *out) {
  if (text.empty() || text.size() > kIceFoundationMax) return false;
  for (char c : text)
    if (!is_ice_char(c)) return false;
  *out = text;
  return true;
}

// Decimal digits only, no sign, at most max.
bool parse_number(const std::string &text, uint64_t max, uint64_t *out) {
  // Ten digits are enough for UINT32_MAX (4294967295) and far too few to overflow the 64-bit sum,
  // so the limit can be tested once after the loop. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (uint64_t)(c - '0');
  }
  if (value > max) return false;
  *out = value;
  return true;
}

bool parse_type(const std::string &text, IceCandidateType *out) {
  for (size_t i = 0; i < sizeof kTypeNames / sizeof kTypeNames[0]; i++)
    if (text == kTypeNames[i]) {
      *out = (IceCandidateType)i;
      return true;
    }
  return false;
}

// A numeric address; brackets are not part of the candidate grammar.
bool parse_address(const std::string &text, uint16_t port, NetAddr *out) {
  if (text.empty() || text[0] == '[') return false;
  NetAddr a{};
  if (!net_addr_from_text(text.c_str(), &a)) return false;
  if (a.family == 4 && text.find(':') != std::string::npos) return false;  // "1.2.3.4:5" is not an address
  // The port is a separate field of the line, so it is set here from the caller's value.
  a.port = port;
  *out = a;
  return true;
}

// The optional fields after the type, in name/value pairs; unknown ones and malformed related
// addresses are ignored, as nothing depends on them.
void parse_extensions(const std::vector<std::string> &words, size_t first, IceCandidate *c) {
  std::string raddr;
  uint64_t rport = 0;
  bool have_rport = false;
  // A last name without a value is dropped. Since the step is fixed at two, one stray word would
  // make names and values swap places for everything after it.
  for (size_t i = first; i + 1 < words.size(); i += 2) {
    const std::string &name = words[i], &value = words[i + 1];
    if (name == "raddr") {
      raddr = value;
    } else if (name == "rport") {
      have_rport = parse_number(value, 65535, &rport);
    } else if (name == "tcptype") {
      // Kept for any transport here; ice_candidate_format writes it for TCP only.
      c->tcp_type = value;
    }
  }
  // Browsers hide the related address as "0.0.0.0 rport 0"; it is only ever informative.
  if (!raddr.empty() && have_rport && !parse_address(raddr, (uint16_t)rport, &c->related)) c->related = NetAddr{};
}

// The hash so far is a parameter, so chained calls give the same result as one call over the
// joined bytes. The multiplication is meant to wrap at 32 bits.
uint32_t fnv1a(const uint8_t *data, size_t size, uint32_t hash) {
  for (size_t i = 0; i < size; i++) {
    hash ^= data[i];
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

IceCandidateParse ice_candidate_parse(const std::string &line, IceCandidate *out) {
  std::string text = line;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.compare(0, 2, "a=") == 0) text.erase(0, 2);
  static const char kPrefix[] = "candidate:";
  if (text.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return IceCandidateParse::kInvalid;
  std::vector<std::string> words = split_words(text.substr(sizeof kPrefix - 1));
  // foundation component transport priority address port "typ" type
  if (words.size() < 8 || words[6] != "typ") return IceCandidateParse::kInvalid;
  IceCandidate c;
  uint64_t component = 0, priority = 0, port = 0;
  // The limits make the narrowing casts below lossless. Component and priority must not be 0,
  // while port 0 is accepted.
  if (!parse_foundation(words[0], &c.foundation) || !parse_number(words[1], 256, &component) || component == 0 ||
      !parse_number(words[3], UINT32_MAX, &priority) || priority == 0 || !parse_number(words[5], 65535, &port) ||
      !parse_type(words[7], &c.type))
    return IceCandidateParse::kInvalid;
  if (equals_ignoring_case(words[2], "udp")) c.protocol = IceTransportProtocol::kUdp;
  else if (equals_ignoring_case(words[2], "tcp")) c.protocol = IceTransportProtocol::kTcp;
  else return IceCandidateParse::kInvalid;
  c.component = (uint32_t)component;
  c.priority = (uint32_t)priority;
  // Tested after the other mandatory fields, so kSkipped means that everything but the address was
  // in order: a ".local" name with a malformed port is kInvalid.
  if (!parse_address(words[4], (uint16_t)port, &c.address)) {
    // No mDNS resolver here: such a candidate is left out, as the peer's other candidates or a
    // peer-reflexive one found by its checks will do.
    return ends_with_ignoring_case(words[4], ".local") ? IceCandidateParse::kSkipped : IceCandidateParse::kInvalid;
  }
  parse_extensions(words, 8, &c);
  *out = c;
  return IceCandidateParse::kOk;
}

std::string ice_candidate_format(const IceCandidate &c) {
  std::string line = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " +
                     (c.protocol == IceTransportProtocol::kUdp ? "udp" : "tcp") + " " + std::to_string(c.priority) +
                     " " + net_addr_host_text(c.address) + " " + std::to_string(c.address.port) + " typ " +
                     ice_candidate_type_text(c.type);
  // Family 0 marks a candidate without a related address; raddr and rport are written together or
  // not at all.
  if (c.related.family != 0)
    line += " raddr " + net_addr_host_text(c.related) + " rport " + std::to_string(c.related.port);
  if (c.protocol == IceTransportProtocol::kTcp && !c.tcp_type.empty()) line += " tcptype " + c.tcp_type;
  return line;
}

const char *ice_candidate_type_text(IceCandidateType type) {
  size_t index = (size_t)type;
  // A value outside the enum gives "unknown" instead of reading past the table.
  return index < sizeof kTypeNames / sizeof kTypeNames[0] ? kTypeNames[index] : "unknown";
}

uint32_t ice_type_preference(IceCandidateType type) {
  switch (type) {
    case IceCandidateType::kHost:
      return 126;
    case IceCandidateType::kPeerReflexive:
      return 110;
    case IceCandidateType::kServerReflexive:
      return 100;
    case IceCandidateType::kRelayed:
      return 0;
  }
  // Reached only by a value that is not one of the enumerators.
  return 0;
}

// The three parts fill separate bits: type from bit 24, local preference in bits 8 to 23,
// component below. A host candidate with local preference 65535 and component 1 gets 2113929216 +
// 16776960 + 255 = 2130706431. The component must be 1 to 256, or the unsigned subtraction wraps.
uint32_t ice_candidate_priority(IceCandidateType type, uint16_t local_preference, uint32_t component) {
  return (ice_type_preference(type) << 24) + ((uint32_t)local_preference << 8) + (256 - component);
}

// Ports are left out of the hash, so two sockets on one address share a foundation. The result has
// at most ten decimal digits, which are all ice-chars and fit kIceFoundationMax.
std::string ice_candidate_foundation(IceCandidateType type, const NetAddr &base, const NetAddr &server) {
  uint8_t kind = (uint8_t)type;
  uint32_t hash = fnv1a(&kind, 1, 2166136261u);
  hash = fnv1a(&base.family, 1, hash);
  hash = fnv1a(base.bytes, sizeof base.bytes, hash);
  hash = fnv1a(&server.family, 1, hash);
  hash = fnv1a(server.bytes, sizeof server.bytes, hash);
  return std::to_string(hash);
}

std::string ice_candidate_describe(const IceCandidate &c) {
  return net_addr_to_text(c.address) + " " + (c.protocol == IceTransportProtocol::kUdp ? "udp" : "tcp") + " " +
         ice_candidate_type_text(c.type);
}
