#!/usr/bin/python3
"""Reference RTC service for tests and the demo.

Implements the service side of the device and app calls on 127.0.0.1: POST /v1/start,
/v1/connect, /v1/refresh-signal-token and /v1/whipconnect with the JSON envelope
{"code", "data", "message"}, plus a WHIP endpoint. With a WHIP responder registered at run time
(/_control/whip-responder, an answering peer's own WHIP endpoint) both WHIP paths carry a real
peer's answer: the offer is posted to it and its answer returned. Every signed request is
checked against the signer's secret key (ZUVadI2), "ts" must be fresh and a nonce is accepted
once; connect calls need a known Bearer token. Tests script exceptional answers and read back
what was received through /_control/*.

With --signal-key, signalling tokens have the form the signalling service checks
(signal_service.py): signed with the key the two share, for the device on start and refresh and
for the caller's app id (--app-id) on connect, valid --ttl seconds. Without it no signalling
service can check them, and they are opaque random texts.

Start:  /usr/bin/python3 services/rtc_service.py --port 0 --device dev1:SECRET \
            --token tok1:dev1 --connect-str-table 0011223344556677 \
            --signal-key KEY --signal-addr ws://127.0.0.1:PORT/v1/signal
It prints "LISTENING <port>" on standard output once it accepts connections.
"""
import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import secrets
import ssl
import sys
import time
import urllib.parse

import aiohttp
from aiohttp import web

from service_runtime import run, serve_on_loopback
from signal_service import issue_signal_token

SIGNATURE_SCHEME = "ZUVadI2"

# Service error codes of this reference service.
E_NO_SIGNATURE = 4010
E_BAD_SIGNATURE = 4011
E_STALE_TS = 4012
E_REPLAYED_NONCE = 4013
E_BAD_BODY = 4000
E_UNKNOWN_SIGNER = 4014
E_BAD_TOKEN = 4030
E_UNKNOWN_PEER = 4040
E_UNKNOWN_SIGNAL_TOKEN = 4041
E_WHIP_RESPONDER = 5020

# A responder answers within the SDK's own limit for one service request (10 s).
WHIP_RESPONDER_TIMEOUT_S = 8


def string_to_sign(path_qs: str, body: bytes) -> bytes:
    """Canonical path, LF, query pieces sorted bytewise, LF, SHA-256 hex of the body."""
    path, _, query = path_qs.partition("?")
    pieces = sorted((p for p in query.split("&") if p), key=lambda s: s.encode())
    digest = hashlib.sha256(body).hexdigest()
    return (path + "\n" + "&".join(pieces) + "\n" + digest).encode()


def sign(secret: str, path_qs: str, body: bytes) -> str:
    mac = hmac.new(secret.encode(), string_to_sign(path_qs, body), hashlib.sha256).digest()
    return base64.b64encode(mac).decode().replace("+", "-").replace("/", "_").rstrip("=")


def scramble(data: bytes, table: bytes) -> str:
    return base64.b64encode(bytes(b ^ table[i % 8] for i, b in enumerate(data))).decode()


class ServiceError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class RtcService:
    def __init__(self, args):
        self.args = args
        self.secrets = dict(d.split(":", 1) for d in args.device)
        self.tokens = {}
        for entry in args.token:
            token, _, peers = entry.partition(":")
            self.tokens[token] = set(peers.split(",")) if peers else {"*"}
        self.wakeup = dict(w.split("=", 1) for w in args.wakeup)
        self.table = bytes.fromhex(args.connect_str_table)
        if len(self.table) != 8:
            raise SystemExit("--connect-str-table must be 8 bytes in hex")
        self.seen_nonces = {}
        self.signal_key = args.signal_key.encode()
        self.signal_tokens = {}  # token -> local id (a token is refreshed once)
        self.whip_tokens = set()
        self.whip_responder = ""  # WHIP endpoint of the answering peer; "" = made-up answers
        self.scripts = []  # canned answers, first match wins
        self.received = []  # every request, for tests to inspect
        self.ttl = args.ttl  # settable at run time through /_control/config
        self.refresh_delay_ms = 0  # holds every refresh answer this long (a refresh in flight)

    # ---- helpers -----------------------------------------------------------------------
    def envelope(self, data, code=200, message="ok", headers=None):
        return web.json_response({"code": code, "data": data, "message": message}, headers=headers)

    def check_signature(self, request, body: bytes, required: bool):
        value = request.headers.get("X-Vo-Signature")
        if value is None:
            if required:
                raise ServiceError(E_NO_SIGNATURE, "signature required")
            return None
        scheme, _, rest = value.partition(" ")
        signer, _, signature = rest.rpartition(".")
        if scheme != SIGNATURE_SCHEME or not signer:
            raise ServiceError(E_BAD_SIGNATURE, "malformed signature")
        secret = self.secrets.get(signer)
        if secret is None:
            raise ServiceError(E_UNKNOWN_SIGNER, "unknown signer")
        expected = sign(secret, request.path_qs, body)
        if not hmac.compare_digest(expected, signature):
            raise ServiceError(E_BAD_SIGNATURE, "signature mismatch")
        return signer

    def check_fresh(self, doc):
        ts = doc.get("ts")
        if not isinstance(ts, int) or abs(time.time() - ts) > self.args.ts_window:
            raise ServiceError(E_STALE_TS, "stale or missing ts")
        nonce = doc.get("nonce")
        if not isinstance(nonce, str) or not nonce:
            raise ServiceError(E_BAD_BODY, "missing nonce")
        now = time.time()
        for old, at in list(self.seen_nonces.items()):
            if now - at > 2 * self.args.ts_window:
                del self.seen_nonces[old]
        if nonce in self.seen_nonces:
            raise ServiceError(E_REPLAYED_NONCE, "replayed nonce")
        self.seen_nonces[nonce] = now

    def check_bearer(self, request, peer_id):
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            raise ServiceError(E_BAD_TOKEN, "missing bearer token")
        allowed = self.tokens.get(auth[len("Bearer "):])
        if allowed is None or not ("*" in allowed or peer_id in allowed):
            raise ServiceError(E_BAD_TOKEN, "token not valid for this peer")

    def issue_signal_token(self, local_id, subject=None):
        """A token for subject (the device itself when not given) that local_id may refresh."""
        if self.signal_key:
            token = issue_signal_token(self.signal_key, subject or local_id, self.ttl)
        else:
            token = secrets.token_hex(16)
        self.signal_tokens[token] = local_id
        return token

    def connect_str(self, inner):
        return scramble(json.dumps(inner, separators=(",", ":")).encode(), self.table)

    def protocols(self, local_id, with_ttl=True, subject=None):
        vowebrtc2 = {"signal_addr": self.args.signal_addr,
                     "signal_token": self.issue_signal_token(local_id, subject)}
        if with_ttl:
            vowebrtc2["ttl"] = self.ttl
        whip_token = secrets.token_hex(16)
        self.whip_tokens.add(whip_token)
        base = f"{self.scheme}://127.0.0.1:{self.port}"
        return {"vowebrtc2": vowebrtc2, "whip": {"end_addr": base + "/whip/endpoint", "token": whip_token}}

    async def read_json(self, request):
        body = await request.read()
        try:
            doc = json.loads(body.decode() or "null")
        except (UnicodeDecodeError, json.JSONDecodeError):
            raise ServiceError(E_BAD_BODY, "body is not JSON")
        if not isinstance(doc, dict):
            raise ServiceError(E_BAD_BODY, "body is not an object")
        return body, doc

    # ---- operations --------------------------------------------------------------------
    async def start(self, request):
        body, doc = await self.read_json(request)
        signer = self.check_signature(request, body, required=True)
        self.check_fresh(doc)
        if doc.get("local_id") != signer:
            raise ServiceError(E_BAD_SIGNATURE, "local_id differs from the signer")
        inner = {"p2p_protocols": self.protocols(signer)}
        if doc.get("wakeup") == 1 and signer in self.wakeup:
            server, _, login = self.wakeup[signer].partition("|")
            inner["wakeup_info"] = {"wakeup_server": server,
                                    "login_data": base64.b64encode(login.encode()).decode()}
        return self.envelope({"connect_str": self.connect_str(inner)})

    async def read_app_call(self, request):
        """An app's call for a peer: optional signature, a Bearer token valid for a known peer."""
        body, doc = await self.read_json(request)
        self.check_signature(request, body, required=False)
        peer = doc.get("peer_id")
        self.check_bearer(request, peer)
        if peer not in self.secrets:
            raise ServiceError(E_UNKNOWN_PEER, "unknown peer")
        return doc, peer

    async def connect(self, request):
        doc, peer = await self.read_app_call(request)
        if "nonce" in doc or "ts" in doc:
            self.check_fresh(doc)
        inner = {"p2p_protocols": self.protocols(peer, with_ttl=self.args.ttl_inside, subject=self.args.app_id)}
        data = {"connect_str": self.connect_str(inner)}
        if not self.args.ttl_inside:
            data["ttl"] = self.ttl
        return self.envelope(data)

    async def refresh(self, request):
        body, doc = await self.read_json(request)
        signer = self.check_signature(request, body, required=True)
        self.check_fresh(doc)
        if self.refresh_delay_ms > 0:
            await asyncio.sleep(self.refresh_delay_ms / 1000.0)
        old = doc.get("signal_token")
        if self.signal_tokens.get(old) != signer:
            raise ServiceError(E_UNKNOWN_SIGNAL_TOKEN, "unknown signal token")
        del self.signal_tokens[old]
        return self.envelope({"signal_token": self.issue_signal_token(signer), "ttl": self.ttl})

    async def whipconnect(self, request):
        doc, peer = await self.read_app_call(request)
        offer = doc.get("offer_sdp")
        if not isinstance(offer, str) or not offer:
            raise ServiceError(E_BAD_BODY, "missing offer_sdp")
        if self.args.whip_mode == "answer":
            return self.envelope({"answer_sdp": await self.answer_offer(offer)})
        return self.envelope({"connect_str": self.connect_str({"p2p_protocols": self.protocols(peer)})})

    async def echo(self, request):
        """Any path under /v1/echo: verifies a signature when one is sent and echoes the request."""
        body = await request.read()
        signer = self.check_signature(request, body, required=False)
        return self.envelope({"signer": signer, "method": request.method, "path": request.path_qs,
                              "body": body.decode(errors="replace"),
                              "authorization": request.headers.get("Authorization")})

    async def whip_endpoint(self, request):
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or auth[len("Bearer "):] not in self.whip_tokens:
            return web.Response(status=401, text="unauthorized")
        if request.content_type != "application/sdp":
            return web.Response(status=415, text="offer must be application/sdp")
        offer = (await request.read()).decode(errors="replace")
        try:
            answer = await self.answer_offer(offer)
        except ServiceError as err:
            return web.Response(status=502, text=err.message)
        return web.Response(status=201, text=answer, content_type="application/sdp",
                            headers={"Location": "/whip/session/1"})

    async def answer_offer(self, offer):
        """The answer to a WHIP offer: the registered responder's, or a made-up one without it."""
        if not self.whip_responder:
            return answer_for(offer)
        timeout = aiohttp.ClientTimeout(total=WHIP_RESPONDER_TIMEOUT_S)
        try:
            async with aiohttp.ClientSession(timeout=timeout) as session:
                async with session.post(self.whip_responder, data=offer.encode(),
                                        headers={"Content-Type": "application/sdp"}) as reply:
                    answer = await reply.text()
                    if reply.status not in (200, 201) or not answer:
                        raise ServiceError(E_WHIP_RESPONDER, f"responder answered {reply.status}")
                    return answer
        except (aiohttp.ClientError, asyncio.TimeoutError) as err:
            raise ServiceError(E_WHIP_RESPONDER, f"responder unreachable: {err!r}")

    # ---- control -----------------------------------------------------------------------
    async def control_script(self, request):
        self.scripts.append(await request.json())
        return web.json_response({"queued": len(self.scripts)})

    async def control_received(self, request):
        return web.json_response(self.received)

    async def control_reset(self, request):
        self.scripts.clear()
        self.received.clear()
        self.ttl = self.args.ttl
        self.refresh_delay_ms = 0
        self.whip_responder = ""
        return web.json_response({})

    async def control_config(self, request):
        """{"ttl": seconds, "refresh_delay_ms": ms}: either member may be left out."""
        doc = await request.json()
        if "ttl" in doc:
            self.ttl = int(doc["ttl"])
        if "refresh_delay_ms" in doc:
            self.refresh_delay_ms = int(doc["refresh_delay_ms"])
        return web.json_response({"ttl": self.ttl, "refresh_delay_ms": self.refresh_delay_ms})

    async def control_invalidate_signal_tokens(self, request):
        """Forgets every issued signalling token: the next refresh answers 4041."""
        count = len(self.signal_tokens)
        self.signal_tokens.clear()
        return web.json_response({"invalidated": count})

    async def control_whip_responder(self, request):
        """{"url": "http://127.0.0.1:PORT/..."}: offers go to this WHIP endpoint; "" forgets it.
        Only loopback addresses: the service never sends anywhere else."""
        url = (await request.json()).get("url", "")
        if not isinstance(url, str) or (url and not is_loopback_http(url)):
            return web.json_response({"error": "responder must be http://127.0.0.1"}, status=400)
        self.whip_responder = url
        return web.json_response({"url": url})

    def scripted(self, path):
        for script in self.scripts:
            if script.get("path") == path:
                script["times"] = script.get("times", 1) - 1
                if script["times"] <= 0:
                    self.scripts.remove(script)
                return web.Response(status=script.get("status", 200), headers=script.get("headers", {}),
                                    body=script.get("body", "").encode())
        return None

    @web.middleware
    async def middleware(self, request, handler):
        if not request.path.startswith("/_control"):
            body = await request.read()
            self.received.append({"method": request.method, "path": request.path_qs,
                                  "headers": dict(request.headers), "body": body.decode(errors="replace")})
            canned = self.scripted(request.path)
            if canned is not None:
                return canned
        try:
            return await handler(request)
        except ServiceError as err:
            return self.envelope(None, code=err.code, message=err.message)

    def app(self):
        app = web.Application(middlewares=[self.middleware], client_max_size=1 << 20)
        app.router.add_post("/v1/start", self.start)
        app.router.add_post("/v1/connect", self.connect)
        app.router.add_post("/v1/refresh-signal-token", self.refresh)
        app.router.add_post("/v1/whipconnect", self.whipconnect)
        app.router.add_post("/whip/endpoint", self.whip_endpoint)
        app.router.add_route("*", "/v1/echo{tail:.*}", self.echo)
        app.router.add_post("/_control/script", self.control_script)
        app.router.add_get("/_control/received", self.control_received)
        app.router.add_post("/_control/reset", self.control_reset)
        app.router.add_post("/_control/config", self.control_config)
        app.router.add_post("/_control/invalidate-signal-tokens", self.control_invalidate_signal_tokens)
        app.router.add_post("/_control/whip-responder", self.control_whip_responder)
        return app


def is_loopback_http(url: str) -> bool:
    parts = urllib.parse.urlsplit(url)
    return parts.scheme == "http" and parts.hostname == "127.0.0.1"


def answer_for(offer: str) -> str:
    """A well-formed answer naming the offer it answers; the reference service has no media."""
    tag = hashlib.sha256(offer.encode()).hexdigest()[:16]
    return f"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=reference-answer {tag}\r\nt=0 0\r\n"


async def serve(args):
    service = RtcService(args)
    ssl_ctx = None
    if args.tls_cert:
        ssl_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_ctx.load_cert_chain(args.tls_cert, args.tls_key)
    service.scheme = "https" if ssl_ctx else "http"

    def listening(port):
        service.port = port
        if not args.signal_addr:
            args.signal_addr = f"ws://127.0.0.1:{port}/v1/signal"

    await serve_on_loopback(service.app(), args.port, ssl_ctx, listening)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--device", action="append", default=[], help="ID:SECRET of a device or signing client")
    p.add_argument("--token", action="append", default=[], help="TOKEN:PEER[,PEER...] bearer token (no peers: any)")
    p.add_argument("--wakeup", action="append", default=[], help="ID=host:port[,host:port]|login-data")
    p.add_argument("--connect-str-table", required=True, help="8-byte descrambling table in hex")
    p.add_argument("--signal-addr", default="", help="signalling address handed out (ws:// or wss:// URL)")
    p.add_argument("--signal-key", default="", help="key shared with the signalling service")
    p.add_argument("--app-id", default="client", help="the app id a caller signals with")
    p.add_argument("--ttl", type=int, default=600)
    p.add_argument("--ttl-inside", action="store_true", help="put ttl inside vowebrtc2 on connect")
    p.add_argument("--ts-window", type=int, default=300)
    p.add_argument("--whip-mode", choices=["endpoint", "answer"], default="endpoint")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    run(serve(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
