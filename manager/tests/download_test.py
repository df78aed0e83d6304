"""Single-file downloads against the test site over HTTPS (a certificate authority made by
openssl for the run): parallel ranges into a preallocated part file, the one-stream fallback,
refusals against retried failures, resume from the ranges file without fetching a byte twice
(by the site's request log), and files equal to what sha256sum says."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_test import Site, SiteCase, sha256sum  # noqa: E402

PROBE = os.environ.get("VORN_AI_DOWNLOAD_PROBE", "")
CHUNK = 1 << 20


class DownloadTest(SiteCase):
    @classmethod
    def fill(cls, root):
        # 5.5 chunks of patterned bytes: the last chunk is short.
        cls.data = os.urandom(5 * CHUNK + CHUNK // 2)
        cls.small = os.urandom(300_000)
        os.makedirs(os.path.join(root, "dl"))
        for name, data in (("f", cls.data), ("small", cls.small), ("dl/f", cls.data)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        cls.sha = sha256sum(os.path.join(root, "f"))
        cls.small_sha = sha256sum(os.path.join(root, "small"))

    def setUp(self):
        super().setUp()
        self.target = os.path.join(self.home, "out", "engine.tar.gz")
        os.makedirs(os.path.dirname(self.target))

    def run_probe(self, path="/f", sha=None, size=None, connections=8, chunk=CHUNK, url=None, tmpfs=None,
                  **extra):
        sha = sha or self.sha
        size = len(self.data) if size is None else size
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(VORN_HOME=self.home, VORN_MIRROR="-", VORN_TEST_BUNDLES="",
                   SSL_CERT_FILE=os.path.join(self.dir, "ca.pem"))
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        command = [PROBE, url or self.site.https + path, self.target, sha, str(size),
                   str(connections), str(chunk)]
        if tmpfs:
            # A small file system of its own, in a mount namespace of this command only.
            command = ["unshare", "-m", "sh", "-c",
                       f'mount -t tmpfs -o size={tmpfs} tmpfs "$0" && exec "$@"',
                       os.path.dirname(self.target)] + command
        p = subprocess.run(command, capture_output=True, env=env, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def ranges_asked(self, path="/f"):
        return sorted(e["range"] or "" for e in self.site.log(path))

    def download_log(self):
        try:
            with open(os.path.join(self.home, "logs", "download.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def assert_whole(self, data=None, sha=None):
        self.assertEqual(sha256sum(self.target), sha or self.sha)
        with open(self.target, "rb") as f:
            self.assertEqual(f.read(), data if data is not None else self.data)
        self.assertFalse(os.path.exists(self.target + ".part"))
        self.assertFalse(os.path.exists(self.target + ".part.ranges"))

    def chunk_range(self, i):
        start = i * CHUNK
        end = min(start + CHUNK, len(self.data)) - 1
        return f"bytes={start}-{end}"

    def test_eight_connections_fetch_each_range_once(self):
        out = self.run_probe()
        self.assertTrue(out["ok"], out)
        self.assert_whole()
        self.assertEqual(out["done"], len(self.data))
        self.assertEqual(self.ranges_asked(), sorted(self.chunk_range(i) for i in range(6)))
        # The last chunk asks only for what is left.
        self.assertIn(f"bytes={5 * CHUNK}-{len(self.data) - 1}", self.ranges_asked())

    def test_one_connection_and_a_file_within_one_chunk_use_one_stream(self):
        for connections, path, data, sha in ((1, "/f", self.data, self.sha),
                                             (8, "/small", self.small, self.small_sha)):
            with self.subTest(connections=connections, path=path):
                self.setUp()
                out = self.run_probe(path=path, sha=sha, size=len(data), connections=connections)
                self.assertTrue(out["ok"], out)
                self.assert_whole(data, sha)
                self.assertEqual(self.ranges_asked(path), [""])

    def test_a_site_without_ranges_falls_back_to_one_stream(self):
        self.site.knobs("/f", ignore_range=True)
        out = self.run_probe()
        self.assertTrue(out["ok"], out)
        self.assert_whole()
        self.assertEqual(out["done"], len(self.data))  # the abandoned try is not counted
        self.assertIn("the site answers no ranges: one stream", self.download_log())

    def test_refusals_end_at_once_and_failures_are_retried(self):
        cases = [
            # knobs, ok, message part, requests at most
            (dict(status=404), False, "is not on the site (404)", 8),
            (dict(status=403), False, "the site refused", 8),
            (dict(status=503, times=2), True, None, None),
            (dict(cut=1000, cut_times=3), True, None, None),
        ]
        for knobs, ok, text, most in cases:
            with self.subTest(knobs=knobs):
                self.setUp()
                self.site.knobs("/f", **knobs)
                out = self.run_probe()
                self.assertEqual(out["ok"], ok, out)
                if ok:
                    self.assert_whole()
                    self.assertIn("try 1 of 5 failed", self.download_log())
                else:
                    self.assertEqual(out["code"], 1)
                    self.assertIn(text, out["message"])
                    self.assertLessEqual(len(self.site.log("/f")), most)
                    self.assertFalse(os.path.exists(self.target))
                    # What is needed to resume stays.
                    self.assertTrue(os.path.exists(self.target + ".part.ranges"))

    def test_a_wrong_content_range_fails_after_five_tries(self):
        self.site.knobs("/f", wrong_range=True)
        out = self.run_probe(connections=2)
        self.assertFalse(out["ok"])
        self.assertRegex(out["message"], r"the range at \d+ failed 5 times \(network\): .*"
                         r"the site answered another range than \d+-\d+; run again to resume")
        self.assertFalse(os.path.exists(self.target))

    def test_a_rerun_fetches_only_the_chunks_not_in_the_ranges_file(self):
        # A part file holding chunks 0 and 2 and a ranges file listing them (2 twice, once
        # with a plus sign), as an interrupted run leaves them.
        part = bytearray(len(self.data))
        for i in (0, 2):
            part[i * CHUNK:(i + 1) * CHUNK] = self.data[i * CHUNK:(i + 1) * CHUNK]
        with open(self.target + ".part", "wb") as f:
            f.write(part)
        with open(self.target + ".part.ranges", "w") as f:
            f.write(f"vorn-ai ranges 1 {self.sha} {len(self.data)} {CHUNK}\r\n0\n+2\n 2 \nx\n99\n")
        out = self.run_probe(connections=3)
        self.assertTrue(out["ok"], out)
        self.assert_whole()
        self.assertEqual(self.ranges_asked(), sorted(self.chunk_range(i) for i in (1, 3, 4, 5)))

    def test_a_ranges_file_of_another_download_is_discarded(self):
        with open(self.target + ".part", "wb") as f:
            f.write(bytes(len(self.data)))
        with open(self.target + ".part.ranges", "w") as f:
            f.write(f"vorn-ai ranges 1 {'0' * 64} {len(self.data)} {CHUNK}\n0\n1\n2\n3\n4\n5\n")
        out = self.run_probe()
        self.assertTrue(out["ok"], out)
        self.assert_whole()
        self.assertEqual(len(self.site.log("/f")), 6)

    def test_a_whole_part_file_is_taken_without_a_request(self):
        with open(self.target + ".part", "wb") as f:
            f.write(self.data)
        out = self.run_probe()
        self.assertTrue(out["ok"], out)
        self.assert_whole()
        self.assertEqual(self.site.log("/f"), [])

    def test_a_stream_prefix_gives_its_whole_chunks_to_the_parallel_mode(self):
        with open(self.target + ".part", "wb") as f:
            f.write(self.data[:2 * CHUNK + 5])
        out = self.run_probe()
        self.assertTrue(out["ok"], out)
        self.assert_whole()
        self.assertEqual(self.ranges_asked(), sorted(self.chunk_range(i) for i in range(2, 6)))

    def test_one_stream_resumes_from_the_part_file(self):
        for ignore in (False, True):
            with self.subTest(ignore_range=ignore):
                self.setUp()
                with open(self.target + ".part", "wb") as f:
                    f.write(self.small[:100_000])
                if ignore:
                    self.site.knobs("/small", ignore_range=True)
                out = self.run_probe(path="/small", sha=self.small_sha, size=len(self.small))
                self.assertTrue(out["ok"], out)
                self.assert_whole(self.small, self.small_sha)
                self.assertEqual(self.ranges_asked("/small"), ["bytes=100000-"])
                self.assertEqual(out["done"], len(self.small))

    def test_one_stream_retries_a_cut_body_from_where_it_ended(self):
        self.site.knobs("/small", cut=70_000, cut_times=2)
        out = self.run_probe(path="/small", sha=self.small_sha, size=len(self.small))
        self.assertTrue(out["ok"], out)
        self.assert_whole(self.small, self.small_sha)
        self.assertEqual(self.ranges_asked("/small"), ["", "bytes=140000-", "bytes=70000-"])
        self.assertEqual(out["waits_ms"], 1000 + 2000)

    def test_one_stream_gives_up_after_five_tries_and_keeps_its_bytes(self):
        self.site.knobs("/small", status=503)
        out = self.run_probe(path="/small", sha=self.small_sha, size=len(self.small))
        self.assertFalse(out["ok"])
        self.assertEqual(out["message"],
                         f"{self.site.https}/small: the site answered 503 (tried 5 times; run again to resume)")
        self.assertEqual(out["waits_ms"], 1000 + 2000 + 4000 + 8000)
        self.assertEqual(len(self.site.log("/small")), 5)

    def test_a_wrong_digest_removes_the_part_file(self):
        for connections, path, data in ((8, "/f", self.data), (1, "/small", self.small)):
            with self.subTest(connections=connections):
                self.setUp()
                out = self.run_probe(path=path, sha="ab" * 32, size=len(data), connections=connections)
                self.assertFalse(out["ok"])
                self.assertEqual(out["message"],
                                 f"{self.site.https}{path}: checksum mismatch (removed; run again)")
                self.assertEqual(os.listdir(os.path.dirname(self.target)), [])

    def test_an_unknown_size_takes_any_length_and_still_checks_the_digest(self):
        out = self.run_probe(path="/small", sha=self.small_sha, size=0)
        self.assertTrue(out["ok"], out)
        self.assert_whole(self.small, self.small_sha)

    def test_an_unknown_size_whose_part_holds_everything_is_not_refused(self):
        # A run stopped before the rename leaves the whole file as its part: the resume asks
        # for the bytes after it and the site answers 416.
        cases = [("the whole file", self.small, [f"bytes={len(self.small)}-"]),
                 ("another file as long", os.urandom(len(self.small)), ["", f"bytes={len(self.small)}-"])]
        for what, held, asked in cases:
            with self.subTest(what):
                self.site.control("reset")
                with open(self.target + ".part", "wb") as f:
                    f.write(held)
                out = self.run_probe(path="/small", sha=self.small_sha, size=0)
                self.assertTrue(out["ok"], out)
                self.assert_whole(self.small, self.small_sha)
                self.assertEqual(self.ranges_asked("/small"), asked)
                os.unlink(self.target)

    def test_download_file_logs_and_replaces_a_hard_linked_target_alone(self):
        other = os.path.join(self.home, "other")
        with open(other, "wb") as f:
            f.write(b"old")
        os.link(other, self.target)
        out = self.run_probe(chunk="default")
        self.assertTrue(out["ok"], out)
        self.assert_whole()
        with open(other, "rb") as f:
            self.assertEqual(f.read(), b"old")
        log = self.download_log()
        self.assertIn(f"{self.site.https}/f: 5.8 MB into {self.target}", log)
        self.assertRegex(log, r"/f: done in \d+ s \([0-9.]+ MB/s\)")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a mount namespace")
    def test_a_full_disk_stops_at_once_with_its_text(self):
        for connections in (8, 1):
            with self.subTest(connections=connections):
                self.site.control("reset")
                out = self.run_probe(connections=connections, tmpfs="1m")
                self.assertFalse(out["ok"], out)
                self.assertEqual((out["code"], out["message"]),
                                 (1, f"the disk under {self.target} is full (No space left on device)"))
                # No retries: a full disk is not the network's fault.
                asked = self.ranges_asked()
                self.assertEqual(len(asked), len(set(asked)), asked)

    def test_two_stalls_on_our_host_move_the_rest_to_the_mirror(self):
        """The main download host creeps (30 KB/s): the stall watch gives up on two
        connections, the second report moves the downloads to the mirror, and the retried
        chunks come from there. The downloads' clock runs fifty times faster than the real
        one, so each 30 s stall window takes 0.6 s."""
        mirror = Site(self.root, self.dir)
        try:
            self.site.knobs("/dl/f", throttle=30_000)
            origins = {"site": self.site.https, "downloads": self.site.https + "/dl",
                       "mirror": mirror.https, "account": self.site.https,
                       "account_mirror": mirror.https}
            out = self.run_probe(url=self.site.https + "/dl/f", connections=2, VORN_MIRROR=None,
                                 VORN_TEST_ORIGINS=json.dumps(origins), VORN_PROBE_CLOCK_SPEED="50")
            self.assertTrue(out["ok"], out)
            self.assert_whole()
            self.assertEqual(out["done"], len(self.data))
            on_main = [e["range"] for e in self.site.log("/dl/f")]
            on_mirror = [e["range"] for e in mirror.log("/dl/f")]
            self.assertGreaterEqual(len(on_main), 2)
            # The creeping host finishes nothing: every chunk comes once from the mirror.
            self.assertEqual(sorted(on_mirror), sorted(self.chunk_range(i) for i in range(6)))
            switch = [line for line in self.download_log().splitlines() if "our host stalls" in line]
            self.assertEqual(len(switch), 1, self.download_log())
            self.assertRegex(switch[0], r"our host stalls or fails from here \(" +
                             re.escape(self.site.https) + r"/dl/f: too slow: [0-9.]+ KB/s over \d+ s, "
                             r"reconnecting\): the rest comes from the mirror " + re.escape(mirror.https))
        finally:
            mirror.close()


if __name__ == "__main__":
    unittest.main()
