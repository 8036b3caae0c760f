#!/usr/bin/python3
"""The reference signalling service against a WebSocket client written from the protocol page:
registration, calls, relaying, TURN credentials, every error code, hostile input, time-outs and
token life; and tokens of the reference RTC service accepted by it."""
import asyncio
import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import time
import unittest

import aiohttp

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "services"))
import rtc_service  # noqa: E402
from signal_service import issue_app_token, issue_device_token  # noqa: E402

KEY = "test-signal-key"
TURN_SECRET = "test-turn-secret"
WAIT_S = 5.0


class Service:
    """One service process on 127.0.0.1 for a test class."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "services", script), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("LISTENING "):
            self.stop()
            raise RuntimeError(f"{script} did not start: {line!r}")
        self.port = int(line.split()[1])
        self.base = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def signal_service(*extra):
    return Service("signal_service.py", "--signal-key", KEY, "--turn-secret", TURN_SECRET,
                   "--turn-port", "3478", "--test-control", *extra)


def token(device_id, ttl_s=60, key=KEY):
    """A device's token: it registers device_id."""
    return issue_device_token(key.encode(), device_id, ttl_s)


def app_token(app_id, device_id, ttl_s=60, key=KEY):
    """An app's token: it calls device_id as app_id."""
    return issue_app_token(key.encode(), app_id, device_id, ttl_s)


class Client:
    """A WebSocket to the service; messages are JSON objects."""

    def __init__(self, session, ws):
        self.session = session
        self.ws = ws

    @classmethod
    async def open(cls, base):
        session = aiohttp.ClientSession()
        ws = await session.ws_connect(base.replace("http", "ws") + "/v1/signal", autoping=True)
        return cls(session, ws)

    async def send(self, **message):
        message.setdefault("v", 1)
        await self.ws.send_str(json.dumps(message))

    async def recv(self, timeout=WAIT_S):
        frame = await self.ws.receive(timeout=timeout)
        if frame.type != aiohttp.WSMsgType.TEXT:
            return {"closed": self.ws.close_code, "frame": frame.type}
        return json.loads(frame.data)

    async def expect(self, kind, timeout=WAIT_S):
        message = await self.recv(timeout)
        assert message.get("type") == kind, f"expected {kind}, got {message}"
        return message

    async def expect_error(self, code):
        message = await self.expect("error")
        assert message["code"] == code, f"expected {code}, got {message}"
        return message

    async def expect_closed(self, code, timeout=WAIT_S):
        """The service's close frame carries code (messages before it are skipped)."""
        frame = await self.ws.receive(timeout=timeout)
        while frame.type == aiohttp.WSMsgType.TEXT:
            frame = await self.ws.receive(timeout=timeout)
        received = frame.data if frame.type == aiohttp.WSMsgType.CLOSE else self.ws.close_code
        assert received == code, f"closed with {received} ({frame.type}), expected {code}"

    async def close(self):
        await self.ws.close()
        await self.session.close()


class ServiceCase(unittest.IsolatedAsyncioTestCase):
    extra_args = ()

    @classmethod
    def setUpClass(cls):
        cls.service = signal_service(*cls.extra_args)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    async def asyncSetUp(self):
        self.clients = []
        self.http = aiohttp.ClientSession()

    async def asyncTearDown(self):
        for client in self.clients:
            await client.close()
        await self.http.close()

    async def client(self):
        c = await Client.open(self.service.base)
        self.clients.append(c)
        return c

    async def device(self, device_id, ttl_s=60):
        d = await self.client()
        await d.send(type="register", id=1, device_id=device_id, token=token(device_id, ttl_s),
                     device_type=1, capabilities=0)
        registered = await d.expect("registered")
        self.assertEqual(registered["id"], 1)
        return d

    async def call(self, callee, app_id="client", **fields):
        a = await self.client()
        message = dict(type="call", id=7, app_id=app_id, device_id=callee,
                       sdp="v=0 offer", link_param=5, device_type=0, capabilities=0, timeout_ms=0)
        message.update(fields)
        # Unless a case brings its own, the token is the one issued for this very call.
        message.setdefault("token", app_token(str(message["app_id"]), str(message["device_id"])))
        await a.send(**message)
        return a

    async def connected_call(self, device_id, **fields):
        """A device and an app whose call reached the device: (device, app, call id)."""
        d = await self.device(device_id)
        a = await self.call(device_id, **fields)
        call_id = (await a.expect("accepted"))["call_id"]
        await a.expect("turn")
        await d.expect("call")
        await d.expect("turn")
        return d, a, call_id

    async def control(self, method, path, body=None):
        async with self.http.request(method, self.service.base + path, json=body) as r:
            return await r.json()


def turn_credential_ok(server):
    expected = base64.b64encode(hmac.new(TURN_SECRET.encode(), server["username"].encode(),
                                         hashlib.sha1).digest()).decode()
    return server["credential"] == expected and int(server["username"].split(":")[0]) > time.time()


class MainPath(ServiceCase):
    async def test_call_is_routed_answered_and_relayed(self):
        d = await self.device("cam-1")
        self.assertEqual(await self.control("GET", "/_control/devices"),
                         [{"device_id": "cam-1", "callable": True, "device_type": 1, "capabilities": 0,
                           "refreshes": 0}])
        a = await self.call("cam-1", sdp="v=0 the offer")
        accepted = await a.expect("accepted")
        call_id = accepted["call_id"]
        self.assertEqual(accepted["id"], 7)
        for side, holder in ((a, "client"), (d, "cam-1")):
            if side is d:
                call = await d.expect("call")
                self.assertEqual((call["call_id"], call["from"], call["sdp"]), (call_id, "client", "v=0 the offer"))
            turn = await side.expect("turn")
            self.assertEqual(turn["call_id"], call_id)
            self.assertEqual(turn["ext"]["link_param"], 5)
            self.assertEqual([s["urls"] for s in turn["servers"]],
                             ["turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"])
            for server in turn["servers"]:
                self.assertTrue(turn_credential_ok(server), server)
                self.assertTrue(server["username"].endswith(":" + holder))

        await d.send(type="answer", call_id=call_id, sdp="v=0 the answer")
        self.assertEqual(await a.expect("answer"), {"type": "answer", "call_id": call_id, "sdp": "v=0 the answer"})
        # Candidates travel both ways, reduced to the fields the protocol defines.
        await a.send(type="candidate", call_id=call_id,
                     candidates=[{"candidate": "candidate:1 1 udp 1 127.0.0.1 5000 typ host", "sdpMid": "0",
                                  "sdpMLineIndex": 0, "extra": "dropped"}, {"candidate": ""}])
        relayed = await d.expect("candidate")
        self.assertEqual(relayed["candidates"], [{"candidate": "candidate:1 1 udp 1 127.0.0.1 5000 typ host",
                                                  "sdpMid": "0", "sdpMLineIndex": 0}, {"candidate": ""}])
        await d.send(type="candidate", call_id=call_id, candidates=[{"candidate": "candidate:2 1 udp 1 x 1 typ host"}])
        self.assertEqual((await a.expect("candidate"))["candidates"][0]["candidate"], "candidate:2 1 udp 1 x 1 typ host")
        # Reports stay at the service.
        await a.send(type="report", call_id=call_id, what="data_channel_created", label="2")
        await d.send(type="report", call_id=call_id, what="p2p_link_success")
        await d.send(type="set_device_type", id=3, device_type=0)
        self.assertEqual(await d.expect("ok"), {"type": "ok", "id": 3})
        sessions = await self.control("GET", "/_control/sessions")
        self.assertEqual(sessions[0]["reports"], [{"from": "app", "what": "data_channel_created", "label": "2"},
                                                  {"from": "device", "what": "p2p_link_success"}])
        await a.send(type="hangup", call_id=call_id, reason="done")
        self.assertEqual(await d.expect("hangup"), {"type": "hangup", "call_id": call_id, "reason": "done"})
        self.assertEqual(await self.control("GET", "/_control/sessions"), [])

    async def test_replaced_registration_closes_the_older_socket(self):
        older = await self.device("cam-2")
        await self.device("cam-2")
        await older.expect_error("replaced")
        await older.expect_closed(1000)
        self.assertEqual(len([d for d in await self.control("GET", "/_control/devices")
                              if d["device_id"] == "cam-2"]), 1)


class Refusals(ServiceCase):
    async def test_app_refusals_close_the_socket(self):
        await self.device("cam-r")
        long_sdp = "x" * 32769
        cases = [
            ("unknown device", dict(device_id="nobody"), "device_offline"),
            ("foreign token", dict(token=app_token("someone-else", "cam-r")), "token_scope"),
            ("forged token", dict(token=app_token("client", "cam-r", key="other-key")), "token_invalid"),
            ("expired token", dict(token=app_token("client", "cam-r", ttl_s=-1)), "token_invalid"),
            ("not a token", dict(token="s1.x.y"), "token_invalid"),
            ("id characters", dict(app_id="bad id!"), "bad_message"),
            ("id too long", dict(device_id="d" * 65), "bad_message"),
            ("sdp too long", dict(sdp=long_sdp), "bad_message"),
            ("sdp missing", dict(sdp=None), "bad_message"),
            ("negative link parameter", dict(link_param=-1), "bad_message"),
        ]
        for name, fields, code in cases:
            with self.subTest(name):
                a = await self.call("cam-r", **fields)
                error = await a.expect_error(code)
                self.assertEqual(error["id"], 7)
                if code != "bad_message":
                    await a.expect_closed(1000)

    async def test_device_busy_refuses_the_caller(self):
        d, a, call_id = await self.connected_call("cam-busy")
        await d.send(type="hangup", call_id=call_id, reason="busy")
        error = await a.expect_error("busy")
        self.assertEqual((error["id"], error["call_id"]), (7, call_id))
        await a.expect_closed(1000)

    async def test_device_going_offline_refuses_unanswered_callers(self):
        d, a, call_id = await self.connected_call("cam-gone")
        await d.close()
        self.clients.remove(d)
        error = await a.expect_error("device_offline")
        self.assertEqual(error["call_id"], call_id)
        await a.expect_closed(1000)

    async def test_messages_out_of_place(self):
        d = await self.device("cam-o")
        fresh = await self.client()
        cases = [
            ("refresh before register", fresh, dict(type="refresh", id=2, token=token("x")), "not_registered"),
            ("candidate before register", fresh, dict(type="candidate", call_id="c", candidates=[]),
             "not_registered"),
            ("unknown session", d, dict(type="candidate", call_id="nope", candidates=[]), "unknown_call"),
            ("answer to unknown session", d, dict(type="answer", call_id="nope", sdp="v=0"), "unknown_call"),
            ("hangup of unknown session", d, dict(type="hangup", call_id="nope", reason="x"), "unknown_call"),
            ("second register", d, dict(type="register", id=4, device_id="cam-o", token=token("cam-o")),
             "bad_message"),
            ("refresh with a foreign token", d, dict(type="refresh", id=5, token=token("cam-x")), "token_scope"),
            ("request without id", d, dict(type="set_device_type", device_type=1), "bad_message"),
            ("missing version", d, dict(type="set_device_type", id=6, device_type=1, v=None), "bad_message"),
        ]
        for name, client, message, code in cases:
            with self.subTest(name):
                await client.send(**message)
                error = await client.expect_error(code)
                if "id" in message:
                    self.assertEqual(error["id"], message["id"])
        # Still registered and callable after every refusal.
        a = await self.call("cam-o")
        await a.expect("accepted")

    async def test_other_major_version_closes_with_1002(self):
        c = await self.client()
        await c.send(type="register", v=2, id=1, device_id="cam-v", token=token("cam-v"))
        await c.expect_error("unsupported_version")
        await c.expect_closed(1002)


class HostileInput(ServiceCase):
    async def test_malformed_frames_are_refused_and_the_socket_stays(self):
        d, a, call_id = await self.connected_call("cam-h")
        raw_cases = [
            ("not JSON", "{not json"),
            ("not an object", "[1,2]"),
            ("type not a text", json.dumps({"type": 5, "v": 1})),
            ("unknown type", json.dumps({"type": "launch", "v": 1, "call_id": call_id})),
            ("candidate list too long", json.dumps({"type": "candidate", "v": 1, "call_id": call_id,
                                                    "candidates": [{"candidate": "c"}] * 65})),
            ("candidate line too long", json.dumps({"type": "candidate", "v": 1, "call_id": call_id,
                                                    "candidates": [{"candidate": "c" * 512}]})),
            ("sdpMid too long", json.dumps({"type": "candidate", "v": 1, "call_id": call_id,
                                            "candidates": [{"candidate": "c", "sdpMid": "m" * 64}]})),
            ("candidate not an object", json.dumps({"type": "candidate", "v": 1, "call_id": call_id,
                                                    "candidates": ["c"]})),
            ("call id too long", json.dumps({"type": "candidate", "v": 1, "call_id": "c" * 65, "candidates": []})),
        ]
        for name, text in raw_cases:
            with self.subTest(name):
                await d.ws.send_str(text)
                await d.expect_error("bad_message")
        await d.ws.send_bytes(b"\x00\x01")
        await d.expect_error("bad_message")
        # The session still works.
        await d.send(type="answer", call_id=call_id, sdp="v=0 a")
        await a.expect("answer")

    async def test_oversized_message_closes_with_1009(self):
        d = await self.device("cam-big")
        await d.ws.send_str(json.dumps({"type": "candidate", "v": 1, "call_id": "c", "pad": "x" * 65536}))
        await d.expect_closed(1009)
        devices = await self.control("GET", "/_control/devices")
        self.assertNotIn("cam-big", [x["device_id"] for x in devices])


class TimeOuts(ServiceCase):
    extra_args = ("--idle-timeout-ms", "1500", "--answered-linger-ms", "400")

    async def test_unanswered_call_times_out_on_both_sides(self):
        d, a, call_id = await self.connected_call("cam-t", timeout_ms=300)
        self.assertEqual(await a.expect("timeout"), {"type": "timeout", "call_id": call_id})
        self.assertEqual(await d.expect("timeout"), {"type": "timeout", "call_id": call_id})
        await d.send(type="answer", call_id=call_id, sdp="v=0 late")
        await d.expect_error("unknown_call")

    async def test_answered_session_is_forgotten_after_its_linger(self):
        d, a, call_id = await self.connected_call("cam-l")
        await d.send(type="answer", call_id=call_id, sdp="v=0")
        await a.expect("answer")
        await asyncio.sleep(0.8)
        await a.send(type="candidate", call_id=call_id, candidates=[])
        await a.expect_error("unknown_call")

    async def test_silent_socket_is_closed_and_pings_keep_one_open(self):
        silent = await self.client()
        pinging = await self.client()
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            await pinging.ws.ping()
            await asyncio.sleep(0.3)
        await silent.expect_closed(1001, timeout=0.1)
        self.assertFalse(pinging.ws.closed)
        await pinging.send(type="register", id=1, device_id="cam-p", token=token("cam-p"))
        await pinging.expect("registered")


class TokenLife(ServiceCase):
    async def test_expiry_makes_the_device_uncallable_until_refresh(self):
        d = await self.client()
        await d.send(type="register", id=1, device_id="cam-e", token=token("cam-e", ttl_s=1))
        self.assertLessEqual((await d.expect("registered"))["expires_in_ms"], 1000)
        lapsed = await d.expect_error("token_invalid")
        self.assertNotIn("id", lapsed)
        a = await self.call("cam-e")
        await a.expect_error("device_offline")
        await d.send(type="refresh", id=2, token=token("cam-e"))
        self.assertEqual(await d.expect("ok"), {"type": "ok", "id": 2})
        a = await self.call("cam-e")
        await a.expect("accepted")

    async def test_revoked_token_is_refused_until_refresh(self):
        d = await self.device("cam-rv")
        self.assertEqual(await self.control("POST", "/_control/revoke", {"device_id": "cam-rv"}), {"revoked": True})
        await d.expect_error("token_invalid")
        a = await self.call("cam-rv")
        await a.expect_error("device_offline")
        await d.send(type="refresh", id=2, token=token("cam-rv"))
        await d.expect("ok")
        devices = await self.control("GET", "/_control/devices")
        self.assertEqual([(x["callable"], x["refreshes"]) for x in devices if x["device_id"] == "cam-rv"], [(True, 1)])

    async def test_refresh_completes_a_refused_registration(self):
        d = await self.client()
        await d.send(type="register", id=1, device_id="cam-late", token=token("cam-late", ttl_s=-1))
        await d.expect_error("token_invalid")
        a = await self.call("cam-late")
        await a.expect_error("device_offline")
        await d.send(type="refresh", id=2, token=token("cam-late"))
        self.assertEqual((await d.expect("registered"))["id"], 2)


class Shutdown(unittest.IsolatedAsyncioTestCase):
    async def test_stopping_closes_every_socket_as_going_away(self):
        service = signal_service()
        try:
            device = await Client.open(service.base)
            await device.send(type="register", id=1, device_id="cam-stop", token=token("cam-stop"))
            await device.expect("registered")
            started = time.monotonic()
            service.proc.terminate()
            await device.expect_closed(1001)
            await asyncio.get_running_loop().run_in_executor(None, service.proc.wait, 10)
            self.assertLess(time.monotonic() - started, 10)
            await device.close()
        finally:
            service.stop()


class RelayOnly(ServiceCase):
    extra_args = ("--relay-only", "--turn-transports", "tcp")

    async def test_peers_learn_relay_candidates_and_tcp_turn_only(self):
        host = "a=candidate:1 1 udp 2 127.0.0.1 5000 typ host"
        relay = "a=candidate:2 1 udp 1 127.0.0.1 6000 typ relay raddr 127.0.0.1 rport 5000"
        d = await self.device("cam-relay")
        a = await self.call("cam-relay", sdp=f"v=0\r\n{host}\r\n{relay}\r\n")
        call_id = (await a.expect("accepted"))["call_id"]
        self.assertEqual([s["urls"] for s in (await a.expect("turn"))["servers"]],
                         ["turn:127.0.0.1:3478?transport=tcp"])
        self.assertEqual((await d.expect("call"))["sdp"], f"v=0\r\n{relay}\r\n")
        await d.expect("turn")
        await d.send(type="answer", call_id=call_id, sdp=f"v=0\r\n{host}\r\n")
        self.assertEqual((await a.expect("answer"))["sdp"], "v=0\r\n")
        await d.send(type="candidate", call_id=call_id, candidates=[{"candidate": host[2:]}])
        await d.send(type="candidate", call_id=call_id,
                     candidates=[{"candidate": host[2:]}, {"candidate": relay[2:]}, {"candidate": ""}])
        # The first message held host candidates only and was not passed on.
        self.assertEqual((await a.expect("candidate"))["candidates"], [{"candidate": relay[2:]}, {"candidate": ""}])


class WithRtcService(unittest.IsolatedAsyncioTestCase):
    """Tokens the RTC service hands out on start and connect open the signalling service."""

    TABLE = "0011223344556677"

    @classmethod
    def setUpClass(cls):
        cls.signal = signal_service()
        cls.rtc = Service("rtc_service.py", "--device", "cam-s:SECRET", "--token", "apptok:cam-s",
                          "--connect-str-table", cls.TABLE, "--signal-key", KEY,
                          "--signal-addr", f"ws://127.0.0.1:{cls.signal.port}/v1/signal", "--ttl", "120")

    @classmethod
    def tearDownClass(cls):
        cls.rtc.stop()
        cls.signal.stop()

    def inner(self, data):
        table = bytes.fromhex(self.TABLE)
        raw = base64.b64decode(data["connect_str"])
        return json.loads(bytes(b ^ table[i % 8] for i, b in enumerate(raw)))["p2p_protocols"]["vowebrtc2"]

    async def post(self, http, path, doc, headers):
        body = json.dumps(doc).encode()
        async with http.post(self.rtc.base + path, data=body, headers=headers) as r:
            return (await r.json())["data"]

    async def signed(self, http, path, doc):
        doc = dict(doc, ts=int(time.time()), nonce=os.urandom(8).hex())
        body = json.dumps(doc).encode()
        signature = rtc_service.sign("SECRET", path, body)
        async with http.post(self.rtc.base + path, data=body,
                             headers={"X-Vo-Signature": f"ZUVadI2 cam-s.{signature}"}) as r:
            return (await r.json())["data"]

    async def test_device_and_app_tokens_of_the_rtc_service(self):
        async with aiohttp.ClientSession() as http:
            started = self.inner(await self.signed(http, "/v1/start", {"local_id": "cam-s"}))
            self.assertEqual(started["ttl"], 120)
            device = await Client.open(started["signal_addr"].replace("ws://", "http://").replace("/v1/signal", ""))
            await device.send(type="register", id=1, device_id="cam-s", token=started["signal_token"])
            self.assertGreater((await device.expect("registered"))["expires_in_ms"], 100000)

            refreshed = await self.signed(http, "/v1/refresh-signal-token", {"signal_token": started["signal_token"]})
            await device.send(type="refresh", id=2, token=refreshed["signal_token"])
            await device.expect("ok")

            connect = self.inner(await self.post(http, "/v1/connect", {"peer_id": "cam-s"},
                                                 {"Authorization": "Bearer apptok"}))
            app = await Client.open(self.signal.base)
            await app.send(type="call", id=9, app_id="client", token=connect["signal_token"], device_id="cam-s",
                           sdp="v=0", link_param=0)
            await app.expect("accepted")
            # The same token does not open a registration for the device id.
            other = await Client.open(self.signal.base)
            await other.send(type="register", id=1, device_id="cam-s", token=connect["signal_token"])
            await other.expect_error("token_scope")
            for c in (device, app, other):
                await c.close()


if __name__ == "__main__":
    unittest.main()
