"""What every reference service shares: serving its aiohttp application on 127.0.0.1 only,
announcing the bound port as "LISTENING <port>" and stopping cleanly on SIGTERM or SIGINT; the
connection limits a service facing untrusted clients turns on; strict JSON reading; and text of
peers made safe for a log line."""
import asyncio
import collections
import json
import math
import signal
import time

from aiohttp import web

DEFAULT_HEAD_TIMEOUT_MS = 10000
DEFAULT_CONNECTIONS_PER_CLIENT = 128
PEER_TEXT_LIMIT = 64
SHUTDOWN_TIMEOUT_S = 60.0  # what aiohttp gives open requests when its own site stops

# Sent before closing a connection over its client's share; no request was read, so no keep-alive.
TOO_MANY_CONNECTIONS = (b"HTTP/1.1 429 Too Many Requests\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                        b"Content-Length: 33\r\n\r\ntoo many connections from client\n")


def peer_text(value, limit=PEER_TEXT_LIMIT):
    """Text a peer sent, bounded and escaped (quotes, control and non-ASCII characters), for a log line."""
    text = value if isinstance(value, str) else str(value)
    cut = len(text) > limit
    return ascii(text[:limit]) + ("..." if cut else "")


def add_connection_limit_args(parser):
    parser.add_argument("--head-timeout-ms", type=int, default=DEFAULT_HEAD_TIMEOUT_MS,
                        help="close a connection whose request head is not complete this long after it opened "
                             "(or after its previous answer)")
    parser.add_argument("--max-connections-per-client", type=int, default=DEFAULT_CONNECTIONS_PER_CLIENT,
                        help="open connections one client address may hold; more are answered 429 and closed")


class ConnectionLimits:
    """Per-address connection counts and the request-head deadline, shared by all connections."""

    def __init__(self, head_timeout_ms, per_client, log):
        if head_timeout_ms <= 0 or per_client <= 0:
            raise SystemExit("--head-timeout-ms and --max-connections-per-client must be positive")
        self.head_timeout_s = head_timeout_ms / 1000.0
        self.per_client = per_client
        self.log = log
        self.open = collections.Counter()  # client address -> open connections
        self.refusal_logged = {}           # client address -> monotonic time of its last refusal line

    @classmethod
    def from_args(cls, args, log):
        return cls(args.head_timeout_ms, args.max_connections_per_client, log)

    def note_refusal(self, client):
        # One line per client every 10 s: a flood of refusals must not become a flood of log lines.
        now = time.monotonic()
        if now - self.refusal_logged.get(client, -10.0) >= 10.0:
            self.refusal_logged[client] = now
            self.log(f"{client}: {self.per_client} connections open, refusing more")


class GuardedConnection(asyncio.Protocol):
    """Sits between the transport and aiohttp's protocol: refuses a client over its share of
    connections, and closes a connection whose first request head is not complete in time (aiohttp
    waits for a first head forever; its keep-alive time-out, set to the same deadline, covers later
    heads). Every other event is passed on unchanged."""

    def __init__(self, limits, inner):
        self.limits = limits
        self.inner = inner
        self.transport = None
        self.client = None
        self.deadline = None
        self.tail = b""  # last bytes seen, so an end of head split across reads is found

    def connection_made(self, transport):
        self.transport = transport
        peer = transport.get_extra_info("peername")
        client = peer[0] if peer else "?"
        if self.limits.open[client] >= self.limits.per_client:
            self.limits.note_refusal(client)
            self.inner = None
            transport.write(TOO_MANY_CONNECTIONS)
            transport.close()
            return
        self.client = client
        self.limits.open[client] += 1
        self.deadline = asyncio.get_running_loop().call_later(self.limits.head_timeout_s, self.head_late)
        self.inner.connection_made(transport)

    def head_late(self):
        self.deadline = None
        self.limits.log(f"{self.client}: no complete request head in {self.limits.head_timeout_s:g} s, closing")
        self.transport.abort()

    def data_received(self, data):
        if self.inner is None:
            return
        if self.deadline is not None:
            seen = self.tail + data
            if b"\r\n\r\n" in seen or b"\n\n" in seen:
                self.deadline.cancel()
                self.deadline = None
                self.tail = b""
            else:
                self.tail = seen[-3:]
        self.inner.data_received(data)

    def eof_received(self):
        return self.inner.eof_received() if self.inner is not None else None

    def connection_lost(self, exc):
        if self.deadline is not None:
            self.deadline.cancel()
            self.deadline = None
        if self.client is not None:
            self.limits.open[self.client] -= 1
            if self.limits.open[self.client] <= 0:
                del self.limits.open[self.client]
            self.client = None
        if self.inner is not None:
            self.inner.connection_lost(exc)

    def pause_writing(self):
        if self.inner is not None:
            self.inner.pause_writing()

    def resume_writing(self):
        if self.inner is not None:
            self.inner.resume_writing()


async def serve_on_loopback(app, port, ssl_context=None, on_listening=None, limits=None):
    """Serves app until a stop signal; on_listening(port) runs before the port is announced.
    With limits (a ConnectionLimits) every connection goes through a GuardedConnection."""
    runner_options = {"access_log": None}
    if limits is not None:
        runner_options["keepalive_timeout"] = limits.head_timeout_s
    runner = web.AppRunner(app, **runner_options)
    await runner.setup()
    handler = runner.server
    factory = handler if limits is None else (lambda: GuardedConnection(limits, handler()))
    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, "127.0.0.1", port, ssl=ssl_context)
    bound = server.sockets[0].getsockname()[1]
    if on_listening:
        on_listening(bound)
    print(f"LISTENING {bound}", flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    # As aiohttp's own site stops: no new connections, the application's shutdown (which closes
    # its sockets politely), then whatever is still open.
    server.close()
    await server.wait_closed()
    await runner.shutdown()
    await handler.shutdown(SHUTDOWN_TIMEOUT_S)
    await runner.cleanup()


class JsonRefused(ValueError):
    """A JSON text the services do not accept; the message says why."""


def _finite_float(text):
    value = float(text)
    if not math.isfinite(value):
        raise JsonRefused(f"number out of range: {text[:32]}")
    return value


def _no_constant(name):
    raise JsonRefused(f"{name} is not a JSON number")


def parse_json(text):
    """The value of a JSON text, refusing what the standard allows but no peer of ours sends:
    NaN and Infinity, numbers too large for a double (1e400), nesting deeper than the parser can
    follow, and strings holding lone surrogates (they cannot be encoded again as UTF-8).
    Raises JsonRefused (a ValueError) for these and for any text that is not JSON."""
    if isinstance(text, (bytes, bytearray)):
        try:
            text = bytes(text).decode("utf-8")
        except UnicodeDecodeError:
            raise JsonRefused("not UTF-8")
    try:
        value = json.loads(text, parse_float=_finite_float, parse_constant=_no_constant)
        # One pass over every string: a lone surrogate fails to encode.
        json.dumps(value, ensure_ascii=False, check_circular=False).encode("utf-8")
    except RecursionError:
        raise JsonRefused("nested too deeply")
    except UnicodeEncodeError:
        raise JsonRefused("text with a lone surrogate")
    except JsonRefused:
        raise
    except ValueError as err:  # JSONDecodeError, and integers too long to convert
        raise JsonRefused(f"not JSON: {str(err)[:80]}")
    return value


def run(coroutine):
    asyncio.run(coroutine)
