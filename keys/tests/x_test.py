"""The keyboard helper against a real X server (Xvfb), an ordinary Xlib client (the
probe) and independent X tools (xdotool, xclip, xset, xmodmap).

usage: x_test.py VORN_KEYS KEYS_PROBE [TEST ...]"""

import json
import os
import queue
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xharness import Keys, Lines, Probe, Xvfb, run_tests  # noqa: E402

KEYS, PROBE = sys.argv[1], sys.argv[2]


def keys(x, **kw):
    return Keys(KEYS, kw.get("env", x.env))


def probe(x, **setup):
    return Probe(PROBE, x.env, **setup)


def watch(k, key, mode="hold"):
    k.send({"op": "watch", "key": key, "mode": mode})
    e = k.event("watching")
    assert e == {"event": "watching", "key": key, "mode": mode}, e


HOTKEY = ("down", "up", "double", "cancel")


def hotkey_events(k, seconds=0.6, want=0):
    """The hotkey events that come. With `want`, waits (long: the machine may be loaded) for that
    many first, then for `seconds` more so that an extra event still shows."""
    out = []
    deadline = time.monotonic() + 30
    while len(out) < want:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            e = k.next(left)
        except queue.Empty:
            break
        if e is None:
            break
        if e["event"] in HOTKEY:
            out.append(e)
    return out + [e for e in k.quiet(seconds) if e["event"] in HOTKEY]


def names(events):
    return [e["event"] if e["event"] != "cancel" else "cancel:" + e["reason"] for e in events]


# ---- hotkey ----------------------------------------------------------------------------

def test_hold_gives_down_and_up(x):
    k = keys(x)
    watch(k, "right_alt")
    x.xdotool("keydown", "Alt_R", "sleep", "0.4", "keyup", "Alt_R")
    down, up = k.event("down"), k.event("up")
    assert up["held_ms"] == up["t"] - down["t"], (down, up)
    assert up["held_ms"] >= 350, up
    # A quick tap in hold mode gives nothing.
    x.xdotool("keydown", "Alt_R", "keyup", "Alt_R")
    assert hotkey_events(k) == []
    assert k.close() == 0


def test_chord_escape_and_shift(x):
    k = keys(x)
    watch(k, "right_alt")
    x.xdotool("keydown", "Alt_R", "sleep", "0.35", "key", "a", "sleep", "0.05", "keyup", "Alt_R")
    assert names(hotkey_events(k, want=2)) == ["down", "cancel:chord"]
    x.xdotool("keydown", "Alt_R", "sleep", "0.35", "key", "Escape", "keyup", "Alt_R")
    assert names(hotkey_events(k, want=2)) == ["down", "cancel:esc"]
    # Another key inside the first 250 ms spoils the press: nothing at all.
    x.xdotool("keydown", "Alt_R", "key", "b", "sleep", "0.4", "keyup", "Alt_R")
    assert hotkey_events(k) == []
    # Shift (and Control) are modifiers outside the watched key: no chord.
    x.xdotool("keydown", "Alt_R", "key", "Shift_L", "key", "Control_L", "sleep", "0.4", "keyup", "Alt_R")
    assert names(hotkey_events(k, want=2)) == ["down", "up"]
    assert k.close() == 0


def test_double_and_latch(x):
    k = keys(x)
    watch(k, "right_alt", "hold_or_double")
    x.xdotool("keydown", "Alt_R", "keyup", "Alt_R", "sleep", "0.05", "keydown", "Alt_R", "keyup", "Alt_R")
    assert names(hotkey_events(k, want=1)) == ["double"]
    x.xdotool("keydown", "Alt_R", "sleep", "0.4", "keyup", "Alt_R")
    assert names(hotkey_events(k, want=1)) == ["down"]  # the latch's end: down at once, release silent
    x.xdotool("keydown", "Alt_R", "keyup", "Alt_R", "sleep", "0.05", "keydown", "Alt_R", "keyup", "Alt_R",
              "sleep", "0.1", "key", "Escape")
    assert names(hotkey_events(k, want=2)) == ["double", "cancel:esc"]
    assert k.close() == 0


def test_either_alt_and_other_keys(x):
    k = keys(x)
    watch(k, "either_alt")
    x.xdotool("keydown", "Alt_L", "keydown", "Alt_R", "keyup", "Alt_L", "sleep", "0.4", "keyup", "Alt_R")
    assert names(hotkey_events(k, want=2)) == ["down", "up"]
    for key, sym in (("right_cmd", "Super_R"), ("right_ctrl", "Control_R"), ("left_alt", "Alt_L")):
        watch(k, key)
        x.xdotool("keydown", sym, "sleep", "0.4", "keyup", sym)
        assert names(hotkey_events(k, want=2)) == ["down", "up"], key
        # The other side's key is not this hotkey. (xdotool presses Alt_L along with
        # Alt_R, so right Alt cannot be tried this way.)
        other = {"Super_R": "Super_L", "Control_R": "Control_L"}.get(sym)
        if other:
            x.xdotool("keydown", other, "sleep", "0.4", "keyup", other)
            assert hotkey_events(k, 0.3) == [], key
    k.send({"op": "watch", "key": "fn", "id": "f"})
    e = k.event("error")
    assert e["reason"] == "failed" and e["op"] == "watch" and e["key"] == "fn" and e["id"] == "f", e
    assert k.close() == 0


def test_autorepeat_does_not_spoil_a_hold(x):
    x.run("xset", "r", "rate", "100", "50")
    x.run("xset", "r", "108")  # the server repeats right Alt too
    x.run("xset", "r", "38")
    k = keys(x)
    watch(k, "right_alt")
    x.xdotool("keydown", "Alt_R", "sleep", "1.0", "keyup", "Alt_R")
    assert names(hotkey_events(k, want=2)) == ["down", "up"]
    # An ordinary key held from before the press repeats while the hotkey is held.
    x.xdotool("keydown", "a", "sleep", "0.05", "keydown", "Alt_R", "sleep", "0.8", "keyup", "Alt_R",
              "keyup", "a")
    assert names(hotkey_events(k, want=2)) == ["down", "up"]
    assert k.close() == 0


def test_record_tap_when_forced(x):
    x.run("xset", "r", "rate", "100", "50")
    x.run("xset", "r", "108")
    k = Keys(KEYS, dict(x.env, VORN_KEYS_X11_TAP="record"))
    watch(k, "right_alt")
    x.xdotool("keydown", "Alt_R", "sleep", "0.8", "keyup", "Alt_R")
    down, up = k.event("down"), k.event("up")
    assert up["held_ms"] == up["t"] - down["t"] and up["held_ms"] >= 700, (down, up)
    assert hotkey_events(k, 0.3) == []
    x.xdotool("keydown", "Alt_R", "sleep", "0.35", "key", "a", "keyup", "Alt_R")
    assert names(hotkey_events(k, want=2)) == ["down", "cancel:chord"]
    x.xdotool("keydown", "Alt_R", "key", "Shift_L", "sleep", "0.4", "keyup", "Alt_R")
    assert names(hotkey_events(k, want=2)) == ["down", "up"]
    assert k.close() == 0


def test_second_watch_and_unwatch_cancel(x):
    k = keys(x)
    watch(k, "right_alt")
    x.xdotool("keydown", "Alt_R", "sleep", "0.4")
    k.event("down")
    k.send({"op": "watch", "key": "right_alt", "mode": "hold", "id": "2"})
    assert k.event("cancel")["reason"] == "unwatch"
    assert k.event("watching")["id"] == "2"
    x.xdotool("keyup", "Alt_R")
    assert hotkey_events(k, 0.3) == []
    x.xdotool("keydown", "Alt_R", "sleep", "0.4")
    k.event("down")
    k.send({"op": "unwatch"})
    # "unwatched" comes from the main loop, "cancel" from the watch worker: either first.
    got = [k.next(5), k.next(5)]
    assert sorted(names(got)) == ["cancel:unwatch", "unwatched"], got
    x.xdotool("keyup", "Alt_R", "keydown", "Alt_R", "sleep", "0.4", "keyup", "Alt_R")
    assert hotkey_events(k, 0.3) == []
    assert k.close() == 0


def test_a_tap_that_starts_late_does_not_watch(x):
    import signal
    k = keys(x)
    # A server that does not answer: the tap cannot start in time.
    os.kill(x.proc.pid, signal.SIGSTOP)
    try:
        k.send({"op": "watch", "key": "right_ctrl", "mode": "hold"})
        e = k.event("error", 10)
        assert e["message"] == "The keyboard cannot be watched: The X display %s does not answer." \
            % x.display, e
    finally:
        os.kill(x.proc.pid, signal.SIGCONT)
    time.sleep(0.5)  # the late tap is connected by now
    watch(k, "left_alt")
    # The late tap of right_ctrl must not report its key as the new watch's key.
    x.xdotool("keydown", "Control_R", "sleep", "0.4", "keyup", "Control_R")
    assert hotkey_events(k) == []
    x.xdotool("keydown", "Alt_L", "sleep", "0.4", "keyup", "Alt_L")
    assert names(hotkey_events(k, want=2)) == ["down", "up"]
    assert k.close() == 0


# ---- typing ----------------------------------------------------------------------------

TYPING = [
    ("41 ascii", "The quick brown fox jumps over 13 lazy d!", None),
    ("symbols", "~`!@#$%^&*()_+-={}[]|\\:;\"'<>,.?/", None),
    ("accents", "àéîõü ñ ç ß ÀÉ", None),
    ("greek", "αβγ δ ΔΕΖ", None),
    ("cjk", "漢字かなカナ한글", None),
    ("emoji at 20/21", "x" * 19 + "😀" + "yz 👍🏽", None),
    ("tabs and newlines", "a\tb\nc\n\td", None),
    ("nul and controls", "a\x00b\x01c\x1bd\x7fe", "abcde"),
]


def keymap(x):
    return x.run("xmodmap", "-pke").stdout


def type_text(k, text, id="t"):
    k.send({"op": "insert", "id": id, "text": text, "method": "type"})
    e = k.expect(lambda e: e.get("id") == id and e["event"] in ("inserted", "insert_error"), 20, "insert")
    assert e["event"] == "inserted" and e["method"] == "type", e
    return e


def test_typing_reaches_a_late_reader(x):
    p = probe(x, instance="probe", **{"class": "KeysProbe"})
    k = keys(x)
    before = keymap(x)
    for name, text, expected in TYPING:
        p.cmd("clear")
        # The probe reads nothing while the text is typed and the spares come back.
        p.send({"cmd": "sleep", "ms": 600})
        e = type_text(k, text)
        assert e.get("app") == "KeysProbe", e
        assert p.next(10) == {"ok": "sleep"}
        got = p.state()["text"]
        assert got == (expected if expected is not None else text), (name, got)
    # The spares go back a second after the last text.
    assert wait_for(lambda: keymap(x) == before, SETTLE_LIMIT)
    k.close()
    p.cmd("quit")


def test_typing_ignores_caps_lock(x):
    p = probe(x)
    k = keys(x)
    x.xdotool("key", "Caps_Lock")
    assert "Caps Lock:   on" in x.run("xset", "q").stdout.decode()
    p.cmd("clear")
    type_text(k, "Hello World, ÄÖ straße 42")
    assert p.state()["text"] == "Hello World, ÄÖ straße 42"
    assert "Caps Lock:   on" in x.run("xset", "q").stdout.decode()
    x.xdotool("key", "Caps_Lock")
    k.close()


def test_typing_more_characters_than_spare_keys(x):
    p = probe(x)
    k = keys(x)
    before = keymap(x)
    text = "".join(chr(c) for c in range(0x3b1, 0x3c9)) + "".join(chr(c) for c in range(0x430, 0x450)) + " end"
    p.cmd("clear")
    type_text(k, text)
    assert p.state()["text"] == text
    assert wait_for(lambda: keymap(x) == before, SETTLE_LIMIT)
    # The helper's end gives the spares back at once.
    type_text(k, "ωЖ")
    assert keymap(x) != before
    k.send({"op": "quit"})
    assert k.proc.wait(timeout=10) == 0
    assert keymap(x) == before


# Forty characters outside the map, cycling: more than the spare keys hold, so the spares
# change every few dozen characters.
CYCLING = "".join(chr(c) for c in list(range(0x3b1, 0x3c9)) + list(range(0x430, 0x440)))


def test_spares_change_only_after_a_late_reader_read_their_keys(x):
    # A late reader that meets a map change fetches the server's map as it is then: keys
    # read after a later change would come out as the later characters.
    text = CYCLING * 8
    for ping in (True, False):
        p = probe(x, ping=ping)
        k = keys(x)
        p.cmd("clear")
        if ping:
            p.send({"cmd": "sleep", "ms": 400})
            type_text(k, text)
            assert p.next(10) == {"ok": "sleep"}
        else:
            # Without the ping only a reader that keeps up gets the text right, which a loaded
            # machine does not promise: each key still comes out as one character.
            type_text(k, text)
        state = p.state()
        if ping:
            assert state["text"] == text, state["text"][:80]
        else:
            assert len(state["text"]) == len(text), state["text"][:80]
        assert (state["pings"] > 0) == ping, state["pings"]
        k.close()
        p.cmd("quit")


def test_insert_waits_for_the_hotkey_release(x):
    p = probe(x)
    k = keys(x)
    watch(k, "right_alt")
    p.cmd("clear")
    x.xdotool("keydown", "Alt_R", "sleep", "0.4")
    k.event("down")
    k.send({"op": "insert", "id": "h", "text": "abc", "method": "type"})
    time.sleep(0.3)
    x.xdotool("keyup", "Alt_R")
    k.event("inserted")
    st = p.state()
    presses = [i for i, e in enumerate(st["keys"]) if e[0] == "press" and e[1] not in (64, 108)]
    release = [i for i, e in enumerate(st["keys"]) if e[0] == "release" and e[1] == 108]
    assert release and presses and release[0] < presses[0], st["keys"]
    assert st["text"] == "abc", st
    k.close()


# ---- the keyboard's state ---------------------------------------------------------------

# Letters on the first level of every layout below, symbols that sit on other keys in
# some of them, and characters of the other groups.
STATE_TEXT = "hello World, 42 äöü ß αβγ привет: q/z?"
CYRILLIC = "йцукенгшщзфывапролдячсмить"


def keyboard(p):
    return p.cmd("keyboard")


def second_group_with_xmodmap(x):
    """Gives every letter key a second group of Cyrillic letters, the way xmodmap does."""
    rows = x.run("xmodmap", "-pke").stdout.decode().splitlines()
    lines = []
    for row in rows:
        code, _, syms = row.partition("=")
        syms = syms.split()
        if len(syms) >= 2 and len(syms[0]) == 1 and "a" <= syms[0] <= "z":
            cyr = CYRILLIC[ord(syms[0]) - ord("a")]
            lines.append("%s= %s %s U%04X U%04X" % (code, syms[0], syms[1], ord(cyr),
                                                    ord(cyr.upper())))
    x.run("xmodmap", "-", input="\n".join(lines).encode())


def test_typing_follows_the_locked_group(x):
    p = probe(x)
    k = keys(x)
    second_group_with_xmodmap(x)
    before = keymap(x)
    assert "U0440" in before.decode() or "Cyrillic" in before.decode(), before[:400]
    p.cmd("lock_group", group=1)
    assert keyboard(p)["group"] == 1
    for text in (STATE_TEXT, "Привет, мир"):
        p.cmd("clear")
        type_text(k, text)
        assert p.state()["text"] == text, (text, p.state()["text"])
    assert keyboard(p)["group"] == 1
    assert wait_for(lambda: keymap(x) == before, SETTLE_LIMIT)
    # Up to four groups, each locked in turn.
    x.run("setxkbmap", "-layout", "us,ru,de,gr")
    assert len(x.run("xmodmap", "-pke").stdout.decode().splitlines()[35].split()) > 6
    for group in range(4):
        p.cmd("lock_group", group=group)
        p.cmd("clear")
        type_text(k, STATE_TEXT)
        assert p.state()["text"] == STATE_TEXT, (group, p.state()["text"])
        assert keyboard(p)["group"] == group
    k.close()


def hold_with_xdotool(x, p, key, code):
    """Holds a key through XTest the way `xdotool keydown` does, until let go."""
    holder = subprocess.Popen(["xdotool", "keydown", key, "sleep", "600"], env=x.env)
    assert wait_for(lambda: code in keyboard(p)["down"], 10), key
    return holder


def let_go_with_xdotool(x, p, holder, key, code):
    x.xdotool("keyup", key)
    holder.kill()
    holder.wait()
    assert wait_for(lambda: code not in keyboard(p)["down"], 5), key


SHIFT_L, CONTROL_L, RALT = 50, 37, 108


def test_held_modifiers_do_not_change_the_text(x):
    p = probe(x)
    p.cmd("paste_delay", ms=0)
    p.cmd("paste_keys", keys="ctrl")
    k = keys(x)
    for key, code in (("Shift_L", SHIFT_L), ("Control_L", CONTROL_L)):
        holder = hold_with_xdotool(x, p, key, code)
        p.cmd("clear")
        type_text(k, "hello World")
        paste(k, "pasted text", id="p" + key, restore=False)
        state = p.state()
        assert state["text"] == "hello World", (key, state["text"])
        assert wait_for(lambda: p.state()["pasted"]) == ["pasted text"], key
        # Put back: the key is down again for its holder.
        assert code in keyboard(p)["down"], key
        let_go_with_xdotool(x, p, holder, key, code)
    # Shift held on the keyboard device itself (a hand on a real keyboard).
    assert p.cmd("hold", key="Shift_L", down=True)["sent"]
    p.cmd("clear")
    type_text(k, "hello World")
    assert p.state()["text"] == "hello World", p.state()["text"]
    assert SHIFT_L in keyboard(p)["down"] and keyboard(p)["base_mods"] & 1
    p.cmd("hold", key="Shift_L", down=False)
    assert SHIFT_L not in keyboard(p)["down"]
    # Our own Shift still works after the user let go of the one we pressed again.
    p.cmd("clear")
    type_text(k, "aB cD")
    assert p.state()["text"] == "aB cD", p.state()["text"]
    # A lock key held is no modifier to let go of: pressing it again would toggle its lock.
    assert p.cmd("hold", key="Caps_Lock", down=True)["sent"]
    assert keyboard(p)["locked_mods"] & 2
    p.cmd("clear")
    type_text(k, "aB")
    assert p.state()["text"] == "aB", p.state()["text"]
    p.cmd("hold", key="Caps_Lock", down=False)
    assert keyboard(p)["locked_mods"] & 2
    k.close()


def test_a_hotkey_held_past_the_wait_does_not_change_the_text(x):
    p = probe(x)  # a client before the map changes: the server resets when its last one goes
    # Right Alt as AltGr: held, it gives the third level (accented letters).
    x.run("setxkbmap", "-layout", "us", "-variant", "altgr-intl")
    assert "ISO_Level3_Shift" in keymap(x).decode().splitlines()[RALT - 8]
    k = keys(x)
    watch(k, "right_alt")
    assert p.cmd("hold", code=RALT, down=True)["sent"]
    k.event("down")
    seen = len(k.all)
    p.cmd("clear")
    type_text(k, "hello, test")
    assert p.state()["text"] == "hello, test", p.state()["text"]
    # The hotkey is still down, for the server and for the watch (no "up" in between,
    # and the typed keys are no chord).
    assert RALT in keyboard(p)["down"]
    assert hotkey_events(k, 0.3) == []
    assert [e for e in k.all[seen:] if e["event"] in ("down", "up", "double", "cancel")] == []
    p.cmd("hold", code=RALT, down=False)
    assert names(hotkey_events(k, want=1)) == ["up"]
    k.close()


def test_a_key_let_go_during_typing_is_not_pressed_again(x):
    # The user holds Shift on the keyboard when the typing starts and lets go meanwhile:
    # pressed again, it would stay down for good.
    p = probe(x)
    hand = probe(x, active=False, instance="hand", **{"class": "Hand"})
    p.cmd("active", window=p.setup["window"])
    x.xdotool("windowfocus", "--sync", str(p.setup["window"]))
    before = keymap(x)
    k = keys(x)
    assert hand.cmd("hold", key="Shift_L", down=True)["sent"]
    text = CYCLING * 30
    p.cmd("clear")
    p.send({"cmd": "sleep", "ms": 1000})  # no ping answered: every spare change waits
    k.send({"op": "insert", "id": "t", "text": text, "method": "type"})
    assert wait_for(lambda: keymap(x) != before, 10)
    hand.cmd("hold", key="Shift_L", down=False)
    e = k.expect(lambda e: e.get("id") == "t", 60, "insert")
    assert e["event"] == "inserted", e
    assert p.next(20) == {"ok": "sleep"}
    assert p.state()["text"] == text
    assert SHIFT_L not in keyboard(p)["down"]
    assert keyboard(p)["base_mods"] == 0
    k.close()
    hand.cmd("quit")


LONG_TEXT = CYCLING * 100


def test_an_ending_helper_gives_the_keymap_and_the_held_keys_back(x):
    import signal
    for ending in ("quit", "SIGTERM", "SIGINT"):
        # The probe reads nothing for a while: it answers no ping, so every change of the
        # spares waits, and the typing takes longer than the helper's end waits for it.
        p = probe(x)
        before = keymap(x)
        k = keys(x)
        assert p.cmd("hold", key="Shift_L", down=True)["sent"]
        p.send({"cmd": "sleep", "ms": 2500})
        k.send({"op": "insert", "id": "long", "text": LONG_TEXT, "method": "type"})
        assert wait_for(lambda: keymap(x) != before, 30), ending
        if ending == "quit":
            k.send({"op": "quit"})
            assert k.proc.wait(timeout=20) == 0
        else:
            k.proc.send_signal(getattr(signal, ending))
            assert k.proc.wait(timeout=20) == -getattr(signal, ending), ending
        assert keymap(x) == before, ending
        assert p.next(20) == {"ok": "sleep"}
        # The user still holds Shift: it is down again.
        assert SHIFT_L in keyboard(p)["down"], ending
        p.cmd("hold", key="Shift_L", down=False)
        p.cmd("quit")


# ---- paste -----------------------------------------------------------------------------

OLD = {
    "UTF8_STRING": {"type": "UTF8_STRING", "hex": "old text ü".encode().hex()},
    "text/html": {"type": "text/html", "hex": b"<b>old</b>".hex()},
    "image/png": {"type": "image/png", "hex": bytes(range(256)).hex() * 3},
}


def clip(x, target=None):
    args = ["xclip", "-o", "-selection", "clipboard"]
    if target:
        args += ["-t", target]
    r = x.run(*args, check=False)
    return r.stdout if r.returncode == 0 else None


def clip_write(x, text):
    # xclip keeps serving from a child of its own until someone else owns the clipboard. Its
    # claim reaches the server only when that child first talks to it, which may be after the
    # parent has returned: wait until the clipboard reads back the text.
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], env=x.env, input=text.encode(),
                   check=True, timeout=10)
    assert wait_for(lambda: clip(x) == text.encode(), SETTLE_LIMIT), "xclip never took the clipboard"


def paste(k, text, id="p", restore=True):
    k.send({"op": "insert", "id": id, "text": text, "method": "paste", "restore_clipboard": restore})
    e = k.expect(lambda e: e.get("id") == id and e["event"] in ("inserted", "insert_error"), 20, "paste")
    assert e["event"] == "inserted" and e["method"] == "paste", e
    return e


# What the helper puts back on its own (the spares a second after the last text, the old
# clipboard within 2 s of a paste) comes back in seconds; the limit only catches a helper
# that never does it, on a loaded machine too.
SETTLE_LIMIT = 30


def wait_for(cond, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    return cond()


def test_paste_restores_every_target(x):
    p = probe(x)
    p.cmd("paste_delay", ms=0)
    assert p.cmd("own", targets=OLD)["owner"]
    k = keys(x)
    paste(k, "new text")
    assert wait_for(lambda: p.state()["pasted"]) == ["new text"]
    # The old clipboard comes back on its own after the paste, later on a loaded machine.
    old = bytes.fromhex(OLD["UTF8_STRING"]["hex"])
    assert wait_for(lambda: clip(x, "UTF8_STRING") == old, SETTLE_LIMIT)
    targets = clip(x, "TARGETS").decode().split()
    for name, t in OLD.items():
        assert name in targets, targets
        assert clip(x, name) == bytes.fromhex(t["hex"]), name
    k.close()


def test_paste_without_restore_keeps_the_text(x):
    p = probe(x)
    p.cmd("paste_delay", ms=0)
    clip_write(x, "before")
    k = keys(x)
    paste(k, "kept", restore=False)
    assert wait_for(lambda: p.state()["pasted"]) == ["kept"]
    time.sleep(2.2)
    assert clip(x) == b"kept"
    assert clip(x, "UTF8_STRING") == b"kept"
    assert clip(x, "text/plain;charset=utf-8") == b"kept"
    assert clip(x, "x-kde-passwordManagerHint") == b"secret"
    k.close()


def test_paste_into_an_empty_clipboard_leaves_it_empty(x):
    p = probe(x)
    p.cmd("paste_delay", ms=0)
    assert clip(x) is None
    k = keys(x)
    paste(k, "gone")
    assert wait_for(lambda: p.state()["pasted"]) == ["gone"]
    assert wait_for(lambda: clip(x) is None, SETTLE_LIMIT)
    k.close()


def test_a_newer_clipboard_write_wins(x):
    p = probe(x)
    p.cmd("paste_delay", ms=0)
    clip_write(x, "old")
    k = keys(x)
    paste(k, "dictated")
    assert wait_for(lambda: p.state()["pasted"]) == ["dictated"]
    clip_write(x, "newer")
    time.sleep(2.3)
    assert clip(x) == b"newer"
    k.close()


def test_a_slow_target_still_pastes_the_new_text(x):
    # The target asks for the clipboard 800 ms after its Ctrl+V.
    p = probe(x)
    p.cmd("paste_delay", ms=800)
    clip_write(x, "old")
    k = keys(x)
    paste(k, "fresh")
    assert wait_for(lambda: p.state()["pasted"], 3) == ["fresh"]
    assert wait_for(lambda: clip(x) == b"old", SETTLE_LIMIT)
    k.close()


def test_large_values_travel_incrementally(x):
    # Values above the request size go both ways with INCR: the old clipboard is read
    # that way by the snapshot and served back, and the probe fetches a large paste.
    p = probe(x)
    p.cmd("paste_delay", ms=0)
    old = bytes((i * 7) % 251 + 1 for i in range(700_000))
    subprocess.run(["xclip", "-i", "-selection", "clipboard", "-t", "application/octet-stream"],
                   env=x.env, input=old, check=True, timeout=10)
    k = keys(x)
    big = "dictated " * 120_000
    paste(k, big)
    assert wait_for(lambda: p.state()["pasted"], 10) == [big]
    assert wait_for(lambda: clip(x, "application/octet-stream") == old, 5)
    k.close()


def test_the_snapshot_has_a_time_limit(x):
    # An old owner that takes 0.9 s per target: the snapshot keeps what it read in 3 s.
    p = probe(x)
    p.cmd("paste_delay", ms=0)
    old = {"t%d/x" % i: {"type": "STRING", "hex": ("value %d" % i).encode().hex()} for i in range(8)}
    assert p.cmd("own", targets=old)["owner"]
    p.cmd("serve_delay", ms=900)
    k = keys(x)
    paste(k, "new")
    assert wait_for(lambda: p.state()["pasted"], 10) == ["new"]
    assert wait_for(lambda: clip(x) != b"new" and clip(x, "TARGETS") is not None, 5)
    targets = [t for t in clip(x, "TARGETS").decode().split() if t in old]
    assert 1 <= len(targets) < len(old), targets
    for t in targets:
        assert clip(x, t) == bytes.fromhex(old[t]["hex"]), t
    k.close()


def test_the_snapshot_has_a_size_limit(x):
    # A value above 64 MiB is left out of the snapshot (the paste still happens).
    p = probe(x)
    p.cmd("paste_delay", ms=0)
    big = b"x" * ((64 << 20) + 4096)
    subprocess.run(["xclip", "-i", "-selection", "clipboard", "-t", "application/octet-stream"],
                   env=x.env, input=big, check=True, timeout=30)
    k = keys(x)
    paste(k, "small")
    assert wait_for(lambda: p.state()["pasted"], 10) == ["small"]
    # Nothing of the old clipboard fitted: it is empty once the restore is done.
    assert wait_for(lambda: clip(x, "TARGETS") is None, 5)
    k.close()


def keys_processes():
    """Processes running the helper's binary (the helper and its clipboard keeper)."""
    want = os.path.realpath(KEYS)
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % pid) == want:
                    found.append(int(pid))
            except OSError:
                pass
    return found


def test_the_clipboard_outlives_the_helper(x):
    # The target fetches the text: the old clipboard comes back after the paste, also when
    # the helper is told to end right away, and stays after the helper has ended.
    p = probe(x)
    p.cmd("paste_delay", ms=0)
    clip_write(x, "old")
    k = keys(x)
    k.send({"op": "insert", "id": "p", "text": "dictated", "method": "paste"})
    k.send({"op": "quit"})
    assert k.proc.wait(timeout=15) == 0
    assert clip(x) == b"old"
    # Text set by the helper stays too.
    k = keys(x)
    k.send({"op": "insert", "id": "c", "text": "kept after the end", "method": "clipboard"})
    assert k.event("inserted")["id"] == "c"
    k.send({"op": "quit"})
    assert k.proc.wait(timeout=15) == 0
    assert clip(x) == b"kept after the end"
    assert clip(x, "x-kde-passwordManagerHint") is None
    # A newer owner ends the keeper.
    clip_write(x, "newest")
    assert clip(x) == b"newest"
    assert wait_for(lambda: keys_processes() == [], 5), keys_processes()
    p.cmd("quit")


def test_the_keeper_ends_with_the_x_server(x):
    k = keys(x)
    k.send({"op": "insert", "id": "c", "text": "kept", "method": "clipboard"})
    assert k.event("inserted")["id"] == "c"
    k.send({"op": "quit"})
    assert k.proc.wait(timeout=15) == 0
    assert clip(x) == b"kept"
    assert len(keys_processes()) == 1
    # The server goes away while the keeper serves (a client's request on its way, so that
    # its last bytes and the hang-up come together): nothing is left to keep.
    reader = subprocess.Popen(["xclip", "-o", "-selection", "clipboard"], env=x.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    x.stop()
    reader.wait(timeout=10)
    assert wait_for(lambda: keys_processes() == [], 10), keys_processes()


def test_grab_refuses_typing_and_paste(x):
    p = probe(x)
    clip_write(x, "untouched")
    k = keys(x)
    assert p.cmd("grab")["status"] == 0
    k.send({"op": "front"})
    assert k.event("front")["secure"] is True
    p.cmd("clear")
    for method in ("type", "paste"):
        k.send({"op": "insert", "id": method, "text": "pw", "method": method})
        e = k.event("insert_error")
        assert e["reason"] == "secure_field" and e["id"] == method, e
    assert p.state()["text"] == ""
    assert clip(x) == b"untouched"
    k.send({"op": "insert", "id": "c", "text": "copied", "method": "clipboard"})
    assert k.event("inserted")["method"] == "clipboard"
    assert clip(x) == b"copied"
    assert clip(x, "x-kde-passwordManagerHint") is None
    p.cmd("ungrab")
    k.close()


def v_presses(state):
    """The V key presses the probe saw, as "ctrl+v" or "ctrl+shift+v"."""
    out = []
    for kind, _code, sym, st in state["keys"]:
        if kind == "press" and sym in (ord("v"), ord("V")) and st & 4:
            out.append("ctrl+shift+v" if st & 1 else "ctrl+v")
    return out


def test_paste_into_terminals_uses_their_keys(x):
    # A known terminal gets Ctrl+Shift+V at once.
    p = probe(x, instance="gnome-terminal-server", **{"class": "Gnome-terminal"})
    p.cmd("paste_delay", ms=0)
    p.cmd("paste_keys", keys="ctrl+shift")
    k = keys(x)
    paste(k, "ls -l", restore=False)
    assert wait_for(lambda: p.state()["pasted"]) == ["ls -l"]
    assert v_presses(p.state()) == ["ctrl+shift+v"]
    p.cmd("quit")
    # A window of a class we do not know that takes no Ctrl+V gets Ctrl+Shift+V after the
    # wait; its class gets that at once from then on.
    p = probe(x, instance="odd", **{"class": "OddTerm"})
    p.cmd("paste_delay", ms=0)
    p.cmd("paste_keys", keys="ctrl+shift")
    paste(k, "first", id="p1", restore=False)
    assert wait_for(lambda: p.state()["pasted"]) == ["first"]
    paste(k, "second", id="p2", restore=False)
    assert wait_for(lambda: len(p.state()["pasted"]) == 2)
    assert v_presses(p.state()) == ["ctrl+v", "ctrl+shift+v", "ctrl+shift+v"], v_presses(p.state())
    p.cmd("quit")
    # A window that never asks for the clipboard: the paste failed, it was not inserted.
    p = probe(x, instance="deaf", **{"class": "Deaf"})
    k.send({"op": "insert", "id": "d", "text": "lost", "method": "paste", "restore_clipboard": False})
    e = k.expect(lambda e: e.get("id") == "d", 20, "paste")
    assert e == {"event": "insert_error", "id": "d", "reason": "failed",
                 "message": "Nothing took the pasted text (no window asked for the clipboard): "
                            "it is on the clipboard."}, e
    assert clip(x) == b"lost"
    p.cmd("quit")
    k.close()


def test_paste_into_an_xterm_sends_no_literal_control_v(x):
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "pty")
        term = subprocess.Popen(["xterm", "-e", "sh", "-c", "stty raw -echo; exec cat > " + out],
                                env=x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window = x.run("xdotool", "search", "--sync", "--class", "XTerm").stdout.split()[0]
            x.xdotool("windowfocus", "--sync", window.decode())
            assert wait_for(lambda: os.path.exists(out), 10)
            k = keys(x)
            f = front(k)
            assert f["app"] == "XTerm", f
            k.send({"op": "insert", "id": "x", "text": "echo hi", "method": "paste"})
            e = k.expect(lambda e: e.get("id") == "x", 20, "paste")
            assert (e["event"], e["reason"]) == ("insert_error", "failed"), e
            assert "xterm" in e["message"], e
            # Whatever reached the terminal comes before this marker.
            x.xdotool("type", "Z")
            assert wait_for(lambda: open(out, "rb").read().endswith(b"Z"), 10)
            with open(out, "rb") as f:
                assert f.read() == b"Z"
            k.close()
        finally:
            term.kill()
            term.wait()


# ---- front -----------------------------------------------------------------------------

def front(k):
    k.send({"op": "front", "id": "f"})
    return k.event("front")


def test_front_reads_the_active_window(x):
    p = probe(x, instance="probeinst", gtk_id="org.vorn.Probe", **{"class": "ProbeClass"})
    k = keys(x)
    f = front(k)
    assert f == {"event": "front", "id": "f", "app": "ProbeClass", "bundle": "org.vorn.Probe",
                 "pid": p.proc.pid, "secure": False}, f
    p2 = probe(x, instance="other", machine="elsewhere.example", **{"class": "Other"})
    f = front(k)
    assert f["app"] == "Other" and f["bundle"] == "other" and f["pid"] is None, f
    p2.cmd("destroy")
    f = front(k)
    assert (f["app"], f["bundle"], f["pid"]) == (None, None, None), f
    p.cmd("active", window=p.setup["window"])
    assert front(k)["app"] == "ProbeClass"
    assert k.close() == 0


def test_front_without_a_window_manager_uses_the_focus(x):
    p = probe(x, active=False, instance="focused", **{"class": "Focused"})
    k = keys(x)
    f = front(k)
    assert (f["app"], f["bundle"], f["pid"]) == ("Focused", "focused", p.proc.pid), f
    assert k.close() == 0


def test_front_converts_a_latin1_window_class(x):
    probe(x, latin1=True, instance="café", **{"class": "Café Crème"})
    k = keys(x)
    f = front(k)
    assert (f["app"], f["bundle"]) == ("Café Crème", "café"), f
    assert k.close() == 0


def test_the_grab_check_leaves_the_focus_alone(x):
    p = probe(x)
    p.cmd("paste_delay", ms=0)
    k = keys(x)
    before = p.state()
    assert front(k)["secure"] is False
    type_text(k, "ok")
    paste(k, "pasted", restore=False)
    assert wait_for(lambda: p.state()["pasted"]) == ["pasted"]
    after = p.state()
    assert (after["focus_out"], after["focus_in"]) == (before["focus_out"], before["focus_in"]), \
        (before, after)
    assert k.close() == 0


# ---- a missing or lost display -----------------------------------------------------------

def check_without_display(k):
    k.send({"op": "front"})
    assert k.event("front") == {"event": "front", "app": None, "bundle": None, "pid": None, "secure": False}
    k.send({"op": "permissions"})
    assert k.event("permissions") == {"event": "permissions", "accessibility": False, "input_monitoring": False}
    k.send({"op": "watch", "key": "right_alt"})
    e = k.event("error")
    assert e["op"] == "watch" and e["reason"] == "failed" and e["key"] == "right_alt", e
    for method in ("type", "paste", "clipboard"):
        k.send({"op": "insert", "id": method, "text": "x", "method": method})
        e = k.event("insert_error")
        assert e["id"] == method, e
    k.send({"op": "quit"})
    assert k.proc.wait(timeout=10) == 0


def test_no_display(x):
    env = {key: v for key, v in x.env.items() if key != "DISPLAY"}
    k = Keys(KEYS, env)
    r = k.ready
    assert (r["can_watch"], r["can_insert"], r["accessibility"], r["input_monitoring"], r["needs_permission"]) == \
        (False, False, False, False, False), r
    assert r["why"] == "No X display: DISPLAY is not set.", r
    check_without_display(k)


def test_server_killed_mid_run(x):
    p = probe(x)
    p.cmd("paste_delay", ms=0)
    k = keys(x)
    assert k.ready["can_watch"] and k.ready["can_insert"]
    watch(k, "right_alt")
    paste(k, "x", restore=False)
    x.kill()
    p.close()
    time.sleep(0.3)
    check_without_display(k)


def test_start_on_a_server_that_does_not_answer(x):
    import signal
    os.kill(x.proc.pid, signal.SIGSTOP)
    try:
        k = Keys(KEYS, x.env)
        r = k.ready
        assert (r["can_watch"], r["can_insert"]) == (False, False), r
        assert r["why"] == "The X display %s does not answer." % x.display, r
        k.send({"op": "front"})
        assert k.event("front", 10)["app"] is None
        k.send({"op": "quit"})
        assert k.proc.wait(timeout=10) == 0
    finally:
        os.kill(x.proc.pid, signal.SIGCONT)


def test_a_server_that_stops_answering_mid_run(x):
    import signal
    p = probe(x)
    k = keys(x)
    # Every connection of the helper is open and used before the server stops.
    assert front(k)["app"] == "KeysProbe"
    type_text(k, "a")
    os.kill(x.proc.pid, signal.SIGSTOP)
    try:
        assert front(k) == {"event": "front", "id": "f", "app": None, "bundle": None, "pid": None,
                            "secure": False}
        k.send({"op": "permissions"})
        assert k.event("permissions", 10) == {"event": "permissions", "accessibility": False,
                                              "input_monitoring": False}
        for method in ("type", "paste", "clipboard"):
            k.send({"op": "insert", "id": method, "text": "x", "method": method})
            e = k.expect(lambda e: e.get("id") == method, 15, method)
            assert e["event"] == "insert_error", e
    finally:
        os.kill(x.proc.pid, signal.SIGCONT)
    # Connections are opened afresh once the server answers again.
    assert wait_for(lambda: front(k)["app"] == "KeysProbe", 8)
    p.cmd("clear")
    type_text(k, "back")
    assert p.state()["text"] == "back"
    k.send({"op": "insert", "id": "c", "text": "copied", "method": "clipboard"})
    assert k.event("inserted")["id"] == "c"
    assert clip(x) == b"copied"
    assert k.close() == 0


def test_one_connection_per_thread(x):
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "audit")
        y = Xvfb(log=log)
        try:
            p = Probe(PROBE, y.env)
            p.cmd("paste_delay", ms=0)
            k = Keys(KEYS, y.env)
            for i in range(10):
                assert front(k)["app"] == "KeysProbe"
                k.send({"op": "permissions"})
                assert k.event("permissions")["accessibility"] is True
                type_text(k, "ab")
                paste(k, "c%d" % i, id="p%d" % i, restore=False)
            k.send({"op": "quit"})
            assert k.proc.wait(timeout=10) == 0
            p.cmd("quit")
        finally:
            y.stop()
        with open(log, "rb") as f:
            audit = f.read().decode(errors="replace")
    opened = audit.count("pid=%d )" % k.proc.pid)
    # The main loop, the insert worker, the clipboard and the spare-key restorer.
    assert 1 <= opened <= 4, opened


# ---- the read loop ---------------------------------------------------------------------

def test_version_and_framing(x):
    r = subprocess.run([KEYS, "--version"], capture_output=True, timeout=10)
    assert r.stdout == b"vorn-keys 0.1.0\n" and r.returncode == 0, r
    r = subprocess.run([KEYS, "--help"], input=b"", capture_output=True, timeout=10, env=x.env)
    assert json.loads(r.stdout.splitlines()[0])["event"] == "ready" and r.returncode == 0
    r = subprocess.run([KEYS, "x", "--version"], input=b"", capture_output=True, timeout=10, env=x.env)
    assert len(r.stdout.splitlines()) == 1 and r.returncode == 0
    data = (b'{"op":"unwatch","id":"a"}\r\n\n   \t \n{"op":"permissions","id":"b"}\n'
            b'{"op":"unwatch","id":"c"}')
    r = subprocess.run([KEYS], input=data, capture_output=True, timeout=10, env=x.env)
    events = [json.loads(l) for l in r.stdout.splitlines()]
    assert [e.get("id") for e in events] == [None, "a", "b", "c"], events
    assert r.returncode == 0
    r = subprocess.run([KEYS], input=b'{"op":"unwatch"}\n{"op":"unwatch","x":"\xff"}\n{"op":"unwatch"}\n',
                       capture_output=True, timeout=10, env=x.env)
    assert len(r.stdout.splitlines()) == 2 and r.returncode == 0, r
    r = subprocess.run([KEYS], input=b'{"op":"quit"}\n{"op":"unwatch"}\n', capture_output=True, timeout=10,
                       env=x.env)
    assert len(r.stdout.splitlines()) == 1 and r.returncode == 0, r
    # A closed standard output: the helper reads on, then ends with a failure status.
    rd, wr = os.pipe()
    os.close(rd)
    proc = subprocess.Popen([KEYS], stdin=subprocess.PIPE, stdout=wr, stderr=subprocess.PIPE, env=x.env)
    os.close(wr)
    out, err = proc.communicate(b'{"op":"unwatch"}\n{"op":"front"}\n', timeout=10)
    assert proc.returncode == 1 and b"events were lost" in err, (proc.returncode, err)


def test_a_request_line_over_64_mib_is_refused_once(x):
    p = probe(x)
    k = keys(x)
    text = "a" * (65 << 20)
    k.send({"op": "insert", "id": "big", "text": text, "method": "clipboard"})
    k.send({"op": "insert", "id": "small", "text": "ok", "method": "clipboard"})
    e = k.next(60)
    assert e == {"event": "error",
                 "message": "Bad request: a request line is longer than 67108864 bytes"}, e
    e = k.event("inserted", 20)
    assert e["id"] == "small", e
    assert k.quiet(0.5) == []
    assert k.close() == 0
    p.cmd("quit")


TESTS = [v for k, v in list(globals().items()) if k.startswith("test_")]

if __name__ == "__main__":
    run_tests(TESTS, set(sys.argv[3:]))
