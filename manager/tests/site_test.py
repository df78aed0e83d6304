"""The HTTP layer, TLS and the account against the test site over real HTTP and HTTPS, with
a certificate authority made by openssl for the run; login and logout through vorn-ai."""

import hashlib
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

PROBE = os.environ.get("VORN_AI_HTTP_PROBE", "")
VORN_AI = os.environ.get("VORN_AI", "")
TESTKEY = os.environ.get("VORN_AI_TESTKEY", "")
SITE = os.environ.get("VORN_TESTSITE", "")
PY = sys.executable


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(folder, hosts=("127.0.0.1", "127.0.0.2", "localhost")):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=vorn test CA", cwd=folder)
    openssl("req", *ec, "-keyout", "site.key", "-out", "site.csr", "-subj", "/CN=site",
            cwd=folder)
    san = ",".join(("IP:" if h[0].isdigit() else "DNS:") + h for h in hosts)
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write(f"subjectAltName={san}\n")
    openssl("x509", "-req", "-in", "site.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "site.pem", "-days", "2", "-extfile", "ext.cnf", cwd=folder)


class Site:
    def __init__(self, root, certs=None, bind="127.0.0.1"):
        args = [PY, SITE, "--root", root, "--bind", bind]
        if certs:
            args += ["--cert", os.path.join(certs, "site.pem"), "--key", os.path.join(certs, "site.key")]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ports = json.loads(self.proc.stdout.readline())
        self.bind = bind
        self.http = f"http://{bind}:{ports['http']}"
        self.https = f"https://{bind}:{ports['https']}" if ports["https"] else None

    def control(self, what, value=None):
        data = json.dumps(value).encode() if value is not None else b""
        req = urllib.request.Request(self.http + "/_control/" + what, data=data,
                                     method="POST" if value is not None or what == "reset" else "GET")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def knobs(self, path, **knobs):
        self.control("knobs", {"path": path, "knobs": knobs})

    def script(self, path, answers):
        self.control("script", {"path": path, "answers": answers})

    def log(self, path=None):
        return [e for e in self.control("log") if path is None or e["path"] == path]

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.kill()
        self.proc.wait()


# The controls no text from outside may bring to the terminal: C0, DEL, C1 and the
# bidirectional ones; the console shows U+FFFD in their place (a tab as a space).
HIDDEN = set(range(0x20)) | set(range(0x7F, 0xA0)) | {0x200E, 0x200F, 0x061C} | \
    set(range(0x202A, 0x202F)) | set(range(0x2066, 0x206A))


def shown(text, keep_lines=False):
    """`text` as the console shows it."""
    out = []
    for c in text:
        if c == "\n" and keep_lines:
            out.append(c)
        elif c == "\t":
            out.append(" ")
        elif ord(c) in HIDDEN:
            out.append("\ufffd")
        else:
            out.append(c)
    return "".join(out)


def sha256sum(path):
    out = subprocess.run(["sha256sum", path], capture_output=True, check=True, text=True).stdout
    return out.split()[0]


def list_lines(name, data, chunk):
    """The download.txt lines of one file cut into chunks."""
    lines = []
    for offset in range(0, len(data), chunk):
        piece = data[offset:offset + chunk]
        lines.append(f"{name} {len(data)} {offset} {len(piece)} {hashlib.sha256(piece).hexdigest()}")
    if not data:
        lines.append(f"{name} 0 0 0 {hashlib.sha256(b'').hexdigest()}")
    return lines


def write_part(folder, files, chunk=1 << 20):
    """A model part on the site: its files and their download.txt; answers the list's SHA-256."""
    lines = []
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        lines += list_lines(name, data, chunk)
    listing = ("\n".join(lines) + "\n").encode()
    with open(os.path.join(folder, "download.txt"), "wb") as f:
        f.write(listing)
    return hashlib.sha256(listing).hexdigest()


class SiteCase(unittest.TestCase):
    """Tests against one HTTPS test site over a folder of files: `fill` lays the files out
    before the site starts; each test begins with the site reset and a home of its own."""

    @classmethod
    def fill(cls, root):
        pass

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        make_ca(cls.dir)
        cls.root = os.path.join(cls.dir, "root")
        os.makedirs(cls.root)
        cls.fill(cls.root)
        cls.site = Site(cls.root, cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()
        cls.tmp.cleanup()

    def setUp(self):
        self.site.control("reset")
        self.home = tempfile.mkdtemp(dir=self.dir)


class SiteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        make_ca(cls.dir)
        cls.root = os.path.join(cls.dir, "root")
        os.makedirs(cls.root)
        cls.data = bytes((i * 7 + 3) % 251 for i in range(1000))
        with open(os.path.join(cls.root, "f1000"), "wb") as f:
            f.write(cls.data)
        cls.big = os.urandom(2 << 20)
        with open(os.path.join(cls.root, "big"), "wb") as f:
            f.write(cls.big)
        # Large enough for get_bytes to map its room ahead on another thread.
        cls.large = os.urandom(20 << 20)
        with open(os.path.join(cls.root, "large"), "wb") as f:
            f.write(cls.large)
        cls.site = Site(cls.root, cls.dir)
        cls.other = Site(cls.root, cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()
        cls.other.close()
        cls.tmp.cleanup()

    def setUp(self):
        self.site.control("reset")
        self.other.control("reset")
        self.home = tempfile.mkdtemp(dir=self.dir)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and k not in ("SSL_CERT_FILE",)}
        env.update(VORN_HOME=self.home, VORN_MIRROR="-", VORN_TEST_BUNDLES="",
                   SSL_CERT_FILE=os.path.join(self.dir, "ca.pem"))
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def probe(self, *args, **env):
        p = subprocess.run([PROBE, *map(str, args)], capture_output=True, env=self.env(**env),
                           timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    # --- TLS -------------------------------------------------------------------------------

    def test_the_test_authority_is_trusted_only_through_ssl_cert_file(self):
        url = self.site.https + "/f1000"
        good = self.probe("bytes", url, 4096, 30)
        self.assertTrue(good["ok"], good)
        self.assertEqual(good["size"], 1000)
        bad = self.probe("bytes", url, 4096, 30, SSL_CERT_FILE=None)
        self.assertEqual(bad["kind"], "Failed")
        self.assertIn(url, bad["text"])
        self.assertIn("certificate", bad["text"].lower())
        # A trusted certificate for other names does not pass for this host.
        stranger = Site(self.root, self.dir, bind="127.0.0.3")
        try:
            bad = self.probe("bytes", stranger.https + "/f1000", 4096, 30)
            self.assertEqual(bad["kind"], "Failed")
            self.assertEqual(stranger.log(), [])
        finally:
            stranger.close()

    def test_the_store_holds_every_built_in_root_and_the_certificates_of_the_extra_file(self):
        mozilla = [n for n in os.listdir("/usr/share/ca-certificates/mozilla") if n.endswith(".crt")]
        plain = self.probe("anchors", SSL_CERT_FILE=None)
        self.assertEqual(plain["built_in"], len(mozilla))
        self.assertEqual(plain["anchors"], len(mozilla))
        # A private key, a CRL and two certificates: two anchors more.
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", "two.key", "-out", "two.pem", "-days", "2", "-subj",
                "/CN=second", cwd=self.dir)
        index = os.path.join(self.dir, "index.txt")
        open(index, "w").close()
        with open(os.path.join(self.dir, "crl.cnf"), "w") as f:
            f.write(f"[ca]\ndefault_ca=d\n[d]\ndatabase={index}\ndefault_md=sha256\n"
                    "default_crl_days=1\n")
        openssl("ca", "-gencrl", "-config", "crl.cnf", "-keyfile", "ca.key", "-cert", "ca.pem",
                "-out", "ca.crl", cwd=self.dir)
        mixed = os.path.join(self.dir, "mixed.pem")
        with open(mixed, "w") as out:
            for name in ("site.key", "ca.pem", "ca.crl", "two.pem"):
                with open(os.path.join(self.dir, name)) as part:
                    out.write(part.read())
        self.assertEqual(self.probe("anchors", SSL_CERT_FILE=mixed)["anchors"], len(mozilla) + 2)
        # The bundle list: the first regular file counts (a folder is passed over).
        bundles = f"{self.dir}:{mixed}:{os.path.join(self.dir, 'ca.pem')}"
        got = self.probe("anchors", SSL_CERT_FILE=None, VORN_TEST_BUNDLES=bundles)
        self.assertEqual(got["anchors"], len(mozilla) + 2)

    def test_a_server_that_speaks_only_tls_1_1_is_refused(self):
        port_probe = subprocess.run([PY, "-c", "import socket;s=socket.socket();s.bind(('127.0.0.1',0));"
                                     "print(s.getsockname()[1])"], capture_output=True, text=True)
        port = int(port_probe.stdout)
        server = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", "site.pem", "-key",
             "site.key", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-www", "-quiet"],
            cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            got = self.probe("bytes", f"https://127.0.0.1:{port}/", 4096, 10)
            self.assertEqual(got["kind"], "Failed", got)
        finally:
            server.kill()
            server.wait()

    # --- answers and their texts ----------------------------------------------------------

    def test_refusals_and_failures_have_their_texts(self):
        base = self.site.https
        cases = [(404, "Refused", f"{base}/s404 is not on the site (404)"),
                 (403, "Refused", f"the site refused {base}/s403 (403)"),
                 (429, "Failed", f"{base}/s429: the site answered 429"),
                 (503, "Failed", f"{base}/s503: the site answered 503")]
        for status, kind, text in cases:
            self.site.knobs(f"/s{status}", status=status)
            got = self.probe("bytes", f"{base}/s{status}", 4096, 30)
            self.assertEqual((got["kind"], got["text"]), (kind, text))
        missing = self.probe("bytes", f"{base}/nothing", 4096, 30)
        self.assertEqual(missing["text"], f"{base}/nothing is not on the site (404)")

    def test_ranges_content_range_and_cf_ray(self):
        url = self.site.https + "/f1000"
        self.site.knobs("/f1000", cf_ray="abc-FRA")
        got = self.probe("open", url, 100, 199)
        self.assertEqual((got["status"], got["range_start"], got["size"], got["cf_ray"]),
                         (206, 100, 100, "abc-FRA"))
        self.assertEqual(self.site.log("/f1000")[-1]["range"], "bytes=100-199")
        self.probe("open", url, 10)
        self.assertEqual(self.site.log("/f1000")[-1]["range"], "bytes=10-")
        self.site.knobs("/f1000", wrong_range=True)
        self.assertEqual(self.probe("open", url, 100, 199)["range_start"], 101)
        self.site.knobs("/f1000", ignore_range=True)
        got = self.probe("open", url, 100, 199)
        self.assertEqual((got["status"], got["range_start"], got["size"]), (200, None, 1000))

    def test_the_size_limit_takes_max_and_refuses_one_more(self):
        got = self.probe("digest", self.site.https + "/big", 2 << 20, 30)
        self.assertEqual(got["sha256"], hashlib.sha256(self.big).hexdigest())
        url = self.site.https + "/f1000"
        self.assertTrue(self.probe("bytes", url, 1000, 30)["ok"])
        got = self.probe("bytes", url, 999, 30)
        self.assertEqual((got["kind"], got["text"]), ("Failed", f"{url}: larger than 999 bytes"))

    def test_an_answer_without_a_length_is_read_to_its_end_within_the_limit(self):
        for path, data in (("/f1000", self.data), ("/big", self.big)):
            size = len(data)
            self.site.knobs(path, no_length=True)
            url = self.site.https + path
            got = self.probe("bytes", url, size, 30)
            self.assertEqual((got["ok"], got["size"]), (True, size), path)
            if size == 1000:
                self.assertEqual(bytes.fromhex(got["body"]), self.data)
            got = self.probe("digest", url, 64 << 20, 30)
            self.assertEqual(got["sha256"], hashlib.sha256(data).hexdigest(), path)
            got = self.probe("bytes", url, size - 1, 30)
            self.assertEqual((got["kind"], got["text"]), ("Failed", f"{url}: larger than {size - 1} bytes"))
            self.site.knobs(path)

    def test_a_large_body_arrives_whole_with_and_without_a_length(self):
        url = self.site.https + "/large"
        digest = hashlib.sha256(self.large).hexdigest()
        for no_length in (False, True):
            self.site.knobs("/large", no_length=no_length)
            got = self.probe("digest", url, 64 << 20, 60)
            self.assertEqual((got["size"], got["sha256"]), (len(self.large), digest), no_length)
            got = self.probe("digest", url, len(self.large) - 1, 60)
            self.assertEqual(got["text"], f"{url}: larger than {len(self.large) - 1} bytes")
        self.site.knobs("/large")

    def test_a_deadline_bounds_the_whole_request(self):
        self.site.knobs("/f1000", delay=3)
        got = self.probe("bytes", self.site.https + "/f1000", 4096, 1)
        self.assertEqual(got["kind"], "Failed")

    def test_a_cut_body_is_a_read_failure_and_a_slow_one_arrives_whole(self):
        self.site.knobs("/f1000", cut=300)
        got = self.probe("open", self.site.https + "/f1000")
        self.assertFalse(got["ok"])
        self.assertIn("body_error", got)
        # A whole-body read names the URL once, then the transport's reason.
        url = self.site.https + "/f1000"
        whole = self.probe("bytes", url, 4096, 30)
        self.assertEqual(whole["kind"], "Failed")
        self.assertTrue(whole["text"].startswith(url + ": "), whole)
        self.assertEqual(whole["text"].count(url), 1, whole)
        self.site.knobs("/f1000", throttle=4000)
        got = self.probe("bytes", self.site.https + "/f1000", 4096, 30)
        self.assertEqual(got["size"], 1000)

    def test_five_redirects_are_followed_and_a_sixth_is_not(self):
        for i in range(6):
            self.site.knobs(f"/r{i}", redirect=f"/r{i + 1}")
        self.site.knobs("/r6", body="arrived")
        self.assertEqual(self.probe("bytes", self.site.https + "/r1", 4096, 30)["body"], b"arrived".hex())
        got = self.probe("bytes", self.site.https + "/r0", 4096, 30)
        self.assertEqual(got["kind"], "Failed")

    def test_a_bearer_never_follows_a_redirect_to_another_server(self):
        target = self.other.https + "/f1000"
        self.other.knobs("/f1000", body="{}")
        self.site.knobs("/away", redirect=target)
        got = self.probe("api", "GET", self.site.https + "/away", "secret-token")
        self.assertEqual(got["status"], 200, got)
        self.assertEqual(self.site.log("/away")[0]["authorization"], "Bearer secret-token")
        self.assertEqual([e["authorization"] for e in self.other.log("/f1000")], [None])

    def test_https_never_falls_to_http(self):
        self.site.knobs("/down", redirect=self.site.http + "/f1000")
        got = self.probe("bytes", self.site.https + "/down", 4096, 30)
        self.assertEqual(got["kind"], "Failed")
        self.assertEqual(self.site.log("/f1000"), [])
        # A plain-http URL on this machine may move within http.
        self.site.knobs("/plain", redirect=self.site.http + "/f1000")
        self.assertTrue(self.probe("bytes", self.site.http + "/plain", 4096, 30)["ok"])

    def test_twenty_gets_share_one_connection_and_one_agent(self):
        got = self.probe("repeat", self.site.https + "/f1000", 20)
        self.assertEqual(got, {"good": 20, "agents": 1})
        ports = {e["peer_port"] for e in self.site.log("/f1000")}
        self.assertEqual(len(ports), 1)

    def test_file_urls_yield_the_range_python_computes(self):
        path = os.path.join(self.dir, "hundred")
        with open(path, "wb") as f:
            f.write(bytes(range(100)))
        for start, end in [(10, None), (0, 0), (99, None), (100, None), (150, 10), (50, 40),
                           (20, 2**64 - 1), (0, 1000)]:
            last = min(end if end is not None else 99, 99)
            want = 0 if start >= 100 or start > last else last - start + 1
            args = ["open", "file://" + path, start] + ([end] if end is not None else [])
            got = self.probe(*args)
            self.assertEqual((got["status"], got["size"]), (206, want), (start, end))
            self.assertEqual(got["body"], bytes(range(100))[start:start + want].hex())
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        got = self.probe("open", "file://" + fifo)
        self.assertEqual((got["kind"], got["text"]), ("Failed", fifo + ": not a regular file"))
        got = self.probe("open", "file://" + path + ".missing")
        self.assertEqual(got["kind"], "Refused")

    def test_an_api_answer_that_is_not_json_is_null(self):
        self.site.knobs("/api/x", body="not json")
        got = self.probe("api", "GET", self.site.https + "/api/x")
        self.assertEqual((got["status"], got["body"]), (200, None))
        self.site.script("/api/y", [{"status": 418, "body": {"error": "teapot"}}])
        got = self.probe("api", "POST", self.site.https + "/api/y", "", '{"a":1}')
        self.assertEqual((got["status"], got["body"]), (418, {"error": "teapot"}))

    # --- mirror ------------------------------------------------------------------------------

    def mirror_env(self, **hosts):
        origins = {"site": self.site.https, "downloads": self.site.https + "/dl",
                   "mirror": self.other.https, "account": self.site.https,
                   "account_mirror": self.other.https}
        origins.update(hosts)
        return {"VORN_MIRROR": None, "VORN_TEST_ORIGINS": json.dumps(origins)}

    def download_log(self):
        path = os.path.join(self.home, "logs", "download.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.split(" UTC ", 1)[1].rstrip("\n") for line in f]

    def test_a_location_in_russia_or_a_silent_api_moves_downloads_to_the_mirror(self):
        self.site.knobs("/cdn-cgi/trace", loc="RU")
        got = self.probe("open", self.site.https + "/f1000", **self.mirror_env())
        self.assertEqual(got["size"], 1000)
        self.assertEqual(len(self.other.log("/f1000")), 1)
        self.assertEqual(self.site.log("/f1000"), [])
        self.assertEqual(self.download_log(), [
            "Cloudflare places this machine in Russia: downloads come from the mirror "
            f"{self.other.https}, what it has, and the account's API through {self.other.https}"])
        self.site.control("reset")
        self.other.control("reset")
        os.remove(os.path.join(self.home, "logs", "download.log"))
        silent = "https://127.0.0.1:9"
        got = self.probe("open", self.site.https + "/f1000", **self.mirror_env(account=silent))
        self.assertEqual(got["size"], 1000)
        self.assertEqual(len(self.other.log("/f1000")), 1)
        self.assertTrue(self.download_log()[0].startswith(f"{silent} does not answer from here: "))

    def test_two_failed_opens_switch_and_a_fast_first_mib_resets_the_count(self):
        self.site.knobs("/bad", status=503)
        env = self.mirror_env()
        base = self.site.https
        got = self.probe("opens", base + "/bad", base + "/big", base + "/bad", base + "/f1000", **env)
        self.assertEqual([g.get("kind") for g in got], ["Failed", None, "Failed", None])
        self.assertEqual(len(self.site.log("/f1000")), 1)
        self.assertEqual(self.other.log("/f1000"), [])
        got = self.probe("opens", base + "/bad", base + "/bad", base + "/f1000", **env)
        self.assertEqual(got[2]["size"], 1000)
        self.assertEqual(len(self.other.log("/f1000")), 1)
        self.assertEqual(self.download_log(), [
            f"our host stalls or fails from here ({base}/bad: {base}/bad: the site answered 503): "
            f"the rest comes from the mirror {self.other.https}, what it has"])

    def test_what_the_mirror_lacks_comes_from_the_main_host(self):
        self.site.knobs("/cdn-cgi/trace", loc="RU")
        self.other.knobs("/f1000", status=404)
        got = self.probe("open", self.site.https + "/f1000", **self.mirror_env())
        self.assertEqual(got["size"], 1000)
        self.assertEqual(len(self.site.log("/f1000")), 1)
        self.site.knobs("/f1000", status=503)
        got = self.probe("open", self.site.https + "/f1000", **self.mirror_env())
        self.assertEqual(got["text"], f"{self.site.https}/f1000: the site answered 503 (the mirror "
                                      f"does not have {self.other.https}/f1000: it carries what runs "
                                      "on an A100 or a Tesla A2)")

    def test_a_failing_api_moves_its_calls_to_the_mirror_once(self):
        silent = "https://127.0.0.1:9"
        self.other.knobs("/cdn-cgi/trace", status=503)
        self.other.knobs("/api/me", body="{}")
        got = self.probe("api-twice", "GET", silent + "/api/me", **self.mirror_env(account=silent))
        self.assertEqual(got, [{"ok": True, "status": 200}] * 2)
        lines = self.download_log()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(f"our API fails from here ({silent}/api/me: "))
        self.assertTrue(lines[0].endswith(f"): its calls go through {self.other.https}"))

    def test_the_test_program_takes_its_hosts_from_the_environment(self):
        self.site.script("/api/auth/device/code", [{"status": 200, "body": {}}])
        env = self.env(VORN_TEST_ORIGINS=json.dumps({"account": self.site.https}))
        p = subprocess.run([TESTKEY, "login"], capture_output=True, env=env, timeout=60)
        self.assertEqual((p.returncode, p.stderr.decode()),
                         (1, f"✗ {self.site.https} answered the sign-in with something else\n"))

    # --- account ---------------------------------------------------------------------------

    def device_code(self, **over):
        body = {"verification_uri": self.site.https + "/device", "user_code": "ABCD2345",
                "device_code": "dev-1", "expires_in": 900, "interval": 5}
        body.update(over)
        self.site.script("/api/auth/device/code", [{"status": 200, "body": body}])

    def sign_in(self):
        p = subprocess.run([PROBE, "sign-in", self.home, self.site.https], capture_output=True,
                           env=self.env(), timeout=60)
        return p.stdout.decode(), json.loads(p.stderr.decode().strip().splitlines()[-1])

    def test_sign_in_waits_retries_and_lengthens_the_wait_on_slow_down(self):
        self.device_code()
        pending = {"status": 400, "body": {"error": "authorization_pending"}}
        slow = {"status": 400, "body": {"error": "slow_down"}}
        self.site.script("/api/auth/device/token", [
            pending, slow, slow, {"status": 503, "body": None}, {"status": 429, "body": None},
            {"status": 200, "body": {"access_token": "sess-1"}}])
        self.site.script("/api/me", [{"status": 200, "body": {"user": {"email": "a@b.c"}},
                                      "expect_token": "sess-1"}])
        # Two answers dropped: libcurl repeats a request whose reused connection died, the
        # second drop is a transport failure that the loop waits out.
        self.site.knobs("/api/auth/device/token", drop=2)
        out, result = self.sign_in()
        self.assertIn(result["sleeps"], ([5, 5, 5, 10, 15, 15, 15], [5, 5, 5, 5, 10, 15, 15, 15]))
        self.assertTrue(result["ok"], result)
        self.assertEqual(out, "• Sign in to your free Vorn AI account: approve the code ABCD-2345 "
                              "at the link below, in any browser on any device (within 15 minutes;"
                              f" Ctrl-C stops)\n  {self.site.https}/device\n✓ Signed in as a@b.c\n")
        path = os.path.join(self.home, "account.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            self.assertEqual(f.read(), json.dumps({"server": self.site.https, "email": "a@b.c",
                                                   "session": "sess-1"}, indent=2))
        polls = self.site.log("/api/auth/device/token")
        self.assertEqual(len(polls), 8)

    def test_sign_in_endings(self):
        cases = [("expired_token", "the sign-in code expired: run `vorn-ai login` again"),
                 ("access_denied", "the sign-in was denied"),
                 ("bad_thing", f"{self.site.https} refused (400: bad_thing)")]
        for code, text in cases:
            self.site.control("reset")
            self.device_code()
            self.site.script("/api/auth/device/token", [{"status": 400, "body": {"error": code}}])
            _, result = self.sign_in()
            self.assertEqual((result["ok"], result["text"]), (False, text))
        self.assertFalse(os.path.exists(os.path.join(self.home, "account.json")))

    def test_no_poll_after_the_deadline(self):
        self.device_code(expires_in=12)
        self.site.script("/api/auth/device/token",
                         [{"status": 400, "body": {"error": "authorization_pending"}}])
        _, result = self.sign_in()
        self.assertEqual(result["text"], "the sign-in code expired: run `vorn-ai login` again")
        self.assertEqual(result["sleeps"], [5, 5, 2])
        self.assertEqual(len(self.site.log("/api/auth/device/token")), 2)

    def test_unusable_device_answers(self):
        for over in ({"expires_in": 0}, {"expires_in": 3601}, {"interval": 61},
                     {"user_code": "AB CD"}, {"verification_uri": "http://10.1.2.3/device"},
                     {"device_code": ""}):
            self.site.control("reset")
            self.device_code(**over)
            _, result = self.sign_in()
            self.assertEqual(result["text"],
                             f"{self.site.https} answered the sign-in with something else", over)

    def test_login_and_logout_through_the_program(self):
        self.device_code(interval=1, user_code="WXYZ")
        self.site.script("/api/auth/device/token", [{"status": 200, "body": {"access_token": "s-9"}}])
        self.site.script("/api/me", [{"status": 200, "body": {}}])
        self.site.script("/api/auth/sign-out", [{"status": 200, "body": {}}])
        env = self.env(VORN_ACCOUNT=self.site.https.upper().replace("HTTPS", "https") + "/")
        p = subprocess.run([VORN_AI, "login"], capture_output=True, env=env, timeout=60,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.decode().endswith("✓ Signed in as \n"))
        self.assertIn("approve the code WXYZ at", p.stdout.decode())
        p = subprocess.run([VORN_AI, "logout"], capture_output=True, env=env, timeout=60)
        self.assertEqual((p.returncode, p.stdout.decode()),
                         (0, "Signed out. Installed and running models are not affected.\n"))
        self.assertEqual([e["authorization"] for e in self.site.log("/api/auth/sign-out")],
                         ["Bearer s-9"])
        p = subprocess.run([VORN_AI, "logout"], capture_output=True, env=env, timeout=60)
        self.assertEqual((p.returncode, p.stdout.decode()), (0, "Not signed in.\n"))
        p = subprocess.run([VORN_AI, "login"], capture_output=True, timeout=60,
                           env=self.env(VORN_ACCOUNT="http://10.0.0.1:80"))
        self.assertEqual((p.returncode, p.stderr.decode().splitlines()[0]),
                         (2, "✗ VORN_ACCOUNT http://10.0.0.1:80: an https origin (http only on this machine)"))

    def test_login_stops_when_the_code_cannot_be_shown(self):
        # Nobody can approve a code that never reached the screen: no waiting, no account.
        self.device_code(interval=1, expires_in=900)
        self.site.script("/api/auth/device/token",
                         [{"status": 400, "body": {"error": "authorization_pending"}}])
        with open("/dev/full", "wb") as full:
            p = subprocess.run([VORN_AI, "login"], stdout=full, stderr=subprocess.PIPE,
                               env=self.env(VORN_ACCOUNT=self.site.https), timeout=60,
                               stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("No space left on device", p.stderr.decode())
        self.assertEqual(self.site.log("/api/auth/device/token"), [])
        self.assertFalse(os.path.exists(os.path.join(self.home, "account.json")))

    def test_sign_out_sends_the_session_only_to_an_origin_it_accepts(self):
        elsewhere = Site(self.root, self.dir, bind="127.0.0.2")
        try:
            for server in (elsewhere.http, elsewhere.https + "/x"):
                path = os.path.join(self.home, "account.json")
                with open(path, "w") as f:
                    json.dump({"server": server, "email": "", "session": "leak"}, f)
                p = subprocess.run([VORN_AI, "logout"], capture_output=True, env=self.env(),
                                   timeout=60)
                self.assertEqual(p.returncode, 0)
                self.assertFalse(os.path.exists(path))
            self.assertEqual(elsewhere.log(), [])
        finally:
            elsewhere.close()

    def test_eight_threads_on_a_401_renew_the_grant_once(self):
        with open(os.path.join(self.home, "account.json"), "w") as f:
            json.dump({"server": self.site.https, "email": "", "session": "sess"}, f)
        grant = lambda token: {"status": 200, "body": {"token": token, "baseURL": self.other.https},
                               "expect_token": "sess"}
        self.site.script("/api/downloads/token", [grant("old"), grant("new")])
        self.other.knobs("/f1000", require_token="new")
        got = self.probe("grant", self.home, "/f1000", 8, VORN_ACCOUNT=self.site.https)
        self.assertTrue(got["ok"], got)
        self.assertEqual([r["size"] for r in got["results"]], [1000] * 8)
        self.assertEqual(len(self.site.log("/api/downloads/token")), 2)
        tokens = [e["authorization"] for e in self.other.log("/f1000")]
        self.assertEqual(tokens.count("Bearer new"), 8)
        self.assertEqual(set(tokens), {"Bearer old", "Bearer new"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
