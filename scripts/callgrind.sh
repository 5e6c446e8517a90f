#!/usr/bin/env bash
# Counts the instructions of one load of the plug-in (REALPluginMain with the five classes on the
# reference host, after a warm-up load and with the records restored) with callgrind, and prints
# them split into the plug-in's own work and the host's. Uses the bench build (scripts/bench.sh
# builds it; this script builds the driver if it is missing).
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$root"

driver=build/bench/bench/callgrind_driver
if [ ! -x "$driver" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j "$jobs" --target callgrind_driver >/dev/null
fi

out=build/bench/results/callgrind.out
mkdir -p "$(dirname "$out")"
valgrind --tool=callgrind --toggle-collect=nsn_measured_load --callgrind-out-file="$out" "$driver" >/dev/null 2>&1
callgrind_annotate --inclusive=yes --threshold=100 "$out" > "$out.txt"

python3 - "$out.txt" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def count(pattern):
    for line in text.splitlines():
        if re.search(pattern, line):
            return int(line.split()[0].replace(",", ""))
    return None
total = count(r"PROGRAM TOTALS")
main = count(r"\bREALPluginMain\b") or total
register = count(r"refhost::.*PluginRegisterClass")
print(f"callgrind: one load, REALPluginMain inclusive: {main:,} instructions")
if register is not None:
    print(f"callgrind:   of which in the host's PluginRegisterClass (record reading): {register:,}")
    print(f"callgrind:   the rest (plug-in checks and adaptation, other host calls): {main - register:,}")
PY
