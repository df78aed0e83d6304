#!/bin/sh
# The benchmarks fail when their figures cannot be written or their figure is unknown,
# instead of ending as if they had reported.
# Usage: bench_output_test.sh SCHEDULER_BENCH SCHEDULER_CACHE_BENCH
bench=$1
cache_bench=$2
failures=0

expect() {  # expect STATUS LABEL COMMAND...
  want=$1 label=$2
  shift 2
  "$@"
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL $label: exit status $got, expected $want"
    failures=$((failures + 1))
  fi
}

expect 1 "cache bench to a full device" sh -c '"$0" index > /dev/full' "$cache_bench"
expect 2 "cache bench, unknown figure" "$cache_bench" indx
expect 2 "cache bench, two figures" "$cache_bench" index scan
expect 0 "cache bench to a pipe" sh -c '"$0" index | cat > /dev/null' "$cache_bench"
expect 1 "bench to a full device" sh -c '"$0" --poisson > /dev/full' "$bench"
expect 2 "bench, unknown option" "$bench" --poison
expect 2 "bench, a figure without dashes" "$bench" poisson
expect 2 "bench, an option without its value" "$bench" --trace
[ "$failures" -eq 0 ]
