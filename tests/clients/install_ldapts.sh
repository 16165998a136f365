#!/usr/bin/env bash
# Installs the npm package ldapts (the client library the agent's client
# tests use) with the machine's npm into DIR/node_modules, once: a DIR that
# has it already is left as it is.  DIR lives under the build tree; nothing
# is installed anywhere else.
#
#   install_ldapts.sh DIR
#
# Exit status 0 when DIR/node_modules/ldapts is there, 3 when npm is not
# installed, 1 when the install failed.
set -euo pipefail
dir=${1:?usage: install_ldapts.sh DIR}
version="8.2.0"
command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1 || { echo "npm or node is not installed" >&2; exit 3; }
if [ -f "$dir/node_modules/ldapts/package.json" ] &&
   grep -q "\"version\": \"$version\"" "$dir/node_modules/ldapts/package.json"; then
  exit 0
fi
mkdir -p "$dir"
cd "$dir"
[ -f package.json ] || echo '{"name": "velmora-test-clients", "private": true}' > package.json
timeout 300 npm install --no-audit --no-fund --no-save --silent "ldapts@$version" >&2 || exit 1
[ -f node_modules/ldapts/package.json ] || exit 1
