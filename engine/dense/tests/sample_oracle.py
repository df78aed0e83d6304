#!/usr/bin/python3
"""Checks the token draw against a re-implementation in Python's big integers.

Usage: sample_oracle.py DRIVER [EMULATOR...]

Everything here is written from the rules of the draw itself: float keys, the fixed-point 2^x
polynomial, exact 128-bit cumulative weights, min-p, top-p, and Philox-4x32-10 for the random
word. Python integers never overflow, so any wrap-around or rounding slip in the C++ shows up as
a different token. Random cases are drawn from a fixed seed (VORN_ORACLE_SEED overrides it).
"""

import math
import os
import random
import struct
import subprocess
import sys

M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1
TWO32 = 1 << 32


def f32(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def bits_of(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def philox(counter, key):
    x = list(counter)
    k0, k1 = key
    for r in range(10):
        if r:
            k0 = (k0 + 0x9E3779B9) & M32
            k1 = (k1 + 0xBB67AE85) & M32
        p0 = 0xD2511F53 * x[0]
        p1 = 0xCD9E8D57 * x[2]
        x = [(p1 >> 32) ^ x[1] ^ k0, p1 & M32, (p0 >> 32) ^ x[3] ^ k1, p0 & M32]
    return x


def decide_sorted(cdf, total, p, pick):
    n = len(cdf)
    limit = total if p >= TWO32 else -(-(total * p) // TWO32)
    if cdf[n - 1] < limit:
        return -1
    m = next(i for i in range(n) if cdf[i] >= limit)
    target = (cdf[m] * pick) >> 32
    for i in range(m + 1):
        if cdf[i] > target:
            return i
    return m  # a nucleus that weighs nothing: its last candidate stands


def fixed32(value):
    q = value * 4294967296.0
    if not q > 0:
        return 0
    if q >= 4294967296.0:
        return TWO32
    return round(q)  # nearest, ties to even, like rint


def exp2_fixed(g):
    a = (15 * g) >> 32
    for c in (219, 2838, 32755, 330788, 2863360, 20654775, 119194166, 515882496, 1488522236):
        assert (a + c) * g < (1 << 64), "the polynomial must not overflow 64 bits"
        a = ((a + c) * g) >> 32
    return a + (1 << 31)


def in_range(y):
    return -2147483648.0 <= y < 2147483648.0


def weigh(logit_bits, temperature, top_k, min_p):
    """Returns the kept candidates' indices and cumulative weights (empty when there is no
    choice and the first index is the token)."""
    n = len(logit_bits)
    keyed = []
    for i, b in enumerate(logit_bits):
        if b == 0x80000000:
            b = 0
        v = f32(b)
        if math.isnan(v):
            order = 0
        elif b & 0x80000000:
            order = ~b & M32
        else:
            order = b | 0x80000000
        keyed.append(((order << 32) | (~i & M32), i, v))
    cands = sorted(keyed, reverse=True)[: min(n, 64)]
    count = len(cands)
    no_choice = ([cands[0][1]], [])
    if not temperature > 0:
        return no_choice
    s = 1.4426950408889634 / temperature
    y0 = s * cands[0][2]
    if not in_range(y0):
        return no_choice
    h = math.floor(y0)
    if not -(2**30 - 1) <= h <= 2**30 - 1:
        return no_choice
    k = min(top_k if top_k > 0 else count, count)
    edge = cands[k - 1][2]
    while k < count and cands[k][2] == edge:
        k += 1
    weights = []
    for j in range(k):
        y = s * cands[j][2]
        w = 0
        if in_range(y):
            d = h - math.floor(y)
            if d <= 47:
                g = min(math.floor((y - math.floor(y)) * 4294967296.0), M32)
                w = exp2_fixed(g) << (47 - d)
        weights.append(w)
    cdf = []
    total = 0
    for w in weights:
        total += w
        cdf.append(total)
    if min_p > 0:
        q = fixed32(min_p)
        theta = cdf[0] if q == TWO32 else -(-(cdf[0] * q) // TWO32)
        for j in range(1, k):
            if weights[j] < theta:
                k = j
                break
    return [c[1] for c in cands[:k]], cdf[:k]


def sample(logit_bits, temperature, top_p, top_k, seed, min_p, counter):
    indices, cdf = weigh(logit_bits, temperature, top_k, min_p)
    if not cdf:
        return indices[0]
    p = fixed32(top_p)
    c = counter & M64
    pick = philox([c & M32, c >> 32, 0, 0], [seed & M32, seed >> 32])[1]
    chosen = decide_sorted(cdf, cdf[-1], p, pick)
    return indices[chosen if chosen >= 0 else 0]


SPECIAL = [0x7FC00000, 0x7F800000, 0xFF800000, 0x80000000, 0x00000000, 0x00000001, 0x7F7FFFFF,
           0xFF7FFFFF]


def random_logits(rng):
    n = rng.choice([1, 2, 3, 5, 17, 63, 64, 65, 100, 300, rng.randint(1, 2000),
                    rng.randint(4000, 9000)])
    style = rng.randrange(6)
    scale = rng.choice([0.01, 0.3, 1.0, 1.0, 2.0, 4.0, 20.0, 80.0])
    if style == 0:  # plain normal logits
        values = [rng.gauss(0, scale) for _ in range(n)]
    elif style == 1:  # many exact ties
        pool = [rng.gauss(0, scale) for _ in range(rng.randint(1, 4))]
        values = [rng.choice(pool) for _ in range(n)]
    elif style == 2:  # specials sprinkled in
        values = [rng.gauss(0, scale) for _ in range(n)]
    elif style == 3:  # one dominant logit
        values = [rng.gauss(0, 1) for _ in range(n)]
        values[rng.randrange(n)] = rng.uniform(5, 40)
    elif style == 4:  # logits around the 47-binade cliff below the best one (temperature 1)
        top = rng.uniform(-10, 10)
        values = [top] + [top - (47.0 + rng.uniform(-2, 2)) / 1.4426950408889634
                          for _ in range(n - 1)]
        rng.shuffle(values)
    else:  # huge magnitudes
        values = [rng.uniform(-3e38, 3e38) for _ in range(n)]
    bits = [bits_of(v) for v in values]
    if style == 2 or rng.random() < 0.05:
        for _ in range(rng.randint(1, 4)):
            bits[rng.randrange(n)] = rng.choice(SPECIAL)
    return bits


def random_settings(rng):
    if rng.random() < 0.7:  # settings a client would send
        temperature = rng.choice([1.0, rng.uniform(0.3, 2.0)])
        top_p = rng.choice([1.0, rng.uniform(0.5, 1.0)])
        top_k = rng.choice([64, rng.randint(2, 64)])
        min_p = rng.choice([0.0, rng.uniform(0.0, 0.1)])
    else:  # edges and values only the draw itself must survive
        temperature = rng.choice([0.0, rng.uniform(0.01, 5.0), 1e-30, 1e-8, 100.0, 1e30, -1.0])
        top_p = rng.choice([1.0, rng.uniform(0.0, 1.0), 1e-9, 0.0, 1.5])
        top_k = rng.choice([0, 1, 2, 64, rng.randint(-3, 80)])
        min_p = rng.choice([0.0, rng.uniform(0, 1), 1.0, 1e-12])
    seed = rng.getrandbits(64)
    counter = rng.choice([rng.randint(0, 1000), rng.getrandbits(63), -rng.getrandbits(63)])
    # Settings travel as single floats.
    return [bits_of(temperature), bits_of(top_p), top_k, seed, rng.randint(0, 9), bits_of(min_p),
            counter]


def random_decide(rng):
    n = rng.randint(1, 70)
    width = rng.choice([8, 40, 80, 120])
    cdf, total = [], 0
    for _ in range(n):
        total += 0 if rng.random() < 0.1 else rng.getrandbits(width)
        cdf.append(total)
    total_arg = rng.choice([total, total, max(total - rng.getrandbits(width), 0),
                            total + rng.getrandbits(8)])
    p = rng.choice([TWO32, rng.randint(0, TWO32), 0, rng.randint(0, 1 << 40)])
    pick = rng.getrandbits(32)
    return cdf, total_arg, p, pick


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    command = sys.argv[2:] + [sys.argv[1]]
    seed = int(os.environ.get("VORN_ORACLE_SEED", "20260517"))
    rng = random.Random(seed)

    lines, expected, labels = [], [], []

    for _ in range(6000):
        bits = random_logits(rng)
        t, tp, tk, sd, off, mp, ctr = random_settings(rng)
        want = sample(bits, f32(t), f32(tp), tk, sd, f32(mp), ctr)
        lines.append("S %x %x %d %d %d %x %d %d %s" % (t, tp, tk, sd, off, mp, ctr, len(bits),
                                                      " ".join("%x" % b for b in bits)))
        expected.append(str(want))
        labels.append(("sample", lines[-1][:200]))
        indices, cdf = weigh(bits, f32(t), tk, f32(mp))
        lines.append("W" + lines[-1][1:])
        expected.append(" ".join(str(i) for i in indices) + " |" +
                        "".join(" %d" % c for c in cdf))
        labels.append(("weights", lines[-1][:200]))

    for _ in range(2000):
        counter = [rng.getrandbits(32) for _ in range(4)]
        key = [rng.getrandbits(32) for _ in range(2)]
        lines.append("P %d %d %d %d %d %d" % (*counter, *key))
        expected.append(" ".join(str(w) for w in philox(counter, key)))
        labels.append(("philox", lines[-1]))

    for _ in range(3000):
        cdf, total, p, pick = random_decide(rng)
        words = " ".join("%d %d" % (c & M64, c >> 64) for c in cdf)
        lines.append("D %d %d %d %d %d %s" % (len(cdf), p, pick, total & M64, total >> 64, words))
        expected.append(str(decide_sorted(cdf, total, p, pick)))
        labels.append(("decide", lines[-1][:200]))

    result = subprocess.run(command, input="\n".join(lines) + "\n", capture_output=True,
                            text=True, check=False)
    if result.returncode != 0:
        print("driver failed with status %d: %s" % (result.returncode, result.stderr))
        return 1
    got = result.stdout.splitlines()
    if len(got) != len(expected):
        print("driver answered %d of %d requests" % (len(got), len(expected)))
        return 1

    failures = 0
    sampled = greedy_differs = 0
    for (kind, line), want, have in zip(labels, expected, got):
        if want != have:
            failures += 1
            if failures <= 10:
                print("MISMATCH %s: expected %s, got %s\n  %s" % (kind, want, have, line))
        if kind == "sample":
            sampled += 1
    # Guard against a vacuous run: many draws must differ from the greedy choice.
    for line, want in zip(lines, expected):
        if line.startswith("S "):
            fields = line.split()
            bits = [int(b, 16) for b in fields[9:]]
            greedy = sample(bits, 0.0, 1.0, 0, 0, 0.0, 0)
            greedy_differs += int(want) != greedy
    print("seed %d: %d draws (%d not greedy), %d philox blocks, %d nucleus decisions, "
          "%d mismatches" % (seed, sampled, greedy_differs, 2000, 3000, failures))
    if greedy_differs < sampled // 8:
        print("too few non-greedy draws: the cases do not exercise sampling")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
