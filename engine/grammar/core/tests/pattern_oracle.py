#!/usr/bin/env python3
"""String patterns and formats of JSON schemas checked with json and python3-jsonschema.

A pattern speaks of the decoded string, so every text the matcher accepts to the end must
parse as JSON and its strings must match their patterns. Random patterns mix the pieces
that reach the characters JSON escapes ('.', \\S, \\s, negated classes, quotes, backslashes,
control characters); texts are drawn through the matcher with a vocabulary that holds raw
quotes, backslashes, escapes and control characters, then mutated; fixed hostile texts
(a raw quote inside the string, an escaped closing quote, a raw control character) must be
refused; json.dumps forms of drawn values must be accepted. A pattern speaks of the decoded
characters however the text spells them: drawn values and candidates are also written with
random spellings of their characters (short escapes, \\u escapes with either case of hex
digit, surrogate pairs; printable ASCII but the quote and the backslash as itself, and the
blocks around non-ASCII white space, SPACE_WINDOWS, as themselves too), and those texts
must be accepted exactly when the value is valid.
Validators read patterns with ECMA-262's regular expressions or with Python's re, whose
classes differ ('.', \\d, \\w, \\s and their negations); a text is valid when both match it:
Python's re on str, and the pattern with ECMA-262's classes written out as explicit sets
(ecma_to_python). Every class escape, alone, negated and mixed, is also checked at every
code point where either reader's class changes (check_classes), both ways.
Patterns of one repeated wide class between fixed parts take long length bounds, checked
with bodies of every length near the bounds, and so do patterns of several unbounded parts
(an address, words around a blank, a URI); none of them may be refused as too costly.
Usage: pattern_oracle.py PROBE [--schemas N] [--seed S] [--one-part N] [--several-part N]"""
import argparse
import ipaddress
import json
import random
import re
import subprocess
import sys
import urllib.parse

import jsonschema

ATOMS = [".", "\\S", "\\s", "[^a-c]", "[^\"]", "[\"\\\\]", "a", "\"", "\\\\", "\\n", "\\t", "[a-z]", "\\d",
         "\\D", "[^\\s]", "x", "[^x]", "\\x01", "[\\x00-\\x1f]", "é", "/", "[^\\\\]", "\\w", "\\W", "[\\S\\d]",
         "[^\\d\\s]", "[a-c\\s]"]
QUANTIFIERS = ["", "", "*", "+", "?", "{1,3}", "{2}"]
# "time" is left out: the checker of Debian's jsonschema refuses every time (it wants a date).
FORMATS = ["uri", "email", "date", "uuid", "ipv4", "date-time", "ipv6", "duration", "json-pointer"]
# Texts no string grammar may accept: they are not JSON.
HOSTILE = ['{"q": "say "hi" now"}', '{"q": "a\\"}', '{"q": "x"}"}', '{"q": "a\x01b"}', '{"q": "\n"}',
           '{"q": "\\"}', '{"q": "\\q"}', '{"q": "\\u12"}']


def gen_pattern(rng):
    parts = []
    if rng.random() < 0.15:
        # A long counted class before the rest: its count beside the rest's states.
        hi = rng.randint(32, 40)
        parts.append(rng.choice(ATOMS) + "{%d,%d}" % (rng.choice([0, 2]), hi))
    for _ in range(rng.randint(1, 4)):
        if rng.random() < 0.15:
            atom = "(" + "|".join(rng.choice(ATOMS) for _ in range(rng.randint(2, 3))) + ")"
        else:
            atom = rng.choice(ATOMS)
        parts.append(atom + rng.choice(QUANTIFIERS))
    return "^" + "".join(parts) + "$"


def gen_bounds(rng, s, lo, hi):
    if rng.random() < 0.8:
        s["minLength"] = rng.randint(0, lo)
    if rng.random() < 0.8:
        s["maxLength"] = s.get("minLength", 0) + rng.randint(0, hi)


# Patterns of one repeated wide class between parts of fixed length (or of a few lengths),
# with long bounds: the bounds become the class's count. Per fixed part its regex and a
# text it matches.
WIDE = ["[^\"\\\\]", ".", "\\S", "[^a-c]", "[a-zA-Z0-9_ -]", "[^\\\\]"]
FIXED_PARTS = [("", ""), ("id-", "id-"), ("\\.txt", ".txt"), ("é", "é"), ("\\n", "\n"), ("(ok|no)", "no"),
               ("\\\\x", "\\x"), ("https?://", "https://"), ("(\\+|00)?", "00"), ("(\\+|00)?", "")]
# The fixed texts around the repeated class of each such pattern drawn, and the bodies'
# own random numbers (the other schemas' draws stay as they were).
ONE_PART = {}
BODY_RNG = random.Random(7)


def gen_one_part_schema(rng):
    (head, head_text), (tail, tail_text) = rng.choice(FIXED_PARTS), rng.choice(FIXED_PARTS)
    pattern = "^" + head + rng.choice(WIDE) + rng.choice(["+", "*", "{2,}", "{1,500}"]) + tail + "$"
    ONE_PART[pattern] = (head_text, tail_text)
    lo = rng.randint(0, 12)
    s = {"type": "string", "pattern": pattern, "maxLength": lo + rng.randint(40, 220)}
    if lo:
        s["minLength"] = lo
    return {"type": "object", "properties": {"q": s}, "required": ["q"]}


# Patterns of several unbounded parts (an address, words around a blank, a scheme and a
# rest) with length bounds: per pattern the characters its parts are drawn from and what
# joins them, for candidates of every length near the bounds.
SEVERAL_PART = {
    "^\\S+\\s\\S+$": (["a", "é", "😀", "\x01", "\"", "\\", "-"], [" ", "\t", "\n"]),
    "^[a-z]+-[a-z0-9]+$": (["a", "q", "z", "0"], ["-"]),
    "^[A-Za-z0-9.+_-]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$": (["a", "Z", "9", "-", "."], ["@"]),
    "^[a-zA-Z][a-zA-Z0-9+.-]*:[^\\x00-\\x20\\x7f\"\\\\]+$": (["h", "+", "é", "/", "%"], [":"]),
    "^.+@.+$": (["a", "@", "é", "\"", "\\", "\x01"], ["@"]),
}


def gen_several_part_schema(rng):
    pattern = rng.choice(sorted(SEVERAL_PART))
    lo = rng.choice([0, 0, 4, 9])
    s = {"type": "string", "pattern": pattern, "maxLength": lo + rng.randint(12, 60)}
    if lo:
        s["minLength"] = lo
    return {"type": "object", "properties": {"q": s}, "required": ["q"]}


def gen_string(rng):
    r = rng.random()
    if r < 0.2:
        s = {"type": "string", "format": rng.choice(FORMATS)}
        if rng.random() < 0.4:
            gen_bounds(rng, s, 12, 16)
        return s
    s = {"type": "string", "pattern": gen_pattern(rng)}
    if r < 0.35:
        # One repeated class takes length bounds.
        s["pattern"] = "^" + rng.choice(ATOMS) + rng.choice(["*", "+", "{0,9}"]) + "$"
        s["minLength"] = rng.randint(0, 2)
        s["maxLength"] = s["minLength"] + rng.randint(0, 4)
    elif r < 0.6:
        # Any other pattern takes them too: its automaton beside a count of characters.
        gen_bounds(rng, s, 3, 5)
    return s


# Characters of the atoms above and a few others, for candidate strings.
CANDIDATE_CHARS = ["a", "b", "x", "z", "1", " ", "\"", "\\", "\n", "\t", "\x01", "é", "/", "-", "😀", "\r", "\xa0",
                   "\u2028", "\ufeff", "\x1c", "\x85", "\u0663", "ß"]
BODY_CHARS = ["a", "b", "Z", "1", " ", "-", "_", "é", "😀", "\x01", "\t", "."]


def bounded_strings(s):
    if "minLength" in s or "maxLength" in s:
        yield s
    for v in s.values():
        if isinstance(v, dict):
            yield from bounded_strings(v)


def unbounded(schema):
    """The schema without its length bounds."""
    if isinstance(schema, dict):
        return {k: unbounded(v) for k, v in schema.items() if k not in ("minLength", "maxLength")}
    return schema


def candidates(rng, schema, drawn):
    """Values whose validity the oracle decides: every one that validates must be accepted,
    every other one refused (their json.dumps forms). Random strings, and the strings drawn
    from the schema without its bounds, which match the pattern at many lengths."""
    out = []
    for s in bounded_strings(schema):
        top = s.get("maxLength", s.get("minLength", 0) + 3) + 2
        for _ in range(40):
            n = rng.randint(0, top)
            out.append("".join(rng.choice(CANDIDATE_CHARS) for _ in range(n)))
        if s.get("pattern") in SEVERAL_PART:
            chars, joins = SEVERAL_PART[s["pattern"]]
            for bound in (s.get("minLength", 0), s["maxLength"]):
                for n in range(max(0, bound - 3), bound + 4):
                    for _ in range(4):
                        cut = BODY_RNG.randint(1, max(1, n - 2))
                        head = "".join(BODY_RNG.choice(chars) for _ in range(cut))
                        tail = "".join(BODY_RNG.choice(chars) for _ in range(max(0, n - cut - 1)))
                        out.append(head + BODY_RNG.choice(joins) + tail)
        if s.get("pattern") in ONE_PART:
            # The fixed parts around bodies of every length near the bounds, mostly of
            # characters the wide classes hold (escapes and several-byte ones among them).
            head, tail = ONE_PART[s["pattern"]]
            fixed = len(head) + len(tail)
            for bound in (s.get("minLength", 0), s["maxLength"]):
                for n in range(max(0, bound - fixed - 3), bound - fixed + 4):
                    for _ in range(3):
                        body = "".join(BODY_RNG.choice(BODY_CHARS if BODY_RNG.random() < 0.95 else CANDIDATE_CHARS)
                                       for _ in range(n))
                        out.append(head + body + tail)
    for text in drawn:
        try:
            out.extend(strings_of(json.loads(text)))
        except ValueError:
            pass
    return out


def wrap(schema, value):
    """The value put where the schema's bounded string stands."""
    q = schema["properties"]["q"]
    return {"q": [value] if q.get("type") == "array" else value}


def gen_schema(rng):
    if rng.random() < 0.3:
        return {"type": "object", "properties": {"q": {"type": "array", "items": gen_string(rng), "maxItems": 3}},
                "required": ["q"]}
    return {"type": "object", "properties": {"q": gen_string(rng)}, "required": ["q"]}


# ECMA-262's classes (with the "u" flag), written by hand: \\d and \\w are ASCII, \\s is
# WhiteSpace and LineTerminator, "." every character but a line terminator.
ECMA_SPACE = "\\t-\\r \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff"
ECMA_CLASS = {"d": "0-9", "w": "A-Za-z0-9_", "s": ECMA_SPACE}


def ecma_to_python(pattern, per_class=False):
    """The pattern with ECMA-262's meaning of its classes and "." as explicit sets: a
    negated escape inside a class becomes an alternative (or, in a negated class, a
    look-ahead), since a Python class cannot hold a negated set. With `per_class`, each
    class takes only the characters both readings of it take (a look-ahead of Python's
    reading before ECMA-262's): what the grammar promises, which may refuse a text the two
    readers both match by different ways through the pattern."""
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        start = i
        if c == "\\":
            e = pattern[i + 1]
            if e.lower() in ECMA_CLASS:
                out.append(("[^%s]" if e.isupper() else "[%s]") % ECMA_CLASS[e.lower()])
                if per_class:
                    out[-1] = "(?:(?=%s)%s)" % (pattern[i:i + 2], out[-1])
            else:
                out.append(pattern[i:i + 2])
            i += 2
        elif c == ".":
            out.append("[^\\n\\r\\u2028\\u2029]")
            if per_class:
                out[-1] = "(?:(?=.)%s)" % out[-1]
            i += 1
        elif c == "[":
            i += 1
            negated = pattern[i] == "^"
            i += negated
            plain, minus = [], []
            while pattern[i] != "]":
                if pattern[i] == "\\":
                    e = pattern[i + 1]
                    if e.lower() in ECMA_CLASS:
                        (minus if e.isupper() else plain).append(ECMA_CLASS[e.lower()])
                    else:
                        plain.append(pattern[i:i + 2])
                    i += 2
                else:
                    plain.append(pattern[i])
                    i += 1
            i += 1
            p = "".join(plain)
            if not minus:
                out.append("[%s%s]" % ("^" if negated else "", p))
            elif not negated:
                out.append("(?:%s)" % "|".join((["[%s]" % p] if p else []) + ["[^%s]" % m for m in minus]))
            else:
                # Not (p or not m1 or not m2 ...): in every m, not in p.
                look = ("(?![%s])" % p if p else "") + "".join("(?=[%s])" % m for m in minus[:-1])
                out.append("(?:%s[%s])" % (look, minus[-1]))
            if per_class:
                out[-1] = "(?:(?=%s)%s)" % (pattern[start:i], out[-1])
        else:
            out.append(c)
            i += 1
    return "".join(out)


def pattern_matches(pattern, text, per_class=False):
    # "$" ends the text (as in ECMA-262), where Python's also matches before a last "\n".
    if pattern.endswith("$") and not pattern.endswith("\\$"):
        pattern = pattern[:-1] + "\\Z"
    if per_class:
        return re.search(ecma_to_python(pattern, True), text) is not None
    return re.search(pattern, text) is not None and re.search(ecma_to_python(pattern), text) is not None


def both_readers_pattern(validator, pattern, instance, schema):
    if isinstance(instance, str) and not pattern_matches(pattern, instance):
        yield jsonschema.ValidationError("%r does not match %r" % (instance, pattern))


def per_class_pattern(validator, pattern, instance, schema):
    if isinstance(instance, str) and not pattern_matches(pattern, instance, True):
        yield jsonschema.ValidationError("%r does not match %r class by class" % (instance, pattern))


Validator = jsonschema.validators.extend(jsonschema.Draft202012Validator, {"pattern": both_readers_pattern})
# Texts the grammar must accept (every class reading both ways at once); a subset of the
# valid ones.
PerClassValidator = jsonschema.validators.extend(jsonschema.Draft202012Validator, {"pattern": per_class_pattern})


# Classes whose two readings differ, alone, negated and mixed with ranges and each other.
CLASS_PATTERNS = [".", "\\s", "\\S", "\\d", "\\D", "\\w", "\\W", "[^\\s]", "[^\\S]", "[\\S\\d]", "[^\\d\\s]",
                  "[a-c\\s]", "[\\w\\W]", "[\\s\\S]", "[^\\W\\d]", "[^\\w\\s]", "[\\D\\s-]", "[^.\\S]"]


def check_classes(probe):
    """Each class of CLASS_PATTERNS at every code point where Python's \\d, \\w or \\s or
    ECMA-262's \\s or "." changes, and its neighbours: accepted exactly when both readers
    match (one character, written plainly)."""
    edges = set()
    for cls in ("\\d", "\\w", "\\s", "."):
        for reader in (lambda c: re.fullmatch(cls, c), lambda c: re.fullmatch(ecma_to_python(cls), c)):
            prev = None
            for cp in range(0x110000):
                if 0xD800 <= cp <= 0xDFFF:
                    continue
                hit = reader(chr(cp)) is not None
                if hit != prev:
                    edges.update((cp - 1, cp))
                prev = hit
    chars = [chr(cp) for cp in sorted(edges) if 0 <= cp <= 0x10FFFF and not 0xD800 <= cp <= 0xDFFF]
    requests = [{"schema": json.dumps({"type": "string", "pattern": "^" + p + "$"}),
                 "strings": [json.dumps(c, ensure_ascii=False) for c in chars]} for p in CLASS_PATTERNS]
    failures = 0
    for p, res in zip(CLASS_PATTERNS, run(probe, requests)):
        if "accepted" not in res:
            print("class %s refused: %s" % (p, res.get("error")))
            failures += 1
            continue
        for c, ok in zip(chars, res["accepted"]):
            if ok != pattern_matches("^" + p + "$", c):
                failures += 1
                print("class %s on U+%04X: accepted %s" % (p, ord(c), ok))
    print("%d classes at %d code points, %d failures" % (len(CLASS_PATTERNS), len(chars), failures))
    return failures


def strings_of(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for v in value:
            yield from strings_of(v)
    elif isinstance(value, dict):
        for v in value.values():
            yield from strings_of(v)


def valid(schema, value, per_class=False):
    validator = PerClassValidator if per_class else Validator
    if not validator(schema, format_checker=jsonschema.FormatChecker()).is_valid(value):
        return False
    # Formats whose checker needs packages Debian may lack: a URI (RFC 3986), with or
    # without length bounds.
    text = json.dumps(schema)
    if '"uri"' in text:
        if not all(uri_valid(s) for s in strings_of(value)):
            return False
    return True


# RFC 3986 read by hand: its character classes, and a URI split into scheme, authority,
# path, query and fragment at the delimiters the grammar gives them.
UNRESERVED_SUB = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=")
HEX = set("0123456789abcdefABCDEF")


def chars_ok(text, extra):
    """Every character unreserved, a sub-delim, in `extra`, or a percent escape."""
    i = 0
    while i < len(text):
        c = text[i]
        if c == "%":
            if len(text) < i + 3 or text[i + 1] not in HEX or text[i + 2] not in HEX:
                return False
            i += 3
            continue
        if c not in UNRESERVED_SUB and c not in extra:
            return False
        i += 1
    return True


def uri_valid(text):
    colon = text.find(":")
    if colon < 1 or not text[0].isascii() or not text[0].isalpha() or \
            not all(c.isascii() and (c.isalnum() or c in "+-.") for c in text[1:colon]):
        return False
    rest = text[colon + 1:]
    if "#" in rest:
        rest, fragment = rest.split("#", 1)
        if not chars_ok(fragment, ":@/?"):
            return False
    if "?" in rest:
        rest, query = rest.split("?", 1)
        if not chars_ok(query, ":@/?"):
            return False
    path = rest
    if rest.startswith("//"):
        end = min([i for i in (rest.find("/", 2),) if i >= 0] + [len(rest)])
        authority, path = rest[2:end], rest[end:]
        if "@" in authority:
            user, authority = authority.split("@", 1)
            if not chars_ok(user, ":"):
                return False
        if authority.startswith("["):
            close = authority.find("]")
            if close < 0:
                return False
            literal, port = authority[1:close], authority[close + 1:]
            if literal[:1] in ("v", "V"):
                version, _, tail = literal[1:].partition(".")
                if not version or not set(version) <= HEX or not tail or "%" in tail or not chars_ok(tail, ":"):
                    return False
            elif not ipv6_valid(literal):
                return False
            if port and (port[0] != ":" or not all(c in "0123456789" for c in port[1:])):
                return False
        else:
            host, _, port = authority.partition(":")
            if not chars_ok(host, "") or not all(c in "0123456789" for c in port):
                return False
    return chars_ok(path, ":@/")


def port_digits(text):
    """False when urllib.parse finds a port that is not a number (it misreads IP literals
    of a future version, so those are left to uri_valid)."""
    if "[" in text:
        return True
    try:
        urllib.parse.urlsplit(text).port
    except ValueError as e:
        return "out of range" in str(e)
    return True


def uri_plain(text):
    """A valid URI whose authority, if any, is a host name alone (no user information, IP
    literal or port): what every form of a length-bounded URI takes."""
    if not uri_valid(text):
        return False
    rest = text[text.find(":") + 1:]
    if not rest.startswith("//"):
        return True
    authority = re.split(r"[/?#]", rest[2:], maxsplit=1)[0]
    return not any(c in authority for c in "@[:")


# JSON's short escapes but \\/: printable ASCII is taken as itself only.
# Blocks around the white space beyond ASCII: a class that holds one in part takes its
# characters in their plain spelling only (their \\u escapes would each cost a path of hex
# digits), so the drawn spellings write them plainly.
SPACE_WINDOWS = [(0x80, 0xBF), (0x1000, 0x1FFF), (0x2000, 0x2FFF), (0x3000, 0x3FFF), (0xF000, 0xFFFF)]
SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def spell_char(rng, c):
    """One character of a JSON string in one of the spellings JSON allows for it."""
    cp = ord(c)
    ways = []
    if cp >= 0x20 and c not in '"\\':
        ways.append(c)
    if c in SHORT_ESCAPES:
        ways.append(SHORT_ESCAPES[c])
    if cp < 0x10000:
        units = [cp]
    else:
        units = [0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF)]
    # Printable ASCII is taken as itself only.
    if any(lo <= cp <= hi for lo, hi in SPACE_WINDOWS):
        return c
    if not (0x20 <= cp <= 0x7E) or c in '"\\':
        ways.append("".join("\\u" + "".join(d.upper() if rng.random() < 0.5 else d for d in "%04x" % u) for u in units))
    return rng.choice(ways)


def respell(rng, value):
    """The JSON text json.dumps writes for the value, its strings' characters spelled at random."""
    if isinstance(value, str):
        return '"' + "".join(spell_char(rng, c) for c in value) + '"'
    if isinstance(value, list):
        return "[" + ", ".join(respell(rng, v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(json.dumps(k) + ": " + respell(rng, v) for k, v in value.items()) + "}"
    return json.dumps(value)


def mutate(rng, text):
    if not text:
        return text
    i = rng.randrange(len(text))
    c = rng.choice(['"', "\\", "\x01", "\n", "a", "}", "\\u0041", "\\\"", "/"])
    op = rng.randrange(3)
    if op == 0:
        return text[:i] + text[i + 1:]
    if op == 1:
        return text[:i] + c + text[i:]
    return text[:i] + c + text[i + 1:]


def run(probe, requests):
    data = "".join(json.dumps(r) + "\n" for r in requests)
    out = subprocess.run([probe], input=data, capture_output=True, text=True, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


def ipv6_texts(rng, n):
    """Addresses in every form Python's ipaddress writes or reads (compressed, exploded,
    with an IPv4 tail, runs of zeros to compress), and mutations of them."""
    out = []
    for _ in range(n):
        groups = [rng.choice([0, 0, 1, rng.randrange(65536)]) for _ in range(8)]
        a = ipaddress.IPv6Address(sum(g << (16 * (7 - i)) for i, g in enumerate(groups)))
        forms = [a.compressed, a.exploded, a.compressed.upper()]
        v4 = str(ipaddress.IPv4Address(int(a) & 0xFFFFFFFF))
        head = a.exploded.rsplit(":", 2)[0]
        forms.append(head + ":" + v4)
        forms.append(str(ipaddress.IPv6Address(head + ":" + v4)).rsplit(":", 2)[0] + ":" + v4)
        for f in forms:
            out.append(f)
            for _ in range(2):
                i = rng.randrange(len(f) + 1)
                c = rng.choice([":", "::", "0", "g", ".", "1.2", "ffff", ""])
                out.append(f[:i] + c + f[i + rng.randrange(2):])
    return out


def ipv6_valid(text):
    if "%" in text:
        return False  # zone indexes are not part of the format
    try:
        ipaddress.IPv6Address(text)
        return True
    except ValueError:
        return False


def check_ipv6(probe, rng):
    texts = ipv6_texts(rng, 300)
    res = run(probe, [{"schema": json.dumps({"type": "string", "format": "ipv6"}),
                       "strings": [json.dumps(t) for t in texts]}])[0]
    failures = 0
    for t, ok in zip(texts, res["accepted"]):
        if ok != ipv6_valid(t):
            failures += 1
            print("ipv6 %r: accepted %s, ipaddress says %s" % (t, ok, not ok))
    print("%d ipv6 texts (%d valid), %d failures" % (len(texts), sum(map(ipv6_valid, texts)), failures))
    return failures


def uri_texts(rng, n):
    """URIs of every shape RFC 3986 gives (an authority with user, IP literal and port, paths
    absolute, rootless and empty, queries, fragments), and mutations of them."""
    def part(chars, most):
        return "".join(rng.choice(chars) for _ in range(rng.randint(0, most)))
    word = ["a", "Z", "0", "-", ".", "_", "~", "!", "$", "&", "'", "(", "*", "+", ",", ";", "=", "%41", "%7e"]
    out = []
    for _ in range(n):
        text = rng.choice(["http", "a", "urn", "x+y.z-1"]) + ":"
        shape = rng.randrange(4)
        if shape == 0:
            text += "//"
            if rng.random() < 0.3:
                text += part(word + [":"], 4) + "@"
            host = rng.random()
            if host < 0.2:
                text += "[" + rng.choice(["::1", "1:2:3:4:5:6:7:8", "fe80::1.2.3.4", "::ffff:10.0.0.1"]) + "]"
            elif host < 0.3:
                text += "[" + rng.choice(["v1.x", "V7f.a:b", "vA.!"]) + "]"
            else:
                text += part(word, 6)
            if rng.random() < 0.3:
                text += ":" + part("0123456789", 4)
            text += "".join("/" + part(word + [":", "@"], 4) for _ in range(rng.randint(0, 2)))
        elif shape == 1:
            text += "/" + part(word + [":", "@", "/"], 6)
        elif shape == 2:
            text += part(word + [":", "@"], 6) + part(word + ["/"], 4)
        if rng.random() < 0.3:
            text += "?" + part(word + ["/", "?", ":", "@"], 5)
        if rng.random() < 0.3:
            text += "#" + part(word + ["/", "?", ":", "@"], 5)
        out.append(text)
        for _ in range(2):
            i = rng.randrange(len(text) + 1)
            c = rng.choice(["#", "[", "]", "@", ":", "/", "//", "%", "%4", " ", "é", "?", "x", "v", ""])
            out.append(text[:i] + c + text[i + rng.randrange(2):])
    return out


def check_uri(probe, rng):
    """The URI format against the hand reading of RFC 3986 both ways. With length bounds the
    grammar holds fewer of the RFC's parts the longer the bound (no IP literal, then no user
    information or port): every text accepted is a valid URI within the bound (its port
    digits, as urllib.parse reads it too), and every valid URI within the bound whose
    authority is a host name alone is accepted."""
    # Ports and brackets a looser reading of the bounded form took.
    texts = uri_texts(rng, 400) + ["a://h:12a", "a://h:1a/", "http://h:8080x", "a://u@h:x", "a:[", "a:/]", "a://h]",
                                   "a://h:12", "a://u:p@h:1/x?y#z", "a:b:c", "a:/b//c", "a:?//#//"]
    requests = [{"schema": json.dumps({"type": "string", "format": "uri"}), "strings": [json.dumps(t) for t in texts]}]
    bounds = [24, 200, 400, 800, 2048]
    for bound in bounds:
        requests.append({"schema": json.dumps({"type": "string", "format": "uri", "maxLength": bound}),
                         "strings": [json.dumps(t) for t in texts]})
    res = run(probe, requests)
    failures = 0
    for bound, r in zip(bounds, res[1:]):
        if "accepted" not in r:
            print("uri with maxLength %d refused: %s" % (bound, r.get("error")))
            r["accepted"] = [False] * len(texts)
    for i, t in enumerate(texts):
        if res[0]["accepted"][i] != uri_valid(t):
            failures += 1
            print("uri %r: accepted %s, RFC 3986 says %s" % (t, res[0]["accepted"][i], not res[0]["accepted"][i]))
        for bound, r in zip(bounds, res[1:]):
            ok = r["accepted"][i]
            if ok and not port_digits(t):
                failures += 1
                print("uri %r with maxLength %d: accepted with a port urllib.parse cannot read" % (t, bound))
            if (ok and not (uri_valid(t) and len(t) <= bound)) or (not ok and uri_plain(t) and len(t) <= bound):
                failures += 1
                print("uri %r with maxLength %d: accepted %s" % (t, bound, ok))
    print("%d uri texts (%d valid), %d failures" % (len(texts), sum(map(uri_valid, texts)), failures))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probe")
    ap.add_argument("--schemas", type=int, default=150)
    ap.add_argument("--seed", type=int, default=50)
    ap.add_argument("--one-part", type=int, default=40)
    ap.add_argument("--several-part", type=int, default=30)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    schemas = [gen_schema(rng) for _ in range(args.schemas)]
    one_part_rng = random.Random(args.seed + 1)
    schemas += [gen_one_part_schema(one_part_rng) for _ in range(args.one_part)]
    several_part_rng = random.Random(args.seed + 2)
    schemas += [gen_several_part_schema(several_part_rng) for _ in range(args.several_part)]
    first = run(args.probe, [{"schema": json.dumps(s), "samples": 10, "seed": i, "any_whitespace": False}
                             for i, s in enumerate(schemas)])
    loose = run(args.probe, [{"schema": json.dumps(unbounded(s)), "samples": 30, "seed": i, "any_whitespace": False}
                             for i, s in enumerate(schemas)])
    failures = drawn = empty = decided = matching = costly = 0
    second = []
    for s, res, loose_res in zip(schemas, first, loose):
        if "error" in res:
            if "the grammar accepts no string" in res["error"]:
                empty += 1  # a pattern no JSON string can match (a class of nothing)
                continue
            one_part = any(b.get("pattern") in ONE_PART or b.get("pattern") in SEVERAL_PART for b in bounded_strings(s))
            if "is too costly to enforce" in res["error"] and any(bounded_strings(s)) and not one_part:
                costly += 1  # bounds that would take too many counted states of wide classes
                continue
            print("refused %s: %s" % (json.dumps(s), res["error"]))
            failures += 1
            continue
        texts = [(t, None) for t in HOSTILE]
        for text in res["samples"]:
            drawn += 1
            try:
                value = json.loads(text)
            except ValueError as e:
                failures += 1
                print("not JSON for %s: %r (%s)" % (json.dumps(s), text, e))
                continue
            if not valid(s, value):
                failures += 1
                print("invalid for %s: %r" % (json.dumps(s), text))
                continue
            texts.append((json.dumps(value, ensure_ascii=False), True))
            texts.extend((respell(rng, value), True) for _ in range(2))
            texts.extend((mutate(rng, text), False) for _ in range(6))
        # The format checkers at hand are looser than the formats ("email" wants an "@"
        # only, "uri" none): candidates of a format are checked one way, as mutations are.
        exact = "format" not in json.dumps(s)
        for c in candidates(rng, s, loose_res.get("samples", []) if any(bounded_strings(s)) else []):
            value = wrap(s, c)
            ok = exact and valid(s, value, True)
            texts.append((json.dumps(value, ensure_ascii=False), ok))
            if exact:
                texts.append((respell(rng, value), ok))
            decided += exact
            matching += ok
        second.append((s, texts))
    results = run(args.probe, [{"schema": json.dumps(s), "strings": [t for t, _ in texts], "any_whitespace": False}
                               for s, texts in second])
    checked = 0
    for (s, texts), res in zip(second, results):
        for (text, canonical), ok in zip(texts, res.get("accepted", [])):
            checked += 1
            if canonical is None and ok:
                failures += 1
                print("accepted hostile text for %s: %r" % (json.dumps(s), text))
                continue
            if ok:
                try:
                    good = valid(s, json.loads(text))
                except ValueError:
                    good = False
                if not good:
                    failures += 1
                    print("accepted a text that is not a valid value for %s: %r" % (json.dumps(s), text))
            if canonical and not ok:
                failures += 1
                print("refused a valid value's text for %s: %r" % (json.dumps(s), text))
    failures += check_classes(args.probe)
    failures += check_ipv6(args.probe, rng)
    failures += check_uri(args.probe, rng)
    print("%d schemas (%d with no string, %d with bounds too costly), %d drawn texts, %d texts checked (%d candidates of bounded strings, "
          "%d of them valid), %d failures" % (len(schemas), empty, costly, drawn, checked, decided, matching, failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
