#!/usr/bin/env python3
"""Masks of regular expressions that open with a long counted class, checked bit by bit.

Each pattern is a class repeated up to 32..300 times before a structured rest (classes that
overlap the lead's, counted parts, choices, `([a-c]+x)+` tails), with characters of one to
four bytes. The vocabulary holds pieces of texts the pattern matches, runs past the count,
and tokens that split UTF-8 characters; prefixes stop anywhere in such texts (inside
characters too) and near the lead's maximum, in no set order. Each mask bit must equal two
independent answers: whether the matcher takes the token after the prefix, and whether
prefix + token can still be completed, decided here by a simulation over code points of an
automaton built from the pattern's own tree (a character split by the text's end stands for every
character whose UTF-8 form starts so). Stop bits: whether the prefix matches whole.
Entries are built both by the compile and by the fills alone. Besides the random patterns,
a fixed table of identifier shapes (a character of one class, then a counted repetition of
another, with characters of several bytes).
Usage: regex_mask_oracle.py PROBE [--count N] [--seed S]"""
import argparse
import json
import random
import re
import subprocess
import sys

TOP = 0x10FFFF
# Trees: ("lit", ch) ("cls", ranges, text) ("seq", [..]) ("alt", [..]) ("rep", tree, min, max|None)
CLASSES = [([(0x61, 0x63)], "[a-c]"), ([(0x30, 0x39), (0x61, 0x66)], "[0-9a-f]"),
           ([(0, 0x21), (0x23, 0x5b), (0x5d, TOP)], '[^"\\\\]'), ([(0x61, 0x7a)], "[a-z]"),
           ([(0, 0x77), (0x79, TOP)], "[^x]"), ([(0x61, 0x61), (0xe9, 0xe9), (0x1f600, 0x1f600)], "[a\u00e9\U0001F600]"),
           ([(0x80, TOP)], "[^\\x00-\\x7f]"), ([(0x30, 0x39)], "[0-9]"), ([(0, 0x60), (0x7b, TOP)], "[^a-z]"),
           ([(0x2d, 0x2e), (0x40, 0x40)], "[-.@]")]


def cls(rng):
    ranges, text = rng.choice(CLASSES)
    return ("cls", ranges, text)


def atom(rng, depth):
    k = rng.random()
    if k < 0.35:
        return ("lit", rng.choice("abcxy-@.0\u00e9\u4e2d\U0001F600"))
    if k < 0.75 or depth > 1:
        return cls(rng)
    return ("alt", [seq(rng, depth + 1, rng.randint(1, 3)) for _ in range(rng.randint(1, 3))])


def counted(rng, tree):
    k = rng.random()
    if k < 0.4:
        return tree
    if k < 0.55:
        return ("rep", tree, 0, None)
    if k < 0.7:
        return ("rep", tree, 1, None)
    if k < 0.8:
        return ("rep", tree, 0, 1)
    m = rng.randint(0, 3)
    return ("rep", tree, m, m + rng.randint(0, 5))


def seq(rng, depth, n):
    return ("seq", [counted(rng, atom(rng, depth)) for _ in range(n)])


def pattern_tree(rng):
    most = rng.choice([32, 33, 40, 64, 200, 300])
    lead = ("rep", cls(rng), rng.choice([0, 0, 1, 5, most - 3]), most)
    rest = seq(rng, 0, rng.randint(1, 4))[1]
    if rng.random() < 0.3:
        rest.append(("rep", ("seq", [("rep", cls(rng), 1, None), ("lit", "x")]), 1, None))
    return ("seq", [lead] + rest)


def render(t):
    if t[0] == "lit":
        return re.escape(t[1])
    if t[0] == "cls":
        return t[2]
    if t[0] == "seq":
        return "".join(render(c) for c in t[1])
    if t[0] == "alt":
        return "(" + "|".join(render(c) for c in t[1]) + ")"
    body = render(t[1])
    if t[1][0] == "seq" and len(t[1][1]) != 1:
        body = "(" + body + ")"
    lo, hi = t[2], t[3]
    if hi is None:
        return body + ("*" if lo == 0 else "+" if lo == 1 else "{%d,}" % lo)
    if (lo, hi) == (0, 1):
        return body + "?"
    return body + ("{%d}" % lo if lo == hi else "{%d,%d}" % (lo, hi))


class Automaton:
    """A nondeterministic automaton over code points, states joined by empty moves."""

    def __init__(self, tree):
        self.empty, self.moves = [], []
        self.start, self.end = self.state(), self.state()
        self.build(tree, self.start, self.end)

    def state(self):
        self.empty.append([])
        self.moves.append([])
        return len(self.empty) - 1

    def build(self, t, a, b):
        if t[0] == "lit":
            self.moves[a].append(([(ord(t[1]), ord(t[1]))], b))
        elif t[0] == "cls":
            self.moves[a].append((t[1], b))
        elif t[0] == "seq":
            for c in t[1]:
                nxt = self.state()
                self.build(c, a, nxt)
                a = nxt
            self.empty[a].append(b)
        elif t[0] == "alt":
            for c in t[1]:
                self.build(c, a, b)
        else:
            body, lo, hi = t[1], t[2], t[3]
            for _ in range(lo):
                nxt = self.state()
                self.build(body, a, nxt)
                a = nxt
            if hi is None:
                loop, back = self.state(), self.state()
                self.empty[a].append(loop)
                self.build(body, loop, back)
                self.empty[back].append(loop)
                self.empty[loop].append(b)
            else:
                for _ in range(hi - lo):
                    self.empty[a].append(b)
                    nxt = self.state()
                    self.build(body, a, nxt)
                    a = nxt
                self.empty[a].append(b)

    def closure(self, states):
        out, stack = set(states), list(states)
        while stack:
            for t in self.empty[stack.pop()]:
                if t not in out:
                    out.add(t)
                    stack.append(t)
        return out

    def step(self, states, lo, hi):
        """The states after any one character of lo..hi."""
        out = {t for s in states for ranges, t in self.moves[s] if any(a <= hi and lo <= b for a, b in ranges)}
        return self.closure(out)


def completions(head):
    """The code points whose UTF-8 form starts with `head` (1..3 bytes of a longer one)."""
    lead = head[0]
    if lead < 0xC2 or lead > 0xF4:
        return None
    size = 2 if lead < 0xE0 else 3 if lead < 0xF0 else 4
    if len(head) >= size:
        return None
    second = {0xE0: (0xA0, 0xBF), 0xED: (0x80, 0x9F), 0xF0: (0x90, 0xBF), 0xF4: (0x80, 0x8F)}.get(lead, (0x80, 0xBF))
    for i, c in enumerate(head[1:]):
        lo, hi = second if i == 0 else (0x80, 0xBF)
        if not lo <= c <= hi:
            return None
    first = list(head) if len(head) > 1 else [lead, second[0]]
    last = list(head) if len(head) > 1 else [lead, second[1]]
    lo = ord(bytes(first + [0x80] * (size - len(first))).decode("utf-8"))
    hi = ord(bytes(last + [0xBF] * (size - len(last))).decode("utf-8"))
    return lo, hi


def viable(auto, data):
    """(whether `data` starts a match, whether it is one)."""
    cut = len(data)
    for k in range(1, 4):
        if len(data) >= k and data[-k] >= 0xC0:
            if (2 if data[-k] < 0xE0 else 3 if data[-k] < 0xF0 else 4) > k:
                cut = len(data) - k
            break
    try:
        text = data[:cut].decode("utf-8")
    except UnicodeDecodeError:
        return False, False
    states = auto.closure({auto.start})
    for ch in text:
        states = auto.step(states, ord(ch), ord(ch))
        if not states:
            return False, False
    if cut < len(data):
        span = completions(data[cut:])
        return span is not None and bool(auto.step(states, *span)), False
    return True, auto.end in states


def sample(t, rng):
    if t[0] == "lit":
        return t[1]
    if t[0] == "cls":
        lo, hi = rng.choice(t[1])
        hi = min(hi, lo + 300)
        c = rng.randint(lo, hi)
        return chr(c) if c != 0 and not 0xD800 <= c <= 0xDFFF else chr(max(lo, 0x61) if lo <= 0x61 <= hi else hi)
    if t[0] == "seq":
        return "".join(sample(c, rng) for c in t[1])
    if t[0] == "alt":
        return sample(rng.choice(t[1]), rng)
    lo, hi = t[2], t[3]
    n = hi if hi is not None and rng.random() < 0.3 else rng.randint(lo, hi if hi is not None else lo + 4)
    return "".join(sample(t[1], rng) for _ in range(n))


def case(rng):
    tree = pattern_tree(rng)
    pattern = render(tree)
    texts = [sample(tree, rng).encode() for _ in range(6)]
    for t in texts:
        assert re.fullmatch(pattern, t.decode(), re.S), (pattern, t)
    vocab = set()
    for t in texts:
        for _ in range(25):
            i = rng.randrange(len(t) + 1)
            vocab.add(t[i:i + rng.randint(1, 6)])
    vocab.update(c.encode() for c in "abcxy-@.0\"\\\n\u00e9\U0001F600\u4e2d")
    vocab.update([b"\xf0\x9f", b"\x98\x80", b"\xc3", b"\xa9", b"\xe4\xb8", b"aa" * 8, b"a" * 33, b"ab\xc3"])
    vocab = [b"</s>"] + sorted(v for v in vocab if v and v != b"</s>")
    prefixes = set()
    for t in texts:
        prefixes.update(t[:rng.randrange(len(t) + 1)] for _ in range(5))
        prefixes.add(t)
    lead = tree[1][0]
    for d in (-5, -3, -2, -1, 0, 1):
        prefixes.add((sample(lead[1], rng) * max(0, lead[3] + d)).encode())
    # In no set order: the fills share what a count near the lead's maximum reads with the
    # counts met after it, nearer or further.
    prefixes = sorted(prefixes)
    rng.shuffle(prefixes)
    request = {"regex": pattern, "vocab": [v.hex() for v in vocab], "prefixes": [p.hex() for p in prefixes],
               "hex": True, "slice": rng.choice([0, 0, 1000])}
    return request, Automaton(tree), vocab, prefixes


# A character of one class before a counted repetition of another (an identifier, a URI's
# scheme) with characters of two to four bytes: tokens hold the first character and runs of
# the repetition up to one past its maximum, ending whole, before the next byte, or inside a
# character of the repetition's class or of another one.
IDENTIFIER_CLASSES = [([(0x61, 0x62), (0xe9, 0xe9)], "[ab\u00e9]"),
                      ([(0x61, 0x7a), (0xe0, 0xff)], "[a-z\u00e0-\u00ff]"),
                      ([(0x30, 0x39), (0xe9, 0xe9), (0x4e2d, 0x4e2d), (0x1f600, 0x1f600)],
                       "[0-9\u00e9\u4e2d\U0001F600]"),
                      ([(0x80, TOP)], "[^\\x00-\\x7f]")]
IDENTIFIER_SHAPES = [(0, 2, 0, 3, "x"), (1, 2, 0, 2, ":"), (0, 3, 1, 4, "-"), (2, 3, 0, 1, "x"), (1, 0, 0, 5, ":"),
                     (3, 2, 0, 2, "x"), (0, 2, 0, None, "x"), (1, 3, 2, 3, ":")]


def identifier_cases():
    out = []
    for lead in ("", "@"):
        for first, then, lo, hi, end in IDENTIFIER_SHAPES:
            f, t = IDENTIFIER_CLASSES[first], IDENTIFIER_CLASSES[then]
            body = [("cls", f[0], f[1]), ("rep", ("cls", t[0], t[1]), lo, hi), ("lit", end)]
            tree = ("seq", ([("lit", lead)] if lead else []) + body)
            firsts = [c for c in "a\u00e9\u00ff" if any(a <= ord(c) <= b for a, b in f[0])]
            runs = [c for c in "0a\u00e9\u4e2d\U0001F600" if any(a <= ord(c) <= b for a, b in t[0])]
            vocab = {b"a", b"@", end.encode(), b"\xc3", b"\xe4\xb8", b"\xf0\x9f\x98"}
            for c in firsts:
                vocab.add(c.encode()[:1])
                for k in range((hi if hi is not None else 4) + 2):
                    for r in runs:
                        whole = (c + r * k).encode()
                        # \xd0 begins a U+04xx character: only the non-ASCII class has those.
                        vocab.update([whole, whole + end.encode(), whole + b"\xd0"])
                        for cut in range(1, len(r.encode())):
                            vocab.add(whole + r.encode()[:cut])
                        for other in runs:
                            mixed = (c + r * max(k - 1, 0) + other).encode()
                            vocab.add(mixed)
                            vocab.update(mixed + o.encode()[:cut] for o in runs for cut in range(1, len(o.encode())))
            vocab = [b"</s>"] + sorted(v for v in vocab if v and v != b"</s>")
            sample_text = (lead + firsts[0] + runs[-1] * (hi if hi is not None else 3) + end).encode()
            prefixes = sorted({lead.encode(), sample_text[:len(lead.encode()) + len(firsts[0].encode())]})
            pattern = render(tree)
            for slice_ms in (0, 1000):
                request = {"regex": pattern, "vocab": [v.hex() for v in vocab], "prefixes": [p.hex() for p in prefixes],
                           "hex": True, "slice": slice_ms}
                out.append((request, Automaton(tree), vocab, prefixes))
    return out


# A long counted class before a rest, with tokens in families that share prefixes: runs of
# the class (characters of one to four bytes) of every length up to one past the maximum,
# each also followed by a byte the class refuses, a character split at its end, and the
# rest's first characters; and a run that stops inside a prefix it shares with longer
# tokens. The runs of the whole vocabulary are read along those shared prefixes, and the
# counts near the maximum tell tokens apart by their runs' lengths: prefixes stand at every
# distance 0..6 from the maximum, in no set order.
SHARED_RUN_CLASSES = [([(0, 0x21), (0x23, 0x5b), (0x5d, TOP)], '[^"\\\\]', "a\u00e9\u4e2d\U0001F600 "),
                      ([(0x61, 0x7a), (0xe0, 0xff)], "[a-z\u00e0-\u00ff]", "a\u00e9z"),
                      ([(0x80, TOP)], "[^\\x00-\\x7f]", "\u00e9\u4e2d\U0001F600")]
SHARED_RUN_RESTS = [[("rep", ("cls", [(0x61, 0x7a)], "[a-z]"), 2, 4), ("lit", "x")],
                    [("rep", ("alt", [("seq", [("lit", "a"), ("lit", "b")]), ("lit", "c")]), 1, None)],
                    [("lit", '"')]]


def shared_run_cases(rng):
    out = []
    for ranges, text, chars in SHARED_RUN_CLASSES:
        for most in (9, 40):
            for rest in SHARED_RUN_RESTS:
                tree = ("seq", [("rep", ("cls", ranges, text), 0, most)] + rest)
                vocab = {b"x", b"ab", b"c", b'"', b"\\", b"\xc3", b"\xe4\xb8", b"\xf0\x9f\x98"}
                for k in range(1, min(most, 12) + 2):
                    for c in chars:
                        run = (c * k).encode()
                        mixed = "".join(rng.choice(chars) for _ in range(k)).encode()
                        for r in (run, mixed):
                            vocab.update([r, r + b"x", r + b"ab", r + b"c", r + b'"', r + b'"x', r + b"\\",
                                          r + b"\xd0", r + b"ax", r + b"abx"])
                            vocab.update(r + o.encode()[:cut] for o in chars for cut in range(1, len(o.encode())))
                # A run that stops inside the prefix it shares with the tokens after it.
                for c in chars:
                    for stop in (b'"', b"\\", b"\x00", b"x"):
                        head = c.encode() + stop
                        vocab.update([head, head + c.encode(), head + c.encode() * 3, head + b"ab"])
                vocab = [b"</s>"] + sorted(v for v in vocab if v and v != b"</s>")
                prefixes = set()
                for d in range(7):
                    for c in chars:
                        prefixes.add((c * max(0, most - d)).encode())
                    prefixes.add("".join(rng.choice(chars) for _ in range(max(0, most - d))).encode())
                prefixes = sorted(prefixes)
                rng.shuffle(prefixes)
                pattern = render(tree)
                # Fills alone build every entry here (the random cases above also compile ahead).
                for slice_ms in (0,):
                    request = {"regex": pattern, "vocab": [v.hex() for v in vocab], "prefixes": [p.hex() for p in prefixes],
                               "hex": True, "slice": slice_ms}
                    out.append((request, Automaton(tree), vocab, prefixes))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probe")
    ap.add_argument("--count", type=int, default=30)
    ap.add_argument("--seed", type=int, default=32)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    cases = [case(rng) for _ in range(args.count)] + identifier_cases() + shared_run_cases(random.Random(args.seed))
    run = subprocess.run([args.probe], input="".join(json.dumps(c[0]) + "\n" for c in cases), capture_output=True,
                         text=True, check=True)
    answers = run.stdout.splitlines()
    if len(answers) != len(cases):
        sys.exit(f"probe answered {len(answers)} of {len(cases)} requests: {run.stderr[-500:]}")
    failures, checked = [], 0
    for (request, auto, vocab, prefixes), answer in zip(cases, answers):
        out = json.loads(answer)
        pattern = request["regex"]
        if "error" in out:
            failures.append(f"{pattern}: refused: {out['error']}")
            continue
        for prefix, mask, taken in zip(prefixes, out["masks"], out["parsed"]):
            starts, _ = viable(auto, prefix)
            if mask is None or not starts:
                if (mask is None) == starts:
                    failures.append(f"{pattern}: prefix {prefix!r}: taken {mask is not None}, by hand {starts}")
                continue
            for i, tok in enumerate(vocab):
                want = viable(auto, prefix)[1] if i == 0 else viable(auto, prefix + tok)[0]
                checked += 1
                if (mask[i] == "1") != want or mask[i] != taken[i]:
                    failures.append(f"{pattern}: after {prefix[-40:]!r} ({len(prefix)} bytes), token {tok!r}: "
                                    f"mask {mask[i]}, taken {taken[i]}, by hand {int(want)}")
    for f in failures[:30]:
        print(f)
    print(f"{len(cases)} patterns, {checked} bits, {len(failures)} failures")
    sys.exit(1 if failures or checked == 0 else 0)


if __name__ == "__main__":
    main()
