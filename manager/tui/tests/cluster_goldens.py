#!/usr/bin/env python3
"""The cluster screens' frames as their drawing rules describe them, written without the
program: boxes, rows sized by wrapped line counts, word wrap, lists with a two-column gutter,
and the texts of each screen. Texts that other parts of the program make (an address line, a
GPU summary, a status line, node ids) are inputs here, as the screens get them.

  cluster_goldens.py write DIR   writes the golden files
  cluster_goldens.py check DIR   fails when a golden file differs from what the rules give
"""

import sys
from pathlib import Path

VERSION = "0.5.14"


def wrap_words(text, width):
    """The menu's word wrapper: greedy at single spaces, counting characters."""
    limit = width if width >= 9 else 8
    out = []
    for piece in text.split("\n"):
        line = ""
        for word in piece.split(" "):
            while len(word) > limit:
                if line:
                    out.append(line)
                    line = ""
                out.append(word[:limit])
                word = word[limit:]
            if line and len(line) + 1 + len(word) > limit:
                out.append(line)
                line = ""
            line = line + " " + word if line else word
        out.append(line)
    return out


class Frame:
    def __init__(self, width, height):
        self.w, self.h = width, height
        self.rows = [[" "] * width for _ in range(height)]

    def put(self, x, y, text, right):
        """Writes text from column x on row y, cut at column `right`."""
        if y < 0 or y >= self.h:
            return
        for c in text:
            if x >= right or x >= self.w:
                return
            self.rows[y][x] = c
            x += 1

    def lines(self):
        return ["|" + "".join(r) + "|" for r in self.rows]


def split(total, asks):
    """Rows of fixed lengths in order, capped by what is left; None takes the rest."""
    out, left = [], total
    for a in asks:
        if a is None:
            out.append(None)
            continue
        n = min(a, left)
        out.append(n)
        left -= n
    return [left if n is None else n for n in out]


def box(f, x, y, w, h, title):
    if w < 2 or h < 2:
        return (x + 1, y + 1, max(0, w - 2), max(0, h - 2))
    f.put(x, y, "┌" + "─" * (w - 2) + "┐", x + w)
    f.put(x + 1, y, " " + title + " ", x + w - 1)
    for r in range(y + 1, y + h - 1):
        f.put(x, r, "│", x + w)
        f.put(x + w - 1, r, "│", x + w)
    f.put(x, y + h - 1, "└" + "─" * (w - 2) + "┘", x + w)
    return (x + 1, y + 1, w - 2, h - 2)


def paragraph(f, area, lines, wrap=True):
    x, y, w, h = area
    rows = []
    for line in lines:
        # A line that fits keeps its leading spaces; the others wrap at spaces.
        rows.extend(wrap_words(line, w) if wrap and len(line) > w else [line])
    for i, text in enumerate(rows[:h]):
        f.put(x, y + i, text, x + w)


def listing(f, area, items, selected):
    """Items of one or more lines; the selected one marked "› "; scrolled just enough."""
    x, y, w, h = area
    rows = []
    first_of_selected = last_of_selected = 0
    for i, item in enumerate(items):
        if i == selected:
            first_of_selected = len(rows)
        for j, line in enumerate(item):
            rows.append(("› " if i == selected and j == 0 else "  ") + line)
        if i == selected:
            last_of_selected = len(rows)
    skip = max(0, last_of_selected - h) if selected is not None else 0
    skip = min(skip, first_of_selected)
    for i, text in enumerate(rows[skip:skip + h]):
        f.put(x, y + i, text, x + w)


def frame(width, height, title, hints, body):
    f = Frame(width, height)
    f.put(0, 0, " Vorn AI " + VERSION, width)
    right = title + " "
    f.put(width - len(right), 0, right, width)
    f.put(0, height - 1, " " + hints, width)
    body(f, (0, 1, width, max(0, height - 3)))
    return f.lines()


def height_of(lines, width):
    return sum(len(wrap_words(line, max(0, width - 2))) for line in lines)


# ---- Servers together ----

MODES = {
    "auto": "split by layers with a node when the format does not fit one GPU; else this server alone for now",
    "pipeline": "split by layers with a node: works over any network",
    "tp": "split by matrices with a node: only for a fast RDMA link",
    "dp": "a full copy on each server: over the network this comes later (alone for now)",
}


def servers_together(s):
    def body(f, area):
        x, y, w, h = area
        me = [s["host"] + (" · node " + s["node_id"] if s.get("node_id") else ""), "Network: " + s["network"],
              s["agent_line"]]
        nodes = []
        if s.get("main"):
            m = s["main"]
            me.append("Node of %s (%s, node %s)" % (m["name"], m["shown"], m["id"]))
            me.append("Its part of the main's model: waiting for the main server to start it (its own model stops then)")
            items = ["Leave the cluster", "Find servers on this network"]
        elif s.get("nodes"):
            n = len(s["nodes"])
            me.append("Main server of %d node%s · mode %s: %s" % (n, "" if n == 1 else "s", s["mode"], MODES[s["mode"]]))
            items = ["Let a server join this one", "Mode: " + s["mode"], "Remove a node", "Find servers on this network"]
            for node in s["nodes"]:
                nodes.append("● %s · node %s · %s · %s" % (node["name"], node["id"], node["ip"], node.get("status", "asking…")))
        else:
            me.append("In no cluster. On the main server: Let a server join this one. On each server to add: Join a "
                      "main server, and type the address and code the main shows.")
            items = ["Let a server join this one", "Join a main server", "Find servers on this network"]
        if s.get("seconds_left") is not None:
            me.append("Joining is open: %d min left (Let a server join this one shows the code)."
                      % ((s["seconds_left"] + 59) // 60))
        if not s["agent_on"] and (s.get("main") or s.get("nodes")):
            me.append("! The node agent is off: the other servers cannot reach this one. Turn it on below.")
        if s.get("busy"):
            me.append(s["busy"])
        items.append("Turn the node agent off" if s["agent_on"] else "Turn the node agent on")
        descriptions = {
            "Let a server join this one": "a one-time code, and the address to type on it",
            "Join a main server": "type its address and the code it shows",
            "Remove a node": "it stops its part of the model and leaves",
            "Leave the cluster": "this server's part stops; it is on its own again",
            "Find servers on this network": "whose node agent answers: a help to find an address",
            "Turn the node agent off": "no joining, no part of a main's model, not found",
            "Turn the node agent on": "other servers find this one (UDP 47390) and reach it (TCP 47391)",
        }
        rows = []
        for label in items:
            d = MODES.get(s.get("mode", ""), "") if label.startswith("Mode: ") else descriptions[label]
            rows.append([label.ljust(30) + d])
        heights = split(h, [height_of(me, w) + 2, height_of(nodes, w) + 2 if nodes else 0,
                            min(height_of(s["summary"], w) + 2, h // 3), len(rows) + 2, None])
        top = y
        areas = []
        for n in heights:
            areas.append((x, top, w, n))
            top += n
        paragraph(f, box(f, *areas[0], "This server"), me)
        if nodes:
            paragraph(f, box(f, *areas[1], "Nodes"), nodes)
        paragraph(f, box(f, *areas[2], "Network (what reaches other machines)"), s["summary"])
        listing(f, box(f, *areas[3], "What next"), rows, s["selection"])
    return body


# ---- Let a server join ----

def let_join(s):
    def body(f, area):
        x, y, w, h = area
        inner = max(0, w - 4)
        use = next((i for i, a in enumerate(s["addresses"]) if a["private"]), None)
        if use is None and s["public"] and s["addresses"]:
            use = 0
        left = max(0, s["seconds_left"])
        time_left = "    %d:%02d left · works once" % (left // 60, left % 60)
        top = []
        if s.get("error"):
            top.append("Joining could not open:")
            top.extend(wrap_words(s["error"], inner))
        elif use is not None:
            ip = s["addresses"][use]["ip"]
            top += ["On the server to add, open vorn-ai → Servers together → Join a main server and type:", "",
                    "  Main server address   " + ip, "  Code                  " + s["code"] + time_left, "",
                    "or run there:  vorn-ai cluster join %s %s" % (ip, s["code"])]
        else:
            top.append("  Code   " + s["code"] + time_left)
            top.extend(wrap_words("This server has no private address. If the server to add shares no private "
                                  "network with it, press p to let it join from a public address (the engines' "
                                  "data then crosses the internet unencrypted).", inner))
        if not s.get("error"):
            top.extend(s["notes"])
        addresses = ["Type the address on the network the two servers share: a private one, a separate fast network best."]
        addresses += [a["line_use"] if i == use else a["line"] for i, a in enumerate(s["addresses"])] or \
            ["(none found: `ip -4 addr` lists them)"]
        addresses += ["", "TCP 47391 (control) and 47392 (the engines' data) must be open between the servers."]
        if s.get("firewall"):
            addresses.append("A firewall is on here: " + s["firewall"])
        joined = ["● %s joined · node %s · %s" % (j["name"], j["id"], j["ip"]) for j in s["joined"]] or \
            ["Waiting for a server to join…"]
        heights = split(h, [height_of(top, w) + 2, height_of(addresses, w) + 2, None])
        paragraph(f, box(f, x, y, w, heights[0], "Let a server join this one"), top)
        paragraph(f, box(f, x, y + heights[0], w, heights[1], "This server's addresses"), addresses)
        paragraph(f, box(f, x, y + heights[0] + heights[1], w, heights[2], "Joined"), joined)
    return body


# ---- Join a main server ----

def input_row(busy, label, value, focus):
    shown = value + ("▏" if focus and not busy else "")
    return "  " + label.ljust(22) + "[ " + shown.ljust(24) + " ]"


def join_main(s):
    def body(f, area):
        x, y, w, h = area
        lines = ["On the main server, open Servers together → Let a server join this one (or run there",
                 "`vorn-ai cluster open`): it shows the address to type here and a one-time code.", "",
                 input_row(s["busy"], "Main server address", s["address"], s["focus"] == "address"),
                 input_row(s["busy"], "Code", s["code"], s["focus"] == "code"), ""]
        if s["busy"]:
            lines.append("Joining…")
        elif s.get("failure"):
            lines += wrap_words(s["failure"], max(0, w - 4))
        elif not s.get("joined"):
            lines += wrap_words("What joining changes here: when the main server starts its model in a cluster mode, "
                                "this server runs part of it, and its own model stops then. Leave the cluster "
                                "(Servers together) undoes it.", max(0, w - 4))
        else:
            for i, text in enumerate(s["joined"]):
                for line in wrap_words(text, max(0, w - 6)):
                    lines.append(("✓ " if i == 0 else "  ") + line)
        paragraph(f, box(f, x, y, w, h, "Join a main server"), lines)
    return body


# ---- Find servers ----

def find_servers(s):
    def body(f, area):
        x, y, w, h = area
        upper = max(0, h - 2)
        left_w = w * 40 // 100
        right_w = w - left_w
        visible = s["servers"]
        others = sum(1 for v in visible if v["id"] != s.get("own_id"))
        inner = box(f, x, y, left_w, upper, "Servers found: %d" % others if others else "Servers found")
        if visible:
            items = []
            for v in visible:
                own = v["id"] == s.get("own_id")
                items.append([("○ %s (this server)" if own else "● %s") % v["host"], "    " + v["gpus"]])
            listing(f, inner, items, s["selection"])
        else:
            paragraph(f, inner, ["Searching…" if s["round"] == 0 else
                                 "No server answers yet. On each server to add: `vorn-ai node enable` (or the menu's "
                                 "Servers together)."])
        about_area = box(f, x + left_w, y, right_w, upper, "About")
        if s["selection"] < len(visible):
            v = visible[s["selection"]]
            about = [v["host"], "node %s · vorn-ai %s" % (v["id"], v["version"]), v["os"], v["gpus"],
                     "serving " + v["model"] if v.get("model") else "no model running"]
            if v.get("cluster"):
                about.append("in cluster " + v["cluster"])
            about += ["answered from " + ", ".join(v["from"]), "", "Its network"]
            paragraph(f, about_area, about)
        asked = ", ".join(s["asked"]) if s["asked"] else "this machine's private networks"
        bottom = [" %s %s every 2 s (UDP 47390)" % ("Searching" if s["searching"] else "Searched", asked),
                  " Address: " + s["typing"] + "▏" if s.get("typing") is not None else
                  " A server on another network: press a and type its address. Joining: Enter on a server says how."]
        paragraph(f, (x, y + upper, w, min(2, h)), bottom, wrap=False)
    return body


# ---- The frames ----

N1, N2 = "4b78-063b-9c22", "067d-c6a8-1018"
ETH0 = "10.0.0.5         eth0       ethernet 10 Gb/s     private  ← use this one"
WAN0 = "203.0.113.9      wan0       ethernet             public   (needs: vorn-ai cluster open --public)"
AGENT_OFF = "Node agent: off (`vorn-ai node enable` lets other servers find this one)"
AGENT_ON = "Node agent: on (systemd, UDP 47390) · node a1b2c3: other servers of this network see this one"
SUMMARY = ["eth0  Ethernet · 10 Gb/s · 10.0.0.5/24",
           "(+1 interface of containers or VMs on this machine, not for a cluster)"]
LET_JOIN_HINTS = "n new code · p public addresses too · Esc close joining and back"

MAIN = {"host": "alpha", "node_id": "a1b2c3", "network": "eth0 Ethernet 10 Gb/s", "agent_line": AGENT_OFF,
        "agent_on": False, "mode": "tp", "summary": SUMMARY, "seconds_left": 61, "selection": 1,
        "nodes": [{"name": "n1", "id": N1, "ip": "10.0.0.2", "status": "answers · idle"},
                  {"name": "n2", "id": N2, "ip": "fd00::7"}]}
NODE = {"host": "alpha", "node_id": "a1b2c3", "network": "eth0 Ethernet 10 Gb/s", "agent_line": AGENT_ON,
        "agent_on": True, "summary": SUMMARY, "selection": 0, "busy": "Leaving the cluster…",
        "main": {"name": "mainbox", "shown": "10.0.0.1", "id": "abcd-ef01-2345"}}
LET = {"addresses": [{"ip": "10.0.0.5", "private": True, "line_use": ETH0},
                     {"ip": "203.0.113.9", "private": False, "line": WAN0}],
       "public": False, "code": "W3RB-6JNT-Q8KF", "seconds_left": 61, "notes": ["The node agent was started."],
       "firewall": "sudo ufw allow 47391:47392/tcp", "joined": [{"name": "n1", "id": N1, "ip": "10.0.0.2"}]}
LET_PUBLIC_ONLY = {"addresses": [{"ip": "203.0.113.9", "private": False, "line": WAN0}], "public": False,
                   "code": "W3RB-6JNT-Q8KF", "seconds_left": 0, "notes": [], "joined": []}
JOINED = {"busy": False, "address": "10.0.0.1", "code": "W3RB6JNTQ8KF", "focus": "code",
          "joined": ["Joined mainbox (10.0.0.1, node abcd-ef01-2345): when it starts its model in a cluster mode, "
                     "this server runs part of it.", "The node agent runs as a systemd unit."]}
JOINING = {"busy": True, "address": "10.0.0.1", "code": "W3RB6JNTQ8KF", "focus": "code"}
FAILED = {"busy": False, "address": "10.0.0.1", "code": "W3RB6JNTQ8K", "focus": "address",
          "failure": "the code is 12 letters and digits, as the main server shows it (W3RB-6JNT-Q8KF; dashes and case "
                     "do not matter)"}
FOUND = {"own_id": "me", "round": 1, "searching": False, "asked": ["10.0.0.255:47390"], "selection": 1,
         "servers": [{"id": "me", "host": "alpha", "gpus": "no GPU", "version": VERSION, "os": "Debian 12",
                      "from": ["10.0.0.5"]},
                     {"id": "b2", "host": "beta", "gpus": "NVIDIA RTX 4090 24 GB", "version": VERSION,
                      "os": "Debian 12", "model": "qwen3-8b", "from": ["10.0.0.7", "fd00::7"]},
                     {"id": "c3", "host": "gamma", "gpus": "no GPU", "version": "0.5.13", "os": "Ubuntu 24.04",
                      "cluster": "lab", "from": ["10.0.0.9"]}]}
SEARCHING = {"own_id": None, "round": 0, "searching": True, "asked": [], "selection": 0, "servers": [],
             "typing": "fd00::1"}

FRAMES = {
    "cluster_main_120x40.txt": (120, 40, "Servers together", "↑↓ move · Enter · r check again · Esc back",
                                servers_together(MAIN)),
    "cluster_node_80x24.txt": (80, 24, "Servers together", "↑↓ move · Enter · r check again · Esc back",
                               servers_together(NODE)),
    "let_join_80x24.txt": (80, 24, "Let a server join", LET_JOIN_HINTS, let_join(LET)),
    "let_join_public_only_80x24.txt": (80, 24, "Let a server join", LET_JOIN_HINTS, let_join(LET_PUBLIC_ONLY)),
    "let_join_120x40.txt": (120, 40, "Let a server join", LET_JOIN_HINTS, let_join(LET)),
    "let_join_20x5.txt": (20, 5, "Let a server join", LET_JOIN_HINTS, let_join(LET)),
    "join_main_joined_80x24.txt": (80, 24, "Join a main server", "Esc back", join_main(JOINED)),
    "join_main_busy_80x24.txt": (80, 24, "Join a main server", "joining…", join_main(JOINING)),
    "join_main_failed_80x24.txt": (80, 24, "Join a main server", "type · Tab the other field · Enter join · Esc back",
                                   join_main(FAILED)),
    "find_servers_80x24.txt": (80, 24, "Find servers", "↑↓ move · Enter how to add · a ask an address · Esc back",
                               find_servers(FOUND)),
    "find_servers_typing_80x24.txt": (80, 24, "Find servers", "type its IP address · Enter ask it · Esc cancel",
                                      find_servers(SEARCHING)),
}


def main():
    mode, folder = sys.argv[1], Path(sys.argv[2])
    bad = 0
    for name, (w, h, title, hints, body) in FRAMES.items():
        text = "\n".join(frame(w, h, title, hints, body)) + "\n"
        path = folder / name
        if mode == "write":
            path.write_text(text, encoding="utf-8")
        elif not path.exists() or path.read_text(encoding="utf-8") != text:
            print("differs from the drawing rules: " + name)
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
