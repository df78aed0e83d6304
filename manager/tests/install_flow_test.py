"""Engine and model installs from the test site over HTTPS: the engine folder, its ready
marker and record; a marker with blanks counts, another checksum replaces the folder; one top
folder or two; model files equal to the source and recorded in state.json, a rerun asking
nothing; catalog names that are not plain folder names refused with the home folder
untouched and nothing asked of the site; Ctrl-C during a model download ends with 130 and
the rerun asks no finished chunk again."""

import hashlib
import io
import json
import os
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

import nacl.signing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_test import SiteCase, sha256sum, write_part  # noqa: E402

PROBE = os.environ.get("VORN_AI_INSTALL_PROBE", "")
ENGINE = os.environ.get("VORN_ENGINE_TESTKEY", "")
MIB = 1 << 20


def make_tar(path, files):
    with tarfile.open(path, "w:gz") as tar:
        for name, data in files:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o755
                tar.addfile(info, io.BytesIO(data))


def tree(root):
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            out[os.path.relpath(path, root)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


class InstallFlow(SiteCase):
    @classmethod
    def fill(cls, root):
        os.makedirs(os.path.join(root, "e"))
        cls.run_body = os.urandom(300_000)
        make_tar(os.path.join(root, "e", "one.tar.gz"),
                 [("one", None), ("one/bin", None), ("one/bin/run", cls.run_body),
                  ("one/lib.so", b"lib")])
        make_tar(os.path.join(root, "e", "two.tgz"), [("bin/run", b"x"), ("README", b"r")])
        cls.parts = {}
        for part, files in (("p1", {"a.bin": os.urandom(2 * MIB + 7), "sub/b.bin": os.urandom(MIB)}),
                            ("p2", {"c.bin": os.urandom(MIB // 2)})):
            cls.parts[part] = (files, write_part(os.path.join(root, "models", "m1", "cuda", part), files))

    def setUp(self):
        super().setUp()
        self.models = os.path.join(self.home, "models")

    def file_sha(self, name):
        return sha256sum(os.path.join(self.root, "e", name))

    def catalog(self, engine_file="e/one.tar.gz", engine_sha=None, model_id="m1", backend="cuda",
                parts=("p1", "p2")):
        names = {f"e/{n}": n for n in os.listdir(os.path.join(self.root, "e"))}
        sha = engine_sha or (self.file_sha(names[engine_file]) if engine_file in names else "00" * 32)
        size = os.path.getsize(os.path.join(self.root, "e", names[engine_file])) if engine_file in names else 10
        doc = {
            "engines": {"gpu": {"backend": "cuda", "file": engine_file, "sha256": sha, "bytes": size,
                                "env": {"A": 1}, "match": {"os": "linux", "arch": ["x86_64"]}}},
            "models": [{"id": model_id, "name": "Model One", "served_name": "one",
                        "backends": {backend: {
                            "engines": ["gpu"],
                            "parts": {p: {"bytes": sum(len(d) for d in self.parts.get(p, ({}, ""))[0].values()) or 5,
                                          "download_sha256": self.parts.get(p, (None, "11" * 32))[1]}
                                      for p in parts},
                            "formats": {"standard": {"parts": list(parts), "gpu_gb": 4, "about": "x"}}}}}],
        }
        path = os.path.join(self.home + ".catalog.json")
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    def probe(self, *args, workers=4, keys=None):
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        if keys:
            env["VORN_PROBE_KEYS"] = keys
        env.update(VORN_HOME=self.home, VORN_MIRROR="-", SSL_CERT_FILE=os.path.join(self.dir, "ca.pem"))
        p = subprocess.run([PROBE, *args] + ([str(workers)] if workers != "" else []),
                           capture_output=True, text=True, env=env, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        return json.loads(lines[-1]), lines[:-1]

    def engine(self, catalog, **kw):
        return self.probe("engine", self.home, self.site.https, catalog, "gpu", **kw)

    def model(self, catalog, model_id="m1", backend="cuda", **kw):
        return self.probe("format", self.home, self.site.https, catalog, model_id, backend, "standard",
                          self.models, **kw)

    def state(self):
        with open(os.path.join(self.home, "state.json")) as f:
            return json.load(f)

    def test_an_engine_is_installed_marked_and_recorded_then_left_alone(self):
        catalog = self.catalog()
        out, lines = self.engine(catalog)
        self.assertTrue(out["ok"], out)
        engines = os.path.join(self.home, "engines")
        with open(os.path.join(engines, "one", "bin", "run"), "rb") as f:
            self.assertEqual(f.read(), self.run_body)
        with open(os.path.join(engines, "one.ready")) as f:
            self.assertEqual(f.read(), self.file_sha("one.tar.gz") + "\n")
        self.assertEqual(sorted(os.listdir(engines)), ["one", "one.ready"])
        record = self.state()["engines"]["one"]
        self.assertEqual(list(record), ["backend", "worker", "env", "match", "catalog_name"])
        self.assertEqual(record["match"], {"os": "linux", "arch": ["x86_64"], "cc": None})
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(lines[0], "• Downloading the engine one (0 MB)")
        # Not a terminal: one progress line at the end, its bar full.
        self.assertTrue(lines[1].startswith("  " + "█" * 30 + " 100.0%  0 MB / 0 MB  "), lines[1])
        self.assertEqual(lines[2], "• Unpacking the engine one")
        # A marker with blanks around the checksum counts: nothing is asked of the site.
        with open(os.path.join(engines, "one.ready"), "w") as f:
            f.write("  " + self.file_sha("one.tar.gz") + " \n\n")
        self.site.control("reset")
        out, lines = self.engine(catalog)
        self.assertEqual((out["ok"], lines), (True, ["• Engine one: installed"]))
        self.assertEqual(self.site.log(), [])
        # Another checksum in the marker: fetched again and the old folder replaced.
        with open(os.path.join(engines, "one", "stale"), "w") as f:
            f.write("old")
        with open(os.path.join(engines, "one.ready"), "w") as f:
            f.write("ab" * 32 + "\n")
        out, _ = self.engine(catalog)
        self.assertTrue(out["ok"], out)
        self.assertFalse(os.path.exists(os.path.join(engines, "one", "stale")))
        self.assertEqual(len(self.site.log("/e/one.tar.gz")), 1)

    def signed_bundle(self, name, sign=True, tamper=False):
        """A release folder signed with the engine test build's key by PyNaCl, as a bundle."""
        signer = nacl.signing.SigningKey(hashlib.sha256(b"vorn throwaway release test key").digest())
        exe = b"\x7fELF engine " + name.encode()
        descriptor = json.dumps({"schema": "vorn.engine", "version": 2, "executable": "vorn-engine"},
                                separators=(",", ":")).encode()
        files = [(f"{name}/vorn-engine", exe), (f"{name}/engine.json", descriptor)]
        document = {"key_id": "test-2026", "schema": "vorn.release", "version": 2,
                    "files": [{"path": p.split("/", 1)[1], "size": len(d), "sha256": hashlib.sha256(d).hexdigest()}
                              for p, d in files],
                    "executables": {"engine": "vorn-engine"},
                    "compatibility": {"os": "linux", "arch": "x86_64"}}
        if sign:
            payload = json.dumps(document, separators=(",", ":")).encode()
            signature = signer.sign(b"vorn-signed-v1:" + payload).signature
            files.append((f"{name}/release.json", json.dumps(
                {"payload": payload.hex(), "signature": signature.hex()}).encode()))
        if tamper:
            files[0] = (files[0][0], exe + b"!")
        make_tar(os.path.join(self.root, "e", name + ".tar.gz"), [(name, None)] + files)
        return "e/" + name + ".tar.gz"

    def test_signed_unsigned_and_tampered_bundles_with_and_without_a_key(self):
        engines = os.path.join(self.home, "engines")
        cases = [
            # bundle, keys, a word of the refusal (None: installed)
            (dict(), "test", None),
            (dict(sign=False), "test", "release.json"),
            (dict(tamper=True), "test", "vorn-engine"),
            (dict(sign=False), None, None),
            (dict(tamper=True), None, None),
        ]
        for i, (bundle, keys, refusal) in enumerate(cases):
            with self.subTest(bundle=bundle, keys=keys):
                name = f"sig{i}"
                # A good engine of that name is in place first, with its marker.
                catalog = self.catalog(engine_file=self.signed_bundle(name))
                out, _ = self.engine(catalog, keys="test")
                self.assertTrue(out["ok"], out)
                with open(os.path.join(engines, name + ".ready")) as f:
                    marker = f.read()
                catalog = self.catalog(engine_file=self.signed_bundle(name, **bundle))
                out, _ = self.engine(catalog, keys=keys)
                archive = os.path.join(engines, name + ".tar.gz")
                if refusal is None:
                    self.assertTrue(out["ok"], out)
                    continue
                self.assertFalse(out["ok"], out)
                prefix = f"the engine {name} ({archive}): its release does not verify: "
                self.assertTrue(out["message"].startswith(prefix), out)
                self.assertIn(refusal, out["message"])
                # The old folder and its marker stay; no staging folder is left.
                with open(os.path.join(engines, name + ".ready")) as f:
                    self.assertEqual(f.read(), marker)
                with open(os.path.join(engines, name, "vorn-engine"), "rb") as f:
                    self.assertEqual(f.read(), b"\x7fELF engine " + name.encode())
                self.assertFalse(os.path.exists(os.path.join(engines, f".{name}.unpack")))

    @unittest.skipUnless(os.path.exists(ENGINE), "needs the test-key engine")
    def test_the_real_doctor_refusals_become_sentences(self):
        signer = nacl.signing.SigningKey(hashlib.sha256(b"vorn throwaway release test key").digest())
        glibc = os.confstr("CS_GNU_LIBC_VERSION").split()[1]
        cases = [
            ({"gpu_cc": ["9.0"]}, "required NVIDIA devices or driver unavailable (it needs 1 NVIDIA GPU, 0 visible)"),
            ({"glibc_min": "99"},
             f"host glibc is below the signed ELF ABI floor (it needs glibc 99 or newer, this machine has {glibc})"),
        ]
        for extra, message in cases:
            with self.subTest(extra):
                root = tempfile.mkdtemp(dir=self.home)
                exe = os.path.join(root, "vorn-engine")
                with open(ENGINE, "rb") as f, open(exe, "wb") as g:
                    g.write(f.read())
                os.chmod(exe, 0o755)
                with open(os.path.join(root, "engine.json"), "w") as f:
                    f.write(json.dumps({"schema": "vorn.engine", "version": 2, "executable": "vorn-engine"},
                                       separators=(",", ":")))
                files = []
                for name in ("vorn-engine", "engine.json"):
                    with open(os.path.join(root, name), "rb") as f:
                        data = f.read()
                    files.append({"path": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
                document = {"key_id": "test-2026", "schema": "vorn.release", "version": 2, "files": files,
                            "executables": {"engine": "vorn-engine"},
                            "compatibility": dict({"os": "linux", "arch": "x86_64"}, **extra),
                            "provider_id": "vorn-dense", "capabilities": []}
                payload = json.dumps(document, separators=(",", ":")).encode()
                with open(os.path.join(root, "release.json"), "w") as f:
                    json.dump({"payload": payload.hex(),
                               "signature": signer.sign(b"vorn-signed-v1:" + payload).signature.hex()}, f)
                out, lines = self.probe("check", root, exe, workers="")
                self.assertEqual(lines, ["• Checking that the engine runs here"])
                self.assertEqual(out["message"], "the engine does not run on this machine: " + message)

    def test_an_archive_with_two_top_entries_is_the_engine_folder_as_it_is(self):
        out, _ = self.engine(self.catalog(engine_file="e/two.tgz"))
        self.assertTrue(out["ok"], out)
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, "engines", "two"))), ["README", "bin"])

    def test_names_that_are_not_plain_folder_names_are_refused_before_any_write(self):
        os.makedirs(os.path.join(self.home, "engines", "keep"))
        with open(os.path.join(self.home, "state.json"), "w") as f:
            f.write('{"engines": {}, "models": {}}')
        cases = [
            ("engine", dict(engine_file="x/...tar.gz"), '".."'),
            ("engine", dict(engine_file="x/.tgz"), '""'),
            ("model", dict(model_id="a/b"), '"a/b"'),
            ("model", dict(model_id=".."), '".."'),
            ("model", dict(backend=".."), '".."'),
            ("model", dict(parts=("p1", "../p2")), '"../p2"'),
        ]
        for what, kw, quoted in cases:
            with self.subTest(what=what, **kw):
                catalog = self.catalog(**kw)
                before = tree(self.dir)
                self.site.control("reset")
                if what == "engine":
                    out, _ = self.engine(catalog)
                else:
                    out, _ = self.model(catalog, model_id=kw.get("model_id", "m1"),
                                        backend=kw.get("backend", "cuda"))
                self.assertEqual(out, {"ok": False, "code": 1, "message":
                                       f"the catalog names a folder {quoted} that is not a plain name: refused"})
                self.assertEqual(tree(self.dir), before)
                self.assertEqual([e for e in self.site.log() if not e["path"].startswith("/_")], [])

    def test_model_files_land_whole_are_recorded_and_a_rerun_asks_nothing(self):
        catalog = self.catalog()
        out, lines = self.model(catalog)
        self.assertTrue(out["ok"], out)
        self.assertIn("• Downloading Model One · standard (4 MB) to " + os.path.join(self.models, "m1"),
                      lines)
        for part, (files, _) in self.parts.items():
            for name, data in files.items():
                path = os.path.join(self.models, "m1", "cuda", part, name)
                self.assertEqual(sha256sum(path), hashlib.sha256(data).hexdigest())
            self.assertFalse(os.path.exists(os.path.join(self.models, "m1", "cuda", part, ".chunks")))
        record = self.state()["models"]["m1"]
        self.assertEqual(list(record), ["name", "served_name", "backend", "engine", "parts", "formats", "root"])
        self.assertEqual(record["parts"], ["p1", "p2"])
        self.assertEqual(record["engine"], "one")
        self.assertEqual(record["root"], self.models)
        self.assertEqual(record["formats"], {"standard": {"parts": ["p1", "p2"], "gpu_gb": 4}})
        self.site.control("reset")
        out, lines = self.model(catalog)
        self.assertEqual((out["ok"], lines), (True, []))
        self.assertEqual(self.site.log(), [])

    def test_ctrl_c_ends_with_130_and_the_rerun_asks_no_finished_chunk_again(self):
        catalog = self.catalog(parts=("p1",))
        # One connection: a.bin's three chunks come first, then sub/b.bin creeps.
        self.site.knobs("/models/m1/cuda/p1/sub/b.bin", throttle=20_000)
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(VORN_HOME=self.home, VORN_MIRROR="-", SSL_CERT_FILE=os.path.join(self.dir, "ca.pem"))
        p = subprocess.Popen([PROBE, "format", self.home, self.site.https, catalog, "m1", "cuda",
                              "standard", self.models, "1"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env)
        deadline = time.time() + 60
        while not self.site.log("/models/m1/cuda/p1/sub/b.bin") and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 130, err)
        first = [e["range"] for e in self.site.log("/models/m1/cuda/p1/a.bin")]
        self.assertEqual(len(first), 3)
        self.site.control("reset")
        out, _ = self.model(catalog, workers=2)
        self.assertTrue(out["ok"], out)
        self.assertEqual(self.site.log("/models/m1/cuda/p1/a.bin"), [])
        self.assertEqual([e["range"] for e in self.site.log("/models/m1/cuda/p1/sub/b.bin")],
                         [f"bytes=0-{MIB - 1}"])
        files, _ = self.parts["p1"]
        for name, data in files.items():
            self.assertEqual(sha256sum(os.path.join(self.models, "m1", "cuda", "p1", name)),
                             hashlib.sha256(data).hexdigest())


if __name__ == "__main__":
    unittest.main()
