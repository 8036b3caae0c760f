#!/usr/bin/python3
"""aioice (an ICE agent we did not write) as the peer of our sans-I/O ICE agent's interop test.

Usage: ice_aioice_peer.py controlling|controlled
Both sides describe themselves as lines "ufrag <u>", "pwd <p>" and "candidate:..." followed by a
line holding only ".": this peer prints its description once gathered, then reads the test's.
It prints "connected" once its checks are done, answers the first datagram it receives with
"echo:" and the datagram, and ends when stdin closes.
"""
import asyncio
import sys

import aioice.ice

# aioice leaves 127.0.0.1 out when gathering; in the test's own namespace it is all there is.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

from aioice import Candidate, Connection  # noqa: E402


def read_block():
    fields = {"candidates": []}
    for line in sys.stdin:
        line = line.strip()
        if line == ".":
            return fields
        if line.startswith("candidate:"):
            fields["candidates"].append(line[len("candidate:"):])
        elif " " in line:
            key, value = line.split(" ", 1)
            fields[key] = value
    raise SystemExit("stdin closed before a description")


async def main():
    loop = asyncio.get_running_loop()
    connection = Connection(ice_controlling=sys.argv[1] == "controlling", components=1, use_ipv6=False)
    await connection.gather_candidates()
    lines = ["ufrag " + connection.local_username, "pwd " + connection.local_password]
    lines += ["candidate:" + c.to_sdp() for c in connection.local_candidates]
    print("\n".join(lines + ["."]), flush=True)
    peer = await loop.run_in_executor(None, read_block)
    connection.remote_username = peer["ufrag"]
    connection.remote_password = peer["pwd"]
    for sdp in peer["candidates"]:
        await connection.add_remote_candidate(Candidate.from_sdp(sdp))
    await connection.add_remote_candidate(None)
    await asyncio.wait_for(connection.connect(), 10)
    print("connected", flush=True)
    data = await asyncio.wait_for(connection.recv(), 10)
    await connection.send(b"echo:" + data)
    await loop.run_in_executor(None, sys.stdin.read)
    await connection.close()


asyncio.run(main())
