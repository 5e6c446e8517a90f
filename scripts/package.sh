#!/usr/bin/env bash
# Assembles the host's plug-in package: a zip archive with one top folder NSNotification/ that
# holds the two builds under the host's "Build Resources" folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stage="$root/build/package"
rm -rf "$stage" "$root/build/NSNotification.xojo_plugin"
mkdir -p "$stage/NSNotification/Build Resources/Windows x86-64" "$stage/NSNotification/Build Resources/Linux x86-64"
cp "$root/build/windows/plugin/NSNotification.dll" "$stage/NSNotification/Build Resources/Windows x86-64/"
cp "$root/build/linux/plugin/NSNotification.so" "$stage/NSNotification/Build Resources/Linux x86-64/"
(cd "$stage" && zip -q -r -X "$root/build/NSNotification.xojo_plugin" NSNotification)
