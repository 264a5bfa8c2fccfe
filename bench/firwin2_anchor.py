#!/usr/bin/env python3
"""scipy.signal.firwin2 on the grid generateFirLite uses for up to 16383 taps:
32769 gains, nfreqs 32769 (an inverse FFT of 65536 points), Hann window.
Prints the median seconds per call as JSON, for bench/fir_vs_scipy.js.

    firwin2_anchor.py TAPS CALLS
"""
import json
import sys
import time

import numpy as np
from scipy.signal import firwin2

taps, calls = int(sys.argv[1]), int(sys.argv[2])
fs = 48000.0
# The target gains of bench/fir_vs_scipy.js's curve on the design's own grid:
# 32769 points from 0 Hz to Nyquist, 0.732421875 Hz apart.
f = 20 * 1000 ** (np.arange(200) / 199)
freq = np.linspace(0.0, fs / 2, 32769)
level = np.interp(freq, f, 6 * np.sin(np.log(f)))
gain = np.where((freq >= 20) & (freq <= 20000), 10 ** (np.minimum(-level, 9.0) / 20), 1.0)

times = []
for _ in range(calls):
    t0 = time.perf_counter()
    firwin2(taps, freq, gain, nfreqs=32769, window="hann", fs=fs)
    times.append(time.perf_counter() - t0)
times.sort()
print(json.dumps({"median": times[len(times) // 2]}))
