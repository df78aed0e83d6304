#!/usr/bin/env python3
"""Mask bits of the hunt's EBNF grammars checked against lark.

schema_hunt_bench with HUNT_KIND=ebnf and HUNT_BITS=dir writes, per grammar, dir/SEED.json:
a first line with the grammar as JSON tuples (the shapes of tests/ebnf_oracle.py, a class
body written as in Python's re), then one line per sampled fill: the text before it (hex),
tokens with their mask bits (hex, 0/1) and the stop bit. A token's bit must be 1 exactly
when text + token is the start of some text of the grammar; the stop bit exactly when the
text is one. Starts are decided by lark's Earley parser on a grammar of the starts, built
here from the tuples: P(x) is every start of a text of x. A text that ends inside a UTF-8
character is skipped (counted); one that is no UTF-8 must be refused. A grammar whose lark
parses do not finish within LARK_SECONDS is skipped and reported, so the oracle ends.
Usage: ebnf_mask_oracle.py DIR [SEED...]
"""
import json
import os
import signal
import sys

import lark

LARK_SECONDS = 60


# Not an Exception: lark wraps the exceptions raised while it builds a grammar into its own, and
# the alarm can fire there on a loaded machine.
class TooSlow(BaseException):
    pass




# Helper rules of counted repetitions: (lark text of the part, n) -> name of a rule taking
# it 0..n times, written as a chain of rules (lark's own `~ m..n` and nested optionals build
# slowly or overflow its recursion for counts of a hundred).
CHAINS = {}
CHAIN_RULES = []


def alternatives(parts):
    """A rule choosing among the expansions, without repeats (lark refuses those). A rule of
    its own: lark multiplies out a choice inside a sequence, and choices in a row would
    multiply its expansions."""
    parts = list(dict.fromkeys(parts))
    if len(parts) == 1:
        return parts[0]
    key = (" | ".join(parts), "|")
    if key not in CHAINS:
        name = "c%d" % len(CHAIN_RULES)
        CHAINS[key] = name
        CHAIN_RULES.append("%s: %s" % (name, key[0]))
    return CHAINS[key]


def optional(inner):
    """A rule that takes `inner` or nothing: lark writes `x?` in a sequence as two expansions
    of the sequence, so a few of them in a row multiply its rules."""
    key = (inner, "?")
    if key not in CHAINS:
        name = "c%d" % len(CHAIN_RULES)
        CHAINS[key] = name
        CHAIN_RULES.append("%s: %s |" % (name, inner))
    return CHAINS[key]


def up_to(inner, n):
    """A rule that takes `inner` 0..n times (n >= 1)."""
    key = (inner, n)
    if key not in CHAINS:
        name = "c%d" % len(CHAIN_RULES)
        CHAINS[key] = name
        CHAIN_RULES.append(None)
        body = inner + (" " + up_to(inner, n - 1) if n > 1 else "")
        CHAIN_RULES[int(name[1:])] = "%s: %s |" % (name, body)
    return CHAINS[key]


def lark_expr(e):
    """lark text of e (as tests/ebnf_oracle.py writes it, with counted repetitions as chains
    of rules)."""
    k = e[0]
    if k == "str":
        return json.dumps(e[1])
    if k == "class":
        return "/[" + ("^" if e[2] else "") + e[1] + "]/s"
    if k == "ref":
        return "r%d" % e[1]
    if k == "seq":
        return "(" + " ".join(lark_expr(x) for x in e[1]) + ")"
    if k == "choice":
        return alternatives([lark_expr(x) for x in e[1]])
    if k == "rep":
        inner, lo, hi = "(" + lark_expr(e[1]) + ")", e[2], e[3]
        parts = [inner] * lo
        if hi is None:
            parts.append(inner + "*")
        elif hi > lo:
            parts.append(up_to(inner, hi - lo))
        return "(" + " ".join(parts) + ")" if parts else "()"
    raise ValueError(k)


def starts(e):
    """lark text of every start (prefix) of a text of e, the empty one included."""
    k = e[0]
    if k == "str":
        return optional(alternatives([json.dumps(e[1][:n]) for n in range(1, len(e[1]) + 1)]))
    if k == "class":
        return optional(lark_expr(e))
    if k == "ref":
        return "p%d" % e[1]
    if k == "seq":
        items = e[1]
        return alternatives([" ".join(["(" + lark_expr(x) + ")" for x in items[:i]] + [starts(items[i])])
                             for i in range(len(items))])
    if k == "choice":
        return alternatives([starts(x) for x in e[1]])
    if k == "rep":
        inner, hi = e[1], e[3]
        if hi == 0:
            return "()"  # only the empty text
        before = "(" + lark_expr(inner) + ")*" if hi is None else lark_expr(["rep", inner, 0, hi - 1])
        return "(" + before + " " + starts(inner) + ")"
    raise ValueError(k)


def lark_grammar(rules):
    CHAINS.clear()
    CHAIN_RULES.clear()
    lines = ["start: r0", "pstart: p0"]
    for i, r in enumerate(rules):
        lines.append("r%d: %s" % (i, lark_expr(r)))
        lines.append("p%d: %s" % (i, starts(r)))
    return "\n".join(lines + CHAIN_RULES)


def check(path):
    """(bits checked, skipped partial characters, mismatches, skipped grammar)"""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    head = json.loads(lines[0])
    rules = head["ast"]
    text = lark_grammar(rules).replace("()", "")  # an empty expansion in lark is written as nothing

    def stop(signum, frame):
        raise TooSlow()

    previous = signal.signal(signal.SIGALRM, stop)
    signal.alarm(LARK_SECONDS)
    checked = partial = bad = 0
    try:
        whole = lark.Lark(text, parser="earley", lexer="dynamic", ambiguity="forest", start="start")
        prefix = lark.Lark(text, parser="earley", lexer="dynamic", ambiguity="forest", start="pstart")

        def accepts(parser, s):
            try:
                parser.parse(s)
                return True
            except lark.exceptions.LarkError:
                return False

        for line in lines[1:]:
            fill = json.loads(line)
            before = bytes.fromhex(fill["prefix"])
            for tok, bit in fill["bits"]:
                data = before + bytes.fromhex(tok)
                try:
                    s = data.decode("utf-8")
                except UnicodeDecodeError as err:
                    if err.reason == "unexpected end of data":
                        partial += 1
                        continue
                    want = False
                else:
                    want = accepts(prefix, s)
                checked += 1
                if want != bool(bit):
                    bad += 1
                    print("seed %s: %r + %r: lark %s, mask %s" % (head["seed"], before, bytes.fromhex(tok), want, bit))
            if fill["end"] >= 0:
                try:
                    s = before.decode("utf-8")
                except UnicodeDecodeError:
                    continue
                want = accepts(whole, s)
                checked += 1
                if want != bool(fill["end"]):
                    bad += 1
                    print("seed %s: stop after %r: lark %s, mask %s" % (head["seed"], before, want, fill["end"]))
        return checked, partial, bad, False
    except TooSlow:
        print("seed %s skipped: lark did not finish within %d s" % (head["seed"], LARK_SECONDS))
        return checked, partial, bad, True
    except (lark.exceptions.GrammarError, lark.exceptions.VisitError, RecursionError) as err:
        print("seed %s skipped: lark refuses the grammar (%s)" % (head["seed"], str(err).splitlines()[0][:200]))
        return checked, partial, bad, True
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def main():
    folder = sys.argv[1]
    seeds = sys.argv[2:] or sorted((n[:-5] for n in os.listdir(folder) if n.endswith(".json")), key=int)
    totals = [0, 0, 0, 0]
    for seed in seeds:
        checked, partial, bad, skipped = check(os.path.join(folder, "%s.json" % seed))
        totals[0] += checked
        totals[1] += partial
        totals[2] += bad
        totals[3] += skipped
        if not skipped:
            print("seed %s: %d bits checked, %d mismatches" % (seed, checked, bad))
        sys.stdout.flush()
    print("%d grammars (%d skipped), %d bits checked, %d ending inside a character, %d mismatches" %
          (len(seeds), totals[3], totals[0], totals[1], totals[2]))
    sys.exit(1 if totals[2] else 0)


if __name__ == "__main__":
    main()
