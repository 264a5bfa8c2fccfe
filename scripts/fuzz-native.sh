#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-fuzz/) and runs them side by side.
#
#   scripts/fuzz-native.sh [seconds per target (300)] [target...]
#
# Each target keeps its corpus in build-fuzz/corpus/<target>, so later runs
# start from what earlier ones found. A finding is written as
# build-fuzz/artifacts/<target>/crash-* (or leak-, timeout-, oom-); replay it
# with  build-fuzz/<target> <file>.  Exit status 0: no finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true
out=build-fuzz
cc=${CC_FUZZ:-$(command -v clang-14 || command -v clang)}
cxx=${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++)}
[[ -n $cc && -n $cxx ]] || { echo "fuzz-native: clang not found (apt-get install clang-14 libclang-rt-14-dev)" >&2; exit 1; }

mkdir -p "$out"
node scripts/fetch-rtaudio.js >/dev/null
cmake -S . -B "$out" -DQUORVEX_FUZZ=ON -DQUORVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$out/cmake.log" 2>&1 || { cat "$out/cmake.log"; exit 1; }
mapfile -t all < <(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
cmake --build "$out" --parallel "$(nproc)" --target "${targets[@]}" >>"$out/cmake.log" 2>&1 || { tail -40 "$out/cmake.log"; exit 1; }

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  # -rss_limit_mb also sets the per-allocation limit: a target that tried to
  # allocate beyond it would be reported, not ignored.
  "$out/$t" "$out/corpus/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=16384 -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" \
    >"$out/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FINDING; status=1; fi
  execs=$(awk '/stat::number_of_executed_units/ { print $2 }' "$out/$t.log")
  rate=$(awk '/stat::average_exec_per_sec/ { print $2 }' "$out/$t.log")
  cov=$(grep -oE 'cov: [0-9]+' "$out/$t.log" | tail -1)
  printf 'fuzz-native: %-18s %s  %s executions in %s s (%s/s), %s, corpus %s files\n' \
    "$t" "$result" "${execs:-?}" "$seconds" "${rate:-?}" "${cov:-cov: ?}" "$(ls "$out/corpus/$t" | wc -l)"
  if [[ $result != ok ]]; then
    grep -E 'ERROR|fuzz check failed|runtime error|SUMMARY|Test unit written' "$out/$t.log" | head -20 | sed 's/^/    /'
  fi
done
exit "$status"
