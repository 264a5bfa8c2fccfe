#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (RtAudio compiled the same way) in build-asan/ and runs them, then drives
# RtAudio through real passes on the private loopback server. Any sanitizer
# report, leaks included, fails the run.
#
#   scripts/sanitize-native.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-asan
jobs=$(nproc)
SECONDS=0

mkdir -p "$out"
node scripts/fetch-rtaudio.js >/dev/null
# GCC leaves float-cast-overflow out of -fsanitize=undefined; ask for it.
cmake -S . -B "$out" -DQUORVEX_TESTS=ON -DQUORVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-fsanitize=float-cast-overflow -fno-sanitize-recover=float-cast-overflow" \
  >"$out/cmake.log" 2>&1 || { cat "$out/cmake.log"; exit 1; }
cmake --build "$out" --parallel "$jobs" >>"$out/cmake.log" 2>&1 || { tail -40 "$out/cmake.log"; exit 1; }
driver=$out/sanitize-audio-driver
${CXX:-c++} -std=c++17 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined,float-cast-overflow \
  -fno-sanitize-recover=all -Isrc -isystem third_party/rtaudio test/tools/sanitize-audio-driver.cpp \
  "$out/libquorvex_audio.a" "$out/libquorvex_core.a" "$out/librtaudio.a" \
  $(pkg-config --libs alsa libpulse-simple libpulse) -lpthread -o "$driver"
echo "sanitize-native: built in $SECONDS s"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# RtAudio reaches the private server, never the machine's own audio.
eval "$(lib/audio-rig.sh start)"
trap 'lib/audio-rig.sh stop >/dev/null 2>&1 || true' EXIT

status=0
ctest --test-dir "$out" --output-on-failure -j "$jobs" >"$out/ctest.log" 2>&1 || status=1
grep -E 'tests passed|tests failed' "$out/ctest.log" | sed 's/^/sanitize-native: ctest: /'
((status == 0)) || grep -E -A30 'ERROR: |runtime error|Failed|\*\*\*Exception' "$out/ctest.log" | head -80

run() {
  local log=$out/driver-$1.log
  if "$driver" "$@" >"$log" 2>&1; then
    echo "sanitize-native: driver $*: $(grep -E '^(list|pass|killed|unknown|[0-9]+ devices)' "$log")"
  else
    echo "sanitize-native: driver $* FAILED:"; grep -vE '^\s*$|^RtApi' "$log" | head -60; status=1
  fi
}
run list
run pass 0.5
run unknown
# The server killed in the middle of a 3-second pass.
"$driver" killed 3 >"$out/driver-killed.log" 2>&1 &
pid=$!
sleep 1.5
kill -KILL "$QUORVEX_RIG_PID"
if wait "$pid"; then
  echo "sanitize-native: driver killed 3: $(grep -E '^killed' "$out/driver-killed.log")"
else
  echo "sanitize-native: driver killed 3 FAILED:"; grep -vE '^\s*$|^RtApi' "$out/driver-killed.log" | head -60; status=1
fi

echo "sanitize-native: $( ((status == 0)) && echo clean || echo FINDINGS ) after $SECONDS s"
exit "$status"
