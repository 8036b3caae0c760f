#!/usr/bin/python3
"""The reference signalling service under clients that try to exhaust or crash it: request heads
held open, one client taking every connection, report floods, fragmented oversized messages,
JSON the parser accepts but the service cannot use, control routes outside test mode, and peer
text meant for the log."""
import asyncio
import base64
import json
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import aiohttp

sys.dont_write_bytecode = True  # no caches left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from signal_service_test import ROOT, KEY, TURN_SECRET, Client, Service, ServiceCase, app_token, token  # noqa: E402

WAIT_S = 5.0
OTHER_CLIENT = "127.0.0.2"  # a second client address on the loopback network


def websocket_frame(opcode, payload, fin=True):
    """A masked client frame (RFC 6455)."""
    mask = os.urandom(4)
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class RawSocket:
    """A WebSocket spoken by hand, for what a library client will not send: fragments of our
    choosing and text frames that are not UTF-8."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(f"GET /v1/signal HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                          f"Sec-WebSocket-Version: 13\r\n\r\n".encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.read_some()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def read_some(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed without a close frame")
        return data

    def take(self, n):
        while len(self.buffer) < n:
            self.buffer += self.read_some()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def send_text(self, data: bytes, fragments=1):
        """data as one message in fragments, all written at once (so they arrive in one read)."""
        step = -(-len(data) // fragments)
        pieces = [data[i:i + step] for i in range(0, len(data), step)]
        self.sock.sendall(b"".join(websocket_frame(1 if i == 0 else 0, piece, fin=i == len(pieces) - 1)
                                   for i, piece in enumerate(pieces)))

    def send_json(self, **message):
        self.send_text(json.dumps(dict(message, v=1)).encode())

    def receive(self):
        """(opcode, payload) of the next frame from the service."""
        first, second = self.take(2)
        n = second & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.take(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.take(8))[0]
        return first & 0x0F, self.take(n)

    def expect_message(self):
        opcode, payload = self.receive()
        assert opcode == 1, f"expected a text frame, got opcode {opcode} {payload[:40]!r}"
        return json.loads(payload)

    def expect_close(self):
        opcode, payload = self.receive()
        assert opcode == 8, f"expected a close frame, got opcode {opcode} {payload[:80]!r}"
        return struct.unpack("!H", payload[:2])[0]

    def close(self):
        self.sock.close()


def candidate_message(size):
    """A candidate message for an unknown session, padded to exactly size bytes."""
    empty = json.dumps({"type": "candidate", "v": 1, "call_id": "none", "candidates": [], "pad": ""})
    return json.dumps({"type": "candidate", "v": 1, "call_id": "none", "candidates": [],
                       "pad": "x" * (size - len(empty))}).encode()


class HeldRequestHeads(unittest.IsolatedAsyncioTestCase):
    """One client holding half-sent request heads, in a service with few file descriptors:
    without a deadline and a share per client it would take every descriptor, and nobody
    else could connect."""

    HELD = 80
    SHARE = 8
    DEADLINE_MS = 1500

    def setUp(self):
        self.service = Service("signal_service.py", "--signal-key", KEY, "--turn-secret", TURN_SECRET,
                               "--head-timeout-ms", str(self.DEADLINE_MS),
                               "--max-connections-per-client", str(self.SHARE))
        resource.prlimit(self.service.proc.pid, resource.RLIMIT_NOFILE, (64, 64))
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        self.service.stop()

    def half_head(self):
        s = socket.socket()
        self.sockets.append(s)
        s.settimeout(WAIT_S)
        s.bind((OTHER_CLIENT, 0))
        s.connect(("127.0.0.1", self.service.port))
        s.sendall(b"GET /v1/signal HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n")
        return s

    @staticmethod
    def answer_of(s):
        """What the service sent before closing: b"" for a plain close."""
        data = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    return data
                data += chunk
        except ConnectionResetError:
            return data

    async def test_other_clients_still_connect_and_held_heads_are_closed_in_time(self):
        held = [self.half_head() for _ in range(self.HELD)]
        await asyncio.sleep(0.3)  # the service has taken them all
        # Without the share the service has no descriptor left for this connection.
        device = await asyncio.wait_for(Client.open(self.service.base), WAIT_S)
        try:
            await device.send(type="register", id=1, device_id="cam-held", token=token("cam-held"),
                              device_type=0, capabilities=0)
            await device.expect("registered")
            # The connections over the share were answered at once; the share waited for the deadline.
            started = time.monotonic()
            answers = await asyncio.gather(*(asyncio.to_thread(self.answer_of, s) for s in held))
            waited = time.monotonic() - started
            refused = [a for a in answers if a.startswith(b"HTTP/1.1 429 ")]
            self.assertEqual(len(refused), self.HELD - self.SHARE)
            self.assertEqual(answers.count(b""), self.SHARE)
            self.assertLess(waited, WAIT_S)
            # A WebSocket past its upgrade is not subject to the deadline.
            await asyncio.sleep(self.DEADLINE_MS / 1000.0)
            await device.send(type="set_device_type", id=2, device_type=1)
            await device.expect("ok")
            # The closed ones no longer count: the client is served again (a bad upgrade here).
            again = self.half_head()
            again.sendall(b"\r\n")
            answer = await asyncio.to_thread(self.answer_of, again)
            self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:40])
        finally:
            await device.close()


class ReportFlood(ServiceCase):
    async def test_reports_are_counted_but_the_stored_list_is_capped(self):
        d, a, call_id = await self.connected_call("cam-flood")
        flood = 500
        for _ in range(flood):
            await a.send(type="report", call_id=call_id, what="data_channel_created", label="x")
        # Messages of one socket are handled in order: this answer comes after every report.
        await a.send(type="candidate", call_id="none", candidates=[])
        await a.expect_error("unknown_call")
        session = next(s for s in await self.control("GET", "/_control/sessions") if s["call_id"] == call_id)
        self.assertEqual(session["report_count"], flood)
        self.assertEqual(len(session["reports"]), 64)
        self.assertEqual(session["reports"][0], {"from": "app", "what": "data_channel_created", "label": "x"})


class MessageSize(ServiceCase):
    def raw_device(self, device_id):
        raw = RawSocket(self.service.port)
        raw.send_json(type="register", id=1, device_id=device_id, token=token(device_id))
        assert raw.expect_message()["type"] == "registered"
        return raw

    async def test_the_limit_holds_for_the_whole_message_however_it_is_fragmented(self):
        cases = [
            # (name, bytes, fragments, refused)
            ("exactly the limit, one frame", 65536, 1, False),
            ("exactly the limit, 64 fragments", 65536, 64, False),
            ("one byte over, one frame", 65537, 1, True),
            ("70 KiB in 70 fragments of one read", 70 * 1024, 70, True),
            ("70 KiB in 2 fragments", 70 * 1024, 2, True),
        ]
        for name, size, fragments, refused in cases:
            with self.subTest(name):
                raw = await asyncio.to_thread(self.raw_device, "cam-size")
                try:
                    await asyncio.to_thread(raw.send_text, candidate_message(size), fragments)
                    if refused:
                        self.assertEqual(await asyncio.to_thread(raw.expect_close), 1009)
                    else:
                        self.assertEqual((await asyncio.to_thread(raw.expect_message))["code"], "unknown_call")
                finally:
                    raw.close()

    async def test_text_that_is_not_utf8_fails_the_websocket(self):
        raw = await asyncio.to_thread(self.raw_device, "cam-utf8")
        try:
            await asyncio.to_thread(raw.send_text, b'{"type":"hangup","v":1,"call_id":"\xff\xfe","reason":"x"}')
            self.assertEqual(await asyncio.to_thread(raw.expect_close), 1007)
        finally:
            raw.close()
        # The service goes on serving.
        await self.device("cam-utf8")


class UnusableJson(ServiceCase):
    async def test_each_payload_gets_its_code_and_the_socket_behaves_as_documented(self):
        d, a, call_id = await self.connected_call("cam-json")
        deep = "[" * 5000 + "]" * 5000
        cases = [
            # (name, text, code); "ok" means accepted as version 1.
            ("NaN version", '{"type":"set_device_type","v":NaN,"id":1,"device_type":1}', "bad_message"),
            ("Infinity version", '{"type":"set_device_type","v":Infinity,"id":1,"device_type":1}', "bad_message"),
            ("-Infinity id", '{"type":"set_device_type","v":1,"id":-Infinity,"device_type":1}', "bad_message"),
            ("1e400 version", '{"type":"set_device_type","v":1e400,"id":1,"device_type":1}', "bad_message"),
            ("1e400 device type", '{"type":"set_device_type","v":1,"id":1,"device_type":1e400}', "bad_message"),
            ("deep nesting", '{"type":"set_device_type","v":1,"id":1,"device_type":1,"x":' + deep + "}",
             "bad_message"),
            ("deep nesting alone", deep, "bad_message"),
            ("lone surrogate in call id",
             '{"type":"hangup","v":1,"call_id":"\\ud800","reason":"x"}', "bad_message"),
            ("lone surrogate in a reason",
             '{"type":"hangup","v":1,"call_id":"' + call_id + '","reason":"\\udc00"}', "bad_message"),
            ("lone surrogate in a candidate",
             json.dumps({"type": "candidate", "v": 1, "call_id": call_id, "candidates": []})[:-1]
             + ',"x":"\\ud83d"}', "bad_message"),
            ("version true", '{"type":"set_device_type","v":true,"id":1,"device_type":1}', "bad_message"),
            ("version text", '{"type":"set_device_type","v":"1","id":1,"device_type":1}', "bad_message"),
            ("version 1.0 is version 1", '{"type":"set_device_type","v":1.0,"id":1,"device_type":1}', "ok"),
        ]
        for name, text, code in cases:
            with self.subTest(name):
                await d.ws.send_str(text)
                if code == "ok":
                    await d.expect("ok")
                else:
                    await d.expect_error(code)
                # The socket stays, and so does the session.
                await d.send(type="set_device_type", id=9, device_type=0)
                self.assertEqual(await d.expect("ok"), {"type": "ok", "id": 9})
        # Nothing above was relayed to the app, and the session is intact.
        await d.send(type="answer", call_id=call_id, sdp="v=0 answer")
        self.assertEqual((await a.expect("answer"))["sdp"], "v=0 answer")

    async def test_a_version_that_is_not_the_integer_1_is_another_version(self):
        for version in ("1.9", "0.5", "2", "1e300"):
            with self.subTest(version):
                c = await self.client()
                await c.ws.send_str('{"type":"register","v":' + version + ',"id":1,"device_id":"cam-v",'
                                    '"token":"' + token("cam-v") + '"}')
                error = await c.expect_error("unsupported_version")
                self.assertEqual(error["id"], 1)
                await c.expect_closed(1002)


class LogLines(unittest.IsolatedAsyncioTestCase):
    async def test_peer_text_reaches_the_log_escaped(self):
        with tempfile.TemporaryFile("w+") as log:
            proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "services", "signal_service.py"),
                                     "--port", "0", "--signal-key", KEY],
                                    stdout=subprocess.PIPE, stderr=log, text=True)
            try:
                base = "http://127.0.0.1:" + proc.stdout.readline().split()[1]
                device = await Client.open(base)
                app = await Client.open(base)
                await device.send(type="register", id=1, device_id="cam-log", token=token("cam-log"))
                await device.expect("registered")
                await app.send(type="call", id=2, app_id="client", token=app_token("client", "cam-log"),
                               device_id="cam-log", sdp="v=0")
                call_id = (await app.expect("accepted"))["call_id"]
                await app.send(type="hangup", call_id=call_id, reason="x\nsignal_service: forged\x1b[2J")
                message = await device.recv()
                while message.get("type") != "hangup":  # the call and its TURN list come first
                    self.assertNotIn("closed", message)
                    message = await device.recv()
                for c in (device, app):
                    await c.close()
            finally:
                proc.terminate()
                proc.wait(10)
                proc.stdout.close()
            log.seek(0)
            lines = log.read().splitlines()
        self.assertTrue(any("hung up" in line for line in lines), lines)
        self.assertFalse([line for line in lines if line.startswith("signal_service: forged") or "\x1b" in line])


class ControlRoutes(unittest.IsolatedAsyncioTestCase):
    async def test_control_routes_exist_only_in_test_mode(self):
        plain = Service("signal_service.py", "--signal-key", KEY)
        try:
            async with aiohttp.ClientSession() as http:
                for method, path in (("GET", "/_control/devices"), ("GET", "/_control/sessions"),
                                     ("POST", "/_control/revoke")):
                    async with http.request(method, plain.base + path, json={"device_id": "x"}) as r:
                        self.assertEqual(r.status, 404, path)
        finally:
            plain.stop()


class ControlOutput(ServiceCase):
    async def test_control_output_holds_no_token_and_bad_requests_are_refused(self):
        d = await self.client()
        device_token = token("cam-ctl")
        await d.send(type="register", id=1, device_id="cam-ctl", token=device_token)
        await d.expect("registered")
        a = await self.client()
        caller_token = app_token("client", "cam-ctl")
        await a.send(type="call", id=2, app_id="client", token=caller_token, device_id="cam-ctl", sdp="v=0")
        await a.expect("accepted")
        for path in ("/_control/devices", "/_control/sessions"):
            async with self.http.get(self.service.base + path) as r:
                text = await r.text()
            self.assertEqual(r.status, 200)
            self.assertIn("cam-ctl", text)
            for secret in (device_token, caller_token, device_token.rsplit(".", 1)[1]):
                self.assertNotIn(secret, text, path)
        for body in (b"NaN", b"[" * 5000, b'{"token":"\\ud800"}', b"[1]"):
            async with self.http.post(self.service.base + "/_control/revoke", data=body) as r:
                self.assertEqual(r.status, 400, body[:20])


if __name__ == "__main__":
    unittest.main()
