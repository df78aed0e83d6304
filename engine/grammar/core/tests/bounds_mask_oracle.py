#!/usr/bin/env python3
"""Masks near the length bounds of JSON strings and of free text, checked bit by bit.

Each mask bit after a prefix must equal two independent answers: whether the matcher takes
the token after the prefix, and whether prefix + token can still be completed, decided here
by hand. JSON strings (minLength/maxLength) are read with their escapes (\\uXXXX and the
short ones; a surrogate pair is one character, as Python's json decodes it, and a lone
surrogate is refused) and
multi-byte characters; free text counts characters by UTF-8 lead bytes and ends with its
closer, which it never holds. Prefixes stop at every distance from the bounds, inside
escapes and inside UTF-8 characters; vocabularies hold tokens that close the value, split
characters, and long runs that pass the maximum. Entries are built both by the compile and
by the fills alone.
Patterns of one repeated class between fixed parts with long length bounds, and patterns of
several unbounded parts (their automata written out here), are checked the same way
against the characters their escapes decode to, in every spelling a pattern's characters
take (\\u escapes beyond printable ASCII, surrogate pairs). A bounded string followed by
another member is checked with tokens that close it and run on into that member.
Usage: bounds_mask_oracle.py PROBE [--cases N] [--seed S] [--pattern-cases N]"""
import argparse
import codecs
import json
import re
import random
import subprocess
import sys

HEX = "0123456789abcdefABCDEF"


def string_viable(s, lo, hi, complete):
    """Whether s starts (complete: is) a JSON string of lo..hi decoded characters."""
    if not s or s[0] != '"':
        return False
    i, n = 1, 0
    fits = lambda extra: hi is None or n + extra <= hi
    while i < len(s):
        c = s[i]
        if c == '"':
            return i + 1 == len(s) and n >= lo and fits(0)
        if ord(c) < 0x20:
            return False
        if c == "\\":
            if i + 1 >= len(s):
                return not complete and fits(1)
            e = s[i + 1]
            if e in '"\\/bfnrt':
                i += 2
            elif e == "u":
                h = s[i + 2:i + 6]
                if not all(x in HEX for x in h):
                    return False
                if len(h) < 4:
                    return not complete and fits(1)
                v = int(h, 16)
                if 0xDC00 <= v <= 0xDFFF:
                    return False  # a low surrogate alone
                if 0xD800 <= v <= 0xDBFF:
                    # A high surrogate: a low one's escape must follow, the pair one character.
                    low = s[i + 6:i + 12]
                    shape = ["\\", "u", "dD", "cdefCDEF", HEX, HEX]
                    if any(ch not in allowed for ch, allowed in zip(low, shape)):
                        return False
                    if len(low) < 6:
                        return not complete and fits(1)
                    i += 6
                i += 6
            else:
                return False
        else:
            i += 1
        n += 1
        if not fits(0):
            return False
    return not complete and fits(0)


CLOSER = b"</p>"


def chars(b):
    return sum(1 for x in b if (x & 0xC0) != 0x80)


def free_viable(p, lo, hi, complete):
    """Whether p starts (complete: is) lo..hi characters without the closer, then the closer."""
    at = p.find(CLOSER)
    if at >= 0:
        return at + len(CLOSER) == len(p) and lo <= chars(p[:at]) <= hi
    if complete:
        return False
    if chars(p) <= hi:
        return True
    # Past the maximum only as the start of the closer.
    return any(p.endswith(CLOSER[:cut]) and lo <= chars(p[:-cut]) <= hi for cut in range(1, len(CLOSER)))


def string_cases(rng, count):
    base = ["</s>", '"', "a", "ab", "abc", "abcd" * 3, "a" * 9, "é", "éé", "😀", "中文字", 'a"', 'ab"', 'é"', '"}',
            "\\", "\\u", "\\u0", "\\u00", "\\u00e", "\\u00e9", "e9", "9", "00e9", "0", "e", "\\n", '\\"', '\\""',
            "\\u00e9a", '\\u00e9"', '9"', "9a", '9ab"', "\\t\\t", "x\\u0041y", '\\\\"', "\x01", "é" * 5 + '"',
            "\\ud83d", "\\ude00", '\\ude00"', "\\ud83d\\ude00"]
    for _ in range(count):
        lo = rng.choice([0, 1, 2, 3, 5, 10, 30, 64, 65, 100])
        hi = rng.choice([None, lo, lo + 1, lo + 2, lo + 3, lo + 5, lo + 7, lo + 20, lo + 300])
        schema = {"type": "string"}
        if lo:
            schema["minLength"] = lo
        if hi is not None:
            schema["maxLength"] = hi
        vocab = base + ["a" * k for k in rng.sample(range(2, 40), 5)]
        vocab += [rng.choice(["é", "a", "\\u00e9", "😀"]) * k + rng.choice(["", '"']) for k in range(2, 6)]
        vocab = list(dict.fromkeys(vocab))
        prefixes = []
        for _ in range(12):
            k = rng.randint(0, (hi if hi is not None else lo + 10) + 1)
            body = "".join(rng.choice(["a", "é", "\\u00e9", "😀", "\\n", "\\ud83d\\ude00"]) for _ in range(k))
            prefixes.append('"' + body + rng.choice(["", "", "\\", "\\u", "\\u0", "\\u00", "\\u00e"]))
        request = {"schema": json.dumps(schema), "vocab": vocab, "prefixes": prefixes, "slice": rng.choice([0, 1000])}
        yield request, vocab, prefixes, lambda s, complete, lo=lo, hi=hi: string_viable(s, lo, hi, complete)


# Blocks around the white space beyond ASCII: a class that holds one in part (\\S, \\s)
# takes its characters in their plain spelling only. Set while a pattern of such classes
# is read (the several-part patterns: their other classes are ASCII).
SPACE_WINDOWS = [(0x80, 0xBF), (0x1000, 0x1FFF), (0x2000, 0x2FFF), (0x3000, 0x3FFF), (0xF000, 0xFFFF)]
windowed = False


def spelled_escape(cp):
    """Whether a pattern's character may be written as an escape: printable ASCII other than
    the quote and the backslash is written as itself only."""
    if windowed and any(lo <= cp <= hi for lo, hi in SPACE_WINDOWS):
        return False
    return not 0x20 <= cp <= 0x7E or chr(cp) in '"\\'


def decode_open(s):
    """The decoded characters of a JSON string's text after its opening quote: (characters,
    an escape left open at the end or None, what follows the closing quote or None when
    the string is still open); None when it is no JSON string text. A pattern's characters
    are taken as JSON may write them: the short escapes but \\/, and \\uXXXX with hex letters
    of either case (a surrogate pair for one character beyond the basic plane) for every
    character but printable ASCII other than the quote and the backslash."""
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c == '"':
            return out, None, s[i + 1:]
        if ord(c) < 0x20:
            return None
        if c != "\\":
            out.append(c)
            i += 1
            continue
        e = s[i + 1:i + 2]
        if not e:
            return out, s[i:], None
        if e in '"\\bfnrt':
            out.append(json.loads('"\\' + e + '"'))
            i += 2
            continue
        if e != "u":
            return None
        h = s[i + 2:i + 6]
        if not all(x in HEX for x in h):
            return None
        if len(h) < 4:
            return out, s[i:], None
        v = int(h, 16)
        if 0xDC00 <= v <= 0xDFFF:
            return None
        if 0xD800 <= v <= 0xDBFF:
            # A high surrogate: a low one's escape must follow, the pair one character.
            low = s[i + 6:i + 12]
            shape = ["\\", "u", "dD", "cdefCDEF", HEX, HEX]
            if any(ch not in allowed for ch, allowed in zip(low, shape)):
                return None
            digits = low[2:]
            if len(low) < 6:
                return out, s[i:i + 12], None
            out.append(chr(0x10000 + ((v - 0xD800) << 10) + int(digits, 16) - 0xDC00))
            i += 12
            continue
        if not spelled_escape(v):
            return None
        out.append(chr(v))
        i += 6
    return out, None, None


def escape_completions(partial):
    """Characters an escape left open may still stand for (decode_open's escapes): every one
    below U+0100 and the first and last of those beyond (the classes here tell characters
    beyond ASCII apart by nothing else)."""
    if partial == "\\":
        return ['"', "\\", "\b", "\f", "\n", "\r", "\t"] + escape_completions("\\u")
    digits = partial[2:6].lower()
    if len(partial) > 6:  # a high surrogate, and the start of its low one
        high = int(digits, 16)
        low = partial[8:].lower()
        lo = int(low + "0" * (4 - len(low)), 16) if low else 0xDC00
        hi = int(low + "f" * (4 - len(low)), 16) if low else 0xDFFF
        lo, hi = max(lo, 0xDC00), min(hi, 0xDFFF)
        base = 0x10000 + ((high - 0xD800) << 10) - 0xDC00
        return [chr(base + lo), chr(base + hi)] if lo <= hi else []
    lo = int(digits + "0" * (4 - len(digits)), 16)
    hi = int(digits + "f" * (4 - len(digits)), 16)
    out = [chr(v) for v in range(lo, min(hi, 0xFF) + 1) if spelled_escape(v)]
    for a, b in ((0x100, 0xD7FF), (0xE000, 0xFFFF)):
        a, b = max(a, lo), min(b, hi)
        if a <= b:
            out += [chr(a), chr(b)]
    a, b = max(lo, 0xD800), min(hi, 0xDBFF)
    if a <= b:  # high surrogates: the characters beyond the plane they begin
        out += [chr(0x10000 + ((a - 0xD800) << 10)), chr(0x10000 + ((b - 0xD800) << 10) + 0x3FF)]
    return out


def one_part_fits(d, head, cls, lo_n, hi_n, tail, lo, hi, complete):
    """Whether the decoded characters d start (complete: are) head + n characters of cls +
    tail with lo_n <= n <= hi_n (None: no maximum) and lo..hi characters in all."""
    fixed = len(head) + len(tail)
    n_lo, n_hi = max(lo_n, lo - fixed), hi - fixed if hi_n is None else min(hi_n, hi - fixed)
    if d[:len(head)] != list(head[:len(d)]):
        return False
    r = d[len(head):]
    run = 0
    while run < len(r) and cls(r[run]):
        run += 1
    if complete:
        n = len(r) - len(tail)
        return n_lo <= n <= n_hi and run >= n and r[n:] == list(tail)
    if len(d) < len(head):
        return n_lo <= n_hi
    # The class's run takes all of r and more may come, or ends inside r and the tail starts.
    if run == len(r) and max(n_lo, len(r)) <= n_hi:
        return True
    return any(n_lo <= n <= n_hi and n <= run and r[n:] == list(tail[:len(r) - n])
               for n in range(max(0, len(r) - len(tail)), len(r)))


def fitting_string_viable(s, fits, complete):
    """Whether s starts (complete: is) a JSON string whose decoded characters fit: fits(chars,
    done) tells whether chars, all of the string (done) or its start, can be read so."""
    if not s or s[0] != '"':
        return False
    decoded = decode_open(s[1:])
    if decoded is None:
        return False
    d, partial, after = decoded
    if after is not None:
        return after == "" and fits(d, True)
    if complete:
        return False
    if partial is None:
        return fits(d, False)
    return any(fits(d + [c], False) for c in escape_completions(partial))


def pattern_viable(s, shapes, bounds, complete):
    """Whether s starts (complete: is) a JSON string of one of the shapes within bounds."""
    return fitting_string_viable(
        s, lambda chars, done: any(one_part_fits(chars, *shape, *bounds, done) for shape in shapes),
        complete)


NOT_QUOTE = lambda c: c not in '"\\'
# Patterns of one repeated class between parts of fixed length, and the shapes of their
# texts: (head, class, fewest and most of the class, tail), the class as a test of one
# character; a pattern whose fixed parts have a few lengths has a shape per way.
ONE_PART_PATTERNS = [
    ("^[^\"\\\\]+\\.txt$", [("", NOT_QUOTE, 1, None, ".txt")]),
    ("^id-[^\"\\\\]{2,}-ok$", [("id-", NOT_QUOTE, 2, None, "-ok")]),
    ("^x.*y$", [("x", lambda c: c != "\n", 0, None, "y")]),
    ("^é[a-z0-9 -]{0,150}\\.$", [("é", lambda c: c in "abcdefghijklmnopqrstuvwxyz0123456789 -", 0, 150, ".")]),
    ("^https?://.+$", [("http://", lambda c: c != "\n", 1, None, ""), ("https://", lambda c: c != "\n", 1, None, "")]),
    ("^(\\+|00)?[^\"\\\\]*y$", [(h, NOT_QUOTE, 0, None, "y") for h in ("", "+", "00")]),
]


def pattern_cases(rng, count):
    """Wide classes counted between fixed parts with long bounds: prefixes at every distance
    from the bounds, inside escapes, inside the tail."""
    base = ["</s>", '"', "a", "ab", "a" * 9, "é", "😀", ".", ".t", ".txt", '.txt"', 'txt"', 'xt"', '"', '"}', "\\",
            "http", "://", "s://", "+", "00", '"+', "http://", "https://",
            "\\u", "\\u00", "\\u0001", "01", "1", "\\n", '\\"', "\\\\", "-", "-o", "-ok", '-ok"', 'k"', "ok",
            "id-", "x", "y", 'y"', "ya", '."', "a.", "é.", " ", "\n", "\\u002e", '\\u002e"', "\\u0079", "\\u0041",
            "\\/", "\\u00E9", "\\u00e9", "\\ud83d", "\\ude00", "\\ud83d\\ude00", "\\u000a"]
    for _ in range(count):
        pattern, shapes = rng.choice(ONE_PART_PATTERNS)
        head, _, _, _, tail = rng.choice(shapes)
        lo = rng.choice([0, 3, 8, 12])
        hi = lo + rng.choice([40, 64, 100, 190])
        schema = {"type": "string", "pattern": pattern, "maxLength": hi}
        if lo:
            schema["minLength"] = lo
        vocab = base + ["a" * k + rng.choice(["", '"', ".txt", '.txt"', "y", '-ok"']) for k in rng.sample(range(2, 40), 6)]
        vocab = list(dict.fromkeys(vocab))
        fixed = len(head) + len(tail)
        prefixes = []
        for _ in range(12):
            near = rng.choice([lo, hi]) - fixed
            k = max(0, rng.randint(near - 8, near + 2) if rng.random() < 0.7 else rng.randint(0, hi))
            body = "".join(rng.choice(["a", "é", "\\u0001", "😀", "\\n", " ", "\\/", "\\u00E9", "\\ud83d\\ude00"])
                           for _ in range(k))
            end = rng.choice(["", "", "\\", "\\u", "\\u00", "\\u002", tail[:1], tail[:2], tail])
            prefixes.append('"' + head + body + end)
        request = {"schema": json.dumps(schema), "vocab": vocab, "prefixes": prefixes, "slice": rng.choice([0, 1000])}
        yield request, vocab, prefixes, lambda s, complete, shapes=shapes, bounds=(lo, hi): pattern_viable(
            s, shapes, bounds, complete)


# Patterns of several unbounded parts, each with its automaton over decoded characters
# written out here: per state its moves (a test of one character, the next state); states
# whose every way on holds loops take completions of any length from their fewest on.
# \s and \S of a schema pattern: the white space both ECMA-262 and Python's re take, and
# what neither takes as white space (U+001C-001F and U+0085 are Python's only, U+FEFF
# ECMA-262's only).
SPACE = lambda c: c in " \t\n\r\f\v\xa0\u1680\u2028\u2029\u202f\u205f\u3000" or "\u2000" <= c <= "\u200a"
NOT_SPACE = lambda c: not SPACE(c) and c not in "\x1c\x1d\x1e\x1f\x85\ufeff"
LOWER = lambda c: "a" <= c <= "z"
LOWER_DIGIT = lambda c: LOWER(c) or "0" <= c <= "9"
SEVERAL_PART_PATTERNS = [
    ("^\\S+\\s\\S+$", {0: [(NOT_SPACE, 1)], 1: [(NOT_SPACE, 1), (SPACE, 2)], 2: [(NOT_SPACE, 3)], 3: [(NOT_SPACE, 3)]},
     {3}),
    ("^[a-z]+-[a-z0-9]+$", {0: [(LOWER, 1)], 1: [(LOWER, 1), (lambda c: c == "-", 2)], 2: [(LOWER_DIGIT, 3)],
                            3: [(LOWER_DIGIT, 3)]}, {3}),
    ("^[a-z0-9.]+@[a-z0-9]+(\\.[a-z0-9]+)+$",
     {0: [(lambda c: LOWER_DIGIT(c) or c == ".", 1)], 1: [(lambda c: LOWER_DIGIT(c) or c == ".", 1), (lambda c: c == "@", 2)],
      2: [(LOWER_DIGIT, 3)], 3: [(LOWER_DIGIT, 3), (lambda c: c == ".", 4)], 4: [(LOWER_DIGIT, 5)],
      5: [(LOWER_DIGIT, 5), (lambda c: c == ".", 4)]}, {5}),
]


def fewest_to_accept(moves, accepting):
    fewest = {q: 0 for q in accepting}
    changed = True
    while changed:
        changed = False
        for q, out in moves.items():
            for _, to in out:
                if to in fewest and fewest.get(q, 1 << 30) > fewest[to] + 1:
                    fewest[q] = fewest[to] + 1
                    changed = True
    return fewest


def several_fits(d, moves, accepting, lo, hi, complete):
    q = 0
    for c in d:
        q = next((to for test, to in moves[q] if test(c)), None)
        if q is None:
            return False
    if complete:
        return q in accepting and lo <= len(d) <= hi
    return len(d) + fewest_to_accept(moves, accepting)[q] <= hi


def several_viable(s, moves, accepting, bounds, complete):
    global windowed
    windowed = True
    try:
        return fitting_string_viable(
            s, lambda chars, done: several_fits(chars, moves, accepting, *bounds, done), complete)
    finally:
        windowed = False


def several_part_cases(rng, count):
    """Patterns of several unbounded parts with length bounds: prefixes within a few
    characters of the bounds, inside escapes and several-byte characters, and tokens that
    run past the maximum or close the string there."""
    base = ["</s>", '"', "a", "ab", "a" * 9, "a" * 30, "é", "😀", " ", "\\t", "\\n", "\\u", "\\u00", "\\u0001", '\\"',
            "\\\\", '"}', "-", "-a", "-9", "9", "0a", "@", "a@", "@b", ".", "a.", ".b", "b.c", 'b"', '9"', 'é"', " b",
            "a b", "x-y", "é😀", "a" * 5 + '"', "\\u0020", "\\u00e9", "\\/", "\\u00A0", "\\ud83d\\ude00"]
    for _ in range(count):
        pattern, moves, accepting = rng.choice(SEVERAL_PART_PATTERNS)
        lo = rng.choice([0, 0, 5, 12])
        hi = lo + rng.choice([20, 40, 100, 190])
        schema = {"type": "string", "pattern": pattern, "maxLength": hi}
        if lo:
            schema["minLength"] = lo
        vocab = list(dict.fromkeys(base + ["b" * k + rng.choice(["", '"', ".c", "@d", " e", "-f"])
                                           for k in rng.sample(range(2, 40), 6)]))
        pieces = {"^\\S+\\s\\S+$": (["a", "é", "😀", "\\u0001", '\\"', "\\\\"], [" ", "\\t"]),
                  "^[a-z]+-[a-z0-9]+$": (["a", "z"], ["-"]),
                  "^[a-z0-9.]+@[a-z0-9]+(\\.[a-z0-9]+)+$": (["a", "9"], ["@"])}[pattern]
        prefixes = []
        for _ in range(12):
            k = max(1, rng.choice([lo, hi]) + rng.randint(-8, 2) if rng.random() < 0.8 else rng.randint(1, hi))
            first = rng.randint(0, k)
            body = "".join(rng.choice(pieces[0]) for _ in range(first)) + rng.choice(pieces[1])
            if pattern.startswith("^[a-z0-9.]"):
                body += "b." * rng.randint(0, 3)
            body += "".join(rng.choice(pieces[0][:2]) for _ in range(max(0, k - first - 1)))
            prefixes.append('"' + body + rng.choice(["", "", "\\", "\\u", "\\u00", ".", "-", "@"]))
        request = {"schema": json.dumps(schema), "vocab": vocab, "prefixes": prefixes, "slice": rng.choice([0, 1000])}
        yield request, vocab, prefixes, lambda s, complete, m=moves, a=accepting, b=(lo, hi): several_viable(
            s, m, a, b, complete)


def free_cases(rng, count):
    base = [b"</s>", b"a", b"ab", b"abc", b"abcdef", b"a" * 13, b"<", b"</", b"</p", b"</p>", b"p>", b">", b"a</p>",
            b"ab</p>", b"a</", b"</p>a", b"\xc3\xa9", b"\xc3", b"\xa9", b"\xa9a", b"\xa9</p>", b"\xf0\x9f\x98\x80",
            b"\xf0\x9f", b"\x98\x80", b"\x80", b"\xc3\xa9" * 3, b"\xc3\xa9</p>", b"\xe4\xb8\xad\xe6\x96\x87", b"x<p>",
            b"<<", b"<</p>", b"\n", b"\n</p>", b"a" * 30 + b"</p>"]
    for _ in range(count):
        lo = rng.choice([0, 0, 1, 2, 5, 40])
        hi = lo + rng.choice([0, 1, 2, 3, 5, 6, 7, 10, 50, 300])
        vocab = base + [b"a" * k + rng.choice([b"", b"</p>", b"\xc3\xa9"]) for k in rng.sample(range(2, 60), 6)]
        vocab = list(dict.fromkeys(vocab))
        prefixes = []
        for _ in range(16):
            # Mostly within a dozen characters of the maximum.
            k = rng.randint(max(0, hi - 12) if rng.random() < 0.6 else 0, hi + 2)
            body = b"".join(rng.choice([b"a", b"\xc3\xa9", b"<", b"\xf0\x9f\x98\x80"]) for _ in range(k))
            prefixes.append(body + rng.choice([b"", b"", b"<", b"</", b"</p", b"\xc3", b"\xf0\x9f"]))
        request = {"closer": CLOSER.decode(), "min": lo, "max": hi, "own_rule": rng.choice([True, False]), "hex": True,
                   "vocab": [v.hex() for v in vocab], "prefixes": [p.hex() for p in prefixes],
                   "slice": rng.choice([0, 1000])}
        yield request, vocab, prefixes, lambda s, complete, lo=lo, hi=hi: free_viable(s, lo, hi, complete)


def member_viable(b, lo, hi, complete):
    """Whether bytes b start (complete: are) {"s": S, "n": I} with S a JSON string of lo..hi
    characters and I an integer, written with json.dumps's separators. A character whose
    bytes are not all there yet stands for any character of its lead byte."""
    head = b'{"s": '
    if len(b) <= len(head):
        return not complete and head.startswith(b)
    if not b.startswith(head):
        return False
    decoder = codecs.getincrementaldecoder("utf-8")()
    try:
        s = decoder.decode(b[len(head):], final=False)
    except UnicodeDecodeError:
        return False
    pending = decoder.getstate()[0]
    # Where the string ends: the first quote after the opening one outside an escape.
    i, end = 1, None
    while i < len(s):
        if s[i] == "\\":
            i += 2
            continue
        if s[i] == '"':
            end = i + 1
            break
        i += 1
    if end is None:
        # A character cut short is one more character, any but the quote and the backslash.
        return not complete and string_viable(s + ("é" if pending else ""), lo, hi, False)
    if pending or not string_viable(s[:end], lo, hi, True):
        return False
    rest, member = s[end:], ', "n": '
    if len(rest) <= len(member):
        return not complete and member.startswith(rest)
    if not rest.startswith(member):
        return False
    number = rest[len(member):]
    if complete:
        return re.fullmatch(r"-?(0|[1-9][0-9]*)\}", number) is not None
    return re.fullmatch(r"-?(0|[1-9][0-9]*)?\}?", number) is not None and (
        not number.endswith("}") or re.fullmatch(r"-?(0|[1-9][0-9]*)\}", number) is not None)


def member_cases(rng, count):
    """A bounded string followed by another member: tokens that close the string and run on
    into the next member (uncertain where the string's count allows the close), characters
    split across tokens, escapes and long runs near the bounds; mask words marked in a
    vocabulary wide enough that a count starts from several marks."""
    base = [b"</s>", b'{"s": ', b'"', b"a", b"ab", b"abc", b"a" * 9, b"\xc3\xa9", b"\xc3", b"\xa9", b"\xa9a",
            b'\xa9"', b'\xa9", ', b"\xe4\xb8\xad", b"\xe4\xb8", b"\xad", b'\xad", "n', b"\xf0\x9f\x98\x80", b"\xf0\x9f",
            b"\x98\x80", b'\x80"', b'a"', b'ab"', b'a", ', b'ab", "', b'", "n": ', b'", "n', b'", ', b'",', b'"}',
            b'", "n": 1}', b'abc", "n": 12}', b"\\", b"\\u", b"\\u00", b"\\u00e9", b'\\u00e9", ', b"00e9", b'e9", "',
            b'\\"', b'\\""', b'\\"", ', b"\\\\", b'\\\\", "', b"\\n", b'\\n", "n": 0}', b"\\ud83d", b"\\ude00",
            b'\\ude00", ', b"\\ud83d\\ude00", b"1", b"12", b"0", b"}", b"1}", b"-", b'"n": ', b"n"]
    for _ in range(count):
        lo = rng.choice([0, 0, 1, 3, 10, 30, 64])
        hi = lo + rng.choice([0, 1, 2, 3, 5, 20, 60])
        schema = {"type": "object", "properties": {"s": {"type": "string", "maxLength": hi}, "n": {"type": "integer"}},
                  "required": ["s", "n"], "additionalProperties": False}
        if lo:
            schema["properties"]["s"]["minLength"] = lo
        # Runs of every length up to past the maximum, some closing and going on.
        vocab = base + [rng.choice([b"a", b"\xc3\xa9", b"\\n"]) * k + rng.choice([b"", b'"', b'", ', b'", "n": 7}'])
                        for k in range(2, 48)]
        vocab = list(dict.fromkeys(vocab))
        prefixes = []
        for _ in range(12):
            # Mostly at the bounds, one before them, or at the start.
            k = max(0, rng.choice([lo, hi, hi - 1, hi - 2, lo - 1, 0]) if rng.random() < 0.8 else rng.randint(0, hi + 1))
            body = b"".join(rng.choice([b"a", b"\xc3\xa9", b"\\u00e9", b"\xf0\x9f\x98\x80", b"\\n", b"\\ud83d\\ude00"])
                            for _ in range(k))
            prefixes.append(b'{"s": "' + body + rng.choice([b"", b"", b"\\", b"\\u00", b"\xc3", b"\xf0\x9f"]))
        request = {"schema": json.dumps(schema), "hex": True, "vocab": [v.hex() for v in vocab],
                   "prefixes": [p.hex() for p in prefixes], "slice": rng.choice([0, 1000])}
        yield request, vocab, prefixes, lambda s, complete, lo=lo, hi=hi: member_viable(s, lo, hi, complete)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probe")
    ap.add_argument("--cases", type=int, default=80)
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--pattern-cases", type=int, default=36)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    cases = list(string_cases(rng, args.cases)) + list(free_cases(rng, args.cases))
    cases += list(pattern_cases(random.Random(args.seed + 1), args.pattern_cases))
    cases += list(several_part_cases(random.Random(args.seed + 2), args.pattern_cases))
    cases += list(member_cases(random.Random(args.seed + 3), args.cases))
    run = subprocess.run([args.probe], input="".join(json.dumps(c[0]) + "\n" for c in cases),
                         capture_output=True, text=True, check=True)
    answers = run.stdout.splitlines()
    if len(answers) != len(cases):
        sys.exit(f"probe answered {len(answers)} of {len(cases)} requests: {run.stderr[-500:]}")
    failures, checked = [], 0
    for (request, vocab, prefixes, viable), answer in zip(cases, answers):
        out = json.loads(answer)
        what = request.get("schema") or f"free text {request['min']}..{request['max']}"
        if "error" in out:
            failures.append(f"{what}: refused: {out['error']}")
            continue
        for prefix, mask, taken in zip(prefixes, out["masks"], out["parsed"]):
            if mask is None:
                if viable(prefix, False):
                    failures.append(f"{what}: prefix {prefix!r} refused")
                continue
            checked += 1
            for i, tok in enumerate(vocab):
                want = viable(prefix, True) if i == 0 else viable(prefix + tok, False)
                if (mask[i] == "1") != want or mask[i] != taken[i]:
                    failures.append(f"{what}: after {prefix!r}, token {tok!r}: mask {mask[i]}, "
                                    f"taken {taken[i]}, by hand {int(want)}")
    for f in failures[:30]:
        print(f)
    print(f"{checked} prefixes, {len(failures)} failures")
    sys.exit(1 if failures or checked == 0 else 0)


if __name__ == "__main__":
    main()
