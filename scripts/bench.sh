#!/usr/bin/env bash
# Builds the benchmarks (preset "bench", build/bench), runs each program with repetitions and
# prints the figures the README's Performance section quotes: medians of the repetitions, as
# ratios of contenders measured in the same run, then the instructions of one load under
# callgrind. JSON results are left in build/bench/results/.
#
#   scripts/bench.sh            # about 2-3 minutes on two cores
#   BENCH_REPETITIONS=9 BENCH_MIN_TIME=0.2 scripts/bench.sh   # steadier figures, longer run
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$root"

"$root/scripts/install-deps.sh"

repetitions=${BENCH_REPETITIONS:-7}
min_time=${BENCH_MIN_TIME:-0.1}
results=build/bench/results

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs" --target nsn_benchmarks >/dev/null

# One processor for every program, so that a run is not moved between processors halfway.
pin=()
if command -v taskset >/dev/null && [ "$(nproc)" -gt 1 ]; then
  pin=(taskset -c "$(( $(nproc) - 1 ))")
fi

mkdir -p "$results"
for program in convert_bench ascii_scan_bench cstring_bench plugin_main_bench entry_point_bench; do
  echo "bench: $program" >&2
  "${pin[@]}" "build/bench/bench/$program" \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true --benchmark_min_time="$min_time" \
    --benchmark_format=json --benchmark_out_format=json --benchmark_out="$results/$program.json" >/dev/null
done

"$root/scripts/callgrind.sh" > "$results/callgrind.txt"

python3 bench/report.py "$results"
