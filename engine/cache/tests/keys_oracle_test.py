#!/usr/bin/python3
"""Checks cache keys, digests and block chains against an independent Python computation
(hashlib's BLAKE2b and the chain hash written out from its definition)."""
import hashlib
import json
import random
import struct
import subprocess
import sys

MASK = (1 << 64) - 1
G = 0x9E3779B97F4A7C15
M = 0xBF58476D1CE4E5B9


def fmix(x):
    x ^= x >> 33
    x = (x * 0xFF51AFD7ED558CCD) & MASK
    x ^= x >> 33
    x = (x * 0xC4CEB9FE1A85EC53) & MASK
    x ^= x >> 33
    return x


def chain(ids):
    a, h = G, 0x6A09E667F3BCC909
    out = []
    for i in range(len(ids) // 256):
        for j in range(256 * i, 256 * i + 256):
            t = ids[j] & MASK
            a, h = (fmix(t ^ a) + j) & MASK, fmix((t * G + h) & MASK) ^ ((j * M) & MASK)
        out.append([a, h])
    return out


def kb(ids):
    return b"".join(struct.pack("<q", i) for i in ids)


def digest(data, n):
    return hashlib.blake2b(data, digest_size=n).digest()


def block_keys(ids, count, stride, tail, ns):
    prev, p, keys = ns, 0, []
    for _ in range(count):
        end = len(ids) if stride is None else p + stride
        prev = digest(prev + kb(ids[p:end]), 16)
        p = end
        tend = len(ids) if tail is None else p + tail
        keys.append((prev + kb(ids[p:tend])).hex())
    return keys


def common(a, b):
    n = 0
    while n < min(len(a), len(b)) and a[n] == b[n]:
        n += 1
    return n


def main():
    probe = sys.argv[1]
    rng = random.Random(20261214)
    cases, expected = [], []

    def add(case, want):
        cases.append(case)
        expected.append(want)

    extreme = [0, 1, -1, 2**63 - 1, -(2**63), 151643, 0x80]
    for n in [1, 16, 17, 32, 63, 64]:
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300)))
        add({"op": "digest", "data": data.hex(), "size": n}, digest(data, n).hex())
    for _ in range(12):
        n = rng.choice([0, 1, 255, 256, 257, 511, 512, 700, 1024, 1300])
        ids = [rng.choice(extreme) if rng.random() < 0.1 else rng.randrange(-5, 200000)
               for _ in range(n)]
        ns = "tenant-ñ".encode() if rng.random() < 0.5 else bytes(rng.randrange(256) for _ in range(9))
        add({"op": "keys_digest", "ids": ids, "ns": ns.hex()}, digest(ns + kb(ids), 16).hex())
        add({"op": "chain", "ids": ids}, chain(ids))
        cuts = sorted(rng.randrange(0, n + 1) for _ in range(3)) + [n]
        add({"op": "chain_grow", "ids": ids, "cuts": cuts}, chain(ids))
        for extra in [0, 1, 3]:
            count = (n - extra) // 256 if n > extra else 0
            add({"op": "block_keys", "ids": ids, "count": count, "stride": 256, "tail": extra,
                 "ns": ns.hex()}, block_keys(ids, count, 256, extra, ns))
        if n:
            add({"op": "block_keys", "ids": ids, "count": 1, "stride": None, "tail": 0,
                 "ns": ns.hex()}, block_keys(ids, 1, None, 0, ns))
        b = list(ids)
        if b and rng.random() < 0.8:
            b[rng.randrange(len(b))] += 1
        b += [rng.randrange(100) for _ in range(rng.randrange(0, 300))]
        add({"op": "common_fast", "ids": ids, "b": b}, common(ids, b))
    # Sequences that differ only at token 300.
    base = [rng.randrange(50000) for _ in range(600)]
    other = list(base)
    other[300] += 1
    add({"op": "common_fast", "ids": base, "b": other}, 300)

    run = subprocess.run([probe], input=json.dumps(cases).encode(), capture_output=True,
                         check=False)
    if run.returncode != 0:
        print(run.stderr.decode(), file=sys.stderr)
        return 1
    answers = json.loads(run.stdout)
    bad = 0
    for case, want, got in zip(cases, expected, answers):
        if want != got:
            bad += 1
            print(f"mismatch in {case['op']}: want {str(want)[:200]} got {str(got)[:200]}",
                  file=sys.stderr)
    if len(answers) != len(cases):
        print("answer count differs", file=sys.stderr)
        return 1
    print(f"{len(cases)} cases, {bad} mismatches")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
