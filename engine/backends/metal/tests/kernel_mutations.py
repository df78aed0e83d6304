#!/usr/bin/env python3
"""The conformance table must notice a wrong kernel body.

Builds the backend conformance test in a scratch tree against a copy of the Metal kernel
sources, checks that it passes on the copy as it is, then applies five fixed mutations, one per
kernel family, each to a fresh copy, and asserts that the Metal rows of the table fail for
every one of them (a build that refuses the mutated source counts as a failure too).

Usage: kernel_mutations.py SOURCE_DIR SCRATCH_DIR

The scratch build sits beside the build that runs this test (same depth below the source tree),
so that the compiler cache serves every unit but the kernels' own.
"""

import os
import shutil
import subprocess
import sys

# (family, file, exact text, replacement): each text occurs exactly once in its file.
MUTATIONS = [
    ("element-wise", "executor.metal",
     "dst[gid] = src[gid] + dst[gid];", "dst[gid] = src[gid] - dst[gid];"),
    ("norm", "executor.metal",
     "row_squares(x, w, tid, threads, partial) / float(width);",
     "row_squares(x, w, tid, threads, partial) / float(width + 7);"),
    ("rotary", "executor.metal",
     "head[j] = fma(x1, c, x2 * -s);", "head[j] = fma(x1, c, x2 * s);"),
    ("attention", "executor.metal",
     "const float score = s.scale * simd_sum(dot);", "const float score = s.scale * dot;"),
    ("matrix product", "matvec.metal",
     "v += simd_shuffle_xor(v, 8);", "v += simd_shuffle_xor(v, 4);"),
]

KERNELS = {"executor.metal": "engine/backends/metal/executor/executor.metal",
           "matvec.metal": "engine/backends/metal/apple7/matvec.metal"}


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def place_sources(source_dir, kernel_dir, mutation=None):
    for name, rel in KERNELS.items():
        with open(os.path.join(source_dir, rel), encoding="utf-8") as f:
            text = f.read()
        if mutation is not None and mutation[1] == name:
            _, _, old, new = mutation
            if text.count(old) != 1:
                sys.exit(f"mutation text not found exactly once in {name}: {old}")
            text = text.replace(old, new)
        path = os.path.join(kernel_dir, name)
        old_text = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old_text = f.read()
        if old_text != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)


def conformance_passes(build_dir):
    """Builds and runs the Metal rows of the conformance table; True when all pass."""
    jobs = str(min(os.cpu_count() or 1, 4))
    built = run(["cmake", "--build", build_dir, "-j", jobs, "--target", "backend_conformance_test"])
    if built.returncode != 0:
        return False, "build failed:\n" + built.stdout[-3000:]
    test = os.path.join(build_dir, "engine/backends/tests/backend_conformance_test")
    ran = run([test, "--gtest_filter=*metal*:*Metal*", "--gtest_brief=1"])
    return ran.returncode == 0, ran.stdout[-3000:]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source_dir, scratch = sys.argv[1], sys.argv[2]
    kernel_dir = scratch + "-kernels"
    build_dir = scratch
    for folder in (kernel_dir, build_dir):
        shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(kernel_dir)
    place_sources(source_dir, kernel_dir)
    sources = ";".join(os.path.join(kernel_dir, n) for n in KERNELS)
    configured = run(["cmake", "-S", source_dir, "-B", build_dir, "-G", "Ninja",
                      "-DCMAKE_BUILD_TYPE=Release", "-DVORN_METAL_KERNEL_SOURCES=" + sources])
    if configured.returncode != 0:
        sys.exit("configure failed:\n" + configured.stdout[-3000:])
    ok, text = conformance_passes(build_dir)
    if not ok:
        sys.exit("the unmutated copy does not pass:\n" + text)
    survived = []
    for mutation in MUTATIONS:
        place_sources(source_dir, kernel_dir, mutation)
        ok, _ = conformance_passes(build_dir)
        print(f"{mutation[0]}: {'survived' if ok else 'caught'}", flush=True)
        if ok:
            survived.append(mutation[0])
    for folder in (kernel_dir, build_dir):
        shutil.rmtree(folder, ignore_errors=True)
    if survived:
        sys.exit("mutations the conformance table did not notice: " + ", ".join(survived))


if __name__ == "__main__":
    main()
