#!/usr/bin/python3
"""Reference cloud-storage platform for tests and the demo.

Serves POST /sdk/v1/dispatch, /sdk/v1/generate-upload-credentials,
/sdk/v1/report-recording-indexes and /sdk/v1/report-upload-statistics on 127.0.0.1 with the
envelope {"code", "message", "request_id", "data"}. Every request must carry a valid ZORudO3
signature of a known device, a fresh X-Vo-Date, a known bearer token and, where the client sends
one, a nonce that was not seen before. Credentials point at the object store given on the
command line, with a fresh 16-byte encryption key each time. Index reports and statistics are
kept so tests can read them back; /_control/* sets failures and answers (a scripted answer with
"always" stays until reset), adds or revokes bearer tokens while a device runs, accepts part of
an index batch or leaves out "accepted_count", and reads back the requests with their times and
every encryption key issued.

Start:  /usr/bin/python3 services/cs_platform_service.py --port 0 --device dev1:SECRET \
            --token tok1:dev1 --store-endpoint 127.0.0.1:9000 --store-key AK:SK:TOKEN
It prints "LISTENING <port>" on standard output once it accepts connections.
"""
import argparse
import asyncio
import base64
import calendar
import hashlib
import hmac
import json
import secrets
import sys
import time

from aiohttp import web

from service_runtime import run, serve_on_loopback

SCHEME = "ZORudO3"
PATHS = ("/sdk/v1/dispatch", "/sdk/v1/generate-upload-credentials",
         "/sdk/v1/report-recording-indexes", "/sdk/v1/report-upload-statistics")
NONCE_PATHS = ("/sdk/v1/generate-upload-credentials", "/sdk/v1/report-recording-indexes")


def canonical_string(method, path, query, device_id, date, nonce, token, body):
    return "\n".join([method, path, query, device_id, date, nonce,
                      hashlib.sha256(token.encode()).hexdigest(), hashlib.sha256(body).hexdigest()])


def sign(secret, canonical):
    return hmac.new(secret.encode(), canonical.encode(), hashlib.sha256).hexdigest()


def parse_vo_date(text):
    try:
        return calendar.timegm(time.strptime(text, "%Y%m%dT%H%M%SZ"))
    except (ValueError, TypeError):
        return None


class Refusal(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


class Platform:
    def __init__(self, args):
        self.devices = dict(d.split(":", 1) for d in args.device)
        self.initial_tokens = dict(t.split(":", 1) for t in args.token)
        self.date_window = args.date_window
        self.defaults = {
            "provider": args.provider, "endpoint": args.store_endpoint, "bucket": args.bucket,
            "region": args.region, "oss_id": args.oss_id, "object_prefix": args.object_prefix,
        }
        ak, sk, tok = args.store_key.split(":", 2)
        self.defaults.update(access_key_id=ak, access_key_secret=sk, security_token=tok)
        self.reset()

    def reset(self):
        self.nonces = set()
        self.scripts = {}          # path -> list of scripted answers, used once each
        self.credentials = dict(self.defaults)
        self.credential_overrides = {}
        self.dispatch = {"endpoint": "", "upload_statistics_endpoint": ""}
        self.accept_limit = None   # index reports: accept at most this many segments
        self.monitoring = {"enabled": True, "report_interval_sec": 300}
        self.index_reports = []
        self.stats_reports = []
        self.requests = []
        self.delay_ms = 0
        self.omit_accepted_count = False
        self.issued_keys = []      # every encryption key handed out, with its time
        self.tokens = dict(self.initial_tokens)

    # ---- verification -------------------------------------------------------------------
    def verify(self, request, body):
        h = request.headers
        auth = h.get("Authorization", "")
        if not auth.startswith("Bearer ") or auth[7:] not in self.tokens:
            raise Refusal(401, "AuthFailure.TokenInvalid", "unknown bearer token")
        token = auth[7:]
        sig_header = h.get("X-Vo-Signature", "")
        if not sig_header.startswith(SCHEME + " ") or "." not in sig_header:
            raise Refusal(401, "AuthFailure.SignatureMissing", "no signature")
        device_id, _, signature = sig_header[len(SCHEME) + 1:].rpartition(".")
        secret = self.devices.get(device_id)
        if secret is None:
            raise Refusal(401, "AuthFailure.SignatureUnknownDevice", "unknown device")
        if self.tokens[token] not in ("", device_id):
            raise Refusal(401, "AuthFailure.TokenMismatch", "token of another device")
        date = h.get("X-Vo-Date", "")
        when = parse_vo_date(date)
        if when is None or abs(time.time() - when) > self.date_window:
            raise Refusal(401, "AuthFailure.RequestExpired", "stale or missing X-Vo-Date")
        nonce = h.get("X-Vo-Nonce", "")
        if request.path in NONCE_PATHS and len(nonce) != 32:
            raise Refusal(400, "InvalidParameter.Nonce", "nonce required")
        expected = sign(secret, canonical_string("POST", request.path, request.query_string, device_id,
                                                 date, nonce, token, body))
        if not hmac.compare_digest(expected, signature):
            raise Refusal(401, "AuthFailure.SignatureMismatch", "signature mismatch")
        if nonce:
            if nonce in self.nonces:
                raise Refusal(409, "Conflict.Replay", "nonce already used")
            self.nonces.add(nonce)
        return device_id

    # ---- answers ------------------------------------------------------------------------
    def envelope(self, data, status=200, code="OK", message="ok"):
        return web.json_response({"code": code, "message": message,
                                  "request_id": "req-" + secrets.token_hex(6), "data": data}, status=status)

    def credentials_data(self):
        c = dict(self.credentials)
        data = {k: c[k] for k in ("provider", "oss_id", "region", "endpoint", "bucket", "object_prefix",
                                  "access_key_id", "access_key_secret", "security_token")}
        data["expires_at_ms"] = str(int(time.time() * 1000) + 3600 * 1000)
        data["recording_retention_days"] = 7
        data["encryption"] = {"algorithm": "AES-128-CBC",
                              "key": base64.b64encode(secrets.token_bytes(16)).decode()}
        for name, value in self.credential_overrides.items():
            if value is None:
                data.pop(name, None)
            elif name == "encryption_key":
                data["encryption"]["key"] = value
            else:
                data[name] = value
        if "encryption" in data:
            self.issued_keys.append({"time_ms": int(time.time() * 1000), "key": data["encryption"]["key"]})
        return data

    async def handle(self, request):
        body = await request.read()
        self.requests.append({"path": request.path, "headers": dict(request.headers),
                              "time_ms": int(time.time() * 1000)})
        if self.delay_ms:
            await asyncio.sleep(self.delay_ms / 1000)
        script = self.scripts.get(request.path)
        if script:
            # An answer marked "always" stays in place: a persistent failure.
            answer = script[0] if script[0].get("always") else script.pop(0)
            if answer.get("reset"):
                request.transport.abort()
                return web.Response(status=500)
            if "raw" in answer:
                return web.Response(status=answer.get("status", 200), text=answer["raw"])
            return self.envelope(answer.get("data", {}), answer.get("status", 200),
                                 answer.get("code", "OK"), answer.get("message", ""))
        try:
            self.verify(request, body)
        except Refusal as r:
            return self.envelope({}, r.status, r.code, r.message)
        if request.path == "/sdk/v1/dispatch":
            return self.envelope(self.dispatch)
        if request.path == "/sdk/v1/generate-upload-credentials":
            return self.envelope(self.credentials_data())
        try:
            doc = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            return self.envelope({}, 400, "InvalidParameter.Body", "body is not JSON")
        if request.path == "/sdk/v1/report-recording-indexes":
            segments = doc.get("segments", []) if isinstance(doc, dict) else []
            accepted = len(segments) if self.accept_limit is None else min(self.accept_limit, len(segments))
            self.index_reports.append(doc)
            return self.envelope({} if self.omit_accepted_count else {"accepted_count": accepted})
        self.stats_reports.append(body.decode("utf-8"))
        return self.envelope({"upload_monitoring": self.monitoring})

    # ---- control ------------------------------------------------------------------------
    async def control(self, request):
        what = request.match_info["what"]
        doc = {}
        if request.method == "POST" and request.can_read_body:
            doc = json.loads((await request.read()) or b"{}")
        if what == "reset":
            self.reset()
        elif what == "script":
            self.scripts.setdefault(doc["path"], []).extend(doc["answers"])
        elif what == "credentials":
            self.credentials.update(doc.get("set", {}))
            self.credential_overrides = doc.get("override", {})
        elif what == "dispatch":
            self.dispatch.update(doc)
        elif what == "accept":
            self.accept_limit = doc.get("limit")
            self.omit_accepted_count = bool(doc.get("omit_count", False))
        elif what == "tokens":
            # Tokens added or revoked while the device runs: {"add": {"TOKEN": "DEVICE"}, "revoke": [..]}.
            self.tokens.update(doc.get("add", {}))
            for token in doc.get("revoke", []):
                self.tokens.pop(token, None)
        elif what == "keys":
            return web.json_response(self.issued_keys)
        elif what == "monitoring":
            self.monitoring = doc
        elif what == "delay":
            self.delay_ms = int(doc.get("ms", 0))
        elif what == "reports":
            return web.json_response({"index_reports": self.index_reports, "stats_reports": self.stats_reports,
                                      "requests": self.requests})
        else:
            raise web.HTTPNotFound()
        return web.json_response({"ok": True})

    def app(self):
        app = web.Application(client_max_size=4 * 1024 * 1024)
        for path in PATHS:
            app.router.add_post(path, self.handle)
        app.router.add_route("*", "/_control/{what}", self.control)
        return app


async def serve(args):
    await serve_on_loopback(Platform(args).app(), args.port)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0], fromfile_prefix_chars="@")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--device", action="append", default=[], help="ID:SECRET of a signing device")
    p.add_argument("--token", action="append", default=[], help="TOKEN:DEVICE bearer token (empty device: any)")
    p.add_argument("--date-window", type=int, default=300, help="allowed X-Vo-Date skew in seconds")
    p.add_argument("--provider", default="ALIYUN_OSS")
    p.add_argument("--store-endpoint", default="127.0.0.1:9")
    p.add_argument("--store-key", default="AK:SK:TOKEN", help="ACCESS_KEY_ID:SECRET:SECURITY_TOKEN")
    p.add_argument("--bucket", default="recordings")
    p.add_argument("--region", default="cn-test-1")
    p.add_argument("--oss-id", default="oss-local-1")
    p.add_argument("--object-prefix", default="rec/")
    run(serve(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
