#!/usr/bin/env bash
# Builds the benchmarks in release mode and prints their tables.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DQUORVEX_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --parallel "$(nproc)" >/dev/null
./build-bench/bench_dsp
./build-bench/bench_wavelet
node bench/fir.js
node bench/measure.js
