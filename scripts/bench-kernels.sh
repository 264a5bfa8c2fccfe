#!/usr/bin/env bash
# The kernels against the best libraries, each ratio against its anchor
# measured in the same run: FFT and deconvolution against FFTW (ESTIMATE
# plans, one thread; bench/kernels_vs_fftw.cpp, the only program that links
# FFTW), generateFirLite against scipy.signal.firwin2 (bench/fir_vs_scipy.js).
# Needs the module built (npm install), libfftw3-dev and python3-scipy.
#
#   scripts/bench-kernels.sh [rounds of the FFTW comparison (15)]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DQUORVEX_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --parallel "$(nproc)" --target kernels_vs_fftw >/dev/null || {
  echo "bench-kernels: no FFTW anchor (apt-get install libfftw3-dev pkg-config)" >&2
  exit 1
}
# The first python3 on the path may be one without scipy (pyenv, venvs).
python=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import scipy.signal' 2>/dev/null; then python=$candidate && break; fi
done
[[ -n $python ]] || { echo "bench-kernels: scipy not found (apt-get install python3-scipy)" >&2; exit 1; }

./build-bench/kernels_vs_fftw "${1:-15}"
node bench/fir_vs_scipy.js "$python"
