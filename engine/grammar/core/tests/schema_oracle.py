#!/usr/bin/env python3
"""JSON-schema grammars checked with python3-jsonschema.

Random tool-like schemas are converted by the probe; texts drawn through the matcher must
parse with json and validate; mutated texts the matcher accepts must validate too; the
canonical forms (json.dumps) of drawn values must be accepted. Usage:
schema_oracle.py PROBE [--schemas N] [--seed S]"""
import argparse
import json
import random
import subprocess
import sys

import jsonschema

FORMATS = ["date", "uuid", "ipv4", "email"]


def gen_schema(rng, depth):
    r = rng.random()
    if depth > 2 or r < 0.45:
        kind = rng.choice(["string", "integer", "number", "boolean", "null", "enum", "const",
                           "bounded", "strlen", "pattern", "format"])
        if kind == "enum":
            return {"enum": rng.sample(["a", "b c", "é", 1, -2, True, None, 2.5], rng.randint(1, 4))}
        if kind == "const":
            return {"const": rng.choice(["x", 7, False, None, "q\"uote"])}
        if kind == "bounded":
            lo = rng.randint(-1000, 1000)
            s = {"type": "integer", "minimum": lo, "maximum": lo + rng.choice([0, 1, 9, 10, 99, 1234])}
            if rng.random() < 0.3:
                s = {"type": "integer", "exclusiveMinimum": lo}
            return s
        if kind == "strlen":
            lo = rng.randint(0, 3)
            return {"type": "string", "minLength": lo, "maxLength": lo + rng.randint(0, 4)}
        if kind == "pattern":
            return {"type": "string", "pattern": rng.choice(["^[a-z]{2,4}$", "^\\d+(-\\d+)?$", "^(yes|no)$"])}
        if kind == "format":
            return {"type": "string", "format": rng.choice(FORMATS)}
        return {"type": kind}
    if r < 0.7:
        n = rng.randint(0, 4)
        names = rng.sample(["name", "id", "tags", "city", "days", "opt", "x y", "ünï"], n)
        props = {k: gen_schema(rng, depth + 1) for k in names}
        s = {"type": "object", "properties": props,
             "required": [k for k in names if rng.random() < 0.5]}
        if rng.random() < 0.2:
            s["additionalProperties"] = False
        elif rng.random() < 0.1:
            s["unevaluatedProperties"] = False
        return s
    if r < 0.85:
        s = {"type": "array", "items": gen_schema(rng, depth + 1)}
        if rng.random() < 0.5:
            s["minItems"] = rng.randint(0, 2)
        if rng.random() < 0.5:
            s["maxItems"] = s.get("minItems", 0) + rng.randint(0, 3)
        if rng.random() < 0.3:
            s["prefixItems"] = [gen_schema(rng, depth + 1) for _ in range(rng.randint(1, 2))]
            if rng.random() < 0.5:
                s["items"] = False
        return s
    if r < 0.92:
        return {"anyOf": [gen_schema(rng, depth + 1) for _ in range(rng.randint(2, 3))]}
    return gen_all_of(rng, depth)


def gen_object(rng, depth, names):
    n = rng.randint(1, 3)
    chosen = rng.sample(names, n)
    s = {"type": "object", "properties": {k: gen_schema(rng, depth + 1) for k in chosen},
         "required": [k for k in chosen if rng.random() < 0.5]}
    if rng.random() < 0.2:
        s["additionalProperties"] = False
    elif rng.random() < 0.2:
        s["additionalProperties"] = True
    return s


def gen_all_of(rng, depth):
    """allOf of schemas whose constraints merge: objects, integer and number bounds, string
    lengths, array bounds, literals with a type, and unions distributed over them."""
    kind = rng.choice(["objects", "numbers", "strings", "arrays", "literal", "union", "beside"])
    if kind == "objects":
        names = ["id", "city", "days", "tags"]
        return {"allOf": [gen_object(rng, depth, names) for _ in range(rng.randint(2, 3))]}
    if kind == "numbers":
        lo = rng.randint(-500, 500)
        parts = [{"minimum": lo}, {"maximum": lo + rng.randint(0, 300)},
                 {"exclusiveMinimum": lo - rng.randint(0, 3) - rng.choice([0, 0.25])},
                 {"type": "number", "maximum": lo + 500.5}]
        first = {"type": rng.choice(["integer", "number"])}
        return {"allOf": [first] + rng.sample(parts, rng.randint(1, 4))}
    if kind == "strings":
        # A pattern beside length bounds is refused (json_schema_test covers it).
        if rng.random() < 0.3:
            return {"allOf": [{"type": "string"}, {"pattern": "^[a-z]{2,4}$"}]}
        return {"allOf": [{"type": "string", "minLength": rng.randint(0, 3)}, {"maxLength": rng.randint(3, 6)}]}
    if kind == "arrays":
        item = gen_schema(rng, depth + 1)
        return {"allOf": [{"type": "array", "items": item, "minItems": rng.randint(0, 2)},
                          {"type": "array", "maxItems": rng.randint(2, 4)}]}
    if kind == "literal":
        return {"allOf": [{"enum": ["a", "bb", 3, -4, True, None, "long one"]},
                          rng.choice([{"type": "string", "maxLength": 2}, {"type": "integer", "minimum": 0},
                                      {"type": "boolean"}, {"enum": [3, "a", None]}])]}
    if kind == "union":
        return {"allOf": [{"anyOf": [{"type": "integer", "minimum": 5}, {"type": "string"}, {"type": "null"}]},
                          rng.choice([{"type": "integer", "maximum": 9}, {"maxLength": 3}, {"type": ["string", "null"]}])]}
    s = gen_object(rng, depth, ["x", "y", "z"])
    s["anyOf"] = [{"required": [k]} for k in s["properties"]]
    return s


def shuffled(rng, value):
    """The value with the members of every object in a random order."""
    if isinstance(value, dict):
        items = [(k, shuffled(rng, v)) for k, v in value.items()]
        rng.shuffle(items)
        return dict(items)
    if isinstance(value, list):
        return [shuffled(rng, v) for v in value]
    return value


def mutate(rng, text):
    if not text:
        return text
    i = rng.randrange(len(text))
    op = rng.randrange(3)
    c = rng.choice(['"', ",", "1", "}", "]", " ", "a", "-", "."])
    if op == 0:
        return text[:i] + text[i + 1:]
    if op == 1:
        return text[:i] + c + text[i:]
    return text[:i] + c + text[i + 1:]


def run(probe, requests):
    data = "".join(json.dumps(r) + "\n" for r in requests)
    out = subprocess.run([probe], input=data, capture_output=True, text=True, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


# Count keywords with the types that read them; each is also tried beside a type that does
# not, since a schema with a bad count is no schema whatever its type.
COUNT_KEYWORDS = {"minLength": "string", "maxLength": "string", "minItems": "array", "maxItems": "array",
                  "minContains": "array", "maxContains": "array", "minProperties": "object",
                  "maxProperties": "object"}
COUNT_VALUES = ["0", "3", "2.0", "1e3", "2.5", "0.5", "-1", "-0.5", "1e-9", '"3"', "null", "true", "[1]", "-0.0", "1e300"]


# Schemas whose sub-schema (%s) the instance's type does not read.
NESTED_HOLDERS = ['{"type": "string", "items": %s}', '{"type": "integer", "properties": {"a": %s}}',
                  '{"type": "boolean", "$defs": {"x": %s}}', '{"type": "null", "prefixItems": [true, %s]}',
                  '{"type": "string", "additionalProperties": %s}', '{"type": "number", "contains": %s}',
                  '{"type": "string", "dependentSchemas": {"a": %s}}',
                  '{"type": "array", "items": {"type": "string", "propertyNames": %s}}']


def check_count_keywords(probe):
    """Schemas with a count keyword are refused, with the keyword named, exactly when
    jsonschema calls the schema invalid."""
    cases = []  # (keyword, schema text): values as JSON writes them (1e400 is past doubles)
    for key, own in COUNT_KEYWORDS.items():
        for value in COUNT_VALUES:
            for typ in (own, "integer"):
                cases.append((key, '{"type": "%s", "%s": %s}' % (typ, key, value)))
            # Inside sub-schemas that the instance's type never reads.
            for holder in NESTED_HOLDERS:
                cases.append((key, holder % ('{"%s": %s}' % (key, value))))
    results = run(probe, [{"schema": text, "strict": False, "strings": []} for _, text in cases])
    failures = 0
    for (key, s), res in zip(cases, results):
        try:
            jsonschema.Draft202012Validator.check_schema(json.loads(s))
            valid = True
        except jsonschema.SchemaError:
            valid = False
        error = res.get("error", "")
        refused_for_it = error.startswith("grammar: " + key + " must")
        if refused_for_it == valid:
            failures += 1
            print("count keyword %s: %s" % (s, error or "accepted"))
    print("%d count-keyword schemas, %d failures" % (len(cases), failures))
    return failures


# Schemas without "type" whose keywords speak of one type, alone and beside a combinator:
# every text accepted must validate (a keyword left unread lets invalid values through).
UNTYPED = ['{"maxItems": 1}', '{"minItems": 3}', '{"minItems": 1, "maxItems": 2}', '{"maxLength": 1}',
           '{"minProperties": 2}', '{"maximum": 3}',
           '{"anyOf": [{"type": "array"}, {"type": "integer"}], "maxItems": 1}',
           '{"oneOf": [{"type": "array", "items": {"type": "integer"}}, {"type": "null"}], "minItems": 2}',
           '{"anyOf": [{"type": "string"}, {"type": "array"}], "maxItems": 0}']
UNTYPED_TEXTS = ["[]", "[1]", "[1, 2]", "[1, 2, 3]", '["a", "b", "c", "d"]', "5", '"a"', '"abc"', "null",
                 '{"a": 1}', '{"a": 1, "b": 2}', "7"]


def check_untyped(probe):
    results = run(probe, [{"schema": s, "strings": UNTYPED_TEXTS, "samples": 12, "seed": 3} for s in UNTYPED])
    failures = 0
    for s, res in zip(UNTYPED, results):
        if "error" in res:
            continue
        validator = jsonschema.Draft202012Validator(json.loads(s))
        accepted = [t for t, ok in zip(UNTYPED_TEXTS, res["accepted"]) if ok] + res["samples"]
        for text in accepted:
            if not validator.is_valid(json.loads(text)):
                failures += 1
                print("untyped %s accepts the invalid %r" % (s, text))
    print("%d untyped schemas, %d failures" % (len(UNTYPED), failures))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probe")
    ap.add_argument("--schemas", type=int, default=120)
    ap.add_argument("--seed", type=int, default=77)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    schemas = []
    for i in range(args.schemas):
        s = gen_schema(rng, 0)
        if i % 3 == 0:
            s = {"type": "object", "properties": {"args": s}, "required": ["args"]}
        schemas.append(s)
    # Long enums (the matcher holds their values as one automaton), from a generator of
    # their own so the schemas above stay as they were.
    erng = random.Random(args.seed + 1)
    pool = ["", "a", "ab", "abc", "a\"b", "\u00e9", "caf\u00e9", 1, 12, 120, -1, 2.5, True, False, None, []]
    for n in (16, 40, 300):
        values = erng.sample(pool, erng.randint(4, len(pool)))
        values += ["v_%d" % erng.randrange(10 ** 5) for _ in range(n)]
        schemas.append({"type": "object", "properties": {"e": {"enum": values}, "n": {"type": "integer"}},
                        "required": ["e"]})
    # Every third schema with members in any order: shuffled canonical forms must be accepted.
    first = run(args.probe, [{"schema": json.dumps(s), "samples": 12, "seed": i, "any_order": i % 3 == 1,
                              "any_whitespace": i % 2 == 0} for i, s in enumerate(schemas)])
    failures = check_count_keywords(args.probe) + check_untyped(args.probe)
    drawn = 0
    refused = 0
    second = []
    for i, (s, res) in enumerate(zip(schemas, first)):
        if "error" in res and "the grammar accepts no string" in res["error"]:
            # The generator makes some schemas no value satisfies (too few items allowed).
            continue
        if "error" in res and res["error"].startswith("grammar: allOf cannot "):
            # Merges the header lists as refused (a pattern beside lengths from another
            # member's schema); json_schema_test covers them.
            refused += 1
            continue
        if "error" in res:
            print("refused %s: %s" % (json.dumps(s), res["error"]))
            failures += 1
            continue
        validator = jsonschema.Draft202012Validator(s, format_checker=jsonschema.FormatChecker())
        texts = []
        for text in res["samples"]:
            drawn += 1
            try:
                value = json.loads(text)
            except ValueError as e:
                failures += 1
                print("not JSON for %s: %r (%s)" % (json.dumps(s), text, e))
                continue
            errors = list(validator.iter_errors(value))
            if errors:
                failures += 1
                print("invalid for %s: %r: %s" % (json.dumps(s), text, errors[0].message))
                continue
            try:
                # Canonical forms: json.dumps as clients write it (the compact and indented
                # forms need free whitespace). Values beyond doubles have none.
                texts.append((json.dumps(value, ensure_ascii=False, allow_nan=False), True))
                if i % 3 == 1:
                    texts.append((json.dumps(shuffled(rng, value), ensure_ascii=False, allow_nan=False), True))
                if i % 2 == 0:
                    texts.append((json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False), True))
                    texts.append((json.dumps(value, ensure_ascii=False, indent=2, allow_nan=False), True))
            except ValueError:
                pass
            for _ in range(4):
                m = mutate(rng, text)
                try:
                    m.encode("utf-8")
                except UnicodeEncodeError:
                    continue  # a lone surrogate: not text the matcher could see
                texts.append((m, False))
        # Escaped lone surrogates are valid JSON but have no UTF-8 form in a canonical text.
        texts = [(t, c) for t, c in texts if t.encode("utf-8", "surrogatepass") == t.encode("utf-8", "ignore")]
        second.append((s, validator, texts, i))
    results = run(args.probe, [{"schema": json.dumps(s), "strings": [t for t, _ in texts], "any_order": i % 3 == 1,
                                "any_whitespace": i % 2 == 0} for s, _, texts, i in second])
    canonical = 0
    for (s, validator, texts, i), res in zip(second, results):
        if "error" in res:
            failures += 1
            print("refused on the second pass %s: %s" % (json.dumps(s), res["error"]))
            continue
        for (text, is_canonical), ok in zip(texts, res["accepted"]):
            try:
                value = json.loads(text)
                valid = validator.is_valid(value)
            except ValueError:
                value, valid = None, False
            if ok and not valid:
                failures += 1
                print("accepted invalid text for %s: %r" % (json.dumps(s), text))
            if is_canonical:
                canonical += 1
                if not ok:
                    failures += 1
                    print("refused canonical text for %s: %r" % (json.dumps(s), text))
    print("%d schemas (%d allOf merges refused), %d drawn texts, %d canonical forms, %d failures" %
          (len(schemas), refused, drawn, canonical, failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
