#!/usr/bin/python3
"""Golden vectors for S3 Signature Version 4 (signed payload and UNSIGNED-PAYLOAD) and the
version-2 header signature, computed by botocore's own signers (S3SigV4Auth, HmacV1Auth) with
the clock pinned. Usage: generate_botocore_vectors.py OUT_DIR"""
import datetime
import email.utils
import hashlib
import json
import os
import sys
from unittest import mock

import botocore
import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

HERE = os.path.dirname(os.path.abspath(__file__))
SAFE = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/")


def encode_key(key):
    return "".join(chr(b) if b in SAFE else "%%%02X" % b for b in key.encode("utf-8"))


def host_of(case):
    endpoint = case["endpoint"].split("://", 1)[-1]
    return "%s.%s" % (case["bucket"], endpoint)


def request_for(case, unsigned):
    url = "https://%s/%s" % (host_of(case), encode_key(case["key"]))
    body = bytes.fromhex(case["body_hex"])
    req = AWSRequest(method="PUT", url=url, data=b"" if unsigned else body,
                     headers={"Content-Type": "application/octet-stream"})
    return req, body


def s3_sigv4(case, unsigned):
    creds = Credentials(case["access_key_id"], case["access_key_secret"], case["security_token"])
    req, body = request_for(case, unsigned)
    # The client setting that makes botocore send UNSIGNED-PAYLOAD, as for a streamed body.
    req.context["client_config"] = Config(s3={"payload_signing_enabled": not unsigned})
    fixed = datetime.datetime.utcfromtimestamp(case["now"])
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = fixed
        dt.datetime.strftime = datetime.datetime.strftime
        botocore.auth.S3SigV4Auth(creds, "s3", case["region"]).add_auth(req)
    return {
        "name": case["name"] + ("-unsigned" if unsigned else ""),
        "unsigned_payload": unsigned,
        "payload_hash": req.headers["X-Amz-Content-SHA256"],
        "amz_date": req.headers["X-Amz-Date"],
        "authorization": req.headers["Authorization"],
        "body_sha256": hashlib.sha256(body).hexdigest(),
    }


def hmac_v1(case):
    creds = Credentials(case["access_key_id"], case["access_key_secret"], case["security_token"])
    req, _ = request_for(case, False)
    req.auth_path = "/%s/%s" % (case["bucket"], encode_key(case["key"]))
    date = email.utils.formatdate(case["now"], usegmt=True)
    with mock.patch("botocore.auth.formatdate", return_value=date):
        botocore.auth.HmacV1Auth(creds).add_auth(req)
    return {"name": case["name"], "date": req.headers["Date"], "authorization": req.headers["Authorization"]}


def main():
    out = sys.argv[1]
    cases = json.load(open(os.path.join(HERE, "cases.json"), encoding="utf-8"))["cases"]
    oracle = "botocore %s" % botocore.__version__
    s3 = [s3_sigv4(c, u) for c in cases for u in (False, True)]
    v2 = [hmac_v1(c) for c in cases]
    for name, doc in (("s3_sigv4_vectors.json", {"oracle": oracle + " S3SigV4Auth", "vectors": s3}),
                      ("oos_v2_vectors.json", {"oracle": oracle + " HmacV1Auth", "vectors": v2})):
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
