#!/usr/bin/python3
"""The browser viewer against a device that runs the SDK and our engine: headless Chromium opens
the page (served from 127.0.0.1), which connects over WHIP, decodes the H.264 frames from the
video channel and draws them. Through the DevTools protocol the test reads the page's counters,
checks that the canvas shows a picture and that the decoded-frame counter keeps advancing, and
saves a screenshot of the canvas, which must not be blank either.

Run inside a network namespace of its own (tests/engine/run_in_netns.sh):
  viewer_test.py --device PATH --engine-dir DIR --clip CLIP.h264 --viewer DIR --artifacts DIR
  viewer_test.py --whip URL --viewer DIR --artifacts DIR [--page-port P]
      (a device that already runs, such as the device example with --whip-port; its bearer token
      comes from LU_WHIP_TOKEN and reaches the page in the address's fragment, and the page is
      served from http://127.0.0.1:P, the origin the device allows)
"""
import argparse
import asyncio
import base64
import functools
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import aiohttp

from demo_checks import Checks, LineReader, looks_like_a_picture

BROWSER_MS = 90000  # Chromium starts slowly on a loaded machine
CHROMIUM_FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                  "--remote-debugging-port=0", "--window-size=900,900"]

CANVAS_PIXELS = """(() => {
  const c = document.getElementById("video");
  const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
  const seen = new Set();
  let sum = 0, squares = 0, n = 0;
  for (let i = 0; i < d.length; i += 4 * 31) {
    const gray = (d[i] + d[i + 1] + d[i + 2]) / 3;
    sum += gray; squares += gray * gray; n++;
    seen.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
  }
  const mean = sum / n;
  return {distinct: seen.size, deviation: Math.sqrt(Math.max(0, squares / n - mean * mean))};
})()"""

CANVAS_RECT = """(() => {
  const r = document.getElementById("video").getBoundingClientRect();
  return {x: r.x, y: r.y, width: r.width, height: r.height};
})()"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve_folder(folder, port=0):
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def devtools_page_socket(profile, deadline):
    """The DevTools WebSocket URL of the browser's page, once Chromium has written its port."""
    port_file = os.path.join(profile, "DevToolsActivePort")
    while time.monotonic() < deadline:
        try:
            with open(port_file) as f:
                port = int(f.readline())
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as reply:
                pages = [t for t in json.loads(reply.read()) if t.get("type") == "page"]
            if pages:
                return pages[0]["webSocketDebuggerUrl"]
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    return None


class DevTools:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        await self.ws.send_json({"id": self.next_id, "method": method, "params": params})
        while True:
            msg = json.loads((await self.ws.receive()).data)
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg["result"]

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result["result"].get("value")


async def wait_for_stats(tools, predicate, timeout_s):
    deadline = time.monotonic() + timeout_s
    stats = None
    while time.monotonic() < deadline:
        stats = await tools.evaluate("window.viewerStats || null")
        if stats and predicate(stats):
            return stats, True
        await asyncio.sleep(0.5)
    return stats, False


async def examine_page(ws_url, page, artifacts, checks):
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(ws_url, max_msg_size=0) as ws:
            tools = DevTools(ws)
            await tools.call("Page.navigate", url=page)
            first, ok = await wait_for_stats(tools, lambda s: s["framesDecoded"] >= 25, BROWSER_MS / 1000)
            print("page after start:", json.dumps(first), flush=True)
            if not checks.expect(ok, "the page decoded 25 frames"):
                return
            checks.expect(first["state"] == "connected", "connection state is connected")
            checks.expect(first["channelsOpen"] == 3, "three data channels are open")
            checks.expect((first["codec"] or "").startswith("avc1.42"), "the decoder runs a baseline H.264 profile")
            checks.expect(first["error"] is None, "the page shows no error")
            later, ok = await wait_for_stats(tools, lambda s: s["framesDecoded"] >= first["framesDecoded"] + 10, 30)
            print("page later:", json.dumps(later), flush=True)
            checks.expect(ok, "the decoded-frame counter advances")
            checks.expect(later["keyFrames"] >= 1 and later["bitrateKbps"] > 0, "key frames and bitrate are counted")
            pixels = await tools.evaluate(CANVAS_PIXELS)
            print("canvas pixels:", pixels, flush=True)
            checks.expect(pixels["distinct"] >= 16 and pixels["deviation"] >= 10, "the canvas shows a picture")
            rect = await tools.evaluate(CANVAS_RECT)
            shot = await tools.call("Page.captureScreenshot", format="png", clip=dict(rect, scale=1))
            path = os.path.join(artifacts, "viewer-canvas.png")
            with open(path, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            print("screenshot:", path, flush=True)
            checks.expect(looks_like_a_picture(path), "the canvas screenshot is not blank")


def stop(proc, timeout=20):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def open_viewer(whip, args, checks):
    """Serves the page, opens it in Chromium against whip and examines it; stops the browser."""
    page_server = serve_folder(args.viewer, args.page_port)
    profile = tempfile.mkdtemp(prefix="viewer-chromium-")
    browser = None
    try:
        page = "http://127.0.0.1:%d/index.html?whip=%s" % (page_server.server_address[1], whip)
        token = os.environ.get("LU_WHIP_TOKEN")
        if token:
            page += "#token=" + token
        # The page is opened through DevTools, not named on the command line: the token in its
        # address must not show in the process list.
        browser = subprocess.Popen(["chromium"] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile, "about:blank"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        ws_url = devtools_page_socket(profile, time.monotonic() + BROWSER_MS / 1000)
        if checks.expect(ws_url is not None, "Chromium offers DevTools"):
            asyncio.run(examine_page(ws_url, page, args.artifacts, checks))
    finally:
        if browser:
            os.killpg(browser.pid, signal.SIGKILL)  # the browser and every helper process it started
            browser.wait()
        page_server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


def view_running_device(args):
    checks = Checks()
    open_viewer(args.whip, args, checks)
    return checks.report()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--viewer", "--artifacts"):
        p.add_argument(name, required=True)
    for name in ("--device", "--engine-dir", "--clip", "--whip"):
        p.add_argument(name)
    p.add_argument("--page-port", type=int, default=0, help="where the page is served (0: any free port)")
    args = p.parse_args()
    if not args.whip and not (args.device and args.engine_dir and args.clip):
        p.error("either --whip, or --device, --engine-dir and --clip")
    # Stopped from outside (a time-out, Ctrl-C in the demo): end through the clean-up below, which
    # stops the browser and the device; both run in sessions of their own so that only this
    # script decides when they end.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *a: sys.exit(1))
    os.makedirs(args.artifacts, exist_ok=True)
    if args.whip:
        return view_running_device(args)
    checks = Checks()
    device = subprocess.Popen([args.device, "--video", args.clip], cwd=args.engine_dir, stdout=subprocess.PIPE,
                              text=True, start_new_session=True)
    device_out = LineReader(device)
    try:
        listening = device_out.wait_for("LISTENING ", 30)
        if not checks.expect(listening is not None, "the device listens"):
            return checks.report()
        open_viewer("http://127.0.0.1:%s/whip" % listening.split()[1], args, checks)
        checks.expect(device_out.wait_for("CONNECTED 1", 1) is not None, "the device reports the connection")
        checks.expect(device_out.wait_for("SUBSCRIBE_VIDEO 0", 1) is not None, "the page subscribed to video")
    finally:
        status = stop(device)
    checks.expect(status == 0, "the device ends cleanly on SIGTERM (status %s)" % status)
    sent = device_out.wait_for("SENT ", 5)
    checks.expect(sent is not None and not sent.startswith("SENT frames=0 "), "the device sent frames: %s" % sent)
    print("device output:\n" + device_out.text())
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
