// Google's libwebrtc (npm @roamhq/wrtc) as the SDK's peer over WHIP, for the SDK-level interop
// tests. Usage: node libwebrtc_peer.js whip-client URL | whip-responder
// As a client it opens channels "0", "1" and "2" and posts its offer to the WHIP endpoint URL; as
// a responder it serves a WHIP endpoint on 127.0.0.1, prints "WHIP <url>" and answers the first
// offer posted to it. Once a channel is open it sends its own frames in the SDK's wire format
// (the same PEER_FRAMES as aiortc_peer.py), then answers every frame or command on its channel
// with the same one decoded and encoded again by that format. Ends when stdin closes. libwebrtc ignores loopback: ICE needs another interface (the test's veth pair).
const http = require("http");
const { RTCPeerConnection } = require("@roamhq/wrtc");

const pattern = (size) => Uint8Array.from({ length: size }, (_, i) => (i * 7 + size) & 255);
const text = (s) => new TextEncoder().encode(s);

function frame(stream, media, flags, reserved, value, payload) {
  const out = Buffer.alloc(12 + payload.length);
  out.set([stream, media, flags, reserved]);
  out.writeUInt32BE(value, 4);
  out.writeUInt32BE(payload.length, 8);
  out.set(payload, 12);
  return out;
}

function command(code, data) {
  const out = Buffer.alloc(4 + data.length);
  out.writeUInt32LE(code, 0);
  out.set(data, 4);
  return out;
}

const PEER_FRAMES = {
  "0": [command(0x2001, text("peer command")), command(0x402, Uint8Array.of(4))],
  "1": [frame(2, 8, 0, 0, 160, pattern(320)), frame(0, 0, 0, 0, 0, text("peer message"))],
  "2": [frame(1, 96, 1, 7, 0x01020304, pattern(3000))],
};

// A frame or command decoded by the documented layout and encoded again: what comes back equals
// what was sent only when the sender followed that layout.
function reencode(label, message) {
  const bytes = Buffer.from(message);
  if (label === "0") return bytes.length >= 4 ? command(bytes.readUInt32LE(0), bytes.subarray(4)) : bytes;
  if (bytes.length < 12) return bytes;
  return frame(bytes[0], bytes[1], bytes[2], bytes[3], bytes.readUInt32BE(4), bytes.subarray(12, 12 + bytes.readUInt32BE(8)));
}

function serve(channel) {
  channel.binaryType = "arraybuffer";
  channel.onmessage = (event) => channel.send(new Uint8Array(reencode(channel.label, event.data)));
  const own = () => (PEER_FRAMES[channel.label] || []).forEach((m) => channel.send(new Uint8Array(m)));
  if (channel.readyState === "open") own();
  else channel.onopen = own;
}

// The local description once gathering is complete: a WHIP offer or answer carries every candidate.
async function gathered(pc, offer) {
  const done = new Promise((resolve) => {
    pc.onicecandidate = (event) => event.candidate || resolve();
  });
  await pc.setLocalDescription(await (offer ? pc.createOffer() : pc.createAnswer()));
  if (pc.iceGatheringState !== "complete") await done;
  return pc.localDescription.sdp;
}

function post(url, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method: "POST", headers: { "Content-Type": "application/sdp" } }, (reply) => {
      let answer = "";
      reply.setEncoding("utf8");
      reply.on("data", (piece) => (answer += piece));
      reply.on("end", () => (reply.statusCode === 201 ? resolve(answer) : reject(new Error("WHIP " + reply.statusCode))));
    });
    request.on("error", reject);
    request.end(body);
  });
}

async function whipClient(pc, url) {
  for (const label of ["0", "1", "2"]) serve(pc.createDataChannel(label));
  const answer = await post(url, await gathered(pc, true));
  await pc.setRemoteDescription({ type: "answer", sdp: answer });
}

function whipResponder(pc) {
  pc.ondatachannel = (event) => serve(event.channel);
  let answered = false;
  const server = http.createServer((request, reply) => {
    let offer = "";
    request.setEncoding("utf8");
    request.on("data", (piece) => (offer += piece));
    request.on("end", async () => {
      if (answered) return reply.writeHead(409).end("this peer answers one offer");
      answered = true;
      try {
        await pc.setRemoteDescription({ type: "offer", sdp: offer });
        const answer = await gathered(pc, false);
        reply.writeHead(201, { "Content-Type": "application/sdp" }).end(answer);
      } catch (error) {
        reply.writeHead(500).end(String(error));
      }
    });
  });
  server.listen(0, "127.0.0.1", () => process.stdout.write(`WHIP http://127.0.0.1:${server.address().port}/whip\n`));
  return server;
}

async function main(role, url) {
  const pc = new RTCPeerConnection({ iceServers: [] });
  let server = null;
  process.stdin.resume();
  const stop = new Promise((resolve) => process.stdin.on("end", resolve));
  if (role === "whip-client") await whipClient(pc, url);
  else if (role === "whip-responder") server = whipResponder(pc);
  else throw new Error("role must be whip-client or whip-responder");
  await stop;
  pc.close();
  if (server) server.close();
  process.exit(0);
}

main(process.argv[2], process.argv[3]).catch((error) => {
  process.stderr.write(`${error.stack || error}\n`);
  process.exit(1);
});
