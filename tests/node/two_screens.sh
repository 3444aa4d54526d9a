#!/usr/bin/env bash
# Two X screens must become two monitors. Xinerama joins the screens;
# without RandR, Wine takes its monitors from Xinerama. A Wine prefix of its own, because a running desktop keeps
# the monitors it found at its start.
#   two_screens.sh <node_capture_win_test.exe> <wine prefix folder>
set -euo pipefail
test_exe=$1
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
for tool in Xvfb wine wineboot wineserver; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is needed (scripts/deps installs it)"; exit 0; }
done

fd_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x720x24 -screen 1 1024x768x24 +xinerama -extension RANDR -nolisten tcp \
  3>"$fd_file" >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  rm -f "$fd_file"
}
trap cleanup EXIT
for _ in $(seq 50); do [ -s "$fd_file" ] && break; sleep 0.1; done
[ -s "$fd_file" ] || { echo "SKIPPED: Xvfb with two screens did not start"; exit 0; }
display=$(head -n1 "$fd_file")
export DISPLAY=":$display"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
LV_TEST_TWO_SCREENS=1 wine "$test_exe" --gtest_filter='WinMonitorsTest.*'
