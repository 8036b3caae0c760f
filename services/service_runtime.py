"""What every reference service shares: serving its aiohttp application on 127.0.0.1 only,
announcing the bound port as "LISTENING <port>" and stopping cleanly on SIGTERM or SIGINT."""
import asyncio
import signal

from aiohttp import web


async def serve_on_loopback(app, port, ssl_context=None, on_listening=None):
    """Serves app until a stop signal; on_listening(port) runs before the port is announced."""
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", port, ssl_context=ssl_context)
    await site.start()
    bound = site._server.sockets[0].getsockname()[1]
    if on_listening:
        on_listening(bound)
    print(f"LISTENING {bound}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await runner.cleanup()


def run(coroutine):
    asyncio.run(coroutine)
