// The DTLS server's ClientHello assembler: fragments (as OpenSSL-based peers send them) become one
// record equal to the unfragmented message; anything else passes untouched.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "engine/webrtc/we_dtls_client_hello.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes body_of(size_t length) {
  Bytes body(length);
  // Bytes differ by position, so a misplaced fragment shows: offsets 0, 120 and 240 hold 3, 75 and
  // 147.
  for (size_t i = 0; i < length; i++) body[i] = (uint8_t)(i * 7 + 3);
  return body;
}

void put24(Bytes *out, uint32_t v) {
  // Big-endian, as DTLS writes its 24-bit lengths and offsets: 300 becomes 00 01 2c.
  out->push_back((uint8_t)(v >> 16));
  out->push_back((uint8_t)(v >> 8));
  out->push_back((uint8_t)v);
}

// One DTLS record (version 1.0 as ClientHellos carry it) with content type and epoch.
Bytes record(uint8_t type, uint16_t epoch, uint8_t sequence, const Bytes &content) {
  // The 13-byte record header: type, version, epoch, a 48-bit sequence number of which only the
  // last byte is set, and the content length.
  Bytes out = {type, 0xfe, 0xff, (uint8_t)(epoch >> 8), (uint8_t)epoch, 0, 0, 0, 0, 0, sequence,
               (uint8_t)(content.size() >> 8), (uint8_t)content.size()};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// A handshake record holding bytes [offset, offset + length) of a message of type with body.
Bytes fragment(uint8_t sequence, const Bytes &body, uint32_t offset, uint32_t length, uint8_t type = 1,
               uint16_t epoch = 0, uint32_t claimed_length = 0) {
  Bytes handshake = {type};
  // A nonzero claimed_length replaces the true message length, which lets a case build a fragment
  // that reaches past its message.
  put24(&handshake, claimed_length ? claimed_length : (uint32_t)body.size());
  handshake.push_back(0);  // message_seq 0
  handshake.push_back(0);
  put24(&handshake, offset);
  put24(&handshake, length);
  handshake.insert(handshake.end(), body.begin() + offset, body.begin() + offset + length);
  return record(22, epoch, sequence, handshake);
}

// Puts several records into one datagram, as DTLS allows.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One scenario, fed datagram by datagram to a single assembler.
struct Case {
  const char *name;
  std::vector<Bytes> datagrams;
  std::vector<ClientHelloStep> steps;  // one per datagram
  Bytes joined;                        // what the kJoined step hands on
};

const Bytes kBody = body_of(300);
const Bytes kWhole = fragment(5, kBody, 0, 300);  // the unfragmented record, numbered 5

std::vector<Case> cases() {
  using S = ClientHelloStep;
  // The fragments cover bytes 0-119, 120-239 and 240-299, so the message is complete only with all
  // three.
  const Bytes a = fragment(5, kBody, 0, 120), b = fragment(6, kBody, 120, 120), c = fragment(7, kBody, 240, 60);
  // The joined record carries the sequence number of the fragment that arrived first: 5 when a
  // leads, but 7 when c does. In the first case the whole message ends the wait, so fragments
  // after it pass as well.
  return {
      {"whole in one record passes, and so does all after it", {kWhole, cat({a, b, c})}, {S::kPass, S::kPass}, {}},
      {"three fragments in one datagram", {cat({a, b, c})}, {S::kJoined}, kWhole},
      {"fragments over datagrams, out of order", {c, a, b}, {S::kHold, S::kHold, S::kJoined},
       fragment(7, kBody, 0, 300)},
      {"overlapping fragments", {fragment(5, kBody, 0, 200), fragment(6, kBody, 100, 200)}, {S::kHold, S::kJoined},
       kWhole},
      {"a resent fragment adds nothing", {a, a, cat({b, c})}, {S::kHold, S::kHold, S::kJoined}, kWhole},
      {"after joining, resent fragments pass", {cat({a, b, c}), a}, {S::kJoined, S::kPass}, kWhole},
      {"other content and later epochs pass without ending the wait",
       {record(23, 1, 1, kBody), fragment(5, kBody, 0, 120, 1, 1), fragment(5, kBody, 0, 120, 2), cat({a, b, c})},
       {S::kPass, S::kPass, S::kPass, S::kJoined},
       kWhole},
      {"a datagram mixing a fragment with another record passes", {cat({a, record(23, 0, 9, kBody)})}, {S::kPass}, {}},
      {"fragment length past its record passes", {Bytes(a.begin(), a.end() - 1)}, {S::kPass}, {}},
      {"fragment past its message passes", {fragment(5, kBody, 0, 120, 1, 0, 100)}, {S::kPass}, {}},
      {"message longer than the cap passes",
       {fragment(5, body_of(kClientHelloMax + 1), 0, 100)}, {S::kPass}, {}},
      {"a truncated record header passes", {Bytes(a.begin(), a.begin() + 10)}, {S::kPass}, {}},
  };
}

TEST(EngineDtlsClientHello, FragmentsAreJoinedIntoTheWholeRecordAndAllElsePasses) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.datagrams.size(), c.steps.size());
    // The assembler keeps state between datagrams, so each case starts with a fresh one.
    ClientHelloAssembler assembler;
    for (size_t i = 0; i < c.datagrams.size(); i++) {
      SCOPED_TRACE("datagram " + std::to_string(i));
      Bytes joined;
      ClientHelloStep step = client_hello_take(&assembler, c.datagrams[i].data(), c.datagrams[i].size(), &joined);
      // Stops at the first wrong step, because the later ones depend on the state it left. The
      // casts let a failure print the values as numbers.
      ASSERT_EQ((int)step, (int)c.steps[i]);
      // Output is expected from the joining step only; holding or passing must leave the buffer
      // empty.
      if (step == ClientHelloStep::kJoined) EXPECT_EQ(joined, c.joined);
      else EXPECT_TRUE(joined.empty());
    }
  }
}

}  // namespace
