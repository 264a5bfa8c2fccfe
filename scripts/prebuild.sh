#!/usr/bin/env bash
# `npm run build:prebuilds`: builds every module file (*.node) of the CMake project
# for the platforms the package ships binaries for, and puts each where the
# loader (pkg-prebuilds) looks for it:
#   prebuilds/<Name>-<platform>-<arch>/node-napi-v<N>.node
#
#   scripts/prebuild.sh [linux-x64] [linux-arm64] [win32-x64]   (default: all)
#
#   linux-x64    this machine's compiler
#   linux-arm64  Debian's g++-aarch64-linux-gnu, with libasound2-dev:arm64 and
#                libpulse-dev:arm64 from multiarch (cmake/aarch64-linux-gnu.cmake)
#   win32-x64    scripts/build-win.sh (MinGW-w64, WASAPI, static runtimes)
#
# The Linux files carry the C++ runtime inside (-static-libstdc++
# -static-libgcc) and no JACK backend, so they need only glibc, libasound and
# libpulse(-simple) at run time. Installs nothing: .ci/run installs
# scripts/debian-packages-windows.txt and scripts/debian-packages-prebuild.txt
# (the latter after `dpkg --add-architecture arm64`).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(linux-x64 linux-arm64 win32-x64)

napi=$(node -p "require('./package.json').binary.napi_versions.join(' ')")
[ "$napi" = 8 ] || { echo "prebuild: the CMake project builds Node-API 8 only, package.json lists: $napi" >&2; exit 1; }
napi_inc=$(node -p "require('node-api-headers').include_dir")
jobs=$(nproc 2>/dev/null || echo 2)
copy=$root/node_modules/pkg-prebuilds/bin/copy.mjs

need() { # tool, Debian package
  command -v "$1" >/dev/null || { echo "prebuild: $1 not found (apt-get install $2)" >&2; exit 1; }
}

# --gc-sections drops the parts of the static C++ runtime nothing calls; kept,
# std::random_device alone would raise the glibc needed from 2.35 to 2.36
# (arc4random).
linux_link='-static-libstdc++ -static-libgcc -s -Wl,--gc-sections'

# linux_build ARCH [cmake arguments...]: every module file into build-prebuild/linux-ARCH/Release.
linux_build() {
  local dir=build-prebuild/linux-$1
  shift
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -G Ninja --no-warn-unused-cli \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_JS_INC="$napi_inc" \
    -DQUORVEX_JACK=OFF \
    -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$root/$dir/Release" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$linux_link" "-DCMAKE_MODULE_LINKER_FLAGS=$linux_link" \
    "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    exit 1
  fi
  rm -f "$dir"/Release/*.node
  cmake --build "$dir" --parallel "$jobs"
}

# ship PLATFORM ARCH DIR: every DIR/*.node into prebuilds/, replacing what
# that platform had (a module file that is gone leaves no stale binary).
ship() {
  local platform=$1 arch=$2 dir=$3 files=("$3"/*.node) f name
  [ -e "${files[0]}" ] || { echo "prebuild: no .node file in $dir" >&2; exit 1; }
  rm -rf prebuilds/*-"$platform-$arch"
  for f in "${files[@]}"; do
    name=$(basename "$f" .node)
    node "$copy" --baseDir "$dir" --source "$name.node" --name "$name" --napi_version "$napi" \
      --platform "$platform" --arch "$arch" >/dev/null
    echo "prebuild: prebuilds/$name-$platform-$arch/node-napi-v$napi.node ($(stat -c %s "$f") bytes)"
  done
}

node scripts/fetch-rtaudio.js
need cmake cmake
need ninja ninja-build
for target in "${targets[@]}"; do
  start=$SECONDS
  case $target in
    linux-x64)
      [ "$(uname -m)" = x86_64 ] || { echo "prebuild: linux-x64 is built on an x86_64 Linux machine" >&2; exit 1; }
      need g++ g++
      linux_build x64
      ship linux x64 build-prebuild/linux-x64/Release
      ;;
    linux-arm64)
      need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
      [ -e /usr/lib/aarch64-linux-gnu/pkgconfig/libpulse-simple.pc ] && [ -e /usr/lib/aarch64-linux-gnu/pkgconfig/alsa.pc ] || {
        echo "prebuild: arm64 ALSA/PulseAudio development files missing (dpkg --add-architecture arm64; apt-get install libasound2-dev:arm64 libpulse-dev:arm64)" >&2
        exit 1
      }
      linux_build arm64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
      ship linux arm64 build-prebuild/linux-arm64/Release
      ;;
    win32-x64)
      bash scripts/build-win.sh
      ship win32 x64 build-win/Release
      ;;
    *)
      echo "usage: scripts/prebuild.sh [linux-x64] [linux-arm64] [win32-x64]" >&2
      exit 2
      ;;
  esac
  echo "prebuild: $target in $((SECONDS - start)) s"
done
node scripts/prebuild-manifest.js
