#!/usr/bin/env bash
# The controller edition of the launcher end to end under Wine, as a person
# runs it: the real lumenvale-desktop.exe beside the real hub, node and the
# Windows FFmpeg in one folder, a data folder of its own and a Wine prefix
# of its own. It must start the hub and the node, record its start-up, show
# its notification icon, act on the icon and its menu, hand "open" from a
# second launch to the first, hand over to a replacement of itself when a
# second launch gives it a hub, and end everything on the stop command and,
# started again, on its menu's stop command.
#   launch_e2e.sh <lumenvale-desktop.exe> <lumenvale-hub.exe> <lumenvale-node.exe>
#                 <desktop_e2e_helper.exe> <stand-in taskkill.exe> <Windows ffmpeg.exe>
#                 <template Wine prefix>
# The prefix is a copy of the template, with a stand-in taskkill.exe: Wine's
# own refuses "/T", and Wine sets SystemRoot to the prefix's windows folder
# in every process, so that is where the launcher finds it. Wine's URL
# handler ends in the host's xdg-open: a stand-in first on PATH records the
# addresses instead of opening a browser. Message boxes would block the
# launcher: the helper's watcher records and closes every one, and any box
# but the stop command's notice fails the test. Every wait is bounded.
set -euo pipefail
absolute() { realpath -m "$1"; }
desktop_exe=$(absolute "$1") hub_exe=$(absolute "$2") node_exe=$(absolute "$3") helper_exe=$(absolute "$4")
taskkill_exe=$(absolute "$5") ffmpeg_exe=$(absolute "$6") template=$(absolute "$7")
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/support/e2e.sh
. "$root/tests/support/e2e.sh"
# A minute under the 600 s at which ctest ends the test, for the clean-up.
e2e_budget 540

for tool in wine wineserver winepath curl python3; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is needed (scripts/deps installs it)"; exit 0; }
done
[ -f "$ffmpeg_exe" ] || { echo "SKIPPED: no Windows FFmpeg at $ffmpeg_exe (scripts/deps installs it from npm)"; exit 0; }
if curl -s -m 2 -o /dev/null http://127.0.0.1:39100/api/info; then
  echo "SKIPPED: something already answers on 127.0.0.1:39100"
  exit 0
fi

work=$(mktemp -d /tmp/lumenvale-e2e.XXXXXX)
app=$work/app     # the programs, as installed
data=$work/data   # the launcher's data folder
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;taskkill.exe=n"
launcher=""
watcher=""

show_logs() {
  echo "---- Unix processes of the test"; pgrep -af "$(basename "$work")" || true
  # The second launch keeps its log in the default data folder.
  for log in "$data"/desktop.log "$data"/hub.log "$data"/node.log "$work"/*.out "$work"/*.err \
    "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Lumenvale/desktop.log; do
    [ -s "$log" ] || continue
    echo "---- $log (last lines)"
    tail -n 40 "$log"
  done
}

cleanup() {
  local status=$?
  set +e  # every step of the clean-up is tried
  [ "$status" -ne 0 ] && show_logs
  touch "$work/watch.stop" 2>/dev/null || true
  # The prefix is the test's own: ending its server ends every program in it.
  WINEPREFIX=$work/prefix wineserver -k >/dev/null 2>&1 || true
  local pid
  for pid in $launcher $watcher; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # The display and the template's server, when this script started them.
  if [ -n "${LV_XVFB_PID:-}" ]; then lv_wine_teardown; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

win() { winepath -w "$1"; }

# helper ARGS...: the Windows helper in the test's prefix, bounded. Its
# output goes through a file, so that no process Wine starts beside it can
# hold the test runner's pipe (as in scripts/wine-run).
helper() {
  local status=0
  timeout 60 wine "$helper_exe" "$@" >"$work/helper.out" 2>>"$work/helper.err" || status=$?
  cat "$work/helper.out"
  return "$status"
}

# opened_at_least URL N: the stand-in opener was given URL N times or more.
opened_at_least() {
  local count=0
  [ -f "$work/opened-urls.txt" ] && count=$(grep -cxF "$1" "$work/opened-urls.txt" || true)
  [ "$count" -ge "$2" ]
}

hub_answers() { curl -sf -m 2 http://127.0.0.1:39100/api/info | python3 -c 'import json,sys; json.load(sys.stdin)["hubName"]'; }
hub_silent() { ! curl -s -m 2 -o /dev/null http://127.0.0.1:39100/api/info; }

# The node of data/node.json is on line at the hub.
node_online() {
  curl -sf -m 2 http://127.0.0.1:39100/api/state | python3 -c '
import json, sys
node_id = json.load(open(sys.argv[1], encoding="utf-8"))["id"]
nodes = json.load(sys.stdin)["nodes"]
sys.exit(0 if any(n["id"] == node_id and n["online"] for n in nodes) else 1)' "$data/node.json"
}

# The start-up record of a controller whose hub and node came up.
status_written() {
  python3 - "$data/desktop-status.json" <<'EOF'
import json, sys
status = json.load(open(sys.argv[1], encoding="utf-8"))
expected = {"snapshot": "startup", "coordinator": True, "hub": "127.0.0.1:39100",
            "console": "http://127.0.0.1:39100/", "hubOnlineAtLaunch": True, "nodeOnlineAtLaunch": True,
            "version": "0.6.7"}
wrong = {k: status.get(k) for k, v in expected.items() if status.get(k) != v}
if wrong or "nodeError" in status or not status.get("ffmpeg", "").lower().endswith("ffmpeg.exe"):
    print("desktop-status.json:", status)
    sys.exit(1)
EOF
}

no_lumenvale_process() { helper processes; }

# hub_saved ADDRESS: desktop.json holds ADDRESS as the hub.
hub_saved() {
  python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1], encoding="utf-8")).get("hub") != sys.argv[2])' \
    "$data/desktop.json" "$1"
}

# runs NAME EXE: NAME.pid in the data folder names a running EXE.
runs() {
  local pid listed
  pid=$(tr -d '[:space:]' <"$data/$1.pid") || return 1
  [ -n "$pid" ] || return 1
  # The helper's lines end in CR LF.
  listed=$(helper processes | tr -d '\r') || true
  grep -qixF "still running: $2 (PID $pid)" <<<"$listed"
}

# replacement_runs OLD_PID: desktop.pid names another launcher, which runs.
replacement_runs() {
  [ "$(tr -d '[:space:]' <"$data/desktop.pid")" != "$1" ] && runs desktop lumenvale-desktop.exe
}

# opened_more_than N: the stand-in opener was given a console of the local
# hub more than N times in all.
opened_more_than() {
  [ "$(wc -l <"$work/opened-urls.txt")" -gt "$1" ] && tail -n 1 "$work/opened-urls.txt" | grep -q '^http://127\.0\.0\.1:39100/'
}

launcher_ended() { ! kill -0 "$launcher" 2>/dev/null; }

# No Unix process runs a program of the test's folder.
no_host_process() { ! pgrep -f "$(basename "$work")" >/dev/null; }

# The hub's advertised address is given, so that every address of the test
# stays on loopback and a machine without a LAN address can run it.
start_launcher() {
  wine "$app/lumenvale-desktop.exe" -edition controller -data-dir "$(win "$data")" -advertise 127.0.0.1:39100 \
    >>"$work/launcher.out" 2>>"$work/launcher.err" &
  launcher=$!
}

# The launcher has ended with status 0 and left no program, hub or PID file.
# A replacement is no child of the test: only its end is seen.
everything_ended() {
  if [ -n "$launcher" ]; then
    wait_for 30 "the launcher has ended" launcher_ended || true
    local status=0
    wait "$launcher" || status=$?
    launcher=""
    [ "$status" -eq 0 ] || fail "the launcher ended with status $status"
  fi
  wait_for 15 "the hub no longer answers" hub_silent || true
  wait_for 15 "no Lumenvale program or FFmpeg runs in the prefix" no_lumenvale_process || helper processes || true
  local pid_files
  pid_files=$(find "$data" -maxdepth 1 -name '*.pid' -printf '%f ')
  [ -z "$pid_files" ] || fail "PID files left in the data folder: $pid_files"
}

echo "== a private prefix and folder"
if [ -z "${DISPLAY:-}" ]; then
  # shellcheck source=scripts/wine-env
  . "$root/scripts/wine-env"
  lv_wine_setup "$root"
  export WINEPREFIX=$work/prefix WINEDLLOVERRIDES="mscoree,mshtml=;taskkill.exe=n"
  template=$root/build/wineprefix
  trap cleanup EXIT
fi
mkdir -p "$app" "$data" "$work/bin"
if [ -f "$template/system.reg" ]; then
  cp -a "$template" "$WINEPREFIX"
else
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
cp "$taskkill_exe" "$WINEPREFIX/drive_c/windows/system32/taskkill.exe"
cp "$desktop_exe" "$hub_exe" "$node_exe" "$ffmpeg_exe" "$app/"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >> '$work/opened-urls.txt'
echo "\$(date +%T.%N) \$*" >> '$work/opened-times.txt'
EOF
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"
cd "$work"

wine "$helper_exe" watch "$(win "$work")\\watch.stop" "$(win "$work")\\boxes.txt" >"$work/watch.out" 2>&1 &
watcher=$!

echo "== the launcher starts the hub and the node"
start_launcher
console=http://127.0.0.1:39100/
wait_for 60 "the hub answers on 127.0.0.1:39100" hub_answers || exit 1
wait_for 60 "the node is on line at the hub" node_online || exit 1
# On a failure the last look prints what the file holds.
wait_for 30 "desktop-status.json records the start-up" status_written || status_written || true
wait_for 30 "the console was opened in the default browser" opened_at_least "$console" 1 || true
wait_for 30 "the tray window shows its icon" helper tray-icon 20 || true

echo "== the icon and its menu act"
helper click || fail "the icon's click could not be delivered"
wait_for 30 "a click on the icon opens the console again" opened_at_least "$console" 2 || true
# From the bottom: stop, resume search, switch hub, open. Wine closes a
# popup menu without a choice when the activation changes under it, as it
# may while the programs of the last opening end: a menu that opened and
# closed without opening the console is tried again, a few times at most.
menu_opened=0
for attempt in 1 2 3 4 5; do
  helper menu up up up up return || { fail "the menu could not be used"; break; }
  if wait_for_quietly 10 opened_at_least "$console" 3; then
    menu_opened=1
    echo "ok: the menu's open command opens the console again (attempt $attempt)"
    break
  fi
done
[ "$menu_opened" -eq 1 ] || fail "the menu's open command did not open the console (5 attempts)"

echo "== a second launch hands \"open\" to the first"
second=0
timeout 60 wine "$app/lumenvale-desktop.exe" >"$work/second.out" 2>"$work/second.err" || second=$?
[ "$second" -eq 0 ] || fail "the second launch ended with status $second"
wait_for 60 "the first launcher opens the console for the second" opened_at_least "$console" 4 || true
kill -0 "$launcher" 2>/dev/null || fail "the first launcher ended after the second launch"

echo "== a second launch with a hub option has the first restart itself"
# The replacement keeps the first launcher's edition (controller): it takes
# over the control port and the PID file, starts the hub and the node again
# and answers a second launch.
first_pid=$(tr -d '[:space:]' <"$data/desktop.pid")
opened_before=$(wc -l <"$work/opened-urls.txt")
reload=0
timeout 60 wine "$app/lumenvale-desktop.exe" -hub 127.0.0.1:39100 -data-dir "$(win "$data")" \
  >"$work/reload.out" 2>"$work/reload.err" || reload=$?
[ "$reload" -eq 0 ] || fail "the second launch with a hub option ended with status $reload"
wait_for 30 "desktop.json holds the hub" hub_saved 127.0.0.1:39100 || true
wait_for 60 "the first launcher has ended" launcher_ended || true
first=0
wait "$launcher" || first=$?
launcher=""
[ "$first" -eq 0 ] || fail "the first launcher ended with status $first"
wait_for 60 "desktop.pid names a new launcher that runs" replacement_runs "$first_pid" || true
wait_for 60 "node.pid names a node that runs" runs node lumenvale-node.exe || true
wait_for 60 "the hub answers again" hub_answers || true
wait_for 60 "the node is on line at the hub again" node_online || true
second=0
timeout 60 wine "$app/lumenvale-desktop.exe" >"$work/second.out" 2>"$work/second.err" || second=$?
[ "$second" -eq 0 ] || fail "the second launch after the restart ended with status $second"
wait_for 60 "the replacement opens its console for a second launch" opened_more_than "$opened_before" || true
wait_for 30 "the replacement's tray window shows its icon" helper tray-icon 20 || true

echo "== the stop command ends everything"
stop=0
timeout 120 wine "$app/lumenvale-desktop.exe" -stop -data-dir "$(win "$data")" >"$work/stop.out" 2>"$work/stop.err" ||
  stop=$?
[ "$stop" -eq 0 ] || fail "the stop command ended with status $stop: $(cat "$work/stop.err")"
everything_ended

echo "== again, and the menu's stop command ends everything"
start_launcher
wait_for 60 "the node is on line at the hub again" node_online || exit 1
wait_for 30 "the tray window shows its icon again" helper tray-icon 20 || true
# As above, a menu closed without a choice is tried again.
for _ in 1 2 3 4 5; do
  launcher_ended && break
  helper menu up return || launcher_ended || fail "the menu could not be used"
  wait_for_quietly 15 launcher_ended && break
done
everything_ended

echo "== message boxes"
touch "$work/watch.stop"
wait "$watcher" 2>/dev/null || true
watcher=""
# The watcher was the last program given the test folder's path.
wait_for 15 "no host process runs a program of the test folder" no_host_process || pgrep -af "$(basename "$work")" || true
if [ -s "$work/boxes.txt" ]; then
  cat "$work/boxes.txt"
  # The stop command's notice may come up before its process ends.
  if grep -vF "Hub 與 Node 已停止。" "$work/boxes.txt" >/dev/null; then fail "unexpected message boxes (above)"; fi
fi
echo "opened:"
cat "$work/opened-times.txt" 2>/dev/null || true

[ "$failed" -eq 0 ] || exit 1
echo "PASSED"
