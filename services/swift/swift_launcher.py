#!/usr/bin/python3
"""Runs a one-replica OpenStack Swift with the s3api middleware on 127.0.0.1 for tests.

Everything lives in one folder (created when not given, removed at exit when created here):
configuration from the templates beside this script, rings built at start, devices without
mount checks, a memcached, and a log socket that the launcher drains. The S3 access key is
"ACCOUNT:USER" with the given secret; buckets named with --bucket are created before the
launcher prints "LISTENING <proxy port>". It stops everything on SIGTERM or SIGINT.

Start:  /usr/bin/python3 services/swift/swift_launcher.py --region us-east-1 \
            --storage-domain s3.local.test --bucket recordings
"""
import argparse
import ctypes
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = ("account", "container", "object")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def render(template, values, dst):
    with open(os.path.join(HERE, template), encoding="utf-8") as f:
        text = f.read()
    for name, value in values.items():
        text = text.replace("@%s@" % name, str(value))
    with open(dst, "w", encoding="utf-8") as f:
        f.write(text)


def build_rings(etc, ports):
    """One device per ring, built in this process (a swift-ring-builder run per step is slow)."""
    from swift.common.ring import RingBuilder
    for kind in SERVERS:
        builder = RingBuilder(4, 1, 1)
        builder.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1", "port": ports[kind],
                         "device": "d1", "weight": 100})
        builder.rebalance()
        builder.get_ring().save(os.path.join(etc, kind + ".ring.gz"))


def die_with_parent():
    """Children get SIGTERM when the launcher dies, however it dies."""
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def drain_log(path, verbose):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)

    def run():
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                return
            if verbose:
                sys.stderr.write(data.decode("utf-8", "replace") + "\n")
    threading.Thread(target=run, daemon=True).start()
    return sock


def wait_http(url, deadline):
    """True once the server answers at all (a storage server has no health check: any status)."""
    while time.time() < deadline:
        try:
            urllib.request.urlopen(url, timeout=1).read()
            return True
        except urllib.error.HTTPError:
            return True
        except (urllib.error.URLError, OSError):
            time.sleep(0.1)
    return False


def create_buckets(proxy_port, account, user, secret, buckets):
    req = urllib.request.Request("http://127.0.0.1:%d/auth/v1.0" % proxy_port,
                                 headers={"X-Auth-User": "%s:%s" % (account, user), "X-Auth-Key": secret})
    with urllib.request.urlopen(req, timeout=10) as resp:
        token, storage = resp.headers["X-Auth-Token"], resp.headers["X-Storage-Url"]
    for bucket in buckets:
        put = urllib.request.Request(storage + "/" + bucket, method="PUT", headers={"X-Auth-Token": token})
        urllib.request.urlopen(put, timeout=10).read()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--dir", help="working folder (default: a new temporary folder)")
    p.add_argument("--region", default="us-east-1")
    p.add_argument("--storage-domain", default="s3.local.test")
    p.add_argument("--account", default="test")
    p.add_argument("--user", default="tester")
    p.add_argument("--secret", default="testing")
    p.add_argument("--bucket", action="append", default=[])
    p.add_argument("--verbose", action="store_true", help="copy Swift's log to standard error")
    args = p.parse_args()

    own_dir = args.dir is None
    root = args.dir or tempfile.mkdtemp(prefix="swift-")
    etc = os.path.join(root, "etc")
    os.makedirs(etc, exist_ok=True)
    os.makedirs(os.path.join(root, "srv", "node", "d1"), exist_ok=True)
    ports = {kind: free_port() for kind in SERVERS + ("proxy", "memcached")}
    values = {"DIR": root, "REGION": args.region, "STORAGE_DOMAIN": args.storage_domain,
              "ACCOUNT": args.account, "USER": args.user, "SECRET": args.secret,
              "LOG_LEVEL": "DEBUG" if args.verbose else "WARNING",
              "HASH_SUFFIX": secrets.token_hex(8), "HASH_PREFIX": secrets.token_hex(8)}
    values.update({k.upper() + "_PORT": v for k, v in ports.items()})
    render("swift.conf.in", values, os.path.join(etc, "swift.conf"))
    for kind in SERVERS + ("proxy",):
        render(kind + "-server.conf.in", values, os.path.join(etc, kind + "-server.conf"))
    build_rings(etc, ports)
    log_sock = drain_log(os.path.join(root, "log.sock"), args.verbose)

    procs = []
    quiet = None if args.verbose else subprocess.DEVNULL

    def stop(*_):
        for proc in procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
        log_sock.close()
        if own_dir:
            shutil.rmtree(root, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        procs.append(subprocess.Popen(["memcached", "-l", "127.0.0.1", "-p", str(ports["memcached"]), "-U", "0",
                                       "-u", "root" if os.geteuid() == 0 else os.environ.get("USER", "nobody")],
                                      stdout=quiet, stderr=quiet, preexec_fn=die_with_parent))
        for kind in SERVERS + ("proxy",):
            procs.append(subprocess.Popen(["swift-%s-server" % kind, os.path.join(etc, kind + "-server.conf")],
                                          stdout=quiet, stderr=quiet, stdin=subprocess.DEVNULL,
                                          preexec_fn=die_with_parent))
        deadline = time.time() + 60
        for kind in ("proxy",) + SERVERS:
            if not wait_http("http://127.0.0.1:%d/healthcheck" % ports[kind], deadline):
                sys.stderr.write("swift %s server did not come up\n" % kind)
                stop()
        create_buckets(ports["proxy"], args.account, args.user, args.secret, args.bucket)
        print("LISTENING %d" % ports["proxy"], flush=True)
        while True:
            time.sleep(3600)
    finally:
        # Any failure here (the reader of our output gone, a refused bucket) stops the servers.
        stop()


if __name__ == "__main__":
    main()
