"""Joining a main server through the menu across two network namespaces made here: the main
server "alpha" (10.78.0.1) and the server to add "n-one" (10.78.0.2) on one veth pair, each
with its own host name, home folder and node agent. The code comes from `vorn-ai cluster open`
on the main; the menu of n-one types the address and the code into Join a main server. The
expected texts are worked out here from the node keys and the addresses of the test bed; the
files of both servers say who joined whom. Then the main server's own menu shows the node,
asked by a real scan."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from data_test import VORN_AI, MenuOnPty  # noqa: E402

TAG = str(os.getpid())
SERVERS = {"m": ("alpha", "10.78.0.1"), "a": ("n-one", "10.78.0.2")}
CODE_RE = re.compile(r"^  vorn-ai cluster join 10\.78\.0\.1 ([0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4})$", re.M)


def ns(key):
    return "tj%s%s" % (key, TAG)


def sh(*args):
    return subprocess.run(list(args), check=True, capture_output=True, text=True)


def in_server(key):
    """The words that run a program in the server's namespace under its own host name."""
    return ["ip", "netns", "exec", ns(key), "unshare", "--uts", "sh", "-c",
            'hostname %s && exec "$@"' % SERVERS[key][0], "sh"]


def node_id(home):
    """The node id: the first 12 hex digits of the SHA-256 of the node key's public half."""
    with open(os.path.join(home, "node-key"), "rb") as f:
        public = f.read()[-32:]
    digest = hashlib.sha256(public).hexdigest()
    return "%s-%s-%s" % (digest[0:4], digest[4:8], digest[8:12])


def usable():
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("unshare"):
        return False
    probe = "tjprobe%s" % TAG
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        return False
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return True


@unittest.skipUnless(usable(), "needs root, ip and unshare to make network namespaces")
class JoinAcrossNamespaces(unittest.TestCase):

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="vorn-tui-join-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.agents = []
        self.addCleanup(self.stop_agents)
        self.addCleanup(self.remove_bed)
        for key in SERVERS:
            sh("ip", "netns", "add", ns(key))
            sh("ip", "-n", ns(key), "link", "set", "lo", "up")
        sh("ip", "link", "add", "tjm" + TAG, "netns", ns("m"), "type", "veth", "peer", "name", "tja" + TAG,
           "netns", ns("a"))
        for key in SERVERS:
            sh("ip", "-n", ns(key), "link", "set", "tj%s%s" % (key, TAG), "name", "eth0")
            sh("ip", "-n", ns(key), "addr", "add", SERVERS[key][1] + "/24", "dev", "eth0")
            sh("ip", "-n", ns(key), "link", "set", "eth0", "up")
            sh("ip", "-n", ns(key), "route", "add", "default", "dev", "eth0")
        self.homes = {}
        for key in SERVERS:
            home = os.path.join(self.base, key)
            os.makedirs(home)
            self.homes[key] = home
            self.start_agent(key)

    def remove_bed(self):
        for key in SERVERS:
            subprocess.run(["ip", "netns", "del", ns(key)], capture_output=True)

    def stop_agents(self):
        for agent in self.agents:
            agent.terminate()
            try:
                agent.wait(timeout=15)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()

    def env(self, key):
        home = self.homes[key]
        # The site is out of reach from the namespace: the menu shows no catalog, which the
        # cluster screens do not need.
        return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home, "VORN_HOME": home,
                "VORN_AI_CLUSTER": "1", "VORN_SITE": "http://127.0.0.1:9", "TERM": "xterm-256color",
                "LANG": "C.UTF-8"}

    def start_agent(self, key):
        with open(os.path.join(self.homes[key], "node.json"), "w") as f:
            json.dump({"enabled": True, "port": 47390, "public": False}, f)
        log = open(os.path.join(self.homes[key], "agent-test.log"), "a")
        self.addCleanup(log.close)
        self.agents.append(subprocess.Popen(in_server(key) + [VORN_AI, "node", "run"], env=self.env(key),
                                            stdout=log, stderr=log))
        wait = ("import socket,time\nend=time.time()+20\nwhile time.time()<end:\n  try:\n"
                "    socket.create_connection(('127.0.0.1',47391),1).close();break\n"
                "  except OSError: time.sleep(0.1)\nelse: raise SystemExit(1)\n")
        sh("ip", "netns", "exec", ns(key), sys.executable, "-c", wait)

    def read(self, key, name):
        with open(os.path.join(self.homes[key], name)) as f:
            return json.load(f)

    def servers_together(self, menu):
        """From Home to Servers together: Home's last entries are it, Update, Remove and Quit."""
        menu.more(lambda s: "Servers together" in s and "Quit" in s, timeout=60)
        os.write(menu.master, b"\x1b[F" + b"k" * 3 + b"\r")
        return menu.more(lambda s: "Network (what reaches other machines)" in s)

    def test_a_server_joins_the_main_server_through_the_form(self):
        opened = subprocess.run(in_server("m") + [VORN_AI, "cluster", "open"], env=self.env("m"),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        code = CODE_RE.search(opened.stdout).group(1)
        main_id = node_id(self.homes["m"])
        own_id = node_id(self.homes["a"])
        wrong = code[:-1] + ("0" if code[-1] != "0" else "1")

        with MenuOnPty(self.env("a"), in_server("a")) as menu:
            shown = self.servers_together(menu)
            self.assertIn("In no cluster.", shown)
            os.write(menu.master, b"j\r")  # Join a main server
            menu.more(lambda s: "Main server address" in s)
            # A code the window does not know: the main server refuses, the form stays.
            os.write(menu.master, b"10.78.0.1\t" + wrong.encode() + b"\r")
            shown = menu.more(lambda s: "Joining…" not in s and "What joining changes" not in s, timeout=60)
            self.assertNotIn("✓", shown)
            self.assertIn("the code is not the one this main server made: check it", shown)
            self.assertEqual(self.read("m", "cluster-open.json")["tries"], 1)
            self.assertFalse(os.path.exists(os.path.join(self.homes["a"], "cluster.json")))
            # The code field takes the right code, typed in lower case with spaces.
            os.write(menu.master, b"\x7f" * 20 + code.lower().replace("-", " ").encode() + b"\r")
            shown = menu.more(lambda s: "✓ " in s, timeout=60)
            self.assertIn("✓ Joined alpha (10.78.0.1, node %s)." % main_id, shown)
            os.write(menu.master, b"\x1b")
            shown = menu.more(lambda s: "Node of alpha" in s and "What next" in s)
            self.assertIn("Node of alpha (10.78.0.1, node %s)" % main_id, shown)
            self.assertIn("Leave the cluster", shown)
            self.assertNotIn("Join a main server", shown)
            os.write(menu.master, b"qqq")
            self.assertEqual(menu.proc.wait(timeout=20), 0)

        node_file = self.read("a", "cluster.json")
        self.assertEqual(node_file["role"], "node")
        self.assertEqual(node_file["main"]["address"], "10.78.0.1:47391")
        self.assertEqual(node_file["main"]["id"], main_id)
        self.assertEqual(node_file["main"]["name"], "alpha")
        nodes = self.read("m", "cluster.json")["nodes"]
        self.assertEqual([(n["name"], n["address"]) for n in nodes], [("n-one", "10.78.0.2:47391")])
        self.assertTrue(self.read("m", "cluster-open.json")["used"])  # the code worked once

        # The main server's menu lists the node; its scan asks it over the veth pair.
        with MenuOnPty(self.env("m"), in_server("m")) as menu:
            shown = self.servers_together(menu)
            shown = menu.more(lambda s: "n-one · node" in s and "asking…" not in s, timeout=60)
            self.assertIn("Main server of 1 node · mode auto", shown)
            self.assertIn("n-one · node %s · 10.78.0.2 · answers" % own_id, shown)
            os.write(menu.master, b"qqq")
            self.assertEqual(menu.proc.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()
