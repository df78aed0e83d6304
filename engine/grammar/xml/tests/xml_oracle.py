"""Random schemas in every XML style: texts drawn from each style's grammar are read back (by
the engine's own call parser for "qwen_xml", by a small reader per style here) and the values
must satisfy the schema (python3-jsonschema). Numbers beyond the double range, unions of two
non-null types and untyped const/enum stay out: those are not read back unambiguously."""
import json
import random
import re
import subprocess
import sys

import jsonschema

SAMPLER = sys.argv[1]
rng = random.Random(7)
BAR = "\uff5c"
WORDS = ["red", "green", "x y", "a<b", "multi\nline"]


def scalar():
    k = rng.randint(0, 9)
    if k == 0:
        return {"type": "string"}
    if k == 1:
        return {"type": "string", "description": "text"}
    if k == 2:
        return {"type": "string", "enum": rng.sample(WORDS, rng.randint(1, 3))}
    if k == 3:
        return {"type": "string", "maxLength": rng.randint(1, 6)}
    if k == 4:
        return {"type": "string", "pattern": "[a-z]{1,4}"}
    if k == 5:
        lo = rng.randint(-100, 100)
        return {"type": "integer", "minimum": lo, "maximum": lo + rng.randint(0, 1000)}
    if k == 6:
        return {"type": "integer"}
    if k == 7:
        return {"type": "number"}
    if k == 8:
        return {"type": "boolean"}
    return {"anyOf": [rng.choice([{"type": "integer"}, {"type": "boolean"}, {"type": "string", "enum": ["on", "off"]}]),
                      {"type": "null"}]}


def value(depth):
    r = rng.random()
    if depth >= 2 or r < 0.7:
        return scalar()
    if r < 0.85:
        return {"type": "array", "items": scalar(), "maxItems": 3}
    return obj(depth + 1)


def obj(depth):
    names = rng.sample(["city", "days", "flag", "note", "level", "tags", "when"], rng.randint(1, 4))
    props = {n: value(depth) for n in names}
    req = [n for n in names if rng.random() < 0.7]
    return {"type": "object", "properties": props, "required": req, "additionalProperties": False}


def is_string_schema(s):
    return s.get("type") == "string"


def raw_string(schema):
    return set(schema) <= {"type", "description"}


def typed(raw, schema, strip=False):
    # A string whose grammar is not the raw text stands between whitespace that belongs to
    # the markup, as every other non-raw value does.
    if schema is not None and is_string_schema(schema):
        return raw if raw_string(schema) else raw.strip(" \n\r\t")
    text = raw.strip() if strip else raw
    if schema is not None and "anyOf" in schema and text != "null" and is_string_schema(schema["anyOf"][0]):
        return raw
    return json.loads(text)


def read_pairs(text, pattern, props):
    out = {}
    for m in re.finditer(pattern, text, re.S):
        key, raw = m.group("k"), m.group("v")
        out[key] = typed(raw, props.get(key))
    return out


def read_general(style, text, schema):
    props = schema.get("properties", {})
    if style == "glm_xml":
        return read_pairs(text, r"<arg_key>(?P<k>.*?)</arg_key>\s*<arg_value>(?P<v>.*?)</arg_value>", props)
    if style == "minimax_xml":
        return read_pairs(text, r'<parameter name="(?P<k>[^"]*)">(?P<v>.*?)</parameter>', props)
    if style == "kimi_k3_xml":
        out = read_pairs(text, r'<\|open\|>argument key="(?P<k>[^"]*)" type="[a-z]+"<\|sep\|>(?P<v>.*?)<\|close\|>argument<\|sep\|>', props)
        return {k.replace("&quot;", '"').replace("&amp;", "&"): v for k, v in out.items()}
    if style in ("deepseek_xml", "deepseek_v4_1_xml"):
        gap = " " if style == "deepseek_v4_1_xml" else ""
        pattern = ("<" + BAR + "DSML" + BAR + gap + r'parameter name="(?P<k>[^"]*)" string="(?P<s>true|false)">(?P<v>.*?)</'
                   + BAR + "DSML" + BAR + gap + "parameter>")
        return {m.group("k"): (m.group("v") if m.group("s") == "true" else json.loads(m.group("v")))
                for m in re.finditer(pattern, text, re.S)}
    raise ValueError(style)


def read_cohere(text, schema):
    pos = 0

    def element(s):
        nonlocal pos
        m = re.compile(r'<cofl:value(?: name="(?P<n>[^"]*)")? type="(?P<t>raw|json|dict|list)">').match(text, pos)
        assert m, text[pos:pos + 40]
        pos = m.end()
        name, kind = m.group("n"), m.group("t")
        if name is not None:
            name = name.replace("&quot;", '"').replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")
            s = s.get("properties", {}).get(name, {})
        if kind in ("raw", "json"):
            end = text.index("</cofl:value>", pos)
            raw = text[pos:end]
            pos = end + len("</cofl:value>")
            if kind == "json":
                v = json.loads(raw)
            else:
                v = raw if is_string_schema(s) and raw_string(s) else raw.strip(" \n\r\t")
        else:
            items = []
            while True:
                while text[pos] in " \n\r\t":
                    pos += 1
                if text.startswith("</cofl:value>", pos):
                    pos += len("</cofl:value>")
                    break
                items.append(element(s if kind == "dict" else s.get("items", {})))
            v = {n: x for n, x in items} if kind == "dict" else [x for _, x in items]
        return name, v

    out = {}
    while True:
        while pos < len(text) and text[pos] in " \n\r\t":
            pos += 1
        if pos >= len(text):
            return out
        n, v = element(schema)
        out[n] = v


def read_m3(text, schema):
    mark = "]<]minimax[>["

    def content(raw, s):
        if s.get("type") == "object":
            return elements(raw, s.get("properties", {}))
        if s.get("type") == "array":
            return [content(v, s["items"]) for _, v in pairs(raw)]
        return typed(raw, s, strip=True)

    def pairs(raw):
        out, pos = [], 0
        while True:
            m = re.compile(r"\s*" + re.escape(mark) + r"<([^>]+)>").match(raw, pos)
            if not m:
                return out
            name = m.group(1)
            close = mark + "</" + name + ">"
            depth, i = 1, m.end()
            opener = mark + "<" + name + ">"
            while depth:
                nxt_open, nxt_close = raw.find(opener, i), raw.find(close, i)
                if nxt_open != -1 and nxt_open < nxt_close:
                    depth, i = depth + 1, nxt_open + len(opener)
                else:
                    depth, i = depth - 1, nxt_close + len(close)
            out.append((name, raw[m.end():i - len(close)]))
            pos = i

    def elements(raw, props):
        return {n: content(v, props[n]) for n, v in pairs(raw)}

    return elements(text, schema.get("properties", {}))


STYLES = ["qwen_xml", "minimax_xml", "deepseek_xml", "glm_xml", "kimi_k3_xml", "deepseek_v4_1_xml", "cohere_xml",
          "minimax_m3_xml"]


def m3_ok(schema):
    def ok(s):
        if s.get("type") == "string":
            return set(s) <= {"type", "description", "enum"}
        if s.get("type") == "object":
            return all(ok(p) for p in s["properties"].values())
        if s.get("type") == "array":
            return ok(s["items"])
        return True
    return ok(schema)


def main():
    jobs = []
    for i in range(60):
        schema = obj(0)
        for style in STYLES:
            if style == "minimax_m3_xml" and not m3_ok(schema):
                continue
            jobs.append({"schema": schema, "style": style, "seed": i, "count": 6})
    proc = subprocess.run([SAMPLER], input="".join(json.dumps(j) + "\n" for j in jobs).encode(), capture_output=True)
    if proc.returncode != 0:
        print(proc.stderr.decode())
        sys.exit(1)
    failures = checked = skipped = 0
    huge = re.compile(r"-?\d+(?:\.\d+)?[eE][+-]?\d+")
    for job, line in zip(jobs, proc.stdout.decode().splitlines()):
        out = json.loads(line)
        style, schema = job["style"], job["schema"]
        for k, text in enumerate(out["texts"]):
            if any(float(m) in (float("inf"), float("-inf")) for m in huge.findall(text)):
                skipped += 1  # a number beyond the double range
                continue
            try:
                if style == "qwen_xml":
                    assert out["arguments"][k] is not None, "no call read back"
                    value = json.loads(out["arguments"][k])
                elif style == "cohere_xml":
                    value = read_cohere(text, schema)
                elif style == "minimax_m3_xml":
                    value = read_m3(text, schema)
                else:
                    value = read_general(style, text, schema)
                jsonschema.validate(value, schema)
                checked += 1
            except (AssertionError, ValueError, KeyError, IndexError, jsonschema.ValidationError) as e:
                failures += 1
                print("FAIL", style, json.dumps(schema), repr(text), "->", getattr(e, "message", e))
    print(f"{checked} texts checked, {skipped} skipped, {failures} failures")
    sys.exit(1 if failures or checked < 1000 else 0)


main()
