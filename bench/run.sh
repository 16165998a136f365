#!/usr/bin/env bash
# The side-by-side LDAP benchmark: pindar against OpenLDAP's slapd (LMDB
# backend) on the same users, the same machine and the same CPUs, in one run
# on 127.0.0.1.
#
#   bench/run.sh [--quick] [--build-dir DIR] [--users N] [--duration S]
#                [--connections "1 16 64 256"] [--no-other | --other]
#                [--no-build] [--slapd-only] [--server-cpus A,B]
#
# Steps: installs slapd and ldap-utils when missing; builds pindar, dirtool,
# ldapload and gendata (Release); generates the users (gendata); imports them
# into a fresh directory (dirtool) and starts pindar on it, waiting until its
# rebuild has produced the index files; loads the same users into a private
# slapd instance (slapadd, back-mdb) and starts it; checks that both servers
# return the same users for every prefix; runs the same load against each in
# turn, each server pinned to the same two CPUs (0 and 1, or those
# --server-cpus names) and the client on the others, then the webmail pattern (a connection, an anonymous bind and an
# unbind around every search), then the agent again in the standard search
# mode, then the typing workload (Thunderbird's contains filter for every
# prefix of 200 full names); prints a table per server, the ratios to slapd and both servers'
# resident memory after the load; then runs the other benchmark programs
# found in the build (bench/*_bench, idle_clients, du_compare.sh).
#
# Everything lives under BUILD/bench-run (removed at the start of each run);
# every process started here is stopped on exit. A full run takes about ten
# minutes; --quick (10,000 users, 5 s per point, without the other
# benchmarks unless --other is given) is a smoke run.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
users=100000
duration=20
warmup=2
connections="1 16 64 256"
run_other=1
do_build=1
quick=0
with_agent=1
pinned=""

while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; users=10000; duration=5; warmup=1; [ "$run_other" = forced ] || run_other=0 ;;
    --build-dir) build=$(realpath -m "$2"); shift ;;
    --users) users=$2; shift ;;
    --duration) duration=$2; shift ;;
    --connections) connections=$2; shift ;;
    --no-other) run_other=0 ;;
    --other) run_other=forced ;;
    --no-build) do_build=0 ;;
    --slapd-only) with_agent=0 ;;
    --server-cpus) pinned=$2; shift ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

log() { printf '== %s\n' "$*"; }
die() { printf 'run.sh: %s\n' "$*" >&2; exit 1; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# --- Tools and build --------------------------------------------------------
"$top/scripts/deps.sh" slapd ldap-utils procps iproute2 >/dev/null
for t in slapd slapadd ldapsearch taskset ss; do
  command -v "$t" >/dev/null || [ -x "/usr/sbin/$t" ] || die "missing $t"
done
PATH="$PATH:/usr/sbin"

if [ "$do_build" -eq 1 ]; then
  log "building in $build"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON >/dev/null
  targets=(ldapload gendata)
  [ "$with_agent" -eq 0 ] || targets+=(pindar dirtool)
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >"$build/bench-build.log" 2>&1 ||
    { tail -30 "$build/bench-build.log"; die "build failed (see $build/bench-build.log)"; }
fi
pindar="$build/agent/pindar"
dirtool="$build/tools/dirtool"
ldapload="$build/bench/ldapload"
gendata="$build/bench/gendata"
for p in "$ldapload" "$gendata"; do [ -x "$p" ] || die "missing $p"; done
[ "$with_agent" -eq 0 ] || for p in "$pindar" "$dirtool"; do [ -x "$p" ] || die "missing $p"; done

# --- Work folder, CPUs, ports, clean-up -------------------------------------
work="$build/bench-run"
rm -rf "$work"
mkdir -p "$work/agent" "$work/slapd/db" "$work/store" "$work/other"

ncpu=$(nproc)
if [ -n "$pinned" ]; then
  # Two CPUs named for the servers (another run may hold 0 and 1); the
  # client gets every other CPU.
  server_cpus=$pinned
  client_cpus=$(seq 0 $((ncpu - 1)) | grep -vxF -f <(tr ',' '\n' <<<"$pinned") | paste -sd, -)
  [ -n "$client_cpus" ] || die "--server-cpus leaves no CPU for the client"
  client_cmd=(taskset -c "$client_cpus")
elif [ "$ncpu" -ge 4 ]; then
  server_cpus="0,1"
  client_cmd=(taskset -c "2-$((ncpu - 1))")
  client_cpus="2-$((ncpu - 1))"
elif [ "$ncpu" -ge 2 ]; then
  server_cpus="0,1"
  client_cmd=()
  client_cpus="unpinned"
else
  server_cpus="0"
  client_cmd=()
  client_cpus="unpinned"
fi

# A port nothing listens on, from the dynamic range below the kernel's
# ephemeral ports.
free_port() {
  local p _
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 10000))
    if [ -z "$(ss -Htln "sport = :$p" 2>/dev/null)" ]; then echo "$p"; return 0; fi
  done
  return 1
}
agent_port=$(free_port || true)
slapd_port=$(free_port || true)
[ -n "$agent_port" ] && [ -n "$slapd_port" ] || die "no free port found"
[ "$agent_port" != "$slapd_port" ] || slapd_port=$((agent_port + 1))

agent_pid=""
slapd_pid=""
# True while the process runs (a child that has exited stays a zombie
# until waited for, and kill -0 still succeeds on it).
running() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
stop_pid() {
  local pid=$1 _
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    running "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$agent_pid"
  stop_pid "$slapd_pid"
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rss_of() {  # VmRSS VmHWM RssAnon RssFile of a process, in KiB
  awk '/^(VmRSS|VmHWM|RssAnon|RssFile):/ { v[$1] = $2 }
       END { printf "%d %d %d %d\n", v["VmRSS:"], v["VmHWM:"], v["RssAnon:"], v["RssFile:"] }' "/proc/$1/status"
}

# Polls a server with ldapsearch until a search for PREFIX returns an entry.
wait_for_entries() {  # name port base prefix timeout_s pid
  local name=$1 port=$2 base=$3 prefix=$4 limit=$5 pid=$6 start out
  start=$(date +%s)
  while :; do
    running "$pid" || die "$name exited during start-up (see its log in $work)"
    # ldapsearch exits 4 (size limit) when it finds more than the one entry asked for.
    out=$(ldapsearch -x -LLL -o nettimeout=5 -l 5 -z 1 -H "ldap://127.0.0.1:$port" -b "$base" \
          "(|(cn=$prefix*)(givenName=$prefix*)(sn=$prefix*)(mail=$prefix*))" mail 2>/dev/null || true)
    if grep -q '^dn:' <<<"$out"; then return 0; fi
    [ $(( $(date +%s) - start )) -lt "$limit" ] || die "$name returned no entries within $limit s"
    sleep 0.2
  done
}

summary="$work/summary.md"
results="$work/results.txt"
: >"$results"

# --- Data ----------------------------------------------------------------------
log "generating $users users"
t0=$(now)
"$gendata" --users "$users" --port "$agent_port" --store "$work/store" \
  --dirtool "$work/users.dir" --ldif "$work/users.ldif" --prefixes "$work/prefixes.txt"
gen_s=$(elapsed "$t0")
probe=$(awk -F'\t' '!/^#/ && $3 > 0 { print $1; exit }' "$work/prefixes.txt")

import_s=n/a rebuild_s=n/a agent_rss0=0 agent_hwm0=0
if [ "$with_agent" -eq 1 ]; then
log "importing into the directory (dirtool)"
t0=$(now)
"$dirtool" --db "$work/agent/directory.db" import "$work/users.dir" >"$work/dirtool.log" 2>&1 ||
  { tail -5 "$work/dirtool.log"; die "dirtool import failed"; }
import_s=$(elapsed "$t0")

log "starting pindar on 127.0.0.1:$agent_port (CPUs $server_cpus); waiting for its index files"
t0=$(now)
VELMORA_DIRECTORY="$work/agent/directory.db" taskset -c "$server_cpus" "$pindar" >"$work/agent.log" 2>&1 &
agent_pid=$!
wait_for_entries pindar "$agent_port" "" "$probe" 600 "$agent_pid"
rebuild_s=$(elapsed "$t0")
read -r agent_rss0 agent_hwm0 _ _ < <(rss_of "$agent_pid")
fi

log "loading slapd (slapadd, back-mdb)"
sed -e "s|@DIR@|$work/slapd|g" -e "s|@SUFFIX@|dc=acme,dc=example|g" \
  "$top/bench/slapd/slapd.conf.in" >"$work/slapd/slapd.conf"
t0=$(now)
slapadd -q -f "$work/slapd/slapd.conf" -l "$work/users.ldif" >"$work/slapadd.log" 2>&1 ||
  { tail -5 "$work/slapadd.log"; die "slapadd failed"; }
slapadd_s=$(elapsed "$t0")

log "starting slapd on 127.0.0.1:$slapd_port (CPUs $server_cpus)"
# -d 0 keeps it in the foreground (so its pid is ours) without debug output.
taskset -c "$server_cpus" slapd -f "$work/slapd/slapd.conf" -h "ldap://127.0.0.1:$slapd_port/" -d 0 \
  >"$work/slapd.log" 2>&1 &
slapd_pid=$!
wait_for_entries slapd "$slapd_port" "dc=acme,dc=example" "$probe" 60 "$slapd_pid"
read -r slapd_rss0 _ _ _ < <(rss_of "$slapd_pid")

# --- Same users? ------------------------------------------------------------
compare_rc=0
compare_line="COMPARE not run (--slapd-only)"
if [ "$with_agent" -eq 1 ]; then
log "comparing the answers of both servers for every prefix"
"$ldapload" --compare --port "$agent_port" --base "" --label agent \
  --port2 "$slapd_port" --base2 "dc=acme,dc=example" --label2 slapd \
  --prefixes "$work/prefixes.txt" --sizelimit 256 >"$work/compare.txt" 2>&1 || compare_rc=$?
grep -E '^(DIFFERENT|ATTRIBUTE|FAILED)' "$work/compare.txt" | head -20 || true
compare_line=$(grep '^COMPARE' "$work/compare.txt" || echo "COMPARE failed to run (exit $compare_rc)")
echo "$compare_line"
[ "$compare_rc" -eq 0 ] || echo "!! the two servers do not return the same users (details in $work/compare.txt)"
fi

# --- Load -------------------------------------------------------------------
run_point() {  # label port base conns [ldapload options...]
  local label=$1 port=$2 base=$3 conns=$4
  shift 4
  "${client_cmd[@]}" "$ldapload" --label "$label" --port "$port" --base "$base" --connections "$conns" \
    --duration "$duration" --warmup "$warmup" --sizelimit 256 --prefixes "$work/prefixes.txt" "$@" \
    >"$work/load-$label-$conns.txt" 2>&1 || true
  set -- "$label" "$port" "$base" "$conns"
  head -1 "$work/load-$1-$4.txt"
  grep '^RESULT' "$work/load-$1-$4.txt" >>"$results" || echo "RESULT label=$1 conns=$4 failed=1" >>"$results"
}
load_before=$(cut -d' ' -f1 /proc/loadavg)
log "load: ${duration} s per point after ${warmup} s warm-up; servers on CPUs $server_cpus, client on $client_cpus"
for c in $connections; do
  [ "$with_agent" -eq 0 ] || run_point agent "$agent_port" "" "$c"
  run_point slapd "$slapd_port" "dc=acme,dc=example" "$c"
done
# The webmail pattern: every search on a connection of its own (connect,
# anonymous bind, one search, unbind), 16 at a time.
log "webmail pattern: 16 connections, one search each"
[ "$with_agent" -eq 0 ] || run_point webmail-agent "$agent_port" "" 16 --webmail
run_point webmail-slapd "$slapd_port" "dc=acme,dc=example" 16 --webmail

# The standard search mode ("Velmora:LDAP Options" bit 64, read at start):
# the same agent started again with the bit set, on the same index files.
if [ "$with_agent" -eq 1 ]; then
  log "restarting pindar in the standard search mode"
  stop_pid "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  "$dirtool" --db "$work/agent/directory.db" set '\ACME\Velmora\Address Book Agent' \
    'Velmora:LDAP Options' 64 >>"$work/dirtool.log" 2>&1 || die "dirtool set failed"
  VELMORA_DIRECTORY="$work/agent/directory.db" taskset -c "$server_cpus" "$pindar" >>"$work/agent.log" 2>&1 &
  agent_pid=$!
  wait_for_entries pindar "$agent_port" "" "$probe" 600 "$agent_pid"
  for c in $connections; do run_point standard "$agent_port" "" "$c"; done
  run_point webmail-standard "$agent_port" "" 16 --webmail
fi

# The typing workload: Thunderbird's contains filter for every prefix a
# user types of a colleague's full name, space included ("j", "jo", ...,
# "john s", ...), for 200 names spread over the book, at 16 connections.
# slapd evaluates the infix; the agent looks the text up as the start of
# a word.  Goal: the agent's entries/s at least 10 times slapd's.
typing_filter='(|(cn=*%s*)(mail=*%s*)(givenName=*%s*)(sn=*%s*))'
awk -v users="$users" '
  /^cn: / { n++; if (n % int(users / 200 + 1) == 1) {
      name = tolower(substr($0, 5))
      for (i = 1; i <= length(name); i++) if (substr(name, i, 1) != " ") print substr(name, 1, i) } }' \
  "$work/users.ldif" >"$work/typing.txt"
run_typing() {  # label port base
  "${client_cmd[@]}" "$ldapload" --label "$1" --port "$2" --base "$3" --connections 16 \
    --duration "$duration" --warmup "$warmup" --sizelimit 256 --prefixes "$work/typing.txt" \
    --filter "$typing_filter" >"$work/typing-$1.txt" 2>&1 || true
  head -1 "$work/typing-$1.txt"
}
log "typing workload: $(wc -l <"$work/typing.txt") prefixes, Thunderbird's filter, 16 connections"
[ "$with_agent" -eq 0 ] || run_typing agent "$agent_port" ""
run_typing slapd "$slapd_port" "dc=acme,dc=example"
typing_eps() { sed -n 's/^RESULT.* eps=\([0-9.]*\).*/\1/p' "$work/typing-$1.txt" | head -1; }
typing_agent=$( [ "$with_agent" -eq 0 ] || typing_eps agent )
typing_slapd=$(typing_eps slapd)
typing_line=$(awk -v a="${typing_agent:-0}" -v b="${typing_slapd:-0}" 'BEGIN {
  r = b > 0 ? a / b : 0
  printf "agent %.0f entries/s, slapd %.0f entries/s, ratio %.1f (target >= 10): %s", a, b, r, (r >= 10 ? "met" : "MISSED") }')
echo "typing: $typing_line"

# Connect-to-bind latency: a fresh connection, an anonymous bind, an unbind,
# one after the other, as mail clients that connect for every lookup do.
connect_bind() {  # port -> "p50_ms p99_ms" (or "n/a n/a")
  "${client_cmd[@]}" /usr/bin/python3 - "$1" 2>/dev/null <<'PY' || echo "n/a n/a"
import sys, time, ldap
uri = "ldap://127.0.0.1:%s" % sys.argv[1]
times = []
for _ in range(300):
    t = time.perf_counter()
    c = ldap.initialize(uri)
    c.protocol_version = 3
    c.simple_bind_s("", "")
    c.unbind_s()
    times.append((time.perf_counter() - t) * 1000)
times.sort()
print("%.3f %.3f" % (times[len(times) // 2], times[int(len(times) * 0.99)]))
PY
}
agent_cb="n/a n/a"
[ "$with_agent" -eq 0 ] || agent_cb=$(connect_bind "$agent_port")
slapd_cb=$(connect_bind "$slapd_port")

agent_rss=0 agent_hwm=0 agent_anon=0 agent_file=0
[ "$with_agent" -eq 0 ] || read -r agent_rss agent_hwm agent_anon agent_file < <(rss_of "$agent_pid")
read -r slapd_rss slapd_hwm slapd_anon slapd_file < <(rss_of "$slapd_pid")

# --- Report -----------------------------------------------------------------
report() {
  awk -v agent_rss="$agent_rss" -v slapd_rss="$slapd_rss" '
    function val(line, key,   n, i, kv, parts) {
      n = split(line, parts, " ")
      for (i = 1; i <= n; i++) { split(parts[i], kv, "="); if (kv[1] == key) return kv[2] }
      return ""
    }
    function ratio(a, b) { return (b + 0 > 0) ? sprintf("%.2f", a / b) : "n/a" }
    /^RESULT/ {
      l = val($0, "label"); c = val($0, "conns")
      if (!(c in seen)) { seen[c] = 1; order[++nc] = c }
      for (k = split("sps eps p50_us p90_us p99_us max_us errors searches entries failed", keys, " "); k > 0; k--)
        r[l, c, keys[k]] = val($0, keys[k])
      labels[l] = 1
    }
    END {
      ns = split("agent standard slapd webmail-agent webmail-standard webmail-slapd", names, " ")
      for (s = 1; s <= ns; s++) {
        l = names[s]
        if (!(l in labels)) continue
        printf "\n%s (%s)\n\n", l, (l ~ /slapd/ ? "slapd, back-mdb" : (l ~ /standard/ ? "pindar, standard search mode" : "pindar"))
        print "| connections | searches/s | entries/s | entries/search | p50 ms | p90 ms | p99 ms | max ms | errors |"
        print "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
        for (i = 1; i <= nc; i++) {
          c = order[i]
          if (r[l, c, "failed"] != "") { printf "| %s | failed | | | | | | | |\n", c; continue }
          if (r[l, c, "sps"] == "") continue
          eq = r[l, c, "searches"] > 0 ? r[l, c, "entries"] / r[l, c, "searches"] : 0
          printf "| %s | %.0f | %.0f | %.1f | %.3f | %.3f | %.3f | %.3f | %s |\n", c, r[l, c, "sps"], r[l, c, "eps"], eq,
            r[l, c, "p50_us"] / 1000, r[l, c, "p90_us"] / 1000, r[l, c, "p99_us"] / 1000, r[l, c, "max_us"] / 1000,
            r[l, c, "errors"]
        }
      }
      if (!("agent" in labels) || !("slapd" in labels)) exit
      print "\nRatios agent/slapd\n"
      print "| connections | searches/s | entries/s | p50 | p99 |"
      print "|---:|---:|---:|---:|---:|"
      for (i = 1; i <= nc; i++) {
        c = order[i]
        printf "| %s | %s | %s | %s | %s |\n", c, ratio(r["agent", c, "sps"], r["slapd", c, "sps"]),
          ratio(r["agent", c, "eps"], r["slapd", c, "eps"]), ratio(r["agent", c, "p50_us"], r["slapd", c, "p50_us"]),
          ratio(r["agent", c, "p99_us"], r["slapd", c, "p99_us"])
      }
      print "\nTargets\n"
      for (i = 1; i <= nc; i++) {
        c = order[i]
        if (c == 16 || c == 64) {
          e = r["slapd", c, "eps"] > 0 ? r["agent", c, "eps"] / r["slapd", c, "eps"] : 0
          p = r["slapd", c, "p99_us"] > 0 ? r["agent", c, "p99_us"] / r["slapd", c, "p99_us"] : 99
          printf "- %s connections: entries/s ratio %.2f (target >= 5): %s; p99 ratio %.2f (target <= 1): %s\n",
            c, e, (e >= 5 ? "met" : "MISSED"), p, (p <= 1 ? "met" : "MISSED")
        }
        if (c == 1) {
          p = r["slapd", c, "p50_us"] > 0 ? r["agent", c, "p50_us"] / r["slapd", c, "p50_us"] : 99
          printf "- 1 connection: p50 ratio %.2f (target <= 1): %s\n", p, (p <= 1 ? "met" : "MISSED")
        }
      }
      if ("standard" in labels) {
        print "\nRatios standard mode/slapd\n"
        print "| connections | searches/s | entries/s | p50 | p99 |"
        print "|---:|---:|---:|---:|---:|"
        for (i = 1; i <= nc; i++) {
          c = order[i]
          if (r["standard", c, "sps"] == "") continue
          printf "| %s | %s | %s | %s | %s |\n", c, ratio(r["standard", c, "sps"], r["slapd", c, "sps"]),
            ratio(r["standard", c, "eps"], r["slapd", c, "eps"]), ratio(r["standard", c, "p50_us"], r["slapd", c, "p50_us"]),
            ratio(r["standard", c, "p99_us"], r["slapd", c, "p99_us"])
          if (c == 16 || c == 64) {
            e = r["slapd", c, "eps"] > 0 ? r["standard", c, "eps"] / r["slapd", c, "eps"] : 0
            p = r["slapd", c, "p99_us"] > 0 ? r["standard", c, "p99_us"] / r["slapd", c, "p99_us"] : 99
            targets = targets sprintf("- standard mode, %s connections: entries/s ratio %.2f (target >= 10): %s; p99 ratio %.2f (target <= 1): %s\n",
              c, e, (e >= 10 ? "met" : "MISSED"), p, (p <= 1 ? "met" : "MISSED"))
          }
        }
      }
      for (s = split("webmail-agent webmail-standard", wl, " "); s > 0; s--) {
        if (!((wl[s]) in labels) || r["webmail-slapd", 16, "sps"] == "") continue
        w = r["webmail-slapd", 16, "sps"] > 0 ? r[wl[s], 16, "sps"] / r["webmail-slapd", 16, "sps"] : 0
        targets = targets sprintf("- %s pattern, 16 connections: searches/s ratio %.2f (target >= 8): %s\n",
          wl[s], w, (w >= 8 ? "met" : "MISSED"))
      }
      printf "%s", targets
      m = slapd_rss > 0 ? agent_rss / slapd_rss : 99
      printf "- resident memory after the load: agent %.1f MiB, slapd %.1f MiB, ratio %.2f (target <= 0.4): %s\n",
        agent_rss / 1024, slapd_rss / 1024, m, (m <= 0.4 ? "met" : "MISSED")
    }' "$results"
}

{
  echo "# LDAP benchmark run, $(date -u '+%Y-%m-%d %H:%M UTC')$([ "$quick" -eq 1 ] && echo ' (quick)')"
  echo
  echo "- machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $ncpu CPUs, $(free -g | awk '/^Mem:/ { print $2 }') GiB;" \
       "$(uname -sr); $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "- slapd: $(slapd -VV 2>&1 | sed -n 's/.*\(slapd [0-9][^ ]*\).*/\1/p' | head -1), back-mdb; compiler: $(c++ --version | head -1)"
  echo "- users: $users; prefixes: $(grep -vc '^#' "$work/prefixes.txt"); filter: (|(cn=X*)(givenName=X*)(sn=X*)(mail=X*)); sizelimit 256"
  echo "- servers pinned to CPUs $server_cpus, client on $client_cpus; ${duration} s per point after ${warmup} s warm-up"
  echo "- 1-minute load average before the load points: $load_before (well above 1 means other work shared the CPUs)"
  echo "- preparation: gendata ${gen_s} s; dirtool import ${import_s} s; pindar start to first answer (index rebuild) ${rebuild_s} s; slapadd -q ${slapadd_s} s"
  echo "- same users: $compare_line"
  echo "- connect, anonymous bind, unbind (p50 p99 ms, 300 in a row): agent $agent_cb; slapd $slapd_cb"
  echo "- typing workload (Thunderbird's contains filter, every prefix of 200 full names, 16 connections): $typing_line"
  echo "- agent peak memory before the load (the index rebuild): $((agent_hwm0 / 1024)) MiB"
  echo "- resident memory before the load: agent $((agent_rss0 / 1024)) MiB, slapd $((slapd_rss0 / 1024)) MiB"
  echo "- resident memory after the load: agent VmRSS $((agent_rss / 1024)) MiB (peak $((agent_hwm / 1024)), anon $((agent_anon / 1024)), file $((agent_file / 1024)));" \
       "slapd VmRSS $((slapd_rss / 1024)) MiB (peak $((slapd_hwm / 1024)), anon $((slapd_anon / 1024)), file $((slapd_file / 1024)))"
  report
} >"$summary"
# The same figures for scripts (bench/growth.sh reads them).
cat >"$work/figures.env" <<EOF
users=$users
import_s=$import_s
rebuild_s=$rebuild_s
agent_hwm0_kib=$agent_hwm0
agent_rss_kib=$agent_rss
agent_anon_kib=$agent_anon
slapd_rss_kib=$slapd_rss
slapd_anon_kib=$slapd_anon
slapadd_s=$slapadd_s
agent_connect_bind_ms="$agent_cb"
slapd_connect_bind_ms="$slapd_cb"
EOF
echo
cat "$summary"

# --- The other benchmarks ---------------------------------------------------
if [ "$run_other" != 0 ]; then
  echo
  log "other benchmarks (each pinned to CPUs $server_cpus, at most 300 s each)"
  other="$work/other.md"
  {
    echo
    echo "## Other benchmarks"
  } >"$other"
  benches=()
  for src in "$top"/bench/*_bench.cpp; do [ -e "$src" ] && benches+=("$(basename "$src" .cpp)"); done
  [ -e "$top/bench/tool_idle_clients.cpp" ] && benches+=(idle_clients)
  if [ "$do_build" -eq 1 ] && [ ${#benches[@]} -gt 0 ]; then
    for b in "${benches[@]}"; do
      cmake --build "$build" -j "$(nproc)" --target "$b" >>"$build/bench-build.log" 2>&1 ||
        echo "   (could not build $b)"
    done
  fi
  for b in "${benches[@]}"; do
    exe="$build/bench/$b"
    [ -x "$exe" ] || continue
    log "$b"
    out="$work/other/$b.txt"
    case "$b" in
      idle_clients)
        [ "$with_agent" -eq 1 ] || continue
        # Holds idle connections against a running agent and reports the
        # memory each one costs.
        timeout 300 "$exe" --port "$agent_port" --pid "$agent_pid" >"$out" 2>&1 || echo "   (exit $?)" >>"$out" ;;
      *)
        args=(--benchmark_counters_tabular=true)
        # du_compare.sh below runs the store walk case of this program.
        [ "$b" != audit_scan_bench ] || [ ! -x "$top/bench/du_compare.sh" ] ||
          args+=(--benchmark_filter=-BM_StoreSpaceVersusDu)
        (cd "$work/other" && timeout 300 taskset -c "$server_cpus" "$exe" "${args[@]}") \
          >"$out" 2>&1 || echo "   (exit $?)" >>"$out" ;;
    esac
    cat "$out"
    { echo; echo "### $b"; echo; echo '```'; cat "$out"; echo '```'; } >>"$other"
  done
  if [ -x "$top/bench/du_compare.sh" ]; then
    log "du_compare.sh"
    timeout 300 taskset -c "$server_cpus" "$top/bench/du_compare.sh" --build-dir "$build" \
      >"$work/other/du_compare.txt" 2>&1 || echo "   (exit $?)" >>"$work/other/du_compare.txt"
    cat "$work/other/du_compare.txt"
    { echo; echo "### du_compare.sh"; echo; echo '```'; cat "$work/other/du_compare.txt"; echo '```'; } >>"$other"
  fi
  cat "$other" >>"$summary"
fi

echo
log "summary written to $summary"
[ "$compare_rc" -eq 0 ]
