"""Compares the engine's base64 reader with Python's base64.b64decode(s, validate=True) over
random texts and mutations of real encodings: same accepted set, same bytes. One rule is
the engine's own and stricter: padding must be exactly what the data needs, where Python
skips surplus padding after a complete group ("QUJD=", "AAAA=="); such texts must be
refused."""
import base64
import random
import re
import subprocess
import sys

probe = sys.argv[1]
rng = random.Random(11)
alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
noise = alphabet + "=" * 8 + " \n\t-_.:\u00e9"

cases = ["", "=", "==", "===", "QQ==", "QQ", "QQ=", "QR==", "QUI=", "QUJD", "QUJD=", "QUJD==",
         "AAAA==", "Q===", "QQ==QQ==", "Q Q=", "QUJD\n"]
for _ in range(20000):
    cases.append("".join(rng.choice(noise) for _ in range(rng.randint(0, 14))))
for _ in range(20000):
    text = list(base64.b64encode(rng.randbytes(rng.randint(0, 20))).decode())
    for _ in range(rng.randint(0, 2)):
        op = rng.randrange(5)
        at = rng.randint(0, len(text))
        if op == 0 and text:
            del text[min(at, len(text) - 1)]
        elif op == 1:
            text.insert(at, rng.choice(noise))
        elif op == 2 and text:
            text[min(at, len(text) - 1)] = rng.choice(noise)
        elif op == 3:
            while text and text[-1] == "=":
                text.pop()
        else:
            text.append("=")
    cases.append("".join(text))


def needed_padding(text):
    data = len(text.rstrip("="))
    return {0: 0, 2: 2, 3: 1}.get(data % 4, -1)


def expected(text):
    try:
        decoded = base64.b64decode(text, validate=True)
    except (ValueError, base64.binascii.Error):
        return "error"
    padding = len(text) - len(text.rstrip("="))
    if padding != needed_padding(text):
        return "error"
    return decoded.hex() or "-"


feed = "\n".join(c.encode("utf-8").hex() for c in cases) + "\n"
out = subprocess.run([probe], input=feed, capture_output=True, text=True, check=True).stdout
lines = out.split("\n")[:-1]
assert len(lines) == len(cases), (len(lines), len(cases))
bad = 0
accepted = 0
for case, line in zip(cases, lines):
    want = expected(case)
    accepted += want != "error"
    if line != want:
        bad += 1
        if bad <= 10:
            print(f"mismatch for {case!r}: got {line}, want {want}")
print(f"{len(cases)} texts, {accepted} accepted, {bad} mismatches")
# Both sides must see plenty of each outcome, or the comparison proves little.
sys.exit(1 if bad or accepted < 5000 or accepted > len(cases) - 5000 else 0)
