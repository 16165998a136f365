#!/usr/bin/env bash
# Builds pindar and runs it in the foreground on the bundled sample
# directory, listening on 127.0.0.1:10389.  Ctrl-C (or SIGTERM) stops it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" "$top/build" -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF

demo="$top/build/demo"
mkdir -p "$demo"
rm -f "$demo/directory.db" "$demo/directory.db-wal" "$demo/directory.db-shm"
export VELMORA_DIRECTORY="$demo/directory.db"
export VELMORA_LOG_STDERR=1
"$top/build/tools/dirtool" import "$top/sample/directory.ldif"

cat <<TXT

pindar is starting on port 10389 with the sample directory ($VELMORA_DIRECTORY).
Try, from another terminal:

  ldapsearch -x -H ldap://127.0.0.1:10389 -b "" "(cn=smi*)"
  ldapsearch -x -H ldap://127.0.0.1:10389 -D jsmith -w Velmora-Demo-1 -b "" "(cn=smi*)"

Stop it with Ctrl-C.
TXT
# SIGINT from the terminal is turned into the SIGTERM the agent stops on.
"$top/build/agent/pindar" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM
wait $pid || true
wait $pid 2>/dev/null || true
