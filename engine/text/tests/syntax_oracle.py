"""Random templates built from text with blanks and newlines and every kind of tag with its
whitespace modifiers, rendered by our engine and by Python's Jinja2 (trim_blocks and
lstrip_blocks on, as chat templates are rendered), compared byte for byte. Then random
mutations of those templates: whatever they do, our engine must answer each one (no crash),
and where Jinja2 renders one, ours must render the same text.
Usage: syntax_oracle.py PROBE"""
import json
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_oracle import environment, expected  # noqa: E402

rng = random.Random(31)
TEXT = ["", " ", "  ", "\n", "\n\n", "\t", "a", "b c", " x \n", "\n  ", "  \n", "\t\n", "\r\n"]
CONTEXT = {"x": "X", "l": [1, 2], "e": [], "t": True, "f": False}


def left():
    return rng.choice(["", "", "-", "+"])


def right():
    return rng.choice(["", "", "-", "+"])


def text():
    return "".join(rng.choice(TEXT) for _ in range(rng.randrange(4)))


def block(depth):
    kind = rng.randrange(8 if depth < 3 else 4)
    if kind == 0:
        return "{{" + left()[:1].replace("+", "") + " x " + right().replace("+", "") + "}}"
    if kind == 1:
        return "{#" + left().replace("+", "") + " note " + right().replace("+", "") + "#}"
    if kind == 2:
        return "{%" + left() + " set y = 1 " + right() + "%}"
    if kind == 3:
        # Jinja2 has no "+" before the closing of an opening raw tag.
        return "{%" + left() + " raw " + right().replace("+", "") + "%}" + text() + "{{ raw }}" + "{%" + left() + " endraw " + right() + "%}"
    if kind in (4, 5):
        cond = rng.choice(["t", "f", "x"])
        body = template(depth + 1)
        other = ("{%" + left() + " else " + right() + "%}" + template(depth + 1)) if rng.random() < 0.5 else ""
        return "{%" + left() + " if " + cond + " " + right() + "%}" + body + other + "{%" + left() + " endif " + right() + "%}"
    items = rng.choice(["l", "e"])
    body = template(depth + 1)
    return "{%" + left() + " for i in " + items + " " + right() + "%}" + body + "{{ i }}" + "{%" + left() + " endfor " + right() + "%}"


def template(depth=0):
    parts = []
    for _ in range(rng.randrange(1, 5)):
        parts.append(text())
        parts.append(block(depth))
    parts.append(text())
    return "".join(parts)


def mutate(source):
    if not source:
        return source
    pieces = ["{", "}", "%", "#", "-", "+", "{{", "}}", "{%", "%}", "'", '"', "(", ")", "[", "|", "if", "end", "\\"]
    i = rng.randrange(len(source))
    choice = rng.randrange(3)
    if choice == 0:
        return source[:i] + source[i + 1:]
    if choice == 1:
        return source[:i] + rng.choice(pieces) + source[i:]
    return source[:i] + rng.choice(pieces) + source[i + 1:]


def main():
    probe = sys.argv[1]
    env = environment()
    templates = [template() for _ in range(3000)]
    mutated = [mutate(mutate(t)) for t in templates[:2000]]
    requests = [{"template": t, "context": CONTEXT} for t in templates + mutated]
    answer = subprocess.run([probe, "--many"], input="\n".join(json.dumps(r) for r in requests) + "\n",
                            capture_output=True, text=True)
    got = answer.stdout.split("\n")[:-1]
    if answer.returncode != 0 or len(got) != len(requests):
        print(f"probe failed (status {answer.returncode}) after {len(got)} of {len(requests)} templates")
        if len(got) < len(requests):
            print("on template:", json.dumps(requests[len(got)]["template"]))
        print("0 passed, 1 failed")
        return 1
    failures = []
    for i, (source, line) in enumerate(zip(templates + mutated, got)):
        ours = json.loads(line)
        try:
            compiled = env.from_string(source)
        except Exception:
            if i < len(templates):
                failures.append(f"Jinja2 did not compile generated template {source!r}")
            continue
        want = expected(compiled, dict(CONTEXT))
        if want.startswith("error: ") and (ours.startswith("error: ") or ours.startswith("compile error: ")):
            continue
        if ours != want:
            failures.append(f"{source!r}\n  jinja2: {want!r}\n  ours:   {ours!r}")
    for failure in failures[:25]:
        print(failure)
    print(f"{len(requests) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
