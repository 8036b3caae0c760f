/*
 * Builds log-ready text in a fixed buffer, byte by byte; peer_text only measures its string and
 * leaves the work to peer_text_n.
 */
#include "platform/peer_text.h"
#include <string.h>
#include "platform/text_builder.h"

PeerText peer_text_n(const char *text, size_t length) {
  PeerText out;
  TextBuilder tb;
  text_builder_init(&tb, out.text, sizeof out.text);
  if (!text) {
    text_builder_append(&tb, "(null)");
    return out;
  }
  size_t shown = length < PEER_TEXT_SHOWN ? length : PEER_TEXT_SHOWN;
  for (size_t i = 0; i < shown; i++) {
    // Unsigned, so byte 0xC3 is written as \xC3 and not sign-extended to \xFFFFFFC3.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text_builder_append_n(&tb, text + i, 1);
    } else {
      text_builder_appendf(&tb, "\\x%02X", c);
    }
  }
  if (shown < length) text_builder_appendf(&tb, "...(+%zu bytes)", length - shown);
  return out;
}

PeerText peer_text(const char *text) {
  return peer_text_n(text, text ? strlen(text) : 0);
}
