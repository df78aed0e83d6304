"""Recognises espeak-ng speech with the native recogniser (asr_run) and the pelko recogniser
(pelko_run) on small f32 bundles that tools/asrgen writes, and requires the same steps.

usage: check_native.py ASR_RUN PELKO_RUN
"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ASRGEN = os.path.join(HERE, "asrgen", "asrgen.py")


def steps(cmd):
    r = subprocess.run(cmd, capture_output=True, check=False)
    if r.returncode != 0:
        raise AssertionError(f"{cmd[0]} failed: {r.stderr.decode()}")
    return json.loads(r.stdout)["steps"]


def main():
    asr_run, pelko_run = sys.argv[1], sys.argv[2]
    failures = 0
    varied = 0
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "s.wav")
        raw = os.path.join(tmp, "s.f32")
        subprocess.run(["espeak-ng", "-w", wav, "the quick brown fox jumps over the lazy dog"],
                       check=True, capture_output=True)
        subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                        "-t", "raw", raw], check=True, capture_output=True)
        for seed in (1, 2, 3, 4):
            folder = os.path.join(tmp, f"b{seed}")
            subprocess.run([sys.executable, ASRGEN, folder, "--seed", str(seed)], check=True)
            native = steps([asr_run, folder, raw, "--threads", "1"])
            ours = steps([pelko_run, folder, raw, "--threads", "2"])
            if native != ours:
                print(f"FAIL seed {seed}: native {native[:12]} pelko {ours[:12]}")
                failures += 1
            varied += len({s[0] for s in native}) > 2
    if varied == 0:
        print("FAIL: no bundle gave more than two different tokens")
        failures += 1
    print(f"{4 - failures} of 4 bundles give the native recogniser's steps")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
