#!/usr/bin/env bash
# GetDirectorySize (the audit tool's store space walk) against `du -s` on
# the same store of many small mailboxes, side by side on a warm cache.
# Goal: the walk within 1.2 times du's time.
#
#   bench/du_compare.sh [--build-dir DIR] [--mailboxes N]
#
# Runs the BM_StoreSpaceVersusDu case of the audit_scan_bench program in
# DIR (default build/), which builds the store in a temporary folder,
# times both walks in turn and removes the store; prints both times, their
# ratio, and whether both reported the same KiB.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
mailboxes=20000
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift ;;
    --mailboxes) mailboxes="$2"; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "du_compare.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
bench="$build/bench/audit_scan_bench"
if [ ! -x "$bench" ]; then
  echo "du_compare.sh: $bench not found; build the target audit_scan_bench first" >&2
  exit 1
fi
QRTAUDIT_BENCH_MAILBOXES="$mailboxes" "$bench" --benchmark_filter=BM_StoreSpaceVersusDu
