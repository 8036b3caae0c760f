// Two peers of Google's libwebrtc (npm @roamhq/wrtc) in one process: the bulk transfer
// engine_bench measures for our engine. libwebrtc ignores loopback: run it through
// engine_bench_libwebrtc.sh.
// Usage: node engine_bench_libwebrtc.js SIZE TOTAL; prints "MBPS <value>".
//        node engine_bench_libwebrtc.js SIZE SECONDS RELAY_IP PORT_A PORT_B: the two peers reach
//        each other only through an impairment relay (each is told of one candidate of the
//        other, at the relay's port standing for it: PORT_A for the sender, PORT_B for the
//        receiver), and the sender sends for SECONDS; the rate is what arrived over the time
//        since the first byte.
const { RTCPeerConnection } = require("@roamhq/wrtc");

// The description with one UDP candidate left, moved to ip:port.
function pointAtRelay(description, ip, port) {
  let kept = false;
  const lines = [];
  for (let line of description.sdp.split(/\r?\n/)) {
    if (line.startsWith("a=candidate:")) {
      const words = line.slice("a=candidate:".length).split(" ");
      if (kept || words.length < 8 || words[2].toLowerCase() !== "udp") continue;
      words[4] = ip;
      words[5] = String(port);
      kept = true;
      line = "a=candidate:" + words.join(" ");
    }
    if (line !== "") lines.push(line);
  }
  return { type: description.type, sdp: lines.join("\r\n") + "\r\n" };
}

function gathered(pc) {
  if (pc.iceGatheringState === "complete") return Promise.resolve();
  return new Promise((resolve) => {
    pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && resolve();
  });
}

const now = () => Number(process.hrtime.bigint()) / 1e9;

async function main(size, amount, relay) {
  const sender = new RTCPeerConnection({ iceServers: [] });
  const receiver = new RTCPeerConnection({ iceServers: [] });
  if (!relay) {
    sender.onicecandidate = (e) => e.candidate && receiver.addIceCandidate(e.candidate);
    receiver.onicecandidate = (e) => e.candidate && sender.addIceCandidate(e.candidate);
  }
  const channel = sender.createDataChannel("2");
  channel.binaryType = "arraybuffer";
  let received = 0;
  let firstReceived = 0;
  let finished;
  const done = new Promise((resolve) => (finished = resolve));
  receiver.ondatachannel = (e) => {
    e.channel.binaryType = "arraybuffer";
    e.channel.onmessage = (m) => {
      if (!firstReceived) firstReceived = now();
      received += m.data.byteLength;
      if (!relay && received >= amount) finished();
    };
  };
  const opened = new Promise((resolve) => (channel.onopen = resolve));
  await sender.setLocalDescription(await sender.createOffer());
  if (relay) await gathered(sender);
  await receiver.setRemoteDescription(relay ? pointAtRelay(sender.localDescription, relay.ip, relay.portA)
                                            : sender.localDescription);
  await receiver.setLocalDescription(await receiver.createAnswer());
  if (relay) await gathered(receiver);
  await sender.setRemoteDescription(relay ? pointAtRelay(receiver.localDescription, relay.ip, relay.portB)
                                          : receiver.localDescription);
  await opened;
  const message = new Uint8Array(size);
  const high = 4 * 1024 * 1024;
  const start = now();
  let sent = 0;
  while (relay ? now() - start < amount : sent < amount) {
    // Polled: this binding does not fire bufferedamountlow reliably.
    if (channel.bufferedAmount > high) {
      await new Promise((resolve) => setTimeout(resolve, 1));
      continue;
    }
    channel.send(message);
    sent += size;
    if (relay && sent % (16 * size) === 0) await new Promise((resolve) => setImmediate(resolve));
  }
  if (relay) {
    const elapsed = Math.max(now() - (firstReceived || start), 1e-3);
    console.log("MBPS " + ((received * 8) / elapsed / 1e6).toFixed(2));
  } else {
    await done;
    console.log("MBPS " + ((amount * 8) / (now() - start) / 1e6).toFixed(1));
  }
  sender.close();
  receiver.close();
  process.exit(0);
}

const args = process.argv.slice(2);
const relay = args.length >= 5 ? { ip: args[2], portA: parseInt(args[3], 10), portB: parseInt(args[4], 10) } : null;
main(parseInt(args[0], 10), relay ? parseFloat(args[1]) : parseInt(args[1], 10), relay);
