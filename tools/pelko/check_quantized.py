"""The native recogniser (asr_run) and the pelko recogniser (pelko_run) on small quantized
bundles from tools/asrgen (q7b32, t2b128 and mixed weights; q4b32 only the pelko recogniser
reads): how far the two may differ, stated and checked.

usage: check_quantized.py ASR_RUN PELKO_RUN

The two quantize activations for their integer products each in its own way, so a value
that lands near a rounding step goes different ways and the difference spreads through the
layers. Measured over these bundles the encoder output and the joint encoder rows differ by
at most 1.4 % (root mean square, relative) and 2 % of the largest value; the bounds below
are about twice that. The greedy decoder turns a near tie between two tokens into a
different step, so the steps are compared only at the first; on f32 bundles the two agree
step for step (check_native.py).
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

from check_native import ASRGEN, steps as run

RMS_BOUND = 0.03   # ||native - pelko|| / ||native||
PEAK_BOUND = 0.04  # max |native - pelko| / max |native|
MODES = ("q7b32", "t2b128", "mixed")
SEEDS = (1, 2, 3, 4)
# The same stage under each tool's dump name: native, pelko.
STAGES = (("encoder", "encoder"), ("joint", "joint_encoder"))


def main():
    asr_run, pelko_run = sys.argv[1], sys.argv[2]
    failures = []
    parted = 0
    worst = {name: (0.0, 0.0) for name, _ in STAGES}
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "s.wav")
        raw = os.path.join(tmp, "s.f32")
        subprocess.run(["espeak-ng", "-w", wav, "Speech recognition on the user's own hardware "
                        "turns long recordings into text. Every window is recognised in turn."],
                       check=True, capture_output=True)
        subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                        "-t", "raw", raw], check=True, capture_output=True)
        for mode in MODES:
            for seed in SEEDS:
                name = f"{mode}-{seed}"
                folder = os.path.join(tmp, name)
                dumps = {who: os.path.join(tmp, f"{name}.{who}") for who in ("native", "pelko")}
                for d in dumps.values():
                    os.makedirs(d)
                subprocess.run([sys.executable, ASRGEN, folder, "--dtype", mode, "--seed", str(seed)],
                               check=True, capture_output=True)
                native = run([asr_run, folder, raw, "--threads", "1", "--dump", dumps["native"]])
                ours = run([pelko_run, folder, raw, "--threads", "2", "--dump", dumps["pelko"]])
                for stage, pelko_stage in STAGES:
                    a = np.fromfile(os.path.join(dumps["native"], stage + ".f32"), dtype=np.float32)
                    b = np.fromfile(os.path.join(dumps["pelko"], pelko_stage + ".f32"), dtype=np.float32)
                    if a.size != b.size or a.size == 0:
                        failures.append(f"{name} {stage}: {a.size} values against {b.size}")
                        continue
                    a64, b64 = a.astype(np.float64), b.astype(np.float64)
                    rms = np.linalg.norm(a64 - b64) / np.linalg.norm(a64)
                    peak = np.max(np.abs(a64 - b64)) / np.max(np.abs(a64))
                    worst[stage] = (max(worst[stage][0], rms), max(worst[stage][1], peak))
                    if not (rms <= RMS_BOUND and peak <= PEAK_BOUND):
                        failures.append(f"{name} {stage}: rms {rms:.2e} peak {peak:.2e}")
                if not native or not ours or native[0] != ours[0]:
                    failures.append(f"{name}: first steps {native[:1]} and {ours[:1]}")
                parted += native != ours
    for stage, (rms, peak) in worst.items():
        print(f"{stage}: at most {rms:.2e} rms, {peak:.2e} of the peak")
    print(f"{parted} of {len(MODES) * len(SEEDS)} bundles part after a near tie")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
