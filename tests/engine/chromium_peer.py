#!/usr/bin/python3
"""Headless Chromium as a WebRTC peer for our engine's interop tests.

Serves a page on 127.0.0.1 and starts Chromium on it. The page opens channels "0", "1" and
"2", sends its offer (with every candidate) here; the offer goes to stdout as its lines and a
line holding only ".", and the answer is read back from stdin the same way. The page echoes
every message it receives on the channel it came from. Ends when stdin closes.

Usage: chromium_peer.py offer | whip-client URL
As a WHIP client the offer is posted to the WHIP endpoint URL (this script forwards the page's
request, so the page needs no cross-origin rights) and its answer returned to the page; once a
channel is open the page also sends its own frames in the SDK's wire format, and answers each
frame or command with the same one decoded and encoded again by that format (wire_frames.js).
"""
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.request

PAGE = b"""<!doctype html><html><body><script src="/wire_frames.js"></script><script>
const {PEER_FRAMES, reencode} = wireFrames;
const sendsFrames = location.search === "?frames";
(async () => {
  const pc = new RTCPeerConnection({iceServers: []});
  for (const label of ["0", "1", "2"]) {
    const channel = pc.createDataChannel(label);
    channel.binaryType = "arraybuffer";
    channel.onmessage = (event) => channel.send(sendsFrames ? reencode(label, event.data) : event.data);
    if (sendsFrames) channel.onopen = () => PEER_FRAMES[label].forEach((m) => channel.send(m));
  }
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    if (pc.iceGatheringState === "complete") return done();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && done();
  });
  const reply = await fetch("/offer", {method: "POST", body: pc.localDescription.sdp});
  await pc.setRemoteDescription({type: "answer", sdp: await reply.text()});
})();
</script></body></html>"""

WIRE_FRAMES = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "wire_frames.js"), "rb").read()

answered = threading.Event()
whip_url = sys.argv[2] if len(sys.argv) > 2 and sys.argv[1] == "whip-client" else None


def read_answer():
    lines = []
    for line in sys.stdin:
        line = line.rstrip("\r\n")
        if line == ".":
            return "\r\n".join(lines) + "\r\n"
        lines.append(line)
    return ""


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/wire_frames.js":
            self.reply(WIRE_FRAMES, "text/javascript")
        else:
            self.reply(PAGE, "text/html")

    def do_POST(self):
        offer = self.rfile.read(int(self.headers["Content-Length"])).decode()
        if whip_url:
            self.forward(offer)
            return
        for line in offer.splitlines():
            sys.stdout.write(line + "\n")
        sys.stdout.write(".\n")
        sys.stdout.flush()
        answer = read_answer()
        answered.set()
        self.reply(answer.encode(), "application/sdp")

    def forward(self, offer):
        request = urllib.request.Request(whip_url, data=offer.encode(), method="POST",
                                         headers={"Content-Type": "application/sdp"})
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # never a proxy from the environment
        try:
            with direct.open(request, timeout=30) as reply:
                answer = reply.read()
        except OSError:
            answer = b""
        answered.set()
        self.reply(answer, "application/sdp")


def main():
    # A test that gives up sends SIGTERM: the browser must not outlive this script.
    signal.signal(signal.SIGTERM, lambda *args: sys.exit(1))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="engine-chromium-")
    browser = subprocess.Popen(
        [
            "chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--allow-loopback-in-peer-connection",
            "--disable-features=WebRtcHideLocalIpsWithMdns", "--user-data-dir=" + profile,
            "http://127.0.0.1:%d/%s" % (server.server_address[1], "?frames" if whip_url else ""),
        ],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The request handler reads the answer; after it, stdin only says when to stop.
        answered.wait(60)
        while sys.stdin.readline():
            pass
    finally:
        browser.kill()
        browser.wait()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
