"""scripts/run in a copy of the tree whose build steps are stubs: a missing engine is a
failure; by default the engine serves the model on 127.0.0.1 with the options passed on, and with
--generate it is run on one request and its answer printed.
Usage: run_test.py SOURCE_DIR"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SOURCE = sys.argv[1]
failures = []


def check(label, got, want):
    if got != want:
        failures.append(f"{label}: expected {want!r}, got {got!r}")


def executable(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


work = tempfile.mkdtemp(prefix="vorn-run-test-")
try:
    root = os.path.join(work, "tree")
    os.makedirs(os.path.join(root, "scripts"))
    shutil.copy(os.path.join(SOURCE, "scripts", "run"), os.path.join(root, "scripts", "run"))
    executable(os.path.join(root, "scripts", "bootstrap"), "#!/bin/sh\nexit 0\n")
    with open(os.path.join(root, "scripts", "ccache-env"), "w") as f:
        f.write(":\n")
    stubs = os.path.join(work, "bin")
    cmake_log = os.path.join(work, "cmake.log")
    executable(os.path.join(stubs, "cmake"), "#!/bin/sh\necho \"$*\" >> " + cmake_log + "\nexit 0\n")
    model = os.path.join(work, "model")
    os.makedirs(model)
    with open(os.path.join(model, "config.json"), "w") as f:
        f.write("{}")
    env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"])

    p = subprocess.run([os.path.join(root, "scripts", "run"), model, "--generate", "hello"],
                       env=env, capture_output=True, text=True, timeout=60)
    engine = os.path.join(root, "build", "release", "engine", "vorn-engine")
    check("missing engine status", p.returncode, 1)
    # The build makes only what runs.
    with open(cmake_log) as f:
        builds = [line.split() for line in f if line.startswith("--build")]
    check("build only the engine", [b[b.index("--target") + 1:] if "--target" in b else b for b in builds],
          [["vorn-engine"]])
    check("missing engine message", p.stderr.strip().splitlines()[-1:],
          [f"run: the build made no engine program at {engine}"])

    # An engine that answers: its text is printed, the counts go to standard error.
    executable(engine, "#!/bin/sh\n"
               "[ \"$1\" = generate ] || exit 3\n"
               "echo '" + json.dumps({"text": "hi there", "input_tokens": 3,
                                      "output_tokens": 2}) + "'\n")
    p = subprocess.run([os.path.join(root, "scripts", "run"), model, "--generate", "hello"],
                       env=env, capture_output=True, text=True, timeout=60)
    check("engine run", (p.returncode, p.stdout.splitlines()[-1:]), (0, ["hi there"]))
    check("engine counts", p.stderr.splitlines()[-1:], ["run: 3 prompt tokens, 2 generated"])

    # Serving: the engine replaces the script, with the model in its environment, bound to
    # 127.0.0.1, named after the folder, and the remaining options passed on in order.
    executable(engine, "#!/bin/sh\n"
               "printf '%s\\n' \"$INFERENCE_MODEL\" \"$@\"\n")
    cases = [
        ([], ["--port", "8000"], []),
        (["--port", "9001", "--api-key-header", "x y"], ["--port", "9001"],
         ["--api-key-header", "x y"]),
    ]
    for extra, port, passed in cases:
        p = subprocess.run([os.path.join(root, "scripts", "run"), model] + extra, env=env,
                           capture_output=True, text=True, timeout=60)
        want = [model, "serve", "--host", "127.0.0.1"] + port + ["--served-model-name", "model"]
        check(f"serve {extra}", (p.returncode, p.stdout.splitlines()[-len(want + passed):]),
              (0, want + passed))
    p = subprocess.run([os.path.join(root, "scripts", "run"), model, "--port", "1", "--generate"],
                       env=env, capture_output=True, text=True, timeout=60)
    check("late --generate", p.returncode, 2)
finally:
    shutil.rmtree(work, ignore_errors=True)

for f in failures:
    print("FAIL", f)
print("run:", "ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
