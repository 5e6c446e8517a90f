# Sourced by the other scripts: quiet, non-interactive Wine with its own prefix inside build/.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-$root/build/wineprefix}"
jobs=$(nproc 2>/dev/null || echo 2)
# Creates the Wine prefix once, so the first test does not pay for it inside its time limit.
wine_ready() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || wine cmd /c exit >/dev/null 2>&1 || true
    wineserver -w 2>/dev/null || true
  fi
}
