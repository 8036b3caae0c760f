// The SDK's wire format for the interop peers written in JavaScript (the page of chromium_peer.py
// and wrtc/libwebrtc_peer.js), written from the documented layout independently of the SDK:
// frames and commands, the frames a peer sends by itself (the same PEER_FRAMES as aiortc_peer.py),
// and the answer to a received one. Loads as a Node.js module and as a page script (wireFrames).
(function (exports) {
  const pattern = (size) => Uint8Array.from({ length: size }, (_, i) => (i * 7 + size) & 255);
  const text = (s) => new TextEncoder().encode(s);

  function frame(stream, media, flags, reserved, value, payload) {
    const out = new Uint8Array(12 + payload.length), view = new DataView(out.buffer);
    out.set([stream, media, flags, reserved]);
    view.setUint32(4, value);  // big-endian
    view.setUint32(8, payload.length);
    out.set(payload, 12);
    return out;
  }

  function command(code, data) {
    const out = new Uint8Array(4 + data.length);
    new DataView(out.buffer).setUint32(0, code, true);  // little-endian
    out.set(data, 4);
    return out;
  }

  exports.PEER_FRAMES = {
    "0": [command(0x2001, text("peer command")), command(0x402, Uint8Array.of(4))],
    "1": [frame(2, 8, 0, 0, 160, pattern(320)), frame(0, 0, 0, 0, 0, text("peer message"))],
    "2": [frame(1, 96, 1, 7, 0x01020304, pattern(3000))],
  };

  // A received frame or command (an ArrayBuffer) decoded by the documented layout and encoded
  // again: what comes back equals what was sent only when the sender followed that layout.
  exports.reencode = function (label, message) {
    const bytes = new Uint8Array(message), view = new DataView(message);
    if (label === "0") return bytes.length >= 4 ? command(view.getUint32(0, true), bytes.slice(4)) : bytes;
    if (bytes.length < 12) return bytes;
    return frame(bytes[0], bytes[1], bytes[2], bytes[3], view.getUint32(4), bytes.slice(12, 12 + view.getUint32(8)));
  };
})(typeof module !== "undefined" ? module.exports : (window.wireFrames = {}));
