#!/usr/bin/python3
"""The device example's WHIP endpoint and media, judged by an independent WebRTC peer (aiortc):
a page-like client posts its offer (after a CORS preflight), opens channels "0", "1" and "2",
subscribes, sends a message and a ping, and checks every frame it receives against the pattern
the example promises. Runs in a network namespace of its own (run_in_netns.sh).

Environment: LU_EXAMPLE_DEVICE and LU_ENGINE_DIR, as for e2e_test.py.
"""
import asyncio
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

import aioice.ice

# aioice leaves 127.0.0.1 out when gathering; in the test's own namespace it is all there is.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import env, wait_until  # noqa: E402

WHIP_PORT = 41080
VIDEO, AUDIO = 96, 8
SUBSCRIBE_VIDEO, SUBSCRIBE_AUDIO = 0x402, 0x406
PING, PONG = 0x2001, 0x2002
PAGE_ORIGIN = "http://127.0.0.1:41081"


def pattern(media_type, seq, length):
    return bytes((seq * 31 + i * 7 + media_type) & 255 for i in range(length))


def frame(stream, media_type, flags, app_value, payload):
    return struct.pack(">BBBBII", stream, media_type, flags, 0, app_value, len(payload)) + payload


class Received:
    def __init__(self):
        self.video = self.audio = self.status = self.echo = self.pong = self.corrupt = 0
        self.first_video_key = None

    def on_media(self, data):
        stream, media_type, flags, _, seq, length = struct.unpack(">BBBBII", data[:12])
        payload = data[12:]
        if len(payload) != length or stream != 0:
            self.corrupt += 1
        elif media_type == VIDEO:
            if self.first_video_key is None:
                self.first_video_key = bool(flags & 1)
            self.video += 1
            self.corrupt += payload != pattern(VIDEO, seq, 200 + (seq % 50) * 40)
        elif media_type == AUDIO:
            self.audio += 1
            self.corrupt += payload != pattern(AUDIO, seq, 160)
        elif media_type == 0 and payload == b"hello over whip":
            self.echo += 1
        elif media_type == 0 and payload.startswith(b"status "):
            self.status += 1
        else:
            self.corrupt += 1

    def on_command(self, data):
        code = struct.unpack("<I", data[:4])[0]
        if code == PONG and data[4:] == b"ping 42":
            self.pong += 1
        else:
            self.corrupt += 1


def post(path, method, body=None, headers=None):
    request = urllib.request.Request(f"http://127.0.0.1:{WHIP_PORT}{path}", data=body, method=method,
                                     headers=dict({"Origin": PAGE_ORIGIN}, **(headers or {})))
    try:
        with urllib.request.urlopen(request, timeout=20) as response:
            return response.status, dict(response.headers), response.read()
    except urllib.error.HTTPError as err:
        return err.code, dict(err.headers), err.read()


async def whip_session(received):
    pc = RTCPeerConnection()
    channels = {label: pc.createDataChannel(label) for label in ("0", "1", "2")}
    opened = {label: asyncio.Event() for label in channels}
    for label, channel in channels.items():
        channel.on("open", opened[label].set)
    channels["0"].on("message", received.on_command)
    channels["1"].on("message", received.on_media)
    channels["2"].on("message", received.on_media)
    await pc.setLocalDescription(await pc.createOffer())
    loop = asyncio.get_running_loop()
    status, headers, answer = await loop.run_in_executor(
        None, lambda: post("/whip", "POST", pc.localDescription.sdp.encode(), {"Content-Type": "application/sdp"}))
    assert status == 201, (status, answer)
    assert headers.get("Access-Control-Allow-Origin") == "*", headers
    assert headers.get("Content-Type") == "application/sdp", headers
    assert headers.get("Location", "").startswith("/whip/"), headers
    await pc.setRemoteDescription(RTCSessionDescription(answer.decode(), "answer"))
    await asyncio.wait_for(asyncio.gather(*(e.wait() for e in opened.values())), 30)
    channels["0"].send(struct.pack("<IB", SUBSCRIBE_VIDEO, 0))
    channels["0"].send(struct.pack("<IB", SUBSCRIBE_AUDIO, 0))
    channels["0"].send(struct.pack("<I", PING) + b"ping 42")
    channels["1"].send(frame(0, 0, 0, 1, b"hello over whip"))
    await asyncio.sleep(3)
    await pc.close()


class WhipDevice(unittest.TestCase):
    def setUp(self):
        self.logs = tempfile.TemporaryFile(mode="w+")
        self.device = subprocess.Popen([env("LU_EXAMPLE_DEVICE"), "--whip-only", "--whip-port", str(WHIP_PORT)],
                                       cwd=env("LU_ENGINE_DIR"), stdout=subprocess.PIPE, stderr=self.logs,
                                       text=True)
        self.assertIn("device: WHIP on", self.device.stdout.readline())

    def tearDown(self):
        self.device.terminate()
        self.device.wait(20)
        self.logs.close()

    def test_preflight_and_refusals(self):
        status, headers, _ = post("/whip", "OPTIONS", headers={"Access-Control-Request-Method": "POST"})
        self.assertEqual(status, 204)
        self.assertEqual(headers.get("Access-Control-Allow-Origin"), "*")
        self.assertIn("Content-Type", headers.get("Access-Control-Allow-Headers", ""))
        cases = [
            ("other path", "/other", {"Content-Type": "application/sdp"}, b"v=0\r\n", 404),
            ("not an offer", "/whip", {"Content-Type": "text/plain"}, b"v=0\r\n", 415),
            ("empty offer", "/whip", {"Content-Type": "application/sdp"}, b"", 413),
            ("offer too large", "/whip", {"Content-Type": "application/sdp"}, b"a" * 40000, 413),
            ("offer refused", "/whip", {"Content-Type": "application/sdp"}, b"not sdp", 400),
        ]
        for name, path, headers, body, expected in cases:
            with self.subTest(name):
                self.assertEqual(post(path, "POST", body, headers)[0], expected)

    def test_media_messages_and_commands_over_whip(self):
        received = Received()
        asyncio.run(whip_session(received))
        self.logs.seek(0)
        detail = vars(received), self.logs.read()[-3000:]
        self.assertGreaterEqual(received.video, 20, detail)
        self.assertGreaterEqual(received.audio, 50, detail)
        self.assertTrue(received.first_video_key, detail)
        self.assertGreaterEqual(received.status, 1, detail)
        self.assertEqual((received.echo, received.pong, received.corrupt), (1, 1, 0), detail)
        self.assertTrue(wait_until(lambda: self.device.poll() is None, 1))


if __name__ == "__main__":
    unittest.main(verbosity=2)
