#!/usr/bin/python3
"""The reference RTC service under hostile or careless clients: what it records of requests stays
bounded and holds no credential, its control routes exist only in test mode, JSON bodies it
cannot use are refused with its error envelope, and a half-sent request head is not held."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import aiohttp

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.dont_write_bytecode = True  # no caches left in the source tree
sys.path.insert(0, os.path.join(ROOT, "services"))
import rtc_service  # noqa: E402

DEVICE = "cam-r"
SECRET = "device-secret-never-shown"
BEARER = "bearer-token-never-shown"
TABLE = "0011223344556677"
E_BAD_BODY = 4000


class Service:
    def __init__(self, *extra):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "services", "rtc_service.py"), "--port", "0",
             "--device", f"{DEVICE}:{SECRET}", "--token", f"{BEARER}:{DEVICE}", "--connect-str-table", TABLE,
             "--signal-key", "k", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("LISTENING "):
            self.stop()
            raise RuntimeError(f"rtc_service.py did not start: {line!r}")
        self.port = int(line.split()[1])
        self.base = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        _, self.stderr = self.proc.communicate(timeout=10)
        return self.stderr


def signed_headers(path, body):
    return {"X-Vo-Signature": f"ZUVadI2 {DEVICE}.{rtc_service.sign(SECRET, path, body)}",
            "Content-Type": "application/json"}


class ControlRoutes(unittest.IsolatedAsyncioTestCase):
    ROUTES = [("POST", "/_control/script", b'{"path":"/v1/none"}'), ("GET", "/_control/received", b""),
              ("POST", "/_control/reset", b"{}"), ("POST", "/_control/config", b"{}"),
              ("POST", "/_control/invalidate-signal-tokens", b"{}"), ("POST", "/_control/whip-responder", b"{}")]

    async def test_control_routes_exist_only_in_test_mode(self):
        for test_mode in (False, True):
            service = Service(*(["--test-control"] if test_mode else []))
            try:
                async with aiohttp.ClientSession() as http:
                    for method, path, body in self.ROUTES:
                        with self.subTest(path, test_mode=test_mode):
                            async with http.request(method, service.base + path, data=body) as r:
                                if test_mode:
                                    self.assertEqual(r.status, 200)
                                else:
                                    self.assertEqual(r.status, 404)
            finally:
                service.stop()

    async def test_arguments_may_come_from_a_file(self):
        # How a launcher keeps secrets off the command line: one argument a line.
        with tempfile.NamedTemporaryFile("w", suffix=".args") as args:
            args.write("--test-control\n--token\nfrom-file-token:cam-r\n")
            args.flush()
            service = Service("@" + args.name)
            try:
                async with aiohttp.ClientSession() as http:
                    async with http.post(service.base + "/v1/connect", json={"peer_id": DEVICE},
                                         headers={"Authorization": "Bearer from-file-token"}) as r:
                        self.assertEqual((await r.json())["code"], 200)
                    async with http.get(service.base + "/_control/received") as r:
                        self.assertEqual(r.status, 200)
            finally:
                service.stop()


class Recording(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service("--test-control")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    async def asyncSetUp(self):
        self.http = aiohttp.ClientSession()
        await self.post("/_control/reset", b"{}")

    async def asyncTearDown(self):
        await self.http.close()

    async def post(self, path, body, headers=None):
        async with self.http.post(self.service.base + path, data=body, headers=headers or {}) as r:
            return r.status, await r.text()

    async def received(self):
        async with self.http.get(self.service.base + "/_control/received") as r:
            return await r.text()

    async def test_many_large_requests_leave_the_last_ones_cut(self):
        count, size = 130, 40000
        for i in range(count):
            status, _ = await self.post(f"/v1/echo/{i}", b"x" * size)
            self.assertEqual(status, 200)
        kept = json.loads(await self.received())
        self.assertEqual(len(kept), rtc_service.RECEIVED_KEPT)
        self.assertEqual([r["path"] for r in kept], [f"/v1/echo/{i}" for i in range(count - len(kept), count)])
        for request in kept:
            self.assertEqual(len(request["body"]), rtc_service.RECEIVED_BODY_CHARS)
            self.assertEqual(request["body_bytes"], size)

    async def test_credentials_are_masked_before_they_are_kept(self):
        # A bearer call, a signed start, and a signed refresh carrying a signalling token.
        await self.post("/v1/connect", json.dumps({"peer_id": DEVICE}).encode(),
                        {"Authorization": f"Bearer {BEARER}"})
        start = json.dumps({"local_id": DEVICE, "nonce": "n1", "ts": int(time.time())}).encode()
        start_signature = signed_headers("/v1/start", start)
        status, answer = await self.post("/v1/start", start, start_signature)
        self.assertEqual(json.loads(answer)["code"], 200)
        signal_token = "s2.d.Y2FtLXI..1.2.signature-never-shown"
        refresh = json.dumps({"signal_token": signal_token, "nonce": "n2", "ts": int(time.time())}).encode()
        await self.post("/v1/refresh-signal-token", refresh, signed_headers("/v1/refresh-signal-token", refresh))

        text = await self.received()
        secrets = [BEARER, SECRET, signal_token, start_signature["X-Vo-Signature"].rsplit(".", 1)[1]]
        for secret in secrets:
            self.assertNotIn(secret, text)
        kept = json.loads(text)
        self.assertEqual([r["path"] for r in kept], ["/v1/connect", "/v1/start", "/v1/refresh-signal-token"])
        # What is masked keeps its shape: the scheme, the signer, the length, the body's members.
        self.assertEqual(kept[0]["headers"]["Authorization"], "Bearer " + "*" * len(BEARER))
        self.assertEqual(kept[1]["headers"]["X-Vo-Signature"].rsplit(".", 1)[0], f"ZUVadI2 {DEVICE}")
        self.assertEqual(kept[1]["body"], start.decode())
        self.assertEqual(json.loads(kept[2]["body"])["signal_token"], "*" * len(signal_token))

    async def test_unusable_json_bodies_get_the_error_envelope(self):
        bodies = [
            ("NaN", b'{"local_id":"cam-r","ts":NaN,"nonce":"a"}'),
            ("Infinity", b'{"local_id":"cam-r","ts":Infinity,"nonce":"a"}'),
            ("1e400", b'{"local_id":"cam-r","ts":1e400,"nonce":"a"}'),
            ("deep nesting", b'{"local_id":' + b"[" * 100000 + b"]" * 100000 + b"}"),
            ("lone surrogate", b'{"local_id":"\\ud800","nonce":"a"}'),
            ("not UTF-8", b'{"local_id":"\xff"}'),
            ("not JSON", b"{"),
        ]
        for path in ("/v1/start", "/v1/refresh-signal-token"):
            for name, body in bodies:
                with self.subTest(name, path=path):
                    status, answer = await self.post(path, body, signed_headers(path, body))
                    self.assertEqual(status, 200, answer[:200])
                    self.assertEqual(json.loads(answer)["code"], E_BAD_BODY, answer[:200])
        # The WHIP connect reaches its offer only with a valid bearer token.
        offer = b'{"peer_id":"cam-r","offer_sdp":"v=0\\r\\n\\udc00"}'
        status, answer = await self.post("/v1/whipconnect", offer, {"Authorization": f"Bearer {BEARER}"})
        self.assertEqual((status, json.loads(answer)["code"]), (200, E_BAD_BODY), answer[:200])

    async def test_control_routes_refuse_what_they_cannot_use(self):
        cases = [
            ("/_control/config", b'{"ttl":NaN}'),
            ("/_control/config", b'{"ttl":"600"}'),
            ("/_control/config", b"[1]"),
            ("/_control/script", b'{"path":"/v1/start","status":"teapot"}'),
            ("/_control/script", b'{"status":200}'),
            ("/_control/whip-responder", b'{"url":"\\ud800"}'),
        ]
        for path, body in cases:
            with self.subTest(path, body=body):
                status, _ = await self.post(path, body)
                self.assertEqual(status, 400)
        for _ in range(rtc_service.MAX_SCRIPTS):
            self.assertEqual((await self.post("/_control/script", b'{"path":"/v1/none"}'))[0], 200)
        self.assertEqual((await self.post("/_control/script", b'{"path":"/v1/none"}'))[0], 400)


class RequestHeads(unittest.TestCase):
    def test_a_half_sent_head_is_closed_after_the_deadline(self):
        service = Service("--head-timeout-ms", "500")
        try:
            s = socket.create_connection(("127.0.0.1", service.port), timeout=5)
            s.sendall(b"POST /v1/start HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            started = time.monotonic()
            try:
                self.assertEqual(s.recv(100), b"")
            except ConnectionResetError:
                pass
            self.assertLess(time.monotonic() - started, 5)
            s.close()
        finally:
            service.stop()


if __name__ == "__main__":
    unittest.main()
