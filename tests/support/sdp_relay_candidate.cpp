/*
 * Rewrites a session description line by line so that a single UDP candidate remains, aimed at the
 * relay. The text is split into lines, one candidate is chosen by index, and the lines are written
 * out again in their old order. The two output parameters are set only when a candidate was found.
 */
#include "tests/support/sdp_relay_candidate.h"

#include <stdlib.h>
#include <strings.h>

#include <sstream>
#include <vector>

namespace {

constexpr const char kCandidatePrefix[] = "a=candidate:";

std::vector<std::string> words_of(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// foundation component transport priority address port "typ" type ...
bool is_udp_candidate(const std::vector<std::string> &w) {
  return w.size() >= 8 && strcasecmp(w[2].c_str(), "udp") == 0 && w[6] == "typ";
}

}  // namespace

std::string sdp_point_at_relay(const std::string &sdp, const std::string &prefer_address,
                               const std::string &relay_address, uint16_t relay_port,
                               std::string *original_address, uint16_t *original_port) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    // getline leaves the '\r' of a CRLF ending in place; without this the output, which adds
    // "\r\n" itself, would double it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // The candidate to keep: on the preferred address if any is, else the first UDP one.
  int kept = -1;
  // Pass 0 accepts only a candidate on prefer_address, pass 1 any UDP one. Both loops stop once
  // kept is set, so the earliest match wins.
  for (int pass = 0; pass < 2 && kept < 0; pass++) {
    for (size_t i = 0; i < lines.size() && kept < 0; i++) {
      if (lines[i].compare(0, sizeof kCandidatePrefix - 1, kCandidatePrefix) != 0) continue;
      auto w = words_of(lines[i].substr(sizeof kCandidatePrefix - 1));
      if (is_udp_candidate(w) && (pass == 1 || w[4] == prefer_address)) kept = (int)i;
    }
  }
  if (kept < 0) return std::string();
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].compare(0, sizeof kCandidatePrefix - 1, kCandidatePrefix) != 0) {
      out += lines[i] + "\r\n";
      continue;
    }
    if ((int)i != kept) continue;
    // With the prefix cut off, w[0] is the foundation, which puts the address at w[4] and the port
    // at w[5].
    auto w = words_of(lines[i].substr(sizeof kCandidatePrefix - 1));
    *original_address = w[4];
    *original_port = (uint16_t)atoi(w[5].c_str());
    w[4] = relay_address;
    w[5] = std::to_string(relay_port);
    std::string line = kCandidatePrefix;
    for (size_t k = 0; k < w.size(); k++) line += (k ? " " : "") + w[k];
    out += line + "\r\n";
  }
  return out;
}
