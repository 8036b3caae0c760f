// Browser viewer of the SDK's video stream. It offers a WebRTC session over WHIP to the URL in
// the page's "whip" parameter, with the bearer token from the address's fragment
// ("#token=..."; the browser never sends a fragment to the page's server, so no log keeps it), opening the data channels "0" (commands), "1" (audio and
// messages) and "2" (video) as the SDK's calling side does. Every video message is one frame:
// a 12-byte header (stream id, media type, flags, reserved, app value and payload length, both
// big-endian) and the payload, here H.264 Annex B, which WebCodecs decodes onto the canvas.
// Counters are kept in window.viewerStats (read by tests) and shown in the page.
"use strict";

const HEADER_BYTES = 12;
const VIDEO_TYPES = [65, 127];
const AUDIO_TYPES = [1, 64];
const FLAG_KEY = 0x01;
const CMD_KEY_FRAME = 0x400;
const CMD_SUBSCRIBE_VIDEO = 0x402;
const CMD_SUBSCRIBE_AUDIO = 0x406;
const NAL_SPS = 7;
const LATENCY_SAMPLES = 100;

const stats = {
  state: "starting", channelsOpen: 0, framesReceived: 0, framesDecoded: 0, keyFrames: 0,
  audioFrames: 0, bytesReceived: 0, bitrateKbps: 0, latencyMs: null, codec: null, error: null,
};
window.viewerStats = stats;

const params = new URLSearchParams(location.search);
const token = new URLSearchParams(location.hash.slice(1)).get("token");
const canvas = document.getElementById("video");
const context = canvas.getContext("2d");
const latencies = [];
let decoder = null;
let waitingForKey = true;
let commandChannel = null;

function show() {
  const text = (id, value) => { document.getElementById(id).textContent = value; };
  text("state", stats.state);
  text("channels", stats.channelsOpen + " of 3 open");
  text("received", stats.framesReceived);
  text("decoded", stats.framesDecoded);
  text("keys", stats.keyFrames);
  text("audio", stats.audioFrames + " (not played)");
  text("bitrate", stats.bitrateKbps + " kbit/s");
  text("latency", stats.latencyMs === null ? "–" : stats.latencyMs + " ms (median of the last frames)");
  text("codec", stats.codec || "–");
  text("error", stats.error || "");
  document.title = "viewer: " + stats.state + ", " + stats.framesDecoded + " frames";
}

function fail(message) {
  stats.error = message;
  show();
}

// The header as the SDK writes it; null when the message is too short for what it declares.
function parseFrame(buffer) {
  if (buffer.byteLength < HEADER_BYTES) return null;
  const view = new DataView(buffer);
  const length = view.getUint32(8, false);
  if (length > buffer.byteLength - HEADER_BYTES) return null;
  return {
    streamId: view.getUint8(0), mediaType: view.getUint8(1), flags: view.getUint8(2),
    appValue: view.getUint32(4, false), payload: new Uint8Array(buffer, HEADER_BYTES, length),
  };
}

const inRange = (value, range) => value >= range[0] && value <= range[1];
const hex2 = (byte) => byte.toString(16).toUpperCase().padStart(2, "0");

// "avc1.PPCCLL" from the first SPS of an Annex B access unit: profile, constraint flags, level.
function codecFromAnnexB(bytes) {
  for (let i = 0; i + 6 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === NAL_SPS)
      return "avc1." + hex2(bytes[i + 4]) + hex2(bytes[i + 5]) + hex2(bytes[i + 6]);
  }
  return null;
}

function sendCommand(code, streamId) {
  if (!commandChannel || commandChannel.readyState !== "open") return;
  const message = new DataView(new ArrayBuffer(5));
  message.setUint32(0, code, true);
  message.setUint8(4, streamId);
  commandChannel.send(message.buffer);
}

function resetDecoder(reason) {
  if (decoder && decoder.state !== "closed") decoder.close();
  decoder = null;
  waitingForKey = true;
  if (reason) fail(reason);
  sendCommand(CMD_KEY_FRAME, 0);
}

function startDecoder(codec) {
  decoder = new VideoDecoder({
    output: (frame) => {
      context.drawImage(frame, 0, 0, canvas.width, canvas.height);
      frame.close();
      stats.framesDecoded++;
    },
    error: (e) => resetDecoder("decoder: " + e.message),
  });
  decoder.configure({codec: codec, optimizeForLatency: true});
  stats.codec = codec;
}

function noteLatency(appValue) {
  const age = (Date.now() % 0x100000000 - appValue + 0x100000000) % 0x100000000;
  if (age > 60000) return; // not a send time of this clock
  latencies.push(age);
  if (latencies.length > LATENCY_SAMPLES) latencies.shift();
  const sorted = latencies.slice().sort((a, b) => a - b);
  stats.latencyMs = sorted[Math.floor(sorted.length / 2)];
}

function onVideo(frame) {
  stats.framesReceived++;
  const key = (frame.flags & FLAG_KEY) !== 0;
  if (key) stats.keyFrames++;
  noteLatency(frame.appValue);
  if (waitingForKey) {
    if (!key) return;
    const codec = codecFromAnnexB(frame.payload);
    if (!codec) return;
    if (!decoder) startDecoder(codec);
    waitingForKey = false;
  }
  // A decoder that falls behind starts again at the next key frame instead of lagging.
  if (decoder.decodeQueueSize > 30) return resetDecoder(null);
  decoder.decode(new EncodedVideoChunk({
    type: key ? "key" : "delta", timestamp: Math.round(performance.now() * 1000), data: frame.payload,
  }));
}

function onMediaMessage(event) {
  stats.bytesReceived += event.data.byteLength;
  const frame = parseFrame(event.data);
  if (!frame) return;
  if (inRange(frame.mediaType, VIDEO_TYPES)) onVideo(frame);
  else if (inRange(frame.mediaType, AUDIO_TYPES)) stats.audioFrames++;
}

function openChannels(pc) {
  for (const label of ["0", "1", "2"]) {
    const channel = pc.createDataChannel(label);
    channel.binaryType = "arraybuffer";
    channel.onopen = () => {
      stats.channelsOpen++;
      if (label === "0") {
        commandChannel = channel;
        sendCommand(CMD_SUBSCRIBE_VIDEO, 0);
        sendCommand(CMD_SUBSCRIBE_AUDIO, 0);
        sendCommand(CMD_KEY_FRAME, 0);
      }
    };
    channel.onclose = () => { stats.channelsOpen--; };
    if (label !== "0") channel.onmessage = onMediaMessage;
  }
}

function gatheringComplete(pc) {
  return new Promise((done) => {
    if (pc.iceGatheringState === "complete") return done();
    pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && done());
  });
}

async function connect(whipUrl) {
  const pc = new RTCPeerConnection({iceServers: []});
  pc.onconnectionstatechange = () => { stats.state = pc.connectionState; };
  openChannels(pc);
  await pc.setLocalDescription(await pc.createOffer());
  await gatheringComplete(pc); // the answering SDK takes no trickled candidates
  stats.state = "offering";
  const headers = {"Content-Type": "application/sdp"};
  if (token) headers.Authorization = "Bearer " + token;
  const reply = await fetch(whipUrl, {method: "POST", headers: headers, body: pc.localDescription.sdp});
  if (reply.status === 401) throw new Error("the WHIP endpoint wants its token: add #token=... to the address");
  if (reply.status !== 201 && reply.status !== 200) throw new Error("WHIP endpoint answered " + reply.status);
  await pc.setRemoteDescription({type: "answer", sdp: await reply.text()});
  stats.state = pc.connectionState;
}

function tickBitrate() {
  let lastBytes = 0;
  setInterval(() => {
    stats.bitrateKbps = Math.round((stats.bytesReceived - lastBytes) * 8 / 1000);
    lastBytes = stats.bytesReceived;
    show();
  }, 1000);
}

const whipUrl = params.get("whip");
tickBitrate();
if (!whipUrl) {
  stats.state = "no WHIP URL";
  fail("add ?whip=http://HOST:PORT/whip to the address");
} else if (typeof VideoDecoder === "undefined") {
  fail("this browser has no WebCodecs VideoDecoder");
} else {
  connect(whipUrl).catch((e) => { stats.state = "failed"; fail(e.message); });
}
show();
