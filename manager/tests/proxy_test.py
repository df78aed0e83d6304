"""Requests through real proxies: tinyproxy (HTTP, Basic auth), microsocks (SOCKS5 with a
password) and dante (SOCKS4; it does not carry the 4a form's host names), in a network namespace this test makes (loopback never
takes a proxy): a dummy interface with two addresses, the site on the first, the proxies on
the second and binding their outgoing side to it, so the site's peer address shows the path.
(Without the dummy driver both addresses sit on the namespace's loopback device.)"""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import site_test  # noqa: E402  (its CA maker and site runner)

PROBE = os.environ["VORN_AI_HTTP_PROBE"]
SITE_IP, PROXY_IP = "10.77.0.1", "10.77.0.2"


def in_namespace():
    return os.environ.get("VORN_PROXY_TEST_NS") == "1"


def wait_port(ip, port):
    import socket
    for _ in range(200):
        try:
            socket.create_connection((ip, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {ip}:{port}")


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A dummy interface where the kernel has one, else the namespace's own loopback
        # device: the addresses are 10.x either way, which the client treats as remote.
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        dummy = subprocess.run(["ip", "link", "add", "d0", "type", "dummy"],
                               capture_output=True).returncode == 0
        device = "d0" if dummy else "lo"
        for ip in (SITE_IP, PROXY_IP):
            subprocess.run(["ip", "addr", "add", ip + "/24", "dev", device], check=True)
        if dummy:
            subprocess.run(["ip", "link", "set", "d0", "up"], check=True)
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.dir = cls.tmp.name
        site_test.make_ca(d, hosts=(SITE_IP,))
        root = os.path.join(d, "root")
        os.makedirs(root)
        with open(os.path.join(root, "f"), "w") as f:
            f.write("through")
        cls.site = site_test.Site(root, d, bind=SITE_IP)
        cls.procs = []
        with open(os.path.join(d, "tinyproxy.conf"), "w") as f:
            f.write(f"Port 8888\nListen {PROXY_IP}\nBind {PROXY_IP}\nTimeout 30\n"
                    f"LogFile \"{d}/tinyproxy.log\"\nLogLevel Info\nMaxClients 10\n"
                    "BasicAuth user pw\n")
        cls.start(["tinyproxy", "-d", "-c", os.path.join(d, "tinyproxy.conf")])
        cls.start(["microsocks", "-i", PROXY_IP, "-p", "1080", "-b", PROXY_IP, "-u", "su", "-P", "sp"])
        with open(os.path.join(d, "danted.conf"), "w") as f:
            f.write(f"logoutput: {d}/danted.log\ninternal: {PROXY_IP} port = 1081\n"
                    f"external: {PROXY_IP}\nsocksmethod: none\nclientmethod: none\n"
                    "user.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 log: error connect }\n"
                    "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 log: error connect }\n")
        cls.start(["danted", "-f", os.path.join(d, "danted.conf"), "-N", "1"])
        for port in (8888, 1080, 1081):
            wait_port(PROXY_IP, port)

    @classmethod
    def start(cls, args):
        cls.procs.append(subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            p.kill()
            p.wait()
        cls.site.close()
        cls.tmp.cleanup()

    def setUp(self):
        self.site.control("reset")

    def probe(self, *args, **extra):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(VORN_MIRROR="-", VORN_TEST_BUNDLES="", VORN_HOME=self.dir,
                   SSL_CERT_FILE=os.path.join(self.dir, "ca.pem"))
        env.update(extra)
        p = subprocess.run([PROBE, *map(str, args)], capture_output=True, env=env, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout), p.stderr.decode()

    def peers(self):
        return [e["peer"] for e in self.site.log("/f")]

    def test_each_proxy_carries_the_request(self):
        url = f"{self.site.https}/f"
        http_url = f"{self.site.http}/f"
        cases = [
            ({}, url, SITE_IP),
            ({"HTTPS_PROXY": f"http://user:pw@{PROXY_IP}:8888"}, url, PROXY_IP),
            ({"http_proxy": f"http://user:pw@{PROXY_IP}:8888"}, http_url, PROXY_IP),
            ({"ALL_PROXY": f"socks5://su:sp@{PROXY_IP}:1080"}, url, PROXY_IP),
            ({"ALL_PROXY": f"socks://su:sp@{PROXY_IP}:1080"}, url, PROXY_IP),
            ({"HTTPS_PROXY": f"socks4://{PROXY_IP}:1081"}, url, PROXY_IP),
            ({"HTTPS_PROXY": f"http://user:pw@{PROXY_IP}:8888", "NO_PROXY": SITE_IP}, url, SITE_IP),
            ({"HTTP_PROXY": f"http://user:pw@{PROXY_IP}:8888"}, url, SITE_IP),
        ]
        for env, target, peer in cases:
            self.site.control("reset")
            got, err = self.probe("bytes", target, 4096, 30, **env)
            self.assertTrue(got.get("ok"), (env, got))
            self.assertEqual(got["body"], b"through".hex())
            self.assertEqual(self.peers(), [peer], env)
            self.assertEqual(err, "")

    def test_a_wrong_proxy_password_fails_and_reaches_nothing(self):
        for env in ({"HTTPS_PROXY": f"http://user:nope@{PROXY_IP}:8888"},
                    {"ALL_PROXY": f"socks5://su:nope@{PROXY_IP}:1080"}):
            self.site.control("reset")
            got, _ = self.probe("bytes", f"{self.site.https}/f", 4096, 30, **env)
            self.assertEqual(got["kind"], "Failed", env)
            self.assertEqual(self.peers(), [])

    def test_an_unusable_proxy_warns_once_without_its_password_and_connects_directly(self):
        value = f"https://user:secret@{PROXY_IP}:8888"
        got, err = self.probe("repeat", f"{self.site.https}/f", 3, HTTPS_PROXY=value)
        self.assertEqual(got, {"good": 3, "agents": 1})
        self.assertEqual(self.peers(), [SITE_IP] * 3)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertTrue(lines[0].startswith(
            f"vorn-ai: the proxy https://user:***@{PROXY_IP}:8888 is not usable ("), err)
        self.assertTrue(lines[0].endswith("); connecting directly"))
        self.assertNotIn("secret", err)

    def test_a_plain_http_site_off_this_machine_is_refused_before_any_request(self):
        got, _ = self.probe("catalog", VORN_SITE=f"http://{SITE_IP}:{self.site.http.rsplit(':', 1)[1]}")
        self.assertEqual(got["code"], 2)
        self.assertTrue(got["text"].endswith(": an https origin (http only on this machine)"))
        self.assertEqual(self.site.log(), [])
        got, _ = self.probe("catalog", VORN_SITE=self.site.https)
        self.assertEqual(got["text"], f"{self.site.https}/catalog.json is not on the site (404)")


if __name__ == "__main__":
    if not in_namespace():
        if os.geteuid() != 0 or subprocess.run(["unshare", "--net", "true"]).returncode != 0:
            print("proxy test: needs root and network namespaces; skipped")
            sys.exit(0)
        env = dict(os.environ, VORN_PROXY_TEST_NS="1")
        sys.exit(subprocess.run(["unshare", "--net", sys.executable, *sys.argv], env=env).returncode)
    unittest.main(verbosity=2)
