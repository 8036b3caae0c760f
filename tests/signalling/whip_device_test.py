#!/usr/bin/python3
"""The device example's WHIP endpoint and media, judged by an independent WebRTC peer (aiortc):
a page-like client posts its offer (after a CORS preflight) with its bearer token, opens channels
"0", "1" and "2", subscribes, sends a message and a ping, and checks every frame it receives
against the pattern the example promises. The endpoint itself: only the token opens it, only
the configured page origin gets CORS headers, a client that trickles its request is cut off at
its deadline while others are served, at most a few requests are served at once, and the device
stops at once even while a slow client holds a connection. Runs in a network namespace of its
own (run_in_netns.sh).

Environment: LU_EXAMPLE_DEVICE and LU_ENGINE_DIR, as for e2e_test.py.
"""
import asyncio
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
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
TOKEN = "whip-test-token-0123456789abcdef"
AUTH = {"Authorization": "Bearer " + TOKEN}
SDP = {"Content-Type": "application/sdp"}
REQUEST_DEADLINE_S = 10  # head and body together, as the endpoint promises
MAX_CLIENTS = 4          # requests the endpoint serves at once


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


def post(path, method, body=None, headers=None, origin=PAGE_ORIGIN):
    headers = dict({"Origin": origin} if origin else {}, **(headers or {}))
    request = urllib.request.Request(f"http://127.0.0.1:{WHIP_PORT}{path}", data=body, method=method,
                                     headers=headers)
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
        None, lambda: post("/whip", "POST", pc.localDescription.sdp.encode(), dict(SDP, **AUTH)))
    assert status == 201, (status, answer)
    assert headers.get("Access-Control-Allow-Origin") == PAGE_ORIGIN, headers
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


def start_device(args=(), environment=None):
    """The device example answering WHIP on WHIP_PORT; its standard error goes to a file."""
    logs = tempfile.TemporaryFile(mode="w+")
    device = subprocess.Popen([env("LU_EXAMPLE_DEVICE"), "--whip-only", "--whip-port", str(WHIP_PORT)] + list(args),
                              cwd=env("LU_ENGINE_DIR"), stdout=subprocess.PIPE, stderr=logs, text=True,
                              env=dict(os.environ, **(environment or {})))
    line = device.stdout.readline()
    assert "device: WHIP on" in line, line
    return device, logs


def stop_device(device, timeout=20):
    device.terminate()
    try:
        device.wait(timeout)
    except subprocess.TimeoutExpired:
        device.kill()
        device.wait()
    device.stdout.close()
    return device.returncode


def raw_connection(head):
    """A connection to the endpoint that has sent head and nothing more."""
    conn = socket.create_connection(("127.0.0.1", WHIP_PORT), timeout=60)
    conn.sendall(head)
    return conn


def offer_head(length):
    return (f"POST /whip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/sdp\r\n"
            f"Authorization: Bearer {TOKEN}\r\nContent-Length: {length}\r\n\r\n").encode()


class Trickler:
    """Sends a request body one byte a second; notes when the endpoint replied or closed."""

    def __init__(self, body_length):
        self.conn = raw_connection(offer_head(body_length))
        self.body_length = body_length
        self.sent = 0
        self.reply = b""
        self.ended = threading.Event()
        self.done = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._send, daemon=True).start()

    def _read(self):
        try:
            while True:
                data = self.conn.recv(4096)
                if not data:
                    break
                self.reply += data
        except OSError:
            pass
        self.ended.set()

    def _send(self):
        try:
            while self.sent < self.body_length and not self.ended.is_set() and not self.done.is_set():
                self.conn.send(b"v")
                self.sent += 1
                self.ended.wait(1)
        except OSError:
            pass

    def close(self):
        self.done.set()
        self.conn.close()


class WhipDevice(unittest.TestCase):
    def setUp(self):
        self.device, self.logs = start_device(["--whip-allow-origin", PAGE_ORIGIN], {"LU_WHIP_TOKEN": TOKEN})

    def tearDown(self):
        status = stop_device(self.device)
        self.logs.seek(0)
        self.assertEqual(status, 0, "the device ends cleanly: " + self.logs.read()[-3000:])
        self.logs.close()

    def test_preflight_and_refusals(self):
        status, headers, _ = post("/whip", "OPTIONS", headers={"Access-Control-Request-Method": "POST"})
        self.assertEqual(status, 204)
        self.assertEqual(headers.get("Access-Control-Allow-Origin"), PAGE_ORIGIN)
        self.assertIn("Authorization", headers.get("Access-Control-Allow-Headers", ""))
        cases = [
            ("other path", "/other", dict(SDP, **AUTH), b"v=0\r\n", 404),
            ("not an offer", "/whip", dict(AUTH, **{"Content-Type": "text/plain"}), b"v=0\r\n", 415),
            ("empty offer", "/whip", dict(SDP, **AUTH), b"", 413),
            ("offer too large", "/whip", dict(SDP, **AUTH), b"a" * 40000, 413),
            ("offer refused", "/whip", dict(SDP, **AUTH), b"not sdp", 400),
        ]
        for name, path, headers, body, expected in cases:
            with self.subTest(name):
                self.assertEqual(post(path, "POST", body, headers)[0], expected)

    def test_only_the_token_opens_the_endpoint(self):
        # The body is not an offer: past the token check it is refused with 400, so a 401 also
        # shows that nothing reached the library.
        cases = [
            ("no token", {}, 401),
            ("wrong token", {"Authorization": "Bearer wrong-token"}, 401),
            ("token cut short", {"Authorization": "Bearer " + TOKEN[:-1]}, 401),
            ("token with more after it", {"Authorization": "Bearer " + TOKEN + "x"}, 401),
            ("another scheme", {"Authorization": "Basic " + TOKEN}, 401),
            ("empty bearer", {"Authorization": "Bearer "}, 401),
            ("the token", AUTH, 400),
            ("scheme in lower case", {"Authorization": "bearer " + TOKEN}, 400),
        ]
        for name, auth, expected in cases:
            with self.subTest(name):
                status, headers, _ = post("/whip", "POST", b"not sdp", dict(SDP, **auth))
                self.assertEqual(status, expected)
                if expected == 401:
                    self.assertEqual(headers.get("WWW-Authenticate"), "Bearer")
        self.logs.seek(0)
        self.assertEqual(self.logs.read().count("WHIP offer refused"), 2, "only the authorised offers were tried")

    def test_cors_only_for_the_configured_origin(self):
        cases = [
            ("the page's origin", PAGE_ORIGIN, PAGE_ORIGIN, 204),
            ("another port", "http://127.0.0.1:8088", None, 403),
            ("another host", "http://evil.example", None, 403),
            ("the origin as a prefix", PAGE_ORIGIN + "0", None, 403),
            ("an opaque origin", "null", None, 403),
            ("no origin (not a browser)", None, None, 204),
        ]
        for name, origin, allowed, preflight_status in cases:
            with self.subTest(name):
                status, headers, _ = post("/whip", "OPTIONS", headers={"Access-Control-Request-Method": "POST"},
                                          origin=origin)
                self.assertEqual(status, preflight_status)
                self.assertEqual(headers.get("Access-Control-Allow-Origin"), allowed)
                self.assertIn("Origin", headers.get("Vary", ""))
                status, headers, _ = post("/whip", "POST", b"not sdp", dict(SDP, **AUTH), origin=origin)
                self.assertEqual(status, 400)
                self.assertEqual(headers.get("Access-Control-Allow-Origin"), allowed)
                self.assertIn("Origin", headers.get("Vary", ""))

    def test_trickling_client_is_cut_off_while_others_are_served(self):
        trickler = Trickler(body_length=60)
        try:
            time.sleep(2)  # the endpoint is now reading the trickled body
            status, _, _ = post("/whip", "POST", b"not sdp", dict(SDP, **AUTH))
            self.assertEqual(status, 400, "another client is served meanwhile")
            self.assertFalse(trickler.ended.is_set())
            # Cut off at the request's deadline: long before the whole body could have arrived.
            self.assertTrue(trickler.ended.wait(3 * REQUEST_DEADLINE_S), "the trickling client is cut off")
            self.assertLess(trickler.sent, trickler.body_length)
            self.assertTrue(trickler.reply.startswith(b"HTTP/1.1 408 "), trickler.reply)
        finally:
            trickler.close()

    def test_requests_beyond_the_limit_are_refused(self):
        silent = [raw_connection(b"POST /whip HTTP/1.1\r\n") for _ in range(MAX_CLIENTS)]
        try:
            time.sleep(1)  # all of them accepted
            status, _, _ = post("/whip", "POST", b"not sdp", dict(SDP, **AUTH))
            self.assertEqual(status, 503)
        finally:
            for conn in silent:
                conn.close()
        self.assertTrue(wait_until(lambda: post("/whip", "POST", b"not sdp", dict(SDP, **AUTH))[0] == 400, 10),
                        "served again once the connections closed")

    def test_stop_is_prompt_while_a_slow_client_is_connected(self):
        trickler = Trickler(body_length=600)
        try:
            time.sleep(2)
            self.assertFalse(trickler.ended.is_set())
            # Within the request's deadline: stopping must not wait for the client.
            self.device.send_signal(signal.SIGTERM)
            try:
                self.device.wait(REQUEST_DEADLINE_S - 3)
            except subprocess.TimeoutExpired:
                self.fail("the device did not stop while a slow client was connected")
            self.assertTrue(trickler.ended.wait(5), "the slow client's connection is closed")
        finally:
            trickler.close()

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



class WhipToken(unittest.TestCase):
    """Where the token comes from: a file, the environment, or made up and printed once."""

    def status_with(self, token):
        return post("/whip", "POST", b"not sdp", dict(SDP, Authorization="Bearer " + token))[0]

    def test_token_sources(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "whip-token")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write("from-the-file-1234\n")
            cases = [
                ("file, which wins over the environment", ["--whip-token-file", path],
                 {"LU_WHIP_TOKEN": "from-the-environment"}, "from-the-file-1234", "from-the-environment"),
                ("environment", [], {"LU_WHIP_TOKEN": "from-the-environment"}, "from-the-environment", TOKEN),
            ]
            for name, args, environment, right, wrong in cases:
                with self.subTest(name):
                    device, logs = start_device(args, environment)
                    try:
                        self.assertEqual((self.status_with(right), self.status_with(wrong)), (400, 401))
                    finally:
                        self.assertEqual(stop_device(device), 0)
                        logs.close()

    def test_made_up_token_is_printed_in_the_viewer_address(self):
        device, logs = start_device([], {"LU_WHIP_TOKEN": ""})
        try:
            line = device.stdout.readline()
            found = re.match(r"device: viewer http://127\.0\.0\.1:8088/index\.html\?whip=http://127\.0\.0\.1:%d/whip"
                             r"#token=([0-9a-f]{32,})$" % WHIP_PORT, line.strip())
            self.assertIsNotNone(found, line)
            self.assertEqual((self.status_with(found.group(1)), self.status_with("")), (400, 401))
            logs.seek(0)
            self.assertNotIn(found.group(1), logs.read(), "the token is printed once, on standard output")
        finally:
            stop_device(device)
            logs.close()
        other, logs = start_device([], {"LU_WHIP_TOKEN": ""})
        try:
            self.assertNotIn(found.group(1), other.stdout.readline(), "each run makes a token of its own")
        finally:
            stop_device(other)
            logs.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
