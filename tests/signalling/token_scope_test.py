#!/usr/bin/python3
"""What each signalling token may do, through the real RTC service and signalling service: every
kind of token the RTC service hands out (and a few it never would) against every request a token
opens at the signalling service, for both devices and both app ids."""
import base64
import hashlib
import hmac
import json
import os
import sys
import time
import unittest

import aiohttp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from signal_service_test import KEY, ROOT, Client, Service  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "services"))
import rtc_service  # noqa: E402
from signal_service import issue_app_token, issue_device_token  # noqa: E402

TABLE = "0011223344556677"
DEV_A, DEV_B = "dev-a", "dev-b"
SECRETS = {DEV_A: "secret-a", DEV_B: "secret-b", "app-signer": "secret-app"}
APP_X, APP_Y = "app-x", "app-y"  # the RTC service issues app tokens for APP_X
BEARER = "shared-app-bearer"

# Outcomes: the reply to a request, or the code of the error that refused it.
REG, OK, ACC = "registered", "ok", "accepted"
INV, SCOPE = "token_invalid", "token_scope"

# (action, target device, app id of a call); the last one is a device's token calling another
# device under the device's own id.
ACTIONS = [("register", DEV_A, None), ("register", DEV_B, None),
           ("refresh", DEV_A, None), ("refresh", DEV_B, None),
           ("call", DEV_A, APP_X), ("call", DEV_B, APP_X),
           ("call", DEV_A, APP_Y), ("call", DEV_B, APP_Y), ("call", DEV_B, DEV_A)]

EXPECTED = {
    #                         reg A  reg B  ref A  ref B  call A/X B/X    A/Y    B/Y    B as A
    "device A":              [REG,   SCOPE, OK,    SCOPE, SCOPE,   SCOPE, SCOPE, SCOPE, SCOPE],
    "device B":              [SCOPE, REG,   SCOPE, OK,    SCOPE,   SCOPE, SCOPE, SCOPE, SCOPE],
    "device A refreshed":    [REG,   SCOPE, OK,    SCOPE, SCOPE,   SCOPE, SCOPE, SCOPE, SCOPE],
    "app X for A":           [SCOPE, SCOPE, SCOPE, SCOPE, ACC,     SCOPE, SCOPE, SCOPE, SCOPE],
    "app X for B":           [SCOPE, SCOPE, SCOPE, SCOPE, SCOPE,   ACC,   SCOPE, SCOPE, SCOPE],
    "app X for A refreshed": [SCOPE, SCOPE, SCOPE, SCOPE, ACC,     SCOPE, SCOPE, SCOPE, SCOPE],
    "app X for A by WHIP":   [SCOPE, SCOPE, SCOPE, SCOPE, ACC,     SCOPE, SCOPE, SCOPE, SCOPE],
    "shared bearer token":   [INV,   INV,   INV,   INV,   INV,     INV,   INV,   INV,   INV],
    "garbage":               [INV,   INV,   INV,   INV,   INV,     INV,   INV,   INV,   INV],
    "device A expired":      [INV,   INV,   INV,   INV,   INV,     INV,   INV,   INV,   INV],
    "app X for A expired":   [INV,   INV,   INV,   INV,   INV,     INV,   INV,   INV,   INV],
    "device A without role": [INV,   INV,   INV,   INV,   INV,     INV,   INV,   INV,   INV],
}


def untyped_token(subject, ttl_s=60):
    """The earlier token form, which named an id but not a role: well signed, never valid now."""
    def b64(data):
        return base64.urlsafe_b64encode(data).decode().rstrip("=")
    body = f"s1.{b64(subject.encode())}.{int(time.time() * 1000) + ttl_s * 1000}.{os.urandom(8).hex()}"
    return body + "." + b64(hmac.new(KEY.encode(), body.encode(), hashlib.sha256).digest())


class RtcClient:
    """Requests to the reference RTC service as the SDK sends them."""

    def __init__(self, http, base):
        self.http = http
        self.base = base

    async def post(self, path, doc, signer=None, bearer=None):
        """The envelope of a POST, signed by signer and with bearer's Authorization when given."""
        if signer:
            doc = dict(doc, ts=int(time.time()), nonce=os.urandom(8).hex())
        body = json.dumps(doc).encode()
        headers = {"Content-Type": "application/json"}
        if signer:
            headers["X-Vo-Signature"] = f"ZUVadI2 {signer}.{rtc_service.sign(SECRETS[signer], path, body)}"
        if bearer:
            headers["Authorization"] = "Bearer " + bearer
        async with self.http.post(self.base + path, data=body, headers=headers) as reply:
            return await reply.json()

    @staticmethod
    def protocols(envelope):
        assert envelope["code"] == 200, envelope
        raw = base64.b64decode(envelope["data"]["connect_str"])
        table = bytes.fromhex(TABLE)
        return json.loads(bytes(b ^ table[i % 8] for i, b in enumerate(raw)))["p2p_protocols"]

    async def start(self, device):
        return self.protocols(await self.post("/v1/start", {"local_id": device}, signer=device))["vowebrtc2"]

    async def connect(self, device, signer=None):
        doc = {"peer_id": device, "chip": "c", "os": "o"}
        return self.protocols(await self.post("/v1/connect", doc, signer=signer, bearer=BEARER))["vowebrtc2"]

    async def whipconnect(self, device):
        doc = {"peer_id": device, "chip": "c", "os": "o", "offer_sdp": "v=0\r\n"}
        return self.protocols(await self.post("/v1/whipconnect", doc, bearer=BEARER))["vowebrtc2"]

    async def refresh(self, token, signer):
        """(service code, new token or None)."""
        envelope = await self.post("/v1/refresh-signal-token", {"signal_token": token}, signer=signer)
        data = envelope.get("data") or {}
        return envelope["code"], data.get("signal_token")


class TokenScope(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.signal = Service("signal_service.py", "--signal-key", KEY)
        devices = [arg for d, s in SECRETS.items() for arg in ("--device", f"{d}:{s}")]
        cls.rtc = Service("rtc_service.py", *devices, "--token", f"{BEARER}:{DEV_A},{DEV_B}",
                          "--connect-str-table", TABLE, "--signal-key", KEY, "--app-id", APP_X,
                          "--signal-addr", f"ws://127.0.0.1:{cls.signal.port}/v1/signal")

    @classmethod
    def tearDownClass(cls):
        cls.rtc.stop()
        cls.signal.stop()

    async def asyncSetUp(self):
        self.http = aiohttp.ClientSession()
        self.service = RtcClient(self.http, self.rtc.base)
        self.clients = []

    async def asyncTearDown(self):
        await self.close_clients()
        await self.http.close()

    async def close_clients(self):
        for client in self.clients:
            await client.close()
        self.clients = []

    async def client(self):
        c = await Client.open(self.signal.base)
        self.clients.append(c)
        return c

    async def tokens(self):
        """Every kind of token, each obtained the way its holder would get it."""
        dev_a = (await self.service.start(DEV_A))["signal_token"]
        dev_b = (await self.service.start(DEV_B))["signal_token"]
        code, dev_a_refreshed = await self.service.refresh((await self.service.start(DEV_A))["signal_token"], DEV_A)
        self.assertEqual(code, 200)
        # The app signs its connect, so its own signer may refresh the token it gets.
        app_a_signed = (await self.service.connect(DEV_A, signer="app-signer"))["signal_token"]
        code, app_a_refreshed = await self.service.refresh(app_a_signed, "app-signer")
        self.assertEqual(code, 200)
        return {
            "device A": dev_a,
            "device B": dev_b,
            "device A refreshed": dev_a_refreshed,
            "app X for A": (await self.service.connect(DEV_A))["signal_token"],
            "app X for B": (await self.service.connect(DEV_B))["signal_token"],
            "app X for A refreshed": app_a_refreshed,
            "app X for A by WHIP": (await self.service.whipconnect(DEV_A))["signal_token"],
            "shared bearer token": BEARER,
            "garbage": "s2.d.garbage",
            "device A expired": issue_device_token(KEY.encode(), DEV_A, -1),
            "app X for A expired": issue_app_token(KEY.encode(), APP_X, DEV_A, -1),
            "device A without role": untyped_token(DEV_A),
        }

    async def answer(self, client, request_id):
        """The outcome of request request_id: the reply's type, or the refusal's code."""
        reply = await client.recv()
        self.assertEqual(reply.get("id"), request_id, reply)
        return reply["code"] if reply.get("type") == "error" else reply["type"]

    async def registered(self, device, genuine):
        d = await self.client()
        await d.send(type="register", id=1, device_id=device, token=genuine[device], device_type=0, capabilities=0)
        self.assertEqual(await self.answer(d, 1), REG)
        return d

    async def outcome(self, token, action, device, app_id, genuine):
        if action == "register":
            d = await self.client()
            await d.send(type="register", id=5, device_id=device, token=token, device_type=0, capabilities=0)
            return await self.answer(d, 5)
        d = await self.registered(device, genuine)
        if action == "refresh":
            await d.send(type="refresh", id=6, token=token)
            return await self.answer(d, 6)
        a = await self.client()
        await a.send(type="call", id=7, app_id=app_id, token=token, device_id=device, sdp="v=0", link_param=0)
        result = await self.answer(a, 7)
        if result == ACC:
            call = await d.expect("call")  # and it reached this device, from this app
            self.assertEqual(call["from"], app_id)
        return result

    async def test_every_token_against_every_request(self):
        tokens = await self.tokens()
        genuine = {DEV_A: tokens["device A"], DEV_B: tokens["device B"]}
        self.assertEqual(set(tokens), set(EXPECTED))
        for kind, expected_row in EXPECTED.items():
            for (action, device, app_id), expected in zip(ACTIONS, expected_row):
                cell = f"{kind}: {action} {device}" + (f" as {app_id}" if app_id else "")
                with self.subTest(cell):
                    self.assertEqual(await self.outcome(tokens[kind], action, device, app_id, genuine), expected)
                await self.close_clients()

    async def test_only_the_holder_refreshes_and_a_token_refreshes_once(self):
        dev_a = (await self.service.start(DEV_A))["signal_token"]
        app_signed = (await self.service.connect(DEV_A, signer="app-signer"))["signal_token"]
        app_unsigned = (await self.service.connect(DEV_A))["signal_token"]
        cases = [
            ("another device's token", dev_a, DEV_B, 4041),
            ("an app token by the device it reaches", app_signed, DEV_A, 4041),
            ("an app token of an unsigned connect", app_unsigned, DEV_A, 4041),
            ("the shared bearer token", BEARER, "app-signer", 4041),
            ("a device's own token", dev_a, DEV_A, 200),
            ("the same token again", dev_a, DEV_A, 4041),
            ("an app token by its signer", app_signed, "app-signer", 200),
        ]
        for name, token, signer, code in cases:
            with self.subTest(name):
                self.assertEqual((await self.service.refresh(token, signer))[0], code)

    def test_the_longest_ids_fit_the_sdk_token_field(self):
        # The SDK keeps a signalling token in 256 bytes with its terminator.
        self.assertLessEqual(len(issue_app_token(KEY.encode(), "a" * 64, "d" * 64, 600)), 255)
        self.assertLessEqual(len(issue_device_token(KEY.encode(), "d" * 64, 600)), 255)


if __name__ == "__main__":
    unittest.main()
