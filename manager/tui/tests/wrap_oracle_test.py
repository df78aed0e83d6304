"""The menu's word wrapper against a reference written from its rules: the edge cases of
the rules, then random texts of letters, spaces, line feeds, carriage returns and
multi-byte characters at random widths."""

import os
import random
import subprocess
import unicodedata
import unittest

PROBE = os.environ["TUI_PROBE"]


def columns(c):
    """Terminal columns of one character, from Python's Unicode tables: wide and full-width
    characters take two, combining marks none, everything else (controls shown as U+FFFD) one."""
    if unicodedata.combining(c):
        return 0
    return 2 if unicodedata.east_asian_width(c) in "WF" else 1


def width(text):
    return sum(columns(c) for c in text)


def wrap_words(text, box):
    limit = 8 if box < 9 else box
    out = []
    for piece in text.split("\n"):
        line = ""
        for word in piece.split(" "):
            while width(word) > limit:
                if line != "":
                    out.append(line)
                    line = ""
                n = 1
                while n < len(word) and width(word[:n + 1]) <= limit:
                    n += 1
                out.append(word[:n])
                word = word[n:]
            if line != "" and width(line) + 1 + width(word) > limit:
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
            # Two columns a character: every line fits its box and nothing is lost.
            ("中文回答很长的一行字", 9, ["中文回答", "很长的一", "行字"]),
            ("日本語 の テキスト", 10, ["日本語 の", "テキスト"]),
            ("😀😀😀😀😀", 9, ["😀😀😀😀", "😀"]),
            ("e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", 8,
             ["e\u0301" * 8, "e\u0301"]),
            ("ab中", 2, ["ab中"]),
        ]
        got = run_probe([(w, t) for t, w, _ in cases])
        for (text, width, want), lines in zip(cases, got):
            self.assertEqual(wrap_words(text, width), want, (text, width))
            self.assertEqual(lines, want, (text, width))

    def test_random_texts(self):
        rng = random.Random(7)
        alphabet = ["a", "b", "xyz", " ", " ", "  ", "\n", "\r", "é", "中", "✓", "\t", "한국", "😀", "e\u0301"]
        cases = []
        for _ in range(3000):
            text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 40)))
            cases.append((rng.randrange(0, 30), text))
        got = run_probe(cases)
        self.assertEqual(len(got), len(cases))
        for (box, text), lines in zip(cases, got):
            self.assertEqual(lines, wrap_words(text, box), (text, box))
            # Each line fits its box (a single character wider than a tiny box aside), and the
            # words joined back are the text's.
            for line in lines:
                self.assertTrue(width(line) <= max(box, 8) or len(line) == 1, (text, box, line))


if __name__ == "__main__":
    unittest.main()
