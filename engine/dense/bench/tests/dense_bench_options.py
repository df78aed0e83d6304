#!/usr/bin/python3
"""The dense benchmark refuses a weight container outside the ledger and --ab with one line and exit
status 1, before any model is read or generated; --ab holds the weights in the layout
INFERENCE_TILED_BF16 asks for; and a ledger of more steps than the crew's run
log holds says so and takes apart only the steps the log kept, rather than count the runs it left
out as the caller's serial work; and a ledger weighing a setting under which a call makes fewer
runs shows each side only the runs its own steps made. The busy loops it starts end with it, even
when it is killed.

Usage: dense_bench_options.py DENSE_BENCH
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

FAILURES = []


def run(bench, args, timeout=300, env=None):
    try:
        return subprocess.run([bench] + args, capture_output=True, text=True, timeout=timeout,
                              env=env)
    except subprocess.TimeoutExpired:
        FAILURES.append("%s: still running after %d s" % (args, timeout))
        return None


BUSY_LOOP = b"while :; do :; done"


def process_of(pid):
    """Process `pid`'s state, parent and command line, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read()
    except OSError:
        return None
    fields = stat[stat.rfind(b")") + 2:].split()
    return fields[0], int(fields[1]), cmdline


BRIEF_WORK = b"--brief-child\0"


def is_load(process, marker):
    return process is not None and process[0] != b"Z" and marker in process[2]


def loads_of(pid, marker):
    """The load processes (`marker` in their command line) running as children of process `pid`
    (zombies left out)."""
    loops = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        process = process_of(int(entry))
        if is_load(process, marker) and process[1] == pid:
            loops.append(int(entry))
    return loops


def load_running(pid, marker):
    return is_load(process_of(pid), marker)


def loads_end_with_the_bench(bench, args, marker, commands=None):
    """Busy loops started for the busy figure, and the processes of brief work started for pairs,
    end with the bench, even one killed by SIGKILL (which runs no destructor): left behind, they
    would load the machine for every later run. `commands`, when given, are the command lines
    the two load processes must have (their arguments)."""
    proc = subprocess.Popen([bench] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    loops = []
    try:
        # Bounded by the bench's own progress: it starts the loads after its first quiet reads, or
        # once its weights are read.
        deadline = time.monotonic() + 300
        while len(loops) < 2 and proc.poll() is None and time.monotonic() < deadline:
            loops = loads_of(proc.pid, marker)
            time.sleep(0.05)
        if len(loops) < 2:
            FAILURES.append("%s: no two load processes seen (exit status %s)"
                            % (args, proc.poll()))
            return
        if commands is not None:
            seen = sorted(process_of(p)[2].split(b"\0")[1:-1] for p in loops)
            if seen != sorted(commands):
                FAILURES.append("%s: load processes %r, not %r" % (args, seen, commands))
        proc.kill()
        proc.wait()
        deadline = time.monotonic() + 60
        while any(load_running(p, marker) for p in loops) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = [p for p in loops if load_running(p, marker)]
        if left:
            FAILURES.append("%s: load processes %s still running after the bench was killed"
                            % (args, left))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        # Whatever the outcome, no load of this test outlives it.
        for p in loops:
            if load_running(p, marker):
                os.kill(p, signal.SIGKILL)


def main():
    bench = sys.argv[1]
    source = os.environ["VORN_SOURCE_DIR"]
    python = os.environ.get("VORN_PYTHON", "/usr/bin/python3")
    with tempfile.TemporaryDirectory() as scratch:
        # Four layers whose products are large enough to stream in pieces on two ranks: about
        # twenty crew runs a step, so that a few thousand steps fill the log.
        model = os.path.join(scratch, "model")
        subprocess.run([python, os.path.join(source, "tools/reference/tinymodel.py"), model,
                        "--arch", "qwen3", "--dtype", "bf16", "--layers", "4", "--hidden", "512",
                        "--heads", "4", "--kv-heads", "2", "--head-dim", "128",
                        "--intermediate", "1536", "--vocab", "1024"],
                       check=True, capture_output=True)

        # A container without the ledger or --ab would be ignored: the run would time the bf16
        # model.
        for args in (["--container", os.path.join(scratch, "none")],
                     ["--container", os.path.join(scratch, "none"), "--busy", "2"]):
            done = run(bench, ["--model", model, "--threads", "2", "--decode", "2",
                               "--prompt", "8", "--passes", "1"] + args)
            if done is None:
                continue
            lines = done.stderr.strip().splitlines()
            if done.returncode != 1 or len(lines) != 1 or "--container" not in lines[0] \
                    or not lines[0].startswith("dense_bench: "):
                FAILURES.append("%s: exit status %d, stderr %r" % (args, done.returncode,
                                                                    done.stderr))

        # Load options with values that are no count of processes, or a count that would fork
        # the machine to a standstill, or that a mode would ignore, are refused by name before
        # any load starts.
        ab = ["--ab", "piece=64", "--pairs", "1"]
        for args, words in (
                (["--brief", "-1"] + ab, ["--brief", "at least 0", "'-1'"]),
                (["--brief", "two"] + ab, ["--brief", "'two'"]),
                (["--brief", "3x"] + ab, ["--brief", "'3x'"]),
                (["--brief", "99999999999"] + ab, ["--brief", "'99999999999'"]),
                (["--brief", "65"] + ab, ["--brief", "at most 64", "'65'"]),
                (["--busy", "65"] + ab, ["--busy", "at most 64", "'65'"]),
                (["--busy", "100000", "--bound-only"], ["--busy", "at most 64"]),
                (["--brief", "1", "--brief-seed", "-3"] + ab, ["--brief-seed", "'-3'"]),
                (["--brief", "1", "--brief-seed", ""] + ab, ["--brief-seed", "''"]),
                (["--brief-seed", "3"] + ab, ["--brief-seed", "--brief N"]),
                (["--brief", "2"], ["--brief", "--ab NAME=VALUE or --width-ab"]),
                (["--brief", "2", "--ledger", "4"] + ab, ["--brief", "--width-ab"]),
                (["--brief", "2", "--profile", "2"], ["--brief", "--width-ab"])):
            done = run(bench, ["--model", model, "--threads", "2"] + args, timeout=60)
            if done is None:
                continue
            lines = done.stderr.strip().splitlines()
            if done.returncode != 1 or len(lines) != 1 \
                    or not lines[0].startswith("dense_bench: ") \
                    or any(w not in lines[0] for w in words) or done.stdout.count("\n") > 2:
                FAILURES.append("%s: exit status %d, stdout %r, stderr %r"
                                % (args, done.returncode, done.stdout, done.stderr))

        # --ab weighs its setting on the weights held as the engine holds them: bf16 in tiles
        # of rows with INFERENCE_TILED_BF16=1, in row order with 0, and unset in tiles where the
        # kernel's transparent huge page mode is "always" or "madvise".
        try:
            with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
                mode = re.search(r"\[(\w+)\]", f.read())
            on_advice = mode is not None and mode.group(1) in ("always", "madvise")
        except OSError:
            on_advice = False
        for tiled, expected in (("1", True), ("0", False), (None, on_advice)):
            env = dict(os.environ)
            env.pop("INFERENCE_TILED_BF16", None)
            if tiled is not None:
                env["INFERENCE_TILED_BF16"] = tiled
            args = ["--model", model, "--threads", "2", "--ab", "ranged=1", "--pairs", "2"]
            done = run(bench, args, env=env)
            if done is None:
                continue
            held = re.findall(r"ab weights +([0-9.]+) GB copied into huge pages, ([0-9.]+) GB of it "
                              r"bf16 in tiles of rows", done.stdout)
            if done.returncode != 0 or len(held) != 1 or float(held[0][0]) <= 0 \
                    or (float(held[0][1]) > 0) != expected:
                FAILURES.append("--ab with INFERENCE_TILED_BF16 %s: exit status %d, stdout %r, "
                                "stderr %r" % (tiled, done.returncode, done.stdout, done.stderr))

        # Tiles weighed against tiles would weigh nothing: refused while the weights are tiled.
        env = dict(os.environ)
        env["INFERENCE_TILED_BF16"] = "1"
        done = run(bench, ["--model", model, "--threads", "2", "--ab", "interleave=1", "--pairs",
                           "2"], env=env)
        if done is not None and (done.returncode == 0 or "INFERENCE_TILED_BF16=0" not in done.stderr):
            FAILURES.append("--ab interleave=1 on tiles: exit status %d, stderr %r"
                            % (done.returncode, done.stderr))

        # Steps past the log: the ledger names how many it took, and takes that many.
        done = run(bench, ["--model", model, "--threads", "2", "--ledger", "4000"])
        if done is not None:
            kept = re.findall(r"run log holds (\d+) runs, which the first (\d+) of the (\d+) steps",
                              done.stdout)
            taken = re.findall(r"backend's own: step [0-9.]+ ms \(median of the fastest fifth of "
                               r"(\d+) steps", done.stdout)
            if done.returncode != 0 or len(kept) != 2 or len(taken) != 2:
                FAILURES.append("--ledger 4000: exit status %d, stdout %r, stderr %r"
                                % (done.returncode, done.stdout, done.stderr))
            else:
                for (log, first, asked), steps in zip(kept, taken):
                    if asked != "4000" or not 0 < int(first) < 4000 or steps != first:
                        FAILURES.append("--ledger 4000: log %s, first %s of %s, ledger of %s"
                                        % (log, first, asked, steps))
        # Steps the log holds: no such line.
        done = run(bench, ["--model", model, "--threads", "2", "--ledger", "200"])
        if done is not None and (done.returncode != 0 or "run log" in done.stdout
                                 or "fastest fifth of 200 steps" not in done.stdout):
            FAILURES.append("--ledger 200: exit status %d, stdout %r" % (done.returncode,
                                                                          done.stdout))
        # A ledger weighing a setting under which a call makes fewer runs: each side's table
        # shows the runs its own steps made, never rows the other side's steps alone filled.
        done = run(bench, ["--model", model, "--threads", "2", "--ledger", "40", "--ab", "fuse=64"])
        if done is None or done.returncode != 0:
            FAILURES.append("--ledger 40 --ab fuse=64: %r" % (done and (done.returncode,
                                                                         done.stderr)))
        else:
            tables = re.split(r"\n(?=ledger       context)", done.stdout)
            sides = {}
            for table in tables[1:]:
                head = re.match(r"ledger       context (\d+), ([^:]+):", table)
                # The table ends at its line of time between calls; the next context's tails
                # follow it.
                table = table.split("  (between calls)")[0]
                rows = [line.split()[0:3] for line in table.splitlines()
                        if line.startswith("  norm_linears_attention")]
                sides[(head.group(1), head.group(2))] = rows
            for context in ("32", "512"):
                own = sides.get((context, "backend's own"), [])
                fused = sides.get((context, "fuse=64"), [])
                # Own: the products' run and the attention's; fused: one run, so no run rows.
                if not any("run" in " ".join(r) for r in own) or \
                        any("run" in " ".join(r) for r in fused) or len(fused) != 1:
                    FAILURES.append("--ledger --ab fuse=64, context %s: own %r, fused %r"
                                    % (context, own, fused))
        # Brief work for pairs: each process its own seed, 64 apart from one --brief-seed to
        # the next.
        loads_end_with_the_bench(bench, ["--model", model, "--threads", "2", "--ab", "piece=64",
                                         "--pairs", "10000000", "--brief", "2",
                                         "--brief-seed", "3"],
                                 BRIEF_WORK, [[b"--brief-child", b"192"],
                                              [b"--brief-child", b"193"]])
    loads_end_with_the_bench(bench, ["--bound-only", "--busy", "2", "--threads", "3",
                                     "--bound-rounds", "100000"], BUSY_LOOP)
    for failure in FAILURES:
        print("FAIL:", failure, file=sys.stderr)
    print("%d failures" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
