#!/usr/bin/env bash
# Fails when an executable imports a DLL that a clean Windows does not have.
set -euo pipefail
system_dlls=' kernel32.dll user32.dll gdi32.dll advapi32.dll shell32.dll ole32.dll oleaut32.dll ws2_32.dll
  iphlpapi.dll bcrypt.dll msvcrt.dll ntdll.dll comctl32.dll comdlg32.dll shlwapi.dll uuid.dll version.dll
  winmm.dll dwmapi.dll uxtheme.dll crypt32.dll secur32.dll userenv.dll mfplat.dll mmdevapi.dll avrt.dll
  api-ms-win-crt-runtime-l1-1-0.dll '
status=0
for exe in "$@"; do
  while read -r dll; do
    lower=$(printf '%s' "$dll" | tr 'A-Z' 'a-z')
    if [[ "$system_dlls" != *" $lower "* ]]; then
      echo "$exe imports $dll, which is not part of Windows"
      status=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
  echo "$exe: $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')"
done
exit $status
