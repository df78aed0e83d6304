#!/usr/bin/env python3
"""The "uri" format, with and without length bounds, against a regular expression written
from RFC 3986's collected ABNF (its appendix A): every text drawn through the matcher is a
URI, no hand string that is not one is accepted, and without bounds every hand string that
is one is accepted (with bounds some IP literals and ports may be refused). A schema the
converter refuses as too costly is reported and left. Usage: uri_oracle.py PROBE"""
import json
import re
import subprocess
import sys

HEX = "[0-9A-Fa-f]"
PCT = "%" + HEX + HEX
UNRES = r"[A-Za-z0-9\-._~]"
SUB = r"[!$&'()*+,;=]"
PCHAR = "(?:%s|%s|%s|[:@])" % (UNRES, PCT, SUB)
DEC = r"(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]|[0-9])"
V4 = r"%s\.%s\.%s\.%s" % (DEC, DEC, DEC, DEC)
H16 = HEX + "{1,4}"
LS32 = "(?:%s:%s|%s)" % (H16, H16, V4)
V6 = "(?:" + "|".join([
    "(?:%s:){6}%s" % (H16, LS32),
    "::(?:%s:){5}%s" % (H16, LS32),
    "(?:%s)?::(?:%s:){4}%s" % (H16, H16, LS32),
    "(?:(?:%s:){0,1}%s)?::(?:%s:){3}%s" % (H16, H16, H16, LS32),
    "(?:(?:%s:){0,2}%s)?::(?:%s:){2}%s" % (H16, H16, H16, LS32),
    "(?:(?:%s:){0,3}%s)?::%s:%s" % (H16, H16, H16, LS32),
    "(?:(?:%s:){0,4}%s)?::%s" % (H16, H16, LS32),
    "(?:(?:%s:){0,5}%s)?::%s" % (H16, H16, H16),
    "(?:(?:%s:){0,6}%s)?::" % (H16, H16),
]) + ")"
VF = r"v%s+\.(?:%s|%s|:)+" % (HEX, UNRES, SUB)
IPLIT = r"\[(?:%s|%s)\]" % (V6, VF)
REGNAME = "(?:%s|%s|%s)*" % (UNRES, PCT, SUB)
HOST = "(?:%s|%s|%s)" % (IPLIT, V4, REGNAME)
USERINFO = "(?:%s|%s|%s|:)*" % (UNRES, PCT, SUB)
AUTH = "(?:%s@)?%s(?::[0-9]*)?" % (USERINFO, HOST)
SEG = PCHAR + "*"
SEGNZ = PCHAR + "+"
HIER = "(?://%s(?:/%s)*|/(?:%s(?:/%s)*)?|%s(?:/%s)*|)" % (AUTH, SEG, SEGNZ, SEG, SEGNZ, SEG)
QF = "(?:%s|[/?])*" % PCHAR
URI = re.compile(r"[A-Za-z][A-Za-z0-9+\-.]*:%s(?:\?%s)?(?:#%s)?" % (HIER, QF, QF))


def main():
    probe = sys.argv[1]
    hand = ["a:", "http://x", "a://h:12a", "a:[", "a://[::1]/", "a://[v1.x]", "a://h:80/p?q#f",
            "a:b#c#d", "a:#[", "a://u@h:1", "a:%zz", "a:%41", "1a:b", "a:/p/q", "a://h/%", "a:?#?",
            "a://[::1", "a://h]:1", "a:b c", "a://[1:2:3:4:5:6:7:8]", "a://[1:2:3:4:5:6:7:8:9]",
            "a://[::ffff:1.2.3.4]", "a://[::256.1.1.1]", "a://:1", "a://@", "a:@:"]
    reqs = []
    bounds = [(None, None), (0, 12), (0, 40), (3, 200), (0, 900), (0, 1100), (0, 1500), (0, 5000)]
    for lo, hi in bounds:
        schema = {"type": "string", "format": "uri"}
        if lo is not None:
            schema["minLength"] = lo
            schema["maxLength"] = hi
        strings = [json.dumps(s) for s in hand]
        reqs.append({"schema": json.dumps(schema), "strict": True, "any_whitespace": False,
                     "strings": strings, "samples": 300, "seed": 11})
    out = subprocess.run([probe], input="".join(json.dumps(r) + "\n" for r in reqs),
                         capture_output=True, text=True)
    bad = 0
    for (lo, hi), r, line in zip(bounds, reqs, out.stdout.splitlines()):
        got = json.loads(line)
        if "error" in got:
            print("bounds", lo, hi, "refused:", got["error"])
            continue
        samples = [json.loads(s) for s in got.get("samples", [])]
        wrong = [s for s in samples if not URI.fullmatch(s)]
        over = [s for s, a in zip(hand, got["accepted"]) if a and not URI.fullmatch(s)]
        under = [s for s, a in zip(hand, got["accepted"]) if not a and URI.fullmatch(s)
                 and (lo is None or lo <= len(s) <= hi)]
        if lo is None:
            bad += len(under)
        print("bounds %s..%s: %d drawn, %d not URIs %s; accepted though no URI %s; refused though a URI %s"
              % (lo, hi, len(samples), len(wrong), wrong[:3], over, under))
        bad += len(wrong) + len(over)
    print("%d failures" % bad)
    sys.exit(1 if bad else 0)


main()
