// The SCTP packet checksum (CRC32c), computed by us rather than by usrsctp: with the processor's
// CRC instruction where there is one, several times faster than usrsctp's table-driven code, and
// once per packet sent. Received packets are not checked again: each arrives in a DTLS record
// whose authentication tag already proved it intact.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Tells usrsctp to leave checksums to us (before any association exists).
void sctp_checksum_take_over(void);
// Writes the checksum into an outgoing SCTP packet (common header and chunks); false when the
// packet is shorter than the common header.
bool sctp_checksum_fill(uint8_t *packet, size_t length);
