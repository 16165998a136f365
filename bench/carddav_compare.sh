#!/usr/bin/env bash
# CardDAV addressbook-query for a 3-letter name prefix: the agent and
# Radicale (Debian's CardDAV server) side by side, on the same cards.
#
#   bench/carddav_compare.sh [--build-dir DIR] [--users N] [--connections N]
#                            [--requests N] [--radicale-requests N] [--cpus LIST]
#                            [--no-radicale]
#
# Steps: generates N gendata users (100,000 by default) into a directory
# with one user who has a password, starts pindar with its CardDAV port
# pinned to two CPUs (--cpus, a comma list, 0,1 by default; the load on
# the others), waits for the first rebuild,
# runs davload (FN starts-with a 3-letter prefix of gendata's list, address
# data and ETags asked for) at 16 connections and prints its latencies
# (p50, p90, p99).  Then it copies every card pindar serves into a Radicale
# collection (the same vCards, one file each), starts radicale (from
# scripts/deps.sh radicale) on loopback, pinned the same way, and runs the
# same load against it: one query first, alone (Radicale reads and caches
# every card then), and --radicale-requests per connection (1 by default:
# Radicale reads every card of the collection for each query, about 0.2 ms
# a card, and answers one query at a time).  The goal for the agent: p99
# at most 10 ms.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
users=100000
connections=16
requests=200
radicale_requests=1
server_cpus=0,1
radicale=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --users) users=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --requests) requests=$2; shift 2 ;;
    --radicale-requests) radicale_requests=$2; shift 2 ;;
    --cpus) server_cpus=$2; shift 2 ;;
    --no-radicale) radicale=0; shift ;;
    *) echo "carddav_compare.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 6 --target pindar dirtool gendata >/dev/null
work=$(mktemp -d /tmp/carddav-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

g++ -O2 -std=c++20 -o "$work/davload" "$top/bench/tool_davload.cpp" -lpthread
ldap_port=$((20000 + RANDOM % 10000))
dav_port=$((ldap_port + 1))
rad_port=$((ldap_port + 2))
"$build/bench/gendata" --users "$users" --dirtool "$work/users.dir" --ldif "$work/users.ldif" \
  --prefixes "$work/prefixes.txt" --port "$ldap_port" >/dev/null
export VELMORA_DIRECTORY="$work/directory.db" VELMORA_PBKDF2_ITERATIONS=1000
dirtool="$build/tools/dirtool"
"$dirtool" import "$work/users.dir" >/dev/null
agent='\ACME\Velmora\Address Book Agent'
"$dirtool" set "$agent" 'Velmora:CardDAV Port' "$dav_port" >/dev/null
# The listing limit above the directory, so that the cards can be copied.
"$dirtool" set "$agent" 'Velmora:CardDAV Listing Limit' $((users + 1)) >/dev/null
user=$(grep -m1 '^dn: \\ACME\\Staff\\' "$work/users.dir" | sed 's/^dn: //')
short=${user##*\\}
echo -n benchpw | "$dirtool" passwd "$user" >/dev/null

cpus=$(nproc)
# The client on the CPUs the server is not pinned to.
client_cpus=$(seq -s, 0 $((cpus - 1)) | tr , '\n' | grep -vxF -f <(echo "$server_cpus" | tr , '\n') |
  paste -sd, -)
[ "$cpus" -lt 4 ] && client_cpus=0-$((cpus - 1))
VELMORA_LOG_STDERR=1 taskset -c "$server_cpus" "$build/agent/pindar" >"$work/pindar.out" 2>"$work/pindar.err" &
pids+=($!)
for _ in $(seq 600); do grep -q 'Rebuild:' "$work/pindar.err" && break; sleep 0.5; done
grep 'Rebuild:' "$work/pindar.err" || { echo "pindar did not rebuild"; cat "$work/pindar.err"; exit 1; }

# load PORT PATH USER:PASSWORD CONNECTIONS REQUESTS TIMEOUT
load() {
  taskset -c "$client_cpus" "$work/davload" --port "$1" --path "$2" --user "$3" \
    --prefixes "$work/prefixes.txt" --connections "$4" --requests "$5" --timeout "$6"
}
echo "== pindar, $users users, $connections connections"
davpath="/carddav/books/$short/directory/"
load "$dav_port" "$davpath" "$short:benchpw" "$connections" "$requests" 30 >/dev/null  # warm-up
load "$dav_port" "$davpath" "$short:benchpw" "$connections" "$requests" 30

[ "$radicale" = 1 ] || exit 0
command -v radicale >/dev/null || { echo "radicale not installed (scripts/deps.sh radicale)"; exit 0; }
collection="$work/radicale/collection-root/$short/directory"
mkdir -p "$collection"
echo '{"tag": "VADDRESSBOOK"}' >"$collection/.Radicale.props"
curl -s -u "$short:benchpw" -X PROPFIND -H 'Depth: 1' \
  "http://127.0.0.1:$dav_port/carddav/books/$short/directory/" \
  --data '<d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:prop><c:address-data/></d:prop></d:propfind>' \
  >"$work/cards.xml"
python3 - "$work/cards.xml" "$collection" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
n = 0
for card in root.iter('{urn:ietf:params:xml:ns:carddav}address-data'):
    if not card.text:
        continue
    n += 1
    with open(f"{sys.argv[2]}/{n}.vcf", "w", newline="") as f:
        f.write(card.text)
if n == 0:
    sys.exit("no cards to copy: the agent's PROPFIND listed none")
print(f"{n} cards copied to Radicale")
PY
cat >"$work/radicale.conf" <<CONF
[server]
hosts = 127.0.0.1:$rad_port
# Its defaults (8 connections, 30 s) would refuse or cut off a load of 16
# connections whose queries take minutes.
max_connections = 64
timeout = 3600
[auth]
type = none
[rights]
type = authenticated
[storage]
filesystem_folder = $work/radicale
[logging]
level = warning
CONF
taskset -c "$server_cpus" radicale --config "$work/radicale.conf" >"$work/radicale.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$rad_port/" && break; sleep 0.2; done
grep -q CRITICAL "$work/radicale.log" && { cat "$work/radicale.log"; exit 1; }
echo "== Radicale, the same cards, one query alone (it reads and caches every card)"
load "$rad_port" "/$short/directory/" "$short:x" 1 1 3600 || echo "Radicale: the query failed"
echo "== Radicale, the same cards, $connections connections"
load "$rad_port" "/$short/directory/" "$short:x" "$connections" "$radicale_requests" 3600 ||
  echo "Radicale: some queries failed (see $work/radicale.log)"
