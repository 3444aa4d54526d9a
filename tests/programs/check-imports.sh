#!/usr/bin/env bash
# Fails when an executable imports a DLL that a clean Windows does not have.
set -euo pipefail
system_dlls=(kernel32 user32 gdi32 advapi32 shell32 ole32 oleaut32 ws2_32 iphlpapi bcrypt msvcrt ntdll
  comctl32 comdlg32 shlwapi version winmm dwmapi uxtheme crypt32 secur32 userenv mfplat mmdevapi avrt)
status=0
for exe in "$@"; do
  imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
  echo "$(basename "$exe"): ${imports//$'\n'/ }"
  for dll in $imports; do
    name=${dll%.*}
    name=${name,,}
    if [[ " ${system_dlls[*]} " != *" $name "* ]]; then
      echo "  $dll is not part of Windows"
      status=1
    fi
  done
done
exit $status
