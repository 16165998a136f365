#!/usr/bin/env bash
# Fuzzes every parser of outside input with libFuzzer for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [FUZZER...]
#
# SECONDS per fuzzer (default 45); FUZZER names (request, filter, import,
# names; default all).  Needs clang: without clang++ it says so and exits 0,
# except under CI=true, where a run that cannot fuzz fails (status 1).
#
#   1. builds the fuzz tree (build-fuzz/, or $FUZZ_BUILD_DIR) with clang,
#      libFuzzer, AddressSanitizer and UBSan;
#   2. runs every saved regression input (fuzz/regressions/<fuzzer>/) once;
#   3. runs each fuzzer over its corpus (fuzz/corpus/<fuzzer>/, new inputs
#      kept in build-fuzz/corpus/<fuzzer>/), $FUZZ_JOBS (default 2) at a
#      time, writing crashing inputs to build-fuzz/crashes/.
#
# Exit status 0 only when no regression input and no fuzzer crashed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-45}
shift || true
all_fuzzers=(request filter import names ldif_people carddav_request)
fuzzers=("$@")
[ ${#fuzzers[@]} -eq 0 ] && fuzzers=("${all_fuzzers[@]}")
jobs=${FUZZ_JOBS:-2}
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}

case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a number, not '$seconds'" >&2; exit 2 ;;
esac
for f in "${fuzzers[@]}"; do
  case " ${all_fuzzers[*]} " in
    *" $f "*) ;;
    *) echo "fuzz.sh: no fuzzer '$f' (there are: ${all_fuzzers[*]})" >&2; exit 2 ;;
  esac
done

# Says why nothing can be fuzzed; a failure in CI, where it must fuzz.
cannot_fuzz() {
  if [ "${CI:-}" = "true" ]; then
    echo "fuzz.sh: $1: cannot fuzz (CI=true; scripts/deps.sh installs what is needed)" >&2
    exit 1
  fi
  echo "$1: fuzzing skipped"
  exit 0
}

if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  cannot_fuzz "clang not found"
fi
# clang without its sanitizer runtimes cannot link a fuzzer: say so, as for
# a missing clang, rather than fail the build (outside CI).
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
  > "$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  cannot_fuzz "clang cannot link libFuzzer with the sanitizers (libclang-rt missing?)"
fi

# Longest input per fuzzer: a whole client session of requests, one
# filter (it must fit the 1023-byte request buffer), a directory text, a
# few names.
max_len() {
  case "$1" in
    request) echo 2048 ;;
    filter) echo 1023 ;;
    import) echo 4096 ;;
    names) echo 1024 ;;
    carddav_request) echo 8192 ;;
  esac
}

echo "== building the fuzzers in $build"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DBUILD_FUZZERS=ON -DSANITIZE=fuzzer \
  -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=None \
  "-DCMAKE_CXX_FLAGS=-O1 -g" "-DCMAKE_C_FLAGS=-O1 -g" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target fuzzers >/dev/null

mkdir -p "$build/crashes" "$build/logs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
failed=0

echo "== regression inputs"
for f in "${fuzzers[@]}"; do
  dir="$top/fuzz/regressions/$f"
  [ -d "$dir" ] || continue
  inputs=("$dir"/*)
  [ -e "${inputs[0]}" ] || continue
  if timeout 600 "$build/fuzz/${f}_fuzz" -runs=1 "${inputs[@]}" >"$build/logs/$f-regressions.log" 2>&1; then
    echo "$f: ${#inputs[@]} regression inputs pass"
  else
    echo "$f: a regression input fails again; see $build/logs/$f-regressions.log"
    tail -n 30 "$build/logs/$f-regressions.log"
    failed=1
  fi
done

# One fuzzer's run; its status is 0 unless it found a crash.
run_one() {
  local f=$1 work="$build/corpus/$1" log="$build/logs/$1.log"
  mkdir -p "$work"
  local dict=()
  case "$f" in request|filter) dict=(-dict="$top/fuzz/ldap.dict") ;; esac
  # The outer time-out only guards against a fuzzer that cannot stop.
  if timeout $((seconds + 120)) "$build/fuzz/${f}_fuzz" -max_total_time="$seconds" \
      -max_len="$(max_len "$f")" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$f-" "${dict[@]}" "$work" "$top/fuzz/corpus/$f" \
      >"$log" 2>&1; then
    echo "$f: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo '?') inputs in ${seconds} s, no crash"
  else
    echo "$f: CRASH; see $log and $build/crashes/$f-*"
    grep -E '^(==[0-9]+==ERROR|fuzz check failed|SUMMARY)' "$log" | head -n 5 || true
    return 1
  fi
}

echo "== fuzzing: ${seconds} s per fuzzer, $jobs at a time"
running=()
for f in "${fuzzers[@]}"; do
  run_one "$f" &
  running+=($!)
  if [ ${#running[@]} -ge "$jobs" ]; then
    wait "${running[0]}" || failed=1
    running=("${running[@]:1}")
  fi
done
for pid in "${running[@]}"; do
  wait "$pid" || failed=1
done

if [ "$failed" -ne 0 ]; then
  echo "fuzz.sh: failures found. Reproduce one with: $build/fuzz/<fuzzer>_fuzz <input>;"
  echo "keep the input as fuzz/regressions/<fuzzer>/<what-it-shows> once it is fixed."
  exit 1
fi
echo "fuzz.sh: no crash"
