#!/usr/bin/env bash
# A private PostgreSQL cluster for the tests and benchmarks, from Debian's
# postgresql package: no TCP, a Unix socket in the cluster's own folder,
# trust authentication for the user "velmora", run by an unprivileged user
# (the server refuses root: when run as root, the cluster belongs to
# "nobody").
#
#   pg_cluster.sh start DIR              a new cluster in DIR (whatever DIR held goes)
#   pg_cluster.sh standby PRIMARY DIR    a streaming standby of the cluster in PRIMARY
#   pg_cluster.sh stop DIR               stops it (fast) and removes DIR
#   pg_cluster.sh halt DIR               stops it, keeps DIR
#   pg_cluster.sh resume DIR             starts a halted one again
#   pg_cluster.sh conninfo DIR           the libpq connection string of its database "postgres"
#
# Exit status 0 on success; the server's log is DIR/log.
set -euo pipefail

die() { echo "pg_cluster: $*" >&2; exit 1; }
[ $# -ge 2 ] || die "usage: pg_cluster.sh start|standby|stop|halt|conninfo [PRIMARY] DIR"

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bindir" ] && [ -x "$bindir/pg_ctl" ] || die "no PostgreSQL server found (install Debian's postgresql)"

owner=""
as_owner() {
  if [ -n "$owner" ]; then runuser -u "$owner" -- "$@"; else "$@"; fi
}
if [ "$(id -u)" -eq 0 ]; then owner=nobody; fi

# Settings for a throw-away cluster: no fsync (nothing here must survive a
# power cut), small, and ready for one streaming standby.
server_options() {
  local dir=$1
  echo "-c listen_addresses= -c unix_socket_directories=$dir -c port=5432" \
       "-c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
       "-c shared_buffers=64MB -c max_connections=300 -c wal_level=replica" \
       "-c max_wal_senders=4 -c hot_standby=on -c hot_standby_feedback=on"
}

prepare_dir() {
  local dir=$1
  stop_cluster "$dir" || true
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 0700 "$dir"
  if [ -n "$owner" ]; then chown "$owner" "$dir"; fi
}

start_server() {
  local dir=$1
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 60 \
    -o "$(server_options "$dir")" start >/dev/null \
    || { tail -n 20 "$dir/log" >&2 || true; die "cannot start the server in $dir"; }
}

stop_cluster() {
  local dir=$1
  [ -f "$dir/data/postmaster.pid" ] || return 0
  as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
}

cmd=$1
case "$cmd" in
  start)
    dir=$2
    prepare_dir "$dir"
    as_owner "$bindir/initdb" -D "$dir/data" -U velmora --auth=trust -E UTF8 --locale=C \
      --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; die "initdb failed in $dir"; }
    start_server "$dir"
    ;;
  standby)
    [ $# -ge 3 ] || die "usage: pg_cluster.sh standby PRIMARY DIR"
    primary=$2
    dir=$3
    prepare_dir "$dir"
    # -R writes the standby's connection to the primary and its signal file.
    as_owner "$bindir/pg_basebackup" -h "$primary" -p 5432 -U velmora -D "$dir/data" -R \
      -X stream --no-sync >"$dir/basebackup.log" 2>&1 \
      || { cat "$dir/basebackup.log" >&2; die "pg_basebackup from $primary failed"; }
    start_server "$dir"
    ;;
  stop)
    dir=$2
    stop_cluster "$dir"
    rm -rf "$dir"
    ;;
  halt)
    stop_cluster "$2"
    ;;
  resume)
    start_server "$2"
    ;;
  conninfo)
    echo "host=$2 port=5432 user=velmora dbname=postgres"
    ;;
  *)
    die "unknown command $cmd"
    ;;
esac
