#!/usr/bin/env bash
# The README's install section tells an administrator, in this order, how to
# install the package (by the name cpack gives it for this release), where
# the state lives, and how to check and reload; the commands it shows
# exist as shown and run as root or through sudo.
#
#   readme_install_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$1
source=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

section=$(sed -n '/^## Installing$/,/^## /p' "$source/README.md")
[ -n "$section" ] || { echo "FAIL: no Installing section"; exit 1; }
version=$(sed -n 's/^project(velmora_addressbook VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
# The steps, each after the one before.
last=0
for step in "cpack -G DEB" "apt install ./build/velmora-addressbook_${version}_${arch}.deb" \
            "/var/lib/velmora" "directory.db" "pindar --check" "systemctl enable --now pindar" \
            "systemctl reload pindar"; do
  at=$(grep -nF -- "$step" <<<"$section" | head -1 | cut -d: -f1)
  if [ -z "$at" ]; then
    fail "the install section does not say: $step"
  elif [ "$at" -lt "$last" ]; then
    fail "the install section says \"$step\" before the step it follows"
  else
    last=$at
  fi
done
# The commands work as root (where sudo may be missing) and through sudo:
# none starts with a bare sudo, and the line that sets SUDO gives nothing
# for root and sudo for another account.
grep -nE '^ +sudo ' <<<"$section" | while read -r line; do fail "a command needs sudo: $line"; done
grep -qE '^ +sudo ' <<<"$section" && fail "the install section has commands that need sudo"
sudo_line=$(grep -E '^ +SUDO=' <<<"$section" | head -1)
if [ -z "$sudo_line" ]; then
  fail "the install section does not set SUDO"
else
  fake=$(mktemp -d "${TMPDIR:-/tmp}/readme-id.XXXXXX")
  printf '#!/bin/sh\necho "$FAKE_UID"\n' >"$fake/id"
  chmod +x "$fake/id"
  for c in "0:" "1000:sudo"; do
    got=$(FAKE_UID=${c%%:*} PATH="$fake:$PATH" bash -c "$sudo_line; printf %s \"\$SUDO\"")
    [ "$got" = "${c#*:}" ] || fail "SUDO for uid ${c%%:*} is '$got', not '${c#*:}'"
  done
  rm -rf "$fake"
fi
# What it says of the programs holds for this build.
"$build/agent/pindar" --help | grep -q -- '--check' || fail "pindar --help has no --check"
"$build/tools/dirtool" --help | grep -q 'import-ldap' || fail "dirtool --help has no import-ldap"
grep -q 'ExecReload=/bin/kill -HUP' "$source/packaging/pindar.service.in" || fail "the unit's reload is no SIGHUP"
[ $failures = 0 ] && echo "README install section: all checks passed"
[ $failures = 0 ]
