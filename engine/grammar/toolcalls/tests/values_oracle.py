"""Checks the tool-call value readers against Python itself: integer literals against int()
and Python literals against ast.literal_eval, on random inputs."""
import ast
import json
import random
import subprocess
import sys

PROBE = sys.argv[1]
rng = random.Random(21)
BLANKS = " \t\n\v\f\r"


def run(mode, inputs):
    text = "".join(json.dumps(s) + "\n" for s in inputs)
    out = subprocess.run([PROBE, mode], input=text.encode(), capture_output=True, check=True).stdout
    return [json.loads(line) for line in out.decode().splitlines()]


def integer_case():
    parts = []
    if rng.random() < 0.3:
        parts.append(rng.choice(BLANKS) * rng.randint(1, 2))
    if rng.random() < 0.4:
        parts.append(rng.choice("+-"))
    digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 60)))
    if rng.random() < 0.3:
        digits = "0" * rng.randint(1, 4) + digits
    out = ""
    for i, d in enumerate(digits):
        out += d
        if i + 1 < len(digits) and rng.random() < 0.08:
            out += "_" * rng.choice([1, 1, 1, 2])
    parts.append(out)
    if rng.random() < 0.05:
        parts.insert(rng.randint(0, len(parts)), rng.choice(["_", "x", ".", "e", "__", "0x"]))
    if rng.random() < 0.3:
        parts.append(rng.choice(BLANKS) * rng.randint(1, 2))
    return "".join(parts)


def python_string():
    quote = rng.choice("'\"")
    body = ""
    for _ in range(rng.randint(0, 8)):
        r = rng.random()
        if r < 0.15:
            body += rng.choice(["\\n", "\\t", "\\\\", "\\'" if quote == "'" else "\\\""])
        elif r < 0.25:
            body += "\"" if quote == "'" else "'"
        else:
            body += rng.choice("abc xyz019é,:[](){}")
    return quote + body + quote


def python_value(depth=0):
    r = rng.random()
    if depth > 3 or r < 0.45:
        k = rng.randint(0, 5)
        if k == 0:
            return str(rng.randint(-10**30, 10**30))
        if k == 1:
            return rng.choice(["1.5", "-0.25", "1e3", "2.5E-3", "0.0"])
        if k == 2:
            return rng.choice(["True", "False", "None"])
        return python_string()
    sep = rng.choice([",", ", ", " , "])
    items = [python_value(depth + 1) for _ in range(rng.randint(0, 4))]
    if r < 0.6:
        return "[" + sep.join(items) + "]"
    if r < 0.75:
        if len(items) == 1:
            return "(" + items[0] + ",)" if False else "[" + items[0] + "]"
        return "(" + sep.join(items) + ")"
    pairs = [python_string() + rng.choice([":", ": "]) + python_value(depth + 1) for _ in range(rng.randint(0, 3))]
    return "{" + sep.join(pairs) + "}"


def normal(v):
    if isinstance(v, (list, tuple)):
        return [normal(x) for x in v]
    if isinstance(v, dict):
        return {k: normal(x) for k, x in v.items()}
    return v


def main():
    failures = 0
    inputs = [integer_case() for _ in range(3000)]
    for s, got in zip(inputs, run("integer", inputs)):
        try:
            want = int(s)
        except ValueError:
            want = None
        if want is None:
            if got["ok"]:
                failures += 1
                print("accepted", repr(s), got)
        elif not got["ok"] or json.loads(got["value"]) != want or type(json.loads(got["value"])) is not int:
            failures += 1
            print("integer", repr(s), "want", want, "got", got)
    inputs = [python_value() for _ in range(2000)]
    for s, got in zip(inputs, run("python", inputs)):
        want = normal(ast.literal_eval(s))
        if not got["ok"]:
            failures += 1
            print("refused", repr(s))
            continue
        value = json.loads(got["value"])
        if value != want or json.dumps(value) != json.dumps(want):
            failures += 1
            print("python", repr(s), "want", want, "got", value)
    print(f"{failures} failures")
    sys.exit(1 if failures else 0)


main()
