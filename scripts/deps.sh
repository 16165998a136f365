#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks.  Runs apt-get update once, and only when something is
# missing.  Uses sudo when not root.
set -euo pipefail

# clang and its sanitizer runtimes (libclang-rt) build the fuzzers; systemd
# (systemd-analyze), lintian, mandoc and dpkg-dev check the service unit, the
# Debian package and the manual pages.  python3-ldap3 is a second client
# library for the agent's protocol tests; python3-ldap, and npm with node
# where the machine has no npm of its own, run the client-library tests (npm
# installs ldapts under the build tree).  libmicrohttpd, expat and utf8proc
# serve CardDAV; vdirsyncer, khard and curl are its test clients.
PACKAGES=(cmake make g++ pkg-config libldap-dev liblmdb-dev libsqlite3-dev libpq-dev libssl-dev
          ldap-utils libgtest-dev libgmock-dev libbenchmark-dev openssl sqlite3 postgresql procps
          systemd clang libclang-rt-14-dev
          lintian mandoc dpkg-dev gzip python3-ldap3 python3-ldap
          libmicrohttpd-dev libexpat1-dev libutf8proc-dev vdirsyncer khard curl)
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
  command -v sudo >/dev/null || { echo "deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO=sudo
fi
echo "deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
