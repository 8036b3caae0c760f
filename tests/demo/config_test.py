#!/usr/bin/python3
"""The demo's config file (demo/run.sh --config FILE, KEY=VALUE lines) as its users write it: with
CR LF line ends, without a newline after the last line, with comments, blank lines and "=" in a
value; flags win over the file, the file over the environment; a key the demo does not know is
refused wherever it stands. Each case reads the settings back with --check-config, which prints
each secret as its length only, and starts nothing.

  config_test.py --repo DIR
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

REPO = None
SECRET_ENV = ("LU_DEVICE_SECRET", "LU_APP_TOKEN", "LU_CLOUD_SECRET", "LU_CLOUD_TOKEN", "LU_WHIP_TOKEN")


def check_config(text, flags=(), environment=None):
    """(status, stdout lines, stderr) of run.sh --check-config with text as its config file."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "demo.cfg")
        with open(path, "wb") as f:
            f.write(text)
        env = {k: v for k, v in os.environ.items() if k not in SECRET_ENV}
        env.update(environment or {})
        run = subprocess.run(["/bin/bash", os.path.join(REPO, "demo", "run.sh"), "--check-config", "--config", path]
                             + list(flags), capture_output=True, env=env, timeout=30)
    # Read as bytes: text mode would turn a CR LF the demo kept into a plain newline.
    return run.returncode, [line for line in run.stdout.decode().split("\n") if line], run.stderr.decode()


class ConfigFile(unittest.TestCase):
    def test_settings_read(self):
        cases = [
            ("LF lines", b"DEVICE_ID=cam-9\nWHIP_PORT=9000\n", [], {}, ["DEVICE_ID=cam-9", "WHIP_PORT=9000"]),
            ("last line without a newline", b"DEVICE_ID=cam-9\nPLATFORM_URL=http://127.0.0.1:1", [], {},
             ["DEVICE_ID=cam-9", "PLATFORM_URL=http://127.0.0.1:1"]),
            ("only one line, without a newline", b"VIEWER_PORT=9001", [], {}, ["VIEWER_PORT=9001"]),
            ("CR LF lines", b"DEVICE_ID=cam-9\r\nWHIP_PORT=9000\r\n", [], {}, ["DEVICE_ID=cam-9", "WHIP_PORT=9000"]),
            ("CR LF, secret on the last line without a newline", b"DEVICE_ID=cam-9\r\nDEVICE_SECRET=abcd", [], {},
             ["DEVICE_ID=cam-9", "DEVICE_SECRET=(4 characters)"]),
            ("CR LF secret", b"APP_TOKEN=abcdef\r\n", [], {}, ["APP_TOKEN=(6 characters)"]),
            ("comments and blank lines", b"# the camera\r\n\r\nPLATFORM_DEVICE=dev-1\r\n#last", [], {},
             ["PLATFORM_DEVICE=dev-1"]),
            ("a value with '='", b"PLATFORM_URL=http://127.0.0.1:1/?a=b\n", [], {},
             ["PLATFORM_URL=http://127.0.0.1:1/?a=b"]),
            ("the flag wins over the file", b"DEVICE_ID=from-file\n", ["--device-id", "from-flag"], {},
             ["DEVICE_ID=from-flag"]),
            ("the file wins over the environment", b"PLATFORM_TOKEN=abc\n", [], {"LU_CLOUD_TOKEN": "abcdefgh"},
             ["PLATFORM_TOKEN=(3 characters)"]),
            ("the environment fills in", b"PLATFORM_SECRET=abc", [], {"LU_CLOUD_TOKEN": "abcdefgh"},
             ["PLATFORM_SECRET=(3 characters)", "PLATFORM_TOKEN=(8 characters)"]),
        ]
        for name, text, flags, environment, expected in cases:
            with self.subTest(name):
                status, lines, errors = check_config(text, flags, environment)
                self.assertEqual((status, errors), (0, ""))
                self.assertEqual(sorted(lines), sorted(expected))

    def test_unknown_keys_refused(self):
        cases = [
            ("unknown key", b"DEVICE_ID=cam-9\nNOT_A_KEY=1\n"),
            ("unknown key on a last line without a newline", b"DEVICE_ID=cam-9\nNOT_A_KEY=1"),
            ("unknown key, CR LF", b"NOT_A_KEY=1\r\nDEVICE_ID=cam-9\r\n"),
            ("a known key with a blank before '='", b"DEVICE_ID =cam-9\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                status, lines, errors = check_config(text)
                self.assertEqual(status, 2)
                self.assertIn("unknown key", errors)
                self.assertEqual(lines, [])


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repo", required=True)
    args, rest = p.parse_known_args()
    REPO = args.repo
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
