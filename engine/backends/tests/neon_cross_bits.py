#!/usr/bin/python3
"""The NEON backend gives the same bits on x86 as on Arm.

Usage: neon_cross_bits.py X86_DRIVER EMULATOR ARM_DRIVER

Runs the conformance table through the NEON backend twice: the x86 build's driver natively (its
native AVX2 / AVX-512 kernels) and the aarch64 build's under the emulator (the real NEON
intrinsics), and compares every case's floats byte for byte. The x86 driver comes from the
release tree beside the cross build, which the test script builds first.
"""

import os
import struct
import subprocess
import sys


def cases(output):
    """(name, bytes) of every case in a driver's output."""
    found, at = [], 0
    while at < len(output):
        end = output.index(b"\n", at)
        name = output[at:end].decode()
        (count,) = struct.unpack_from("<Q", output, end + 1)
        start = end + 9
        found.append((name, output[start : start + 4 * count]))
        at = start + 4 * count
    return found


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, check=False)
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)} exited with {result.returncode}")
    return cases(result.stdout)


def first_difference(a, b):
    for i in range(0, min(len(a), len(b)), 4):
        if a[i : i + 4] != b[i : i + 4]:
            x, y = struct.unpack_from("<f", a, i)[0], struct.unpack_from("<f", b, i)[0]
            return f"element {i // 4}: {x!r} on x86, {y!r} on Arm"
    return f"{len(a) // 4} floats on x86, {len(b) // 4} on Arm"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    x86_driver, emulator, arm_driver = sys.argv[1:]
    if not os.access(x86_driver, os.X_OK):
        sys.exit(f"no x86 driver at {x86_driver}: build the release tree first")
    x86 = run([x86_driver])
    arm = run([emulator, arm_driver])
    if [n for n, _ in x86] != [n for n, _ in arm]:
        sys.exit("the two builds run different case tables")
    failures = [f"{name}: {first_difference(a, b)}" for (name, a), (_, b) in zip(x86, arm) if a != b]
    for line in failures:
        print(line)
    print(f"{len(x86) - len(failures)} of {len(x86)} cases bit-identical")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
