#!/usr/bin/env bash
# The client edition of the launcher end to end, in two network namespaces
# of the test's own joined by a veth pair: the real hub in one, the real
# launcher in the other. The launcher must find the hub by discovery alone
# (the addresses it would guess, .1 and .2 of its network, hold nothing),
# start its node registered with that hub and open the hub's "/local.html".
# Then the hub moves to another address under the same name: the launcher's
# watchdog must follow it by restarting itself into a replacement that
# takes over the control port and brings the node to the new hub. The stop
# command ends everything.
#   client_netns_test.sh <lumenvale-desktop> <lumenvale-hub> <lumenvale-node>
# Needs root and "ip netns"; skips otherwise. Nothing leaves the namespaces:
# the client's own loopback also holds its control port, so the test needs
# no lock on the fixed ports. Every wait is bounded.
set -euo pipefail
absolute() { realpath -m "$1"; }
desktop_exe=$(absolute "$1") hub_exe=$(absolute "$2") node_exe=$(absolute "$3")
# shellcheck source=tests/support/e2e.sh
. "$(dirname "$0")/../support/e2e.sh"
# A minute under the 600 s at which ctest ends the test, for the clean-up.
e2e_budget 540

for tool in ip curl python3; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is needed"; exit 0; }
done
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: network namespaces need root"; exit 0; }

tag=$$
ns_hub=lv-hub-$tag
ns_client=lv-client-$tag
net=10.231.0
first_addr=$net.10
moved_addr=$net.11
client_addr=$net.20
hub_name="Lumenvale 測試總機 $tag"
work=$(mktemp -d /tmp/lumenvale-netns.XXXXXX)
app=$work/app   # the launcher and the node, as installed on the client
data=$work/data
hub=""
launcher=""

if ! ip netns add "$ns_hub" 2>/dev/null; then
  rm -rf "$work"
  echo "SKIPPED: network namespaces cannot be made here"
  exit 0
fi

show_logs() {
  for log in "$data"/desktop.log "$data"/node.log "$work"/*.log "$work"/*.err; do
    [ -s "$log" ] || continue
    echo "---- $log (last lines)"
    tail -n 40 "$log"
  done
}

# Every process left in the test's namespaces is one the test started (or
# a child of one): each is ended by its id before the namespaces go.
end_namespace_processes() {
  local ns pid
  for ns in "$ns_client" "$ns_hub"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  done
}

cleanup() {
  local status=$?
  set +e  # every step of the clean-up is tried
  [ "$status" -ne 0 ] && show_logs
  end_namespace_processes
  local pid
  for pid in $hub $launcher; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns_client" 2>/dev/null || true
  ip netns del "$ns_hub" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

in_hub() { ip netns exec "$ns_hub" "$@"; }

# Runs its arguments as a child, adopts every orphan below it, and ends
# with the child's exit status once all of them have ended.
reaper='
import ctypes, os, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
child = os.fork()
if child == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
status = 1
while True:
    try:
        pid, raw = os.wait()
    except ChildProcessError:
        break
    if pid == child:
        status = os.waitstatus_to_exitcode(raw) & 0xFF
sys.exit(status)'

in_client() { ip netns exec "$ns_client" "$@"; }

echo "== two namespaces joined by a veth pair"
ip netns add "$ns_client"
ip link add "lvh$tag" type veth peer name "lvc$tag"
ip link set "lvh$tag" netns "$ns_hub"
ip link set "lvc$tag" netns "$ns_client"
in_hub ip link set lo up
in_hub ip addr add "$first_addr/24" dev "lvh$tag"
in_hub ip link set "lvh$tag" up
in_client ip link set lo up
in_client ip addr add "$client_addr/24" dev "lvc$tag"
in_client ip link set "lvc$tag" up

# The hub stands for another computer's: it runs from a folder of its own,
# since the stop command counts any program at the exact paths beside the
# launcher as one of its own still running.
mkdir -p "$app" "$data" "$work/bin" "$work/home" "$work/hub"
cp "$desktop_exe" "$node_exe" "$app/"
cp "$hub_exe" "$work/hub/"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >> '$work/opened-urls.txt'
EOF
chmod +x "$work/bin/xdg-open"
cd "$work"

# start_hub ADDRESS: the hub on all addresses of its namespace, answering
# discovery, telling nodes ADDRESS; the same name and state file each time.
start_hub() {
  ip netns exec "$ns_hub" "$work/hub/lumenvale-hub" -http :39100 -discovery :39101 -name "$hub_name" -addr "$1:39100" \
    -state "$work/hub-state.json" >>"$work/hub.log" 2>&1 &
  hub=$!
}

hub_answers() { in_hub curl -sf -m 2 http://127.0.0.1:39100/api/info >/dev/null; }

# The node of data/node.json is on line at the hub and came from the
# client's address.
node_online() {
  in_hub curl -sf -m 2 http://127.0.0.1:39100/api/state | python3 -c '
import json, sys
node_id = json.load(open(sys.argv[1], encoding="utf-8"))["id"]
nodes = json.load(sys.stdin)["nodes"]
sys.exit(0 if any(n["id"] == node_id and n["online"] for n in nodes) else 1)' "$data/node.json"
}

# node_hub ADDRESS: node.json names ADDRESS:39100 as the node's hub.
node_hub() {
  python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["hub"] != sys.argv[2])' \
    "$data/node.json" "$1:39100"
}

opened() { [ -f "$work/opened-urls.txt" ] && grep -qxF "$1" "$work/opened-urls.txt"; }

status_written() {
  python3 - "$data/desktop-status.json" "$first_addr:39100" "$hub_name" <<'EOF'
import json, sys
status = json.load(open(sys.argv[1], encoding="utf-8"))
expected = {"snapshot": "startup", "coordinator": False, "hub": sys.argv[2], "hubName": sys.argv[3],
            "console": "http://" + sys.argv[2] + "/", "hubOnlineAtLaunch": True, "nodeOnlineAtLaunch": True}
wrong = {k: status.get(k) for k, v in expected.items() if status.get(k) != v}
if wrong or "nodeError" in status:
    print("desktop-status.json:", status)
    sys.exit(1)
EOF
}

running() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
ended() { ! running "$1"; }
launcher_pid() { tr -d '\n' <"$data/desktop.pid" 2>/dev/null; }
replaced() { [ -n "$(launcher_pid)" ] && [ "$(launcher_pid)" != "$1" ] && kill -0 "$(launcher_pid)" 2>/dev/null; }
launcher_ended() { ! kill -0 "$launcher" 2>/dev/null; }
client_empty() { [ -z "$(ip netns pids "$ns_client")" ]; }

echo "== the hub at $first_addr, the client launcher at $client_addr"
start_hub "$first_addr"
wait_for 20 "the hub answers" hub_answers || exit 1
# The launcher runs under a reaper of its own ($launcher): its replacement
# outlives it, and an orphan is reaped by this machine's init only when
# that gets to it; until then the dead replacement would still count as
# running for the stop command.
ip netns exec "$ns_client" env PATH="$work/bin:$PATH" HOME="$work/home" python3 -c "$reaper" \
  "$app/lumenvale-desktop" -edition client -data-dir "$data" >"$work/launcher.log" 2>"$work/launcher.err" &
launcher=$!
wait_for 60 "the node is on line at the hub" node_online || exit 1
wait_for 30 "the launcher opened the hub's local page" opened "http://$first_addr:39100/local.html" || true
wait_for 30 "desktop-status.json records the hub found by discovery" status_written || status_written || true
first_pid=$(launcher_pid)
running "$first_pid" || fail "desktop.pid does not name a running launcher"

echo "== the hub moves to $moved_addr under the same name"
kill "$hub"
wait "$hub" 2>/dev/null || true
in_hub ip addr del "$first_addr/24" dev "lvh$tag"
in_hub ip addr add "$moved_addr/24" dev "lvh$tag"
start_hub "$moved_addr"
wait_for 20 "the moved hub answers" hub_answers || exit 1
# Three failed probes ten seconds apart, then a search.
wait_for 90 "a replacement launcher took over" replaced "$first_pid" || exit 1
wait_for 30 "the first launcher has ended" ended "$first_pid" || true
# The replacement joins the verified address once and opens no browser.
replacement_args=$(tr '\0' ' ' <"/proc/$(launcher_pid)/cmdline" 2>/dev/null || true)
case "$replacement_args" in
  *" -data-dir $data -no-browser -replace -rejoin $moved_addr:39100 ") echo "ok: the replacement's arguments" ;;
  *) fail "the replacement was started as: $replacement_args" ;;
esac
wait_for 60 "the node follows the hub to $moved_addr" node_hub "$moved_addr" || true
wait_for 60 "the node is on line at the moved hub" node_online || true
if python3 -c 'import json, sys; sys.exit("hub" not in json.load(open(sys.argv[1])))' "$data/desktop.json" 2>/dev/null; then
  fail "desktop.json saved a hub for a hub that was found, not chosen: $(cat "$data/desktop.json")"
fi
if [ "$(grep -c "/local.html" "$work/opened-urls.txt")" -ne 1 ]; then
  fail "the replacement opened the browser again: $(tr '\n' ' ' <"$work/opened-urls.txt")"
fi

echo "== the stop command ends everything"
stop=0
timeout 60 ip netns exec "$ns_client" "$app/lumenvale-desktop" -stop -data-dir "$data" >"$work/stop.log" \
  2>"$work/stop.err" || stop=$?
[ "$stop" -eq 0 ] || {
  fail "the stop command ended with status $stop: $(cat "$work/stop.err")"
  for pid in $(ip netns pids "$ns_client"); do ps -o pid,etime,args -p "$pid" | tail -n +2; done
}
wait_for 30 "no process is left in the client's namespace" client_empty || ip netns pids "$ns_client" || true
# The reaper ends when the last of its processes has, with the first
# launcher's status.
wait_for 15 "the launcher and its replacement have ended" launcher_ended || true
first_status=0
wait "$launcher" || first_status=$?
launcher=""
[ "$first_status" -eq 0 ] || fail "the first launcher ended with status $first_status"
pid_files=$(find "$data" -maxdepth 1 -name '*.pid' -printf '%f ')
[ -z "$pid_files" ] || fail "PID files left in the data folder: $pid_files"

# Here the launcher's message boxes go to standard error.
if grep -h "Lumenvale 無法啟動" "$work/launcher.err" "$work/stop.err"; then fail "the launcher reported a failure (above)"; fi

[ "$failed" -eq 0 ] || exit 1
echo "PASSED"
