#!/usr/bin/python3
"""The verifying object store's own OSS and COS signature checks agree with the vendors' code:
each golden vector (produced by ali-oss and cos-nodejs-sdk-v5 from fixed inputs) verifies, and a
change to any signed input does not."""
import copy
import hashlib
import base64
import json
import os
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "services"))
import object_store  # noqa: E402

DATA = os.path.join(ROOT, "tests", "cloudplatform", "data")


def load(name):
    with open(os.path.join(DATA, name), encoding="utf-8") as f:
        return json.load(f)


CASES = {c["name"]: c for c in load("signature_cases.json")["cases"]}


def host_of(case):
    return "%s.%s" % (case["bucket"], case["endpoint"].split("://", 1)[-1])


class OssVerifier(unittest.TestCase):
    def test_vendor_vectors_verify_and_tampering_fails(self):
        vectors = load("aliyun_oss_vectors.json")["vectors"]
        self.assertGreaterEqual(len(vectors), 4)
        for v in vectors:
            c = CASES[v["name"]]
            headers = {"date": v["date"], "x-oss-security-token": c["security_token"]}
            expected = v["authorization"].split(":", 1)[1]
            sts = object_store.oss_string_to_sign("PUT", headers, c["bucket"], c["key"])
            self.assertEqual(expected, object_store.oss_signature(c["access_key_secret"], sts), v["name"])
            for tampered in ({"date": "Thu, 01 Jan 1970 00:00:00 GMT"}, {"x-oss-security-token": "other"},
                             {"content-type": "text/plain"}):
                h = dict(headers, **tampered)
                sts = object_store.oss_string_to_sign("PUT", h, c["bucket"], c["key"])
                self.assertNotEqual(expected, object_store.oss_signature(c["access_key_secret"], sts))
            sts = object_store.oss_string_to_sign("PUT", headers, c["bucket"], c["key"] + "x")
            self.assertNotEqual(expected, object_store.oss_signature(c["access_key_secret"], sts))


class CosVerifier(unittest.TestCase):
    def headers_for(self, v, c):
        body = bytes.fromhex(c["body_hex"])
        headers = {"content-type": "application/octet-stream", "date": v["date"], "host": host_of(c),
                   "x-cos-security-token": c["security_token"]}
        if not v["stream"]:
            headers["content-length"] = str(len(body))
            headers["content-md5"] = base64.b64encode(hashlib.md5(body).digest()).decode()
        return headers

    def test_vendor_vectors_verify_and_tampering_fails(self):
        vectors = load("tencent_cos_vectors.json")["vectors"]
        self.assertGreaterEqual(len(vectors), 8)
        for v in vectors:
            c = CASES[v["name"].replace("-stream", "")]
            auth = object_store.cos_parse_authorization(v["authorization"])
            headers = self.headers_for(v, c)
            got = object_store.cos_signature(c["access_key_secret"], "put", "/" + c["key"], headers, auth)
            self.assertEqual(auth["q-signature"], got, v["name"])
            h = dict(headers, host="other." + headers["host"])
            self.assertNotEqual(auth["q-signature"],
                                object_store.cos_signature(c["access_key_secret"], "put", "/" + c["key"], h, auth))
            self.assertNotEqual(auth["q-signature"],
                                object_store.cos_signature("wrong", "put", "/" + c["key"], headers, auth))

    def test_a_listed_header_that_is_absent_is_refused(self):
        v = load("tencent_cos_vectors.json")["vectors"][0]
        c = CASES[v["name"]]
        headers = self.headers_for(v, c)
        del headers["content-length"]
        with self.assertRaises(object_store.Refusal):
            object_store.cos_signature(c["access_key_secret"], "put", "/" + c["key"], headers,
                                       object_store.cos_parse_authorization(v["authorization"]))


if __name__ == "__main__":
    unittest.main()
