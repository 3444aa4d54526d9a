#!/usr/bin/env bash
# The Windows installer, built and used as a school's administrator would:
# two packages (an older and a newer version) from scripts/package, their
# tables read with msiinfo, then in a private copy of the Wine prefix: a
# wrong EDITION refused, a silent controller install, the firewall rules
# made through a recording netsh, an upgrade that keeps the edition and the
# user's settings, the older package refused over the newer, an uninstall
# that cannot stop a running node and so changes nothing, an uninstall that
# leaves no program, autostart entry or rule behind, and a client install
# when no EDITION is given.
#   package_test.sh <repository> <lumenvale-desktop.exe> <lumenvale-node.exe>
#                   <lumenvale-hub.exe> <the stand-in netsh.exe>
set -euo pipefail
root=$(realpath "$1")
desktop_exe=$(realpath "$2")
node_exe=$(realpath "$3")
hub_exe=$(realpath "$4")
fake_netsh=$(realpath "$5")

for tool in wixl msibuild msiinfo; do
  command -v "$tool" >/dev/null || {
    echo "SKIPPED: $tool is needed to build the installer (Debian packages wixl and msitools; scripts/deps installs them)"
    exit 0
  }
done
for tool in wine wineserver winepath; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is needed (scripts/deps installs it)"; exit 0; }
done
template=${WINEPREFIX:-$root/build/wineprefix}
[ -f "$template/system.reg" ] || {
  echo "SKIPPED: no Wine prefix at $template (scripts/wine-env's lv_wine_setup makes it)"
  exit 0
}

work=$(mktemp -d)
prefix=$work/prefix
node_pid=''
cleanup() {
  [ -z "$node_pid" ] || kill "$node_pid" 2>/dev/null || true
  WINEPREFIX=$prefix timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- The packages -----------------------------------------------------------

mkdir "$work/bin" "$work/ffmpeg"
ln -s "$desktop_exe" "$work/bin/lumenvale-desktop.exe"
ln -s "$node_exe" "$work/bin/lumenvale-node.exe"
ln -s "$hub_exe" "$work/bin/lumenvale-hub.exe"
echo "stand-in ffmpeg" >"$work/ffmpeg/ffmpeg.exe"
echo "stand-in ffplay" >"$work/ffmpeg/ffplay.exe"
older=1.0.9
newer=1.1.0
mkdir -p "$prefix"
"$root/scripts/package" --bin "$work/bin" --version "$older" --out "$work/older.msi"
"$root/scripts/package" --bin "$work/bin" --version "$newer" --out "$work/newer.msi"
"$root/scripts/package" --bin "$work/bin" --version "$newer" --out "$work/with-ffmpeg.msi" --ffmpeg "$work/ffmpeg"
if "$root/scripts/package" --bin "$work/bin" --version 1.0 --out "$work/bad.msi" 2>"$work/bad-version.err"; then
  fail "scripts/package took the version 1.0"
fi
grep -q 'version "1.0" is not X.Y.Z' "$work/bad-version.err" || fail "bad version: $(cat "$work/bad-version.err")"

# One table as tab-separated rows, without msiinfo's three header lines.
table() {
  msiinfo export "$1" "$2" | tail -n +4 | tr -d '\r'
}

expect_row() {
  local package=$1 name=$2 row=$3
  table "$package" "$name" | grep -qxF "$row" || {
    table "$package" "$name" >&2
    fail "$name of $(basename "$package") has no row: $row"
  }
}

tab=$'\t'
echo "== tables"
# Every program lies in the one installation folder, where the launcher
# looks for its companions and FFmpeg.
in_install_dir() {
  local package=$1 file=$2 component
  component=$(table "$package" File | awk -F'\t' -v name="$file" '$3 == name { print $2 }')
  [ -n "$component" ] || fail "no $file in the File table of $(basename "$package")"
  table "$package" Component | awk -F'\t' -v c="$component" '$1 == c { print $3 }' | grep -qx INSTALLDIR ||
    fail "$file is not installed into INSTALLDIR"
}
for file in lumenvale-desktop.exe lumenvale-node.exe lumenvale-hub.exe; do
  in_install_dir "$work/older.msi" "$file"
done
expect_row "$work/older.msi" Directory "INSTALLDIR${tab}ProgramFiles64Folder${tab}Lumenvale"
[ "$(table "$work/older.msi" File | wc -l)" -eq 3 ] || fail "the package without FFmpeg holds other files"
for file in lumenvale-desktop.exe ffmpeg.exe ffplay.exe; do
  in_install_dir "$work/with-ffmpeg.msi" "$file"
done
# shellcheck disable=SC2016  # [INSTALLDIR] and [EDITION] are the installer's own
table "$work/older.msi" Registry | cut -f2- | grep -qxF "2${tab}Software\\Microsoft\\Windows\\CurrentVersion\\Run${tab}\
Lumenvale${tab}\"[INSTALLDIR]lumenvale-desktop.exe\" -edition [EDITION]${tab}Autostart" ||
  fail "no autostart entry: $(table "$work/older.msi" Registry)"
# Deferred (1024), as the system account (2048), from the installed launcher
# (18); the removal of the rules goes on after a failure (64).
expect_row "$work/older.msi" CustomAction "FirewallInstall${tab}3090${tab}LumenvaleDesktopExe${tab}-firewall-install${tab}"
expect_row "$work/older.msi" CustomAction "StopLumenvale${tab}3090${tab}LumenvaleDesktopExe${tab}-stop${tab}"
expect_row "$work/older.msi" CustomAction "FirewallRemove${tab}3154${tab}LumenvaleDesktopExe${tab}-firewall-remove${tab}"
# EDITION: a command-line value, else the remembered one, else "client".
table "$work/older.msi" Property | awk -F'\t' '{ print $1 }' | grep -qx EDITION &&
  fail "EDITION has a fixed value in the Property table: a command-line value could not be told from it"
expect_row "$work/older.msi" CustomAction "EditionFromSaved${tab}2099${tab}EDITION${tab}[SAVED_EDITION]${tab}"
expect_row "$work/older.msi" CustomAction "EditionDefault${tab}2099${tab}EDITION${tab}client${tab}"
expect_row "$work/older.msi" RegLocator "SavedEdition${tab}2${tab}Software\\Lumenvale${tab}Edition${tab}18"
table "$work/older.msi" LaunchCondition | grep -qF "EDITION = \"controller\" OR EDITION = \"client\"${tab}" ||
  fail "no launch condition on EDITION"
table "$work/older.msi" Property | grep -q "^SecureCustomProperties${tab}.*EDITION" || fail "EDITION is not secure"

# The order: the edition is settled before the launch conditions; stop and
# rule removal come before the files go, the rules after the files came.
sequence() {
  table "$work/older.msi" InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $3 }'
}
condition() {
  table "$work/older.msi" InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $2 }'
}
(($(sequence AppSearch) < $(sequence EditionFromSaved) && $(sequence EditionFromSaved) < $(sequence EditionDefault) &&
  $(sequence EditionDefault) < $(sequence LaunchConditions))) || fail "the edition is not settled before LaunchConditions"
(($(sequence InstallInitialize) < $(sequence StopLumenvale) && $(sequence StopLumenvale) < $(sequence FirewallRemove) &&
  $(sequence FirewallRemove) < $(sequence RemoveFiles))) || fail "stop and rule removal are not before RemoveFiles"
(($(sequence InstallFiles) < $(sequence FirewallInstall) && $(sequence FirewallInstall) < $(sequence InstallFinalize))) ||
  fail "the firewall step is not between InstallFiles and InstallFinalize"
[ "$(condition StopLumenvale)" = 'REMOVE ~= "ALL"' ] || fail "StopLumenvale runs when: $(condition StopLumenvale)"
[ "$(condition FirewallRemove)" = 'REMOVE ~= "ALL" AND NOT UPGRADINGPRODUCTCODE' ] ||
  fail "FirewallRemove runs when: $(condition FirewallRemove)"
[ "$(condition FirewallInstall)" = 'NOT REMOVE ~= "ALL"' ] || fail "FirewallInstall runs when: $(condition FirewallInstall)"
# Older versions and a rebuild of the same one are replaced; newer ones are
# only detected, and refused.
upgrade=$(table "$work/newer.msi" Upgrade)
grep -qP "^\{[0-9A-F-]+\}\t\t$newer\t\t513\t\tWIX_UPGRADE_DETECTED$" <<<"$upgrade" || fail "upgrade rows: $upgrade"
grep -qP "^\{[0-9A-F-]+\}\t$newer\t\t\t2\t\tWIX_DOWNGRADE_DETECTED$" <<<"$upgrade" || fail "upgrade rows: $upgrade"
table "$work/newer.msi" LaunchCondition | grep -q "^NOT WIX_DOWNGRADE_DETECTED${tab}" || fail "no downgrade refusal"

# --- Under Wine ----------------------------------------------------------------

echo "== private Wine prefix"
rm -rf "$prefix"
cp -a "$template" "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all
# Wine's own netsh does nothing; the stand-in keeps the rules in a file and
# records each call. The launcher finds netsh.exe on the search path, whose
# first folder is system32; Wine's builtin would win without the override.
cp "$fake_netsh" "$prefix/drive_c/windows/system32/netsh.exe"
export WINEDLLOVERRIDES="mscoree,mshtml=;netsh.exe=n"
mkdir "$work/records"
export LV_FAKE_TOOL_LOG LV_FAKE_TOOL_STATE
LV_FAKE_TOOL_LOG=$(winepath -w "$work/records/netsh.log")
LV_FAKE_TOOL_STATE=$(winepath -w "$work/records/rules")
: >"$work/records/netsh.log"
mkdir "$prefix/drive_c/packages"
cp "$work/older.msi" "$work/newer.msi" "$prefix/drive_c/packages/"
program_dir="$prefix/drive_c/Program Files/Lumenvale"

# msiexec's exit status reaches the shell cut to 8 bits (1603 gives 67).
msiexec_run() {
  local name=$1 status=0
  shift
  timeout 180 wine msiexec "$@" /qn /l*v "C:\\packages\\$name.log" >/dev/null 2>&1 || status=$?
  ((status != 124)) || fail "msiexec $* did not end within 3 minutes"
  [ -f "$prefix/drive_c/packages/$name.log" ] || fail "msiexec $* wrote no log"
  tr -d '\r' <"$prefix/drive_c/packages/$name.log" >"$work/$name.log"
  return "$status"
}

reg_value() {
  timeout 60 wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n { sub(/^[ ]*[^ ]+[ ]+REG_SZ[ ]+/, ""); print }'
}
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'

# The versions of Lumenvale that Windows lists as installed.
installed_versions() {
  timeout 60 wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    awk 'function flush() { if (name == "Lumenvale") print version; name = version = "" }
         /^HKEY_/ { flush() }
         $1 == "DisplayName" { name = $3 }
         $1 == "DisplayVersion" { version = $3 }
         END { flush() }'
}

rules() {
  sort "$work/records/rules" 2>/dev/null || true
}
all_rules=$(printf '%s\n' "Lumenvale Bonjour mDNS UDP" "Lumenvale Control TCP" "Lumenvale Discovery UDP" "Lumenvale Media TCP")

echo "== a wrong EDITION is refused"
status=0
msiexec_run bad-edition /i 'C:\packages\older.msi' EDITION=teacher || status=$?
((status == 1603 % 256)) || fail "EDITION=teacher: msiexec ended with $status, not 1603"
grep -q "LaunchConditions. Return value 0" "$work/bad-edition.log" || fail "EDITION=teacher did not stop at the launch conditions"
[ ! -e "$program_dir" ] || fail "EDITION=teacher installed files"
[ -z "$(reg_value "$run_key" Lumenvale)" ] || fail "EDITION=teacher wrote the autostart entry"
[ ! -s "$work/records/netsh.log" ] || fail "EDITION=teacher ran netsh"

echo "== silent controller install"
msiexec_run install /i 'C:\packages\older.msi' EDITION=controller || fail "controller install ended with $?"
for file in lumenvale-desktop.exe lumenvale-node.exe lumenvale-hub.exe; do
  cmp -s "$work/bin/$file" "$program_dir/$file" || fail "$file is not in C:\\Program Files\\Lumenvale"
done
expected_run='"C:\Program Files\Lumenvale\lumenvale-desktop.exe" -edition controller'
[ "$(reg_value "$run_key" Lumenvale)" = "$expected_run" ] || fail "autostart entry: $(reg_value "$run_key" Lumenvale)"
[ "$(reg_value 'HKLM\Software\Lumenvale' Edition)" = controller ] || fail "stored edition: $(reg_value 'HKLM\Software\Lumenvale' Edition)"
[ "$(installed_versions)" = "$older" ] || fail "installed versions: $(installed_versions)"
[ "$(rules)" = "$all_rules" ] || fail "rules after the install: $(rules)"
added=$(grep -cF $'\x1fadd\x1frule\x1f' "$work/records/netsh.log" || true)
for_hub=$(grep -cF $'\x1fprogram=C:\\Program Files\\Lumenvale\\lumenvale-hub.exe' "$work/records/netsh.log" || true)
((added == 4 && for_hub == 4)) || fail "the rules were not made for the installed hub: $(tr '\037' ' ' <"$work/records/netsh.log")"

echo "== upgrade without EDITION keeps the edition and the settings"
appdata=$(timeout 60 wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')
data_dir="$(winepath -u "$appdata")/Lumenvale"
mkdir -p "$data_dir"
printf '{\n  "hub": "10.0.0.5:39100"\n}' >"$data_dir/desktop.json"
cp "$data_dir/desktop.json" "$work/desktop.json"
msiexec_run upgrade /i 'C:\packages\newer.msi' || fail "upgrade ended with $?"
[ "$(installed_versions)" = "$newer" ] || fail "installed versions after the upgrade: $(installed_versions)"
[ "$(reg_value "$run_key" Lumenvale)" = "$expected_run" ] || fail "autostart entry: $(reg_value "$run_key" Lumenvale)"
[ "$(reg_value 'HKLM\Software\Lumenvale' Edition)" = controller ] || fail "stored edition: $(reg_value 'HKLM\Software\Lumenvale' Edition)"
cmp -s "$work/desktop.json" "$data_dir/desktop.json" || fail "the upgrade changed the user's desktop.json"
[ -f "$program_dir/lumenvale-desktop.exe" ] || fail "the upgrade left no launcher"
# (Wine removes the old version without UPGRADINGPRODUCTCODE, so its rules
# go and the new version makes them again; Windows keeps them.)
[ "$(rules)" = "$all_rules" ] || fail "rules after the upgrade: $(rules)"

echo "== the older package is refused over the newer"
status=0
msiexec_run downgrade /i 'C:\packages\older.msi' || status=$?
((status == 1603 % 256)) || fail "the older package: msiexec ended with $status, not 1603"
grep -q "^Property(S): WIX_DOWNGRADE_DETECTED = {" "$work/downgrade.log" || fail "the newer version was not detected"
[ "$(installed_versions)" = "$newer" ] || fail "installed versions after the refusal: $(installed_versions)"

echo "== an uninstall that cannot stop Lumenvale changes nothing"
# A node from the installation folder that no launcher manages: the stop
# cannot end it and waits out its 15 seconds; the uninstall then fails.
# The node tries a hub on loopback only.
wine "C:\\Program Files\\Lumenvale\\lumenvale-node.exe" -config 'C:\packages\node.json' -hub 127.0.0.1:9 \
  >"$work/node.out" 2>&1 &
node_pid=$!
for _ in $(seq 100); do
  [ -f "$prefix/drive_c/packages/node.json" ] && break
  kill -0 "$node_pid" 2>/dev/null || fail "the node ended: $(cat "$work/node.out")"
  sleep 0.1
done
[ -f "$prefix/drive_c/packages/node.json" ] || fail "the node did not start within 10 s"
status=0
msiexec_run blocked-uninstall /x 'C:\packages\newer.msi' || status=$?
# (Wine's msiexec /x reports the failure as 1627 rather than 1603.)
((status != 0)) || fail "the uninstall beside a running node succeeded"
grep -q "StopLumenvale" "$work/blocked-uninstall.log" || fail "the failed uninstall did not try the stop"
[ -f "$program_dir/lumenvale-desktop.exe" ] || fail "the failed uninstall removed the launcher"
[ "$(reg_value "$run_key" Lumenvale)" = "$expected_run" ] || fail "the failed uninstall changed the autostart entry"
[ "$(rules)" = "$all_rules" ] || fail "the failed uninstall changed the rules: $(rules)"
timeout 60 wine taskkill /F /IM lumenvale-node.exe >/dev/null 2>&1 || fail "taskkill could not end the node"
timeout 30 tail --pid="$node_pid" -f /dev/null || fail "the node did not end"

echo "== uninstall"
: >"$work/records/netsh.log"
rm -f "$data_dir/desktop.log"
msiexec_run uninstall /x 'C:\packages\newer.msi' || fail "uninstall ended with $?"
[ -z "$(find "$prefix/drive_c/Program Files" -iname 'lumenvale*' -print -quit)" ] || fail "files left: $(ls "$program_dir")"
[ -z "$(reg_value "$run_key" Lumenvale)" ] || fail "the autostart entry is left"
[ -z "$(reg_value 'HKLM\Software\Lumenvale' Edition)" ] || fail "the stored edition is left"
[ -z "$(installed_versions)" ] || fail "still registered: $(installed_versions)"
[ -z "$(rules)" ] || fail "rules left: $(rules)"
grep -qF $'netsh\x1fadvfirewall\x1ffirewall\x1fdelete\x1frule\x1fname=Lumenvale Control TCP' "$work/records/netsh.log" ||
  fail "the uninstall deleted no rule"
cmp -s "$work/desktop.json" "$data_dir/desktop.json" || fail "the uninstall changed the user's desktop.json"
# The stop command ran, and found nothing left running. (Wine runs the
# system account's actions as the same user, so its log lands here.)
grep -q "Hub 與 Node 已停止" "$data_dir/desktop.log" || fail "the uninstall did not stop Lumenvale"

echo "== a later install without EDITION is a client"
msiexec_run client-install /i 'C:\packages\newer.msi' || fail "client install ended with $?"
[ "$(reg_value "$run_key" Lumenvale)" = '"C:\Program Files\Lumenvale\lumenvale-desktop.exe" -edition client' ] ||
  fail "autostart entry: $(reg_value "$run_key" Lumenvale)"
[ "$(reg_value 'HKLM\Software\Lumenvale' Edition)" = client ] || fail "stored edition: $(reg_value 'HKLM\Software\Lumenvale' Edition)"

echo "package: all checks passed"
