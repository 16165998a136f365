#!/usr/bin/env bash
# scripts/deps.sh against stand-ins for apt-get, dpkg-query, id and sudo on
# a PATH of their own: it names what it installs, runs apt-get directly as
# root and through sudo otherwise, stops with a clear line when it is
# neither root nor has sudo, and waits for a held package-manager lock
# (with a line saying so) before it goes on.
#
#   deps_test.sh BUILD_DIR SOURCE_DIR
set -u
source=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work=$(mktemp -d "${TMPDIR:-/tmp}/deps-test.XXXXXX")
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The tools deps.sh uses, and nothing else: no sudo unless a case adds it.
bin=$work/bin
mkdir -p "$bin"
for tool in bash env grep stat sleep cat; do
  ln -s "$(command -v $tool)" "$bin/$tool"
done
cat >"$bin/dpkg-query" <<'STUB'
#!/bin/bash
# Every package is installed except those named in FAKE_MISSING.
for p in $FAKE_MISSING; do [ "$p" = "${!#}" ] && exit 1; done
printf 'install ok installed'
STUB
cat >"$bin/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get as ${FAKE_VIA:-root} DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} $*" >>"$FAKE_LOG"
STUB
cat >"$bin/id" <<'STUB'
#!/bin/bash
echo "$FAKE_UID"
STUB
cat >"$work/sudo" <<'STUB'
#!/bin/bash
# sudo resets the environment: only what is passed through env arrives.
exec env -i PATH="$PATH" FAKE_LOG="$FAKE_LOG" FAKE_VIA=sudo "$@"
STUB
chmod +x "$bin"/* "$work/sudo"

# run UID SUDO(yes|no) [lock files]: deps.sh's output in $work/out, the
# apt-get calls in $work/log, its status in $status.
run() {
  rm -f "$bin/sudo" "$work/log"
  touch "$work/log"
  [ "$2" = yes ] && ln -s "$work/sudo" "$bin/sudo"
  env -i PATH="$bin" FAKE_UID="$1" FAKE_MISSING="libxxhash-dev ldap-utils" FAKE_LOG="$work/log" \
    DEPS_APT_LOCKS="${3:-$work/no-such-lock}" DEPS_LOCK_WAIT="${4:-600}" DEPS_LOCK_POLL=0.05 \
    bash "$source/scripts/deps.sh" >"$work/out" 2>&1
  status=$?
}

# name, uid, sudo present, status, how apt-get ran (or what the error says)
cases=(
  "root with sudo|0|yes|0|apt-get as root"
  "root without sudo|0|no|0|apt-get as root"
  "user with sudo|1000|yes|0|apt-get as sudo"
  "user without sudo|1000|no|1|not root and no sudo here"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name uid sudo want how <<<"$c"
  run "$uid" "$sudo"
  [ "$status" = "$want" ] || fail "$name: status $status, not $want: $(cat "$work/out")"
  if [ "$want" = 0 ]; then
    grep -q '^deps: installing ldap-utils libxxhash-dev$' "$work/out" ||
      fail "$name: the packages are not named: $(cat "$work/out")"
    [ "$(grep -c "^$how DEBIAN_FRONTEND=noninteractive " "$work/log")" = 2 ] ||
      fail "$name: apt-get did not run twice as expected: $(cat "$work/log")"
    grep -q "install -y --no-install-recommends ldap-utils libxxhash-dev$" "$work/log" ||
      fail "$name: the install line is not the expected one: $(cat "$work/log")"
  else
    grep -q "$how" "$work/out" || fail "$name: no clear error: $(cat "$work/out")"
    [ -s "$work/log" ] && fail "$name: apt-get ran: $(cat "$work/log")"
  fi
done

# A held lock: deps.sh says it waits and runs apt-get only once the lock is
# let go.
lock=$work/lock-frontend
touch "$lock"
# The process that holds the lock is the one killed: the shell takes the
# lock on its descriptor and becomes the sleep.
hold_lock() { bash -c 'exec 9>"$1"; flock 9; exec sleep 60' _ "$lock" & holder=$!; }
hold_lock
for _ in $(seq 1 200); do grep -q ":$(stat -c %i "$lock") " /proc/locks && break; sleep 0.05; done
run 0 no "$lock" &
runner=$!
for _ in $(seq 1 200); do grep -q 'waiting for it' "$work/out" 2>/dev/null && break; sleep 0.05; done
grep -q "holds the package manager's lock; waiting for it (up to 10 minutes)" "$work/out" ||
  fail "no line about the held lock: $(cat "$work/out")"
[ -s "$work/log" ] && fail "apt-get ran while the lock was held: $(cat "$work/log")"
kill "$holder"
wait "$holder" 2>/dev/null
holder=""
wait "$runner"
grep -q 'the lock is free; going on' "$work/out" || fail "no line on going on: $(cat "$work/out")"
[ "$(grep -c '^apt-get as root' "$work/log")" = 2 ] || fail "apt-get did not run after the wait"

# A lock never let go: after the wait (cut short here) it goes on anyway.
hold_lock
for _ in $(seq 1 200); do grep -q ":$(stat -c %i "$lock") " /proc/locks && break; sleep 0.05; done
run 0 no "$lock" 0
[ "$status" = 0 ] || fail "status $status after the wait ran out"
grep -q 'the lock is still held; going on' "$work/out" || fail "no line after the wait ran out: $(cat "$work/out")"
grep -q 'DPkg::Lock::Timeout=0 install' "$work/log" || fail "apt-get did not go on: $(cat "$work/log")"

[ $failures = 0 ] && echo "deps.sh: all checks passed"
[ $failures = 0 ]
