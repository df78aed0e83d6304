"""Runs the shipped vorn-engine program through its command table: exit codes, the one-line
error on standard error, the byte-exact capabilities document, the CUDA probe against a fake
driver library, and the release gate of a build that trusts no key.
Usage: cli_test.py ENGINE FAKE_NVIDIA_DIR"""
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile

ENGINE, FAKE_DIR = sys.argv[1], sys.argv[2]
USAGE = ("usage: vorn-engine worker | serve [OPTIONS] | capabilities --json | prepare MODEL "
         "REQUEST.json | generate REQUEST.json | run-ids REQUEST.json | score REQUEST.json | "
         "hidden REQUEST.json | calibrate plan|select|assemble REQUEST.json | cuda-probe")
failures = []


def run(args, engine=ENGINE, env=None):
    full_env = {k: v for k, v in os.environ.items()
                if not k.startswith(("INFERENCE_", "VORN_MODEL", "FAKE_", "CUDA_"))}
    full_env.pop("LD_LIBRARY_PATH", None)
    full_env.update(env or {})
    p = subprocess.run([engine] + args, capture_output=True, env=full_env)
    return p.returncode, p.stdout, p.stderr


def check(label, got, want):
    if got != want:
        failures.append(f"{label}: expected {want!r}, got {got!r}")


def error_line(message):
    return (json.dumps({"error": message}, ensure_ascii=False, separators=(",", ":")) + "\n").encode()


def expect_error(label, args, message, **kw):
    rc, out, err = run(args, **kw)
    check(label + " status", rc, 2)
    check(label + " stdout", out, b"")
    check(label + " stderr", err, error_line(message))


# The capabilities document, built here from its description and this machine.
capabilities = {
    "schema": "vorn.engine.capabilities", "version": 1, "backend": "portable",
    "model_adapter": "dense", "qualified": False, "stage": "native worker integration",
    "worker_protocol": 1,
    "compatibility": {"os": "linux", "arch": platform.machine(), "cuda_architectures": []},
    "commands": ["capabilities", "prepare", "generate", "run-ids", "calibrate", "worker", "serve",
                 "release", "cuda-probe", "draft-vocab"],
    "features": ["text_preparation", "raw_ids", "greedy", "sampling", "mtp", "calibration_plan",
                 "calibration_assembly", "signed_native_release"],
}
expected_caps = (json.dumps(capabilities, sort_keys=True, separators=(",", ":")) + "\n").encode()
check("capabilities", run(["capabilities", "--json"]), (0, expected_caps, b""))

for args in ([], ["worker", "x"], ["capabilities"], ["capabilities", "--xml"],
             ["capabilities", "--json", "x"], ["score", "r.json"], ["hidden", "r.json"],
             ["router", "connect"], ["follow"], ["bogus"], ["generate"], ["run-ids", "a", "b"],
             ["prepare", "m"], ["calibrate", "plan"], ["draft-vocab", "a", "b"], [""]):
    expect_error("usage " + " ".join(args), args, USAGE)

# Commands that reach their own start-up or argument checks.
# The worker starts and fails at start-up without a model: status 2, nothing on stdout.
expect_error("worker without a model", ["worker"],
             "INFERENCE_MODEL: no config.json in " + os.path.join(os.getcwd(), "artifacts", "model"))

# calibrate hands its request to the calibration command: a missing request is its error
# document on stderr, status 2.
rc, out, err = run(["calibrate", "Plan", "/nonexistent/request.json"])
check("calibrate missing request", (rc, out, json.loads(err)),
      (2, b"", {"error": {"kind": "CalibrationError",
                          "message": "cannot read calibration JSON: /nonexistent/request.json"},
                "operation": "Plan", "schema": "vorn.engine.calibrate.result", "version": 1}))

# serve reads its options before it starts anything: help prints the usage, a bad setting is
# the one error line.
check("serve help", run(["serve", "--help", "--port", "x"]),
      (0, b"vorn-engine serve --host ADDRESS --port PORT --served-model-name NAME [ALIAS...] "
          b"[--reasoning-parser qwen3|deepseek] [--tool-call-parser qwen3_coder|deepseek_v4|glm47] "
          b"[--thinking-default|--no-thinking-default] [--api-key KEY [KEY...]] "
          b"[--cache-isolation auto|shared|key|salt] [--worker-env KEY=VALUE]\n", b""))
expect_error("serve port", ["serve", "--port", "65536"], 'invalid --port value "65536": expected an integer from 0 to 65535')
expect_error("serve option", ["serve", "x"], "unknown HTTP option: x")

# cuda-probe: never gated, further words ignored, status 0 even without a driver.
rc, out, err = run(["cuda-probe", "extra", "words"])
check("cuda-probe status", (rc, err), (0, b""))
report = json.loads(out)
check("cuda-probe missing", list(report), ["error"])
check("cuda-probe prefix", report["error"].startswith("libcuda: "), True)
lib = os.path.join(FAKE_DIR, "libcuda.so.1")
for init, version in (("0", "12040"), ("100", "11080")):
    rc, out, err = run(["cuda-probe"], env={"LD_LIBRARY_PATH": FAKE_DIR, "FAKE_CUDA_INIT": init,
                                            "FAKE_CUDA_VERSION": version})
    want = json.dumps({"rc": int(init), "version": int(version), "library": lib},
                      separators=(",", ":")) + "\n"
    check("cuda-probe fake " + init, (rc, out.decode(), err), (0, want, b""))

# release: its own usage and the empty trust table, never gated.
expect_error("release alone", ["release"], "usage: vorn-engine release verify|doctor [ROOT] | release trust")
check("release trust", run(["release", "trust"]), (0, b'{"keys":{},"enforced":false}\n', b""))
here = os.path.dirname(os.path.realpath(ENGINE))
expect_error("release verify beside engine", ["release", "verify"],
             "path: linked or nonordinary artifact: " + os.path.join(here, "release.json"))

with tempfile.TemporaryDirectory() as tmp:
    tmp = os.path.realpath(tmp)
    # A trailing "release unknown" still verifies first.
    expect_error("unknown sub-command", ["release", "bogus", tmp],
                 "path: linked or nonordinary artifact: " + os.path.join(tmp, "release.json"))
    expect_error("trust with a word", ["release", "trust", tmp],
                 "path: linked or nonordinary artifact: " + os.path.join(tmp, "release.json"))
    # An error message that is not UTF-8 still makes one JSON line.
    rc, out, err = run(["release", "verify", os.fsdecode(os.fsencode(tmp) + b"/\xff")])
    check("non-UTF-8 status", rc, 2)
    line = json.loads(err)
    check("non-UTF-8 line", err.count(b"\n"), 1)
    check("non-UTF-8 replaced", "\ufffd" in line["error"], True)

    # The shipped build trusts no key: a present release.json refuses every gated command,
    # while release and cuda-probe still run.
    engine = os.path.join(tmp, "vorn-engine")
    shutil.copy(ENGINE, engine)
    envelope = {"payload": json.dumps({"key_id": "k"}).encode().hex(), "signature": "00" * 64}
    with open(os.path.join(tmp, "release.json"), "w") as f:
        json.dump(envelope, f)
    for args in (["capabilities", "--json"], [], ["worker"], ["serve", "--help"]):
        expect_error("gated " + " ".join(args), args, "signature: untrusted signed document",
                     engine=engine)
    check("ungated trust", run(["release", "trust"], engine=engine)[0], 0)
    check("ungated cuda-probe", run(["cuda-probe"], engine=engine)[0], 0)
    expect_error("verify untrusted", ["release", "verify"], "signature: untrusted signed document",
                 engine=engine)
    # A dangling release.json counts as absent.
    os.remove(os.path.join(tmp, "release.json"))
    os.symlink("nowhere.json", os.path.join(tmp, "release.json"))
    check("dangling release.json", run(["capabilities", "--json"], engine=engine), (0, expected_caps, b""))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
