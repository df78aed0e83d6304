#!/usr/bin/python3
"""Checks the CPU backends' arithmetic against NumPy emulations written from the rules
alone: the backend exponential bit for bit over two million arguments, and the integer
group sums of the quantized linear (portable and NEON) on inputs whose scales are powers
of two, so that every float step after the integer sums is exact."""
import os
import subprocess
import sys
import tempfile

import numpy as np

F = np.float32


def bits(u):
    return np.array([u], dtype=np.uint32).view(np.float32)[0]


LOG2E = bits(0x3FB8AA3B)
LN2_HI = F(-0.693359375)
LN2_LO = bits(0x395E8083)
P = [bits(0x39506967), bits(0x3AB743CE), bits(0x3C088908), bits(0x3D2AA9C1),
     bits(0x3E2AAAAA)]


def backend_exp(y):
    """E(y) for float32 y in [-87, 88], one rounded float32 operation per step."""
    y = y.astype(np.float32)
    n = np.rint(y * LOG2E)  # ties to even
    r = (y + n * LN2_HI) + n * LN2_LO
    p = r * P[0] + P[1]
    p = p * r + P[2]
    p = p * r + P[3]
    p = p * r + P[4]
    p = p * r + F(0.5)
    e = (r + r * (r * p)) + F(1.0)
    two = ((n.astype(np.int32).view(np.uint32) << np.uint32(23)) + np.uint32(0x3F800000))
    return e * two.view(np.float32)


def check_exp(probe, tmp):
    rng = np.random.default_rng(7)
    parts = [
        np.linspace(-87.0, 88.0, 1_000_000, dtype=np.float32),
        rng.uniform(-87.0, 88.0, 990_000).astype(np.float32),
        # Arguments next to the points where y × log2(e) is half-way between integers,
        # where the rounding of n decides the reduction.
        ((np.arange(-125, 127, dtype=np.float64) + 0.5) / np.log2(np.e)).astype(np.float32),
        np.array([-87.0, 88.0, 0.0, -0.0, 1e-30, -1e-30, 1e-45, 0.5, -0.5, 1.0, -1.0],
                 dtype=np.float32),
    ]
    ys = np.concatenate(parts)
    # Neighbours (one ulp either side) of the half-way points and the ends.
    ys = np.concatenate([ys, np.nextafter(parts[2], F(np.inf)), np.nextafter(parts[2], F(-np.inf))])
    ys = ys[(ys >= F(-87.0)) & (ys <= F(88.0))]
    src, dst = os.path.join(tmp, "exp.in"), os.path.join(tmp, "exp.out")
    ys.astype("<f4").tofile(src)
    subprocess.run([*probe, "exp", src, dst], check=True)
    got = np.fromfile(dst, dtype="<f4")
    want = backend_exp(ys)
    assert got.shape == want.shape, (got.shape, want.shape)
    bad = np.nonzero(got.view(np.uint32) != want.view(np.uint32))[0]
    for i in bad[:10]:
        print(f"exp({ys[i]!r}): got {got[i]!r}, want {want[i]!r}")
    print(f"exp: {len(ys)} arguments, {len(bad)} mismatches")
    return len(bad) == 0


def make_case(rng, dtype, n, k, rows):
    """Weight bytes, activations and the exact expected outputs (float64)."""
    group = 32 if dtype == 0 else 128
    zero = 64 if dtype == 0 else 1
    if dtype == 0:
        codes = rng.integers(0, 128, size=(n, k), dtype=np.int64)
        code_bytes = codes.astype(np.uint8).tobytes()
    else:
        codes = rng.integers(0, 4, size=(n, k), dtype=np.int64)
        blocks = codes.reshape(-1, 32)
        packed = np.zeros((blocks.shape[0], 8), dtype=np.uint8)
        for j in range(32):
            packed[:, j % 8] |= (blocks[:, j] << (2 * (j // 8))).astype(np.uint8)
        code_bytes = packed.tobytes()
    values = codes - zero
    # One power-of-two scale per weight row, repeated over its groups.
    wexp = rng.integers(-4, 1, size=n)
    wscale = np.repeat(np.ldexp(1.0, wexp), k // group).astype(np.float32)
    # Activations: per row a power-of-two step 2^j; every group holds ±127 × 2^j, so its
    # scale is exactly 2^j, and some exact ties (m + 0.5) × 2^j.
    aexp = rng.integers(-6, 3, size=rows)
    x = np.empty((rows, k), dtype=np.float32)
    for i in range(rows):
        step = np.ldexp(1.0, int(aexp[i]))
        u = rng.uniform(-127.0, 127.0, size=k)
        ties = rng.random(k) < 0.2
        u[ties] = np.floor(u[ties]) + 0.5
        u = np.clip(u, -126.5, 126.5)
        for g in range(k // group):
            u[g * group + rng.integers(0, group)] = 127.0 if rng.random() < 0.5 else -127.0
        x[i] = (u * step).astype(np.float32)
    if rows > 2:
        x[1, :group] = 0.0  # a group of zeros: scale 1, codes 0, nothing added
    head = np.array([dtype, n, k, rows], dtype="<i4").tobytes()
    blob = head + code_bytes + wscale.astype("<f4").tobytes() + x.astype("<f4").tobytes()

    # Activation quantization as the rules give it, in float32.
    groups = k // group
    xs = x.reshape(rows, groups, group)
    m = np.abs(xs).max(axis=2)
    s = np.where(m == 0, F(1.0), m / F(127.0)).astype(np.float32)
    acodes = np.clip(np.rint(xs / s[:, :, None]), -127, 127).astype(np.int64)
    # Exact integer group sums S[i][a][g] = Σ (code − zero) × act.
    S = np.einsum("igk,agk->iag", acodes, values.reshape(n, groups, group))
    c = s[:, None, :].astype(np.float64) * wscale.reshape(n, groups)[None, :, :].astype(np.float64)
    want = (S * c).sum(axis=2)
    assert np.all(np.abs(S.sum(axis=2)) < 2 ** 24), "the case would not be exact"
    return blob, want


def check_qlinear(probe, tmp):
    ok = True
    rng = np.random.default_rng(11)
    cases = [(0, 7, 32, 1), (0, 19, 96, 13), (0, 40, 256, 25), (0, 16, 64, 12),
             (1, 13, 128, 1), (1, 24, 256, 12), (1, 9, 384, 14)]
    for dtype, n, k, rows in cases:
        blob, want = make_case(rng, dtype, n, k, rows)
        src, dst = os.path.join(tmp, "q.in"), os.path.join(tmp, "q.out")
        with open(src, "wb") as f:
            f.write(blob)
        subprocess.run([*probe, "qlinear", src, dst], check=True)
        got = np.fromfile(dst, dtype="<f4").reshape(2, rows, n)
        assert np.all(want == want.astype(np.float32)), "expected values not exact in f32"
        want32 = want.astype(np.float32)
        name = f"{'q7b32' if dtype == 0 else 't2b128'} n {n} k {k} rows {rows}"
        for b, backend in enumerate(["portable", "neon"]):
            bad = np.argwhere(got[b].view(np.uint32) != want32.view(np.uint32))
            if len(bad):
                ok = False
                i, a = bad[0]
                print(f"{name} {backend}: {len(bad)} mismatches, first row {i} feature {a}: "
                      f"got {got[b][i, a]!r}, want {want32[i, a]!r}")
        print(f"qlinear {name}: checked")
    return ok


def main():
    # The probe, possibly behind an emulator: everything after the script's name.
    probe = sys.argv[1:]
    with tempfile.TemporaryDirectory() as tmp:
        ok = check_exp(probe, tmp)
        ok = check_qlinear(probe, tmp) and ok
    if not ok:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
