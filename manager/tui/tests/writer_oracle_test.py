"""The difference writer against pyte's terminal model: random frame sequences (small
changes, resizes, lost screens, hostile texts) are replayed by pyte, which must show exactly
the cell buffer of every frame; and every escape in the output opens one of the writer's own
sequences, with no other control character anywhere."""

import os
import re
import subprocess
import sys
import unicodedata
import unittest

import pyte

FRAMES = os.environ["TUI_FRAMES"]

# Colour numbers as the program prints them (its enum order) and pyte's names for them.
# pyte 0.8 folds the bright colours into the plain ones, so dark gray (90/100) is replayed
# as magenta, a colour the frames never use; dim (2), which pyte does not keep, as underline.
COLORS = {0: "default", 1: "black", 2: "red", 3: "green", 4: "brown", 7: "cyan", 8: "white",
          9: "magenta"}
OWN_SEQUENCE = re.compile(rb"\x1b\[(?:\d+;\d+H|H|2J|0(?:;\d+)*m)")


class Screen(pyte.Screen):
    def select_graphic_rendition(self, *attrs, **kwargs):
        mapped = [{2: 4, 90: 35, 100: 45}.get(a, a) for a in attrs]
        super().select_graphic_rendition(*mapped, **kwargs)


def frames(seed, count):
    out = subprocess.run([FRAMES, str(seed), str(count)], check=True, capture_output=True).stdout
    lines = out.decode().splitlines()
    i = 0
    while i < len(lines):
        _, w, h, data = lines[i].split(" ")
        w, h = int(w), int(h)
        cells = [line.split(" ")[1:] for line in lines[i + 1:i + 1 + w * h]]
        i += 1 + w * h
        yield w, h, (b"" if data == "-" else bytes.fromhex(data)), cells


def shown_rows(screen, w, h):
    """pyte's rows as cell texts, with combining marks that pyte put into the right half of
    a wide glyph moved back onto the glyph."""
    rows = []
    for y in range(h):
        row = [screen.buffer[y][x] for x in range(w)]
        texts = [c.data for c in row]
        for x in range(1, w):
            if texts[x] and all(unicodedata.combining(ch) for ch in texts[x]) and \
                    texts[x - 1] and unicodedata.east_asian_width(texts[x - 1][0]) in "WF":
                texts[x - 1] += texts[x]
                texts[x] = ""
        rows.append((row, texts))
    return rows


class WriterOracle(unittest.TestCase):
    def check_bytes(self, data):
        rest = OWN_SEQUENCE.sub(b"", data)
        self.assertNotIn(b"\x1b", rest)
        text = rest.decode("utf-8")  # must be valid UTF-8
        for ch in text:
            code = ord(ch)
            self.assertFalse(code < 0x20 or 0x7F <= code <= 0x9F, f"control {code:#x} in output")

    def test_pyte_shows_every_frame(self):
        for seed in range(1, 9):
            screen = None
            for n, (w, h, data, cells) in enumerate(frames(seed, 250)):
                where = f"seed {seed} frame {n}"
                if screen is None:
                    screen = Screen(w, h)
                elif (screen.columns, screen.lines) != (w, h):
                    screen.resize(h, w)
                self.check_bytes(data)
                pyte.ByteStream(screen).feed(data)
                for y, (row, texts) in enumerate(shown_rows(screen, w, h)):
                    for x in range(w):
                        symbol, fg, bg, mods = cells[y * w + x]
                        if symbol == "-":
                            self.assertEqual(texts[x], "", f"{where} ({x},{y})")
                            continue
                        want = bytes.fromhex(symbol).decode()
                        got = row[x]
                        self.assertEqual(unicodedata.normalize("NFC", texts[x]),
                                         unicodedata.normalize("NFC", want), f"{where} ({x},{y})")
                        mods = int(mods)
                        self.assertEqual(
                            (got.fg, got.bg, got.bold, got.underscore, got.italics, got.reverse),
                            (COLORS[int(fg)], COLORS[int(bg)], bool(mods & 1), bool(mods & 2),
                             bool(mods & 4), bool(mods & 8)), f"{where} ({x},{y}) style")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
