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
import time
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

    def test_the_working_folder_of_the_process_stays_while_it_unpacks(self):
        archive = self.write_archive([member("first", data=b"1" * 100),
                                      member("second", data=os.urandom(512 << 10))])
        with open(archive, "rb") as f:
            body = f.read()
        fifo = os.path.join(self.work, "e.fifo")
        os.mkfifo(fifo)
        start = os.getcwd()
        p = subprocess.Popen([PROBE, fifo, self.stage, "--cwd"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        try:
            with open(fifo, "wb") as w:
                # All but the end: the first file lands, and the unpack waits for the rest.
                w.write(body[:-16])
                w.flush()
                deadline = time.time() + 30
                while not os.path.exists(os.path.join(self.stage, "first")) and time.time() < deadline:
                    time.sleep(0.01)
                self.assertTrue(os.path.exists(os.path.join(self.stage, "first")))
                p.stdin.write("where?\n")
                p.stdin.flush()
                seen = json.loads(p.stdout.readline())
                w.write(body[-16:])
            p.stdin.close()
            out = json.loads(p.stdout.readline())
        finally:
            p.kill()
            p.wait()
            p.stdout.close()
        self.assertEqual(seen, {"cwd": start})
        self.assertEqual(out, {"ok": True})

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
