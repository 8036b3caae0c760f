#!/usr/bin/python3
"""An aiortc peer for our engine's interop tests.

Usage: aiortc_peer.py offer|answer
SDP travels over stdin/stdout as its lines followed by a line holding only ".". The peer
opens (offer) or accepts (answer) channel "0"; once it is open it sends its own messages
(sizes OWN_SIZES, bytes (i * 7 + size) & 255), then echoes every message it receives. It
ends when stdin closes.
"""
import asyncio
import sys

import aioice.ice

# aioice leaves 127.0.0.1 out when gathering; in the test's own namespace it is all there is.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402

OWN_SIZES = [0, 1, 1200, 65536]


def pattern(size):
    return bytes((i * 7 + size) & 255 for i in range(size))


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


def serve(channel):
    def on_open():
        for size in OWN_SIZES:
            channel.send(pattern(size))

    @channel.on("message")
    def on_message(message):
        channel.send(message)

    if channel.readyState == "open":
        on_open()
    else:
        channel.on("open", on_open)


async def main(role):
    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.on("datachannel", serve)
    if role == "offer":
        serve(pc.createDataChannel("0"))
        await pc.setLocalDescription(await pc.createOffer())
        write_sdp(pc.localDescription.sdp)
        await pc.setRemoteDescription(RTCSessionDescription(await read_sdp(reader), "answer"))
    else:
        await pc.setRemoteDescription(RTCSessionDescription(await read_sdp(reader), "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        write_sdp(pc.localDescription.sdp)
    while await reader.readline():
        pass
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
