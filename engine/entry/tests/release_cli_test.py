"""Signed releases and models end to end: folders built here and signed with a throwaway key by
PyNaCl (an independent Ed25519 signer), run through the test-key engine's release command and
release gate; the host document checked against this machine as Python sees it.
Usage: release_cli_test.py TESTKEY_ENGINE SHIPPED_ENGINE FAKE_NVIDIA_DIR"""
import hashlib
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile

import nacl.signing

TESTKEY_ENGINE, SHIPPED_ENGINE, FAKE_DIR = sys.argv[1:4]
SIGNER = nacl.signing.SigningKey(hashlib.sha256(b"vorn throwaway release test key").digest())
KEY_ID = "test-2026"
DOMAIN = b"vorn-signed-v1:"
failures = []


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def envelope(document, signer=SIGNER):
    payload = compact(document).encode()
    signature = signer.sign(DOMAIN + payload).signature
    return {"payload": payload.hex(), "signature": signature.hex()}


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def entry(folder, relative):
    with open(os.path.join(folder, relative), "rb") as f:
        data = f.read()
    return {"path": relative, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def cpu_features():
    common = None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f.read().split("\n"):
                if not line.startswith("flags\t"):
                    continue
                words = set(line.split(":", 1)[1].split() if ":" in line else line.split())
                common = words if common is None else common & words
    except OSError:
        pass
    return sorted(common or [])


HOST = {"os": "linux", "arch": platform.machine(), "cpu_features": cpu_features(),
        "glibc": os.confstr("CS_GNU_LIBC_VERSION").split()[1]}


def profile(**extra):
    p = {"os": "linux", "arch": HOST["arch"], "cpu_features": HOST["cpu_features"][:3],
         "glibc_min": HOST["glibc"]}
    p.update(extra)
    return p


def make_release(root, compat=None, copies=(), **payload_extra):
    """A release folder with the test-key engine at its top, listed and signed."""
    os.makedirs(root, exist_ok=True)
    shutil.copy(TESTKEY_ENGINE, os.path.join(root, "vorn-engine"))
    for name in copies:
        shutil.copy(TESTKEY_ENGINE, os.path.join(root, name))
    write(os.path.join(root, "engine.json"),
          compact({"schema": "vorn.engine", "version": 2, "executable": "vorn-engine"}))
    files = [entry(root, name) for name in ["vorn-engine", "engine.json", *copies]]
    document = {"key_id": KEY_ID, "schema": "vorn.release", "version": 2, "files": files,
                "executables": {"engine": "vorn-engine"}, "compatibility": compat or profile(),
                "provider_id": "vorn-dense", "capabilities": ["mtp"]}
    document.update(payload_extra)
    write(os.path.join(root, "release.json"), compact(envelope(document)))
    return os.path.join(root, "vorn-engine")


def make_model(folder, **metadata_extra):
    write(os.path.join(folder, "model.safetensors"), b"weights")
    metadata = {"id": "org/model", "recipe": "q4", "provider_id": "vorn-dense",
                "worker_environment": {"INFERENCE_MODEL": {"path": "."}}}
    metadata.update(metadata_extra)
    payload = {"key_id": KEY_ID, "schema": "vorn.bundle", "version": 1, "kind": "model",
               "files": [entry(folder, "model.safetensors")], "metadata": metadata}
    write(os.path.join(folder, ".vorn-manifest.json"), compact(envelope(payload)))


def run(engine, args, env=None):
    full = {k: v for k, v in os.environ.items()
            if not k.startswith(("INFERENCE_", "VORN_MODEL", "FAKE_", "CUDA_"))}
    full.pop("LD_LIBRARY_PATH", None)
    full.update(env or {})
    p = subprocess.run([engine] + args, capture_output=True, env=full)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def check(label, got, want):
    if got != want:
        failures.append(f"{label}:\n  expected {want!r}\n  got      {got!r}")


# A serve command line that passes the gate and then stops at its own settings check, before
# it would start a worker or listen.
SERVE_PAST_GATE = ["serve", "--port", "65536"]


def expect_error(label, engine, args, message, env=None):
    check(label, run(engine, args, env), (2, "", compact({"error": message}) + "\n"))


def unavailable(word):
    """What a command says once past the gate: the one-shot commands find no request file
    (r.json is never written), serve refuses the port SERVE_PAST_GATE names."""
    missing = {"generate": "cannot open generation request", "run-ids": "cannot open token request",
               "prepare": "cannot open text request",
               "serve": 'invalid --port value "65536": expected an integer from 0 to 65535'}
    return missing.get(word, f"{word}: command not available in this build")


def caps_ok(label, engine, env=None):
    rc, out, err = run(engine, ["capabilities", "--json"], env)
    check(label, (rc, err, json.loads(out or "{}").get("schema")),
          (0, "", "vorn.engine.capabilities"))


GPUS = {"LD_LIBRARY_PATH": FAKE_DIR, "FAKE_NVML_GPUS": "GPU-aaaa@8.9,GPU-bbbb@9.0",
        "FAKE_NVML_DRIVER": "550.54.15"}

with tempfile.TemporaryDirectory() as tmp:
    tmp = os.path.realpath(tmp)

    # trust lists the compiled-in key; no variable or option changes it.
    want_trust = compact({"keys": {KEY_ID: SIGNER.verify_key.encode().hex()}, "enforced": True})
    check("trust", run(TESTKEY_ENGINE, ["release", "trust"], {"VORN_TRUSTED_KEYS": "x"}),
          (0, want_trust + "\n", ""))

    # A complete, signed release: verify from inside and from outside, through a link.
    root = os.path.join(tmp, "rel")
    engine = make_release(root)
    verified = compact({"status": "release_verified", "root": root, "key_id": KEY_ID}) + "\n"
    check("verify beside", run(engine, ["release", "verify"]), (0, verified, ""))
    os.symlink(root, os.path.join(tmp, "rel-link"))
    for given in (os.path.join(tmp, "rel-link"), root + "/"):
        check("verify " + given, run(TESTKEY_ENGINE, ["release", "verify", given]), (0, verified, ""))
    check("verify extra words", run(engine, ["release", "verify", "/nonexistent", "x"]),
          (0, verified, ""))
    expect_error("unknown sub-command", engine, ["release", "fix"], "unknown release command")
    caps_ok("gate passes", engine)
    caps_ok("gate through a link", os.path.join(tmp, "rel-link", "vorn-engine"))
    os.symlink(engine, os.path.join(tmp, "engine-link"))
    caps_ok("executable started through a link", os.path.join(tmp, "engine-link"))
    # The same engine signed by another key is refused.
    other = nacl.signing.SigningKey(b"\x05" * 32)
    with open(os.path.join(root, "release.json")) as f:
        document = json.loads(bytes.fromhex(json.load(f)["payload"]))
    write(os.path.join(root, "release.json"), compact(envelope(document, other)))
    expect_error("other signer", engine, ["release", "verify"], "signature: untrusted signed document")
    expect_error("other signer gate", engine, ["capabilities", "--json"],
                 "signature: untrusted signed document")
    write(os.path.join(root, "release.json"), compact(envelope(document)))

    # doctor: the observed host document is this machine.
    rc, out, err = run(engine, ["release", "doctor"])
    report = json.loads(out)
    observed = report["observed"]
    check("doctor status", (rc, err, report["status"], list(report)),
          (0, "", "host_compatible", ["status", "observed"]))
    check("doctor host", {k: observed.get(k) for k in HOST}, HOST)
    check("doctor member order", list(observed), ["os", "arch", "cpu_features", "gpu", "glibc"])
    check("doctor without NVML", observed["gpu"], {"status": "unavailable", "devices": []})

    # GPU profiles, with the fake management library found by its name.
    gpu_root = os.path.join(tmp, "gpu")
    gpu_engine = make_release(gpu_root, profile(gpu_cc=["8.9", "9.0"], driver_min="550",
                                                min_gpu_count=2))
    rc, out, _ = run(gpu_engine, ["release", "doctor"], GPUS)
    report = json.loads(out)
    check("doctor gpus", (rc, report["status"], report["observed"]["gpu"]["devices"]),
          (0, "host_compatible", [{"uuid": "GPU-aaaa", "compute_capability": "8.9"},
                                  {"uuid": "GPU-bbbb", "compute_capability": "9.0"}]))
    rc, out, _ = run(gpu_engine, ["release", "doctor"], dict(GPUS, CUDA_VISIBLE_DEVICES="1"))
    check("doctor one visible", (rc, json.loads(out)["status"]), (2, "no_gpu"))
    rc, out, _ = run(gpu_engine, ["release", "doctor"], dict(GPUS, FAKE_NVML_DRIVER="535.1"))
    check("doctor old driver", (rc, json.loads(out)["reason"]),
          (2, "update the NVIDIA driver to the declared minimum"))
    rc, out, err = run(gpu_engine, ["release", "doctor"])
    check("doctor no library", (rc, err, list(json.loads(out))), (2, "", ["status", "reason", "observed"]))
    # Only commands that run a model apply the GPU rules at the gate.
    caps_ok("capabilities on a GPU release without GPUs", gpu_engine)
    expect_error("serve on a GPU release without GPUs", gpu_engine, ["serve"],
                 compact({"status": "no_gpu", "reason": "required NVIDIA devices or driver unavailable"}))
    check("serve --help skips the GPU rules", run(gpu_engine, ["serve", "--help"])[0], 0)
    expect_error("serve with GPUs", gpu_engine, SERVE_PAST_GATE, unavailable("serve"),
                 dict(GPUS, VORN_MODEL_MODE="site"))

    # The NVIDIA library is loaded only for commands that run a model.
    nvml_log = os.path.join(tmp, "nvml.log")
    for args, calls in ((["capabilities", "--json"], ""), (["serve", "--help"], ""),
                        (SERVE_PAST_GATE, "init\ncount\ndriver\nshutdown\n")):
        if os.path.exists(nvml_log):
            os.remove(nvml_log)
        run(gpu_engine, args, dict(GPUS, FAKE_NVML_LOG=nvml_log, VORN_MODEL_MODE="site"))
        logged = open(nvml_log).read() if os.path.exists(nvml_log) else ""
        check("NVIDIA probe for " + " ".join(args), logged, calls)

    # Host refusals at the gate are the compact report.
    bad_arch = os.path.join(tmp, "arch")
    expect_error("arch", make_release(bad_arch, profile(arch="riscv128")), ["capabilities", "--json"],
                 compact({"status": "unsupported_abi", "reason": "unsupported arch"}))
    expect_error("glibc", make_release(os.path.join(tmp, "glibc"), profile(glibc_min="999")),
                 ["capabilities", "--json"],
                 compact({"status": "unsupported_abi", "reason": "host glibc is below the signed ELF ABI floor"}))
    expect_error("cpu", make_release(os.path.join(tmp, "cpu"), profile(cpu_features=["no-such-flag"])),
                 ["capabilities", "--json"],
                 compact({"status": "unsupported_abi", "reason": "required CPU instruction unavailable"}))
    expect_error("darwin profile", make_release(os.path.join(tmp, "mac"), profile(os="darwin")),
                 ["capabilities", "--json"],
                 compact({"status": "unsupported_abi", "reason": "unsupported os"}))

    # Inventory faults at the gate.
    with open(os.path.join(root, "engine.json"), "a") as f:
        f.write(" ")
    expect_error("tampered descriptor", engine, ["capabilities", "--json"], "integrity: engine.json")
    write(os.path.join(root, "engine.json"),
          compact({"schema": "vorn.engine", "version": 2, "executable": "vorn-engine"}))
    write(os.path.join(root, "notes.txt"), "x")
    expect_error("unlisted file", engine, ["capabilities", "--json"], "integrity: unlisted artifact: notes.txt")
    os.remove(os.path.join(root, "notes.txt"))
    caps_ok("restored", engine)
    copies = os.path.join(tmp, "copies")
    make_release(copies, copies=["vorn-copy"])
    expect_error("copy under another name", os.path.join(copies, "vorn-copy"), ["capabilities", "--json"],
                 "release: selected executable differs from signed artifact")

    # Without release.json, the test-key build refuses; the shipped build runs unchecked.
    bare = os.path.join(tmp, "bare")
    os.makedirs(bare)
    shutil.copy(TESTKEY_ENGINE, os.path.join(bare, "vorn-engine"))
    expect_error("keyed build without release.json", os.path.join(bare, "vorn-engine"),
                 ["capabilities", "--json"], "release: signed release manifest missing")
    check("keyed build trust without release.json",
          run(os.path.join(bare, "vorn-engine"), ["release", "trust"])[0], 0)
    shutil.copy(SHIPPED_ENGINE, os.path.join(bare, "shipped"))
    caps_ok("shipped build without release.json", os.path.join(bare, "shipped"))

    # Model admission through VORN_MODEL_ROOT.
    model = os.path.join(tmp, "model")
    make_model(model)
    signed = {"VORN_MODEL_ROOT": model}
    for args, word in ((["generate", "r.json"], "generate"), (["run-ids", "r.json"], "run-ids"),
                       (SERVE_PAST_GATE, "serve"), (["worker"], "worker")):
        # The worker gets as far as reading the admitted model's files.
        want = ("INFERENCE_MODEL: no config.json in " + model) if word == "worker" else unavailable(word)
        expect_error("admitted " + word, engine, args, want, signed)
    write(os.path.join(model, "model.safetensors"), b"weightz")
    expect_error("tampered model", engine, ["generate", "r.json"], "integrity: model.safetensors", signed)
    # Connecting to a router does not skip the model: this engine has no router.
    expect_error("connect via --worker-env", engine,
                 ["serve", "--worker-env", "INFERENCE_ROUTER_SOCKET=/run/r.sock"],
                 "integrity: model.safetensors", signed)
    expect_error("connect via environment", engine, ["worker"], "integrity: model.safetensors",
                 dict(signed, INFERENCE_ROUTER_SOCKET="/run/r.sock"))
    expect_error("help as an option value", engine, ["serve", "--api-key", "--help"],
                 "integrity: model.safetensors", signed)
    check("real help", run(engine, ["serve", "--help"], signed)[0], 0)
    expect_error("not a GPU command", engine, ["prepare", "m", "r.json"], unavailable("prepare"), signed)

    # Signed by default in the keyed build: the site layout is looked up without any variable.
    site = os.path.join(tmp, "site")
    site_engine = make_release(os.path.join(site, "runtimes", "engine-7"))
    expect_error("no active.json", site_engine, ["generate", "r.json"],
                 "filesystem error: cannot get file size: No such file or directory [" +
                 os.path.join(site, "active.json") + "]")
    check("site mode given", run(site_engine, ["generate", "r.json"], {"VORN_MODEL_MODE": "site"})[2],
          compact({"error": unavailable("generate")}) + "\n")
    model_id = hashlib.sha256(b"org/model q4").hexdigest()
    make_model(os.path.join(site, "models", model_id))
    request = {"model": "org/model", "recipe": "q4", "tp": 2, "context": 4096, "slots": 2,
               "devices": ["GPU-bbbb", "GPU-aaaa"]}
    write(os.path.join(site, "active.json"), compact({"runtime": "engine-7", "model": model_id,
                                                      "request": request}))
    expect_error("active request", site_engine, ["generate", "r.json"], unavailable("generate"), GPUS)
    expect_error("active request without GPUs", site_engine, ["generate", "r.json"],
                 "devices: selected physical GPUs changed before launch")
    expect_error("active request, other visible set", site_engine, ["generate", "r.json"],
                 "environment: requested setting differs from signed model profile: CUDA_VISIBLE_DEVICES",
                 dict(GPUS, CUDA_VISIBLE_DEVICES="1,0"))

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print("ok")
