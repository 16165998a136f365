#!/usr/bin/env bash
# The whole test suite, as CI runs it:
#   1. installs what is missing (Debian packages only);
#   2. fuzzes every parser of outside input for a bounded time (when clang is
#      there, and always under CI=true; FUZZ_SECONDS, default 45 per fuzzer);
#   3. runs the concurrent tests under ThreadSanitizer;
#   4. runs the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer,
#      ending with CTest's summary.
# Exit status 0 only when everything passed.
#
#   scripts/test.sh            everything
#   scripts/test.sh --quick    step 4 only (a plain optimised build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)
# A label or filter that matches no test is an error, not a pass.
ctest_args=(--output-on-failure -j "$jobs" --timeout 300 --no-tests=error)

# The checked-in style (.clang-format) holds by itself: a source file that
# clang-format would change fails the run, naming the file.
if command -v clang-format >/dev/null 2>&1; then
  echo "== checking the code style (clang-format)"
  if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t sources < <(git -C "$top" ls-files '*.cpp' '*.h')
  else
    mapfile -t sources < <(cd "$top" && find agent audit platform tools tests fuzz bench -name '*.cpp' -o -name '*.h')
  fi
  unformatted=$(cd "$top" && clang-format --dry-run "${sources[@]}" 2>&1 |
                sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning:.*/\1/p' | sort -u)
  if [ -n "$unformatted" ]; then
    echo "these files differ from the checked-in style (clang-format -i FILE mends them):" >&2
    echo "$unformatted" >&2
    exit 1
  fi
fi

if [ "${1:-}" = "--quick" ]; then
  "$top/scripts/build.sh" "$top/build" -DBUILD_BENCHMARKS=OFF
  cd "$top/build" && exec ctest "${ctest_args[@]}"
fi

# Sanitizer builds are compiled at -O1: they stay fast to build and to run,
# and keep stack traces readable.
san_flags=(-DBUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1")

echo "== building the test suite under AddressSanitizer + UndefinedBehaviorSanitizer"
"$top/scripts/build.sh" "$top/build-asan" -DSANITIZE=address "${san_flags[@]}"

echo "== building the concurrent tests under ThreadSanitizer"
cmake -S "$top" -B "$top/build-tsan" -DSANITIZE=thread "${san_flags[@]}" >/dev/null
cmake --build "$top/build-tsan" -j "$jobs" --target concurrent_tests

if [ -x "$top/scripts/fuzz.sh" ]; then
  echo "== fuzzing"
  "$top/scripts/fuzz.sh" "${FUZZ_SECONDS:-45}"
fi

echo "== concurrent tests under ThreadSanitizer"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
(cd "$top/build-tsan" && ctest "${ctest_args[@]}" -L concurrent)

echo "== the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
cd "$top/build-asan"
ctest "${ctest_args[@]}"
