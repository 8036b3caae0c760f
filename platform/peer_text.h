// Text that came from a peer, a server or a file, made safe to put in one log line: a peer
// must not be able to forge a line (newline), rewrite a terminal (escape sequences) or flood
// the log (length). Every such string goes through peer_text before it reaches a format.
#pragma once
#include <stddef.h>

// The most bytes of a peer's text shown in a line; the rest is named by its count only.
#define PEER_TEXT_SHOWN 160

// A fixed buffer, returned by value so that peer_text(x).text lives to the end of the call
// that logs it: Logf(3, TAG, "call %s", peer_text(call_id).text).
struct PeerText {
  // each shown byte may become four ("\xNN"), plus the note of what was cut and the NUL
  char text[PEER_TEXT_SHOWN * 4 + 32];
};

// Printable ASCII is kept as it is; every other byte, and the backslash itself, is written as
// \xNN, so the line stays one line of plain text and the escaping cannot be forged. Beyond
// PEER_TEXT_SHOWN bytes the text is cut and "...(+N bytes)" says how much was left out.
// NULL reads as "(null)". peer_text_n takes length bytes, NUL bytes included.
PeerText peer_text(const char *text);
PeerText peer_text_n(const char *text, size_t length);
