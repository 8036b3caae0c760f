"""A scripted signalling service for the engine's signalling tests, on 127.0.0.1.

Run as `signal_peer.py script` or `signal_peer.py router`, with a certificate and its key after
the mode to serve wss:// (TLS) instead of ws://. It prints one JSON event per block on
stdout (a block ends with a line holding only "."): first {"ev": "listening", "port": N}, then
{"ev": "open", "conn": k}, {"ev": "text", "conn": k, "msg": <object or null>, "raw": text},
{"ev": "closed", "conn": k, "code": c} for what the engine does. Commands arrive the same way on
stdin, one JSON object per block:
  {"cmd": "send", "conn": k, "msg": {...}}        send an object (k = -1: the newest socket)
  {"cmd": "send_text", "conn": k, "text": "..."}  send a raw text frame
  {"cmd": "send_binary", "conn": k}               send a binary frame
  {"cmd": "send_big", "conn": k, "size": n}       send a text frame of n bytes
  {"cmd": "close", "conn": k, "code": c}          close with a code
  {"cmd": "drop", "conn": k}                      cut the TCP connection without a close frame
  {"cmd": "hold", "on": true}                     leave new sockets' handshakes unanswered
In router mode the service also does what a minimal real one does: registers devices, routes a
call to the registered device (TURN list empty), relays answers, candidates and hang-ups.
Closing stdin ends it.
"""
import asyncio
import json
import ssl
import sys
import threading

from aiohttp import web, WSMsgType


class Peer:
    def __init__(self, mode):
        self.mode = mode
        self.sockets = {}
        self.next_conn = 0
        self.hold = False
        self.devices = {}  # device id -> conn
        self.calls = {}    # call id -> (app conn, device conn)
        self.next_call = 0

    def emit(self, event):
        sys.stdout.write(json.dumps(event) + "\n.\n")
        sys.stdout.flush()

    def conn(self, k):
        if k == -1 and self.sockets:
            return self.sockets[max(self.sockets)]
        return self.sockets.get(k)

    async def handle(self, request):
        if self.hold:
            await asyncio.sleep(3600)
        ws = web.WebSocketResponse(max_msg_size=0, autoping=True)
        await ws.prepare(request)
        k = self.next_conn
        self.next_conn += 1
        self.sockets[k] = ws
        self.emit({"ev": "open", "conn": k})
        async for frame in ws:
            if frame.type == WSMsgType.TEXT:
                try:
                    msg = json.loads(frame.data)
                except ValueError:
                    msg = None
                self.emit({"ev": "text", "conn": k, "msg": msg, "raw": frame.data})
                if self.mode == "router" and isinstance(msg, dict):
                    await self.route(k, msg)
            elif frame.type == WSMsgType.BINARY:
                self.emit({"ev": "binary", "conn": k, "size": len(frame.data)})
        self.emit({"ev": "closed", "conn": k, "code": ws.close_code})
        self.sockets.pop(k, None)
        return ws

    async def send(self, k, msg):
        ws = self.conn(k)
        if ws is not None and not ws.closed:
            await ws.send_str(json.dumps(msg))

    async def route(self, k, msg):
        kind = msg.get("type")
        if kind == "register":
            self.devices[msg.get("device_id")] = k
            await self.send(k, {"type": "registered", "id": msg.get("id"), "expires_in_ms": 60000})
        elif kind == "call":
            device = self.devices.get(msg.get("device_id"))
            if device is None or device not in self.sockets:
                await self.send(k, {"type": "error", "code": "device_offline", "id": msg.get("id")})
                await self.conn(k).close(code=1000)
                return
            self.next_call += 1
            call_id = "call-%d" % self.next_call
            self.calls[call_id] = (k, device)
            ext = {"link_param": msg.get("link_param", 0)}
            await self.send(k, {"type": "accepted", "id": msg.get("id"), "call_id": call_id})
            await self.send(k, {"type": "turn", "call_id": call_id, "servers": [], "ext": ext})
            await self.send(device, {"type": "call", "call_id": call_id, "from": msg.get("app_id"),
                                     "sdp": msg.get("sdp"), "call_text": "router-call",
                                     "device_type": msg.get("device_type", 0),
                                     "capabilities": msg.get("capabilities", 0)})
            await self.send(device, {"type": "turn", "call_id": call_id, "servers": [], "ext": ext})
        elif kind in ("answer", "candidate", "hangup"):
            ends = self.calls.get(msg.get("call_id"))
            if ends is None:
                return
            other = ends[1] if k == ends[0] else ends[0]
            relayed = {key: value for key, value in msg.items() if key != "v"}
            await self.send(other, relayed)

    async def command(self, cmd):
        name = cmd.get("cmd")
        k = cmd.get("conn", -1)
        ws = self.conn(k)
        if name == "hold":
            self.hold = bool(cmd.get("on"))
        elif ws is None or ws.closed:
            self.emit({"ev": "no_socket", "cmd": name})
        elif name == "send":
            await ws.send_str(json.dumps(cmd["msg"]))
        elif name == "send_text":
            await ws.send_str(cmd["text"])
        elif name == "send_binary":
            await ws.send_bytes(b"\x00\x01\x02")
        elif name == "send_big":
            await ws.send_str("x" * int(cmd["size"]))
        elif name == "close":
            await ws.close(code=int(cmd.get("code", 1000)))
        elif name == "drop":
            request_transport = ws._req.transport if ws._req is not None else None
            if request_transport is not None:
                request_transport.abort()


def read_commands(loop, queue):
    block = []
    for line in sys.stdin:
        line = line.rstrip("\n")
        if line == ".":
            text = "\n".join(block)
            block = []
            loop.call_soon_threadsafe(queue.put_nowait, json.loads(text))
        else:
            block.append(line)
    loop.call_soon_threadsafe(queue.put_nowait, None)


async def main(mode, tls_files):
    peer = Peer(mode)
    tls = None
    if tls_files:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(tls_files[0], tls_files[1])
    app = web.Application()
    app.router.add_get("/{tail:.*}", peer.handle)
    runner = web.AppRunner(app, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=tls)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    peer.emit({"ev": "listening", "port": port})
    queue = asyncio.Queue()
    threading.Thread(target=read_commands, args=(asyncio.get_running_loop(), queue), daemon=True).start()
    while True:
        cmd = await queue.get()
        if cmd is None:
            break
        await peer.command(cmd)
    for ws in list(peer.sockets.values()):
        await ws.close()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "script", sys.argv[2:4]))
