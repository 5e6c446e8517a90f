#!/usr/bin/env bash
# Proves the plug-in against faults, bad input and races, and fails on any finding:
#   sanitize  the unit and end-to-end suites built with AddressSanitizer + UndefinedBehaviorSanitizer
#             (build/sanitize), the fault-injection loops among them
#   valgrind  the end-to-end suite under valgrind memcheck (build/hard-valgrind, a plain build)
#   fuzz      each libFuzzer target from its seed corpus for NSN_FUZZ_SECONDS (default 60)
#   tsan      the concurrency test built with ThreadSanitizer (build/tsan)
# With no arguments all four run, in that order; name stages to run only those. Ends with one
# summary line. A longer fuzz run is one command:
#   NSN_FUZZ_SECONDS=3600 scripts/hardening.sh fuzz
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$root"

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(sanitize valgrind fuzz tsan)
fuzz_seconds="${NSN_FUZZ_SECONDS:-60}"
out="$root/build/hardening"
rm -rf "$out"
mkdir -p "$out"
summary=()
failed=0

# Prints a stage's findings and remembers that the run failed.
finding() {
  echo "hardening: FINDING in $1" >&2
  failed=1
}

elapsed() { echo "$(( SECONDS - $1 ))s"; }

# ---- AddressSanitizer + UndefinedBehaviorSanitizer over unit and end-to-end tests ------------
stage_sanitize() {
  local t0=$SECONDS logs="$out/sanitize-logs"
  mkdir -p "$logs"
  cmake --preset sanitize >/dev/null
  cmake --build --preset sanitize -j "$jobs" >"$out/sanitize-build.log" 2>&1 || {
    tail -40 "$out/sanitize-build.log" >&2
    finding "the sanitize build"
    return
  }
  # Reports go to files as well: a test that captures standard error would otherwise hide them.
  # The probe's child adds its own signal options to ASAN_OPTIONS.
  local status=0
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:log_path=$logs/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
  NSN_FAULT_REPORT="$out/faults.txt" \
    ctest --preset sanitize -j "$jobs" --timeout 600 >"$out/sanitize-ctest.log" 2>&1 || status=$?
  local passed
  passed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$out/sanitize-ctest.log" | tail -1)
  if [ "$status" -ne 0 ]; then
    grep -E "FAILED|Failed|\*\*\*" "$out/sanitize-ctest.log" | tail -40 >&2
    finding "ctest --preset sanitize (full log: $out/sanitize-ctest.log)"
  fi
  if compgen -G "$logs/*" >/dev/null; then
    head -60 "$logs"/* >&2
    finding "sanitizer reports ($logs)"
  fi
  summary+=("ASan+UBSan ${passed:-0} tests $( [ "$status" -eq 0 ] && echo clean || echo FAILED ) in $(elapsed $t0)")
}

# ---- valgrind memcheck over the end-to-end suite -----------------------------------------------
stage_valgrind() {
  local t0=$SECONDS dir="$root/build/hard-valgrind" logs="$out/valgrind-logs"
  mkdir -p "$logs"
  cmake --preset linux -B "$dir" >/dev/null
  local targets
  targets=$(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \(e2e_[A-Za-z0-9_]*\)$/\1/p')
  cmake --build "$dir" -j "$jobs" --target $targets >"$out/valgrind-build.log" 2>&1 || {
    tail -40 "$out/valgrind-build.log" >&2
    finding "the valgrind build"
    return
  }
  # Leaks that count: memory lost for good. What a loaded module keeps (the host never unloads
  # one) stays reachable and is not a finding. None needs suppressing; a suppression, if ever
  # needed, goes to tests/valgrind.supp with the reason beside it.
  local suppressions=()
  [ -f "$root/tests/valgrind.supp" ] && suppressions=(--suppressions="$root/tests/valgrind.supp")
  local programs=0 bad=0
  for program in "$dir"/tests/e2e_*; do
    [ -x "$program" ] && [ -f "$program" ] || continue
    programs=$((programs + 1))
    local name
    name=$(basename "$program")
    # A program that hangs fails after ten minutes instead of stalling the run.
    if ! timeout 600 valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
         --show-leak-kinds=definite,indirect "${suppressions[@]}" \
         --log-file="$logs/$name.%p.log" "$program" >"$logs/$name.out" 2>&1; then
      bad=$((bad + 1))
      tail -20 "$logs/$name.out" >&2
      cat "$logs/$name".*.log | grep -v "^==[0-9]*== *$" | head -80 >&2
      finding "valgrind on $name"
    fi
  done
  [ "$programs" -gt 0 ] || finding "valgrind: no end-to-end program found in $dir/tests"
  summary+=("valgrind ${programs} e2e programs $( [ "$bad" -eq 0 ] && echo clean || echo FAILED ) in $(elapsed $t0)")
}

# ---- libFuzzer -------------------------------------------------------------------------------------
stage_fuzz() {
  local t0=$SECONDS dir="$root/build/fuzz"
  local targets=(strings utf32 records)
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}" >"$out/fuzz-build.log" 2>&1 || {
    tail -40 "$out/fuzz-build.log" >&2
    finding "the fuzz build"
    return
  }
  declare -A max_len=([strings]=8192 [utf32]=4096 [records]=2048)
  local pids=() target
  for target in "${targets[@]}"; do
    # New inputs go to a scratch folder; the committed seeds are only read.
    local work="$dir/corpus-work/$target"
    mkdir -p "$work" "$dir/artifacts"
    "$dir/fuzz/fuzz_$target" "$work" "$root/fuzz/corpus/$target" \
      -max_total_time="$fuzz_seconds" -max_len="${max_len[$target]}" -timeout=20 -rss_limit_mb=3072 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-" >"$out/fuzz-$target.log" 2>&1 &
    pids+=($!)
  done
  local i=0 figures=()
  for target in "${targets[@]}"; do
    local status=0
    wait "${pids[$i]}" || status=$?
    i=$((i + 1))
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$out/fuzz-$target.log" | tail -1)
    if [ "$status" -ne 0 ]; then
      grep -a -E "ERROR|SUMMARY|fuzz check failed|Test unit written" "$out/fuzz-$target.log" | head -20 >&2
      finding "fuzz_$target (log: $out/fuzz-$target.log)"
    fi
    figures+=("$target ${runs:-?}")
  done
  summary+=("fuzz ${fuzz_seconds}s each: $(IFS=,; echo "${figures[*]}" | sed 's/,/, /g') executions in $(elapsed $t0)")
}

# ---- ThreadSanitizer ----------------------------------------------------------------------------
stage_tsan() {
  local t0=$SECONDS dir="$root/build/tsan" logs="$out/tsan-logs"
  mkdir -p "$logs"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs" --target unit_concurrency_test >"$out/tsan-build.log" 2>&1 || {
    tail -40 "$out/tsan-build.log" >&2
    finding "the tsan build"
    return
  }
  local status=0
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan" \
    timeout 600 "$dir/tests/unit_concurrency_test" >"$out/tsan.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || compgen -G "$logs/*" >/dev/null; then
    tail -30 "$out/tsan.log" >&2
    compgen -G "$logs/*" >/dev/null && head -60 "$logs"/* >&2
    finding "ThreadSanitizer (log: $out/tsan.log)"
  fi
  local tests
  tests=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$out/tsan.log")
  summary+=("TSan ${tests:-0} concurrency tests $( [ "$status" -eq 0 ] && echo clean || echo FAILED ) in $(elapsed $t0)")
}

for stage in "${stages[@]}"; do
  case "$stage" in
    sanitize|valgrind|fuzz|tsan)
      echo "=== hardening: $stage ==="
      "stage_$stage"
      ;;
    *)
      echo "hardening: unknown stage '$stage' (sanitize, valgrind, fuzz, tsan)" >&2
      exit 2
      ;;
  esac
done

faults=""
if [ -f "$out/faults.txt" ]; then
  faults=$(awk '{ sessions += $(NF-1); injected += $NF } END { printf "faults injected %d over %d sessions", injected, sessions }' "$out/faults.txt")
fi
line="Hardening:"
for part in "${summary[@]}"; do line="$line $part;"; done
[ -n "$faults" ] && line="$line $faults;"
line="$line total $(elapsed 0)"
[ "$failed" -eq 0 ] || line="$line; FINDINGS (see above)"
echo "$line"
exit "$failed"
