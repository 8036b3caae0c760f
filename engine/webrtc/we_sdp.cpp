/*
 * Turns SDP text into an SdpDescription and writes the local offer or answer. sdp_parse walks the
 * lines once, and an m= line opens a new section: attributes before the first one go to a
 * session-level set, those of the chosen data section to another, and the two are merged at the
 * end. The recorded sections, with their order and is_data marks, are what sdp_build walks to
 * write an answer, so the remote description it gets should come from a successful parse.
 */
#include "engine/webrtc/we_sdp.h"

#include <stdlib.h>
#include <string.h>

#include <sstream>

namespace {

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Accepts LF and CRLF endings, with or without one after the last line; empty lines are dropped.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> split_words(const std::string &text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// The value of "a=name:value" when line is that attribute.
bool attribute(const std::string &line, const char *name, std::string *value) {
  size_t n = strlen(name);
  // n + 3 counts "a=", the name and the colon: "a=mid:" passes with n = 3 and gives an empty
  // value, while "a=middle:0" fails at the colon.
  if (line.size() < n + 3 || line.compare(0, 2, "a=") != 0 || line.compare(2, n, name) != 0 || line[n + 2] != ':')
    return false;
  *value = line.substr(n + 3);
  return true;
}

bool parse_unsigned(const std::string &text, uint64_t max, uint64_t *out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = (uint64_t)(c - '0');
    // Tested before multiplying so that v cannot wrap: 18446744073709551615 passes, but with a
    // last digit of 6 the v so far exceeds (UINT64_MAX - 6) / 10 and the text is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// Attributes valid at session level or in the data section.
struct SharedAttributes {
  std::string ufrag, pwd, fingerprint, setup;
};

void read_shared_attribute(const std::string &line, SharedAttributes *a) {
  std::string v;
  if (attribute(line, "ice-ufrag", &v)) a->ufrag = v;
  else if (attribute(line, "ice-pwd", &v)) a->pwd = v;
  else if (attribute(line, "setup", &v)) a->setup = v;
  else if (attribute(line, "fingerprint", &v)) {
    auto words = split_words(v);
    // A fingerprint with another hash is passed over without clearing an earlier value, so the
    // sha-256 one counts wherever it stands among several.
    if (words.size() == 2 && (words[0] == "sha-256" || words[0] == "SHA-256")) a->fingerprint = words[1];
  }
}

bool parse_media_line(const std::string &line, SdpMediaSection *section, bool *live) {
  // "m=audio 9 UDP/TLS/RTP/SAVPF 111 63" gives media "audio", proto "UDP/TLS/RTP/SAVPF" and
  // formats "111 63". Port 0 marks a section as rejected, hence not live.
  auto words = split_words(line.substr(2));
  if (words.size() < 3) return false;
  section->media = words[0];
  section->proto = words[2];
  for (size_t i = 3; i < words.size(); i++) section->formats += (i > 3 ? " " : "") + words[i];
  *live = words[1] != "0";
  return true;
}

bool is_data_section(const SdpMediaSection &s, bool live) {
  return live && s.media == "application" && s.proto.find("DTLS/SCTP") != std::string::npos;
}

}  // namespace

bool sdp_parse(const std::string &text, SdpDescription *out, std::string *error) {
  *out = SdpDescription();
  SharedAttributes session, data;
  bool in_data = false;
  for (const std::string &line : split_lines(text)) {
    if (starts_with(line, "m=")) {
      SdpMediaSection section;
      bool live = false;
      if (!parse_media_line(line, &section, &live)) {
        *error = "malformed m= line";
        return false;
      }
      // The first match wins: a later data section is stored like an audio or video one, and its
      // attributes other than mid are skipped.
      in_data = out->data_index < 0 && is_data_section(section, live);
      section.is_data = in_data;
      if (in_data) out->data_index = (int)out->sections.size();
      out->sections.push_back(section);
      continue;
    }
    std::string v;
    if (out->sections.empty()) {
      read_shared_attribute(line, &session);
      continue;
    }
    // Kept for every section, because an answer repeats the mid of those it rejects.
    if (attribute(line, "mid", &v)) out->sections.back().mid = v;
    if (!in_data) continue;
    read_shared_attribute(line, &data);
    uint64_t number = 0;
    // parse_unsigned writes nothing on failure, so an unusable value keeps the default: a port of
    // 70000 leaves sctp_port at 5000.
    if (attribute(line, "sctp-port", &v) && parse_unsigned(v, 65535, &number)) out->sctp_port = (uint16_t)number;
    if (attribute(line, "max-message-size", &v) && parse_unsigned(v, UINT64_MAX, &number))
      out->max_message_size = number;
    if (attribute(line, "candidate", &v)) out->candidates.push_back("candidate:" + v);
    if (line == "a=end-of-candidates") out->end_of_candidates = true;
  }
  if (out->data_index < 0) {
    *error = "no data channel section";
    return false;
  }
  // Each attribute falls back to the session level on its own. An empty setup is not an error
  // here, unlike the credentials and the fingerprint below.
  out->ice_ufrag = data.ufrag.empty() ? session.ufrag : data.ufrag;
  out->ice_pwd = data.pwd.empty() ? session.pwd : data.pwd;
  out->fingerprint = data.fingerprint.empty() ? session.fingerprint : data.fingerprint;
  out->setup = data.setup.empty() ? session.setup : data.setup;
  if (out->ice_ufrag.empty() || out->ice_pwd.empty()) {
    *error = "no ICE credentials";
    return false;
  }
  if (out->fingerprint.empty()) {
    *error = "no sha-256 fingerprint";
    return false;
  }
  return true;
}

namespace {

void append_data_section(std::ostringstream &sdp, const SdpLocalParams &local, const std::string &mid) {
  sdp << "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      << "c=IN IP4 0.0.0.0\r\n"
      << "a=ice-ufrag:" << local.ice_ufrag << "\r\n"
      << "a=ice-pwd:" << local.ice_pwd << "\r\n"
      << "a=fingerprint:sha-256 " << local.fingerprint << "\r\n"
      << "a=setup:" << local.setup << "\r\n"
      << "a=mid:" << mid << "\r\n"
      << "a=sctp-port:" << local.sctp_port << "\r\n"
      << "a=max-message-size:" << local.max_message_size << "\r\n";
  // The candidates already begin with "candidate:", so only "a=" goes in front.
  for (const std::string &c : local.candidates) sdp << "a=" << c << "\r\n";
  if (local.gathering_complete) sdp << "a=end-of-candidates\r\n";
}

void append_rejected_section(std::ostringstream &sdp, const SdpMediaSection &s) {
  sdp << "m=" << s.media << " 0 " << s.proto << (s.formats.empty() ? "" : " ") << s.formats << "\r\n"
      << "c=IN IP4 0.0.0.0\r\n";
  if (!s.mid.empty()) sdp << "a=mid:" << s.mid << "\r\n";
  sdp << "a=inactive\r\n";
}

}  // namespace

std::string sdp_build(const SdpLocalParams &local, const SdpDescription *remote) {
  std::string data_mid = "0";
  // An answer must name the data section by the peer's own mid; "0" serves for an offer or a peer
  // that gave none.
  if (remote && remote->data_index >= 0 && !remote->sections[(size_t)remote->data_index].mid.empty())
    data_mid = remote->sections[(size_t)remote->data_index].mid;
  std::ostringstream sdp;
  sdp << "v=0\r\n"
      << "o=- " << local.session_id << " 2 IN IP4 127.0.0.1\r\n"
      << "s=-\r\n"
      << "t=0 0\r\n"
      << "a=group:BUNDLE " << data_mid << "\r\n"
      << "a=msid-semantic: WMS\r\n";
  if (!remote) {
    append_data_section(sdp, local, data_mid);
    return sdp.str();
  }
  // SDP matches an answer's m= lines to the offer's by position, so each section gets exactly one
  // here, in the same order.
  for (const SdpMediaSection &s : remote->sections) {
    if (s.is_data) append_data_section(sdp, local, data_mid);
    else append_rejected_section(sdp, s);
  }
  return sdp.str();
}
