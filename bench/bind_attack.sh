#!/usr/bin/env bash
# Binds under attack, measured: the agent pinned to two CPUs, the load on
# others, on 127.0.0.1/127.0.0.2/127.0.0.3 only.
#
#   bench/bind_attack.sh [--build-dir DIR] [--attackers N] [--seconds S]
#
# 1. flood: N connections (default 1000) from 127.0.0.2 loop wrong
#    passwords for one user while a client from 127.0.0.1 connects, binds
#    with its right password and searches, again and again, and a client
#    bound beforehand searches on its open connection: the latency of both.
#    The per-address connection limit is raised to N for this run so that
#    every attacker gets through to the password check (at its default of
#    256 the other connections are refused before any check).
# 2. repeat: eight clients bind with a right password as fast as they can,
#    a new connection per bind (as mail clients do), then on one open
#    connection each: binds per second.
# Passwords are hashed at the directory's default cost (PBKDF2-SHA-512,
# 210,000 iterations).  Everything lives under BUILD/bind-attack.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
attackers=1000
seconds=20
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift ;;
    --attackers) attackers=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bind_attack.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
for tool in agent/pindar tools/dirtool bench/bind_flood; do
  [ -x "$build/$tool" ] || { echo "bind_attack.sh: $build/$tool not built" >&2; exit 1; }
done
cpus=$(nproc)
[ "$cpus" -ge 4 ] || { echo "bind_attack.sh: needs at least 4 CPUs" >&2; exit 1; }

work="$build/bind-attack"
rm -rf "$work"
mkdir -p "$work"
port=$((20000 + RANDOM % 20000))
password=Bench-Password-7f3a
{
  printf 'dn: \\ACME\nobjectClass: Organization\n\n'
  printf 'dn: \\ACME\\Velmora\nobjectClass: Messaging Server\nVelmora:Official Name: acme.example\nVelmora:Context: \\ACME\\Staff\n\n'
  printf 'dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\nVelmora:Port: %s\nVelmora:SSL Port: 0\nVelmora:LDAP Options: 8\nVelmora:Time Interval: S86400\nVelmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n\n' "$port"
  printf 'dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n'
  printf 'dn: \\ACME\\Staff\nobjectClass: Container\nVelmora:Domain: acme.example\n\n'
  printf 'dn: \\ACME\\Staff\\victim\nobjectClass: User\nSurname: Victim\nuserPassword: %s\n\n' "$password"
  printf 'dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\nSurname: Smith\nuserPassword: %s\n\n' "$password"
  for i in $(seq 1 200); do
    printf 'dn: \\ACME\\Staff\\smith%03d\nobjectClass: User\nSurname: Smith%03d\n\n' "$i" "$i"
  done
} > "$work/directory.txt"
"$build/tools/dirtool" --db "$work/directory.db" import "$work/directory.txt" > /dev/null

agent_pid=
start_agent() {
  VELMORA_LOG_STDERR=1 VELMORA_DIRECTORY="$work/directory.db" "$@" taskset -c 0,1 "$build/agent/pindar" \
    > "$work/agent.out" 2>&1 &
  agent_pid=$!
  for _ in $(seq 1 200); do
    [ -f "$work/dbf/addruid.btr" ] && ss -ltn "sport = :$port" | grep -q LISTEN && return 0
    sleep 0.05
  done
  echo "bind_attack.sh: the agent did not start" >&2; cat "$work/agent.out" >&2; exit 1
}
stop_agent() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  agent_pid=
}
trap stop_agent EXIT
ulimit -n 65536 2>/dev/null || true
client_cpus="2-$((cpus - 1))"

echo "== flood: $attackers connections from 127.0.0.2, agent on CPUs 0,1"
start_agent env VELMORA_CONNECTIONS_PER_ADDRESS=$((attackers + 16))
taskset -c "$client_cpus" "$build/bench/bind_flood" --port "$port" flood --attackers "$attackers" \
  --seconds "$seconds" --victim victim --good-name jsmith --password "$password" || true
stop_agent

echo "== flood, the verified-credential record off (every good bind pays the hash)"
start_agent env VELMORA_CONNECTIONS_PER_ADDRESS=$((attackers + 16)) VELMORA_BIND_CACHE_SECONDS=0
taskset -c "$client_cpus" "$build/bench/bind_flood" --port "$port" flood --attackers "$attackers" \
  --seconds "$seconds" --victim victim --good-name jsmith --password "$password" || true
stop_agent

echo "== repeat: good binds, agent on CPUs 0,1"
start_agent env
taskset -c "$client_cpus" "$build/bench/bind_flood" --port "$port" repeat --clients 8 \
  --seconds 10 --good-name jsmith --password "$password"
stop_agent
