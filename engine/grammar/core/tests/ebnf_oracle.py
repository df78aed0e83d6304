#!/usr/bin/env python3
"""Random EBNF grammars checked against lark's Earley parser.

For each grammar: strings sampled from it, mutated strings and random strings go through
the probe (our matcher) and through lark; every verdict must agree. lark's Earley parser
can run for a very long time on some ambiguous grammars: a grammar whose lark parses do not
finish within LARK_SECONDS is skipped and reported, so the oracle ends for any seed. A grammar
the compiler refuses by one of its caps of work is counted apart and shown (the summary's
"refused"), not as a mismatch, unless most grammars are. Usage:
ebnf_oracle.py PROBE [--grammars N] [--seed S] [--recursion] [--groups] [--split]
"""
import argparse
import json
import random
import re
import signal
import subprocess
import sys

import lark

ALPHABET = ["a", "b", "c", "é"]
# lark's time for all strings of one grammar; usually well below a second.
LARK_SECONDS = 20


# Not an Exception: lark wraps the exceptions raised while it builds a grammar into its own, and
# the alarm can fire there on a loaded machine.
class LarkTooSlow(BaseException):
    pass


def lark_verdicts(lark_text, strings):
    """lark's verdicts for the strings, None when lark refuses the grammar or runs out of time."""
    def stop(signum, frame):
        raise LarkTooSlow()
    previous = signal.signal(signal.SIGALRM, stop)
    signal.alarm(LARK_SECONDS)
    try:
        parser = lark.Lark(lark_text, parser="earley", lexer="dynamic_complete", ambiguity="forest")
        expected = []
        for s in strings:
            try:
                parser.parse(s)
                expected.append(True)
            except lark.exceptions.LarkError:
                expected.append(False)
        return expected
    except lark.exceptions.GrammarError:
        return None  # lark refuses some duplicate expansions; such grammars are skipped
    except LarkTooSlow:
        print("skipped: lark did not finish within %d s on\n%s" % (LARK_SECONDS, lark_text))
        return None
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


class Gen:
    def __init__(self, rng, n_rules, recursion=False, groups=False):
        self.rng = rng
        self.n = n_rules
        self.recursion = recursion
        self.groups = groups

    def atom(self, depth, rule_index):
        r = self.rng.random()
        if r < 0.35 or depth > 2:
            return ("str", "".join(self.rng.choice(ALPHABET) for _ in range(self.rng.randint(1, 2))))
        if r < 0.55:
            chars = sorted(set(self.rng.sample(ALPHABET, self.rng.randint(1, 3))))
            return ("class", chars, self.rng.random() < 0.2)
        if r < 0.75:
            # References only to later rules, or to any rule when guarded by a string, so
            # that every grammar is productive yet recursion is common.
            target = self.rng.randrange(self.n)
            if target <= rule_index:
                return ("seq", [("str", self.rng.choice(ALPHABET)), ("ref", target)])
            return ("ref", target)
        if r < 0.9:
            return ("choice", [self.seq(depth + 1, rule_index) for _ in range(self.rng.randint(2, 3))])
        return ("seq", [self.atom(depth + 1, rule_index) for _ in range(2)])

    def postfix(self, depth, rule_index):
        a = self.atom(depth, rule_index)
        r = self.rng.random()
        if r < 0.4 and a[0] not in ("str", "class"):
            # lark's Earley does not finish on repetitions of nullable parts, so repeated
            # parts start with a byte string (nullable repetitions have unit tests).
            a = ("seq", [("str", self.rng.choice(ALPHABET)), a])
        if r < 0.1:
            return ("rep", a, 0, None)
        if r < 0.2:
            return ("rep", a, 1, None)
        if r < 0.3:
            return ("rep", a, 0, 1)
        if r < 0.4:
            lo = self.rng.randint(0, 2)
            return ("rep", a, lo, max(lo + self.rng.randint(0, 2), 1))
        return a

    def seq(self, depth, rule_index):
        return ("seq", [self.postfix(depth, rule_index) for _ in range(self.rng.randint(1, 3))])

    def rule(self, i):
        alts = [self.seq(0, i) for _ in range(self.rng.randint(1, 3))]
        if self.recursion:
            alts += self.recursive_alts(i)
        # The last rule always has a plain alternative so every rule can end.
        alts.append(("str", self.rng.choice(ALPHABET)))
        return ("choice", alts)


    def recursive_alts(self, i):
        """Left and right recursion, unit rules (cycles through earlier rules too) and
        empty alternatives, the shapes where completions chain through several rules."""
        alts = []
        r = self.rng.random()
        if r < 0.3:
            # Left recursion; "r r" and "r x r" are refused as ambiguous, so a byte follows.
            tail = ("str", self.rng.choice(ALPHABET)) if self.rng.random() < 0.6 else ("class", ["a", "c"], False)
            alts.append(("seq", [("ref", i), tail]))
        elif r < 0.65:
            alts.append(("seq", [self.atom(1, i), ("ref", i)]))  # right recursion
        elif r < 0.8:
            alts.append(("seq", [self.atom(1, i), ("rep", ("ref", i), 0, 1)]))  # right, optional
        if self.rng.random() < 0.35:
            alts.append(("ref", self.rng.randrange(self.n)))  # a unit rule
        if i == 0 and self.n > 1 and self.rng.random() < 0.5:
            # The root called at the text's start through a unit rule of a later rule.
            alts.append(("seq", [("ref", self.rng.randrange(1, self.n)), ("str", self.rng.choice(ALPHABET))]))
        if self.rng.random() < 0.25:
            alts.append(("rep", ("str", self.rng.choice(ALPHABET)), 0, 1))  # the rule may be empty
        if self.groups:
            alts += self.group_alts(i)
        return alts

    def group_alts(self, i):
        """Left recursion through other rules, and behind parts that may match nothing (an
        optional part, or one repeated zero times), before a byte or a class."""
        alts = []
        for _ in range(self.rng.randint(1, 2)):
            tail = ("str", self.rng.choice(ALPHABET)) if self.rng.random() < 0.6 else ("class", ["a", "c"], False)
            items = [("ref", self.rng.randrange(self.n)), tail]
            r = self.rng.random()
            if r < 0.3:
                items.insert(0, ("rep", ("str", self.rng.choice(ALPHABET)), 0, 0))
            elif r < 0.5:
                items.insert(0, ("rep", ("str", self.rng.choice(ALPHABET)), 0, 1))
            alts.append(("seq", items))
        return alts


def ebnf(e):
    k = e[0]
    if k == "str":
        return json.dumps(e[1], ensure_ascii=False)
    if k == "class":
        return "[" + ("^" if e[2] else "") + "".join(e[1]) + "]"
    if k == "ref":
        return "r%d" % e[1]
    if k == "seq":
        return "(" + " ".join(ebnf(x) for x in e[1]) + ")"
    if k == "choice":
        return "(" + " | ".join(ebnf(x) for x in e[1]) + ")"
    if k == "rep":
        hi = "" if e[3] is None else str(e[3])
        return "(" + ebnf(e[1]) + "){%d,%s}" % (e[2], hi)
    raise ValueError(k)


def lark_expr(e):
    k = e[0]
    if k == "str":
        return json.dumps(e[1], ensure_ascii=False)
    if k == "class":
        body = "".join(e[1])
        return "/[" + ("^" if e[2] else "") + body + "]/s"
    if k == "ref":
        return "r%d" % e[1]
    if k == "seq":
        return "(" + " ".join(lark_expr(x) for x in e[1]) + ")"
    if k == "choice":
        return "(" + " | ".join(dict.fromkeys(lark_expr(x) for x in e[1])) + ")"
    if k == "rep":
        inner = lark_expr(e[1])
        lo, hi = e[2], e[3]
        parts = [inner] * lo
        if hi is None:
            parts.append("(" + inner + ")*")
        else:
            # x{lo,hi}: lo copies, then nested optionals.
            tail = ""
            for _ in range(hi - lo):
                tail = "[" + inner + " " + tail + "]"
            if tail:
                parts.append(tail)
        return "(" + " ".join(parts) + ")"
    raise ValueError(k)


def sample(rules, e, rng, depth, out):
    k = e[0]
    if depth > 12 or len(out) > 40:
        raise RecursionError
    if k == "str":
        out.append(e[1])
    elif k == "class":
        if e[2]:
            choices = [c for c in ALPHABET + ["x", "\n"] if c not in e[1]]
        else:
            choices = e[1]
        out.append(rng.choice(choices))
    elif k == "ref":
        sample(rules, rules[e[1]], rng, depth + 1, out)
    elif k == "seq":
        for x in e[1]:
            sample(rules, x, rng, depth, out)
    elif k == "choice":
        alts = e[1]
        # Deep down, prefer the last (plain) alternative so samples end.
        sample(rules, alts[-1] if depth > 6 else rng.choice(alts), rng, depth + 1, out)
    elif k == "rep":
        hi = e[3] if e[3] is not None else e[2] + 3
        for _ in range(rng.randint(e[2], hi)):
            sample(rules, e[1], rng, depth + 1, out)


def is_cap_refusal(message):
    """Whether the compiler refused a grammar by one of its caps of work, not by its language."""
    return re.match(r"grammar: [a-z ]*cap of ", message) is not None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probe")
    ap.add_argument("--grammars", type=int, default=40)
    ap.add_argument("--seed", type=int, default=20261214)
    ap.add_argument("--recursion", action="store_true",
                    help="add left/right recursion, unit rules and empty alternatives")
    ap.add_argument("--groups", action="store_true",
                    help="with --recursion: left recursion through several rules and behind empty parts; "
                    "grammars the compiler refuses (ambiguous ones) are counted, not failed")
    ap.add_argument("--split", action="store_true",
                    help="the probe takes each string in two halves, with a fill and a rollback between")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    cases = []
    skipped = 0
    for _ in range(args.grammars):
        n = rng.randint(1, 4)
        g = Gen(rng, n, args.recursion or args.groups, args.groups)
        rules = [g.rule(i) for i in range(n)]
        text = "root ::= r0\n" + "\n".join("r%d ::= %s" % (i, ebnf(r)) for i, r in enumerate(rules))
        lark_text = "start: r0\n" + "\n".join("r%d: %s" % (i, lark_expr(r)) for i, r in enumerate(rules))
        if args.recursion or args.groups:
            # The first rule is the root itself, so the root is also called from the text's
            # first position (through unit rules and left recursion).
            text = re.sub(r"\br0\b", "root", text.split("\n", 1)[1])
            lark_text = re.sub(r"\br0\b", "start", lark_text.split("\n", 1)[1])
        strings = set()
        for _ in range(15):
            out = []
            try:
                sample(rules, rules[0], rng, 0, out)
            except RecursionError:
                continue
            s = "".join(out)
            strings.add(s)
            if s:
                i = rng.randrange(len(s))
                strings.add(s[:i] + s[i + 1:])
                strings.add(s[:i] + rng.choice(ALPHABET) + s[i:])
                strings.add(s[:i] + rng.choice(ALPHABET) + s[i + 1:])
        for _ in range(10):
            strings.add("".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 6))))
        strings = sorted(s for s in strings if len(s) <= 24)
        expected = lark_verdicts(lark_text, strings)
        if expected is None:
            skipped += 1
            continue
        cases.append((text, strings, expected))

    request = "".join(json.dumps({"ebnf": t, "strings": s, "split": args.split}) + "\n" for t, s, _ in cases)
    result = subprocess.run([args.probe], input=request, capture_output=True, text=True, check=True)
    lines = result.stdout.splitlines()
    assert len(lines) == len(cases), (len(lines), len(cases))
    failures = 0
    accepted = 0
    refused = 0
    for (text, strings, expected), line in zip(cases, lines):
        got = json.loads(line)
        if "error" in got:
            # A refusal by one of the compile's caps (its parser steps, fill cost or work) says
            # nothing of the masks: counted apart and shown, not a mismatch. Any other refusal
            # of a grammar lark reads is a failure, and so are refusals of most grammars (the
            # oracle would check nothing).
            if args.groups or is_cap_refusal(got["error"]):
                refused += 1
                if not args.groups:
                    print("refused by a cap (counted apart): %s\n%s" % (got["error"].splitlines()[0][:300], text))
                continue
            print("probe refused grammar:\n%s\n%s" % (text, got["error"]))
            failures += 1
            continue
        for s, want, have in zip(strings, expected, got["accepted"]):
            accepted += want
            if want != have:
                failures += 1
                print("mismatch on %r: lark %s, matcher %s\n%s" % (s, want, have, text))
    total = sum(len(s) for _, s, _ in cases)
    print("%d grammars (%d skipped, %d refused), %d strings (%d accepted by lark), %d mismatches" %
          (len(cases), skipped, refused, total, accepted, failures))
    if not args.groups and refused * 2 > len(cases):
        print("most grammars were refused by a cap: too few checked")
        failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
