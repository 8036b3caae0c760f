#!/usr/bin/python3
"""An aiortc peer for our engine's interop tests.

Usage: aiortc_peer.py offer|answer
SDP travels over stdin/stdout as its lines followed by a line holding only ".". The peer
opens (offer) or accepts (answer) channel "0"; once it is open it sends its own messages
(sizes OWN_SIZES, bytes (i * 7 + size) & 255), then echoes every message it receives. It
ends when stdin closes.

Usage: aiortc_peer.py whip-client URL | whip-responder
The SDK's peer over WHIP. As a client it opens channels "0", "1" and "2" and posts its offer to
the WHIP endpoint URL; as a responder it serves a WHIP endpoint on 127.0.0.1, prints
"WHIP <url>" and answers the first offer posted to it. Once a channel is open the peer sends
its own frames in the SDK's wire format (PEER_FRAMES), then answers every frame or command it
receives with the same one decoded and encoded again by that format (reencode).
"""
import asyncio
import struct
import sys

import aioice.ice

# aioice leaves 127.0.0.1 out when gathering; in the test's own namespace it is all there is.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

from aiohttp import ClientSession, web  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402

OWN_SIZES = [0, 1, 1200, 65536]


def pattern(size):
    return bytes((i * 7 + size) & 255 for i in range(size))


def frame(stream, media, flags, reserved, app_value, payload):
    """One frame as the SDK puts it on the wire: four bytes, then value and length big-endian."""
    return struct.pack(">BBBBII", stream, media, flags, reserved, app_value, len(payload)) + payload


def command(code, data):
    """One command on channel "0": its code little-endian, then its bytes."""
    return struct.pack("<I", code) + data


# What the peer sends by itself on each channel once it is open; the SDK-level tests expect
# exactly these callbacks (keep in step with engine_whip_test.cpp and wire_frames.js).
PEER_FRAMES = {
    "0": [command(0x2001, b"peer command"), command(0x402, bytes([4]))],
    "1": [frame(2, 8, 0, 0, 160, pattern(320)), frame(0, 0, 0, 0, 0, b"peer message")],
    "2": [frame(1, 96, 1, 7, 0x01020304, pattern(3000))],
}


async def read_sdp(reader):
    lines = []
    while True:
        line = (await reader.readline()).decode()
        if not line:
            raise SystemExit("stdin closed before an SDP")
        line = line.rstrip("\r\n")
        if line == ".":
            return "\r\n".join(lines) + "\r\n"
        lines.append(line)


def write_sdp(sdp):
    for line in sdp.splitlines():
        sys.stdout.write(line + "\n")
    sys.stdout.write(".\n")
    sys.stdout.flush()


def reencode(label, message):
    """A frame or command decoded by the documented layout and encoded again: what comes back
    equals what was sent only when the sender followed that layout."""
    if label == "0":
        return command(struct.unpack("<I", message[:4])[0], message[4:]) if len(message) >= 4 else message
    if len(message) < 12:
        return message
    stream, media, flags, reserved, app_value, length = struct.unpack(">BBBBII", message[:12])
    return frame(stream, media, flags, reserved, app_value, message[12:12 + length])


def serve(channel, own=None):
    def on_open():
        for message in own(channel.label) if own else (pattern(size) for size in OWN_SIZES):
            channel.send(message)

    @channel.on("message")
    def on_message(message):
        channel.send(reencode(channel.label, message) if own else message)

    if channel.readyState == "open":
        on_open()
    else:
        channel.on("open", on_open)


def serve_frames(channel):
    serve(channel, lambda label: PEER_FRAMES.get(label, []))


async def gathered_description(pc, offer):
    await pc.setLocalDescription(await (pc.createOffer() if offer else pc.createAnswer()))
    return pc.localDescription.sdp  # aiortc gathers before it returns: every candidate is in


async def whip_client(pc, url):
    for label in ("0", "1", "2"):
        serve_frames(pc.createDataChannel(label))
    offer = await gathered_description(pc, True)
    async with ClientSession() as session:
        async with session.post(url, data=offer, headers={"Content-Type": "application/sdp"}) as reply:
            if reply.status != 201:
                raise SystemExit("WHIP endpoint answered %d" % reply.status)
            answer = await reply.text()
    await pc.setRemoteDescription(RTCSessionDescription(answer, "answer"))


async def whip_responder(pc):
    pc.on("datachannel", serve_frames)
    answered = asyncio.Event()

    async def on_offer(request):
        if answered.is_set():
            return web.Response(status=409, text="this peer answers one offer")
        answered.set()
        await pc.setRemoteDescription(RTCSessionDescription(await request.text(), "offer"))
        answer = await gathered_description(pc, False)
        return web.Response(status=201, text=answer, content_type="application/sdp")

    app = web.Application()
    app.router.add_post("/whip", on_offer)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    sys.stdout.write("WHIP http://127.0.0.1:%d/whip\n" % port)
    sys.stdout.flush()
    return runner


async def main(role, url=None):
    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    runner = None
    if role == "whip-client":
        await whip_client(pc, url)
    elif role == "whip-responder":
        runner = await whip_responder(pc)
    elif role == "offer":
        pc.on("datachannel", serve)
        serve(pc.createDataChannel("0"))
        await pc.setLocalDescription(await pc.createOffer())
        write_sdp(pc.localDescription.sdp)
        await pc.setRemoteDescription(RTCSessionDescription(await read_sdp(reader), "answer"))
    else:
        pc.on("datachannel", serve)
        await pc.setRemoteDescription(RTCSessionDescription(await read_sdp(reader), "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        write_sdp(pc.localDescription.sdp)
    while await reader.readline():
        pass
    await pc.close()
    if runner:
        await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:3]))
