#!/usr/bin/env python3
"""Integer schemas with bounds past 64 bits (minimum, maximum, their exclusive forms and
multipleOf) against python3-jsonschema: a text is accepted exactly when it is a plain
integer and jsonschema finds it valid; valid instances drawn in Python within the bounds
are accepted; texts drawn through the matcher validate. Bounds sit at and near +-2^63,
+-2^64, 1.5e19, 1e20 and 1e300, and at random sizes up to 10^40; a quarter of the schemas
pair a divisor with bounds that leave many multiples. A bound written beyond 64
bits is read as a double by the schema reader, so the bounds here are values a double
holds exactly (the integers jsonschema compares with). Usage: integer_bounds_oracle.py PROBE
[--count N] [--seed S]"""
import argparse
import json
import math
import random
import re
import sys

import jsonschema

from number_bounds_oracle import run_cases

PLAIN = re.compile(r"-?(0|[1-9][0-9]*)")
KEYS = ["minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"]


def random_bound(rng):
    kind = rng.random()
    edges = [2 ** 63, 2 ** 64, 15 * 10 ** 18, 10 ** 20, int(1e300)]
    if kind < 0.5:
        v = rng.choice(edges) + rng.choice([0, 0, 1, -1, 2, -5])
        v = v if rng.random() < 0.5 else -v
        if not -2 ** 63 <= v < 2 ** 64:
            v = int(float(v))  # the reader keeps only doubles beyond 64 bits
        if rng.random() < 0.3:
            return float(v)  # a bound written as a float
        return v
    if kind < 0.8:
        v = int(float(rng.randint(1, 10 ** 6) * 10 ** rng.randint(12, 40)))
        return float(v) if rng.random() < 0.5 else -float(v)
    return rng.randint(-10 ** 6, 10 ** 6)


def near(values, rng):
    out = set()
    for v in values:
        v = int(v)
        for d in (-2, -1, 0, 1, 2, -10 ** 6, 10 ** 6):
            out.add(str(v + d))
        out.add(str(v) + "0")
        out.add(str(-v))
    for _ in range(10):
        out.add(str(rng.randint(-10 ** rng.randint(1, 45), 10 ** rng.randint(1, 45))))
    for _ in range(10):
        out.add(str(rng.randint(-10 ** 5, 10 ** 5)))
    out |= {"0", "-0", "01", "1.0", "1e20", "9223372036854775808", "-9223372036854775809", "18446744073709551616"}
    return out


def valid_instances(schema, rng):
    """Integers drawn within the schema's bounds (multiples where it asks)."""
    lo = hi = None
    for key in KEYS:
        if key not in schema:
            continue
        b = schema[key]
        # math.ceil and math.floor give exact ints, also for floats past 2^53.
        v = {"minimum": math.ceil(b), "exclusiveMinimum": math.floor(b) + 1,
             "maximum": math.floor(b), "exclusiveMaximum": math.ceil(b) - 1}[key]
        if key.lower().endswith("minimum"):
            lo = v if lo is None else max(lo, v)
        else:
            hi = v if hi is None else min(hi, v)
    lo = int(lo) if lo is not None else (hi - 10 ** rng.randint(1, 30) if hi is not None else -10 ** 25)
    hi = int(hi) if hi is not None else lo + 10 ** rng.randint(1, 30)
    out = set()
    k = schema.get("multipleOf", 1)
    for _ in range(20):
        if lo > hi:
            break
        v = rng.choice([lo, hi, rng.randint(lo, hi)])
        v -= v % k
        if v < lo:
            v += k
        if lo <= v <= hi:
            out.add(str(v))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probe")
    ap.add_argument("--count", type=int, default=120)
    ap.add_argument("--seed", type=int, default=1215)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    cases = []
    for i in range(args.count):
        schema = {"type": "integer"}
        if i % 4 == 2:
            # A divisor beside one or two bounds that leave many multiples (and a lower bound
            # above the divisor, or an upper one below its negative): checked digit by digit.
            for key in rng.sample(KEYS, rng.randint(1, 2)):
                schema[key] = random_bound(rng) if rng.random() < 0.6 else rng.randint(-10 ** 4, 10 ** 4)
            # Divisors whose rules (about two per digit of the longer bound and remainder)
            # stay within the converter's cap of 2^14.
            digits = max(len(str(abs(int(schema[key])))) for key in KEYS if key in schema)
            schema["multipleOf"] = rng.choice([k for k in (2, 3, 7, 10, 12, 25, 97, 360) if (digits + 2) * k * 2 <= 2 ** 14])
        elif i % 4 == 3:
            # A narrow range across +-2^63 or +-2^64 with a divisor: multiples listed.
            edge = rng.choice([2 ** 63, 2 ** 64 - 150, -2 ** 63 + 100, 2 ** 63 + 100])
            lo = edge - rng.randint(0, 100)
            schema["minimum"] = lo
            schema["maximum"] = min(lo + rng.randint(0, 200), 2 ** 64)  # 2^64: a double
            schema["multipleOf"] = rng.choice([2, 3, 7, 10])
        else:
            for key in rng.sample(KEYS, rng.randint(1, 2)):
                schema[key] = random_bound(rng)
        bounds = [schema[k] for k in KEYS if k in schema]
        validator = jsonschema.Draft202012Validator(schema)
        valid = sorted(valid_instances(schema, rng))
        texts = sorted(near(bounds, rng) | set(valid))
        # "-0" is left out of integer ranges (a choice of the converter's), so the texts
        # compare without it.
        texts = [t for t in texts if t != "-0"]
        expected = [PLAIN.fullmatch(t) is not None and validator.is_valid(json.loads(t)) for t in texts]
        for t in valid:
            assert validator.is_valid(json.loads(t)), (schema, t)
        cases.append((schema, texts, expected))
    sys.exit(1 if run_cases(args.probe, cases, PLAIN, "integer") else 0)


if __name__ == "__main__":
    main()
