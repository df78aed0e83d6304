#!/usr/bin/env python3
"""Masks of a tool call whose JSON arguments are one of many objects, checked bit by bit.

The structural tag holds a json_schema whose anyOf has hundreds of objects, each with one
required string member; every case opens with the same brace and whitespace. A run of
whitespace after the brace (a token of 128 spaces) must cost a fill or a token a few
thousand steps at most, not a step per case and byte. Each mask bit must equal two
independent answers: whether the matcher takes the token after the prefix, and whether
prefix + token can still be completed to a text of the language, decided here by Python's re
over a regular expression for the prefixes of the language, built from the language's own
description (JSON whitespace, the member names, JSON strings without escapes: no token or
prefix holds a backslash, and none is needed to complete a text). Stop bits: whether the
prefix is a whole text. Entries are built both by the compile and by the fills alone.
Usage: tag_mask_oracle.py PROBE [--cases N]"""
import argparse
import json
import re
import subprocess
import sys

WS = r"[\t\n\r ]"
STRING_CHAR = r'[^"\\\x00-\x1f]'
# Most parser work one fill, or one token after a prefix, may take here.
MOST_WORK = 20000


def lit(s):
    return ("lit", s)


def full(node):
    kind = node[0]
    if kind == "lit":
        return re.escape(node[1])
    if kind == "cls":
        return node[1]
    if kind == "star":
        return "(?:%s)*" % full(node[1])
    if kind == "seq":
        return "".join(full(n) for n in node[1])
    return "(?:%s)" % "|".join(full(n) for n in node[1])


def prefixes(node):
    """A regular expression for the prefixes of the texts of node."""
    kind = node[0]
    if kind == "lit":
        out = ""
        for ch in reversed(node[1]):
            out = "(?:%s%s)?" % (re.escape(ch), out)
        return out
    if kind == "cls":
        return "(?:%s)?" % node[1]
    if kind == "star":
        return "(?:%s)*%s" % (full(node[1]), prefixes(node[1]))
    if kind == "seq":
        parts = node[1]
        if not parts:
            return ""
        return "(?:%s|%s%s)" % (prefixes(parts[0]), full(parts[0]), prefixes(("seq", parts[1:])))
    return "(?:%s)" % "|".join(prefixes(n) for n in node[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probe")
    ap.add_argument("--cases", type=int, default=600)
    args = ap.parse_args()
    keys = ["p" * 40 + str(i) for i in range(args.cases)]
    schema = {"anyOf": [{"type": "object", "properties": {k: {"type": "string"}}, "required": [k],
                         "additionalProperties": False} for k in keys]}
    tag = {"type": "structural_tag",
           "format": {"type": "tag", "begin": "<f>", "content": {"type": "json_schema", "json_schema": schema},
                      "end": "</f>"}}
    ws = ("star", ("cls", WS))
    member = ("alt", [lit('"%s"' % k) for k in keys])
    language = ("seq", [lit("<f>{"), ws, member, ws, lit(":"), ws, lit('"'), ("star", ("cls", STRING_CHAR)), lit('"'),
                        ws, lit("}</f>")])
    whole = re.compile(full(language), re.S)
    viable = re.compile(prefixes(language), re.S)

    vocab = ["</s>", "<f>", "{", " ", "  ", "\n", "\t", "\r\n", " " * 128, " " * 127 + "\n", " " * 64 + '"',
             '"', '"p', "p", "pp", "p" * 16, "p" * 40, "p" * 39 + "q", "1", "12", "5", "59", '5"', '":', '" :',
             ":", " :", ': "', '"ab', "ab", "a\nb", '"}', "}", "}</f>", "</f>", "</", "f>", "x", " }", '" }',
             "{\n", "{ ", "{ \"", '{"']
    key = keys[len(keys) // 2]
    prefixes_list = ["", "<f>", "<f>{", "<f>{ ", "<f>{" + " " * 130, "<f>{\n\t", '<f>{ "', '<f>{"ppp',
                     '<f>{"' + "p" * 40, '<f>{"' + key, '<f>{"' + key + '"', '<f>{"' + key + '" ',
                     '<f>{"' + key + '" :', '<f>{"' + key + '" : "ab', '<f>{"' + key + '" : "ab" ',
                     '<f>{"' + key + '" : "ab"}', '<f>{"' + key + '" : "ab"}</f>', '<f>{ "' + key + '":""  }</f>']
    failures = 0
    for slice_ms in (None, 0):
        request = {"vocab": vocab, "prefixes": prefixes_list, "tag": json.dumps(tag)}
        if slice_ms is not None:
            request["slice"] = slice_ms
        result = subprocess.run([args.probe], input=json.dumps(request) + "\n", capture_output=True, text=True,
                                check=True)
        got = json.loads(result.stdout)
        if "error" in got:
            print("refused (slice %s): %s" % (slice_ms, got["error"]))
            failures += 1
            continue
        checked = 0
        for prefix, mask, parsed, work in zip(prefixes_list, got["masks"], got["parsed"], got["work"]):
            if viable.fullmatch(prefix) is None:
                if mask is not None:
                    print("prefix %r taken, but no text starts so" % prefix)
                    failures += 1
                continue
            if mask is None:
                print("prefix %r refused" % prefix)
                failures += 1
                continue
            want = "1" if whole.fullmatch(prefix) else "0"
            want += "".join("1" if viable.fullmatch(prefix + t) else "0" for t in vocab[1:])
            for i, (m, p, w) in enumerate(zip(mask, parsed, want)):
                checked += 1
                if m != w or p != w:
                    print("slice %s prefix %r token %r: mask %s, taken %s, expected %s" %
                          (slice_ms, prefix, vocab[i], m, p, w))
                    failures += 1
            if work > MOST_WORK:
                print("slice %s prefix %r: %d parser work, more than %d" % (slice_ms, prefix, work, MOST_WORK))
                failures += 1
        print("slice %s: %d prefixes, %d bits checked, most work %d" %
              (slice_ms, len(prefixes_list), checked, max(got["work"])))
    print("%d failures" % failures)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
