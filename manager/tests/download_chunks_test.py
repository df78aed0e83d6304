"""Model parts fetched chunk by chunk from the test site over HTTPS: each range asked once,
files equal to what sha256sum says, a rerun that asks nothing, a file cut short after an
interrupted run fetched again (its old markers do not count), a hard-linked file with a bad
chunk replaced while the other name keeps its bytes, and the answers without ranges."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_test import SiteCase, list_lines, sha256sum  # noqa: E402

PROBE = os.environ.get("VORN_AI_DOWNLOAD_PROBE", "")
MIB = 1 << 20


class ChunksTest(SiteCase):
    @classmethod
    def fill(cls, root):
        os.makedirs(os.path.join(root, "part", "sub"))
        cls.files = {
            "a.bin": os.urandom(2 * MIB + MIB // 2),
            "sub/b.bin": os.urandom(MIB),
            "empty.bin": b"",
        }
        for name, data in cls.files.items():
            with open(os.path.join(root, "part", name), "wb") as f:
                f.write(data)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.base = cls.site.https + "/part"

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.home, "models", "m", "part-1")

    def write_list(self, order=("a.bin", "sub/b.bin", "empty.bin"), chunk=MIB):
        lines = []
        for name in order:
            lines += list_lines(name, self.files[name], chunk)
        path = os.path.join(self.home, "download.txt")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def run_probe(self, connections=4, order=("a.bin", "sub/b.bin", "empty.bin"), tmpfs=None):
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(VORN_HOME=self.home, VORN_MIRROR="-", SSL_CERT_FILE=os.path.join(self.dir, "ca.pem"))
        command = [PROBE, "chunks", self.base, self.folder, self.write_list(order), str(connections)]
        if tmpfs:
            # A small file system of its own, in a mount namespace of this command only.
            os.makedirs(self.folder, exist_ok=True)
            command = ["unshare", "-m", "sh", "-c",
                       f'mount -t tmpfs -o size={tmpfs} tmpfs "$0" && exec "$@"', self.folder] + command
        p = subprocess.run(command, capture_output=True, env=env, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def asked(self, name):
        return sorted(e["range"] or "" for e in self.site.log("/part/" + name))

    def all_ranges(self, name):
        data = self.files[name]
        return sorted(f"bytes={o}-{min(o + MIB, len(data)) - 1}" for o in range(0, len(data), MIB))

    def assert_files(self):
        for name, data in self.files.items():
            path = os.path.join(self.folder, name)
            self.assertEqual(sha256sum(path), hashlib.sha256(data).hexdigest(), name)
        self.assertFalse(os.path.exists(os.path.join(self.folder, ".chunks")))

    def test_each_chunk_is_asked_once_and_a_rerun_asks_nothing(self):
        out = self.run_probe()
        self.assertTrue(out["ok"], out)
        self.assert_files()
        total = sum(len(d) for d in self.files.values())
        self.assertEqual((out["done"], out["total"]), (total, total))
        for name in ("a.bin", "sub/b.bin"):
            self.assertEqual(self.asked(name), self.all_ranges(name))
        self.assertEqual(self.asked("empty.bin"), [])
        self.site.control("reset")
        out = self.run_probe()
        self.assertTrue(out["ok"], out)
        self.assertEqual(self.site.log(), [])
        self.assert_files()

    def test_a_file_cut_short_after_a_stopped_run_is_fetched_again(self):
        # One connection, a.bin first: its chunks are marked, then b.bin is refused.
        self.site.knobs("/part/sub/b.bin", status=404)
        out = self.run_probe(connections=1)
        self.assertFalse(out["ok"], out)
        self.assertIn("404", out["message"])
        self.assertEqual(len(os.listdir(os.path.join(self.folder, ".chunks"))), 3)
        os.truncate(os.path.join(self.folder, "a.bin"), 1000)
        self.site.control("reset")
        out = self.run_probe(connections=2)
        self.assertTrue(out["ok"], out)
        self.assert_files()
        self.assertEqual(self.asked("a.bin"), self.all_ranges("a.bin"))

    def test_a_hard_linked_file_with_a_bad_chunk_is_replaced_and_the_other_name_kept(self):
        os.makedirs(os.path.join(self.folder, "sub"))
        a = os.path.join(self.folder, "a.bin")
        spoiled = bytearray(self.files["a.bin"])
        spoiled[MIB + 5] ^= 0xFF
        with open(a, "wb") as f:
            f.write(spoiled)
        other = os.path.join(self.home, "other-name")
        os.link(a, other)
        out = self.run_probe()
        self.assertTrue(out["ok"], out)
        self.assert_files()
        with open(other, "rb") as f:
            self.assertEqual(f.read(), bytes(spoiled))
        # The replaced file is fetched whole in the second pass.
        self.assertEqual(self.asked("a.bin"), self.all_ranges("a.bin"))

    def test_a_folder_linked_elsewhere_inside_the_part_is_never_written_through(self):
        # sub/ of the part is a link to a folder that holds a b.bin of the right size but other
        # bytes: it is neither checked nor written; sub becomes a folder of the part's own.
        elsewhere = os.path.join(self.home, "elsewhere")
        os.makedirs(elsewhere)
        kept = os.urandom(len(self.files["sub/b.bin"]))
        with open(os.path.join(elsewhere, "b.bin"), "wb") as f:
            f.write(kept)
        os.makedirs(self.folder)
        os.symlink(elsewhere, os.path.join(self.folder, "sub"))
        out = self.run_probe()
        self.assertTrue(out["ok"], out)
        self.assertFalse(os.path.islink(os.path.join(self.folder, "sub")))
        self.assert_files()
        with open(os.path.join(elsewhere, "b.bin"), "rb") as f:
            self.assertEqual(f.read(), kept)
        self.assertEqual(os.listdir(elsewhere), ["b.bin"])

    def test_a_fifo_where_a_file_goes_is_replaced_without_a_hang(self):
        os.makedirs(os.path.join(self.folder, "sub"))
        os.mkfifo(os.path.join(self.folder, "sub", "b.bin"))
        out = self.run_probe()
        self.assertTrue(out["ok"], out)
        self.assert_files()

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a mount namespace")
    def test_a_full_disk_stops_with_its_text(self):
        out = self.run_probe(tmpfs="1m")
        self.assertFalse(out["ok"], out)
        self.assertEqual(out["message"], f"the disk under {self.folder} is full (No space left on device)")
        self.assertEqual(out["code"], 1)

    def test_answers_without_ranges(self):
        # A whole file for a chunk at offset 0 is judged by its digest; at a later offset it ends.
        self.site.knobs("/part/sub/b.bin", ignore_range=True)
        out = self.run_probe(order=("sub/b.bin",))
        self.assertTrue(out["ok"], out)
        self.assertEqual(sha256sum(os.path.join(self.folder, "sub/b.bin")),
                         hashlib.sha256(self.files["sub/b.bin"]).hexdigest())
        self.setUp()
        self.site.knobs("/part/a.bin", ignore_range=True)
        out = self.run_probe(connections=1, order=("a.bin",))
        self.assertFalse(out["ok"], out)
        self.assertEqual(out["message"], self.base + "/a.bin: the site does not answer byte ranges")


if __name__ == "__main__":
    unittest.main()
