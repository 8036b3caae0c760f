// Google's libwebrtc (npm @roamhq/wrtc) as the SDK's peer over WHIP, for the SDK-level interop
// tests. Usage: node libwebrtc_peer.js whip-client URL | whip-responder
// As a client it opens channels "0", "1" and "2" and posts its offer to the WHIP endpoint URL; as
// a responder it serves a WHIP endpoint on 127.0.0.1, prints "WHIP <url>" and answers the first
// offer posted to it. Once a channel is open it sends its own frames in the SDK's wire format,
// then answers every frame or command on its channel with the same one decoded and encoded again
// by that format (wire_frames.js). Ends when stdin closes. libwebrtc ignores loopback: ICE needs
// another interface (the test's veth pair).
const http = require("http");
const { RTCPeerConnection } = require("@roamhq/wrtc");
const { PEER_FRAMES, reencode } = require("../wire_frames.js");

function serve(channel) {
  channel.binaryType = "arraybuffer";
  channel.onmessage = (event) => channel.send(reencode(channel.label, event.data));
  const own = () => (PEER_FRAMES[channel.label] || []).forEach((m) => channel.send(m));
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
    const headers = { "Content-Type": "application/sdp", "Content-Length": Buffer.byteLength(body) };
    const request = http.request(url, { method: "POST", headers }, (reply) => {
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
