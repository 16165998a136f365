#!/usr/bin/env bash
# The directory on SQLite and on PostgreSQL, side by side, on the same
# users and the same machine: the index rebuild, the agent's search rate and
# the audit scan.
#
#   bench/pg_compare.sh [--build-dir DIR] [--users N] [--duration S]
#                       [--connections N] [--rounds N] [--only rebuild|audit|search]
#                       [--no-build]
#
# Steps: builds the benchmarks, pindar, dirtool, gendata and ldapload
# (Release); starts a private PostgreSQL cluster (scripts/pg_cluster.sh,
# stopped again on exit); runs agent_rebuild_bench (one rebuild cycle of N
# users with the agent's reader threads, without the LDIF export) and
# audit_scan_bench (one whole audit of N users) on each engine; imports
# the same gendata users into a SQLite file and into the cluster, starts
# pindar on each in turn (pinned to two CPUs, the client on the others)
# and measures entries per second with ldapload, the two engines taking
# turns for --rounds rounds (2; the mean is shown); prints a table with
# the three figures for each engine and their ratios.
# Defaults: 100,000 users, 20 s of load at 16 connections.  Takes about ten
# minutes at 100,000 users (most of it generating and importing); --only
# measures one of the three figures (the others show as n/a).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
users=100000
duration=20
warmup=3
connections=16
rounds=2
do_build=1
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift ;;
    --users) users=$2; shift ;;
    --duration) duration=$2; shift ;;
    --connections) connections=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --only) only=$2; shift ;;
    --no-build) do_build=0 ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "pg_compare.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

log() { printf '== %s\n' "$*"; }
die() { printf 'pg_compare.sh: %s\n' "$*" >&2; exit 1; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

"$top/scripts/deps.sh" ldap-utils procps iproute2 >/dev/null
# At most six compiler jobs: the machines this runs on are often shared.
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
if [ "$do_build" -eq 1 ]; then
  log "building in $build"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j "$jobs" --target pindar dirtool gendata ldapload agent_rebuild_bench \
    audit_scan_bench >"$build/pg-compare-build.log" 2>&1 ||
    { tail -30 "$build/pg-compare-build.log"; die "build failed (see $build/pg-compare-build.log)"; }
fi
for p in agent/pindar tools/dirtool bench/gendata bench/ldapload bench/agent_rebuild_bench \
         bench/audit_scan_bench; do
  [ -x "$build/$p" ] || die "missing $build/$p"
done

work="$build/pg-compare"
rm -rf "$work"
mkdir -p "$work/sqlite" "$work/postgres"
cluster="/tmp/velmora-pgc-$$"
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ]; then kill -TERM "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  "$top/scripts/pg_cluster.sh" stop "$cluster" >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log "starting a private PostgreSQL cluster in $cluster"
"$top/scripts/pg_cluster.sh" start "$cluster"
conninfo=$("$top/scripts/pg_cluster.sh" conninfo "$cluster")

ncpu=$(nproc)
server_cpus="0,1"
client_cmd=()
[ "$ncpu" -ge 4 ] && client_cmd=(taskset -c "2-$((ncpu - 1))")
[ "$ncpu" -ge 2 ] || server_cpus="0"

declare -A rebuild_ms audit_s eps eps_rounds import_s
target_of() {  # engine -> directory target for pindar and dirtool
  if [ "$1" = sqlite ]; then echo "$work/sqlite/directory.db"; else echo "$conninfo options='-csearch_path=load'"; fi
}
bench_env() {  # engine -> the benchmark programs' environment
  if [ "$1" = postgres ]; then echo "VELMORA_BENCH_POSTGRES=$conninfo"; else echo "VELMORA_BENCH_POSTGRES="; fi
}

wanted() { [ -z "$only" ] || [ "$only" = "$1" ]; }

for engine in sqlite postgres; do
  wanted rebuild || continue
  log "$engine: rebuild benchmark ($users users)"
  env "$(bench_env $engine)" "$build/bench/agent_rebuild_bench" \
    --benchmark_filter="BM_RebuildCycle/users:$users/ldif:0/readers:1" >"$work/$engine/rebuild.txt" 2>&1 ||
    { tail -5 "$work/$engine/rebuild.txt"; die "$engine rebuild benchmark failed"; }
  rebuild_ms[$engine]=$(awk '/^BM_RebuildCycle/ { print $2; exit }' "$work/$engine/rebuild.txt")
done
for engine in sqlite postgres; do
  wanted audit || continue
  log "$engine: audit scan benchmark ($users users)"
  env "$(bench_env $engine)" QRTAUDIT_BENCH_USERS="$users" "$build/bench/audit_scan_bench" \
    --benchmark_filter='BM_AuditScan/2147485695/' >"$work/$engine/audit.txt" 2>&1 ||
    { tail -5 "$work/$engine/audit.txt"; die "$engine audit benchmark failed"; }
  audit_s[$engine]=$(awk '/^BM_AuditScan/ { print $2; exit }' "$work/$engine/audit.txt")
done

port=$((20000 + RANDOM % 10000))
wanted search && {
log "generating $users users for the search load"
"$build/bench/gendata" --users "$users" --port "$port" --store "$work/store" --dirtool "$work/users.dir" \
  --ldif "$work/users.ldif" --prefixes "$work/prefixes.txt" >/dev/null
psql "$conninfo" -qc "CREATE SCHEMA load" >/dev/null

for engine in sqlite postgres; do
  log "$engine: importing"
  t0=$(now)
  "$build/tools/dirtool" --db "$(target_of "$engine")" import "$work/users.dir" >"$work/$engine/import.txt" 2>&1 ||
    { tail -5 "$work/$engine/import.txt"; die "$engine import failed"; }
  import_s[$engine]=$(elapsed "$t0")
done
# The engines take turns, $rounds rounds: the machine's load drifts, and a
# figure measured minutes after the other would carry the drift.
probe=$(awk -F'\t' '!/^#/ && $3 > 0 { print $1; exit }' "$work/prefixes.txt")
for round in $(seq 1 "$rounds"); do
  for engine in sqlite postgres; do
    log "$engine: pindar on port $port (round $round), waiting for its index files"
    rm -rf "$work/$engine/dbf"
    mkdir -p "$work/$engine/dbf"
    VELMORA_DIRECTORY="$(target_of "$engine")" VELMORA_DBF_DIR="$work/$engine/dbf" taskset -c "$server_cpus" \
      "$build/agent/pindar" >"$work/$engine/agent-$round.log" 2>&1 &
    agent_pid=$!
    for _ in $(seq 1 1200); do
      if ldapsearch -x -LLL -o nettimeout=5 -l 5 -z 1 -H "ldap://127.0.0.1:$port" -b "" \
           "(cn=$probe*)" cn 2>/dev/null | grep -q '^dn:'; then break; fi
      kill -0 "$agent_pid" 2>/dev/null || die "$engine: pindar ended (see $work/$engine/agent-$round.log)"
      sleep 0.5
    done
    log "$engine: load, $connections connections, $duration s"
    "${client_cmd[@]}" "$build/bench/ldapload" --label "$engine" --port "$port" --base "" \
      --connections "$connections" --duration "$duration" --warmup "$warmup" --sizelimit 256 \
      --prefixes "$work/prefixes.txt" >"$work/$engine/load-$round.txt" 2>&1 || true
    one=$(awk '/^RESULT/ { for (i = 1; i <= NF; i++) if ($i ~ /^eps=/) { sub("eps=", "", $i); print $i } }' \
      "$work/$engine/load-$round.txt")
    eps_rounds[$engine]="${eps_rounds[$engine]:-} ${one:-0}"
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=""
  done
done
for engine in sqlite postgres; do
  eps[$engine]=$(echo "${eps_rounds[$engine]}" | awk '{ for (i = 1; i <= NF; i++) t += $i; printf "%.0f", t / NF }')
done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'; }
{
  echo "Directory engines, $users users, $(nproc) CPUs, load average $(cut -d' ' -f1 /proc/loadavg)"
  echo
  echo "| figure | SQLite | PostgreSQL | PostgreSQL / SQLite | goal |"
  echo "|---|---|---|---|---|"
  echo "| rebuild cycle (ms, mean of a cold and a warm cycle) | ${rebuild_ms[sqlite]:-n/a} | ${rebuild_ms[postgres]:-n/a} | $(ratio "${rebuild_ms[postgres]:-n/a}" "${rebuild_ms[sqlite]:-n/a}") | at most 2 |"
  echo "| search entries/s ($connections connections, mean of $rounds rounds) | ${eps[sqlite]:-n/a} | ${eps[postgres]:-n/a} | $(ratio "${eps[postgres]:-0}" "${eps[sqlite]:-0}") | at least 0.90 |"
  echo "| audit scan (s) | ${audit_s[sqlite]:-n/a} | ${audit_s[postgres]:-n/a} | $(ratio "${audit_s[postgres]:-n/a}" "${audit_s[sqlite]:-n/a}") | at most 2 |"
  echo "| dirtool import (s, not a goal) | ${import_s[sqlite]:-n/a} | ${import_s[postgres]:-n/a} | $(ratio "${import_s[postgres]:-n/a}" "${import_s[sqlite]:-n/a}") | |"
} | tee "$work/summary.md"
