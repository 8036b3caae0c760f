#!/usr/bin/python3
"""Verifying object store for tests: Aliyun OSS, Tencent COS and OCI pre-authorised URLs.

PUT requests (whole bodies or chunked) are checked the way each provider checks them: the OSS
header signature, the COS q-sign signature (every header named in q-header-list must be present),
the security token, the date, and for OCI the pre-authorised path. Accepted objects are stored
under --dir; refusals carry the provider's own error body (XML for OSS and COS, JSON for OCI).
The family is told by the request: "OSS " or "q-sign-algorithm=" authorization, or an OCI path.
Buckets come from the Host header ("<bucket>.<storage domain>[:port]").

Start:  /usr/bin/python3 services/object_store.py --port 0 --key AK:SK:TOKEN \
            --storage-domain store.local.test --par PARID
It prints "LISTENING <port>" on standard output once it accepts connections; /_control/* sets
failures (status and code, throttling, expired tokens, delays, resets mid-body; a failure with
"always" stays until reset) and reads back stored objects, the list of stored objects with sizes
and SHA-256, and the requests with their times.
"""
import argparse
import asyncio
import base64
import email.utils
import hashlib
import hmac
import json
import os
import secrets
import shutil
import sys
import tempfile
import time
import urllib.parse

from aiohttp import web

from service_runtime import run, serve_on_loopback

CLOCK_SKEW_S = 900


class Refusal(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


# ---- signature schemes (also imported by the verifier test against the vendors' vectors) ----
def oss_string_to_sign(method, headers, bucket, key):
    """headers: lower-case names. The resource is the decoded key."""
    oss_headers = sorted((k, v.strip()) for k, v in headers.items() if k.startswith("x-oss-"))
    lines = [method, headers.get("content-md5", ""), headers.get("content-type", ""), headers.get("date", "")]
    lines += ["%s:%s" % kv for kv in oss_headers]
    lines.append("/%s/%s" % (bucket, key))
    return "\n".join(lines)


def oss_signature(secret, string_to_sign):
    return base64.b64encode(hmac.new(secret.encode(), string_to_sign.encode(), hashlib.sha1).digest()).decode()


def cos_parse_authorization(value):
    return dict(part.split("=", 1) for part in value.split("&") if "=" in part)


def cos_quote(text):
    return urllib.parse.quote(text, safe="-_.~")


def cos_signature(secret, method, path, headers, auth):
    """headers: lower-case names; path: the decoded path. Every listed header must be present."""
    names = [n for n in auth.get("q-header-list", "").split(";") if n]
    missing = [n for n in names if n not in headers]
    if missing:
        raise Refusal(403, "SignatureDoesNotMatch", "listed header absent: " + ",".join(missing))
    header_string = "&".join("%s=%s" % (cos_quote(n), cos_quote(headers[n])) for n in sorted(names))
    format_string = "\n".join([method.lower(), path, "", header_string, ""])
    string_to_sign = "sha1\n%s\n%s\n" % (auth.get("q-sign-time", ""),
                                         hashlib.sha1(format_string.encode()).hexdigest())
    sign_key = hmac.new(secret.encode(), auth.get("q-key-time", "").encode(), hashlib.sha1).hexdigest()
    return hmac.new(sign_key.encode(), string_to_sign.encode(), hashlib.sha1).hexdigest()


# ---- the store ------------------------------------------------------------------------------
class Store:
    def __init__(self, args):
        self.ak, self.sk, self.token = args.key.split(":", 2)
        self.domain = args.storage_domain
        self.par = args.par
        self.own_dir = args.dir is None
        self.dir = args.dir or tempfile.mkdtemp(prefix="object-store-")
        self.reset()

    def reset(self):
        self.failures = []   # scripted refusals, used once each
        self.token_expired = False
        self.delay_ms = 0
        self.requests = []

    def request_id(self):
        return secrets.token_hex(12).upper()

    def error(self, family, refusal, resource):
        if family == "oci":
            return web.json_response({"code": refusal.code, "message": refusal.message}, status=refusal.status)
        extra = "<HostId>%s</HostId>" % self.domain if family == "oss" else "<TraceId>%s</TraceId>" % secrets.token_hex(8)
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
                "<Resource>%s</Resource><RequestId>%s</RequestId>%s</Error>"
                % (refusal.code, refusal.message, resource, self.request_id(), extra))
        return web.Response(status=refusal.status, text=body, content_type="application/xml")

    def bucket_of(self, host):
        name = host.rsplit(":", 1)[0] if ":" in host else host
        suffix = "." + self.domain
        if not name.endswith(suffix):
            raise Refusal(400, "InvalidBucketName", "host is not <bucket>.%s" % self.domain)
        return name[:-len(suffix)]

    def check_date(self, headers):
        parsed = email.utils.parsedate_to_datetime(headers["date"]) if headers.get("date") else None
        if parsed is None or abs(parsed.timestamp() - time.time()) > CLOCK_SKEW_S:
            raise Refusal(403, "RequestTimeTooSkewed", "date missing or too far from the server time")

    def check_token(self, family, value):
        if value != self.token:
            raise Refusal(403, "InvalidAccessKeyId" if family == "oss" else "InvalidToken", "unknown security token")
        if self.token_expired:
            if family == "oss":
                raise Refusal(403, "SecurityTokenExpired", "the security token has expired")
            raise Refusal(400, "ExpiredToken", "the provided token has expired")

    def verify_oss(self, request, headers, key):
        bucket = self.bucket_of(request.host)
        self.check_date(headers)
        ak, _, signature = request.headers["Authorization"][4:].partition(":")
        if ak != self.ak:
            raise Refusal(403, "InvalidAccessKeyId", "unknown access key id")
        self.check_token("oss", headers.get("x-oss-security-token"))
        if not hmac.compare_digest(oss_signature(self.sk, oss_string_to_sign("PUT", headers, bucket, key)), signature):
            raise Refusal(403, "SignatureDoesNotMatch", "the request signature does not match")
        return bucket

    def verify_cos(self, request, headers, key):
        bucket = self.bucket_of(request.host)
        self.check_date(headers)
        auth = cos_parse_authorization(request.headers["Authorization"])
        if auth.get("q-ak") != self.ak:
            raise Refusal(403, "InvalidAccessKeyId", "unknown secret id")
        try:
            start, end = (int(t) for t in auth.get("q-sign-time", "").split(";"))
        except ValueError:
            raise Refusal(403, "AccessDenied", "bad q-sign-time")
        if not start - CLOCK_SKEW_S <= time.time() <= end:
            raise Refusal(403, "AccessDenied", "Request has expired")
        self.check_token("cos", headers.get("x-cos-security-token"))
        if not hmac.compare_digest(cos_signature(self.sk, "put", "/" + key, headers, auth), auth.get("q-signature", "")):
            raise Refusal(403, "SignatureDoesNotMatch", "the calculated signature does not match")
        return bucket

    def verify_oci(self, path):
        parts = path.split("/", 8)  # "", "p", par, "n", ns, "b", bucket, "o", object
        if len(parts) != 9 or parts[1] != "p" or parts[3] != "n" or parts[5] != "b" or parts[7] != "o" \
                or parts[2] != self.par or not parts[8]:
            raise Refusal(404, "NotAuthorizedOrNotFound", "pre-authenticated request not found")
        return parts[6], urllib.parse.unquote(parts[8])

    async def put(self, request):
        raw_path = request.raw_path.split("?", 1)[0]
        headers = {k.lower(): v for k, v in request.headers.items()}
        auth = request.headers.get("Authorization", "")
        family = "oss" if auth.startswith("OSS ") else "cos" if auth.startswith("q-sign-algorithm=") else \
            "oci" if raw_path.startswith("/p/") else "unknown"
        key = urllib.parse.unquote(raw_path[1:])
        self.requests.append({"family": family, "path": raw_path, "headers": dict(request.headers),
                              "time_ms": int(time.time() * 1000)})
        # A failure marked "always" stays in place: a persistent refusal.
        failure = None
        if self.failures:
            failure = self.failures[0] if self.failures[0].get("always") else self.failures.pop(0)
        if failure and failure.get("reset_after") is not None:
            await request.content.read(int(failure["reset_after"]))
            request.transport.abort()
            return web.Response(status=500)
        body = await request.read()
        if self.delay_ms:
            await asyncio.sleep(self.delay_ms / 1000)
        try:
            if failure:
                if "raw" in failure:
                    return web.Response(status=failure["status"], text=failure["raw"])
                raise Refusal(failure["status"], failure.get("code", "InternalError"), "scripted refusal")
            if family == "oss":
                bucket = self.verify_oss(request, headers, key)
            elif family == "cos":
                bucket = self.verify_cos(request, headers, key)
            elif family == "oci":
                bucket, key = self.verify_oci(raw_path)
            else:
                raise Refusal(403, "AccessDenied", "no recognised authorization")
            if "content-md5" in headers and base64.b64encode(hashlib.md5(body).digest()).decode() != headers["content-md5"]:
                raise Refusal(400, "BadDigest", "Content-MD5 does not match the body")
        except Refusal as r:
            return self.error(family, r, raw_path)
        target = os.path.join(self.dir, bucket, key)
        if not os.path.realpath(target).startswith(os.path.realpath(self.dir) + os.sep):
            return self.error(family, Refusal(400, "InvalidObjectName", "bad key"), raw_path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(body)
        return web.Response(status=200, headers={"ETag": '"%s"' % hashlib.md5(body).hexdigest()})

    def stored_objects(self):
        """Every stored object as {bucket, key, size, sha256}, sorted by bucket and key."""
        out = []
        for root, _, files in os.walk(self.dir):
            for name in files:
                path = os.path.join(root, name)
                rel = os.path.relpath(path, self.dir).split(os.sep)
                with open(path, "rb") as f:
                    body = f.read()
                out.append({"bucket": rel[0], "key": "/".join(rel[1:]), "size": len(body),
                            "sha256": hashlib.sha256(body).hexdigest()})
        return sorted(out, key=lambda o: (o["bucket"], o["key"]))

    async def control(self, request):
        what = request.match_info["what"]
        doc = json.loads((await request.read()) or b"{}")
        if what == "reset":
            self.reset()
            if doc.get("clear"):
                for entry in os.listdir(self.dir):
                    shutil.rmtree(os.path.join(self.dir, entry), ignore_errors=True)
        elif what == "fail":
            self.failures.extend(doc["failures"])
        elif what == "expire-token":
            self.token_expired = bool(doc.get("expired", True))
        elif what == "delay":
            self.delay_ms = int(doc.get("ms", 0))
        elif what == "object":
            path = os.path.join(self.dir, doc["bucket"], doc["key"])
            if not os.path.isfile(path):
                raise web.HTTPNotFound()
            with open(path, "rb") as f:
                return web.Response(body=f.read(), content_type="application/octet-stream")
        elif what == "requests":
            return web.json_response(self.requests)
        elif what == "objects":
            return web.json_response(self.stored_objects())
        else:
            raise web.HTTPNotFound()
        return web.json_response({"ok": True})

    def app(self):
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/_control/{what}", self.control)
        app.router.add_put("/{key:.+}", self.put)
        return app


async def serve(args):
    store = Store(args)
    await serve_on_loopback(store.app(), args.port)
    if store.own_dir:
        shutil.rmtree(store.dir, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0], fromfile_prefix_chars="@")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--key", default="AK:SK:TOKEN", help="ACCESS_KEY_ID:SECRET:SECURITY_TOKEN")
    p.add_argument("--storage-domain", default="store.local.test")
    p.add_argument("--par", default="par-0001", help="id of the one pre-authorised request")
    p.add_argument("--dir", help="where objects are stored (default: a new temporary folder)")
    run(serve(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
