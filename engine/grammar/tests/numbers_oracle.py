"""The schema integer check against a Python model of the grammar library's number rule:
integers of 64 bits stay exact; others become the nearest double, written with %.17g, and
are kept only when that text reads back as the same integer."""
import random
import subprocess
import sys
from decimal import Decimal

rng = random.Random(400)


def model_kept(text):
    v = int(text)
    if -2**63 <= v < 2**64:
        return True
    try:
        d = float(v)
    except OverflowError:
        return False
    written = Decimal("%.17g" % d)
    return written == written.to_integral_value() and str(int(written)) == text


def literal():
    n = rng.randint(1, 400)
    k = rng.random()
    if k < 0.25:
        digits = str(rng.randint(1, 9)) + "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 16)))
        digits += "0" * max(0, n - len(digits))
    elif k < 0.35:
        digits = str(2 ** rng.randint(0, 1200))
    else:
        digits = str(rng.randint(1, 9)) + "".join(rng.choice("0123456789") for _ in range(n - 1))
    return ("-" if rng.random() < 0.3 else "") + digits


cases = [literal() for _ in range(4000)] + ["0", "-9223372036854775808", "-9223372036854775809",
                                           "18446744073709551615", "18446744073709551616",
                                           "1" + "0" * 21, "1" + "0" * 308, "1" + "0" * 309]
out = subprocess.run([sys.argv[1]], input="\n".join(cases).encode() + b"\n", capture_output=True,
                     check=True).stdout.decode().split()
failures = 0
kept = 0
for text, got in zip(cases, out):
    want = "kept" if model_kept(text) else "lost"
    kept += want == "kept"
    if got != want:
        failures += 1
        print(text, "want", want, "got", got)
print(f"{len(cases)} literals, {kept} kept, {failures} failures")
sys.exit(1 if failures or len(out) != len(cases) else 0)
