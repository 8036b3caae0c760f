#!/usr/bin/python3
"""Reference RTC service for tests and the demo.

Implements the service side of the device and app calls on 127.0.0.1: POST /v1/start,
/v1/connect, /v1/refresh-signal-token and /v1/whipconnect with the JSON envelope
{"code", "data", "message"}, plus a WHIP endpoint. With a WHIP responder registered at run time
(/_control/whip-responder, an answering peer's own WHIP endpoint) both WHIP paths carry a real
peer's answer: the offer is posted to it and its answer returned. Every signed request is
checked against the signer's secret key (ZUVadI2), "ts" must be fresh and a nonce is accepted
once; connect calls need a known Bearer token. With --test-control, tests script exceptional
answers and read back the last requests received (credentials masked, bodies cut) through
/_control/*; without it those routes do not exist.

With --signal-key, signalling tokens have the form the signalling service checks
(signal_service.py): signed with the key the two share, valid --ttl seconds, and carrying what
they may reach: on start a device token that registers that device only; on connect and
whipconnect an app token that calls the requested peer only, as the app id --app-id. A refresh
keeps what the old token reached; only the device (for its own token) or the signer of the
connect (for an app token) may refresh. Without --signal-key no signalling service can check
them, and they are opaque random texts.

Start:  /usr/bin/python3 services/rtc_service.py --port 0 --device dev1:SECRET \
            --token tok1:dev1 --connect-str-table 0011223344556677 \
            --signal-key KEY --signal-addr ws://127.0.0.1:PORT/v1/signal
It prints "LISTENING <port>" on standard output once it accepts connections. Arguments may
also be read from a file, one a line: rtc_service.py @FILE (secrets stay out of the command line).
"""
import argparse
import asyncio
import base64
import collections
import hashlib
import hmac
import json
import re
import secrets
import ssl
import sys
import time
import urllib.parse

import aiohttp
from aiohttp import web

from service_runtime import (ConnectionLimits, JsonRefused, add_connection_limit_args, parse_json, run,
                             serve_on_loopback)
from signal_service import ROLE_APP, ROLE_DEVICE, issue_signal_token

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

# What /_control/received keeps: the last requests only, each cut, so a stream of large
# requests cannot grow the service.
RECEIVED_KEPT = 100
RECEIVED_BODY_CHARS = 16384
RECEIVED_HEADERS = 64
RECEIVED_HEADER_CHARS = 1024
MAX_SCRIPTS = 64
# Credentials never stored: the value after the scheme of these headers, the signature part of
# X-Vo-Signature and the string value of these JSON body members are masked.
CREDENTIAL_HEADERS = {"authorization", "proxy-authorization", "cookie"}
SIGNATURE_HEADER = "x-vo-signature"
CREDENTIAL_MEMBER = re.compile(r'("(?:signal_token|token|secret|password)"\s*:\s*")((?:[^"\\]|\\.)*)"')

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
        self.signal_tokens = {}  # token -> (who may refresh it, its grant); refreshed once
        self.whip_tokens = set()
        self.whip_responder = ""  # WHIP endpoint of the answering peer; "" = made-up answers
        self.scripts = []  # canned answers, first match wins
        self.received = collections.deque(maxlen=RECEIVED_KEPT)  # the last requests, for tests to inspect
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

    def issue_signal_token(self, refresher, grant):
        """A token granting grant = (role, subject, target) that only the signer refresher may
        refresh (None: nobody)."""
        if self.signal_key:
            token = issue_signal_token(self.signal_key, *grant, self.ttl)
        else:
            token = secrets.token_hex(16)
        self.signal_tokens[token] = (refresher, grant)
        return token

    def connect_str(self, inner):
        return scramble(json.dumps(inner, separators=(",", ":")).encode(), self.table)

    def protocols(self, refresher, grant, with_ttl=True):
        vowebrtc2 = {"signal_addr": self.args.signal_addr,
                     "signal_token": self.issue_signal_token(refresher, grant)}
        if with_ttl:
            vowebrtc2["ttl"] = self.ttl
        whip_token = secrets.token_hex(16)
        self.whip_tokens.add(whip_token)
        base = f"{self.scheme}://127.0.0.1:{self.port}"
        return {"vowebrtc2": vowebrtc2, "whip": {"end_addr": base + "/whip/endpoint", "token": whip_token}}

    async def read_json(self, request):
        body = await request.read()
        try:
            doc = parse_json(body or b"null")
        except JsonRefused as err:
            raise ServiceError(E_BAD_BODY, f"body is not JSON the service takes: {err}")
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
        inner = {"p2p_protocols": self.protocols(signer, (ROLE_DEVICE, signer, ""))}
        if doc.get("wakeup") == 1 and signer in self.wakeup:
            server, _, login = self.wakeup[signer].partition("|")
            inner["wakeup_info"] = {"wakeup_server": server,
                                    "login_data": base64.b64encode(login.encode()).decode()}
        return self.envelope({"connect_str": self.connect_str(inner)})

    async def read_app_call(self, request):
        """An app's call for a peer: optional signature, a Bearer token valid for a known peer.
        Returns the body, the peer and the signer (None when unsigned)."""
        body, doc = await self.read_json(request)
        signer = self.check_signature(request, body, required=False)
        peer = doc.get("peer_id")
        self.check_bearer(request, peer)
        if peer not in self.secrets:
            raise ServiceError(E_UNKNOWN_PEER, "unknown peer")
        return doc, peer, signer

    def app_protocols(self, peer, signer, with_ttl=True):
        """The app's way to peer: its signalling token calls peer only, as --app-id; only the
        app's own signer may refresh it, never the device it reaches."""
        return self.protocols(signer, (ROLE_APP, self.args.app_id, peer), with_ttl)

    async def connect(self, request):
        doc, peer, signer = await self.read_app_call(request)
        if "nonce" in doc or "ts" in doc:
            self.check_fresh(doc)
        inner = {"p2p_protocols": self.app_protocols(peer, signer, with_ttl=self.args.ttl_inside)}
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
        refresher, grant = self.signal_tokens.get(old if isinstance(old, str) else "", (None, None))
        if refresher is None or refresher != signer:
            raise ServiceError(E_UNKNOWN_SIGNAL_TOKEN, "unknown signal token")
        del self.signal_tokens[old]
        # The new token grants exactly what the old one did: a refreshed app token still
        # reaches its one device only.
        return self.envelope({"signal_token": self.issue_signal_token(refresher, grant), "ttl": self.ttl})

    async def whipconnect(self, request):
        doc, peer, signer = await self.read_app_call(request)
        offer = doc.get("offer_sdp")
        if not isinstance(offer, str) or not offer:
            raise ServiceError(E_BAD_BODY, "missing offer_sdp")
        if self.args.whip_mode == "answer":
            return self.envelope({"answer_sdp": await self.answer_offer(offer)})
        return self.envelope({"connect_str": self.connect_str({"p2p_protocols": self.app_protocols(peer, signer)})})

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
        """{"path", "status", "headers", "body", "times"}: the next requests to path get this answer."""
        script = await control_doc(request)
        if not valid_script(script):
            raise web.HTTPBadRequest(text="a script needs a text path; status 200-599, headers of texts, "
                                          "a text body and a positive times are optional")
        if len(self.scripts) >= MAX_SCRIPTS:
            raise web.HTTPBadRequest(text=f"at most {MAX_SCRIPTS} scripts wait at once")
        self.scripts.append(script)
        return web.json_response({"queued": len(self.scripts)})

    async def control_received(self, request):
        return web.json_response(list(self.received))

    async def control_reset(self, request):
        self.scripts.clear()
        self.received.clear()
        self.ttl = self.args.ttl
        self.refresh_delay_ms = 0
        self.whip_responder = ""
        return web.json_response({})

    async def control_config(self, request):
        """{"ttl": seconds, "refresh_delay_ms": ms}: either member may be left out."""
        doc = await control_doc(request)
        for name in ("ttl", "refresh_delay_ms"):
            if name in doc and (isinstance(doc[name], bool) or not isinstance(doc[name], int)
                                or not 0 <= doc[name] <= 86400000):
                raise web.HTTPBadRequest(text=f"{name}: a whole number is required")
        if "ttl" in doc:
            self.ttl = doc["ttl"]
        if "refresh_delay_ms" in doc:
            self.refresh_delay_ms = doc["refresh_delay_ms"]
        return web.json_response({"ttl": self.ttl, "refresh_delay_ms": self.refresh_delay_ms})

    async def control_invalidate_signal_tokens(self, request):
        """Forgets every issued signalling token: the next refresh answers 4041."""
        count = len(self.signal_tokens)
        self.signal_tokens.clear()
        return web.json_response({"invalidated": count})

    async def control_whip_responder(self, request):
        """{"url": "http://127.0.0.1:PORT/..."}: offers go to this WHIP endpoint; "" forgets it.
        Only loopback addresses: the service never sends anywhere else."""
        url = (await control_doc(request)).get("url", "")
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
            self.received.append(recorded(request, await request.read()))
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
        if not self.args.test_control:  # scripting answers and reading requests is for tests only
            return app
        app.router.add_post("/_control/script", self.control_script)
        app.router.add_get("/_control/received", self.control_received)
        app.router.add_post("/_control/reset", self.control_reset)
        app.router.add_post("/_control/config", self.control_config)
        app.router.add_post("/_control/invalidate-signal-tokens", self.control_invalidate_signal_tokens)
        app.router.add_post("/_control/whip-responder", self.control_whip_responder)
        return app


async def control_doc(request):
    """The JSON object a control request carries; anything else is a 400."""
    try:
        doc = parse_json(await request.read() or b"{}")
    except JsonRefused as err:
        raise web.HTTPBadRequest(text=str(err))
    if not isinstance(doc, dict):
        raise web.HTTPBadRequest(text="an object is required")
    return doc


def valid_script(script):
    def is_int(value):
        return isinstance(value, int) and not isinstance(value, bool)
    headers = script.get("headers", {})
    return (isinstance(script.get("path"), str) and is_int(script.get("status", 200))
            and 200 <= script.get("status", 200) <= 599 and isinstance(headers, dict)
            and all(isinstance(v, str) for v in headers.values())
            and isinstance(script.get("body", ""), str) and is_int(script.get("times", 1))
            and script.get("times", 1) >= 1)


def masked(secret: str) -> str:
    """As long as the credential (tests check how much of a token was sent), nothing of it."""
    return "*" * min(len(secret), RECEIVED_HEADER_CHARS)


def recorded_header(name: str, value: str) -> str:
    lowered = name.lower()
    if lowered in CREDENTIAL_HEADERS:
        scheme, space, credential = value.partition(" ")
        return scheme[:RECEIVED_HEADER_CHARS] + space + masked(credential) if space else masked(value)
    if lowered == SIGNATURE_HEADER:
        scheme_and_signer, dot, signature = value.rpartition(".")
        return scheme_and_signer[:RECEIVED_HEADER_CHARS] + dot + masked(signature) if dot else masked(value)
    return value[:RECEIVED_HEADER_CHARS]


def recorded(request, body: bytes) -> dict:
    """What /_control/received shows of a request: bounded, and without its credentials."""
    headers = {}
    for name, value in request.headers.items():
        if len(headers) >= RECEIVED_HEADERS:
            break
        headers[name[:RECEIVED_HEADER_CHARS]] = recorded_header(name, value)
    # Masked before the cut, so a cut never leaves part of a credential.
    text = CREDENTIAL_MEMBER.sub(lambda m: m.group(1) + masked(m.group(2)) + '"', body.decode(errors="replace"))
    return {"method": request.method, "path": request.path_qs[:RECEIVED_HEADER_CHARS], "headers": headers,
            "body": text[:RECEIVED_BODY_CHARS], "body_bytes": len(body)}


def is_loopback_http(url: str) -> bool:
    parts = urllib.parse.urlsplit(url)
    return parts.scheme == "http" and parts.hostname == "127.0.0.1"


def answer_for(offer: str) -> str:
    """A well-formed answer naming the offer it answers; the reference service has no media."""
    tag = hashlib.sha256(offer.encode()).hexdigest()[:16]
    return f"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=reference-answer {tag}\r\nt=0 0\r\n"


def log(line):
    print(f"rtc_service: {line}", file=sys.stderr, flush=True)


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

    await serve_on_loopback(service.app(), args.port, ssl_ctx, listening, ConnectionLimits.from_args(args, log))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                fromfile_prefix_chars="@")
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
    p.add_argument("--test-control", action="store_true",
                   help="serve /_control/* (scripted answers, received requests, settings): for tests only")
    add_connection_limit_args(p)
    run(serve(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
