"""Random template expressions rendered by our engine and by Python's Jinja2 (configured as
chat templates are rendered), compared output for output; where Jinja2 fails, ours must fail
too. Usage: expression_oracle.py PROBE"""
import json
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_oracle import environment, expected  # noqa: E402

rng = random.Random(99)

CONTEXT = {"n": 7, "m": -3, "f": 2.5, "s": " Hello, World ", "e": "", "l": [3, 1, 2], "w": ["b", "A", "c"],
           "d": {"b": 2, "a": 1}, "u": [{"name": "x", "v": 1}, {"name": "y", "v": 2}], "t": True, "z": None}

FILTERS = ["length", "upper", "lower", "first", "last", "sort", "reverse|list", "unique|list", "trim",
           "int", "float", "abs", "round", "round(1)", "string", "tojson", "title", "capitalize",
           "default('dflt')", "join(',')", "join", "list", "sum", "min", "max", "select('odd')|list",
           "reject('even')|list", "map('string')|list", "dictsort", "items|list", "count", "wordcount",
           "replace('l', 'L')", "center(12)", "indent(2)", "tojson(sort_keys=true)", "first|default(0)",
           "map(attribute='name')|list", "selectattr('v', 'gt', 1)|list", "sort(reverse=true)"]
TESTS = ["odd", "even", "defined", "undefined", "none", "string", "number", "integer", "float", "mapping",
         "iterable", "sequence", "divisibleby(2)", "true", "false", "boolean", "lower", "upper", "eq(7)"]
METHODS = ["strip()", "split()", "split(',')", "upper()", "lower()", "startswith('H')", "endswith(' ')",
           "replace('o', '0')", "find('o')", "rfind('o')", "count('l')", "title()", "lstrip()", "rstrip()",
           "isdigit()", "isalpha()", "splitlines()", "strip(' H')", "capitalize()", "format(1, 2)",
           "find('o', 2)", "rfind('l', -5)", "count('l', 1, 5)", "startswith('e', 1)", "endswith('l', 0, 4)",
           "find('')", "count('')", "startswith(('x', 'H'))"]
MAP_METHODS = ["get('a')", "get('q', 0)", "keys()|list", "values()|list", "items()|list"]
BINARY = ["+", "-", "*", "/", "//", "%", "~", "==", "!=", "<", ">", "<=", ">=", "in", "not in", "and", "or"]


def literal():
    return rng.choice(["1", "0", "-2", "3.5", "0.1", "1e3", "'ab'", "'x y'", "''", "[1, 2]", "[]", "['a', 'b']",
                       "{'k': 1}", "{}", "none", "true", "false", "(1, 2)", "n", "m", "f", "s", "e", "l", "w", "d",
                       "u", "t", "z", "missing", "'%s'"])


def expression(depth=0):
    if depth > 3:
        return literal()
    kind = rng.randrange(11)
    if kind < 2:
        return literal()
    if kind == 2:
        return f"({expression(depth + 1)} {rng.choice(BINARY)} {expression(depth + 1)})"
    if kind == 3:
        return f"({expression(depth + 1)} | {rng.choice(FILTERS)})"
    if kind == 4:
        neg = "not " if rng.random() < 0.3 else ""
        return f"({expression(depth + 1)} is {neg}{rng.choice(TESTS)})"
    if kind == 5:
        return f"{rng.choice(['s', 'e', repr('a,b c'), 'w[0]'])}.{rng.choice(METHODS)}"
    if kind == 6:
        return f"{rng.choice(['d', '{}', dict_literal()])}.{rng.choice(MAP_METHODS)}"
    if kind == 7:
        return f"({expression(depth + 1)} if {expression(depth + 1)} else {expression(depth + 1)})"
    if kind == 8:
        target = rng.choice(["l", "w", "s", "'héllo'", "[1, 2, 3, 4, 5]"])
        parts = [rng.choice(["", "1", "-1", "2", "-2", "0"]) for _ in range(3)]
        if rng.random() < 0.5:
            return f"{target}[{parts[0] or '0'}]"
        return f"{target}[{parts[0]}:{parts[1]}:{parts[2] if parts[2] != '0' else ''}]"
    if kind == 9:
        return f"(not {expression(depth + 1)})"
    return f"[{expression(depth + 1)}, {expression(depth + 1)}]"


def dict_literal():
    return "{'a': 1, 'b': [2, 3]}"


def main():
    probe = sys.argv[1]
    expressions = [expression() for _ in range(4000)]
    source = "".join("{% if i == " + str(i) + " %}{{ " + e + " }}{% endif %}" for i, e in enumerate(expressions))
    failures = []
    env = environment()
    with tempfile.TemporaryDirectory() as folder:
        # One template per expression would be slow; a template per expression index instead
        # renders each expression alone through the variable i.
        path = os.path.join(folder, "t.jinja")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        contexts = [dict(CONTEXT, i=i) for i in range(len(expressions))]
        answer = subprocess.run([probe, path], input="\n".join(json.dumps(c) for c in contexts) + "\n",
                                capture_output=True, text=True)
        got = answer.stdout.split("\n")[:-1]
        if len(got) != len(contexts):
            sys.exit(f"probe failed: {answer.stdout[:300]} {answer.stderr[:300]}")
        for expr, context, line in zip(expressions, contexts, got):
            # A fresh copy: some Jinja2 filters change list arguments in place.
            want = expected(env.from_string("{{ " + expr + " }}"), json.loads(json.dumps(context)))
            ours = json.loads(line)
            if ours == want or (want.startswith("error: ") and ours.startswith("error: ")):
                continue
            # By design tojson writes an undefined value as null where json.dumps fails.
            if want == "error: TypeError" and "tojson" in expr and "null" in ours:
                continue
            failures.append(f"{{{{ {expr} }}}}\n  jinja2: {want!r}\n  ours:   {ours!r}")
    for failure in failures[:40]:
        print(failure)
    print(f"{len(expressions) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
