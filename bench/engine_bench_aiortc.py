#!/usr/bin/python3
"""Two aiortc peers in one process: the bulk transfer engine_bench measures for our engine.

Usage: engine_bench_aiortc.py MESSAGE_SIZE TOTAL_BYTES; prints "MBPS <value>".
       engine_bench_aiortc.py MESSAGE_SIZE SECONDS RELAY_IP PORT_A PORT_B: the two peers reach
       each other only through an impairment relay (each is told of one candidate of the other,
       at the relay's port standing for it: PORT_A for the sender, PORT_B for the receiver), and
       the sender sends for SECONDS; the rate is what arrived over the time since the first byte.
"""
import asyncio
import sys
import time

import aioice.ice

# aioice leaves 127.0.0.1 out when gathering; in the bench's namespace it is all there is.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402

HIGH_WATER = 4 * 1024 * 1024


def point_at_relay(description, relay_ip, port):
    """The description with one UDP candidate left, moved to relay_ip:port."""
    lines, kept = [], False
    for line in description.sdp.splitlines():
        if line.startswith("a=candidate:"):
            words = line[len("a=candidate:"):].split()
            if kept or len(words) < 8 or words[2].lower() != "udp":
                continue
            words[4], words[5], kept = relay_ip, str(port), True
            line = "a=candidate:" + " ".join(words)
        lines.append(line)
    return RTCSessionDescription("\r\n".join(lines) + "\r\n", description.type)


async def main(size, amount, relay):
    sender = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    receiver = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channel = sender.createDataChannel("2")
    received = {"bytes": 0, "first": None}
    done = asyncio.Event()

    def on_channel(incoming):
        @incoming.on("message")
        def on_message(message):
            if received["first"] is None:
                received["first"] = time.monotonic()
            received["bytes"] += len(message)
            if relay is None and received["bytes"] >= amount:
                done.set()

    receiver.on("datachannel", on_channel)
    opened = asyncio.Event()
    channel.on("open", opened.set)
    await sender.setLocalDescription(await sender.createOffer())
    offer = sender.localDescription
    if relay:
        offer = point_at_relay(offer, relay[0], relay[1])
    await receiver.setRemoteDescription(offer)
    await receiver.setLocalDescription(await receiver.createAnswer())
    answer = receiver.localDescription
    if relay:
        answer = point_at_relay(answer, relay[0], relay[2])
    await sender.setRemoteDescription(answer)
    await asyncio.wait_for(opened.wait(), 60)
    message = b"x" * size
    start = time.monotonic()
    sent = 0
    while (time.monotonic() - start < amount) if relay else (sent < amount):
        while channel.bufferedAmount > HIGH_WATER:
            await asyncio.sleep(0.001)
        channel.send(message)
        sent += size
        if relay:
            await asyncio.sleep(0)  # lets the receiving side run between sends
    if relay:
        elapsed = time.monotonic() - (received["first"] or start)
        print("MBPS %.2f" % (received["bytes"] * 8 / max(elapsed, 1e-3) / 1e6))
    else:
        await asyncio.wait_for(done.wait(), 300)
        print("MBPS %.1f" % (amount * 8 / (time.monotonic() - start) / 1e6))
    sys.stdout.flush()
    await sender.close()
    await receiver.close()


if __name__ == "__main__":
    relay_args = (sys.argv[3], int(sys.argv[4]), int(sys.argv[5])) if len(sys.argv) >= 6 else None
    asyncio.run(main(int(sys.argv[1]), float(sys.argv[2]) if relay_args else int(sys.argv[2]), relay_args))
