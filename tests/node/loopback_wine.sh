#!/usr/bin/env bash
# System sound under Wine, twice: first with no sound server at all (no
# playback device: system sound must not be offered, and a start fails with
# the step's text), then with a private PulseAudio whose only sink is a null
# sink playing a 1 kHz tone (the capture must carry the tone into FFmpeg).
# The server lives in a folder of the test's own and ends with it.
#   loopback_wine.sh <node_loopback_win32_test.exe> <Windows ffmpeg.exe, Unix path>
set -euo pipefail
test_exe=$1
ffmpeg_exe=$2
for tool in wine winepath; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is needed (scripts/deps installs it)"; exit 0; }
done
[ -f "$ffmpeg_exe" ] || { echo "SKIPPED: no Windows FFmpeg at $ffmpeg_exe (scripts/deps installs it from npm)"; exit 0; }
[ -n "${DISPLAY:-}" ] || { echo "SKIPPED: no X display for Wine (scripts/wine-env starts Xvfb)"; exit 0; }
ffmpeg_win=$(winepath -w "$ffmpeg_exe")

work=$(mktemp -d)
server=""
player=""
cleanup() {
  [ -n "$player" ] && kill "$player" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Wine's process output goes through files, as in scripts/wine-run.
run_test() {
  local status=0
  LV_WIN_FFMPEG="$ffmpeg_win" wine "$test_exe" --gtest_filter='LoopbackWin32Test.*' >"$work/out" 2>"$work/err" ||
    status=$?
  cat "$work/out" "$work/err"
  return "$status"
}

echo "== no sound server"
mkdir -m 700 "$work/none"
XDG_RUNTIME_DIR="$work/none" PULSE_SERVER="unix:$work/none/no-server" LV_LOOPBACK_DEVICE=none run_test

echo "== a private PulseAudio playing a tone"
if ! command -v pulseaudio >/dev/null || ! command -v ffmpeg >/dev/null; then
  echo "SKIPPED: pulseaudio and ffmpeg are needed for the tone (scripts/deps installs them)"
  exit 0
fi
runtime="$work/pulse-runtime"
mkdir -m 700 "$runtime" "$work/home"
export XDG_RUNTIME_DIR="$runtime" HOME="$work/home" PULSE_SERVER="unix:$runtime/native"
pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disable-shm \
  --load="module-native-protocol-unix socket=$runtime/native auth-anonymous=1" \
  --load="module-null-sink sink_name=lumenvale_test rate=48000" \
  --log-target=stderr 2>"$work/pulseaudio.log" &
server=$!
for _ in $(seq 100); do
  [ -S "$runtime/native" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "$runtime/native" ]; then
  cat "$work/pulseaudio.log"
  echo "PulseAudio did not start" >&2
  exit 1
fi
# The tone plays for longer than the test runs; it ends with the test.
ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=120" \
  -f pulse -device lumenvale_test "lumenvale tone" >"$work/player.log" 2>&1 &
player=$!
LV_LOOPBACK_DEVICE=tone run_test
