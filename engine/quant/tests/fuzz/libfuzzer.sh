#!/usr/bin/env bash
# Builds one weights fuzz target with clang's libFuzzer (plus ASan and UBSan) and runs it on
# a corpus started from the target's seeds. Not part of the test suite, which drives the
# same targets with fuzz_driver.cpp; use this for longer runs where clang supports it.
#   engine/quant/tests/fuzz/libfuzzer.sh weight_header|manifest [libFuzzer options...]
set -euo pipefail
target=${1:?usage: libfuzzer.sh weight_header|manifest [options]}
shift
root=$(cd "$(dirname "$0")/../../../../.." && pwd)
out="$root/build/libfuzzer"
release="$root/build/release"
cmake --build "$release" --target "quant_fuzz_$target" >/dev/null
mkdir -p "$out/corpus-$target"
"$release/engine/quant/tests/quant_fuzz_$target" --seeds "$out/corpus-$target"
q="$root/engine/quant"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root" \
  "$q"/{mapped_file,weight_header,formats,row_codec,sections,container}.cpp \
  "$release/engine/quant/formats_json.cpp" "$root/common/files/files.cpp" \
  "$q/tests/fuzz/fuzz_$target.cpp" -o "$out/fuzz_$target"
exec "$out/fuzz_$target" "$out/corpus-$target" "$@"
