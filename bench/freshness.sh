#!/usr/bin/env bash
# How fresh the agent's answers are: the time from a change's commit to the
# first answer that shows it, for each kind of change, and the search rate
# while qrtaudit writes its figures back to every user against the quiet
# rate.
#
#   bench/freshness.sh [--build-dir DIR] [--users N] [--duration S]
#                      [--connections N] [--engine sqlite|postgres] [--no-build]
#
# Steps: builds pindar, dirtool, qrtaudit, gendata and ldapload (Release);
# generates N users (gendata) and imports them (into a SQLite file, or into
# a private PostgreSQL cluster with --engine postgres); starts pindar pinned
# to two CPUs (the client on the others) and waits for its first rebuild
# (the next one is a day away); then, for each kind of change, commits it
# with dirtool and polls with ldapsearch (every 10 ms) until the answer
# shows it: a user added, a user's surname and full name changed (found by
# the new name), a user disabled, a user hidden (privacy 2), a container's
# domain changed (a user's mail), a user deleted.  Then ldapload at
# --connections for --duration seconds, quiet and with qrtaudit -q -o:n
# running over and over (on the client's CPUs), and the ratio.  Defaults: 100,000 users, 20 s,
# 16 connections.  Prints a table; everything lives under BUILD/fresh-run.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
users=100000
duration=20
connections=16
engine=sqlite
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift ;;
    --users) users=$2; shift ;;
    --duration) duration=$2; shift ;;
    --connections) connections=$2; shift ;;
    --engine) engine=$2; shift ;;
    --no-build) do_build=0 ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "freshness.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$engine" in sqlite|postgres) ;; *) echo "freshness.sh: --engine sqlite|postgres" >&2; exit 2 ;; esac

log() { printf '== %s\n' "$*"; }
die() { printf 'freshness.sh: %s\n' "$*" >&2; exit 1; }
now() { date +%s.%N; }

"$top/scripts/deps.sh" ldap-utils procps iproute2 >/dev/null
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
if [ "$do_build" -eq 1 ]; then
  log "building in $build"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j "$jobs" --target pindar dirtool qrtaudit gendata ldapload \
    >"$build/fresh-build.log" 2>&1 || { tail -30 "$build/fresh-build.log"; die "build failed"; }
fi
pindar="$build/agent/pindar" dirtool="$build/tools/dirtool" qrtaudit="$build/audit/qrtaudit"
gendata="$build/bench/gendata" ldapload="$build/bench/ldapload"
for p in "$pindar" "$dirtool" "$qrtaudit" "$gendata" "$ldapload"; do [ -x "$p" ] || die "missing $p"; done

work="$build/fresh-run"
rm -rf "$work"
mkdir -p "$work/store" "$work/dbf" "$work/audit"
cluster="/tmp/velmora-fresh-$$"
agent_pid="" audit_loop=""
cleanup() {
  [ -z "$audit_loop" ] || kill "$audit_loop" 2>/dev/null || true
  if [ -n "$agent_pid" ]; then kill -TERM "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  [ "$engine" = sqlite ] || "$top/scripts/pg_cluster.sh" stop "$cluster" >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

server_cpus="0,1" client_cmd=()
[ "$(nproc)" -ge 4 ] && client_cmd=(taskset -c "2-$(( $(nproc) - 1 ))")
[ "$(nproc)" -ge 2 ] || server_cpus="0"

port=$((20000 + RANDOM % 10000))
target="$work/directory.db"
if [ "$engine" = postgres ]; then
  log "starting a private PostgreSQL cluster in $cluster"
  "$top/scripts/pg_cluster.sh" start "$cluster"
  conninfo=$("$top/scripts/pg_cluster.sh" conninfo "$cluster")
  psql "$conninfo" -qc "CREATE SCHEMA fresh" >/dev/null
  target="$conninfo options='-csearch_path=fresh'"
fi
export VELMORA_DIRECTORY="$target" VELMORA_DBF_DIR="$work/dbf"

log "generating and importing $users users ($engine)"
"$gendata" --users "$users" --port "$port" --store "$work/store" --dirtool "$work/users.dir" \
  --ldif "$work/users.ldif" --prefixes "$work/prefixes.txt" >/dev/null
"$dirtool" import "$work/users.dir" >"$work/import.log" 2>&1 || { tail -5 "$work/import.log"; die "import failed"; }

# Three users of one container: the changes' subjects.
mapfile -t research < <(awk '/^dn: \\ACME\\Research\\/ { sub(/^dn: /, ""); print; if (++n == 3) exit }' "$work/users.dir")
[ "${#research[@]}" -eq 3 ] || die "no users in \\ACME\\Research"
short() { echo "${1##*\\}"; }

# The entries of an anonymous search for filter, as "dn mail" lines.
answer() {
  ldapsearch -x -LLL -o nettimeout=5 -l 5 -H "ldap://127.0.0.1:$port" -b "" "$1" mail 2>/dev/null |
    awk '/^dn:/ { dn = $2 } /^mail:/ { print dn, $2 }' || true
}
# Milliseconds from now until test (a shell condition on the answer to
# filter) holds; "timeout" after 30 s.
until_shown() {  # filter test...
  local filter=$1 t0 out
  shift
  t0=$(now)
  while :; do
    out=$(answer "$filter")
    if "$@" "$out"; then awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; return; fi
    if awk -v a="$t0" -v b="$(now)" 'BEGIN { exit !(b - a > 30) }'; then echo timeout; return; fi
    sleep 0.01
  done
}
nonempty() { [ -n "$1" ]; }
empty() { [ -z "$1" ]; }
# The user named by $subject is not among the entries (a prefix of its
# short name may find others).
without_subject() { ! grep -q "^cn=$subject " <<<"$1"; }
has_domain() { grep -q '@fresh.example' <<<"$1"; }

log "starting pindar on 127.0.0.1:$port (CPUs $server_cpus)"
VELMORA_LOG_STDERR=1 taskset -c "$server_cpus" "$pindar" >"$work/agent.log" 2>&1 &
agent_pid=$!
[ "$(until_shown "(cn=$(short "${research[0]}")*)" nonempty)" != timeout ] || die "no first rebuild"

declare -A ms
log "commit-to-answer times"
printf 'dn: \\ACME\\Research\\xxfresh\nobjectClass: User\nGiven Name: Xxfresh\nSurname: New\n' >"$work/add.dir"
"$dirtool" import "$work/add.dir" >/dev/null
ms[add]=$(until_shown "(cn=xxfresh*)" nonempty)
"$dirtool" set "${research[0]}" Surname Zzfresh >/dev/null
"$dirtool" set "${research[0]}" "Full Name" "Qq Zzfresh" >/dev/null
ms[rename]=$(until_shown "(sn=zzfresh*)" nonempty)
"$dirtool" set "${research[0]}" "Velmora:Messaging Disabled" 1 >/dev/null
ms[disable]=$(until_shown "(sn=zzfresh*)" empty)
"$dirtool" set "${research[1]}" "Velmora:Privacy" 2 >/dev/null
subject=$(short "${research[1]}")
ms[privacy]=$(until_shown "(cn=$subject*)" without_subject)
"$dirtool" set '\ACME\Research' "Velmora:Domain" fresh.example >/dev/null
ms[domain]=$(until_shown "(cn=$(short "${research[2]}")*)" has_domain)
"$dirtool" delete '\ACME\Research\xxfresh' >/dev/null
ms[delete]=$(until_shown "(cn=xxfresh*)" empty)
rebuilds=$(grep -c 'Rebuild: ' "$work/agent.log" || true)

load() {  # label -> entries/s
  "${client_cmd[@]}" "$ldapload" --port "$port" --prefixes "$work/prefixes.txt" \
    --connections "$connections" --duration "$duration" --warmup 2 --label "$1" |
    sed -n 's/^RESULT.* eps=\([0-9.]*\).*/\1/p'
}
log "searches quiet ($connections connections, $duration s)"
quiet=$(load quiet)
log "searches while qrtaudit writes its figures back"
# The audit runs beside the client, as on another host: what is measured is
# what its commits cost the agent, not the CPU time it takes from it.
( cd "$work/audit" && while :; do VELMORA_VOLUME_SYS="$work/audit" "${client_cmd[@]}" \
    "$qrtaudit" -q -o:n >/dev/null 2>&1 || true; done ) &
audit_loop=$!
sleep 1
during=$(load audit)
kill "$audit_loop" 2>/dev/null || true
wait "$audit_loop" 2>/dev/null || true
audit_loop=""

echo
echo "| figure ($engine, $users users) | value |"
echo "|---|---:|"
for k in add rename disable privacy domain delete; do echo "| commit to answer: $k (ms) | ${ms[$k]} |"; done
echo "| rebuilds meanwhile (the first included) | $rebuilds |"
echo "| entries/s quiet | $quiet |"
echo "| entries/s during the audit's write-back | $during |"
awk -v q="$quiet" -v d="$during" 'BEGIN { if (q > 0) printf "| during / quiet | %.2f |\n", d / q }'
