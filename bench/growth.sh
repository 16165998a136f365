#!/usr/bin/env bash
# How each cost grows with the directory: bench/run.sh at several sizes, one
# after the other, and one table of the figures side by side.
#
#   bench/growth.sh [--million] [--sizes "10000 100000"] [--duration S]
#                   [--build-dir DIR]
#
# For each size: the side-by-side run against slapd at 16 and 64
# connections (without the component benchmarks), then a timed qrtaudit
# scan of the same directory. --million adds 1,000,000 users (slapadd alone
# then takes minutes; the whole run about an hour). The table is written to
# BUILD/growth/growth.md, each size's own summary and the agent's log beside
# it. The agent copies its log lines to its standard error here, so that the
# rebuild cycle's own time (start of the cycle to the swap) and the object
# cache's hits (logged at its stop) can be read from the log. After each
# size's run the agent is started once more on the same directory, with the
# index files of its first run on disk: the time to its first answer (from
# those files), and its peak memory through the rebuild that follows.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
sizes="10000 100000"
duration=20

while [ $# -gt 0 ]; do
  case "$1" in
    --million) sizes="$sizes 1000000" ;;
    --sizes) sizes=$2; shift ;;
    --duration) duration=$2; shift ;;
    --build-dir) build=$(realpath -m "$2"); shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "growth.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

export VELMORA_LOG_STDERR=1
out="$build/growth"

# The agent again on the directory of the last run.sh, its index files on
# disk: start to first answer, then its rebuild cycle and its peak memory
# (VmHWM) once that cycle has swapped. Appends to SIZE's figures.env.
restart_agent() {  # size
  local dir="$out/$1" work="$build/bench-run" pid port probe t0 first=n/a hwm=0 cycle=n/a cpus=0,1
  [ "$(nproc)" -ge 2 ] || cpus=0
  probe=$(awk -F'\t' '!/^#/ && $3 > 0 { print $1; exit }' "$work/prefixes.txt")
  t0=$(date +%s.%N)
  VELMORA_DIRECTORY="$work/agent/directory.db" taskset -c "$cpus" "$build/agent/pindar" \
    >"$dir/restart.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 6000); do
    kill -0 "$pid" 2>/dev/null || break
    port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$dir/restart.log" | head -1)
    if [ -n "$port" ] && ldapsearch -x -LLL -o nettimeout=5 -l 5 -z 1 -H "ldap://127.0.0.1:$port" -b "" \
         "(|(cn=$probe*)(givenName=$probe*)(sn=$probe*)(mail=$probe*))" mail 2>/dev/null | grep -q '^dn:'; then
      first=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
      break
    fi
    sleep 0.05
  done
  for _ in $(seq 1 6000); do
    grep -aq 'Rebuild: [0-9]* users indexed' "$dir/restart.log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
  cycle=$(awk '/Rebuild: [0-9]+ users indexed/ { for (i = 1; i <= NF; i++) if ($i == "s;") { printf "%.1f", $(i - 1); exit } }' \
    "$dir/restart.log")
  kill -TERM "$pid" 2>/dev/null || :
  wait "$pid" 2>/dev/null || :
  printf 'restart_first_s=%s\nrestart_cycle_s=%s\nrestart_hwm_kib=%s\n' "$first" "${cycle:-n/a}" "${hwm:-0}" \
    >>"$dir/figures.env"
}
rm -rf "$out"
mkdir -p "$out"
first=1
for n in $sizes; do
  printf '== %s users\n' "$n"
  build_flag=()
  [ "$first" -eq 1 ] || build_flag=(--no-build)
  first=0
  "$top/bench/run.sh" --build-dir "$build" --users "$n" --duration "$duration" \
    --connections "16 64" --no-other "${build_flag[@]}" || echo "   (run.sh at $n users exited $?)"
  mkdir -p "$out/$n"
  cp "$build/bench-run/summary.md" "$build/bench-run/results.txt" "$build/bench-run/figures.env" "$out/$n/"
  cp "$build/bench-run/agent.log" "$out/$n/" 2>/dev/null || : >"$out/$n/agent.log"
  # The first cycle's line: "Rebuild: N users indexed, P personal address
  # books, S s; ..."; the stop's: "Shutdown: object cache H hits, M misses
  # (R % hits), ...".
  awk '/Rebuild: [0-9]+ users indexed/ && !done { for (i = 1; i <= NF; i++) if ($i == "s;") { printf "cycle_s=%.1f\n", $(i - 1); done = 1 } }' \
    "$out/$n/agent.log" >>"$out/$n/figures.env"
  awk '/Shutdown: object cache/ { for (i = 1; i <= NF; i++) { if ($i == "hits,") h = $(i - 1); if ($i == "misses") m = $(i - 1) }
       printf "cache_hits=%s\ncache_misses=%s\n", h, m }' "$out/$n/agent.log" >>"$out/$n/figures.env"

  restart_agent "$n"

  [ -x "$build/audit/qrtaudit" ] || cmake --build "$build" -j "$(nproc)" --target qrtaudit >/dev/null
  # The audit scan over the same users, in a scratch folder for its log.
  scratch="$out/$n/audit"
  mkdir -p "$scratch"
  t0=$(date +%s.%N)
  (cd "$scratch" && VELMORA_DIRECTORY="$build/bench-run/agent/directory.db" \
     VELMORA_VOLUME_SYS="$scratch" taskset -c 0,1 "$build/audit/qrtaudit" >"$scratch/out.txt" 2>&1) ||
    echo "   (qrtaudit exited $?)"
  awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "audit_s=%.1f\n", b - a }' >>"$out/$n/figures.env"
done

# One row per figure, one column per size.
{
  echo "# Growth, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "- machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) CPUs; servers on CPUs 0-1"
  echo
  printf '| figure |'
  for n in $sizes; do printf ' %s users |' "$n"; done
  echo
  printf '|---|'
  for _ in $sizes; do printf -- '---:|'; done
  echo
  row() {  # title, then a shell snippet printing the value from the sourced figures
    local title=$1 code=$2 n
    printf '| %s |' "$title"
    for n in $sizes; do
      printf ' %s |' "$(
        set +u
        # shellcheck disable=SC1090
        . "$out/$n/figures.env"
        results="$out/$n/results.txt"
        eval "$code"
      )"
    done
    echo
  }
  res() {  # label conns key [divisor]
    awk -v l="$1" -v c="$2" -v k="$3" -v d="${4:-1}" '
      /^RESULT/ { ok = 0; v = ""
        for (i = 1; i <= NF; i++) { split($i, kv, "=")
          if (kv[1] == "label" && kv[2] == l) ok++
          if (kv[1] == "conns" && kv[2] == c) ok++
          if (kv[1] == k) v = kv[2] }
        if (ok == 2 && v != "") { printf (d == 1 ? "%.0f" : "%.2f"), v / d; exit } }' "$results"
  }
  mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
  row "dirtool import (s)" 'echo "$import_s"'
  row "agent start to first answer: index rebuild (s)" 'echo "$rebuild_s"'
  row "agent rebuild cycle, start to swap (s)" 'echo "${cycle_s:-n/a}"'
  row "agent peak memory through the rebuild (MiB)" 'mib "$agent_hwm0_kib"'
  row "agent restarted, its index files on disk: start to first answer (s)" 'echo "$restart_first_s"'
  row "agent restarted: rebuild cycle, start to swap (s)" 'echo "$restart_cycle_s"'
  row "agent restarted: peak memory through the rebuild (MiB)" 'mib "$restart_hwm_kib"'
  row "slapadd -q (s)" 'echo "$slapadd_s"'
  row "agent resident after the load (MiB)" 'mib "$agent_rss_kib"'
  row "agent anonymous after the load (MiB)" 'mib "$agent_anon_kib"'
  row "slapd resident after the load (MiB)" 'mib "$slapd_rss_kib"'
  row "slapd anonymous after the load (MiB)" 'mib "$slapd_anon_kib"'
  row "agent resident after the load / slapd's" 'awk -v a="$agent_rss_kib" -v b="$slapd_rss_kib" "BEGIN { if (b > 0) printf \"%.2f\", a / b }"'
  # Every fetch since the start: the rebuild's pass over the directory
  # (about one miss per user) and the loads after it.
  row "agent object cache hits, misses (since start)" 'echo "${cache_hits:-n/a} ${cache_misses:-n/a}"'
  for c in 16 64; do
    row "agent entries/s, $c connections" "res agent $c eps"
    row "slapd entries/s, $c connections" "res slapd $c eps"
    row "agent p99 ms, $c connections" "res agent $c p99_us 1000"
    row "slapd p99 ms, $c connections" "res slapd $c p99_us 1000"
  done
  row "agent connect to bind, p50 p99 (ms)" 'echo "$agent_connect_bind_ms"'
  row "slapd connect to bind, p50 p99 (ms)" 'echo "$slapd_connect_bind_ms"'
  row "qrtaudit scan (s)" 'echo "$audit_s"'
} >"$out/growth.md"
echo
cat "$out/growth.md"
