"""keys_bench: the keyboard helper's speed under Xvfb, once on a quiet machine and once
beside busy processes.

  - typing: 2,000 ASCII characters, and 2,000 characters outside the keyboard map (16
    distinct; 40 distinct, more than the spare key codes hold), from the request to the
    last character decoded by the probe window;
  - hotkey: from an XTest key release to the helper's "up" line (median and 90th
    percentile of 25 holds).

usage: keys_bench.py VORN_KEYS KEYS_PROBE"""

import ctypes
import multiprocessing
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from xharness import Keys, Probe, Xvfb  # noqa: E402

KEYS, PROBE = sys.argv[1], sys.argv[2]

ASCII = ("The quick brown fox jumps over the lazy dog; 0123456789 ~!@#$%^&*()_+{}|:\"<>? " * 30)[:2000]
# Outside the map: accented text with few distinct missing characters (they fit the
# spare keys at once), and 40 distinct ones cycling (more than the spares hold, so the
# spares change between chunks).
ACCENTS = ("Déjà vu à Noël: ça s'écrit où, ô ûne fenêtre? Über Größe, straße " * 40)[:2000]
OUTSIDE = "".join(chr(c) for c in list(range(0x3b1, 0x3c9)) + list(range(0x430, 0x440)))
OUTSIDE = (OUTSIDE * 60)[:2000]
assert sum(1 for c in OUTSIDE if ord(c) > 0x7f) == 2000


def typing_seconds(k, p, text):
    p.cmd("clear")
    start = time.monotonic()
    k.send({"op": "insert", "id": "b", "text": text, "method": "type"})
    size = len(text.encode())
    while True:
        got = p.cmd("length")["length"]
        if got >= size:
            elapsed = time.monotonic() - start
            assert p.state()["text"] == text, "typed text differs"
            k.event("inserted", 30)
            return elapsed
        if time.monotonic() - start > 30:
            raise RuntimeError("typing did not finish: %d of %d bytes" % (got, size))
        time.sleep(0.005)


def release_to_up_ms(x, k, holds=25):
    xlib = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    d = xlib.XOpenDisplay(x.display.encode())
    keycode = 108  # right Alt in Xvfb's map
    k.send({"op": "watch", "key": "right_alt", "mode": "hold"})
    k.event("watching")
    out = []
    for _ in range(holds):
        xtst.XTestFakeKeyEvent(d, keycode, 1, 0)
        xlib.XFlush(d)
        k.event("down", 5)
        start = time.monotonic()
        xtst.XTestFakeKeyEvent(d, keycode, 0, 0)
        xlib.XFlush(d)
        k.event("up", 5)
        out.append((time.monotonic() - start) * 1000)
        time.sleep(0.05)
    return out


def busy(stop):
    while not stop.is_set():
        pass


def run(label):
    x = Xvfb()
    try:
        p = Probe(PROBE, x.env)
        k = Keys(KEYS, x.env)
        typing_seconds(k, p, "warm up ßü")
        ascii_s = typing_seconds(k, p, ASCII)
        accents_s = typing_seconds(k, p, ACCENTS)
        greek_s = typing_seconds(k, p, "αβγδεζηθικλμνξοπ" * 125)
        outside_s = typing_seconds(k, p, OUTSIDE)
        lat = release_to_up_ms(x, k)
        print("%-6s typing 2000 ascii: %.3f s (limit 0.5)" % (label, ascii_s))
        print("%-6s typing 2000 outside the map (limit 1.5): 16 distinct %.3f s, 40 distinct %.3f s;"
              " accented text %.3f s" % (label, greek_s, outside_s, accents_s))
        print("%-6s release to up: median %.2f ms, p90 %.2f ms (limit 5 ms median)"
              % (label, statistics.median(lat), sorted(lat)[int(len(lat) * 0.9)]))
        k.close()
        p.cmd("quit")
    finally:
        x.stop()


def main():
    run("quiet")
    stop = multiprocessing.Event()
    workers = [multiprocessing.Process(target=busy, args=(stop,)) for _ in range(os.cpu_count() or 2)]
    for w in workers:
        w.start()
    try:
        run("busy")
    finally:
        stop.set()
        for w in workers:
            w.join()


if __name__ == "__main__":
    main()
