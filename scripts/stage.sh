#!/usr/bin/env bash
# Runs one stage of `make test` and prints how long it took, so that a slow
# stage shows in the output.
#
#   scripts/stage.sh "plain build" cmake --build --preset default
set -uo pipefail
name="$1"
shift
start=$(date +%s)
echo "== $name"
"$@"
status=$?
elapsed=$(( $(date +%s) - start ))
if [ "$status" -eq 0 ]; then
  echo "== $name: $(( elapsed / 60 )) min $(( elapsed % 60 )) s"
else
  echo "== $name: failed after $(( elapsed / 60 )) min $(( elapsed % 60 )) s"
fi
exit "$status"
