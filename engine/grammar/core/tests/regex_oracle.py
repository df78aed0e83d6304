#!/usr/bin/env python3
"""Random regular expressions checked against Python's re.fullmatch (re.ASCII), and the
constructs the grammar refuses. Usage: regex_oracle.py PROBE [--count N] [--seed S]"""
import argparse
import json
import random
import re
import subprocess
import sys

ALPHABET = ["a", "b", "c", "1", "-", ".", " ", "é", "\n"]


def gen(rng, depth):
    r = rng.random()
    if depth > 3 or r < 0.3:
        return rng.choice(["a", "b", "c", "1", r"\.", r"\-", " ", "é", ".", r"\d", r"\w", r"\s",
                           r"\D", "[a-c]", "[^a1]", r"[\d.-]", r"[^\s]", r"\u00e9", r"\x61"])
    if r < 0.5:
        return "".join(gen(rng, depth + 1) for _ in range(rng.randint(2, 3)))
    if r < 0.65:
        return "(" + "|".join(gen(rng, depth + 1) for _ in range(rng.randint(2, 3))) + ")"
    if r < 0.75:
        return "(?:" + gen(rng, depth + 1) + ")"
    atom = "(?:" + gen(rng, depth + 1) + ")"
    q = rng.choice(["*", "+", "?", "{2}", "{1,3}", "{0,2}", "{2,}", "*?", "+?", "{,2}", "{,}"])
    return atom + q


REFUSED = [r"(a)\1", r"(?=a)a", r"(?!b)a", r"(?<=a)b", r"(?<!a)b", r"a\b", r"(?P<x>a)(?P=x)",
           r"a++", r"(?i)a", r"a^b", r"[a", r"(a", r"a)", r"*a", r"a{3,2}"]


# Repetitions of one character class side by side (read as one repetition of the summed
# counts), beside others that must stay apart.
JOINED = [r"a{2}a{0,3}", r"a{2}a{0,3}a", r"[a-c]{1,2}[a-c]*", r"x+x?x{2}", r"\d{2}\d", r'[^"\\]{0,3}[^"\\]{1,2}',
          r"[ab]{2}[ba]", r".{1,2}.{0,2}b", r"a{0}a{0,1}", r"é{1,2}é", r"[^a]{1,2}[^a]{2}", r"\w\w{1,2}",
          r"(?:ab){2}(?:ab)", r"a*a+a?", r"[a-c]{2}[a-b]{1,2}", r"(a{1,2})a{2}", r"a{1,2}(?:a|b)a"]
JOINED_ALPHABET = ["a", "b", "c", "x", "1", "é", '"', "\\", " ", "\n"]
# One class written several ways, for random runs of repetitions side by side.
SPELLINGS = [["a", "[a]", r"\x61", "[aa]", "(?:a)"], ["[a-c]", "[abc]", "[cba]", "[a-bc]", "[c-ca-b]"],
             [r"\d", "[0-9]", "[0-45-9]"], [".", r"[^\n]"], ["é", r"\u00e9", "[é]"], ["[ab]", "[ba]", "(?:a|b)"]]
COUNTS = ["", "*", "+", "?", "{0}", "{0,0}", "{1}", "{2}", "{0,2}", "{1,3}", "{2,}", "*?", "+?", "??", "{1,2}?"]


def gen_joined(rng):
    """Repetitions of one class side by side, now and then inside a capture or beside another class."""
    spellings = rng.choice(SPELLINGS)
    items = []
    for _ in range(rng.randint(2, 4)):
        atom = rng.choice(spellings) if rng.random() < 0.85 else rng.choice(rng.choice(SPELLINGS))
        item = atom + rng.choice(COUNTS)
        items.append("(" + item + ")" if rng.random() < 0.15 else item)
    pattern = "".join(items)
    if rng.random() < 0.2:
        pattern += "|" + gen_joined(rng)
    return pattern


# Repetitions side by side whose characters overlap (one class inside the other, or in
# part), so that a text splits between them in many ways; now and then a repeated group.
OVERLAPPING = [r"[a-z]{2,4}[^\"\\]{0,3}", r"[^b]{0,3}[a-c]{1,2}", r"a{1,3}[ab]{0,2}b", r".{0,2}\d{1,2}.?",
               r"[a-c]{2,6}(?:ab|c|[xy]1)+", r"\w{0,2}a{2}\w*", r"(?:[ab]{1,2}){1,3}b{0,2}", r"[^a]{1,3}[^1]{0,2}"]
OVERLAP_ATOMS = ["a", "[ab]", "[a-c]", "[^b]", ".", r"\w", r"\d", "[^a1]", r'[^"\\]', "(?:ab|a)", "(?:a|1)b"]
OVERLAP_COUNTS = ["{0,3}", "{1,4}", "{2,5}", "{2}", "*", "+", "?", "{1,2}"]
OVERLAP_ALPHABET = ["a", "b", "c", "1", "x", '"', "\\", " ", "é"]


def gen_overlapping(rng):
    return "".join(rng.choice(OVERLAP_ATOMS) + rng.choice(OVERLAP_COUNTS) for _ in range(rng.randint(2, 4)))


# A long counted class before a structured rest (now and then a fixed head before both):
# the count in the class meets every state of the rest. Texts: fillers of the class's
# characters whose lengths sit around its bounds, before pieces of the rest, whole or cut
# or with a character changed.
LONG_CLASSES = [r'[^"\\]', ".", "[^x]", "[a-z0-9-]", r"\w", r"[^\s]", "[a-f]"]
LONG_RESTS = [("s[0-9a-f]{3}-[0-9a-f]{2}", ["sab1-9f", "s000-00"]),
              (r's[0-9a-f]{3}-[0-9a-f]{2}[^"\\]{0,3}', ["sab1-9f", "s0a0-00zz-"]),
              ("(ab|cd|[xy]z)+[0-9a-f]{2}", ["abxz0f", "cdab12", "yzc1"]),
              ("it(ab|cd|[xy]z)+vx", ["itabvx", "itcdxzvx"]),
              ("[0-9a-f]{4}-[0-9a-f]{2}", ["dead-be", "0000-11"]),
              ("nor[a-z]{2,5}", ["norab", "norabcde", "nora"]),
              (r"(\d{2}-){0,3}\d{2}", ["12", "12-34-56", "1-2"]),
              ("(?:a|1)b{1,3}", ["ab", "1bbb", "abbbb"])]
LONG_HEADS = ["", "", "q", "(?:zz|z1)"]
LONG_FILLER = ["a", "s", "b", "x", "z", "1", "f", "-", '"', "\\", " ", "é", "\n"]


def gen_long_tail(rng):
    """A pattern of the family and its texts."""
    cls = rng.choice(LONG_CLASSES)
    hi = rng.randint(32, 45)
    lo = rng.choice([0, 0, 1, rng.randint(2, hi)])
    rest, pieces = rng.choice(LONG_RESTS)
    head = rng.choice(LONG_HEADS)
    pattern = "%s%s{%d,%d}%s" % (head, cls, lo, hi, rest)
    heads = ["", "q", "zz", "z1"] if head else [""]
    strings = set()
    for _ in range(150):
        n = rng.choice([0, lo, max(lo - 1, 0), hi, hi + 1, hi - 1, rng.randint(0, hi + 2)])
        filler = "".join(rng.choice(LONG_FILLER) for _ in range(n))
        if rng.random() < 0.5:
            filler = rng.choice(["a", "s", "1"]) * n
        piece = rng.choice(pieces)
        edit = rng.random()
        if edit < 0.2:
            piece = piece[:rng.randint(0, len(piece))]
        elif edit < 0.35:
            at = rng.randrange(len(piece))
            piece = piece[:at] + rng.choice(LONG_FILLER) + piece[at + 1:]
        strings.add(rng.choice(heads) + filler + piece)
    strings = sorted(strings)
    compiled = re.compile(pattern, re.ASCII)
    return (pattern, strings, [compiled.fullmatch(s) is not None for s in strings])


def case_with_runs(rng, pattern, alphabet, longest, draws):
    """A pattern with runs of each character and random strings, up to `longest` long."""
    compiled = re.compile(pattern, re.ASCII)
    strings = {c * n for c in alphabet for n in range(longest + 1)}
    for _ in range(draws):
        strings.add("".join(rng.choice(alphabet) for _ in range(rng.randint(0, longest))))
    strings = sorted(strings)
    return (pattern, strings, [compiled.fullmatch(s) is not None for s in strings])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probe")
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1214)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    cases = []
    for _ in range(args.count):
        pattern = gen(rng, 0)
        if rng.random() < 0.1:
            pattern = "^" + pattern + "$"
        compiled = re.compile(pattern, re.ASCII)
        strings = set()
        for _ in range(40):
            strings.add("".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 5))))
        strings = sorted(strings)
        cases.append((pattern, strings, [compiled.fullmatch(s) is not None for s in strings]))
    generated = [gen_joined(rng) for _ in range(args.count // 3)]
    generated = ["^(?:" + p + ")$" if rng.random() < 0.2 else p for p in generated]
    for pattern in JOINED + generated:
        cases.append(case_with_runs(rng, pattern, JOINED_ALPHABET, 8, 80))
    for pattern in OVERLAPPING + [gen_overlapping(rng) for _ in range(args.count // 3)]:
        cases.append(case_with_runs(rng, pattern, OVERLAP_ALPHABET, 12, 120))
    cases += [gen_long_tail(rng) for _ in range(max(args.count // 6, 1))]
    request = "".join(json.dumps({"regex": p, "strings": s}) + "\n" for p, s, _ in cases)
    request += "".join(json.dumps({"regex": p, "strings": []}) + "\n" for p in REFUSED)
    out = subprocess.run([args.probe], input=request, capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    failures = 0
    matched = 0
    for (pattern, strings, expected), line in zip(cases, lines):
        got = json.loads(line)
        if "error" in got:
            failures += 1
            print("refused %r: %s" % (pattern, got["error"]))
            continue
        for s, want, have in zip(strings, expected, got["accepted"]):
            matched += want
            if want != have:
                failures += 1
                print("mismatch: %r on %r: re %s, grammar %s" % (pattern, s, want, have))
    for pattern, line in zip(REFUSED, lines[len(cases):]):
        if "error" not in json.loads(line):
            failures += 1
            print("not refused: %r" % pattern)
    print("%d patterns, %d matches, %d refusals checked, %d failures" % (len(cases), matched, len(REFUSED), failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
