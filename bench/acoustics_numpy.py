"""The room-acoustics analysis of roomAcoustics() written with numpy and
scipy, the anchor of bench/acoustics.js: third-octave Butterworth band-passes
(scipy's design, eighth order), the broadband ISO start, Lundeby's noise
tail, the noise-compensated Schroeder decay, T20/T30/EDT by least squares and
C50/C80. Prints one JSON line: the median time in ms and the figures.

    python3 bench/acoustics_numpy.py IR.f64 RATE RUNS
"""
import json
import sys
import time

import numpy as np
from scipy import signal

G = 10 ** 0.3


def bands(fs):
    out = []
    for k in range(-13, 11):
        fm = 1000 * G ** (k / 3)
        lo, hi = fm * G ** (-1 / 6), fm * G ** (1 / 6)
        sos = signal.butter(4, [lo, hi], btype="bandpass", fs=fs, output="sos")
        w, h = signal.sosfreqz(sos, worN=[fm * (1 - 1e-6), fm * (1 + 1e-6)], fs=fs)
        phase = np.unwrap(np.angle(h))
        delay = -(phase[1] - phase[0]) / (2 * np.pi * (w[1] - w[0]) / fs)
        out.append((sos, int(round(delay))))
    return out


def smooth(e, length, fs):
    m = len(e) // length * length
    means = e[:m].reshape(-1, length).mean(axis=1)
    if m < len(e):
        means = np.append(means, e[m:].mean())
    t = (np.arange(len(means)) * length + length / 2) / fs
    keep = means > 0
    return t[keep], 10 * np.log10(means[keep])


def fit(t, y):
    b, a = np.polyfit(t, y, 1)
    return a, b


def lundeby(e, fs):
    m = len(e)
    t, db = smooth(e, max(1, round(0.02 * fs)), fs)
    noise_from = int(np.floor(0.9 * m))
    noise = e[noise_from:].mean()
    peak = int(np.argmax(db))
    if noise <= 0:
        return None
    ndb = 10 * np.log10(noise)
    below = np.nonzero(db[peak:] < ndb + 10)[0]
    to = peak + (below[0] if len(below) else len(db) - peak)
    if to - peak < 2:
        return None
    a, b = fit(t[peak:to], db[peak:to])
    if b >= 0:
        return None
    crossing = (ndb - a) / b
    for _ in range(5):
        length = int(np.clip(round(10 / -b / 5 * fs), 1, m))
        t, db = smooth(e, length, fs)
        start = int(np.clip((crossing + 10 / -b) * fs, 0, noise_from))
        noise = e[start:].mean()
        if noise <= 0:
            break
        ndb = 10 * np.log10(noise)
        peak = int(np.argmax(db))
        above = np.nonzero(db[peak:] <= ndb + 25)[0]
        lo = peak + (above[0] if len(above) else len(db) - peak)
        below = np.nonzero(db[lo:] < ndb + 5)[0]
        hi = lo + (below[0] if len(below) else len(db) - lo)
        if hi - lo < 2:
            break
        a2, b2 = fit(t[lo:hi], db[lo:hi])
        if b2 >= 0:
            break
        a, b = a2, b2
        nxt = (ndb - a) / b
        settled = abs(nxt - crossing) * fs < length
        crossing = nxt
        if settled:
            break
    end = int(np.clip(round(crossing * fs), 1, m))
    return noise, a, b, end


def figures(h, fs, start):
    e = h[start:] ** 2
    found = lundeby(e, fs)
    if found is None:
        return None
    noise, a, b, end = found
    k = b * np.log(10) / 10
    ratio = np.exp(k / fs)
    beyond = 10 ** ((a + b * end / fs) / 10) / (1 - ratio)
    part = e[:end] - noise
    edc = np.cumsum(part[::-1])[::-1] + beyond
    total = edc[0]
    level = 10 * np.log10(np.maximum(edc, 1e-300) / total)
    t = np.arange(end) / fs
    out = {}
    for name, top, bottom in (("edt", 0, -10), ("t20", -5, -25), ("t30", -5, -35)):
        i0 = np.argmax(level <= top)
        below = np.nonzero(level[i0:] <= bottom)[0]
        if len(below) == 0:
            out[name] = None
            continue
        i1 = i0 + below[0]
        _, slope = fit(t[i0:i1 + 1], level[i0:i1 + 1])
        out[name] = -60 / slope
    for name, sec in (("c50", 0.05), ("c80", 0.08)):
        late = edc[round(sec * fs)] if round(sec * fs) < end else beyond
        out[name] = 10 * np.log10((total - late) / late)
    return out


def analyse(ir, fs, filters):
    peak = np.max(ir ** 2)
    start = int(np.argmax(ir ** 2 >= peak * 0.01))
    result = []
    for sos, delay in filters:
        y = signal.sosfilt(sos, ir)[delay:]
        result.append(figures(y, fs, min(start, len(y) - 1)))
    return result


def main():
    path, fs, runs = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    ir = np.fromfile(path, dtype="<f8")
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        filters = bands(fs)
        result = analyse(ir, fs, filters)
        times.append((time.perf_counter() - t0) * 1000)
    print(json.dumps({"ms": float(np.median(times)), "t30": [r and r["t30"] for r in result], "c80": [r and r["c80"] for r in result]}))


if __name__ == "__main__":
    main()
