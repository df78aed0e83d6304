"""The tile layout of the Metal matrix product, written with NumPy from its description, against
repack_tiles (through repack_driver) for every code width, with the last row of codes ending
right at an inaccessible page.

Tile (i, j) covers rows 8i..8i+7 and columns 128j..128j+127; tiles are stored row of tiles after
row of tiles, 32 * bits words each. Lane L owns row R(L) = ((L >> 1) & 3) | ((L >> 2) & 4) and
the columns 8m + C(L) and 8m + C(L) + 1, C(L) = 2 (L & 1) + 4 ((L >> 3) & 1), m = 0..15; its
value v = 2m + e sits at bit v * bits of the lane's stream of words q*L .. q*L + q - 1, least
significant bit first.
"""
import subprocess
import sys

import numpy as np


def unpack(packed, n, k, bits):
    as_bits = np.unpackbits(packed, bitorder="little").reshape(n, k * bits)
    weights = 1 << np.arange(bits)
    return (as_bits.reshape(n, k, bits) * weights).sum(axis=2)


def layout(codes, n, k, bits):
    out = []
    for i in range(n // 8):
        for j in range(k // 128):
            for lane in range(32):
                row = ((lane >> 1) & 3) | ((lane >> 2) & 4)
                col = 2 * (lane & 1) + 4 * ((lane >> 3) & 1)
                stream = np.zeros(32 * bits, dtype=np.uint8)
                for v in range(32):
                    code = int(codes[8 * i + row, 128 * j + 8 * (v // 2) + col + v % 2])
                    for b in range(bits):
                        stream[v * bits + b] = (code >> b) & 1
                out.append(np.packbits(stream, bitorder="little"))
    return np.concatenate(out) if out else np.zeros(0, dtype=np.uint8)


def main():
    driver = sys.argv[1:]
    rng = np.random.default_rng(7)
    failures = 0
    for bits in range(1, 9):
        for n, k in ((8, 128), (16, 256), (24, 384)):
            packed = rng.integers(0, 256, size=n * k * bits // 8, dtype=np.uint8)
            codes = unpack(packed, n, k, bits)
            want = layout(codes, n, k, bits).tobytes()
            got = subprocess.run(driver + [str(n), str(k), str(bits)], input=packed.tobytes(),
                                 capture_output=True, check=False)
            if got.returncode != 0 or got.stdout != want:
                failures += 1
                print(f"bits {bits} {n}x{k}: rc {got.returncode} {got.stderr.decode()}")
    for args, message in (((12, 128, 4), "repack_tiles: n % 8 or k % 128"),
                          ((8, 100, 4), "repack_tiles: n % 8 or k % 128"),
                          ((8, 128, 9), "repack_tiles: bits must be 1..8"),
                          ((8, 128, 0), "repack_tiles: bits must be 1..8")):
        got = subprocess.run(driver + [str(a) for a in args], input=b"\0" * 2048,
                             capture_output=True, check=False)
        if got.returncode != 1 or got.stderr.decode().strip() != message:
            failures += 1
            print(f"{args}: {got.returncode} {got.stderr.decode()!r}")
    print("repack oracle:", "ok" if failures == 0 else f"{failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
