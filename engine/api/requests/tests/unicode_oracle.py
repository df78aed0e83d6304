"""Compares the engine's white-space trimming with Python's str.rstrip() and str.strip(),
whose white-space set is the engine's: every code point on its own and between letters, and
random mixtures of white space and other text."""
import random
import subprocess
import sys

probe = sys.argv[1]
cases = []
for cp in range(0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        continue
    c = chr(cp)
    cases.append(c)
    cases.append("a" + c + c + "b" + c)
spaces = [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF and chr(c).isspace()]
others = ["a", "\u200b", "\u00e9", "\u4e2d", "\U0001f600", "\u180e", "\ufeff"]
rng = random.Random(7)
for _ in range(20000):
    n = rng.randint(0, 12)
    cases.append("".join(rng.choice(spaces if rng.random() < 0.6 else others) for _ in range(n)))

text = "\n".join(c.encode("utf-8").hex() for c in cases) + "\n"
out = subprocess.run([probe], input=text, capture_output=True, text=True, check=True).stdout
lines = out.split("\n")[:-1]
assert len(lines) == len(cases), (len(lines), len(cases))
bad = 0
for case, line in zip(cases, lines):
    want_r = case.rstrip().encode("utf-8").hex() or "-"
    want_s = case.strip().encode("utf-8").hex() or "-"
    if line != f"{want_r} {want_s}":
        bad += 1
        if bad <= 10:
            print(f"mismatch for {case!r}: got {line}, want {want_r} {want_s}")
# Runs of continuation bytes longer than a code point are refused.
for raw in [b"a\xf0\x80\x80\x80\x80", b"\x80\x80\x80\x80\x80", b" \xf4\x8f\xbf\xbf\x80"]:
    got = subprocess.run([probe], input=raw.hex() + "\n", capture_output=True, text=True,
                         check=True).stdout.strip()
    if got != "error":
        bad += 1
        print(f"{raw!r} was not refused: {got}")
print(f"{len(cases)} texts, {bad} mismatches")
sys.exit(1 if bad else 0)
