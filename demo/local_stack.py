#!/usr/bin/python3
"""The demo's local stack on 127.0.0.1: the reference object store and the cloud-storage
platform, wired together so that a device's recordings land in the store, and (with
--connect-str-table) the RTC side: coturn, the reference signalling service and the reference
RTC service, through which the device and app examples meet.

The platform hands out credentials of the pre-authorised-URL family, whose requests name the
store by address (no virtual-host names to resolve), and dispatches the device to itself.

As a module:  with LocalStack(repo_root) as stack: stack.platform_url, stack.store_url, ...
As a program: local_stack.py [--repo DIR] [--connect-str-table HEX [--turn-port N]] prints
KEY=VALUE lines (PLATFORM_URL, STORE_URL, DEVICE, SECRET, TOKEN, BUCKET; with the RTC side also
RTC_URL, RTC_DEVICE, RTC_SECRET, RTC_TOKEN), then "READY", and keeps the services up until it receives
SIGTERM or SIGINT.

No secret is on any command line, where every user of the machine could read it: the services
take their arguments from a file ("service.py @FILE", one argument a line) and coturn its secret
from a config file, both readable by the owner only, in a private folder removed at the end.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.request

DEVICE = "demo-camera-1"
SECRET = "demo-device-secret"
TOKEN = "demo-bearer-token"
BUCKET = "recordings"
PAR = "par-0001"
STORE_KEY = "AKDEMO:demo-store-secret:demo-store-token"
OBJECT_PREFIX = "rec/"
PYTHON = "/usr/bin/python3"  # Debian's interpreter, which has aiohttp
RTC_DEVICE = "demo-camera-1"
RTC_SECRET = "demo-rtc-device-secret"
RTC_TOKEN = "demo-app-token"
SIGNAL_KEY = "demo-signal-key"
TURN_SECRET = "demo-turn-secret"


def post_json(url, doc=None, timeout=10):
    data = json.dumps(doc if doc is not None else {}).encode()
    req = urllib.request.Request(url, data=data, method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as reply:
        return reply.read()


class Service:
    """One reference service process; its port comes from its "LISTENING <port>" line."""

    def __init__(self, argv, name, timeout=30):
        self.name = name
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     start_new_session=True)
        self.port = None
        found = threading.Event()

        def read():
            for line in self.proc.stdout:
                if self.port is None and line.startswith("LISTENING "):
                    self.port = int(line.split()[1])
                    found.set()
            found.set()

        threading.Thread(target=read, daemon=True).start()
        if not found.wait(timeout) or self.port is None:
            self.stop()
            raise RuntimeError("%s did not start" % name)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def private_file(folder, name, lines):
    """Writes lines to a new file in folder that only its owner can read; returns its path."""
    path = os.path.join(folder, name)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write("".join(line + "\n" for line in lines))
    return path


class Coturn:
    """coturn on 127.0.0.1 with the shared-secret credentials the signalling service hands out;
    the secret is in its config file (private_dir), not on its command line."""

    def __init__(self, port, workdir, private_dir):
        config = private_file(private_dir, "turnserver.conf", ["use-auth-secret", "static-auth-secret=" + TURN_SECRET])
        self.proc = subprocess.Popen([
            "turnserver", "-c", config, "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
            "--listening-port=%d" % port, "--realm=lu-demo", "--no-tls", "--no-dtls",
            "--no-cli", "--allow-loopback-peers", "--log-file=" + os.path.join(workdir, "turn.log"), "--simple-log",
            "--pidfile=" + os.path.join(workdir, "turn.pid")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    stop = Service.stop


class LocalStack:
    def __init__(self, repo, connect_str_table=None, turn_port=3478, workdir="."):
        self.repo = repo
        self.connect_str_table = connect_str_table
        self.turn_port = turn_port
        self.workdir = workdir
        self.services = []
        self.rtc = None
        self.private_dir = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def service_argv(self, script, args):
        """A reference service's command line: its arguments, secrets among them, in a private file."""
        name = os.path.splitext(script)[0] + ".args"
        path = private_file(self.private_dir, name, args)
        return [PYTHON, os.path.join(self.repo, "services", script), "@" + path]

    def start(self):
        self.private_dir = tempfile.mkdtemp(prefix="lu-demo-stack-")  # mode 0700
        self.store = Service(self.service_argv("object_store.py", ["--port", "0", "--key", STORE_KEY, "--par", PAR]),
                             "object store")
        self.services.append(self.store)
        par_url = "127.0.0.1:%d/p/%s/n/demo/b/%s/o/" % (self.store.port, PAR, BUCKET)
        self.platform = Service(self.service_argv("cs_platform_service.py", [
            "--port", "0", "--device", "%s:%s" % (DEVICE, SECRET), "--token", "%s:%s" % (TOKEN, DEVICE),
            "--provider", "ORACLE_OCI", "--store-endpoint", par_url, "--store-key", STORE_KEY,
            "--bucket", BUCKET, "--object-prefix", OBJECT_PREFIX]), "cloud-storage platform")
        self.services.append(self.platform)
        # Statistics go to the platform too: the built-in statistics host is not on this machine.
        here = "127.0.0.1:%d" % self.platform.port
        post_json(self.platform.url + "/_control/dispatch", {"endpoint": here, "upload_statistics_endpoint": here})
        if self.connect_str_table:
            self.start_rtc()

    def start_rtc(self):
        self.services.append(Coturn(self.turn_port, self.workdir, self.private_dir))
        signal_service = Service(self.service_argv("signal_service.py", [
            "--port", "0", "--signal-key", SIGNAL_KEY, "--turn-host", "127.0.0.1",
            "--turn-port", str(self.turn_port), "--turn-secret", TURN_SECRET]), "signalling service")
        self.services.append(signal_service)
        self.rtc = Service(self.service_argv("rtc_service.py", [
            "--port", "0", "--device", "%s:%s" % (RTC_DEVICE, RTC_SECRET), "--token", "%s:%s" % (RTC_TOKEN, RTC_DEVICE),
            "--connect-str-table", self.connect_str_table, "--signal-key", SIGNAL_KEY,
            "--signal-addr", "ws://127.0.0.1:%d/v1/signal" % signal_service.port]), "RTC service")
        self.services.append(self.rtc)

    def stop(self):
        for service in reversed(self.services):
            service.stop()
        self.services = []
        if self.private_dir:
            shutil.rmtree(self.private_dir, ignore_errors=True)
            self.private_dir = None

    @property
    def platform_url(self):
        return self.platform.url

    @property
    def store_url(self):
        return self.store.url

    def environment(self):
        env = {"PLATFORM_URL": self.platform_url, "STORE_URL": self.store_url, "DEVICE": DEVICE,
               "SECRET": SECRET, "TOKEN": TOKEN, "BUCKET": BUCKET}
        if self.rtc:
            env.update(RTC_URL=self.rtc.url, RTC_DEVICE=RTC_DEVICE, RTC_SECRET=RTC_SECRET, RTC_TOKEN=RTC_TOKEN)
        return env


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repo", default=os.path.dirname(here))
    p.add_argument("--connect-str-table", help="the build's table (hex); starts the RTC side too")
    p.add_argument("--turn-port", type=int, default=3478)
    p.add_argument("--workdir", default=".", help="where coturn's log goes")
    args = p.parse_args()
    stopped = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *a: stopped.set())
    with LocalStack(args.repo, args.connect_str_table, args.turn_port, args.workdir) as stack:
        for key, value in stack.environment().items():
            print("%s=%s" % (key, value))
        print("READY", flush=True)
        stopped.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
