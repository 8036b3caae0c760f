#!/usr/bin/python3
"""Two aiortc peers in one process: the bulk transfer engine_bench measures for our engine.

Usage: engine_bench_aiortc.py MESSAGE_SIZE TOTAL_BYTES; prints "MBPS <value>".
"""
import asyncio
import sys
import time

import aioice.ice

# aioice leaves 127.0.0.1 out when gathering; in the bench's namespace it is all there is.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

from aiortc import RTCConfiguration, RTCPeerConnection  # noqa: E402


async def main(size, total):
    sender = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    receiver = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channel = sender.createDataChannel("2")
    received = {"bytes": 0}
    done = asyncio.Event()

    def on_channel(incoming):
        @incoming.on("message")
        def on_message(message):
            received["bytes"] += len(message)
            if received["bytes"] >= total:
                done.set()

    receiver.on("datachannel", on_channel)
    opened = asyncio.Event()
    channel.on("open", opened.set)
    await sender.setLocalDescription(await sender.createOffer())
    await receiver.setRemoteDescription(sender.localDescription)
    await receiver.setLocalDescription(await receiver.createAnswer())
    await sender.setRemoteDescription(receiver.localDescription)
    await opened.wait()
    message = b"x" * size
    start = time.monotonic()
    sent = 0
    while sent < total:
        while channel.bufferedAmount > 4 * 1024 * 1024:
            await asyncio.sleep(0.001)
        channel.send(message)
        sent += size
    await asyncio.wait_for(done.wait(), 300)
    seconds = time.monotonic() - start
    print("MBPS %.1f" % (total * 8 / seconds / 1e6))
    await sender.close()
    await receiver.close()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
