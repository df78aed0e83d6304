"""Compares how template values print and how tojson writes them with Python's Jinja2, set up
as chat templates are rendered in practice (immutable sandbox, tojson as json.dumps with its
default separators). Values are random JSON documents: exact integers of every size, floats,
strings full of escapes and non-ASCII text, nested lists and objects.
Usage: template_oracle.py PROBE"""
import json
import math
import random
import struct
import subprocess
import sys

from jinja2.sandbox import ImmutableSandboxedEnvironment

rng = random.Random(4242)

CHARS = ["a", "Z", " ", "'", '"', "\\", "\n", "\t", "\r", "\x00", "\x01", "\x1f", "\x7f",
         "\x80", "\u00a0", "\u00e9", "\u00ff", "\u0100", "\u200b", "\u2028", "\u3000",
         "\u4e2d", "\ufeff", "\U0001f600", "\U00010000", "\u0301", "{", "}", "%", "#"]


def tojson(value, ensure_ascii=False, sort_keys=False):
    text = json.dumps(value, ensure_ascii=ensure_ascii, sort_keys=sort_keys)
    # Python's ensure_ascii also escapes DEL; ours escapes only characters from U+0080 up
    # and leaves every ASCII character as it is.
    return text.replace("\\u007f", "\x7f") if ensure_ascii else text


def environment():
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True)
    env.filters["tojson"] = tojson
    return env


def random_float():
    choice = rng.randrange(6)
    if choice == 0:
        return rng.choice([0.0, -0.0, 1.0, 0.1, 1e16, 1e-05, 1e15, 123456789.0, 1e22, 5e-324,
                           1.7976931348623157e308, 0.0001, 9999999999999998.0, -2.5e-7])
    if choice == 1:
        return rng.uniform(-1000, 1000)
    if choice == 2:
        return rng.randrange(-10**6, 10**6) / 8.0
    while True:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if math.isfinite(x):
            return x


def random_int():
    choice = rng.randrange(5)
    if choice == 0:
        return rng.randrange(-100, 100)
    edges = [2**63 - 1, 2**63, 2**64 - 1, 2**64, 2**127 - 1, 2**127, 2**128 - 1, 2**128]
    if choice == 1:
        return rng.choice(edges) * rng.choice([1, -1])
    if choice == 2:
        return rng.choice(edges) + rng.randrange(-3, 4)
    return rng.randrange(-(10 ** rng.randrange(1, 60)), 10 ** rng.randrange(1, 60))


def random_string():
    return "".join(rng.choice(CHARS) for _ in range(rng.randrange(8)))


def random_value(depth=0):
    kinds = 8 if depth < 4 else 5
    kind = rng.randrange(kinds)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return random_int()
    if kind == 2:
        return random_float()
    if kind in (3, 4):
        return random_string()
    if kind in (5, 6):
        return [random_value(depth + 1) for _ in range(rng.randrange(5))]
    keys = ["a", "b", "B", "z", "\u00e9", "key's", "1", ""] + [random_string()]
    return {rng.choice(keys): random_value(depth + 1) for _ in range(rng.randrange(5))}


def expected(env, value):
    render = env.from_string("{{ v }}")
    plain = env.from_string("{{ v | tojson }}")
    sorted_keys = env.from_string("{{ v | tojson(sort_keys=True) }}")
    ascii_only = env.from_string("{{ v | tojson(ensure_ascii=True) }}")
    return [t.render(v=value) for t in (render, plain, sorted_keys, ascii_only)]


def main():
    probe = sys.argv[1]
    env = environment()
    values = [random_value() for _ in range(3000)]
    documents = [json.dumps(v, ensure_ascii=rng.random() < 0.3) for v in values]
    answer = subprocess.run([probe], input="\n".join(documents) + "\n", capture_output=True,
                            text=True, check=True).stdout.split("\n")[:-1]
    if len(answer) != 4 * len(values):
        sys.exit(f"probe answered {len(answer)} lines for {len(values)} documents")
    failures = 0
    checks = 0
    for i, (value, document) in enumerate(zip(values, documents)):
        got = [json.loads(line) for line in answer[4 * i:4 * i + 4]]
        for name, want, have in zip(("render", "tojson", "sort_keys", "ensure_ascii"),
                                    expected(env, value), got):
            checks += 1
            if want != have:
                failures += 1
                if failures <= 20:
                    print(f"{name} of {document}:\n  jinja2: {want!r}\n  ours:   {have!r}")
    print(f"{checks - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
