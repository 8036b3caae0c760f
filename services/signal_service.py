#!/usr/bin/python3
"""Reference signalling service for tests and the demo (docs/signalling-protocol.md, version 1).

Devices register over a WebSocket with a signalling token of the RTC service and wait for calls;
an app opens one WebSocket per call. The service checks the tokens with the key it shares with
the RTC service, and what each may reach: a device token registers its own device id only, an
app token calls its one device as its app id only. It routes each call to the registered device,
hands both sides a TURN list with time-limited credentials for a coturn started with
--use-auth-secret --static-auth-secret, relays answers, candidates and hang-ups and ends
sessions that are not answered in time.
With --test-control, tests revoke tokens and read the registrations and sessions through
/_control/*; without it those routes do not exist.

Start:  /usr/bin/python3 services/signal_service.py --port 0 --signal-key KEY \
            --turn-host 127.0.0.1 --turn-port 3478 --turn-secret SECRET
It prints "LISTENING <port>" on standard output once it accepts connections; the WebSocket
path is /v1/signal. Arguments may also be read from a file, one a line: signal_service.py @FILE.
"""
import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import re
import secrets
import sys
import time

from aiohttp import WSMsgType, web

from service_runtime import (ConnectionLimits, JsonRefused, add_connection_limit_args, parse_json, peer_text, run,
                             serve_on_loopback)

PROTOCOL_MAJOR = 1
MAX_MESSAGE_BYTES = 65536
MAX_SDP_BYTES = 32768
MAX_CANDIDATES = 64
MAX_CANDIDATE_LINE = 511
MAX_SDP_MID = 63
MAX_CALL_ID = 64
MAX_SHORT_TEXT = 64  # reason, report "what" and "label"
MAX_STORED_REPORTS = 64  # per session; later reports are counted, not kept
DEFAULT_CALL_TIMEOUT_MS = 25000
MAX_CALL_TIMEOUT_MS = 60000
ID_PATTERN = re.compile(r"[A-Za-z0-9._:-]{1,64}")

CLOSE_NORMAL = 1000
CLOSE_IDLE = 1001  # going away: idle, or the service stops
CLOSE_PROTOCOL = 1002
CLOSE_TOO_BIG = 1009

# Error codes of the protocol.
E_BAD_MESSAGE = "bad_message"
E_NOT_REGISTERED = "not_registered"
E_TOKEN_INVALID = "token_invalid"
E_TOKEN_SCOPE = "token_scope"  # a valid token used beyond its role, device or app id
E_DEVICE_OFFLINE = "device_offline"
E_BUSY = "busy"
E_UNKNOWN_CALL = "unknown_call"
E_REPLACED = "replaced"
E_UNSUPPORTED_VERSION = "unsupported_version"


# ---- tokens ------------------------------------------------------------------------------------
def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def _b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


ROLE_DEVICE = "device"
ROLE_APP = "app"
_ROLE_MARKS = {ROLE_DEVICE: "d", ROLE_APP: "a"}


class SignalToken:
    """What a token grants: a device token registers its subject (a device id); an app token
    calls its target (one device id) under its subject (an app id)."""

    def __init__(self, role, subject, target, expiry_ms):
        self.role = role
        self.subject = subject
        self.target = target
        self.expiry_ms = expiry_ms


def issue_signal_token(key: bytes, role: str, subject: str, target: str, ttl_s: int) -> str:
    """s2.<role>.<subject>.<target>.<expiry ms>.<nonce>.<signature>, valid ttl_s seconds; target
    is "" for a device. With 64-character ids it is 253 characters: it must fit the SDK's
    255-character token fields."""
    expiry_ms = int(time.time() * 1000) + ttl_s * 1000
    body = (f"s2.{_ROLE_MARKS[role]}.{_b64url(subject.encode())}.{_b64url(target.encode())}."
            f"{expiry_ms}.{secrets.token_hex(8)}")
    return body + "." + _b64url(hmac.new(key, body.encode(), hashlib.sha256).digest())


def issue_device_token(key: bytes, device_id: str, ttl_s: int) -> str:
    """A token that registers device_id (and refreshes its registration), valid ttl_s seconds."""
    return issue_signal_token(key, ROLE_DEVICE, device_id, "", ttl_s)


def issue_app_token(key: bytes, app_id: str, device_id: str, ttl_s: int) -> str:
    """A token that calls device_id, and no other device, as app_id, valid ttl_s seconds."""
    return issue_signal_token(key, ROLE_APP, app_id, device_id, ttl_s)


def read_signal_token(key: bytes, token):
    """The SignalToken of a well-signed token, else None. Expiry is the caller's check."""
    if not isinstance(token, str) or len(token) > 1024:
        return None
    body, _, signature = token.rpartition(".")
    parts = body.split(".")
    if len(parts) != 6 or parts[0] != "s2" or not parts[4].isdigit():
        return None
    expected = _b64url(hmac.new(key, body.encode(), hashlib.sha256).digest())
    if not hmac.compare_digest(expected, signature):
        return None
    role = {mark: role for role, mark in _ROLE_MARKS.items()}.get(parts[1])
    try:
        subject = _b64url_decode(parts[2]).decode()
        target = _b64url_decode(parts[3]).decode()
    except (ValueError, UnicodeDecodeError):
        return None
    # A device token reaches no other device; an app token exactly one.
    if role is None or not subject or (target != "") != (role == ROLE_APP):
        return None
    return SignalToken(role, subject, target, int(parts[4]))


def now_ms() -> int:
    return int(time.time() * 1000)


# ---- message checks ----------------------------------------------------------------------------
class Refusal(Exception):
    """A message the service answers with an error; close_code also closes the socket."""

    def __init__(self, code, message, close_code=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.close_code = close_code


def text_field(msg, name, limit, required=True):
    value = msg.get(name)
    if value is None and not required:
        return None
    if not isinstance(value, str) or len(value.encode()) > limit:
        raise Refusal(E_BAD_MESSAGE, f"{name}: a text of at most {limit} bytes is required")
    return value


def id_field(msg, name):
    value = msg.get(name)
    if not isinstance(value, str) or not ID_PATTERN.fullmatch(value):
        raise Refusal(E_BAD_MESSAGE, f"{name}: 1 to 64 characters of [A-Za-z0-9._:-] are required")
    return value


def int_field(msg, name, default=0):
    """An unsigned 32-bit field; default None makes it required."""
    value = msg.get(name, default)
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < 2 ** 32:
        raise Refusal(E_BAD_MESSAGE, f"{name}: an unsigned 32-bit integer is required")
    return value


def candidates_field(msg):
    """The candidates of a message, copied with only the fields the protocol defines."""
    items = msg.get("candidates")
    if not isinstance(items, list) or len(items) > MAX_CANDIDATES:
        raise Refusal(E_BAD_MESSAGE, f"candidates: a list of at most {MAX_CANDIDATES} is required")
    copied = []
    for item in items:
        if not isinstance(item, dict):
            raise Refusal(E_BAD_MESSAGE, "candidates: every entry is an object")
        entry = {"candidate": text_field(item, "candidate", MAX_CANDIDATE_LINE)}
        mid = text_field(item, "sdpMid", MAX_SDP_MID, required=False)
        if mid is not None:
            entry["sdpMid"] = mid
        if "sdpMLineIndex" in item:
            entry["sdpMLineIndex"] = int_field(item, "sdpMLineIndex")
        copied.append(entry)
    return copied


def relay_only_sdp(sdp):
    """The description without candidate lines other than relay ones."""
    lines = sdp.split("\r\n")
    return "\r\n".join(l for l in lines if not l.startswith("a=candidate:") or " typ relay" in l)


def is_relay_candidate(entry):
    return entry["candidate"] == "" or " typ relay" in entry["candidate"]


def check_version(msg):
    version = msg.get("v")
    if isinstance(version, bool) or not isinstance(version, (int, float)):
        raise Refusal(E_BAD_MESSAGE, "v: the protocol version is required")
    # Any other number is another version, 1.9 included: versions are whole numbers, and a
    # minor addition never changes "v". (The parser has refused NaN and infinities already.)
    if version != PROTOCOL_MAJOR:
        raise Refusal(E_UNSUPPORTED_VERSION, f"version {PROTOCOL_MAJOR} only", close_code=CLOSE_PROTOCOL)


def parse_message(text):
    """The JSON value of a text frame; what the service cannot take (not JSON, NaN or infinite
    numbers, deep nesting, lone surrogates) is a bad_message, never an exception of the loop."""
    try:
        return parse_json(text)
    except JsonRefused as err:
        raise Refusal(E_BAD_MESSAGE, str(err))


def message_size(frame):
    """Bytes of a reassembled text or binary message."""
    return len(frame.data.encode()) if frame.type == WSMsgType.TEXT else len(frame.data)


# ---- state -------------------------------------------------------------------------------------
class Peer:
    """One WebSocket: a device (after register) or an app (after call)."""

    def __init__(self, ws, remote):
        self.ws = ws
        self.remote = remote
        self.role = None          # "device" or "app"
        self.device_id = None     # a device's id, also while its registration waits for a token
        self.registered = False   # a device: in the registry
        self.callable = False     # a device: registered with a valid token
        self.token_expiry_ms = 0
        self.token = None
        self.expiry_timer = None
        self.device_type = 0
        self.capabilities = 0
        self.refreshes = 0        # a device: tokens replaced by refresh
        self.app_id = None
        self.closing = None       # the close in progress, also awaited by the socket's own handler

    async def send(self, message):
        if self.ws.closed:
            return
        try:
            await self.ws.send_str(json.dumps(message, separators=(",", ":")))
        except (ConnectionError, RuntimeError):
            pass  # the peer is gone; its receive loop ends the same way

    async def close(self, code):
        """Closes from any task: the socket's handler waits for this close before it returns,
        so the close frame goes out before the connection ends."""
        if self.closing is None:
            self.closing = asyncio.ensure_future(self.ws.close(code=code))
        await asyncio.shield(self.closing)


class Session:
    def __init__(self, call_id, device, app, request_id):
        self.call_id = call_id
        self.device = device
        self.app = app
        self.request_id = request_id
        self.answered = False
        self.timer = None
        self.reports = []      # the first MAX_STORED_REPORTS only
        self.report_count = 0  # all of them

    def other(self, peer):
        return self.app if peer is self.device else self.device


class SignalService:
    def __init__(self, args):
        self.args = args
        self.key = args.signal_key.encode()
        self.devices = {}     # device id -> registered Peer
        self.sessions = {}    # call id -> Session
        self.revoked = {}     # token -> its expiry ms (kept until then)
        self.peers = set()    # every open socket, closed on shutdown
        self.loop = None

    # ---- tokens --------------------------------------------------------------------------
    def check_token(self, token, role, subject, target="", close_code=None):
        """Expiry ms of a valid token granting role to subject (and, for an app, target).
        Unknown, expired or revoked: token_invalid; valid but granting something else:
        token_scope, so a holder knows that refreshing it will not help."""
        read = read_signal_token(self.key, token)
        if read is None or read.expiry_ms <= now_ms() or token in self.revoked:
            raise Refusal(E_TOKEN_INVALID, "token unknown, expired or revoked", close_code)
        if read.role != role:
            misuse = "an app token cannot register" if role == ROLE_DEVICE else "a device token cannot call"
            raise Refusal(E_TOKEN_SCOPE, misuse, close_code)
        if read.subject != subject or read.target != target:
            what = "device" if role == ROLE_DEVICE else "app id and device"
            raise Refusal(E_TOKEN_SCOPE, f"token issued for another {what}", close_code)
        return read.expiry_ms

    def revoke(self, token):
        read = read_signal_token(self.key, token)
        self.revoked[token] = read.expiry_ms if read else now_ms()
        current = now_ms()
        for old, expiry in list(self.revoked.items()):
            if expiry <= current:
                del self.revoked[old]
        for device in self.devices.values():
            if device.token == token and device.callable:
                self.token_lapsed(device)

    def arm_token_expiry(self, device):
        if device.expiry_timer:
            device.expiry_timer.cancel()
        delay = max(0.0, (device.token_expiry_ms - now_ms()) / 1000.0)
        device.expiry_timer = self.loop.call_later(delay, self.token_lapsed, device)

    def token_lapsed(self, device):
        """The registered token expired or was revoked: the device stays connected, not callable."""
        if device.expiry_timer:
            device.expiry_timer.cancel()
            device.expiry_timer = None
        if not device.callable:
            return
        device.callable = False
        log(f"device {device.device_id}: token no longer valid")
        asyncio.ensure_future(device.send({"type": "error", "code": E_TOKEN_INVALID,
                                           "message": "token expired or revoked"}))

    # ---- device --------------------------------------------------------------------------
    async def on_register(self, peer, msg):
        if peer.role is not None:
            raise Refusal(E_BAD_MESSAGE, "register is the first message of a device only")
        device_id = id_field(msg, "device_id")
        peer.device_type = int_field(msg, "device_type")
        peer.capabilities = int_field(msg, "capabilities")
        peer.role = "device"
        peer.device_id = device_id
        expiry = self.check_token(msg.get("token"), ROLE_DEVICE, device_id)
        await self.make_callable(peer, msg["token"], expiry, msg["id"])

    async def make_callable(self, peer, token, expiry, request_id):
        """Registers peer (replacing an older socket of its id) or renews its token."""
        older = self.devices.get(peer.device_id)
        if older is not None and older is not peer:
            await older.send({"type": "error", "code": E_REPLACED, "message": "registered again elsewhere"})
            self.devices.pop(peer.device_id, None)
            await older.close(CLOSE_NORMAL)
        first = not peer.registered
        peer.registered = True
        peer.callable = True
        peer.token = token
        peer.token_expiry_ms = expiry
        self.devices[peer.device_id] = peer
        self.arm_token_expiry(peer)
        peer.refreshes += not first
        if first:
            log(f"device {peer.device_id} registered")
            await peer.send({"type": "registered", "id": request_id, "expires_in_ms": expiry - now_ms()})
        else:
            await peer.send({"type": "ok", "id": request_id})

    async def on_refresh(self, peer, msg):
        self.require_device(peer)
        expiry = self.check_token(msg.get("token"), ROLE_DEVICE, peer.device_id)
        await self.make_callable(peer, msg["token"], expiry, msg["id"])

    async def on_set_device_type(self, peer, msg):
        self.require_device(peer)
        peer.device_type = int_field(msg, "device_type")
        await peer.send({"type": "ok", "id": msg["id"]})

    async def on_answer(self, peer, msg):
        self.require_device(peer)
        session = self.session_of(peer, msg)
        sdp = text_field(msg, "sdp", MAX_SDP_BYTES)
        if self.args.relay_only:
            sdp = relay_only_sdp(sdp)
        if session.answered:
            raise Refusal(E_BAD_MESSAGE, "the call is answered already")
        session.answered = True
        self.arm_session_timer(session, self.args.answered_linger_ms, self.forget_answered)
        await session.app.send({"type": "answer", "call_id": session.call_id, "sdp": sdp})

    def require_device(self, peer):
        if peer.role != "device":
            raise Refusal(E_NOT_REGISTERED, "register first")

    # ---- app -----------------------------------------------------------------------------
    async def on_call(self, peer, msg):
        if peer.role is not None:
            raise Refusal(E_BAD_MESSAGE, "one call per socket, as its first message")
        peer.role = "app"
        app_id = id_field(msg, "app_id")
        device_id = id_field(msg, "device_id")
        sdp = text_field(msg, "sdp", MAX_SDP_BYTES)
        link_param = int_field(msg, "link_param")
        device_type = int_field(msg, "device_type")
        capabilities = int_field(msg, "capabilities")
        timeout_ms = int_field(msg, "timeout_ms") or DEFAULT_CALL_TIMEOUT_MS
        peer.app_id = app_id
        self.check_token(msg.get("token"), ROLE_APP, app_id, device_id, close_code=CLOSE_NORMAL)
        device = self.devices.get(device_id)
        if device is None or not device.callable:
            raise Refusal(E_DEVICE_OFFLINE, f"{device_id} is not registered now", close_code=CLOSE_NORMAL)
        if self.args.relay_only:
            sdp = relay_only_sdp(sdp)
        session = Session(secrets.token_hex(12), device, peer, msg["id"])
        self.sessions[session.call_id] = session
        self.arm_session_timer(session, min(timeout_ms, MAX_CALL_TIMEOUT_MS), self.unanswered)
        log(f"call {session.call_id}: {app_id} -> {device_id}")
        await peer.send({"type": "accepted", "id": msg["id"], "call_id": session.call_id})
        await peer.send(self.turn_message(session, app_id, link_param))
        await device.send({"type": "call", "call_id": session.call_id, "from": app_id, "sdp": sdp, "call_text": "",
                           "device_type": device_type, "capabilities": capabilities})
        await device.send(self.turn_message(session, device_id, link_param))

    def turn_message(self, session, holder, link_param):
        return {"type": "turn", "call_id": session.call_id, "servers": self.turn_servers(holder),
                "ext": {"kcp_param": 0, "encrypt_level": 0, "force_dtls": 0, "link_param": link_param,
                        "tunnel": 0}}

    def turn_servers(self, holder):
        """coturn's time-limited credentials: user "<expiry s>:<id>", password HMAC-SHA1 of it."""
        if not self.args.turn_secret:
            return []
        username = f"{int(time.time()) + self.args.turn_ttl}:{holder}"
        credential = base64.b64encode(hmac.new(self.args.turn_secret.encode(), username.encode(),
                                               hashlib.sha1).digest()).decode()
        return [{"urls": f"turn:{self.args.turn_host}:{self.args.turn_port}?transport={transport}",
                 "username": username, "credential": credential}
                for transport in self.args.turn_transports.split(",") if transport]

    # ---- both sides ----------------------------------------------------------------------
    def session_of(self, peer, msg):
        call_id = text_field(msg, "call_id", MAX_CALL_ID)
        session = self.sessions.get(call_id)
        if session is None or peer not in (session.device, session.app):
            raise Refusal(E_UNKNOWN_CALL, "no such session")
        return session

    def require_role(self, peer):
        if peer.role is None:
            raise Refusal(E_NOT_REGISTERED, "register or call first")

    async def on_candidate(self, peer, msg):
        self.require_role(peer)
        session = self.session_of(peer, msg)
        candidates = candidates_field(msg)
        if self.args.relay_only:
            candidates = [c for c in candidates if is_relay_candidate(c)]
            if not candidates:
                return
        await session.other(peer).send({"type": "candidate", "call_id": session.call_id,
                                        "candidates": candidates})

    async def on_report(self, peer, msg):
        self.require_role(peer)
        session = self.session_of(peer, msg)
        report = {"from": peer.role, "what": text_field(msg, "what", MAX_SHORT_TEXT)}
        label = text_field(msg, "label", MAX_SHORT_TEXT, required=False)
        if label is not None:
            report["label"] = label
        # A peer may report as often as it likes; the session's memory must not grow with it.
        session.report_count += 1
        if len(session.reports) < MAX_STORED_REPORTS:
            session.reports.append(report)

    async def on_hangup(self, peer, msg):
        self.require_role(peer)
        session = self.session_of(peer, msg)
        reason = text_field(msg, "reason", MAX_SHORT_TEXT, required=False) or ""
        self.end_session(session)
        log(f"call {session.call_id}: {peer.role} hung up ({peer_text(reason)})")
        if peer is session.device and not session.answered and reason == E_BUSY:
            await self.refuse_app(session, E_BUSY, "the device is busy")
            return
        await session.other(peer).send({"type": "hangup", "call_id": session.call_id, "reason": reason})

    async def refuse_app(self, session, code, message):
        await session.app.send({"type": "error", "code": code, "message": message,
                                "id": session.request_id, "call_id": session.call_id})
        await session.app.close(CLOSE_NORMAL)

    # ---- session life --------------------------------------------------------------------
    def arm_session_timer(self, session, delay_ms, action):
        if session.timer:
            session.timer.cancel()
        session.timer = self.loop.call_later(delay_ms / 1000.0,
                                             lambda: asyncio.ensure_future(action(session)))

    def end_session(self, session):
        if session.timer:
            session.timer.cancel()
            session.timer = None
        self.sessions.pop(session.call_id, None)

    async def unanswered(self, session):
        if self.sessions.get(session.call_id) is not session:
            return
        self.end_session(session)
        log(f"call {session.call_id}: not answered in time")
        for side in (session.app, session.device):
            await side.send({"type": "timeout", "call_id": session.call_id})

    async def forget_answered(self, session):
        if self.sessions.get(session.call_id) is session:
            self.end_session(session)

    async def peer_gone(self, peer):
        """A socket closed: a device stops being callable and its unanswered callers are told."""
        if peer.expiry_timer:
            peer.expiry_timer.cancel()
        if peer.role == "device" and self.devices.get(peer.device_id) is peer:
            del self.devices[peer.device_id]
            log(f"device {peer.device_id} gone")
        for session in [s for s in self.sessions.values() if peer in (s.device, s.app)]:
            if session.answered:
                continue  # the peers are connected without the service; it forgets on its own time
            self.end_session(session)
            if peer is session.device:
                await self.refuse_app(session, E_DEVICE_OFFLINE, "the device went offline")
            else:
                await session.device.send({"type": "hangup", "call_id": session.call_id,
                                           "reason": "caller_gone"})

    # ---- WebSocket -----------------------------------------------------------------------
    HANDLERS = {
        "register": "on_register",
        "refresh": "on_refresh",
        "set_device_type": "on_set_device_type",
        "call": "on_call",
        "answer": "on_answer",
        "candidate": "on_candidate",
        "report": "on_report",
        "hangup": "on_hangup",
    }
    WITH_REQUEST_ID = {"register", "refresh", "set_device_type", "call"}

    async def dispatch(self, peer, msg):
        if not isinstance(msg, dict) or not isinstance(msg.get("type"), str):
            raise Refusal(E_BAD_MESSAGE, "a JSON object with a string type is required")
        kind = msg["type"]
        handler = self.HANDLERS.get(kind)
        if handler is None:
            raise Refusal(E_BAD_MESSAGE, f"unknown type {kind[:MAX_SHORT_TEXT]!r}")
        check_version(msg)
        if kind in self.WITH_REQUEST_ID:
            int_field(msg, "id", default=None)
        if peer.role is None and kind not in ("register", "call"):
            raise Refusal(E_NOT_REGISTERED, "register or call first")
        if peer.role == "app" and kind in ("register", "refresh", "set_device_type", "answer"):
            raise Refusal(E_BAD_MESSAGE, f"{kind} is a device's message")
        await getattr(self, handler)(peer, msg)

    async def refuse(self, peer, refusal, msg):
        """Answers the refusal; msg (the parsed message, or None) names what it concerns."""
        reply = {"type": "error", "code": refusal.code, "message": refusal.message}
        if isinstance(msg, dict):
            if isinstance(msg.get("id"), int) and not isinstance(msg.get("id"), bool):
                reply["id"] = msg["id"]
            if isinstance(msg.get("call_id"), str) and len(msg["call_id"]) <= MAX_CALL_ID:
                reply["call_id"] = msg["call_id"]
        log(f"{peer.remote}: refused ({refusal.code}: {refusal.message})")
        await peer.send(reply)
        if refusal.close_code is not None:
            await peer.close(refusal.close_code)

    async def websocket(self, request):
        # aiohttp refuses a message of exactly its limit, and counts only part of a message whose
        # fragments arrive in one read: it is a first bound only; receive_loop checks the whole.
        ws = web.WebSocketResponse(max_msg_size=MAX_MESSAGE_BYTES + 1, autoping=True)
        await ws.prepare(request)
        peer = Peer(ws, request.remote)
        self.peers.add(peer)
        try:
            await self.receive_loop(peer)
        finally:
            self.peers.discard(peer)
            await self.peer_gone(peer)
            if peer.closing is not None:
                await peer.closing
        return ws

    async def receive_loop(self, peer):
        idle_s = self.args.idle_timeout_ms / 1000.0
        while not peer.ws.closed:
            try:
                frame = await peer.ws.receive(timeout=idle_s)
            except asyncio.TimeoutError:
                log(f"{peer.remote}: silent for {self.args.idle_timeout_ms} ms, closing")
                await peer.close(CLOSE_IDLE)
                return
            if frame.type in (WSMsgType.TEXT, WSMsgType.BINARY) and message_size(frame) > MAX_MESSAGE_BYTES:
                log(f"{peer.remote}: message of {message_size(frame)} bytes, closing")
                await peer.close(CLOSE_TOO_BIG)
                return
            if frame.type == WSMsgType.TEXT:
                msg = None
                try:
                    msg = parse_message(frame.data)
                    await self.dispatch(peer, msg)
                except Refusal as refusal:
                    await self.refuse(peer, refusal, msg)
            elif frame.type == WSMsgType.BINARY:
                await self.refuse(peer, Refusal(E_BAD_MESSAGE, "binary frames are not used"), None)
            elif frame.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                return

    # ---- control -------------------------------------------------------------------------
    async def control_devices(self, request):
        return web.json_response([{"device_id": d.device_id, "callable": d.callable,
                                   "device_type": d.device_type, "capabilities": d.capabilities,
                                   "refreshes": d.refreshes}
                                  for d in self.devices.values()])

    async def control_sessions(self, request):
        return web.json_response([{"call_id": s.call_id, "device_id": s.device.device_id,
                                   "app_id": s.app.app_id, "answered": s.answered, "reports": s.reports,
                                   "report_count": s.report_count}
                                  for s in self.sessions.values()])

    async def control_revoke(self, request):
        """{"token": T} revokes T; {"device_id": D} revokes the token D is registered with."""
        try:
            doc = parse_json(await request.read())
        except JsonRefused as err:
            return web.json_response({"error": str(err)}, status=400)
        if not isinstance(doc, dict):
            return web.json_response({"error": "an object is required"}, status=400)
        token = doc.get("token")
        if token is None and isinstance(doc.get("device_id"), str) and doc["device_id"] in self.devices:
            token = self.devices[doc["device_id"]].token
        if not isinstance(token, str):
            return web.json_response({"revoked": False}, status=404)
        self.revoke(token)
        return web.json_response({"revoked": True})

    async def close_all(self, app):
        """Stopping: every socket is closed as going away, so clients reconnect elsewhere or later."""
        await asyncio.gather(*(peer.close(CLOSE_IDLE) for peer in list(self.peers)), return_exceptions=True)

    def app(self):
        app = web.Application()
        app.on_shutdown.append(self.close_all)
        app.router.add_get("/v1/signal", self.websocket)
        if self.args.test_control:  # revoking tokens and listing devices is for tests only
            app.router.add_get("/_control/devices", self.control_devices)
            app.router.add_get("/_control/sessions", self.control_sessions)
            app.router.add_post("/_control/revoke", self.control_revoke)
        return app


def log(line):
    print(f"signal_service: {line}", file=sys.stderr, flush=True)


async def serve(args):
    service = SignalService(args)
    service.loop = asyncio.get_running_loop()
    await serve_on_loopback(service.app(), args.port, limits=ConnectionLimits.from_args(args, log))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                fromfile_prefix_chars="@")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--signal-key", required=True, help="key shared with the RTC service for signalling tokens")
    p.add_argument("--turn-host", default="127.0.0.1", help="numeric address of the TURN server")
    p.add_argument("--turn-port", type=int, default=3478)
    p.add_argument("--turn-transports", default="udp,tcp", help="comma-separated: udp, tcp")
    p.add_argument("--turn-secret", default="", help="coturn's static auth secret; no TURN list without it")
    p.add_argument("--turn-ttl", type=int, default=3600, help="lifetime of TURN credentials in seconds")
    p.add_argument("--idle-timeout-ms", type=int, default=60000, help="close a socket silent this long")
    p.add_argument("--answered-linger-ms", type=int, default=60000,
                   help="keep relaying an answered session this long")
    p.add_argument("--relay-only", action="store_true",
                   help="pass on relay candidates only, so peers can meet through the TURN server only")
    p.add_argument("--test-control", action="store_true",
                   help="serve /_control/* (revoke tokens, list devices and sessions): for tests only")
    add_connection_limit_args(p)
    args = p.parse_args()
    for transport in args.turn_transports.split(","):
        if transport not in ("udp", "tcp", ""):
            p.error("--turn-transports takes udp and tcp")
    run(serve(args))


if __name__ == "__main__":
    sys.exit(main())
