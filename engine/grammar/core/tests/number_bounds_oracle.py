#!/usr/bin/env python3
"""Number schemas with bounds (minimum, maximum, exclusiveMinimum, exclusiveMaximum) against
python3-jsonschema: a text is accepted exactly when it is a plain decimal (bounded numbers
take no exponent) and jsonschema finds its value within the bounds; texts drawn through the
matcher validate too. Bounds and texts keep to 15 significant digits, where a decimal
reads back to a double of its own. Usage: number_bounds_oracle.py PROBE [--count N] [--seed S]"""
import argparse
import json
import random
import re
import subprocess
import sys

import jsonschema

PLAIN = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]+)?")


def random_decimal(rng):
    kind = rng.random()
    if kind < 0.15:
        return rng.choice(["0", "0.0", "-0", "1", "-1", "0.5", "-0.5", "100", "1e3"])
    digits = rng.randint(1, 6)
    mantissa = rng.randint(0, 10 ** digits - 1)
    scale = rng.randint(-3, 4) if kind < 0.9 else rng.choice([-9, -7, 12, 20])
    text = "%se%d" % (mantissa, scale - digits)
    value = float(text)
    if rng.random() < 0.4:
        value = -value
    return repr(value) if abs(value) < 1e16 and (value == 0 or abs(value) >= 1e-5) else "%.6g" % value


def as_plain(value_text):
    """A JSON number text as a plain decimal (no exponent), exactly."""
    from decimal import Decimal
    d = Decimal(value_text)
    s = format(d, "f")
    if s.startswith("-0") and Decimal(s) == 0:
        return s
    return s


def texts_near(bound, rng):
    """Texts at, just inside and just outside a bound, in several spellings."""
    from decimal import Decimal
    d = Decimal(bound)
    out = {as_plain(bound)}
    for k in (0, 1, 2, 3, 6):
        step = Decimal(1).scaleb(-k)
        for t in (d - step, d + step):
            out.add(format(t, "f"))
    exp = d.adjusted()
    for k in (exp - 5, exp - 12):
        step = Decimal(1).scaleb(k)
        out.add(format(d + step, "f"))
        out.add(format(d - step, "f"))
    out.add(format(d, "f") + ("0" if "." in format(d, "f") else ".0"))
    out.add("%.6e" % float(bound))
    return out


def sig_digits(text):
    m = text.lstrip("-").split("e")[0].split("E")[0].replace(".", "").lstrip("0")
    return len(m.rstrip("0")) if m else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probe")
    ap.add_argument("--count", type=int, default=150)
    ap.add_argument("--seed", type=int, default=1214)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    cases = []
    for _ in range(args.count):
        schema = {"type": "number"}
        bounds = []
        for key in rng.sample(["minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"], rng.randint(1, 2)):
            b = random_decimal(rng)
            if "e" in b:
                b = repr(float(b))
            schema[key] = json.loads(b)
            bounds.append(b)
        texts = set()
        for b in bounds:
            texts |= texts_near(b, rng)
        for _ in range(25):
            texts.add(random_decimal(rng))
            texts.add(as_plain(random_decimal(rng)))
        texts = sorted(t for t in texts if sig_digits(t) <= 15 and len(t) < 60)
        validator = jsonschema.Draft202012Validator(schema)
        expected = [PLAIN.fullmatch(t) is not None and validator.is_valid(json.loads(t)) for t in texts]
        cases.append((schema, texts, expected))
    sys.exit(1 if run_cases(args.probe, cases, PLAIN, "number") else 0)


def run_cases(probe, cases, plain, kind):
    """Sends (schema, texts, expected) cases to the probe and counts the disagreements: a
    text accepted unlike `expected`, a schema refused though some text is valid, a drawn
    text that is not `plain` or not valid. Returns the failure count."""
    request = "".join(json.dumps({"schema": json.dumps(s), "any_whitespace": False, "strict": True, "indent": None,
                                  "strings": t, "samples": 4, "seed": i}) + "\n"
                      for i, (s, t, _) in enumerate(cases))
    out = subprocess.run([probe], input=request, capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    failures = accepted = refused_schemas = samples = 0
    for (schema, texts, expected), line in zip(cases, lines):
        got = json.loads(line)
        if "error" in got:
            # Only a schema whose bounds leave nothing may be refused.
            if any(expected):
                failures += 1
                print("refused %s: %s" % (json.dumps(schema), got["error"]))
            refused_schemas += 1
            continue
        for t, want, have in zip(texts, expected, got["accepted"]):
            accepted += want
            if want != have:
                failures += 1
                print("mismatch: %s on %r: jsonschema %s, grammar %s" % (json.dumps(schema), t, want, have))
        validator = jsonschema.Draft202012Validator(schema)
        for text in got.get("samples", []):
            samples += 1
            if not plain.fullmatch(text) or not validator.is_valid(json.loads(text)):
                failures += 1
                print("drawn text fails: %s on %r" % (json.dumps(schema), text))
    if len(lines) != len(cases):
        failures += 1
        print("the probe answered %d of %d requests" % (len(lines), len(cases)))
    print("%d %s schemas (%d empty), %d accepted texts, %d drawn texts, %d failures" %
          (len(cases), kind, refused_schemas, accepted, samples, failures))
    return failures


if __name__ == "__main__":
    main()
