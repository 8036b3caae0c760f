// Two peers of Google's libwebrtc (npm @roamhq/wrtc) in one process: the bulk transfer
// engine_bench measures for our engine. Usage: node engine_bench_libwebrtc.js SIZE TOTAL;
// prints "MBPS <value>". libwebrtc ignores loopback: run it through engine_bench_libwebrtc.sh.
const { RTCPeerConnection } = require("@roamhq/wrtc");

async function main(size, total) {
  const sender = new RTCPeerConnection({ iceServers: [] });
  const receiver = new RTCPeerConnection({ iceServers: [] });
  sender.onicecandidate = (e) => e.candidate && receiver.addIceCandidate(e.candidate);
  receiver.onicecandidate = (e) => e.candidate && sender.addIceCandidate(e.candidate);
  const channel = sender.createDataChannel("2");
  channel.binaryType = "arraybuffer";
  let received = 0;
  let finished;
  const done = new Promise((resolve) => (finished = resolve));
  receiver.ondatachannel = (e) => {
    e.channel.binaryType = "arraybuffer";
    e.channel.onmessage = (m) => {
      received += m.data.byteLength;
      if (received >= total) finished();
    };
  };
  const opened = new Promise((resolve) => (channel.onopen = resolve));
  await sender.setLocalDescription(await sender.createOffer());
  await receiver.setRemoteDescription(sender.localDescription);
  await receiver.setLocalDescription(await receiver.createAnswer());
  await sender.setRemoteDescription(receiver.localDescription);
  await opened;
  const message = new Uint8Array(size);
  const high = 4 * 1024 * 1024;
  const start = process.hrtime.bigint();
  let sent = 0;
  while (sent < total) {
    // Polled: this binding does not fire bufferedamountlow reliably.
    if (channel.bufferedAmount > high) {
      await new Promise((resolve) => setTimeout(resolve, 1));
      continue;
    }
    channel.send(message);
    sent += size;
  }
  await done;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log("MBPS " + ((total * 8) / seconds / 1e6).toFixed(1));
  sender.close();
  receiver.close();
  process.exit(0);
}

main(parseInt(process.argv[2], 10), parseInt(process.argv[3], 10));
