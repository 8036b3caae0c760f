#!/usr/bin/python3
"""The demo's local cloud stack on 127.0.0.1: the reference object store and the cloud-storage
platform, wired together so that a device's recordings land in the store.

The platform hands out credentials of the pre-authorised-URL family, whose requests name the
store by address (no virtual-host names to resolve), and dispatches the device to itself.

As a module:  with LocalStack(repo_root) as stack: stack.platform_url, stack.store_url, ...
As a program: local_stack.py [--repo DIR] prints KEY=VALUE lines (PLATFORM_URL, STORE_URL,
DEVICE, SECRET, TOKEN, BUCKET), then "READY", and keeps the services up until it receives
SIGTERM or SIGINT.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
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


class LocalStack:
    def __init__(self, repo):
        self.repo = repo
        self.services = []

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        services = os.path.join(self.repo, "services")
        self.store = Service([PYTHON, os.path.join(services, "object_store.py"), "--port", "0", "--key", STORE_KEY,
                              "--par", PAR], "object store")
        self.services.append(self.store)
        par_url = "127.0.0.1:%d/p/%s/n/demo/b/%s/o/" % (self.store.port, PAR, BUCKET)
        self.platform = Service([PYTHON, os.path.join(services, "cs_platform_service.py"), "--port", "0",
                                 "--device", "%s:%s" % (DEVICE, SECRET), "--token", "%s:%s" % (TOKEN, DEVICE),
                                 "--provider", "ORACLE_OCI", "--store-endpoint", par_url, "--store-key", STORE_KEY,
                                 "--bucket", BUCKET, "--object-prefix", OBJECT_PREFIX], "cloud-storage platform")
        self.services.append(self.platform)
        # Statistics go to the platform too: the built-in statistics host is not on this machine.
        here = "127.0.0.1:%d" % self.platform.port
        post_json(self.platform.url + "/_control/dispatch", {"endpoint": here, "upload_statistics_endpoint": here})

    def stop(self):
        for service in reversed(self.services):
            service.stop()
        self.services = []

    @property
    def platform_url(self):
        return self.platform.url

    @property
    def store_url(self):
        return self.store.url

    def environment(self):
        return {"PLATFORM_URL": self.platform_url, "STORE_URL": self.store_url, "DEVICE": DEVICE,
                "SECRET": SECRET, "TOKEN": TOKEN, "BUCKET": BUCKET}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repo", default=os.path.dirname(here))
    args = p.parse_args()
    stopped = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *a: stopped.set())
    with LocalStack(args.repo) as stack:
        for key, value in stack.environment().items():
            print("%s=%s" % (key, value))
        print("READY", flush=True)
        stopped.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
