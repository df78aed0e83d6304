"""`vorn-ai-testkey install` and `update` end to end against the test site over HTTPS: a
signed engine bundle whose engine is the service tests' stand-in (its doctor passes), a model
in two parts, and a stand-in nvidia-smi. The install fetches, checks, records and starts; a
rerun fetches nothing; Ctrl-C ends with 130 and the rerun finishes without asking a finished
chunk again; questions are answered over a pseudo-terminal; `update` replaces a copied
program only on a valid signature and reinstalls an engine whose build changed; `start`
and `serve` install a missing or damaged engine again before the model runs."""

import hashlib
import io
import json
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

import nacl.signing

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from site_test import HIDDEN, SiteCase, sha256sum, shown, write_part  # noqa: E402

VORN_AI = os.environ.get("VORN_AI_TESTKEY", "")
FAKE_ENGINE = os.path.join(HERE, "..", "service", "tests", "fixtures", "fake_engine.py")
RELEASE_KEY = nacl.signing.SigningKey(hashlib.sha256(b"vorn throwaway release test key").digest())
UPDATE_KEY = nacl.signing.SigningKey(hashlib.sha256(b"vorn-ai update test key").digest())
OTHER_KEY = nacl.signing.SigningKey(hashlib.sha256(b"someone else").digest())
MIB = 1 << 20
SETTINGS = [{"id": "gpus", "kind": "gpus", "name": "GPUs", "default": 1,
             "choices": [{"value": 1}, {"value": 2}]},
            {"id": "mode", "kind": "choice", "name": "Mode", "default": "fast",
             "choices": [{"value": "fast", "name": "Fast"},
                         {"value": "exact", "name": "Exact", "about": "slower", "gpus": [1]},
                         {"value": "wide", "name": "Wide", "gpus": [2]}]}]

NVIDIA_SMI = """#!/bin/sh
case "$1" in
  --query-gpu=index,name,memory.total,ecc.mode.current,ecc.mode.pending)
    printf '0, NVIDIA L40S, 46068, Enabled, Enabled\\n' ;;
  --query-gpu=*) printf '0, NVIDIA L40S, 46068, 0, 8.9, 580.65.06, GPU-a\\n' ;;
  *) printf 'CUDA Version: 13.0 |\\n' ;;
esac
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def engine_program(tag):
    """The stand-in engine with a doctor that passes; `tag` makes builds differ."""
    with open(FAKE_ENGINE) as f:
        body = f.read().split("\n", 1)[1]
    prelude = ("#!/usr/bin/python3\nimport sys\n"
               f"BUILD = {tag!r}\n"
               "if sys.argv[1:3] == ['release', 'doctor']:\n"
               "    print('doctor fine')\n"
               "    sys.exit(0)\n")
    return (prelude + body).encode()


def signed_bundle(path, name, tag, big=0):
    """The engine's bundle; `big` bytes of zeros in big.bin (they compress to next to nothing)."""
    files = [(f"{name}/vorn-engine", engine_program(tag)), (f"{name}/engine.json", json.dumps(
        {"schema": "vorn.engine", "version": 2, "executable": "vorn-engine"}, separators=(",", ":")).encode())]
    if big:
        files.append((f"{name}/big.bin", bytes(big)))
    document = {"key_id": "test-2026", "schema": "vorn.release", "version": 2,
                "files": [{"path": p.split("/", 1)[1], "size": len(d), "sha256": hashlib.sha256(d).hexdigest()}
                          for p, d in files],
                "executables": {"engine": "vorn-engine"},
                "compatibility": {"os": "linux", "arch": "x86_64"}}
    payload = json.dumps(document, separators=(",", ":")).encode()
    signature = RELEASE_KEY.sign(b"vorn-signed-v1:" + payload).signature
    files.append((f"{name}/release.json",
                  json.dumps({"payload": payload.hex(), "signature": signature.hex()}).encode()))
    with tarfile.open(path, "w:gz") as tar:
        info = tarfile.TarInfo(name)
        info.type = tarfile.DIRTYPE
        info.mode = 0o755
        tar.addfile(info)
        for member, data in files:
            info = tarfile.TarInfo(member)
            info.size = len(data)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(data))


class InstallCommand(SiteCase):
    @classmethod
    def fill(cls, root):
        os.makedirs(os.path.join(root, "e"))
        os.makedirs(os.path.join(root, "cli", "vorn-ai"))
        cls.bin = os.path.join(cls.dir, "bin")
        os.makedirs(cls.bin)
        with open(os.path.join(cls.bin, "nvidia-smi"), "w") as f:
            f.write(NVIDIA_SMI)
        os.chmod(os.path.join(cls.bin, "nvidia-smi"), 0o755)
        cls.parts = {}
        for part, files in (("p1", {"a.bin": os.urandom(3 * MIB + 5), "sub/b.bin": os.urandom(MIB)}),
                            ("p2", {"c.bin": os.urandom(MIB // 2)})):
            cls.parts[part] = (files, write_part(os.path.join(root, "models", "m1", "cuda", part), files))

    def setUp(self):
        super().setUp()
        self.models = os.path.join(self.home, "models")
        self.engine_log = os.path.join(self.home, "..", os.path.basename(self.home) + ".engine.log")
        self.publish_catalog("build-1")

    def tearDown(self):
        self.run_ai(["stop"], timeout=60)

    def publish_catalog(self, tag, settings=None, big=0):
        bundle = os.path.join(self.root, "e", "eng1.tar.gz")
        signed_bundle(bundle, "eng1", tag, big)
        doc = {
            "engines": {"gpu": {"backend": "cuda", "file": "e/eng1.tar.gz", "sha256": sha256sum(bundle),
                                "bytes": os.path.getsize(bundle), "min_driver": "550",
                                "match": {"os": "linux", "arch": ["x86_64"]}}},
            "models": [{"id": "m1", "name": "Model One", "served_name": "one",
                        "backends": {"cuda": {
                            "engines": ["gpu"],
                            "parts": {p: {"bytes": sum(len(d) for d in files.values()), "download_sha256": sha}
                                      for p, (files, sha) in self.parts.items()},
                            "formats": {"standard": {"parts": ["p1", "p2"], "gpu_gb": 4}}}}}],
        }
        if settings:
            doc["models"][0]["backends"]["cuda"]["formats"]["standard"]["settings"] = settings
        with open(os.path.join(self.root, "catalog.json"), "w") as f:
            json.dump(doc, f)

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy")
               and k not in ("CUDA_VISIBLE_DEVICES", "VORN_SITE", "VORN_UNIT", "VORN_AI_PROGRESS")}
        env.update(VORN_HOME=self.home, HOME=self.home, VORN_MIRROR="-",
                   PATH=self.bin + ":/usr/bin:/bin", FAKE_ENGINE_LOG=self.engine_log,
                   SSL_CERT_FILE=os.path.join(self.dir, "ca.pem"),
                   VORN_TEST_ORIGINS=json.dumps({"site": self.site.https}))
        return env

    def run_ai(self, args, timeout=180, program=None, extra=None):
        p = subprocess.run([program or VORN_AI] + args, stdin=subprocess.DEVNULL, capture_output=True,
                           env=dict(self.env(), **(extra or {})), timeout=timeout)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def state(self):
        with open(os.path.join(self.home, "state.json")) as f:
            return json.load(f)

    def model_requests(self):
        return [e for e in self.site.log() if e["path"].startswith("/models/") and
                not e["path"].endswith("download.txt")]

    def assert_model_files(self):
        for part, (files, _) in self.parts.items():
            for name, data in files.items():
                self.assertEqual(sha256sum(os.path.join(self.models, "m1", "cuda", part, name)),
                                 hashlib.sha256(data).hexdigest(), name)

    def test_install_fetches_records_and_starts_then_a_rerun_fetches_nothing(self):
        port = free_port()
        rc, out, err = self.run_ai(["install", "--yes", "--port", str(port)])
        self.assertEqual(rc, 0, out + err)
        self.assertNotIn("No terminal to answer questions", out)
        self.assertIn(f"Installing Model One · standard (5 MB to download) · serving on 127.0.0.1:{port}\n",
                      out)
        self.assertIn(f"Port: {port}\nWho can connect: only this machine (127.0.0.1)\n", out)
        self.assertIn("✓ Installed Model One · standard\n", out)
        self.assertIn("It answers", out)
        self.assert_model_files()
        with open(os.path.join(self.home, "engines", "eng1.ready")) as f:
            self.assertEqual(f.read().strip(), sha256sum(os.path.join(self.root, "e", "eng1.tar.gz")))
        state = self.state()
        self.assertEqual(state["models"]["m1"]["parts"], ["p1", "p2"])
        self.assertEqual(state["models"]["m1"]["engine"], "eng1")
        self.assertIn("standard", state["models"]["m1"]["formats"])
        self.assertEqual(state["engines"]["eng1"]["catalog_name"], "gpu")
        self.assertNotIn("models_dir", state)
        rc, status, _ = self.run_ai(["status"])
        self.assertTrue(status.startswith("● m1 · standard"), status)

        # Again: the engine and every part are there; nothing but the catalog is fetched, and
        # the running model's own port counts as free.
        self.site.control("reset")
        rc, out, err = self.run_ai(["install", "m1", "--yes", "--port", str(port)])
        self.assertEqual(rc, 0, out + err)
        self.assertIn("(0 MB to download)", out)
        self.assertEqual(self.model_requests(), [])
        self.assertEqual(self.site.log("/e/eng1.tar.gz"), [])

    def test_a_port_held_by_another_program_stops_before_any_download(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            port = held.getsockname()[1]
            rc, out, err = self.run_ai(["install", "--yes", "--port", str(port)])
        self.assertEqual((rc, err), (1, f"✗ port {port} is in use by another program: choose another with --port\n"))
        self.assertEqual(self.model_requests(), [])
        self.assertFalse(os.path.exists(os.path.join(self.home, "engines")))

    def test_setting_texts_of_the_site_reach_the_terminal_without_control_characters(self):
        hostile = [{"id": "mode", "kind": "choice", "name": "Mo\x1b]0;pwn\x07de\u009b", "default": "fast",
                    "choices": [{"value": "fast", "name": "Fa\x1b[2Jst\x7f"}]}]
        self.publish_catalog("build-1", settings=hostile)
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            port = held.getsockname()[1]
            rc, out, err = self.run_ai(["install", "--yes", "--port", str(port)])
        self.assertEqual(rc, 1, err)
        self.assertIn(f"\n{shown(hostile[0]['name'])}: {shown(hostile[0]['choices'][0]['name'])}\n", out)
        self.assert_no_hidden_controls(out, err)

    def assert_no_hidden_controls(self, *texts):
        for text in texts:
            self.assertEqual([c for c in text if ord(c) in HIDDEN and c != "\n"], [], text)

    def test_site_controls_in_a_format_name_never_reach_the_terminal(self):
        name = "stan\x1b]0;pwn\x07dard\u009b\u202e\u2066x"
        with open(os.path.join(self.root, "catalog.json")) as f:
            doc = json.load(f)
        formats = doc["models"][0]["backends"]["cuda"]["formats"]
        formats[name] = formats.pop("standard")
        with open(os.path.join(self.root, "catalog.json"), "w") as f:
            json.dump(doc, f)
        port = free_port()
        rc, out, err = self.run_ai(["install", "--yes", "--port", str(port)])
        self.assertEqual(rc, 0, out + err)
        self.assertIn(f"• Downloading Model One · {shown(name)} (", out)
        self.assertIn(f"Vorn AI is serving Model One · {shown(name)}\n", out)
        self.assert_no_hidden_controls(out, err)
        rc, status, err = self.run_ai(["status"])
        self.assertTrue(status.startswith(f"● m1 · {shown(name)}: "), status)
        self.assertIn(f"  installed: Model One (m1) · {shown(name)} · ", status)
        self.assert_no_hidden_controls(status, err)
        self.run_ai(["stop"])
        rc, out, err = self.run_ai(["start", "--port", str(port)])
        self.assertEqual(rc, 0, out + err)
        self.assertIn(shown(name), out)
        self.assert_no_hidden_controls(out, err)

    def test_a_cf_ray_header_reaches_the_terminal_without_its_controls(self):
        ray = "8d1\x1b]0;pwn\x07\x1b[2J-FRA"
        # Bytes of the right length that are not the file: every try ends in a checksum mismatch.
        self.site.knobs("/models/m1/cuda/p2/c.bin", body="x" * (MIB // 2), cf_ray=ray)
        rc, out, err = self.run_ai(["install", "--yes", "--workers", "1", "--port", str(free_port())])
        self.assertEqual(rc, 1, out + err)
        self.assertIn(f"checksum mismatch at 0 (cf-ray {shown(ray)})", err)
        self.assert_no_hidden_controls(out, err)

    def test_node_starts_the_node_agent_after_the_install_and_only_with_the_cluster_features(self):
        rc, out, err = self.run_ai(["install", "--yes", "--node", "--port", str(free_port())])
        self.assertEqual((rc, out, err), (2, "", "✗ unknown option --node: see `vorn-ai --help`\n"))
        self.assertEqual(self.site.log(), [])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("127.0.0.1", 0))
            udp = u.getsockname()[1]
        extra = {"VORN_AI_CLUSTER": "1", "VORN_NODE_PORT": str(udp), "VORN_CLUSTER_PORT": str(free_port())}
        try:
            rc, out, err = self.run_ai(["install", "--yes", "--node", "--port", str(free_port())], extra=extra)
            self.assertEqual(rc, 0, out + err)
            installed = out.index("✓ Installed Model One · standard\n")
            agent = out.index(f"Node agent: on (background process, UDP {udp})")
            self.assertLess(installed, agent)
            self.assertIn(f"\n  other servers find it on UDP {udp}: a firewall between them must let that "
                          "through\n", out[agent:])
            rc, status, _ = self.run_ai(["node", "status"], extra=extra)
            self.assertTrue(status.startswith(f"Node agent: on (background process, UDP {udp})"), status)
        finally:
            self.run_ai(["node", "disable"], extra=extra)

    def test_without_a_terminal_defaults_are_taken_and_said_first(self):
        rc, out, err = self.run_ai(["install", "--port", str(free_port()), "--set", "nope=1"])
        self.assertEqual(rc, 2, err)
        self.assertTrue(out.startswith("No terminal to answer questions: taking the defaults "
                                       "(--yes says so).\nThis machine\n"), out)
        self.assertTrue(err.startswith("✗ --set nope=1: Model One · standard has no settings\n"), err)

    def test_ctrl_c_ends_with_130_and_the_rerun_finishes(self):
        self.site.knobs("/models/m1/cuda/p1/sub/b.bin", throttle=20_000)
        p = subprocess.Popen([VORN_AI, "install", "--yes", "--workers", "1", "--port", str(free_port())],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=self.env())
        deadline = time.time() + 90
        while not self.site.log("/models/m1/cuda/p1/sub/b.bin") and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 130, err)
        self.assertNotIn("✓ Installed", out.decode())
        self.assertEqual(len(self.site.log("/models/m1/cuda/p1/a.bin")), 4)
        self.assertEqual(self.state()["models"]["m1"]["parts"], [])
        self.site.control("reset")
        rc, out, err = self.run_ai(["install", "--yes", "--port", str(free_port())])
        self.assertEqual(rc, 0, out + err)
        # What is on disk already is not counted as still to download.
        self.assertNotIn("(5 MB to download)", out)
        self.assertEqual(self.site.log("/models/m1/cuda/p1/a.bin"), [])
        self.assertEqual(self.site.log("/e/eng1.tar.gz"), [])
        self.assert_model_files()

    def converse(self, args, answers, **extra):
        """Runs the program on a pseudo-terminal, typing each answer once its cue was shown;
        the exit status, the text shown and the answers left over."""
        env = self.env()
        env.update(extra)
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(VORN_AI, [VORN_AI] + args, env)
        answers = list(answers)
        seen = b""
        deadline = time.time() + 60
        while time.time() < deadline:
            if answers and answers[0][0] in seen:
                os.write(fd, answers.pop(0)[1].encode())
            ready, _, _ = select.select([fd], [], [], 1)
            if ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
        if time.time() >= deadline:
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        text = seen.decode(errors="replace").replace("\r\n", "\n")
        return os.waitstatus_to_exitcode(status), text, answers

    def test_questions_over_a_terminal(self):
        """Settings are asked, a busy port is refused and asked again, the network is chosen,
        and the model files go to a folder typed with a tilde."""
        self.publish_catalog("build-1", settings=SETTINGS)
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            busy = held.getsockname()[1]
            port = free_port()
            rc, text, left = self.converse(
                ["install", "m1", "--format", "standard"],
                [(b"GPUs (1) [1]: ", "2\n"), (b"Answer 1 GPUs here.", "\n"),
                 (b"Choice [1]: ", "2\n"),
                 (b"Port [", f"{busy}\n"), (b"choose another.", "80x\n"),
                 (b"Answer a port from 1 to 65535.", f"{port}\n"),
                 (b"2) the network", "two\n"), (b"Answer 1 or 2.", " 2 \n"),
                 (b"needed)", "~/elsewhere\n")])
        self.assertEqual(rc, 0, text)
        self.assertEqual(left, [])
        self.assertIn("Mode:\n   1) Fast\n   2) Exact: slower (on 1 GPUs)\n   3) Wide (on 2 GPUs)\n", text)
        self.assertIn(f"  Port {busy} is in use by another program: choose another.\n", text)
        self.assertIn("Who can connect:\n   1) only this machine (127.0.0.1)\n"
                      "   2) the network (0.0.0.0, with an API key)\n", text)
        self.assertIn(f"serving on 0.0.0.0:{port}\n", text)
        state = self.state()
        elsewhere = os.path.join(self.home, "elsewhere")
        self.assertEqual(state["models_dir"], elsewhere)
        self.assertEqual(state["models"]["m1"]["root"], elsewhere)
        self.assertIn("exact", json.dumps(state))
        self.models = elsewhere
        self.assert_model_files()

    def test_a_gpu_count_with_no_answer_fails_before_any_question(self):
        self.publish_catalog("build-1", settings=SETTINGS)
        rc, text, _ = self.converse(["install", "m1", "--port", str(free_port())], [],
                                    CUDA_VISIBLE_DEVICES="")
        self.assertEqual(rc, 2, text)
        self.assertNotIn("GPUs (", text)
        self.assertNotIn("Port [", text)
        self.assertEqual(self.model_requests(), [])

    def test_start_installs_a_missing_or_damaged_engine_again(self):
        port = free_port()
        rc, out, err = self.run_ai(["install", "--yes", "--port", str(port)])
        self.assertEqual(rc, 0, out + err)
        engine = os.path.join(self.home, "engines", "eng1")
        bundle_sha = sha256sum(os.path.join(self.root, "e", "eng1.tar.gz"))
        damages = [("folder gone", lambda: shutil.rmtree(engine)),
                   ("executable gone", lambda: os.remove(os.path.join(engine, "vorn-engine"))),
                   ("engine.json broken", lambda: open(os.path.join(engine, "engine.json"), "w").close())]
        for what, damage in damages:
            with self.subTest(what):
                self.assertEqual(self.run_ai(["stop"])[0], 0)
                damage()
                # The ready marker still names the bundle: the engine is fetched all the same.
                with open(os.path.join(self.home, "engines", "eng1.ready")) as f:
                    self.assertEqual(f.read().strip(), bundle_sha)
                self.site.control("reset")
                rc, out, err = self.run_ai(["start", "--port", str(port)])
                self.assertEqual(rc, 0, out + err)
                self.assertTrue(out.startswith("• The engine of m1 is not installed here: "
                                               "installing it from the site\n"), out)
                self.assertIn("It answers", out)
                self.assertEqual(len(self.site.log("/e/eng1.tar.gz")), 1)
                self.assertEqual(self.model_requests(), [])
                with open(os.path.join(engine, "vorn-engine")) as f:
                    self.assertIn("BUILD = 'build-1'", f.read())
                rc, status, _ = self.run_ai(["status"])
                self.assertTrue(status.startswith("● m1 · standard"), status)
        # With the engine in place, start fetches nothing.
        self.run_ai(["stop"])
        self.site.control("reset")
        rc, out, err = self.run_ai(["start", "--port", str(port)])
        self.assertEqual(rc, 0, out + err)
        self.assertNotIn("• The engine", out)
        self.assertEqual(self.site.log(), [])

    def test_serve_without_an_engine_the_site_lacks_fails_before_serving(self):
        rc, out, err = self.run_ai(["install", "--yes", "--port", str(free_port())])
        self.assertEqual(rc, 0, out + err)
        self.run_ai(["stop"])
        shutil.rmtree(os.path.join(self.home, "engines", "eng1"))
        # The site now offers another bundle, and the model's backend names an engine it lacks.
        with open(os.path.join(self.root, "catalog.json")) as f:
            doc = json.load(f)
        doc["engines"]["gpu"]["file"] = "e/eng2.tar.gz"
        doc["models"][0]["backends"]["cuda"]["engines"] = ["gone"]
        with open(os.path.join(self.root, "catalog.json"), "w") as f:
            json.dump(doc, f)
        rc, out, err = self.run_ai(["serve", "--port", str(free_port())], timeout=60)
        self.assertEqual((rc, out, err), (1, "• The engine of m1 is not installed here: installing it from the site\n",
                                          "✗ the site has no engine for m1 on this machine yet: "
                                          "`vorn-ai update` once it has one\n"))
        self.assertFalse(os.path.exists(os.path.join(self.home, "engines", "eng1")))


class Update(InstallCommand):
    def publish_program(self, version, signer=UPDATE_KEY):
        body = f"#!/bin/sh\necho 'vorn-ai {version}'\n".encode()
        with open(os.path.join(self.root, "cli", "vorn-ai", "bin"), "wb") as f:
            f.write(body)
        manifest = {"name": "vorn-ai", "version": version,
                    "binaries": {"linux-x86_64": {"path": "cli/vorn-ai/bin",
                                                  "sha256": hashlib.sha256(body).hexdigest(),
                                                  "bytes": len(body)}}}
        data = json.dumps(manifest).encode()
        with open(os.path.join(self.root, "cli", "vorn-ai", "latest.json"), "wb") as f:
            f.write(data)
        with open(os.path.join(self.root, "cli", "vorn-ai", "latest.json.sig"), "w") as f:
            f.write(signer.sign(data).signature.hex() + "\n")
        return body

    def copy_program(self):
        folder = tempfile.mkdtemp(dir=self.dir)
        copy = os.path.join(folder, "vorn-ai")
        shutil.copy(VORN_AI, copy)
        return copy

    def test_a_copied_program_is_replaced_only_on_a_valid_signature(self):
        copy = self.copy_program()
        original = sha256sum(copy)
        self.publish_program("0.5.15", signer=OTHER_KEY)
        rc, out, err = self.run_ai(["update"], program=copy)
        self.assertEqual(rc, 1, out + err)
        self.assertIn("is not signed by the vorn-ai release key", err)
        self.assertIn("Engines: no model is installed.\n", out)
        self.assertEqual(sha256sum(copy), original)
        self.assertEqual(os.listdir(os.path.dirname(copy)), ["vorn-ai"])

        body = self.publish_program("0.5.15")
        rc, out, err = self.run_ai(["update", "--check"], program=copy)
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("vorn-ai 0.5.14 → 0.5.15 is available\nInstall it: vorn-ai update\n"), out)
        self.assertEqual(sha256sum(copy), original)
        rc, out, err = self.run_ai(["update"], program=copy)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "vorn-ai 0.5.14 → 0.5.15\nEngines: no model is installed.\n")
        self.assertEqual(sha256sum(copy), hashlib.sha256(body).hexdigest())

    def test_a_new_engine_build_is_installed_and_the_model_started_again(self):
        self.publish_program("0.5.14")
        rc, out, err = self.run_ai(["install", "--yes", "--port", str(free_port())])
        self.assertEqual(rc, 0, out + err)
        rc, out, err = self.run_ai(["update"])
        self.assertEqual((rc, out, err), (0, "vorn-ai 0.5.14 is the latest.\nEngines: up to date.\n", ""))
        self.publish_catalog("build-2")
        rc, out, err = self.run_ai(["update", "--check"])
        self.assertEqual(out, "vorn-ai 0.5.14 is the latest.\n• Engine eng1: a new build for m1\n"
                              "Install it: vorn-ai update\n")
        # Not a terminal and no --yes: the running model keeps its engine.
        rc, out, err = self.run_ai(["update"])
        self.assertEqual(rc, 1)
        self.assertIn("  Not updated: `vorn-ai update --yes` updates it and restarts the model.\n", out)
        rc, out, err = self.run_ai(["update", "--yes"])
        self.assertEqual(rc, 0, out + err)
        self.assertIn("✓ Engine eng1 updated\n", out)
        with open(os.path.join(self.home, "engines", "eng1", "vorn-engine")) as f:
            self.assertIn("BUILD = 'build-2'", f.read())
        rc, status, _ = self.run_ai(["status"])
        self.assertTrue(status.startswith("● m1 · standard"), status)

    # The install cases run once, in the class above.
    test_install_fetches_records_and_starts_then_a_rerun_fetches_nothing = None
    test_a_port_held_by_another_program_stops_before_any_download = None
    test_without_a_terminal_defaults_are_taken_and_said_first = None
    test_ctrl_c_ends_with_130_and_the_rerun_finishes = None
    test_questions_over_a_terminal = None
    test_a_gpu_count_with_no_answer_fails_before_any_question = None
    test_start_installs_a_missing_or_damaged_engine_again = None
    test_serve_without_an_engine_the_site_lacks_fails_before_serving = None
    test_site_controls_in_a_format_name_never_reach_the_terminal = None
    test_a_cf_ray_header_reaches_the_terminal_without_its_controls = None

# What a folder holds, run inside the mount namespace: relative path → "dir", "link" or the
# file's SHA-256.
HELD = """
import hashlib, json, os, sys
root, out = sys.argv[1], {}
for folder, dirs, files in os.walk(root):
    for name in dirs + files:
        path = os.path.join(folder, name)
        rel = os.path.relpath(path, root)
        if os.path.islink(path):
            out[rel] = "link"
        elif os.path.isdir(path):
            out[rel] = "dir"
        else:
            with open(path, "rb") as f:
                out[rel] = hashlib.sha256(f.read()).hexdigest()
print(json.dumps(out))
"""

SMALL_ENGINES = """
small=$1 engines=$2 held=$3 code=$4 size=$5; shift 5
mount -t tmpfs -o size="$size" tmpfs "$small" && cp -a "$engines"/. "$small"/ && mount --bind "$small" "$engines" || exit 99
"$@"; rc=$?
/usr/bin/python3 -c "$code" "$engines" > "$held" || exit 98
exit $rc
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a mount namespace")
class EngineOnAFullDisk(InstallCommand):
    """A new engine build that does not fit on the engines folder's file system, with no
    engine key to catch it afterwards (as in the shipped build): the install, the update and
    the repair fail and leave the engine that was there as it was."""

    NO_KEYS = {"VORN_TEST_KEYS": "none"}

    def held(self):
        p = subprocess.run(["/usr/bin/python3", "-c", HELD, os.path.join(self.home, "engines")],
                           capture_output=True, text=True, check=True)
        return json.loads(p.stdout)

    def run_on_small_engines(self, args, size="4m"):
        """The program with HOME/engines on a tmpfs of `size` that holds a copy of the folder,
        in a mount namespace of its own: exit status, output, and what the folder held there."""
        engines = os.path.join(self.home, "engines")
        small = tempfile.mkdtemp(dir=self.dir)
        held = os.path.join(small + ".json")
        p = subprocess.run(["unshare", "-m", "sh", "-c", SMALL_ENGINES, "sh", small, engines, held, HELD, size,
                            VORN_AI] + args, stdin=subprocess.DEVNULL, capture_output=True,
                           env=dict(self.env(), **self.NO_KEYS), timeout=180)
        self.assertNotIn(p.returncode, (98, 99), p.stderr)
        with open(held) as f:
            return p.returncode, p.stdout.decode(), p.stderr.decode(), json.load(f)

    def install_first_build(self, port):
        rc, out, err = self.run_ai(["install", "--yes", "--port", str(port)])
        self.assertEqual(rc, 0, out + err)
        self.publish_catalog("build-2", big=16 * MIB)

    def assert_unpack_failed(self, rc, err):
        self.assertEqual(rc, 1, err)
        self.assertIn("✗ the engine eng1 (", err)
        self.assertIn("big.bin: ", err)

    def without_archive(self, held):
        return {k: v for k, v in held.items() if k != "eng1.tar.gz"}

    def test_install_keeps_the_old_engine_and_its_marker(self):
        port = free_port()
        self.install_first_build(port)
        self.run_ai(["stop"])
        before = self.held()
        rc, out, err, held = self.run_on_small_engines(["install", "--yes", "--port", str(port)])
        self.assert_unpack_failed(rc, err)
        self.assertNotIn("✓ Installed", out)
        self.assertEqual(self.without_archive(held), before)

    def test_update_keeps_the_old_engine_and_the_model_running_on_it(self):
        port = free_port()
        self.install_first_build(port)
        before = self.held()
        rc, out, err, held = self.run_on_small_engines(["update", "--yes"])
        self.assert_unpack_failed(rc, err)
        self.assertNotIn("updated", out)
        self.assertNotIn("Stopping the running model", out)
        self.assertEqual(self.without_archive(held), before)
        rc, status, _ = self.run_ai(["status"])
        self.assertTrue(status.startswith("● m1 · standard"), status)

    def test_repair_leaves_no_engine_marked_ready(self):
        port = free_port()
        self.install_first_build(port)
        self.run_ai(["stop"])
        os.remove(os.path.join(self.home, "engines", "eng1", "vorn-engine"))
        before = self.held()
        rc, out, err, held = self.run_on_small_engines(["start", "--port", str(port)])
        self.assert_unpack_failed(rc, err)
        self.assertNotIn("It answers", out)
        # The repair takes the marker away first; the rest stays as it was.
        del before["eng1.ready"]
        self.assertEqual(self.without_archive(held), before)


for _name in [n for n in vars(InstallCommand) if n.startswith("test_")]:
    setattr(EngineOnAFullDisk, _name, None)


if __name__ == "__main__":
    unittest.main()
