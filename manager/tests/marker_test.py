"""A chunk's marker reaches the disk only after its file's data: strace -f shows the file's
fdatasync before the marker is created."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

PROBE = os.environ.get("VORN_AI_MARKER_PROBE", "")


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


if __name__ == "__main__":
    unittest.main()
