// mbedTLS's DTLS server takes a ClientHello only whole, in one record, but OpenSSL-based peers
// (aiortc) split theirs into records of 256 bytes. The assembler joins the fragments of the first
// ClientHello into one record before the server sees it; every other datagram passes as it came.
// Sans-IO: it sees datagrams and hands back bytes, nothing else.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

// The longest ClientHello joined: several times what WebRTC stacks send (a few hundred bytes).
constexpr size_t kClientHelloMax = 4096;

struct ClientHelloAssembler {
  bool done = false;     // a whole ClientHello went on; everything passes from now on
  bool started = false;  // fragments of one are held
  uint16_t message_seq = 0;
  std::vector<uint8_t> body;     // the message, sized by its length field
  std::vector<bool> have;        // which body bytes arrived
  size_t received = 0;           // how many of them
  uint8_t record_start[11] = {}; // type, version, epoch and sequence of the first fragment's record
};

enum class ClientHelloStep {
  kPass,    // hand the datagram on unchanged
  kHold,    // it held only fragments of a ClientHello not yet whole: nothing to hand on
  kJoined,  // the ClientHello is whole: hand on *joined (one record, one datagram) instead
};

// Looks at one datagram from the client. A datagram that is not made only of epoch-0 ClientHello
// records, or whose fragments contradict each other or exceed kClientHelloMax, passes unchanged
// (the server then judges it). *joined is written only for kJoined.
ClientHelloStep client_hello_take(ClientHelloAssembler *assembler, const uint8_t *data, size_t length,
                                  std::vector<uint8_t> *joined);
