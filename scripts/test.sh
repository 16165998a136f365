#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test,
# and ends with CTest's summary.  Exit status 0 only when all pass.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)

"$top/scripts/build.sh" "$top/build"
cd "$top/build"
ctest --output-on-failure -j "$jobs" --timeout 300
