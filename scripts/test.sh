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
ctest --preset windows -j "$jobs" --timeout 600
"$root/scripts/hardening.sh"  # sanitizers, valgrind, fuzzing, ThreadSanitizer; fails on any finding
