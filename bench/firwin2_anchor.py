#!/usr/bin/env python3
"""scipy.signal.firwin2 on the grid generateFirLite uses for up to 16383 taps:
nfreqs 32769 (an inverse FFT of 65536 points), Hann window. Prints the
median seconds per call as JSON, for bench/fir_vs_scipy.js.

    firwin2_anchor.py TAPS CALLS
"""
import json
import sys
import time

import numpy as np
from scipy.signal import firwin2

taps, calls = int(sys.argv[1]), int(sys.argv[2])
fs = 48000.0
# The level curve of bench/fir_vs_scipy.js, as linear gains from 0 Hz to Nyquist.
f = 20 * 1000 ** (np.arange(200) / 199)
gain_db = np.minimum(-6 * np.sin(np.log(f)), 9.0)
freq = np.concatenate(([0.0], f, [fs / 2]))
gain = np.concatenate(([1.0], 10 ** (gain_db / 20), [1.0]))

times = []
for _ in range(calls):
    t0 = time.perf_counter()
    firwin2(taps, freq, gain, nfreqs=32769, window="hann", fs=fs)
    times.append(time.perf_counter() - t0)
times.sort()
print(json.dumps({"median": times[len(times) // 2]}))
