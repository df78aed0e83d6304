"""The menu's word wrapper against a reference written from its rules: the edge cases of
the rules, then random texts of letters, spaces, line feeds, carriage returns and
multi-byte characters at random widths."""

import os
import random
import subprocess
import unittest

PROBE = os.environ["TUI_PROBE"]


def wrap_words(text, width):
    limit = 8 if width < 9 else width
    out = []
    for piece in text.split("\n"):
        line = ""
        for word in piece.split(" "):
            while len(word) > limit:
                if line != "":
                    out.append(line)
                    line = ""
                out.append(word[:limit])
                word = word[limit:]
            if line != "" and len(line) + 1 + len(word) > limit:
                out.append(line)
                line = ""
            line = line + " " + word if line != "" else line + word
        out.append(line)
    return out


def run_probe(cases):
    data = "".join(f"{w} {t.encode().hex() or '-'}\n" for w, t in cases)
    out = subprocess.run([PROBE, "wrap"], input=data.encode(), capture_output=True, check=True)
    results = []
    for line in out.stdout.decode().splitlines():
        fields = line.split(" ")
        lines = ["" if f == "-" else bytes.fromhex(f).decode() for f in fields[1:]]
        assert int(fields[0]) == len(lines)
        results.append(lines)
    return results


class WrapWords(unittest.TestCase):
    def test_rules_by_example(self):
        cases = [
            ("", 20, [""]),
            ("ab\n", 20, ["ab", ""]),
            ("\n\n", 20, ["", "", ""]),
            ("a" * 20, 5, ["a" * 8, "a" * 8, "a" * 4]),
            ("abc def ghijk", 7, ["abc def", "ghijk"]),
            ("ab  cd", 20, ["ab  cd"]),
            ("a\rb c", 20, ["a\rb c"]),
            ("ünïcödé wörds", 9, ["ünïcödé", "wörds"]),
            ("exactly9 x", 9, ["exactly9", "x"]),
        ]
        got = run_probe([(w, t) for t, w, _ in cases])
        for (text, width, want), lines in zip(cases, got):
            self.assertEqual(wrap_words(text, width), want, (text, width))
            self.assertEqual(lines, want, (text, width))

    def test_random_texts(self):
        rng = random.Random(7)
        alphabet = ["a", "b", "xyz", " ", " ", "  ", "\n", "\r", "é", "中", "✓", "\t"]
        cases = []
        for _ in range(3000):
            text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 40)))
            cases.append((rng.randrange(0, 30), text))
        got = run_probe(cases)
        self.assertEqual(len(got), len(cases))
        for (width, text), lines in zip(cases, got):
            self.assertEqual(lines, wrap_words(text, width), (text, width))


if __name__ == "__main__":
    unittest.main()
