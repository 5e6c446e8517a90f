#!/usr/bin/env bash
# Runs the whole test suite: the native build's unit and end-to-end tests, then the Windows
# build's under Wine. Fails if either fails.
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$root"

"$root/scripts/build.sh" >/dev/null

wine_ready
echo "=== Linux x86-64 ==="
ctest --preset linux -j "$jobs" --timeout 600
echo "=== Windows x86-64 under Wine ==="
# Under heavy parallel load Wine now and then fails to start a test program at all (it ends at
# once, with no output); such a test gets one more run. A test that really fails, fails twice.
ctest --preset windows -j "$jobs" --timeout 600 --repeat until-pass:2
"$root/scripts/hardening.sh"  # sanitizers, valgrind, fuzzing, ThreadSanitizer; fails on any finding
