"""The program half of `vorn-ai update` against the test site over HTTPS: manifests signed
by PyNaCl (an independent Ed25519 signer); newer, equal, older and pre-release versions; a
bad or missing signature refused before the program is fetched; size, digest and --version
checks; a program reached through a symbolic link; nothing left beside the program."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

import nacl.signing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_test import SiteCase, shown  # noqa: E402

PROBE = os.environ.get("VORN_AI_UPDATE_PROBE", "")
KEY = nacl.signing.SigningKey(hashlib.sha256(b"vorn-ai update test key").digest())
OTHER = nacl.signing.SigningKey(hashlib.sha256(b"someone else").digest())
KEY_HEX = KEY.verify_key.encode().hex()
OLD = b"#!/bin/sh\necho 'vorn-ai 0.5.14'\n"


def program(says):
    return f"#!/bin/sh\necho '{says}'\n".encode()


class UpdateTest(SiteCase):
    @classmethod
    def fill(cls, root):
        os.makedirs(os.path.join(root, "cli", "vorn-ai"))

    def setUp(self):
        super().setUp()
        self.bin = tempfile.mkdtemp(dir=self.dir)
        self.program = os.path.join(self.bin, "vorn-ai")
        with open(self.program, "wb") as f:
            f.write(OLD)
        os.chmod(self.program, 0o755)

    def publish(self, version, body=None, signer=KEY, size_delta=0, sha_upper=False, notes="Faster.",
                released="2026-12-01"):
        body = body if body is not None else program(f"vorn-ai {version}")
        with open(os.path.join(self.root, "cli", "vorn-ai", "bin"), "wb") as f:
            f.write(body)
        sha = hashlib.sha256(body).hexdigest()
        manifest = {"name": "vorn-ai", "version": version, "notes": notes,
                    "binaries": {"linux-x86_64": {"path": "cli/vorn-ai/bin",
                                                  "sha256": sha.upper() if sha_upper else sha,
                                                  "bytes": len(body) + size_delta}}}
        if released:
            manifest["released"] = released
        data = json.dumps(manifest).encode()
        with open(os.path.join(self.root, "cli", "vorn-ai", "latest.json"), "wb") as f:
            f.write(data)
        with open(os.path.join(self.root, "cli", "vorn-ai", "latest.json.sig"), "w") as f:
            f.write(signer.sign(data).signature.hex() + "\n")
        return body

    def run_update(self, mode="now", key=KEY_HEX, program=None):
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(VORN_HOME=os.path.join(self.bin, "home"), VORN_MIRROR="-",
                   SSL_CERT_FILE=os.path.join(self.dir, "ca.pem"))
        p = subprocess.run([PROBE, self.site.https, program or self.program, mode, key],
                           capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        return int(lines[-1].split()[1]), lines[:-1], p.stderr

    def program_bytes(self):
        with open(self.program, "rb") as f:
            return f.read()

    def assert_nothing_left(self):
        self.assertEqual(sorted(os.listdir(self.bin)), ["vorn-ai"])

    def test_versions(self):
        cases = [
            ("0.5.15", ["vorn-ai 0.5.14 → 0.5.15", "  Faster."], True),
            ("0.5.14", ["vorn-ai 0.5.14 is the latest."], False),
            ("0.5.9", ["vorn-ai 0.5.14 is newer than the site's latest release (0.5.9)."], False),
            ("0.5.14-rc.1", ["vorn-ai 0.5.14 is newer than the site's latest release (0.5.14-rc.1)."], False),
        ]
        for version, lines, replaced in cases:
            with self.subTest(version):
                self.setUp()
                body = self.publish(version)
                flag, out, err = self.run_update()
                self.assertEqual((flag, out, err), (0, lines, ""))
                self.assertEqual(self.program_bytes(), body if replaced else OLD)
                self.assertEqual(len(self.site.log("/cli/vorn-ai/bin")), 1 if replaced else 0)
                self.assert_nothing_left()

    def test_check_only_reports(self):
        self.publish("0.5.15", released=None, notes="Faster.\x1b]0;owned\x07\u009b")
        flag, out, _ = self.run_update(mode="check")
        self.assertEqual((flag, out), (0, ["vorn-ai 0.5.14 → 0.5.15 is available",
                                           "  " + shown("Faster.\x1b]0;owned\x07\u009b"),
                                           "Install it: vorn-ai update"]))
        self.assertEqual(self.program_bytes(), OLD)
        self.assertEqual(self.site.log("/cli/vorn-ai/bin"), [])
        self.assert_nothing_left()

    def test_refusals_leave_the_program_alone(self):
        where = self.site.https + "/cli/vorn-ai/latest.json"
        url = self.site.https + "/cli/vorn-ai/bin"
        cases = [
            (dict(signer=OTHER), KEY_HEX, f"{where} is not signed by the vorn-ai release key", False),
            (dict(size_delta=-1), KEY_HEX, f"{url} is not the file the release names (its size or sha256 differ)", True),
            (dict(size_delta=1), KEY_HEX, f"{url} is not the file the release names (its size or sha256 differ)", True),
            (dict(sha_upper=True), KEY_HEX, f"{url} is not the file the release names (its size or sha256 differ)", True),
            (dict(body=program("vorn-ai v0.5.15")), KEY_HEX,
             'the new binary says it is "vorn-ai v0.5.15", not vorn-ai 0.5.15', True),
            (dict(body=b"#!/bin/sh\nexit 3\n"), KEY_HEX,
             "the new vorn-ai 0.5.15 does not run here (exit status: 3)", True),
        ]
        for publish, key, message, fetched in cases:
            with self.subTest(message=message, **{k: str(v) for k, v in publish.items()}):
                self.setUp()
                self.publish("0.5.15", **publish)
                flag, out, err = self.run_update(key=key)
                self.assertEqual((flag, out, err), (1, [], "✗ vorn-ai: " + message + "\n"))
                self.assertEqual(self.program_bytes(), OLD)
                self.assertEqual(len(self.site.log("/cli/vorn-ai/bin")), 1 if fetched else 0)
                self.assert_nothing_left()

    def test_without_a_release_key_one_line_says_so_and_nothing_is_asked(self):
        for mode in ("check", "now"):
            with self.subTest(mode):
                self.setUp()
                self.publish("0.5.15")
                flag, out, err = self.run_update(mode=mode, key="-")
                self.assertEqual((flag, out, err), (0, [
                    "vorn-ai 0.5.14: program updates are not configured in this build (it has no release key); "
                    "install new versions yourself"], ""))
                self.assertEqual(self.program_bytes(), OLD)
                self.assertEqual(self.site.log(), [])
                self.assert_nothing_left()

    def test_a_linked_program_replaces_its_target_and_the_link_stays(self):
        body = self.publish("0.5.15")
        other = tempfile.mkdtemp(dir=self.dir)
        link = os.path.join(other, "vorn-ai")
        os.symlink(self.program, link)
        flag, _, err = self.run_update(program=link)
        self.assertEqual((flag, err), (0, ""))
        self.assertEqual(os.readlink(link), self.program)
        self.assertEqual(self.program_bytes(), body)
        self.assertEqual(os.stat(self.program).st_mode & 0o777, 0o755)
        self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main()
