#!/usr/bin/env bash
# A whole classroom under Wine, set up as a school sets one up: one network
# namespace per computer (the teacher's, three students', a viewer's with
# only a browser) joined by a bridge in a namespace of its own, and a Wine
# prefix per computer on one shared X display. The package is installed
# silently on each computer, the teacher's as the controller, and every
# launcher is started with the command line of its log-on entry. Then:
#   - the students find the teacher's hub by discovery, and every node is on
#     line in the hub's roster under its computer's name;
#   - a broadcast of the teacher's screen (the Windows FFmpeg capturing the
#     X display), created through the hub's API, reaches every student's
#     player and the receiver page in the viewer's Chromium;
#   - stopping it ends every player and the capture;
#   - the teacher's computer stops Lumenvale and starts it again, and every
#     student's node rejoins on its own;
#   - the stop command leaves no program and no PID file on any computer;
#   - the uninstall, also of a computer where Lumenvale runs, leaves nothing
#     running and nothing but the user's data.
#   classroom.sh <lumenvale-desktop.exe> <lumenvale-hub.exe> <lumenvale-node.exe>
#                <desktop_e2e_helper.exe> <stand-in taskkill.exe> <stand-in netsh.exe>
#                <FFplay stand-in .exe> <Windows ffmpeg.exe>
# The template prefix is $WINEPREFIX and the display $DISPLAY (scripts/wine-env
# makes both when they are not set). Needs root for the namespaces and skips
# otherwise. The namespaces have no route out: nothing leaves this machine.
# Wine's taskkill refuses "/T" and its netsh does nothing, so each prefix's
# system folder holds the stand-ins of the desktop and firewall tests; the
# students' FFplay is the player tests' stand-in, which records what it is
# given. Every wait is bounded.
set -euo pipefail
absolute() { realpath -m "$1"; }
desktop_exe=$(absolute "$1") hub_exe=$(absolute "$2") node_exe=$(absolute "$3") helper_exe=$(absolute "$4")
taskkill_exe=$(absolute "$5") netsh_exe=$(absolute "$6") ffplay_exe=$(absolute "$7") ffmpeg_exe=$(absolute "$8")
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/support/e2e.sh
. "$root/tests/support/e2e.sh"
# A minute under the 900 s at which ctest ends the test, for the clean-up.
e2e_budget 840

for tool in ip unshare wine wineserver wixl msibuild curl python3; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is needed (scripts/deps installs it)"; exit 0; }
done
[ -f "$ffmpeg_exe" ] || { echo "SKIPPED: no Windows FFmpeg at $ffmpeg_exe (scripts/deps installs it from npm)"; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: network namespaces need root"; exit 0; }

tag=$(($$ % 100000))
net=10.233.0
students=(s1 s2 s3)
computers=(teacher "${students[@]}")
declare -A address=([teacher]=$net.10 [s1]=$net.21 [s2]=$net.22 [s3]=$net.23 [viewer]=$net.30)
declare -A host_name=([teacher]=TEACHER-PC [s1]=STUDENT-1 [s2]=STUDENT-2 [s3]=STUDENT-3 [viewer]=VIEWER)
declare -A edition=([teacher]=controller [s1]=client [s2]=client [s3]=client)
hub=${address[teacher]}:39100
ns_net=lv-class$tag-net
work=$(mktemp -d /tmp/lumenvale-classroom.XXXXXX)
declare -A launcher=() watcher=()
made=()  # the namespaces made so far

ns() { echo "lv-class$tag-$1"; }

if ! ip netns add "$ns_net" 2>/dev/null; then
  rm -rf "$work"
  echo "SKIPPED: network namespaces cannot be made here"
  exit 0
fi
made+=("$ns_net")

# --- Clean-up and diagnosis ----------------------------------------------------

show_logs() {
  local c log
  for c in "${computers[@]}"; do
    for log in "$work/$c"/*.out "$work/$c"/*.err "$work/$c/player.txt" "$(data_dir "$c")"/*.log; do
      [ -s "$log" ] || continue
      echo "---- $c: ${log#"$work/"} (last lines)"
      tail -n 30 "$log"
    done
  done
  for log in "$work"/*.out; do
    [ -s "$log" ] && { echo "---- ${log#"$work/"}"; tail -n 20 "$log"; }
  done
}

cleanup() {
  local status=$?
  set +e  # every step of the clean-up is tried
  [ "$status" -ne 0 ] && show_logs
  touch "$work/watch.stop"
  local c pid n
  for c in "${computers[@]}"; do
    [ -d "$work/$c/prefix" ] && WINEPREFIX=$work/$c/prefix timeout 30 wineserver -k >/dev/null 2>&1
  done
  # Whatever still runs in a namespace of the test is one of its programs.
  for n in "${made[@]}"; do
    for pid in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  for pid in "${launcher[@]}" "${watcher[@]}"; do wait "$pid" 2>/dev/null; done
  for n in "${made[@]}"; do ip netns del "$n" 2>/dev/null; done
  # The display and the template's server, when this script started them.
  if [ -n "${LV_XVFB_PID:-}" ]; then lv_wine_teardown; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# --- The computers ---------------------------------------------------------------

# A Windows path for a path of this machine, through Wine's drive Z:.
win() { printf 'Z:%s' "${1//\//\\}"; }

prefix() { echo "$work/$1/prefix"; }

# The launcher's data folder: %AppData%\Lumenvale of the prefix's user.
data_dir() {
  local user
  user=$(find "$(prefix "$1")/drive_c/users" -mindepth 1 -maxdepth 1 ! -name Public -printf '%f\n' 2>/dev/null | head -n1)
  echo "$(prefix "$1")/drive_c/users/$user/AppData/Roaming/Lumenvale"
}

program_dir() { echo "$(prefix "$1")/drive_c/Program Files/Lumenvale"; }

# on COMPUTER COMMAND...: COMMAND on that computer: in its namespace, under
# its host name (which Wine takes for the computer's name), with its prefix.
on() {
  local c=$1
  shift
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  ip netns exec "$(ns "$c")" unshare --uts sh -c 'hostname "$0" && exec "$@"' "${host_name[$c]}" \
    env WINEPREFIX="$(prefix "$c")" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;taskkill.exe=n;netsh.exe=n" \
    LV_FAKE_TOOL_LOG="$(win "$work/$c/netsh.log")" LV_FAKE_TOOL_STATE="$(win "$work/$c/rules")" \
    LV_STANDIN_REPORT="$(win "$work/$c/player.txt")" PATH="$work/bin:$PATH" "$@"
}

# helper COMPUTER ARGS...: the test's helper on that computer, bounded, its
# output through a file (no process Wine starts beside it holds a pipe).
helper() {
  local c=$1 status=0
  shift
  on "$c" timeout 60 wine "$helper_exe" "$@" >"$work/$c/helper.out" 2>>"$work/$c/helper.err" || status=$?
  tr -d '\r' <"$work/$c/helper.out"
  return "$status"
}

# reg_value COMPUTER KEY NAME: a text value of that computer's registry.
reg_value() {
  on "$1" timeout 60 wine reg query "$2" /v "$3" 2>/dev/null | tr -d '\r' |
    awk -v n="$3" '$1 == n { sub(/^[ ]*[^ ]+[ ]+REG_SZ[ ]+/, ""); print; found = 1 } END { exit !found }'
}
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'

# The hub, asked from the teacher's computer.
hub_get() { ip netns exec "$(ns teacher)" curl -sf -m 3 "http://127.0.0.1:39100$1"; }
hub_answers() { hub_get /api/info >/dev/null; }
hub_silent() { ! ip netns exec "$(ns teacher)" curl -s -m 3 -o /dev/null http://127.0.0.1:39100/api/info; }

node_id() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1], encoding="utf-8"))["id"])' "$(data_dir "$1")/node.json"; }

# nodes_online COMPUTER...: the node of each is on line under its computer's name.
nodes_online() {
  local c expected=()
  for c in "$@"; do expected+=("$(node_id "$c")=${host_name[$c]}"); done
  hub_get /api/state | python3 -c '
import json, sys
nodes = {n["id"]: n for n in json.load(sys.stdin)["nodes"]}
for pair in sys.argv[1:]:
    node_id, name = pair.split("=", 1)
    n = nodes.get(node_id)
    if not n or not n["online"] or n["name"] != name:
        sys.exit(1)' "${expected[@]}"
}

# route_has FIELD...: the broadcast's status has each FIELD true; "receivers"
# means every receiver is connected.
route_has() {
  hub_get /api/routes | python3 -c '
import json, sys
routes = [r for r in json.load(sys.stdin)["routes"] if r["id"] == "r1"]
if not routes:
    sys.exit(1)
route = routes[0]
for field in sys.argv[1:]:
    ok = all(r.get("connected") for r in route.get("receivers", [])) and route.get("receivers") \
        if field == "receivers" else route.get(field)
    if not ok:
        sys.exit(1)' "$@"
}

# player_fragments COMPUTER N: that student's player was handed its stream's
# header and N fragments or more, and saw nothing wrong in them.
player_fragments() {
  local report=$work/$1/player.txt
  [ -f "$report" ] && grep -q '^init tracks=' "$report" && ! grep -q '^bad ' "$report" &&
    [ "$(grep -c '^mdat ' "$report")" -ge "$2" ]
}

# runs COMPUTER PROGRAM: PROGRAM (an .exe name) runs on that computer.
runs() { helper "$1" processes | grep -qiF "still running: $2 "; }
none_runs() { ! runs "$@"; }
nothing_runs() { helper "$1" processes; }

launcher_ended() { ! kill -0 "${launcher[$1]}" 2>/dev/null; }

# start_launcher COMPUTER: the command of the log-on entry, as Windows runs it.
start_launcher() {
  local c=$1 entry exe args
  entry=$(reg_value "$c" "$run_key" Lumenvale) || {
    fail "$c has no log-on entry"
    return 1
  }
  [[ $entry =~ ^\"([^\"]+)\"\ (.*)$ ]] || {
    fail "$c's log-on entry is not a quoted program with arguments: $entry"
    return 1
  }
  exe=${BASH_REMATCH[1]}
  read -r -a args <<<"${BASH_REMATCH[2]}"
  on "$c" wine "$exe" "${args[@]}" >>"$work/$c/launcher.out" 2>>"$work/$c/launcher.err" &
  launcher[$c]=$!
}

# each WHAT FUNCTION: runs FUNCTION COMPUTER for every computer side by side
# and fails WHAT for each one that fails.
each() {
  local what=$1 fn=$2 c
  declare -A pids=()
  for c in "${computers[@]}"; do
    "$fn" "$c" >"$work/$c/$fn.out" 2>&1 &
    pids[$c]=$!
  done
  for c in "${computers[@]}"; do
    if wait "${pids[$c]}"; then
      echo "ok: $what on $c"
    else
      fail "$what on $c: $(tail -n 5 "$work/$c/$fn.out")"
    fi
  done
}

echo "== a network of five computers"
ip netns exec "$ns_net" ip link add br0 type bridge
ip netns exec "$ns_net" ip link set br0 up
for c in "${computers[@]}" viewer; do
  ip netns add "$(ns "$c")"
  made+=("$(ns "$c")")
  ip link add "lv$tag$c" type veth peer name "lv${tag}b$c"
  ip link set "lv$tag$c" netns "$(ns "$c")"
  ip link set "lv${tag}b$c" netns "$ns_net"
  ip netns exec "$ns_net" ip link set "lv${tag}b$c" master br0 up
  ip netns exec "$(ns "$c")" ip link set lo up
  ip netns exec "$(ns "$c")" ip addr add "${address[$c]}/24" dev "lv$tag$c"
  ip netns exec "$(ns "$c")" ip link set "lv$tag$c" up
done

echo "== the package, and a Wine prefix per computer"
if [ -z "${DISPLAY:-}" ]; then
  # shellcheck source=scripts/wine-env
  . "$root/scripts/wine-env"
  lv_wine_setup "$root"
  trap cleanup EXIT
fi
template=${WINEPREFIX:-$root/build/wineprefix}
[ -f "$template/system.reg" ] || { fail "no Wine prefix at $template"; exit 1; }
mkdir -p "$work/bin" "$work/programs" "$work/ffmpeg"
cp "$desktop_exe" "$hub_exe" "$node_exe" "$work/programs/"
cp "$ffmpeg_exe" "$work/ffmpeg/ffmpeg.exe"
cp "$ffplay_exe" "$work/ffmpeg/ffplay.exe"
"$root/scripts/package" --bin "$work/programs" --ffmpeg "$work/ffmpeg" --out "$work/lumenvale.msi" >"$work/package.out"
# Wine's URL handler ends in the host's xdg-open: the stand-in records each
# address with the name of the computer that opened it.
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s %s\n' "\$(hostname)" "\$*" >> '$work/opened-urls.txt'
EOF
chmod +x "$work/bin/xdg-open"
for c in "${computers[@]}"; do mkdir -p "$work/$c"; done

make_prefix() {
  cp -a "$template" "$(prefix "$1")"
  cp "$taskkill_exe" "$(prefix "$1")/drive_c/windows/system32/taskkill.exe"
  cp "$netsh_exe" "$(prefix "$1")/drive_c/windows/system32/netsh.exe"
}
each "a prefix" make_prefix
[ "$failed" -eq 0 ] || exit 1

# A watcher per computer records and closes every message box, so that
# none blocks a launcher; any box is a failure, but the stop command's notice.
for c in "${computers[@]}"; do
  on "$c" wine "$helper_exe" watch "$(win "$work/watch.stop")" "$(win "$work/$c/boxes.txt")" >"$work/$c/watch.out" 2>&1 &
  watcher[$c]=$!
done

echo "== a silent install on every computer"
install() {
  local c=$1 status=0
  on "$c" timeout 300 wine msiexec /i "$(win "$work/lumenvale.msi")" /qn "EDITION=${edition[$c]}" \
    /l*v "$(win "$work/$c/install.log")" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || { echo "msiexec ended with $status"; grep -a "Return value 3" "$work/$c/install.log" | tr -d '\r'; return 1; }
  local program
  for program in lumenvale-desktop.exe lumenvale-node.exe lumenvale-hub.exe ffmpeg.exe ffplay.exe; do
    [ -f "$(program_dir "$c")/$program" ] || { echo "no $program in C:\\Program Files\\Lumenvale"; return 1; }
  done
  local wanted="\"C:\\Program Files\\Lumenvale\\lumenvale-desktop.exe\" -edition ${edition[$c]}" entry
  entry=$(reg_value "$c" "$run_key" Lumenvale) || { echo "no log-on entry"; return 1; }
  [ "$entry" = "$wanted" ] || { echo "log-on entry: $entry"; return 1; }
  [ "$(sort "$work/$c/rules" 2>/dev/null | tr '\n' ,)" = \
    "Lumenvale Bonjour mDNS UDP,Lumenvale Control TCP,Lumenvale Discovery UDP,Lumenvale Media TCP," ] ||
    { echo "firewall rules: $(tr '\n' , <"$work/$c/rules" 2>/dev/null)"; return 1; }
}
each "the package installed" install
[ "$failed" -eq 0 ] || exit 1

# The notice of a student's launcher that has not found the hub yet.
searching="Lumenvale 正在尋找中控電腦"
box_shown() { [ -f "$work/$1/boxes.txt" ] && grep -qF "$2" "$work/$1/boxes.txt"; }
# opened COMPUTER ADDRESS: that computer opened ADDRESS (an extended regular
# expression) in its browser.
opened() { [ -f "$work/opened-urls.txt" ] && grep -qE "^${host_name[$1]} $2\$" "$work/opened-urls.txt"; }
late=${students[-1]}

echo "== $late starts Lumenvale before the teacher's computer is on"
start_launcher "$late"
wait_for 90 "$late tells its user that it looks for the teacher's computer" box_shown "$late" "$searching" || true

echo "== the teacher's computer starts Lumenvale, then the other students'"
start_launcher teacher
wait_for 90 "the teacher's hub answers" hub_answers || exit 1
for c in "${students[@]}"; do [ "$c" = "$late" ] || start_launcher "$c"; done
wait_for 60 "the teacher's node is on line" nodes_online teacher || exit 1
wait_for 120 "every student's node found the hub and is on line" nodes_online "${computers[@]}" || exit 1
wait_for 30 "the teacher's console was opened" opened teacher 'http://[0-9.]+:39100/' || true
for c in "${students[@]}"; do
  [ "$c" = "$late" ] || wait_for 30 "$c opened the hub's local page" opened "$c" "http://${hub//./\\.}/local\\.html" || true
done

echo "== a broadcast of the teacher's screen"
receivers=""
for c in "${students[@]}"; do receivers+="${receivers:+,}{\"node\": \"$(node_id "$c")\", \"display\": \"\", \"mode\": \"\"}"; done
body="{\"name\": \"第一節\", \"source\": \"$(node_id teacher)\", \"video\": \"\", \"audio\": \"\",
  \"settings\": {\"width\": 640, \"height\": 360, \"fps\": 15, \"bitrate\": 800000},
  \"receivers\": [$receivers], \"on\": true}"
# Changes are taken from the hub's own computer.
ip netns exec "$(ns teacher)" curl -sf -m 10 -X PUT -H 'Content-Type: application/json' --data-binary "$body" \
  http://127.0.0.1:39100/api/routes/r1 >"$work/route.out" || { fail "PUT /api/routes/r1: $(cat "$work/route.out")"; exit 1; }
wait_for 120 "the teacher's node pushes its screen to the hub" route_has sourceConnected || exit 1
wait_for 60 "every student's player is connected" route_has receivers || true
for c in "${students[@]}"; do
  wait_for 60 "$c's player is handed the broadcast" player_fragments "$c" 30 || true
done
# The viewer opens the link the teacher's console gives: the hub hands the
# route's viewer ticket to its own computer.
viewer_ticket=$(ip netns exec "$(ns teacher)" curl -sf -m 10 -X POST http://127.0.0.1:39100/api/routes/r1/ticket |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["ticket"])') || viewer_ticket=""
# Debian's Python, which has Selenium (scripts/deps).
if timeout 120 ip netns exec "$(ns viewer)" /usr/bin/python3 "$root/tests/classroom/viewer.py" "$hub" r1 640 360 \
  "$viewer_ticket" >"$work/viewer.out" 2>&1; then
  echo "ok: the viewer's browser plays the broadcast: $(tail -n 1 "$work/viewer.out")"
else
  fail "the viewer's browser does not play the broadcast: $(tail -n 3 "$work/viewer.out")"
fi

echo "== the teacher stops the broadcast"
ip netns exec "$(ns teacher)" curl -sf -m 10 -X DELETE http://127.0.0.1:39100/api/routes/r1 >/dev/null ||
  fail "DELETE /api/routes/r1"
for c in "${students[@]}"; do
  wait_for 30 "$c's player has ended" none_runs "$c" ffplay.exe || true
done
wait_for 30 "the teacher's capture has ended" none_runs teacher ffmpeg.exe || true

echo "== the teacher's computer stops Lumenvale and starts it again"
stop=0
on teacher timeout 120 wine "C:\\Program Files\\Lumenvale\\lumenvale-desktop.exe" -stop >"$work/teacher/stop.out" \
  2>"$work/teacher/stop.err" || stop=$?
[ "$stop" -eq 0 ] || fail "the teacher's stop command ended with status $stop: $(cat "$work/teacher/stop.err")"
wait_for 30 "the teacher's launcher has ended" launcher_ended teacher || true
wait_for 15 "the hub no longer answers" hub_silent || true
start_launcher teacher
wait_for 90 "the teacher's hub answers again" hub_answers || exit 1
wait_for 120 "every node is on line again" nodes_online "${computers[@]}" || true

echo "== the stop command on every computer"
stop_all() {
  local c=$1 status=0
  on "$c" timeout 120 wine "C:\\Program Files\\Lumenvale\\lumenvale-desktop.exe" -stop >"$work/$c/stop.out" \
    2>"$work/$c/stop.err" || status=$?
  [ "$status" -eq 0 ] || { echo "status $status: $(tr -d '\r' <"$work/$c/stop.err")"; return 1; }
  wait_for_quietly 30 nothing_runs "$c" || { echo "still running: $(helper "$c" processes)"; return 1; }
  local pid_files
  pid_files=$(find "$(data_dir "$c")" -maxdepth 1 -name '*.pid' -printf '%f ')
  [ -z "$pid_files" ] || { echo "PID files left: $pid_files"; return 1; }
}
each "nothing left running" stop_all
for c in "${computers[@]}"; do
  wait_for 30 "$c's launcher has ended" launcher_ended "$c" || true
done

echo "== the uninstall on every computer, one of them still running Lumenvale"
running=teacher
start_launcher "$running"
wait_for 60 "$running's node is on line again" nodes_online "$running" || true
uninstall() {
  local c=$1 status=0 data user_data left
  data=$(data_dir "$c")
  on "$c" timeout 300 wine msiexec /x "$(win "$work/lumenvale.msi")" /qn /l*v "$(win "$work/$c/uninstall.log")" \
    >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || { echo "msiexec /x ended with $status"; return 1; }
  nothing_runs "$c" || { echo "still running after the uninstall: $(helper "$c" processes)"; return 1; }
  # The only Lumenvale files left are the user's data.
  user_data=${data#"$(prefix "$c")/"}
  left=$(cd "$(prefix "$c")" && find drive_c -ipath '*lumenvale*' ! -path "$user_data" ! -path "$user_data/*" | head -n 5)
  [ -z "$left" ] || { echo "files left: $left"; return 1; }
  if [ ! -f "$data/node.json" ] || [ ! -f "$data/desktop.log" ]; then
    echo "the user's data is gone"
    return 1
  fi
  ! reg_value "$c" "$run_key" Lumenvale >/dev/null || { echo "the log-on entry is left"; return 1; }
  ! reg_value "$c" 'HKLM\Software\Lumenvale' Edition >/dev/null || { echo "the stored edition is left"; return 1; }
  [ ! -s "$work/$c/rules" ] || { echo "firewall rules left: $(tr '\n' , <"$work/$c/rules")"; return 1; }
}
each "only the user's data left after the uninstall" uninstall
wait_for 30 "$running's launcher has ended" launcher_ended "$running" || true

echo "== message boxes"
touch "$work/watch.stop"
for c in "${computers[@]}"; do
  wait "${watcher[$c]}" 2>/dev/null || true
  # A student's launcher tells its user whenever it has to look for the hub.
  if [ -s "$work/$c/boxes.txt" ] && grep -vF -e "Hub 與 Node 已停止。" -e "$searching" "$work/$c/boxes.txt" >/dev/null; then
    fail "unexpected message boxes on $c: $(cat "$work/$c/boxes.txt")"
  fi
done

[ "$failed" -eq 0 ] || exit 1
echo "PASSED in ${SECONDS}s"
