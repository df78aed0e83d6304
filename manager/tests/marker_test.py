"""A chunk's marker reaches the disk only after its file's data: strace -f shows the file's
fdatasync before the marker is created, for one marker and for every marker of a whole part
fetched by several workers; the same for the lines of a one-file download's range journal."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

PROBE = os.environ.get("VORN_AI_MARKER_PROBE", "")
DOWNLOAD = os.environ.get("VORN_AI_DOWNLOAD_PROBE", "")
MIB = 1 << 20
EVENT = re.compile(r"^(\d+) +(openat|fdatasync|pwrite64|write)\((.*)$")


def events(trace):
    """(thread, call, rest) of each finished call; strace's split lines are joined."""
    out = []
    pending = {}
    with open(trace) as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r"^(\d+) +<\.\.\. (\w+) resumed>(.*)$", line)
            if m:
                start = pending.pop(m.group(1), None)
                if start:
                    out.append((m.group(1), start[0], start[1] + m.group(3)))
                continue
            m = EVENT.match(line)
            if not m:
                continue
            if line.endswith("<unfinished ...>"):
                pending[m.group(1)] = (m.group(2), m.group(3).replace("<unfinished ...>", ""))
            else:
                out.append((m.group(1), m.group(2), m.group(3)))
    return out


def result_fd(rest):
    m = re.search(r"= (\d+)$", rest)
    return m.group(1) if m else None


class MarkerOrder(unittest.TestCase):
    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_the_data_is_synced_before_the_marker_is_made(self):
        with tempfile.TemporaryDirectory() as part:
            trace = os.path.join(part, "trace")
            p = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=openat,fdatasync,pwrite64",
                                PROBE, part], capture_output=True, text=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            marker = p.stdout.strip()
            self.assertTrue(os.path.exists(os.path.join(part, ".chunks", marker)))
            with open(os.path.join(part, "w", "x.bin"), "rb") as f:
                self.assertEqual(f.read(), b"hello")
            with open(trace) as f:
                lines = f.read().splitlines()
            data_fd = None
            order = []
            for line in lines:
                m = re.search(r'openat\(AT_FDCWD, "([^"]+)", ([^)]*)\) = (\d+)', line)
                if m and m.group(1).endswith("/w/x.bin") and "O_CREAT" not in m.group(2):
                    data_fd = m.group(3)
                if m and m.group(1).endswith("/.chunks/" + marker):
                    order.append("marker")
                if data_fd and re.search(rf"pwrite64\({data_fd},", line):
                    order.append("write")
                if data_fd and re.search(rf"fdatasync\({data_fd}\)", line):
                    order.append("sync")
            self.assertEqual(order, ["write", "sync", "marker"], "\n".join(lines))


    @unittest.skipUnless(shutil.which("strace") and DOWNLOAD, "strace or the download probe is missing")
    def test_every_marker_and_journal_line_of_real_downloads_follows_a_sync(self):
        with tempfile.TemporaryDirectory() as work:
            src = os.path.join(work, "src")
            os.makedirs(src)
            data = os.urandom(5 * MIB + 3)
            with open(os.path.join(src, "a.bin"), "wb") as f:
                f.write(data)
            with open(os.path.join(work, "list"), "w") as f:
                for o in range(0, len(data), MIB):
                    piece = data[o:o + MIB]
                    f.write(f"a.bin {len(data)} {o} {len(piece)} {hashlib.sha256(piece).hexdigest()}\n")
            env = dict(os.environ, VORN_HOME=os.path.join(work, "home"))
            runs = {
                "markers": [DOWNLOAD, "chunks", "file://" + src, os.path.join(work, "part"),
                            os.path.join(work, "list"), "3"],
                "journal": [DOWNLOAD, "file://" + os.path.join(src, "a.bin"), os.path.join(work, "t.bin"),
                            hashlib.sha256(data).hexdigest(), str(len(data)), "3", str(MIB)],
            }
            for name, command in runs.items():
                with self.subTest(name):
                    trace = os.path.join(work, name + ".trace")
                    p = subprocess.run(["strace", "-f", "-o", trace, "-e",
                                        "trace=openat,fdatasync,pwrite64,write"] + command,
                                       capture_output=True, text=True, env=env, timeout=120)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertIn('"ok":true', p.stdout)
                    data_fds, journal_fds, last = set(), set(), {}
                    records = 0
                    for thread, call, rest in events(trace):
                        if call == "openat":
                            fd = result_fd(rest)
                            # Part files are opened beneath their folder: by their name alone.
                            if "/part/a.bin" in rest or '"a.bin"' in rest or "t.bin.part\"" in rest:
                                data_fds.add(fd)
                            elif "t.bin.part.ranges" in rest:
                                journal_fds.add(fd)
                            elif "/.chunks/" in rest:
                                self.assertEqual(last.get(thread), "sync", rest)
                                last[thread] = "marker"
                                records += 1
                            continue
                        fd = re.match(r"\s*(\d+)", rest).group(1)
                        if call == "pwrite64" and fd in data_fds:
                            last[thread] = "write"
                        elif call == "fdatasync" and fd in data_fds:
                            last[thread] = "sync"
                        elif call == "write" and fd in journal_fds and last.get(thread) is not None:
                            # Every line after the header (written before any data) follows a sync.
                            self.assertEqual(last.get(thread), "sync", rest)
                            last[thread] = "line"
                            records += 1
                    self.assertEqual(records, 6)


if __name__ == "__main__":
    unittest.main()
