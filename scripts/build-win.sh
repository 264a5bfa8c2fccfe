#!/usr/bin/env bash
# Cross-compiles QuorvexProfiler.node for 64-bit Windows (WASAPI) with
# MinGW-w64 into build-win/Release, then checks its export and import tables
# (test/win/pe.test.js).
#
#   scripts/build-win.sh              the module
#   scripts/build-win.sh --variants   also the two variants the Wine tests use:
#     build-win/nohook/Release  without the load hook (shows what it is for)
#     build-win/noac3/Release   RtAudio without IAudioClient3, which Wine 8
#                               only stubs (so a sweep can run under Wine)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

variants=0
case ${1:-} in
  --variants) variants=1 ;;
  '') ;;
  *) echo "usage: scripts/build-win.sh [--variants]" >&2; exit 2 ;;
esac

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-dlltool x86_64-w64-mingw32-objdump cmake ninja node; do
  command -v "$tool" >/dev/null || {
    echo "build-win: $tool not found (apt-get install g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 cmake ninja-build nodejs)" >&2
    exit 1
  }
done

node scripts/fetch-rtaudio.js
napi_inc=$(node -p "require('node-api-headers').include_dir")
jobs=$(nproc 2>/dev/null || echo 2)

build() { # dir, extra cmake arguments...
  local dir=$1
  shift
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -G Ninja --no-warn-unused-cli \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_JS_INC="$napi_inc" \
    -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$root/$dir/Release" \
    "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    exit 1
  fi
  # The main build makes every module file of the project (scripts/prebuild.sh
  # ships them all); a variant only the file it is about.
  local targets=()
  [ "$dir" = build-win ] || targets=(--target QuorvexProfiler)
  rm -f "$dir"/Release/*.node
  cmake --build "$dir" --parallel "$jobs" "${targets[@]}"
}

build build-win
if [ "$variants" = 1 ]; then
  build build-win/nohook -DQUORVEX_WIN_LOAD_HOOK=OFF
  build build-win/noac3 -DQUORVEX_WASAPI_AUDIOCLIENT3=OFF
fi

QUORVEX_WIN_BINARY=build-win/Release/QuorvexProfiler.node node --test --test-reporter=spec test/win/pe.test.js
echo "build-win: $root/build-win/Release/QuorvexProfiler.node"
