#!/usr/bin/env bash
# Checks that no folder of core/src or app includes a header of a folder above
# it. The layers, lowest first; folders on one line are side by side and do
# not include each other. Every folder of app/ counts as the top layer.
#
#   scripts/check-layers.sh        exits non-zero and names each upward include
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(
  "base"
  "json"
  "system"
  "runtime"
  "logging"
  "records http opaque ipc media"
  "trust journal"
  "identity pipe"
  "signal transport capture audio"
  "host files"
  "input"
  "app"
)

declare -A level
for i in "${!layers[@]}"; do
  for folder in ${layers[$i]}; do level[$folder]=$i; done
done

# The layer folder of a file or an included header: its first folder below
# core/src, or "app" for anything in app/.
folder_of() {
  local path=$1
  case "$path" in
    core/src/*/*) path=${path#core/src/}; echo "${path%%/*}" ;;
    app/*) echo app ;;
    *) echo "?" ;;
  esac
}

status=0
while IFS= read -r file; do
  from=$(folder_of "$file")
  if [ -z "${level[$from]+x}" ]; then
    echo "$file: folder \"$from\" is in no layer" >&2
    status=1
    continue
  fi
  while IFS= read -r header; do
    if [ -f "core/src/$header" ]; then
      to=$(folder_of "core/src/$header")
    elif [ -f "app/$header" ]; then
      to=app
    else
      continue  # a header of the same folder named without its path, or a test's
    fi
    [ "$to" = "$from" ] && continue
    if [ -z "${level[$to]+x}" ] || [ "${level[$to]}" -ge "${level[$from]}" ]; then
      echo "$file includes \"$header\": $from may not depend on $to" >&2
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find core/src app -name '*.hpp' -o -name '*.cpp' | sort)
exit "$status"
