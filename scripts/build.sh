#!/usr/bin/env bash
# Installs what is missing, builds the plug-in for Linux x86-64 and 64-bit Windows, assembles
# NSNotification.xojo_plugin, and loads each build into the reference host with plugin-probe.
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$root"

"$root/scripts/install-deps.sh"

cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

"$root/scripts/package.sh"

wine_ready
echo
echo "=== Linux x86-64: build/linux/plugin/NSNotification.so in the reference host ==="
build/linux/bin/plugin-probe "$@" build/linux/plugin/NSNotification.so
echo
echo "=== Windows x86-64: build/windows/plugin/NSNotification.dll in the reference host (Wine) ==="
wine build/windows/bin/plugin-probe.exe "$@" "Z:$root/build/windows/plugin/NSNotification.dll" | tr -d '\r'
echo
echo "Package: build/NSNotification.xojo_plugin"
