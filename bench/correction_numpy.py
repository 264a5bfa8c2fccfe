"""The minimum-phase correction of designCorrection() written with numpy,
the anchor of bench/correction.js: the measurement smoothed and the target
level-matched on the log grid, the limited, range-faded correction on the
bins of an 8x transform, its folded cepstrum, the filter cut to its taps and
tapered, its peak gain and its response on the grid. Prints one JSON line:
the median time in ms and the predicted response.

    python3 bench/correction_numpy.py FREQS_DB.f64 TAPS RUNS
"""
import json
import sys
import time

import numpy as np

FS = 48000.0


def smooth(f, db, fraction):
    half = 2 ** (fraction / 2) * (1 + 1e-9)
    p = 10 ** (db / 10)
    c = np.concatenate([[0.0], np.cumsum(p)])
    lo = np.searchsorted(f, f / half, side="left")
    hi = np.searchsorted(f, f * half, side="right")
    return 10 * np.log10((c[hi] - c[lo]) / (hi - lo))


def design(f, db, taps, lo=20.0, hi=20000.0, boost=6.0, cut=24.0):
    s = smooth(f, db, 1 / 12)
    inside = (f >= lo) & (f <= hi)
    logf = np.log(f)
    d = np.diff(logf)
    w = 0.5 * (np.concatenate([[0.0], d]) + np.concatenate([d, [0.0]]))
    w[~inside] = 0.0
    target = np.sum(w * s) / np.sum(w) * np.ones_like(f)
    n = 1 << int(np.ceil(np.log2(max(65536, taps * 8))))
    hz = np.arange(n // 2 + 1) * FS / n
    want = np.interp(np.log(np.maximum(hz, 1e-9)), logf, target - s)
    safe = np.maximum(hz, 1e-9)
    octaves = np.where(hz < lo, np.log2(lo / safe), np.where(hz > hi, np.log2(safe / hi), 0.0))
    fade = np.where(octaves >= 1 / 3, 0.0, 0.5 * (1 + np.cos(np.pi * octaves * 3)))
    g = fade * np.clip(want, -cut, boost) * np.log(10) / 20
    c = np.fft.irfft(g, n)
    c[1 : n // 2] *= 2
    c[n // 2 + 1 :] = 0
    h = np.fft.irfft(np.exp(np.fft.rfft(c)[: n // 2 + 1]), n)[:taps]
    k = taps // 4
    h[-k:] *= 0.5 * (1 - np.cos(np.pi * (np.arange(k)[::-1] + 0.5) / k))
    peak = np.max(np.abs(np.fft.rfft(h, max(65536, 4 * taps))))
    z = np.exp(-2j * np.pi * np.outer(f, np.arange(taps)) / FS) @ h
    return db + 20 * np.log10(np.abs(z)), 20 * np.log10(peak)


def main():
    raw = np.fromfile(sys.argv[1], dtype="<f8")
    f, db = raw[: raw.size // 2], raw[raw.size // 2 :]
    taps, runs = int(sys.argv[2]), int(sys.argv[3])
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        predicted, peak = design(f, db, taps)
        times.append((time.perf_counter() - t) * 1000)
    print(json.dumps({"ms": float(np.median(times)), "predicted": predicted.tolist(), "peakDb": float(peak)}))


main()
