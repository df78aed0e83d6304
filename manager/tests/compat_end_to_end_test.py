"""Forward-compatibility packages end to end: Debian packages built by dpkg-deb in every
compression it offers, holding the stand-in libcuda.so.1 and its links, fetched from a local
HTTP server by the install's own download, installed by the manager's own reader and probed by
the real `vorn-engine cuda-probe`. The recorded files are
compared byte for byte with Python's own JSON of the engine's answer."""

import functools
import hashlib
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

TOOL = os.environ["VORN_COMPAT_TOOL"]
ENGINE = os.environ["VORN_ENGINE"]
FAKE_CUDA = os.environ["VORN_FAKE_CUDA"]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def build_deb(base, compression):
    pkg = os.path.join(base, "pkg-" + compression)
    compat = os.path.join(pkg, "usr", "local", "cuda-13.0", "compat")
    os.makedirs(os.path.join(pkg, "DEBIAN"))
    os.makedirs(os.path.join(compat, "lib"))
    with open(os.path.join(pkg, "DEBIAN", "control"), "w") as f:
        f.write("Package: cuda-compat-13-0\nVersion: 580.65.06-1\nArchitecture: amd64\n"
                "Maintainer: test <test@example.invalid>\nDescription: test package\n")
    shutil.copyfile(FAKE_CUDA, os.path.join(compat, "libcuda.so.1.580.65.06"))
    os.symlink("libcuda.so.1.580.65.06", os.path.join(compat, "libcuda.so.1"))
    os.symlink("libcuda.so.1", os.path.join(compat, "libcuda.so"))
    with open(os.path.join(compat, "lib", "libnvidia-extra.so.580"), "wb") as f:
        f.write(b"\x7fELF extra")
    os.makedirs(os.path.join(pkg, "usr", "share", "doc", "cuda-compat"))
    with open(os.path.join(pkg, "usr", "share", "doc", "cuda-compat", "README"), "w") as f:
        f.write("outside compat\n")
    deb = os.path.join(base, f"cuda-compat-{compression}.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Z" + compression, "--build", pkg, deb],
                   check=True, capture_output=True)
    with open(deb, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return deb, digest


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


SERVED = {}


def serve(folder):
    """A plain HTTP server on loopback over `folder` (no ranges: one stream)."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    SERVED["base"] = f"http://127.0.0.1:{server.server_address[1]}"
    SERVED["folder"] = folder
    return server


def install(home, deb, digest, **env):
    e = dict(os.environ)
    e.update(env)
    url = SERVED["base"] + "/" + os.path.relpath(deb, SERVED["folder"])
    p = subprocess.run([TOOL, home, url, str(os.path.getsize(deb)), "13.0", digest, ENGINE],
                       capture_output=True, env=e, timeout=300)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def engine_answer(folder, **env):
    """The engine's own answer for the package folder, read by Python."""
    e = dict(os.environ)
    e.update(env)
    e["LD_LIBRARY_PATH"] = folder
    p = subprocess.run([ENGINE, "cuda-probe"], capture_output=True, env=e, timeout=120)
    return json.loads(p.stdout.decode().splitlines()[-1])


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def main():
    with tempfile.TemporaryDirectory() as base:
        server = serve(base)
        for compression in ("xz", "gzip", "none"):
            deb, digest = build_deb(base, compression)
            home = os.path.join(base, "home-" + compression)
            folder = os.path.join(home, "compat", "13.0")
            rc, out, err = install(home, deb, digest, FAKE_CUDA_VERSION="13000")
            check(rc == 0, f"{compression}: works ({rc} {out!r} {err!r})")
            listed = sorted(os.listdir(folder)) if os.path.isdir(folder) else None
            check(listed == ["libcuda.so", "libcuda.so.1", "libcuda.so.1.580.65.06",
                             "libnvidia-extra.so.580", "ok.json"], f"{compression}: folder {listed}")
            check(sorted(os.listdir(os.path.join(home, "compat"))) == ["13.0"],
                  f"{compression}: nothing left beside the folder")
            answer = engine_answer(folder, FAKE_CUDA_VERSION="13000")
            answer["sha256"] = digest
            with open(os.path.join(folder, "ok.json"), "rb") as f:
                check(f.read().decode() == compact(answer), f"{compression}: ok.json bytes")
            check(out.endswith(f"\u2713 CUDA 13.0 runs with this driver through {folder}\n"),
                  f"{compression}: success line {out!r}")
            # The download shows its progress line, ended once the package is in.
            check(re.search(r"^  .*100\.0%  .+ / .+ left\n", out, re.M) is not None,
                  f"{compression}: progress line {out!r}")
            check(os.readlink(os.path.join(folder, "libcuda.so.1")) == "libcuda.so.1.580.65.06",
                  f"{compression}: links kept")
            mode = os.stat(os.path.join(folder, "libcuda.so.1.580.65.06")).st_mode & 0o777
            check(mode == 0o755, f"{compression}: mode {oct(mode)}")

        deb = os.path.join(base, "cuda-compat-xz.deb")
        with open(deb, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        home = os.path.join(base, "home-fail")
        folder = os.path.join(home, "compat", "13.0")
        for env, message in (
                ({"FAKE_CUDA_INIT": "803"},
                 "the kernel driver is not one cuda-compat supports (CUDA_ERROR_SYSTEM_DRIVER_MISMATCH)"),
                ({"FAKE_CUDA_VERSION": "12080"}, "the libraries did not load from their folder")):
            rc, out, err = install(home, deb, digest, **env)
            check(rc == 3, f"{env}: fails ({rc} {err!r})")
            answer = engine_answer(folder, **env)
            answer["sha256"] = digest
            answer["error"] = message
            with open(os.path.join(folder, "failed.json"), "rb") as f:
                check(f.read().decode() == compact(answer), f"{env}: failed.json bytes")
            check(not os.path.exists(os.path.join(folder, "ok.json")), f"{env}: no ok.json")
            check(out.endswith(f"\u2717 The forward compatibility libraries do not run here: {message}\n"),
                  f"{env}: failure line {out!r}")

        zdeb, zdigest = build_deb(base, "zstd")
        home = os.path.join(base, "home-zstd")
        rc, out, err = install(home, zdeb, zdigest)
        check((rc, err) == (1, "\u2717 the .deb's data.tar.zst has a compression this installer "
                               "does not read\n"), f"zstd: {rc} {err!r}")
        check(not os.path.exists(os.path.join(home, "compat", ".13.0.data.tar")),
              "zstd: no tar left")

        # A package whose bytes are not the catalog's is refused by the download itself.
        home = os.path.join(base, "home-digest")
        rc, out, err = install(home, deb, "ab" * 32, FAKE_CUDA_VERSION="13000")
        check(rc == 1 and "checksum mismatch" in err and not os.path.exists(os.path.join(home, "compat", "13.0")),
              f"wrong digest: {rc} {err!r}")
        server.shutdown()
    if failures:
        print(f"{len(failures)} failure(s)", file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
