"""Engine archives made by Python's tarfile, unpacked by the manager into a staging folder:
ordinary trees land whole; paths and links that lead out (directly, through links unpacked
before them, as chains, or by hard links through links) are refused with nothing outside
the staging folder changed; devices and pipes are refused; setuid bits are not restored."""

import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

PROBE = os.environ.get("VORN_AI_UNPACK_PROBE", "")


def member(name, kind="file", data=b"", target="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.mode = mode
    if kind == "file":
        info.size = len(data)
        return info, io.BytesIO(data)
    info.type = {"dir": tarfile.DIRTYPE, "sym": tarfile.SYMTYPE, "hard": tarfile.LNKTYPE,
                 "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}[kind]
    if kind == "dir":
        info.mode = 0o755
    info.linkname = target
    return info, None


def snapshot(root, skip):
    """Every path under root except the staging folder: type, mode, links, content digest."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        if os.path.abspath(folder) == os.path.abspath(skip):
            dirs[:] = []
            continue
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.abspath(path) == os.path.abspath(skip):
                continue
            st = os.lstat(path)
            digest = ""
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            seen[os.path.relpath(path, root)] = (st.st_mode, st.st_nlink, digest)
    return seen


class UnpackTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.work = self.tmp.name
        with open(os.path.join(self.work, "outside.txt"), "w") as f:
            f.write("keep me\n")
        os.makedirs(os.path.join(self.work, "home", "engines"))
        self.stage = os.path.join(self.work, "home", "engines", ".e.unpack")
        os.makedirs(self.stage)

    def tearDown(self):
        self.tmp.cleanup()

    def unpack(self, members):
        archive = os.path.join(self.work, "e.tar.gz")
        with tarfile.open(archive, "w:gz", format=tarfile.GNU_FORMAT) as tar:
            for info, data in members:
                tar.addfile(info, data)
        before = snapshot(self.work, self.stage)
        p = subprocess.run([PROBE, archive, self.stage], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        os.unlink(archive)
        del before["e.tar.gz"]
        self.assertEqual(snapshot(self.work, self.stage), before, "something outside changed")
        return json.loads(p.stdout)

    def test_refused_archives_change_nothing_outside(self):
        cases = [
            ("parent", [member("../evil", data=b"x")],
             "the archive names a path outside its folder: ../evil"),
            ("absolute", [member("/etc/x", data=b"x")],
             "the archive names a path outside its folder: /etc/x"),
            ("climbs", [member("a/../../b", data=b"x")],
             "the archive names a path outside its folder: a/../../b"),
            ("link up two", [member("a", "sym", target="../../c")],
             "the archive links a outside its folder (../../c)"),
            ("absolute link", [member("x", "sym", target="/etc")],
             "the archive links x outside its folder (/etc)"),
            ("pipe", [member("p", "fifo")], "the archive holds a device or pipe: p"),
            ("device", [member("d", "chr")], "the archive holds a device or pipe: d"),
            # a/l leads to the folder itself; a/l2 = l/.. then leads to its parent.
            ("through an unpacked link",
             [member("a", "dir"), member("a/l", "sym", target=".."),
              member("a/l2", "sym", target="l/.."), member("a/l2/x", data=b"out")],
             "the archive links a/l2 outside its folder (l/..)"),
            ("a chain",
             [member("l1", "sym", target="."), member("l2", "sym", target="l1/l1/../x")],
             "the archive links l2 outside its folder (l1/l1/../x)"),
            # l1 stays inside until sub/d turns its ".." into a climb.
            ("a later link moves an earlier one",
             [member("sub", "dir"), member("l1", "sym", target="sub/d/../../x"),
              member("sub/d", "sym", target="..")],
             "the archive links sub/d outside its folder (..)"),
            ("a hard link through a link",
             [member("a", "dir"), member("a/l", "sym", target=".."),
              member("h", "hard", target="a/l/../outside.txt")],
             "the archive links h outside its folder (a/l/../outside.txt)"),
            ("a hard link to nothing unpacked", [member("h", "hard", target="outside.txt")],
             "the archive links h outside its folder (outside.txt)"),
            ("a file through a link",
             [member("a", "dir"), member("a/l", "sym", target=".."),
              member("a/l/../../x", data=b"out")],
             "the archive names a path outside its folder: a/l/../../x"),
        ]
        for name, members, message in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                out = self.unpack(members)
                self.assertEqual(out, {"ok": False, "message": message})

    def test_an_ordinary_tree_lands_whole_without_setuid(self):
        body = os.urandom(200_000)
        out = self.unpack([
            member("x", "dir"),
            member("x/bin", "dir"),
            member("x/bin/run", data=body, mode=0o4755),
            member("x/bin/tool", data=b"#!/bin/sh\n", mode=0o2775),
            member("x/lib", "dir"),
            member("x/lib/a.so", data=b"lib"),
            member("x/lib/b", "sym", target="../bin/run"),
            member("x/lib/up", "sym", target="../c"),
            member("x/bin/hard", "hard", target="x/lib/a.so"),
            member("x/l2", "sym", target="lib"),
            member("x/bin/via", "hard", target="x/l2/a.so"),
            member("./x/./kernels//k.bin", data=b"k"),
        ])
        self.assertEqual(out, {"ok": True})
        root = os.path.join(self.stage, "x")
        with open(os.path.join(root, "bin", "run"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(body).hexdigest())
        for name in ("bin/run", "bin/tool"):
            mode = os.stat(os.path.join(root, name)).st_mode
            self.assertEqual(mode & 0o7000, 0, name)
        self.assertTrue(os.stat(os.path.join(root, "bin", "run")).st_mode & 0o100)
        self.assertEqual(os.readlink(os.path.join(root, "lib", "b")), "../bin/run")
        self.assertEqual(os.readlink(os.path.join(root, "lib", "up")), "../c")
        self.assertTrue(os.path.samefile(os.path.join(root, "bin", "hard"), os.path.join(root, "lib", "a.so")))
        self.assertTrue(os.path.samefile(os.path.join(root, "bin", "via"), os.path.join(root, "lib", "a.so")))
        with open(os.path.join(root, "kernels", "k.bin"), "rb") as f:
            self.assertEqual(f.read(), b"k")

    def write_archive(self, members):
        archive = os.path.join(self.work, "e.tar.gz")
        with tarfile.open(archive, "w:gz", format=tarfile.GNU_FORMAT) as tar:
            for info, data in members:
                tar.addfile(info, data)
        return archive

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a mount namespace")
    def test_a_full_disk_fails_the_unpack(self):
        # The staging folder on a 1 MiB file system of its own: the second file cannot fit.
        archive = self.write_archive([member("small.bin", data=b"s" * 1000),
                                      member("big.bin", data=os.urandom(2 << 20))])
        p = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=1m tmpfs "$0" && exec "$@"',
                            self.stage, PROBE, archive, self.stage], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        out = json.loads(p.stdout)
        self.assertFalse(out["ok"], out)
        self.assertTrue(out["message"].startswith("big.bin: "), out)
        self.assertTrue(out["message"].endswith(": No space left on device"), out)

    @unittest.skipUnless(shutil.which("strace"), "strace is missing")
    def test_the_working_folder_moves_only_for_a_thread_of_its_own(self):
        # Every change of working folder in the process comes after its thread stopped sharing
        # the process's (unshare CLONE_FS): the other threads never see it move.
        archive = self.write_archive([member("x", "dir"), member("x/a", data=b"a" * 100)])
        trace = os.path.join(self.work, "unpack.trace")
        p = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=unshare,chdir,fchdir", PROBE, archive,
                            self.stage], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout), {"ok": True})
        own, moves = set(), 0
        with open(trace) as f:
            for line in f:
                pid, _, call = line.partition(" ")
                call = call.strip()
                if call.startswith("unshare(CLONE_FS)") and call.endswith("= 0"):
                    own.add(pid)
                elif call.startswith(("chdir(", "fchdir(")):
                    moves += 1
                    self.assertIn(pid, own, line)
        self.assertGreater(moves, 0)
        with open(os.path.join(self.stage, "x", "a"), "rb") as f:
            self.assertEqual(f.read(), b"a" * 100)

    def test_an_archive_that_is_not_a_regular_file_is_refused_at_once(self):
        fifo = os.path.join(self.work, "e.fifo")
        os.mkfifo(fifo)
        for path in ("/dev/zero", fifo):
            with self.subTest(path):
                p = subprocess.run([PROBE, path, self.stage], capture_output=True, text=True, timeout=60)
                self.assertEqual(json.loads(p.stdout),
                                 {"ok": False, "message": f"a damaged archive: {path} is not a regular file"})
                self.assertEqual(os.listdir(self.stage), [])

    def test_a_damaged_archive(self):
        archive = os.path.join(self.work, "e.tar.gz")
        with open(archive, "wb") as f:
            f.write(b"\x1f\x8b\x08\x00" + os.urandom(100))
        p = subprocess.run([PROBE, archive, self.stage], capture_output=True, text=True, timeout=60)
        out = json.loads(p.stdout)
        self.assertFalse(out["ok"])
        self.assertTrue(out["message"].startswith("a damaged archive: "), out)


if __name__ == "__main__":
    unittest.main()
