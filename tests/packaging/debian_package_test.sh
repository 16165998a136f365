#!/usr/bin/env bash
# The Debian package: cpack -G DEB builds it from this build tree; it holds
# the programs, the unit, the sysusers file, the manual pages, copyright and
# changelog; its maintainer script makes the state folder and an empty
# directory on the first install (run here against a scratch root, with the
# commands that would touch this machine's users replaced); the programs
# unpacked with dpkg -x run, and pindar --check judges a directory made with
# them; lintian finds no error and no warning (when installed).
#
#   debian_package_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$1
source=$2
for tool in cpack dpkg-deb; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool not installed: no package built"; exit 0; }
done
root=$(mktemp -d "${TMPDIR:-/tmp}/velmora-deb-XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

(cd "$root" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$root/out") >"$root/cpack.log" 2>&1 ||
  { cat "$root/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$root"/out/*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { cat "$root/cpack.log"; echo "FAIL: no .deb made"; exit 1; }
echo "built $(basename "$deb")"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/sbin/pindar ./usr/sbin/qrtaudit ./usr/sbin/dirtool ./usr/bin/btrvdump \
         ./usr/lib/systemd/system/pindar.service ./usr/lib/sysusers.d/velmora.conf \
         ./usr/share/man/man8/pindar.8.gz ./usr/share/man/man8/qrtaudit.8.gz \
         ./usr/share/man/man8/dirtool.8.gz ./usr/share/man/man1/btrvdump.1.gz \
         ./usr/share/doc/velmora-addressbook/copyright \
         ./usr/share/doc/velmora-addressbook/changelog.gz; do
  grep -qx "$f" <<<"$contents" || fail "package lacks $f"
done
grep -q '^\./opt\|_CPack_Packages\|/build/' <<<"$contents" && fail "package holds build paths"

dpkg-deb -e "$deb" "$root/control"
grep -q '^Depends:.*libc6' "$root/control/control" || fail "no dependency on libc6: $(grep ^Depends "$root/control/control")"
for script in postinst prerm postrm; do
  [ -x "$root/control/$script" ] || { fail "no executable $script"; continue; }
  sh -n "$root/control/$script" || fail "$script: syntax"
done

dpkg-deb -x "$deb" "$root/image"
grep -qx 'ExecStart=/usr/sbin/pindar' "$root/image/usr/lib/systemd/system/pindar.service" ||
  fail "unit: $(grep ^ExecStart= "$root/image/usr/lib/systemd/system/pindar.service")"

# The first install, against the scratch root: the paths of the script moved
# under it, and the commands that would make a user on this machine (or
# chown to one that does not exist here) only noted.
stubs="$root/stubs"
mkdir -p "$stubs"
for cmd in systemd-sysusers chown systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$cmd" "$root" >"$stubs/$cmd"
done
# install -o/-g need the user; the mode is what matters here.
printf '#!/bin/sh\nargs=""\nwhile [ $# -gt 0 ]; do case $1 in -o|-g) shift 2;; *) args="$args $1"; shift;; esac; done\nexec /usr/bin/install $args\n' >"$stubs/install"
chmod +x "$stubs"/*
sed -e "s#/var/lib/velmora#$root/image/var/lib/velmora#g" -e "s#/usr/sbin/#$root/image/usr/sbin/#g" \
    -e "s#/run/systemd/system#$root/no-systemd#g" \
    "$root/control/postinst" >"$root/postinst"
mkdir -p "$root/image/var/lib"
for run in first again; do
  (umask 022; PATH="$stubs:$PATH" sh "$root/postinst" configure) || fail "postinst configure ($run)"
done
state="$root/image/var/lib/velmora"
[ "$(stat -c %a "$state" 2>/dev/null)" = 750 ] || fail "state folder mode $(stat -c %a "$state" 2>&1)"
[ -d "$state/dbf" ] || fail "no index folder"
[ "$(stat -c %a "$state/directory.db" 2>/dev/null)" = 600 ] || fail "directory mode $(stat -c %a "$state/directory.db" 2>&1)"
grep -q '^systemd-sysusers velmora.conf$' "$root/calls" || fail "the user is not made: $(cat "$root/calls")"
grep -q "^chown velmora:velmora $state/directory.db$" "$root/calls" || fail "the directory is not given to velmora"
[ "$(grep -c '^chown' "$root/calls")" = 1 ] || fail "the second configure changed the directory again"

# The prerm stops the agent through deb-systemd-invoke on a remove, on a
# systemd machine, and not when dpkg works on another root or upgrades.
printf '#!/bin/sh\necho "deb-systemd-invoke $*" >>"%s/prerm-calls"\n' "$root" >"$stubs/deb-systemd-invoke"
chmod +x "$stubs/deb-systemd-invoke"
mkdir -p "$root/with-systemd"
sed -e "s#/run/systemd/system#$root/with-systemd#g" "$root/control/prerm" >"$root/prerm"
: >"$root/prerm-calls"
PATH="$stubs:$PATH" sh "$root/prerm" upgrade || fail "prerm upgrade"
PATH="$stubs:$PATH" DPKG_ROOT="$root/other" sh "$root/prerm" remove || fail "prerm remove (DPKG_ROOT)"
[ -s "$root/prerm-calls" ] && fail "prerm stopped the agent on an upgrade or another root: $(cat "$root/prerm-calls")"
PATH="$stubs:$PATH" sh "$root/prerm" remove || fail "prerm remove"
[ "$(cat "$root/prerm-calls")" = "deb-systemd-invoke stop pindar.service" ] ||
  fail "prerm remove: $(cat "$root/prerm-calls")"

# The unpacked programs, on the empty directory and on the sample.
export LD_LIBRARY_PATH=
"$root/image/usr/sbin/pindar" --version | grep -q '^pindar (Velmora address book) ' || fail "pindar --version"
out=$(VELMORA_DIRECTORY="$state/directory.db" "$root/image/usr/sbin/pindar" --check 2>&1)
status=$?
[ $status = 1 ] || fail "--check of the empty directory: status $status"
grep -q 'no messaging server object' <<<"$out" || fail "--check of the empty directory: $out"
"$root/image/usr/sbin/dirtool" --db "$state/directory.db" import "$source/sample/directory.ldif" >/dev/null ||
  fail "dirtool import of the sample"
out=$(VELMORA_DIRECTORY="$state/directory.db" "$root/image/usr/sbin/pindar" --check 2>&1)
status=$?
[ $status = 0 ] || fail "--check of the sample: status $status: $out"
grep -q "^pindar: configuration of .* is usable: .*index folder $state/dbf" <<<"$out" || fail "--check: $out"

if command -v lintian >/dev/null 2>&1; then
  lintian --tag-display-limit 0 "$deb" >"$root/lintian.log" 2>&1
  cat "$root/lintian.log"
  grep -q '^E: ' "$root/lintian.log" && fail "lintian reports errors"
  grep -q '^W: ' "$root/lintian.log" && fail "lintian reports warnings"
else
  echo "lintian not installed: the package was not linted"
fi

[ $failures = 0 ] && echo "Debian package: all checks passed"
[ $failures = 0 ]
