#!/usr/bin/env bash
# The manual pages: each installed by `cmake --install` where man finds it,
# each with the sections an administrator looks for, and mandoc -T lint
# without a warning (when mandoc is installed).
#
#   man_pages_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$1
source=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/velmora-man-XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

DESTDIR="$root" cmake --install "$build" --prefix /usr >"$root/install.log" 2>&1 ||
  { cat "$root/install.log"; fail "install"; }
for page in man8/pindar.8 man8/qrtaudit.8 man8/dirtool.8 man1/btrvdump.1; do
  name=$(basename "$page")
  installed="$root/usr/share/man/$page.gz"
  [ -f "$installed" ] || { fail "$name not installed at /usr/share/man/$page.gz"; continue; }
  cmp -s <(gzip -dc "$installed") "$source/docs/man/$name" || fail "$name: installed page differs"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "\.Sh $section" "$source/docs/man/$name" || fail "$name: no section $section"
  done
  # Every program's options are on its page.
  case $name in
    pindar.8) want="--check --version --help SIGHUP SIGTERM VELMORA_DIRECTORY Velmora:Port FILES SETTINGS" ;;
    dirtool.8) want="import-ldap --update --context --db passwd VELMORA_DIRECTORY" ;;
    qrtaudit.8) want="-a: -o: --version qrtaudit.log SIGNALS" ;;
    btrvdump.1) want="-x --version addruid.btr" ;;
  esac
  # The page as man shows it (mandoc), else its source without mdoc's
  # escapes (an option's first dash then comes from the macro).
  if command -v mandoc >/dev/null 2>&1; then
    text=$(mandoc -T ascii "$source/docs/man/$name" | col -b)
  else
    text=$(sed -e 's/\\-/-/g' -e 's/Fl \([a-z-]\)/-\1/g' "$source/docs/man/$name")
  fi
  for w in $want; do
    grep -q -e "$w" <<<"$text" || fail "$name: does not mention $w"
  done
done
if command -v mandoc >/dev/null 2>&1; then
  for page in "$source"/docs/man/*.[0-9]; do
    out=$(mandoc -T lint -W warning "$page" 2>&1) || { echo "$out"; fail "mandoc -T lint $(basename "$page")"; }
  done
else
  echo "mandoc not installed: the pages were not linted"
fi
[ $failures = 0 ] && echo "manual pages: all checks passed"
[ $failures = 0 ]
