#!/usr/bin/python3
"""Device and app examples meeting through the reference RTC service, the reference signalling
service and coturn, with our engine, each process on its own. Runs inside a network namespace
of its own (run_in_netns.sh), so fixed ports on 127.0.0.1 are free and nothing leaves the host.

Environment: LU_EXAMPLE_DEVICE, LU_EXAMPLE_APP (the example programs), LU_ENGINE_DIR (where
"./libwebrtc.so" is found), LU_CONNECT_STR_TABLE (the build's connect-string table).
"""
import asyncio
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEVICE = "cam-1"
DEVICE_SECRET = "device-secret-e2e"
APP_TOKEN = "app-token-e2e"
SIGNAL_KEY = "signal-key-e2e"
TURN_SECRET = "turn-secret-e2e"
SIGNAL_PORT = 41000
TURN_PORT = 3478
MAX_CONNECTIONS = 5  # the library's default


def env(name):
    value = os.environ.get(name)
    if not value:
        raise unittest.SkipTest(f"{name} is not set (run through CTest)")
    return value


def wait_until(predicate, timeout_s, step_s=0.2):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step_s)
    return predicate()


def http_json(url, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=5) as response:
        return json.loads(response.read())


class Process:
    """A child whose standard output is collected into a file; stderr goes to a log file."""

    def __init__(self, name, argv, workdir, extra_env=None, cwd=None):
        self.name = name
        self.out_path = os.path.join(workdir, name + ".out")
        self.err_path = os.path.join(workdir, name + ".err")
        self.out = open(self.out_path, "w")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=self.err, cwd=cwd,
                                     env=dict(os.environ, **(extra_env or {})))

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def errors(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_for(self, text, timeout_s):
        """True once text is in the output; False at the time-out or when the process ended without it."""
        wait_until(lambda: text in self.output() or self.proc.poll() is not None, timeout_s)
        return text in self.output()

    def finish(self, timeout_s):
        try:
            return self.proc.wait(timeout_s)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            if self.finish(15) is None:
                pass
        self.out.close()
        self.err.close()

    def describe(self):
        return f"--- {self.name} stdout\n{self.output()}--- {self.name} stderr (tail)\n{self.errors()[-4000:]}"


class Stack:
    """coturn, the signalling service and the RTC service, and the example processes."""

    def __init__(self, ttl_s=600, signal_args=()):
        self.workdir = tempfile.mkdtemp(prefix="lu-signalling-e2e-")
        self.engine_dir = env("LU_ENGINE_DIR")
        self.device_bin = env("LU_EXAMPLE_DEVICE")
        self.app_bin = env("LU_EXAMPLE_APP")
        self.signal_args = list(signal_args)
        self.processes = []
        self.turn = self.spawn("turnserver", [
            "turnserver", "-n", "-v", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
            f"--listening-port={TURN_PORT}", "--use-auth-secret", f"--static-auth-secret={TURN_SECRET}",
            "--realm=lu-e2e", "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
            f"--log-file={os.path.join(self.workdir, 'turn.log')}", "--simple-log",
            f"--pidfile={os.path.join(self.workdir, 'turn.pid')}"])
        self.signal = self.start_signal_service()
        self.rtc = self.spawn("rtc_service", [
            "/usr/bin/python3", os.path.join(ROOT, "services", "rtc_service.py"), "--port", "0",
            "--device", f"{DEVICE}:{DEVICE_SECRET}", "--token", f"{APP_TOKEN}:{DEVICE}",
            "--connect-str-table", env("LU_CONNECT_STR_TABLE"), "--signal-key", SIGNAL_KEY,
            "--signal-addr", f"ws://127.0.0.1:{SIGNAL_PORT}/v1/signal", "--ttl", str(ttl_s), "--test-control"])
        assert self.rtc.wait_for("LISTENING ", 20), self.rtc.describe()
        self.rtc_base = "http://127.0.0.1:" + self.rtc.output().split("LISTENING ")[1].split()[0]

    def spawn(self, name, argv, **kw):
        p = Process(name, argv, self.workdir, **kw)
        self.processes.append(p)
        return p

    def start_signal_service(self):
        name = f"signal_service_{sum(p.name.startswith('signal_service') for p in self.processes)}"
        p = self.spawn(name, [
            "/usr/bin/python3", os.path.join(ROOT, "services", "signal_service.py"), "--port", str(SIGNAL_PORT),
            "--signal-key", SIGNAL_KEY, "--turn-host", "127.0.0.1", "--turn-port", str(TURN_PORT),
            "--turn-secret", TURN_SECRET, "--test-control", *self.signal_args])
        assert p.wait_for("LISTENING ", 20), p.describe()
        return p

    def restart_signal_service(self):
        self.signal.proc.kill()
        self.signal.finish(10)
        self.signal = self.start_signal_service()

    def device(self, *args):
        p = self.spawn("device", [self.device_bin, "--service", self.rtc_base, "--id", DEVICE, *args],
                       extra_env={"LU_DEVICE_SECRET": DEVICE_SECRET}, cwd=self.engine_dir)
        assert p.wait_for(f"device: listening as {DEVICE}", 60), p.describe()
        return p

    def app(self, name="app", *args):
        return self.spawn(name, [self.app_bin, "--service", self.rtc_base, "--device", DEVICE, *args],
                          extra_env={"LU_APP_TOKEN": APP_TOKEN}, cwd=self.engine_dir)

    def registration(self):
        devices = http_json(f"http://127.0.0.1:{SIGNAL_PORT}/_control/devices")
        return next((d for d in devices if d["device_id"] == DEVICE), {"callable": False, "refreshes": 0})

    def callable(self):
        return self.registration()["callable"]

    def refreshes(self):
        received = http_json(self.rtc_base + "/_control/received")
        return sum(r["path"] == "/v1/refresh-signal-token" for r in received)

    def turn_log(self):
        with open(os.path.join(self.workdir, "turn.log")) as f:
            return f.read()

    def stop(self):
        for p in reversed(self.processes):
            p.stop()

    def describe(self):
        return "\n".join(p.describe() for p in self.processes if not p.name.startswith("turn"))


class E2eCase(unittest.TestCase):
    stack_args = {}

    def setUp(self):
        self.stack = Stack(**self.stack_args)

    def tearDown(self):
        self.stack.stop()

    def assert_app_ok(self, app, timeout_s=90):
        code = app.finish(timeout_s)
        self.assertEqual(code, 0, self.stack.describe())
        self.assertIn("app: ok ", app.output())


async def turn_lists():
    """The TURN lists of one call (app's, device's), taken over the protocol with Python clients."""
    import aiohttp
    sys.path.insert(0, os.path.join(ROOT, "services"))
    from signal_service import issue_app_token, issue_device_token
    url = f"ws://127.0.0.1:{SIGNAL_PORT}/v1/signal"
    async with aiohttp.ClientSession() as http:
        async with http.ws_connect(url) as device, http.ws_connect(url) as app:
            await device.send_json({"type": "register", "v": 1, "id": 1, "device_id": "turn-dev",
                                    "token": issue_device_token(SIGNAL_KEY.encode(), "turn-dev", 60)})
            assert (await device.receive_json(timeout=5))["type"] == "registered"
            await app.send_json({"type": "call", "v": 1, "id": 2, "app_id": "client", "device_id": "turn-dev",
                                 "token": issue_app_token(SIGNAL_KEY.encode(), "client", "turn-dev", 60),
                                 "sdp": "v=0"})
            assert (await app.receive_json(timeout=5))["type"] == "accepted"
            app_turn = await app.receive_json(timeout=5)
            assert (await device.receive_json(timeout=5))["type"] == "call"
            device_turn = await device.receive_json(timeout=5)
            return app_turn["servers"], device_turn["servers"]


async def allocate(server, credential=None):
    """The relayed address coturn allocates with the server entry's credentials."""
    import aioice.turn
    transport = server["urls"].rsplit("transport=", 1)[1]
    turn, _ = await aioice.turn.create_turn_endpoint(
        asyncio.DatagramProtocol, ("127.0.0.1", TURN_PORT), server["username"],
        credential or server["credential"], transport=transport)
    relayed = turn.get_extra_info("sockname")
    turn.close()
    return relayed


class TurnCredentials(E2eCase):
    """coturn, started with --use-auth-secret, accepts the credentials the service hands out."""

    def test_handed_out_credentials_allocate_on_udp_and_tcp(self):
        async def check():
            app_servers, device_servers = await turn_lists()
            self.assertEqual([s["urls"].rsplit("=", 1)[1] for s in app_servers], ["udp", "tcp"])
            for server in app_servers + device_servers:
                relayed = await asyncio.wait_for(allocate(server), 10)
                self.assertEqual(relayed[0], "127.0.0.1", server)
            with self.assertRaises(Exception):
                await asyncio.wait_for(allocate(app_servers[0], credential="forged"), 10)
        asyncio.run(check())


class TwoProcesses(E2eCase):
    def test_device_and_app_exchange_media_messages_and_commands(self):
        self.stack.device()
        self.assertTrue(wait_until(self.stack.callable, 30), self.stack.describe())
        self.assert_app_ok(self.stack.app("app", "--duration-ms", "3000"))


class RelayOnlyUdp(E2eCase):
    stack_args = {"signal_args": ("--relay-only", "--turn-transports", "udp")}

    def test_session_through_turn_udp(self):
        self.stack.device()
        self.assert_app_ok(self.stack.app("app", "--duration-ms", "3000"))
        self.assertIn("ALLOCATE processed, success", self.stack.turn_log())


class RelayOnlyTcp(E2eCase):
    stack_args = {"signal_args": ("--relay-only", "--turn-transports", "tcp")}

    def test_session_through_turn_tcp(self):
        self.stack.device()
        self.assert_app_ok(self.stack.app("app", "--duration-ms", "3000"))
        log = self.stack.turn_log()
        self.assertIn("ALLOCATE processed, success", log)
        self.assertRegex(log, r"(?i)tcp")


class SignallingRestart(E2eCase):
    def test_device_callable_again_and_session_keeps_flowing(self):
        device = self.stack.device()
        self.assertTrue(wait_until(self.stack.callable, 30), self.stack.describe())
        # A session long enough to span the restart; it must keep receiving meanwhile.
        established = self.stack.app("app_established", "--duration-ms", "20000", "--min-video", "300")
        self.assertTrue(wait_until(lambda: "connection ready (1 live)" in device.output(), 60),
                        self.stack.describe())
        self.stack.restart_signal_service()
        restarted = time.monotonic()
        self.assertTrue(wait_until(self.stack.callable, 35), self.stack.describe())
        self.assertLess(time.monotonic() - restarted, 35)
        self.assert_app_ok(self.stack.app("app_after_restart", "--duration-ms", "2000"))
        self.assert_app_ok(established)


class TokenLife(E2eCase):
    stack_args = {"ttl_s": 5}

    def test_short_ttl_refreshes_keep_the_device_callable(self):
        self.stack.device()
        started = time.monotonic()
        # Well beyond the first token's life (5 s), after several refreshes that reached both services.
        self.assertTrue(wait_until(lambda: self.stack.registration()["refreshes"] >= 6, 40), self.stack.describe())
        self.assertGreater(time.monotonic() - started, 5)
        self.assertGreaterEqual(self.stack.refreshes(), 6)
        self.assertTrue(self.stack.callable())
        self.assert_app_ok(self.stack.app("app", "--duration-ms", "2000"))


class TokenRevoked(E2eCase):
    def test_revoked_token_is_refreshed_at_once(self):
        self.stack.device()
        self.assertTrue(wait_until(self.stack.callable, 30), self.stack.describe())
        before = self.stack.refreshes()
        http_json(f"http://127.0.0.1:{SIGNAL_PORT}/_control/revoke", {"device_id": DEVICE})
        # The token-invalid notice makes the device refresh at once (its 600 s token would not
        # be refreshed for nine minutes otherwise) and register the new token.
        def refreshed_and_callable():
            registration = self.stack.registration()
            return self.stack.refreshes() > before and registration["callable"] and registration["refreshes"] >= 1
        self.assertTrue(wait_until(refreshed_and_callable, 15), self.stack.describe())
        self.assert_app_ok(self.stack.app("app", "--duration-ms", "2000"))


class ManyCallers(E2eCase):
    def test_five_apps_get_frames_and_a_sixth_is_refused(self):
        device = self.stack.device()
        self.assertTrue(wait_until(self.stack.callable, 30), self.stack.describe())
        apps = [self.stack.app(f"app_{i}", "--duration-ms", "15000") for i in range(MAX_CONNECTIONS)]
        self.assertTrue(wait_until(lambda: f"({MAX_CONNECTIONS} live)" in device.output(), 90),
                        self.stack.describe())
        sixth = self.stack.app("app_6", "--connect-timeout-ms", "30000")
        self.assertEqual(sixth.finish(60), 2, self.stack.describe())
        self.assertRegex(sixth.output(), r"app: (connect to cam-1 failed|refused by cam-1)")
        for app in apps:
            self.assert_app_ok(app)


if __name__ == "__main__":
    unittest.main(verbosity=2)
