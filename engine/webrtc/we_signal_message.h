// The signalling client's message codec: one received text frame becomes a checked message
// record, and each message the client sends is built here. Every limit of the wire protocol
// (docs/signalling-protocol.md) is enforced on what arrives; nothing here touches a socket.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/include/webrtc_engine.h"

// Wire limits.
constexpr size_t kSignalMaxMessageBytes = 65536;
constexpr size_t kSignalMaxIdChars = 64;        // device_id, app_id, call_id
constexpr size_t kSignalMaxSdpBytes = 32768;
constexpr size_t kSignalMaxCandidates = 64;     // per message
constexpr size_t kSignalMaxCandidateChars = 511;
constexpr size_t kSignalMaxSdpMidChars = 63;
// Free texts (codes, reasons, call texts, event data): a bound of our own, far above any real one.
constexpr size_t kSignalMaxTextChars = 2048;
// A TURN list carries at most this many servers (the record counts them in 8 bits).
constexpr size_t kSignalMaxServers = 32;
constexpr size_t kSignalMaxEvents = 64;
constexpr int kSignalProtocolVersion = 1;

enum class SignalKind {
  kUnknown,  // a type this client does not handle: logged and ignored
  kRegistered,
  kOk,
  kAccepted,
  kCall,
  kTurn,
  kAnswer,
  kCandidate,
  kHangup,
  kTimeout,
  kEvents,
  kError,
};

struct SignalEventEntry {
  uint16_t type = 0;
  uint16_t timestamp = 0;
  bool has_data = false;
  std::string data;
};

// One received message. Only the fields of its kind are filled.
struct SignalMessage {
  SignalKind kind = SignalKind::kUnknown;
  std::string type;  // as received
  bool has_id = false;
  uint64_t id = 0;
  std::string call_id;
  std::string from, call_text, sdp;  // call (from, call_text, sdp), answer (sdp)
  uint16_t device_type = 0;
  uint32_t capabilities = 0;
  uint64_t expires_in_ms = 0;
  std::string code, text, reason;  // error (code, text = message), hangup (reason)
  std::vector<webrtc_turn_entry> servers;  // turn, as the engine's 252-byte records
  std::string servers_text;                // turn: the list for statistics, without credentials
  webrtc_server_ext_data ext = {};         // turn
  std::vector<std::string> candidates;     // candidate: one JSON candidate text each
  std::vector<SignalEventEntry> events;    // events
};

// Parses one received text frame of length bytes (need not be terminated). true with *out
// filled, also for a well-formed message of an unknown type (kind kUnknown); false with *why
// set when the frame breaks the protocol (not JSON, not an object, no string "type", a
// required field missing, a field of the wrong type or beyond its limit).
bool signal_message_parse(const char *text, size_t length, SignalMessage *out, std::string *why);

// Converts one SERVER object's URL and credentials into an engine TURN entry; false with *why
// when the URL is not turn:/stun: with a numeric host or a field does not fit its record field.
bool signal_turn_entry_from_url(const char *url, const char *username, const char *credential,
                                webrtc_turn_entry *entry, std::string *why);

// Builders of the messages a client sends. Each returns false (and leaves *out unspecified)
// when the text could not be built; texts are copied as given.
bool signal_build_register(uint64_t id, const char *device_id, const char *token, uint16_t device_type,
                           uint32_t capabilities, std::string *out);
bool signal_build_refresh(uint64_t id, const char *token, std::string *out);
bool signal_build_set_device_type(uint64_t id, uint16_t device_type, std::string *out);

struct SignalCallRequest {
  uint64_t id = 0;
  const char *app_id = nullptr;
  const char *token = nullptr;  // NULL sends ""
  const char *device_id = nullptr;
  const char *sdp = nullptr;
  uint16_t link_param = 0;
  uint16_t device_type = 0;
  uint32_t capabilities = 0;
  uint32_t timeout_ms = 0;
  bool debug = false;
};
bool signal_build_call(const SignalCallRequest &request, std::string *out);
bool signal_build_answer(const char *call_id, const char *sdp, std::string *out);
// The engine's candidate JSON texts into one candidate message. A text that is not a
// candidate object is left out (counted in *skipped); false when none is left or building
// failed.
bool signal_build_candidates(const char *call_id, const char *const *candidates, int count, std::string *out,
                             int *skipped);
// what: "p2p_link_success" or "data_channel_created" (then with label).
bool signal_build_report(const char *call_id, const char *what, const char *label, std::string *out);
bool signal_build_hangup(const char *call_id, const char *reason, std::string *out);

// The protocol's text rule for device and app ids: 1 to 64 of [A-Za-z0-9._:-].
bool signal_id_is_valid(const char *id);
