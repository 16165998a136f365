#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks, and names them first.  Runs apt-get update once, and
# only when something is missing.  Runs apt-get directly as root, through
# sudo otherwise (an error when there is no sudo).  While another apt-get or
# dpkg holds the package manager's lock it says so and waits, up to 10
# minutes, then goes on.
#
# For its own test: DEPS_APT_LOCKS (the lock files, space-separated),
# DEPS_LOCK_WAIT and DEPS_LOCK_POLL (seconds).
set -euo pipefail

# clang and its sanitizer runtimes (libclang-rt) build the fuzzers; systemd
# (systemd-analyze), lintian, mandoc and dpkg-dev check the service unit, the
# Debian package and the manual pages.  python3-ldap3 is a second client
# library for the agent's protocol tests; python3-ldap, and npm with node
# where the machine has no npm of its own, run the client-library tests (npm
# installs ldapts under the build tree).  libmicrohttpd, expat and utf8proc
# serve CardDAV; vdirsyncer, khard and curl are its test clients.  A JDK
# (JNDI), php-cli with php-ldap, and lbdb with the Perl LDAP modules its
# LDAP query needs are the directory-client tests' clients.
PACKAGES=(cmake make g++ pkg-config libldap-dev liblmdb-dev libsqlite3-dev libpq-dev libssl-dev
          ldap-utils libgtest-dev libgmock-dev libbenchmark-dev openssl sqlite3 postgresql procps
          systemd clang libclang-rt-14-dev
          lintian mandoc dpkg-dev gzip python3-ldap3 python3-ldap
          libmicrohttpd-dev libexpat1-dev libutf8proc-dev vdirsyncer khard curl libxxhash-dev
          default-jdk-headless php-cli php-ldap lbdb libnet-ldap-perl libauthen-sasl-perl)
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
# Extra packages asked for by the caller (for example the benchmark's slapd).
PACKAGES+=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || {
    echo "deps: not root and no sudo here; run this as root, or install sudo, to install: ${missing[*]}" >&2
    exit 1
  }
  SUDO=sudo
fi

read -r -a LOCKS <<<"${DEPS_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"
LOCK_WAIT=${DEPS_LOCK_WAIT:-600}
LOCK_POLL=${DEPS_LOCK_POLL:-5}
lock_deadline=$((SECONDS + LOCK_WAIT))

# 0 while some process holds one of the package manager's locks: the kernel
# lists every held lock in /proc/locks by device and inode.
lock_held() {
  local f inode
  for f in "${LOCKS[@]}"; do
    inode=$(stat -c %i "$f" 2>/dev/null) || continue
    grep -Eq "^[0-9]+: .* [0-9a-f]+:[0-9a-f]+:$inode " /proc/locks 2>/dev/null && return 0
  done
  return 1
}

# Waits while the lock is held, until the deadline shared by all steps.
wait_for_lock() {
  lock_held || return 0
  echo "deps: another apt-get or dpkg holds the package manager's lock; waiting for it (up to $((LOCK_WAIT / 60)) minutes)"
  while lock_held && [ $SECONDS -lt $lock_deadline ]; do sleep "$LOCK_POLL"; done
  if lock_held; then
    echo "deps: the lock is still held; going on (apt-get says so if it cannot get it)"
  else
    echo "deps: the lock is free; going on"
  fi
}

# apt-get as root or through sudo; the environment goes through env because
# sudo resets it.  apt's own wait covers a lock taken just after the look.
apt_get() {
  wait_for_lock
  local left=$((lock_deadline - SECONDS))
  [ $left -gt 0 ] || left=0
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$left "$@"
}

echo "deps: installing ${missing[*]}"
apt_get update -qq
apt_get install -y --no-install-recommends "${missing[@]}"
