#!/usr/bin/env bash
# Fails when a Windows executable imports anything outside the Windows 7
# allow-list (scripts/windows7-imports.txt): Wine exports every function, so
# running the tests there would never show a call Windows 7 lacks. Functions
# of Windows 8 and later are reached through GetProcAddress, never imported.
#
#   scripts/check-imports.sh program.exe...
#
# A new import is added to the list only after checking that Windows 7 SP1
# has it (its documentation's "minimum supported client").
set -euo pipefail

allow="$(dirname "$0")/windows7-imports.txt"
objdump="${OBJDUMP:-x86_64-w64-mingw32-objdump}"

imports_of() {
  # "DLL!Function" for each import; DLL names in lower case, as the loader
  # compares them.
  "$objdump" -p "$1" | awk '
    /^\tDLL Name: / { dll = tolower($3); next }
    /^\t[0-9a-f]+\t *[0-9]+  / && dll != "" { print dll "!" $NF }'
}

status=0
for exe in "$@"; do
  found="$(imports_of "$exe" | sort -u)"
  if [ -z "$found" ]; then
    echo "check-imports: no imports read from $exe" >&2
    status=1
    continue
  fi
  unknown="$(comm -23 <(printf '%s\n' "$found") <(grep -v '^#' "$allow" | sed '/^$/d' | sort -u))"
  if [ -n "$unknown" ]; then
    echo "check-imports: $exe imports what is not on the Windows 7 list:" >&2
    printf '  %s\n' $unknown >&2
    status=1
  else
    echo "check-imports: $(basename "$exe"): $(printf '%s\n' "$found" | wc -l) imports, all on the Windows 7 list"
  fi
done
exit $status
