#!/usr/bin/env bash
# Instructions the agent spends per search and per entry, in steady state,
# counted by valgrind's callgrind: a figure that does not move with the
# other work on the machine, for comparing two builds of the agent when
# wall-clock runs are too noisy to show a change of a few per cent.
#
#   bench/instructions.sh [--build-dir DIR] [--work DIR] [--searches N]
#                         [--keep DIR] [PINDAR...]
#
# Uses the users, prefixes and directory that the last bench/run.sh left in
# BUILD/bench-run (run that first), or in the folder --work names (a copy
# of one, which the next run.sh does not empty).  --keep DIR keeps each
# binary's callgrind files there (cg.N.PID, N counting the binaries), for
# callgrind_annotate.  For each agent binary given (default
# BUILD/agent/pindar): starts it under callgrind with counting off, waits
# for its index files, runs one pass over the 300 prefixes on one
# connection to fill its caches, then counts N searches (default 300) and
# prints searches, entries and instructions per search and per entry, and
# the shared object cache's hits and misses since the agent started.
# Slow: about a minute per binary.  Only 127.0.0.1 is contacted.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
searches=300
binaries=()
work=""
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift ;;
    --searches) searches=$2; shift ;;
    --work) work=$(realpath -m "$2"); shift ;;
    --keep) keep=$(realpath -m "$2"); shift ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) binaries+=("$(realpath -m "$1")") ;;
  esac
  shift
done
[ ${#binaries[@]} -gt 0 ] || binaries=("$build/agent/pindar")

[ -n "$work" ] || work="$build/bench-run"
ldapload="$build/bench/ldapload"
for f in "$work/users.dir" "$work/prefixes.txt" "$work/agent/directory.db" "$ldapload"; do
  [ -e "$f" ] || { echo "instructions.sh: missing $f (run bench/run.sh first)" >&2; exit 1; }
done
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null ||
  { echo "instructions.sh: valgrind is not installed" >&2; exit 1; }
port=$(awk '/^Velmora:Port:/ { print $2; exit }' "$work/users.dir")
out=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true; rm -rf "$out"' EXIT

load() {  # searches
  "$ldapload" --port "$port" --base "" --connections 1 --duration 900 --warmup 0 \
    --max-searches "$1" --sizelimit 256 --prefixes "$work/prefixes.txt" | grep '^RESULT'
}
value() { grep -o " $1=[0-9]*" <<<"$2" | cut -d= -f2; }

[ -z "$keep" ] || mkdir -p "$keep"
round=0
for bin in "${binaries[@]}"; do
  round=$((round + 1))
  rm -f "$out"/cg.*
  VELMORA_LOG_STDERR=1 VELMORA_DIRECTORY="$work/agent/directory.db" valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$out/cg.%p" "$bin" >"$out/agent.log" 2>&1 &
  pid=$!
  ready=0
  for _ in $(seq 1 600); do
    if ldapsearch -x -LLL -o nettimeout=5 -l 5 -z 1 -H "ldap://127.0.0.1:$port" -b "" \
         "(cn=zzzz*)" mail >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.5
  done
  [ "$ready" -eq 1 ] || { echo "instructions.sh: $bin did not answer" >&2; exit 1; }
  # The first rebuild swaps its index files in, which numbers every entry
  # anew: the counted searches must not straddle it (under callgrind it
  # takes far longer than it does natively).
  for _ in $(seq 1 1200); do
    grep -q 'Rebuild: ' "$out/agent.log" && break
    sleep 0.5
  done
  sleep 1
  load 300 >/dev/null
  callgrind_control -i on "$pid" >/dev/null 2>&1
  result=$(load "$searches")
  callgrind_control -i off "$pid" >/dev/null 2>&1
  kill -TERM "$pid"; wait "$pid" || true; pid=""
  total=0
  for f in "$out"/cg.*; do
    # awk reads to the end: stopping early would end callgrind_annotate with SIGPIPE.
    n=$(callgrind_annotate "$f" 2>/dev/null | awk '/PROGRAM TOTALS/ && !n { gsub(",", "", $1); n = $1 } END { print n + 0 }')
    total=$((total + ${n:-0}))
  done
  if [ -n "$keep" ]; then
    for f in "$out"/cg.*; do cp "$f" "$keep/cg.$round.${f##*.}"; done
  fi
  s=$(value searches "$result"); e=$(value entries "$result"); errors=$(value errors "$result")
  echo "$bin: searches=$s entries=$e errors=$errors instructions=$total" \
       "per_search=$((total / s)) per_entry=$((total / e))"
  # The agent's shutdown lines: the shared object cache's and the kept
  # entries' use since start.
  grep -o 'object cache .*' "$out/agent.log" | tail -1 | sed 's/^/  /' || true
  grep -o 'entry cache .*' "$out/agent.log" | tail -1 | sed 's/^/  /' || true
done
