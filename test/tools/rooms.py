#!/usr/bin/env python3
"""Rooms whose truth is known, and the scores of a correction on them.

Written apart from the package: numpy and scipy only, nothing of its code.

  rooms.py make DIR
      writes DIR/rooms.json and the true impulse responses (raw float64,
      48 kHz) of three rooms: 'modal' (a speaker, room modes from 30 to 300
      Hz, a floor bounce's null, a console's 1.2 ms comb, a short tail),
      'reverberant' (the same with a diffuse tail, T60 0.85 s at 63 Hz to
      0.35 s at 8 kHz) and 'seats' (one room at five listening positions:
      modes with each seat's own coupling, reflections from the room's
      geometry, a tail of its own at each seat).

  rooms.py score SPEC.json
      SPEC: {"truth": [files], "filter": file (raw float64 taps) or "peq":
      Equalizer APO text, "target": "flat" | "house", "range": [lo, hi],
      "preampDb": dB, "normalize": true for a filter whose level is its own}; prints the scores as JSON: per seat the rms and
      largest deviation from the target at 1/6 octave within the range, the
      level 300 ms after its peak of the 50 Hz third-octave band, the
      corrected response's pre-ringing, and the filter's largest boost and
      cut within the range (and its largest boost below it), and the peak output of a
      full-scale sine switched on at the worst frequency.

  rooms.py system DIR
      writes DIR/system.json and the impulse responses of a system in the
      shoebox room, all from one timing reference (the playback's start, 5 ms
      of converters before any sound): a left and a right speaker (the right
      3 dB quieter and wired in reverse polarity) at three seats, and a sealed
      subwoofer (a 4th-order low-pass at 150 Hz, 2nd-order high-pass at 25 Hz,
      its phase switch at 180 degrees) in a corner; with each channel's true
      arrival, level and polarity.

  rooms.py sum SPEC.json
      SPEC: {"mains": [files], "subs": [files], "crossoverHz", "slope",
      "delayMs", "inverted"}; each seat's mains high-passed and subwoofer
      low-passed (Linkwitz-Riley from scipy's Butterworth, squared), the
      subwoofer delayed and signed, summed; prints per frequency over an
      octave about the crossover how far the sum falls below the two added in
      phase (mean over the seats), and its largest.

  rooms.py played SPEC.json
      SPEC: {"crossoverHz", "seats": [[true responses, one a channel], ...],
      "channels": [{"taps": raw float64 filter, "delayMs", "gainDb",
      "inverted"}, ...]}; each seat's sum of the channels through their
      filters as a convolver plays them; prints per seat, over the octave
      about the crossover, its largest dip below the parts added in phase
      and its largest deviation from flat (1/6 octave, mean taken out).

  rooms.py subs DIR
      writes the impulse responses of two sealed subwoofers in the shoebox
      room (one at the front wall's middle, one at the back wall's) at five
      seats about the listening position, from the playback's start.

  rooms.py spread SPEC.json
      SPEC: {"files": [[files of a subwoofer, one a seat], ...], "band":
      [lo, hi], "delayMs": [...], "gainDb": [...], "inverted": [...]}; the
      subwoofers' sum at each seat (whole responses, their DTFT at 24 points
      an octave); prints the mean over the band of the seats' standard
      deviation of its level in dB.
"""

import json
import os
import sys

import numpy as np
from scipy import signal

FS = 48000
LENGTH = int(1.5 * FS)
LATENCY = 480  # the direct sound, 10 ms in
C = 343.0


def biquad_highpass(f0, q):
    w0 = 2 * np.pi * f0 / FS
    alpha = np.sin(w0) / (2 * q)
    cw = np.cos(w0)
    b = np.array([(1 + cw) / 2, -(1 + cw), (1 + cw) / 2])
    a = np.array([1 + alpha, -2 * cw, 1 - alpha])
    return b / a[0], a / a[0]


def speaker():
    """A sealed two-way speaker: 2nd-order high-pass at 48 Hz, the top rolling
    off above 18 kHz, a little rise at 3 kHz; its impulse response from 0."""
    x = np.zeros(8192)
    x[0] = 1.0
    b, a = biquad_highpass(48.0, 0.75)
    y = signal.lfilter(b, a, x)
    sos = signal.butter(4, 18000, 'low', fs=FS, output='sos')
    y = signal.sosfilt(sos, y)
    # +2 dB about 3 kHz, a peaking biquad (RBJ).
    A = 10 ** (2 / 40)
    w0 = 2 * np.pi * 3000 / FS
    alpha = np.sin(w0) / (2 * 1.5)
    b = np.array([1 + alpha * A, -2 * np.cos(w0), 1 - alpha * A])
    a = np.array([1 + alpha / A, -2 * np.cos(w0), 1 - alpha / A])
    return signal.lfilter(b / a[0], a / a[0], y)


def delayed(h, seconds, gain, n):
    """h delayed by a fractional number of seconds (a windowed sinc), scaled."""
    out = np.zeros(n)
    d = seconds * FS
    i0 = int(np.floor(d))
    taps = np.arange(-32, 33)
    kernel = np.sinc(taps - (d - i0)) * np.hanning(len(taps) + 2)[1:-1]
    part = np.convolve(h, kernel)
    start = i0 - 32
    lo = max(0, start)
    hi = min(n, start + len(part))
    if hi > lo:
        out[lo:hi] += gain * part[lo - start:hi - start]
    return out


def modes(coupling, t60, length=LENGTH):
    """The modal part: a damped sine per mode, its peak `coupling[i]` times
    the direct sound's level at its frequency."""
    t = np.arange(length) / FS
    out = np.zeros(length)
    for (f, g), t6 in zip(coupling, t60):
        tau = t6 / np.log(1000.0)
        # The peak of a e^(-t/tau) sin(w t) in frequency is about a tau fs / 2.
        amplitude = 2.0 * g / (tau * FS)
        out += amplitude * np.exp(-t / tau) * np.sin(2 * np.pi * f * t)
    return out


def diffuse_tail(rng, t60_at, level_db, start_s=0.005, length=LENGTH):
    """Noise decaying with a T60 of its own in each octave band, starting
    `start_s` after the direct sound, `level_db` its energy re the direct."""
    t = np.arange(length) / FS
    out = np.zeros(length)
    for fc, t6 in t60_at:
        band = signal.butter(2, [fc / np.sqrt(2), min(fc * np.sqrt(2), 0.45 * FS)], 'band', fs=FS, output='sos')
        noise = signal.sosfilt(band, rng.standard_normal(length))
        out += noise * np.exp(-t * np.log(1000.0) / t6)
    out[: int(start_s * FS)] = 0.0
    out *= np.sqrt(10 ** (level_db / 10) / np.sum(out ** 2))
    return out


T60_TAIL = [(63, 0.85), (125, 0.75), (250, 0.6), (500, 0.5), (1000, 0.45), (2000, 0.42), (4000, 0.38), (8000, 0.35)]
MODAL = [(38, 4.0), (52, 5.0), (66, 3.2), (86, 3.6), (104, 2.6), (131, 3.0), (158, 2.2), (185, 2.8)]


def place(h):
    """The response with its direct sound at LATENCY, LENGTH samples."""
    out = np.zeros(LENGTH)
    out[LATENCY:] = h[: LENGTH - LATENCY]
    return out


def modal_room(rng, tail_db=None):
    s = speaker()
    path = np.zeros(LENGTH)
    path[0] = 1.0
    path += delayed(np.array([1.0]), 0.0019, 0.88, LENGTH)  # floor bounce: a null at 263 Hz
    path += delayed(np.array([1.0]), 0.0012, 0.45, LENGTH)  # the console: a comb every 833 Hz
    path += modes(MODAL, [0.9, 1.0, 0.8, 0.7, 0.6, 0.55, 0.5, 0.45])
    if tail_db is not None:
        path += diffuse_tail(rng, T60_TAIL, tail_db)
    return place(signal.fftconvolve(s, path)[:LENGTH])


def room_modes(size, limit_hz):
    lx, ly, lz = size
    out = []
    for nx in range(0, 12):
        for ny in range(0, 12):
            for nz in range(0, 6):
                if nx == ny == nz == 0:
                    continue
                f = C / 2 * np.sqrt((nx / lx) ** 2 + (ny / ly) ** 2 + (nz / lz) ** 2)
                if f < limit_hz:
                    out.append((f, nx, ny, nz))
    return sorted(out)


def shape(mode, pos, size):
    _, nx, ny, nz = mode
    return (np.cos(np.pi * nx * pos[0] / size[0]) * np.cos(np.pi * ny * pos[1] / size[1]) *
            np.cos(np.pi * nz * pos[2] / size[2]))


def room_path(rng, seat, size, source, tail_db, length):
    """From `source` to `seat` in a shoebox room, re the direct sound at 0:
    first-order image sources of its six surfaces, the modes below 250 Hz
    with the source's and the seat's coupling, a diffuse tail of its own."""
    r0 = np.linalg.norm(np.subtract(seat, source))
    path = np.zeros(length)
    path[0] = 1.0
    for axis in range(3):
        for wall, beta in ((0.0, 0.85), (size[axis], 0.7)):
            image = list(source)
            image[axis] = 2 * wall - source[axis]
            r = np.linalg.norm(np.subtract(seat, image))
            path += delayed(np.array([1.0]), (r - r0) / C, beta * r0 / r, length)
    coupling = []
    t60 = []
    for m in room_modes(size, 250.0):
        g = 3.0 * shape(m, source, size) * shape(m, seat, size)
        coupling.append((m[0], g))
        t60.append(0.35 + 0.25 * (250.0 - m[0]) / 250.0)
    path += modes(coupling, t60, length)
    path += diffuse_tail(rng, T60_TAIL, tail_db, length=length)
    return path


def seat_room(rng, seat, size, source):
    """One seat of a shoebox room, the speaker's direct sound at LATENCY."""
    return place(signal.fftconvolve(speaker(), room_path(rng, seat, size, source, -6.0, LENGTH))[:LENGTH])


def make(folder):
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(20270103)
    rooms = {
        'modal': [modal_room(rng)],
        'reverberant': [modal_room(rng, tail_db=-3.0)],
    }
    size = (5.6, 4.3, 2.7)
    source = (0.6, 0.9, 1.0)
    seats = [(3.4, 2.0, 1.1), (3.4, 2.6, 1.1), (3.8, 1.6, 1.15), (3.0, 2.3, 1.05), (4.0, 2.4, 1.2)]
    rooms['seats'] = [seat_room(rng, seat, size, source) for seat in seats]
    manifest = {'sampleRate': FS, 'latency': LATENCY, 'rooms': {}}
    for name, irs in rooms.items():
        files = []
        for k, h in enumerate(irs):
            file = os.path.join(folder, f'{name}-{k + 1}.f64')
            h.astype('<f8').tofile(file)
            files.append(file)
        manifest['rooms'][name] = files
    with open(os.path.join(folder, 'rooms.json'), 'w') as f:
        json.dump(manifest, f)
    print(json.dumps(manifest))


# --- A system of speakers -----------------------------------------------------

CONVERTERS_S = 0.005  # playback start to the first sound leaving a speaker
SYSTEM_LENGTH = FS  # one second


def subwoofer():
    """A sealed subwoofer: its amplifier's 4th-order low-pass at 150 Hz, 2nd-order high-pass at 25 Hz."""
    x = np.zeros(16384)
    x[0] = 1.0
    y = signal.sosfilt(signal.butter(4, 150.0, 'low', fs=FS, output='sos'), x)
    b, a = biquad_highpass(25.0, 0.707)
    return signal.lfilter(b, a, y)


def system_ir(rng, driver, seat, source, size, gain, sign):
    """The response at `seat` of `driver` at `source` from the playback's start:
    the direct sound at CONVERTERS_S + distance / C, falling as 1 / distance,
    and the room's paths after it."""
    r0 = np.linalg.norm(np.subtract(seat, source))
    h = signal.fftconvolve(driver, room_path(rng, seat, size, source, -8.0, SYSTEM_LENGTH))[:SYSTEM_LENGTH]
    return delayed(h, CONVERTERS_S + r0 / C, sign * gain / r0, SYSTEM_LENGTH), CONVERTERS_S + r0 / C


def system(folder):
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(20270104)
    size = (5.6, 4.3, 2.7)
    sources = {'L': (0.6, 1.2, 1.0), 'R': (0.6, 3.1, 1.0), 'sub': (0.3, 0.3, 0.3)}
    seats = [(3.4, 2.15, 1.1), (3.6, 1.7, 1.1), (3.2, 2.6, 1.1)]
    drivers = {'L': speaker(), 'R': speaker(), 'sub': subwoofer()}
    gains = {'L': 1.0, 'R': 10 ** (-3 / 20), 'sub': 1.0}
    signs = {'L': 1.0, 'R': -1.0, 'sub': -1.0}
    out = {'sampleRate': FS, 'channels': {}}
    for name in ('L', 'R', 'sub'):
        files, arrivals, levels = [], [], []
        for k, seat in enumerate(seats):
            h, arrival = system_ir(rng, drivers[name], seat, sources[name], size, gains[name], signs[name])
            file = os.path.join(folder, f'system-{name}-{k + 1}.f64')
            h.astype('<f8').tofile(file)
            files.append(file)
            arrivals.append(arrival * 1000.0)
            # The level as the band's mean power through the design's window (500 Hz - 2 kHz).
            freqs = log_grid(500.0, 2000.0, 24)
            levels.append(float(10 * np.log10(np.mean(10 ** (windowed_db(h, freqs, arrival * FS) / 10)))))
        out['channels'][name] = {'files': files, 'arrivalMs': arrivals, 'levelDb': levels, 'inverted': signs[name] < 0}
    with open(os.path.join(folder, 'system.json'), 'w') as f:
        json.dump(out, f)
    print(json.dumps(out))


def dtft(h, w):
    """sum h[n] exp(-i w n) at each radian frequency w."""
    return np.exp(-1j * np.outer(w, np.arange(len(h)))) @ h


def subs(folder):
    """Two subwoofers in one room, heard at five seats about the listening
    position, from the playback's start."""
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(20270105)
    size = (5.6, 4.3, 2.7)
    sources = [(0.3, 2.15, 0.3), (5.3, 2.15, 0.3)]
    seats = [(2.4, 2.15, 1.1), (2.9, 1.6, 1.1), (3.4, 2.7, 1.1), (3.9, 2.0, 1.1), (3.1, 2.9, 1.1)]
    out = {'sampleRate': FS, 'subs': []}
    for k, source in enumerate(sources):
        files, arrivals = [], []
        for j, seat in enumerate(seats):
            h, arrival = system_ir(rng, subwoofer(), seat, source, size, 1.0, 1.0)
            file = os.path.join(folder, f'sub-{k + 1}-{j + 1}.f64')
            h.astype('<f8').tofile(file)
            files.append(file)
            arrivals.append(arrival * 1000.0)
        out['subs'].append({'files': files, 'arrivalMs': arrivals})
    print(json.dumps(out))


def subs_spread(spec):
    """The seats' standard deviation of the level (dB) of the subwoofers'
    sum with the delays, gains and polarities given, its mean over the band:
    whole responses read by their DTFT."""
    freqs = log_grid(spec['band'][0], spec['band'][1], 24)
    w = 2 * np.pi * freqs / FS
    levels = []
    for j in range(len(spec['files'][0])):
        total = np.zeros(len(freqs), complex)
        for k, files in enumerate(spec['files']):
            h = np.fromfile(files[j], '<f8')
            sign = -1.0 if spec['inverted'][k] else 1.0
            total += dtft(h, w) * sign * 10 ** (spec['gainDb'][k] / 20) * np.exp(-1j * w * spec['delayMs'][k] / 1000.0 * FS)
        levels.append(20 * np.log10(np.abs(total)))
    return {'spreadDb': float(np.mean(np.std(np.array(levels), axis=0)))}


def played(spec):
    """Each seat's sum of the channels as a convolver plays them: each true
    response through its filter, delayed, scaled and signed. Over the
    octave about the crossover: the largest dip of the sum below its parts
    added in phase, and its largest deviation from flat (1/6 octave, its
    mean taken out)."""
    fc = spec['crossoverHz']
    freqs = log_grid(fc / np.sqrt(2), fc * np.sqrt(2), 48)
    w = 2 * np.pi * freqs / FS
    out = []
    for seat in spec['seats']:
        parts = []
        for file, ch in zip(seat, spec['channels']):
            y = signal.fftconvolve(np.fromfile(file, '<f8'), np.fromfile(ch['taps'], '<f8'))
            sign = -1.0 if ch['inverted'] else 1.0
            parts.append(dtft(y, w) * sign * 10 ** (ch['gainDb'] / 20) * np.exp(-1j * w * ch['delayMs'] / 1000.0 * FS))
        total = np.sum(parts, axis=0)
        inphase = np.sum(np.abs(parts), axis=0)
        level = 20 * np.log10(np.abs(total))
        smooth = np.array([np.mean(level[np.abs(np.log2(freqs / f)) <= 1 / 12]) for f in freqs])
        out.append({'largestDipDb': float(np.max(20 * np.log10(inphase / np.abs(total)))),
                    'largestDeviationDb': float(np.max(np.abs(smooth - np.mean(smooth))))})
    return {'seats': out}


def linkwitz_riley(slope, fc, kind):
    sos = signal.butter(slope // 12, fc, kind, fs=FS, output='sos')
    return np.concatenate([sos, sos])


def crossover_sum(spec):
    fc = spec['crossoverHz']
    freqs = log_grid(fc / np.sqrt(2), fc * np.sqrt(2), 48)
    dips = np.zeros(len(freqs))
    for main_file, sub_file in zip(spec['mains'], spec['subs']):
        m = signal.sosfilt(linkwitz_riley(spec['slope'], fc, 'high'), np.fromfile(main_file, '<f8'))
        b = signal.sosfilt(linkwitz_riley(spec['slope'], fc, 'low'), np.fromfile(sub_file, '<f8'))
        w = 2 * np.pi * freqs / FS
        # The transforms at the frequencies themselves (a DTFT), the subwoofer delayed and signed.
        t = np.arange(len(m))
        basis = np.exp(-1j * np.outer(w, t))
        hm = basis @ m
        hb = basis @ b * np.exp(-1j * w * spec['delayMs'] / 1000.0 * FS) * (-1.0 if spec['inverted'] else 1.0)
        dips += 20 * np.log10((np.abs(hm) + np.abs(hb)) / np.abs(hm + hb)) / len(spec['mains'])
    return {'freqs': freqs.tolist(), 'dipDb': dips.tolist(), 'largestDipDb': float(np.max(dips))}


# --- Scores -------------------------------------------------------------------

def log_grid(lo, hi, per_octave=48):
    n = int(np.floor(np.log2(hi / lo) * per_octave)) + 1
    return lo * 2.0 ** (np.arange(n) / per_octave)


def magnitude_db(h, freqs):
    n = 1 << int(np.ceil(np.log2(len(h) * 2)))
    spectrum = np.fft.rfft(h, n)
    bins = np.fft.rfftfreq(n, 1 / FS)
    power = np.abs(spectrum) ** 2
    return bins, power


def smoothed_db(h, freqs, fraction):
    """The power spectrum of h averaged over +-fraction/2 octave about each frequency."""
    bins, power = magnitude_db(h, freqs)
    cum = np.concatenate([[0.0], np.cumsum(power)])
    out = np.empty(len(freqs))
    half = 2 ** (fraction / 2)
    for i, f in enumerate(freqs):
        lo = np.searchsorted(bins, f / half)
        hi = max(np.searchsorted(bins, f * half, side='right'), lo + 1)
        out[i] = 10 * np.log10((cum[hi] - cum[lo]) / (hi - lo) + 1e-300)
    return out


def target_db(name, freqs):
    if name == 'house':
        return -0.5 * np.log2(freqs / 1000.0) + 6.0 / (1 + (freqs / 120.0) ** 2)
    return np.zeros(len(freqs))


def deviation(h, target, rng_hz):
    freqs = log_grid(20.0, 20000.0)
    s = smoothed_db(h, freqs, 1 / 6)
    t = target_db(target, freqs)
    inside = (freqs >= rng_hz[0]) & (freqs <= rng_hz[1])
    d = (s - t)[inside]
    d -= np.mean(d)
    return float(np.sqrt(np.mean(d ** 2))), float(np.max(np.abs(d)))


def onset(h):
    """Where the direct sound is: the first sample reaching half the largest
    (a floor bounce nearly as strong as the direct sound comes later)."""
    a = np.abs(h)
    return int(np.argmax(a >= 0.5 * np.max(a)))


def windowed_db(h, freqs, latency, cycles=60.0):
    """h's level at each frequency through a window of its own, as a
    correction's verification reads a response: from 1 ms before the direct
    sound (a half-cosine rise) to cycles / f after it, lengthened below 100
    Hz by 1 + (100 / f)^2 and held within 2 ms to 1 s, flat for its first
    half and a half-cosine after."""
    n = np.arange(len(h))
    t = (n - latency) / FS
    out = np.empty(len(freqs))
    pre = 0.001
    for i, f in enumerate(freqs):
        fall = np.clip(cycles / f * (1 + (100.0 / f) ** 2), 0.002, 1.0)
        w = np.zeros(len(h))
        rise = (t > -pre) & (t < 0)
        w[rise] = 0.5 * (1 + np.cos(np.pi * t[rise] / pre))
        flat = (t >= 0) & (t <= fall / 2)
        w[flat] = 1.0
        tail = (t > fall / 2) & (t < fall)
        w[tail] = 0.5 * (1 + np.cos(np.pi * (t[tail] - fall / 2) / (fall / 2)))
        keep = w > 0
        x = np.sum(h[keep] * w[keep] * np.exp(-2j * np.pi * f * t[keep]))
        out[i] = 10 * np.log10(abs(x) ** 2 + 1e-300)
    return out


def windowed_deviation(h, latency, target, rng_hz):
    """The rms deviation from the target of h read through windowed_db, at
    1/6 octave (power averaged over the points within a twelfth of an
    octave each side), the mean taken out."""
    freqs = log_grid(20.0, 20000.0)
    level = windowed_db(h, freqs, latency)
    power = 10 ** (level / 10)
    smooth = np.array([10 * np.log10(np.mean(power[np.abs(np.log2(freqs / f)) <= 1 / 12 + 1e-9]))
                       for f in freqs])
    inside = (freqs >= rng_hz[0]) & (freqs <= rng_hz[1])
    d = (smooth - target_db(target, freqs))[inside]
    d -= np.mean(d)
    return float(np.sqrt(np.mean(d ** 2)))


def band_decay_db(h, fc=50.0, after=0.3):
    """The level of h about fc `after` seconds after its peak there, against
    the peak: the envelope of h through a Gaussian-windowed tone at fc
    (sigma 25 ms, so about a third of an octave wide at 50 Hz), whose own
    response is gone long before 300 ms (a Butterworth band's rings to
    -37 dB there and would hide a corrected mode)."""
    sigma = 0.025 * FS
    t = np.arange(-int(5 * sigma), int(5 * sigma) + 1)
    kernel = np.exp(-0.5 * (t / sigma) ** 2) * np.exp(2j * np.pi * fc * t / FS)
    env = np.abs(signal.fftconvolve(h, kernel))
    peak = int(np.argmax(env))
    at = peak + int(after * FS)
    if at + int(0.01 * FS) >= len(env):
        return None
    window = env[at - int(0.01 * FS):at + int(0.01 * FS)]
    return float(20 * np.log10(np.sqrt(np.mean(window ** 2)) / env[peak] + 1e-300))


def pre_ringing_db(h):
    peak = onset(h)
    before = np.abs(h[: max(0, peak - int(0.001 * FS))])
    if len(before) == 0:
        return None
    return float(20 * np.log10(np.max(before) / abs(h[peak]) + 1e-300))


def filter_gains(fir, rng_hz):
    n = 1 << int(np.ceil(np.log2(max(len(fir), 4096) * 16)))
    g = 20 * np.log10(np.abs(np.fft.rfft(fir, n)) + 1e-300)
    f = np.fft.rfftfreq(n, 1 / FS)
    inside = (f >= rng_hz[0]) & (f <= rng_hz[1])
    below = (f > 5.0) & (f < rng_hz[0] / 2 ** (1 / 3))
    return {
        'largestBoostDb': float(np.max(g[inside])),
        'largestCutDb': float(np.min(g[inside])),
        # Below the range a cut only spares the driver; a boost is the fault.
        'largestBoostOutsideDb': float(np.max(g[below])) if below.any() else 0.0,
    }


def switched_on_peak(fir, gain):
    """The largest output of a full-scale sine switched on at 0, at the filter's
    worst frequency and phase: max over n of |sum_{m<=n} h[m] e^(-i w m)|."""
    n = 1 << int(np.ceil(np.log2(max(len(fir), 4096) * 8)))
    spec = np.abs(np.fft.rfft(fir, n))
    freqs = np.fft.rfftfreq(n, 1 / FS)
    worst = []
    # The few frequencies of the largest steady gain, and a spread of others.
    order = np.argsort(spec)[::-1]
    worst = list(freqs[order[:8]]) + list(log_grid(20.0, 20000.0, 6))
    best = 0.0
    m = np.arange(len(fir))
    for f in worst:
        partial = np.cumsum(fir * np.exp(-2j * np.pi * f * m / FS))
        best = max(best, float(np.max(np.abs(partial))))
    return best * gain


def peq_taps(text):
    """The impulse response of an Equalizer APO text's cookbook biquads (R.
    Bristow-Johnson), PK, LSC and HSC, and its preamp as a gain."""
    x = np.zeros(int(1.0 * FS))
    x[0] = 1.0
    y = x
    preamp = 1.0
    for line in text.splitlines():
        parts = line.split()
        if line.startswith('Preamp:'):
            preamp = 10 ** (float(parts[1]) / 20)
            continue
        if not line.startswith('Filter') or 'ON' not in parts:
            continue
        kind = parts[parts.index('ON') + 1]
        f0 = float(parts[parts.index('Fc') + 1])
        gain = float(parts[parts.index('Gain') + 1])
        q = float(parts[parts.index('Q') + 1])
        A = 10 ** (gain / 40)
        w0 = 2 * np.pi * f0 / FS
        alpha = np.sin(w0) / (2 * q)
        cw = np.cos(w0)
        if kind == 'PK':
            b = [1 + alpha * A, -2 * cw, 1 - alpha * A]
            a = [1 + alpha / A, -2 * cw, 1 - alpha / A]
        else:
            s = 2 * np.sqrt(A) * alpha
            if kind == 'LSC':
                b = [A * ((A + 1) - (A - 1) * cw + s), 2 * A * ((A - 1) - (A + 1) * cw), A * ((A + 1) - (A - 1) * cw - s)]
                a = [(A + 1) + (A - 1) * cw + s, -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - s]
            else:
                b = [A * ((A + 1) + (A - 1) * cw + s), -2 * A * ((A - 1) + (A + 1) * cw), A * ((A + 1) + (A - 1) * cw - s)]
                a = [(A + 1) - (A - 1) * cw + s, 2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - s]
        y = signal.lfilter(np.array(b) / a[0], np.array(a) / a[0], y)
    return y, preamp


def median_gain(fir, rng_hz):
    """A filter's median gain within the range, for one whose level is its
    own (drc normalises its filters' energy)."""
    n = 1 << int(np.ceil(np.log2(max(len(fir), 4096) * 4)))
    g = 20 * np.log10(np.abs(np.fft.rfft(fir, n)) + 1e-300)
    f = np.fft.rfftfreq(n, 1 / FS)
    return float(np.median(g[(f >= rng_hz[0]) & (f <= rng_hz[1])]))


def score(spec):
    truth = [np.fromfile(f, '<f8') for f in spec['truth']]
    rng_hz = spec.get('range', [20.0, 20000.0])
    target = spec.get('target', 'flat')
    if 'peq' in spec:
        fir, gain = peq_taps(spec['peq'])
    elif 'filter' in spec:
        fir = np.fromfile(spec['filter'], '<f8')
        gain = 10 ** (spec.get('preampDb', 0.0) / 20)
        if spec.get('normalize'):
            fir = fir * 10 ** (-median_gain(fir, rng_hz) / 20)
    else:
        fir = np.array([1.0])
        gain = 1.0
    seats = []
    for h in truth:
        corrected = signal.fftconvolve(h, fir)
        rms, largest = deviation(corrected, target, rng_hz)
        seats.append({
            'rmsDb': rms,
            # The filter's delay moves the direct sound; the window follows it.
            'windowedRmsDb': windowed_deviation(corrected, LATENCY + onset(corrected) - onset(h), target, rng_hz),
            'largestDb': largest,
            'decay50Db': band_decay_db(corrected),
            'preRingingDb': pre_ringing_db(corrected),
        })
    out = {'seats': seats, **filter_gains(fir, rng_hz)}
    out['switchedOnPeak'] = switched_on_peak(fir, gain)
    return out


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == 'make':
        make(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == 'system':
        system(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == 'subs':
        subs(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == 'spread':
        with open(sys.argv[2]) as f:
            print(json.dumps(subs_spread(json.load(f))))
    elif len(sys.argv) == 3 and sys.argv[1] == 'played':
        with open(sys.argv[2]) as f:
            print(json.dumps(played(json.load(f))))
    elif len(sys.argv) == 3 and sys.argv[1] == 'sum':
        with open(sys.argv[2]) as f:
            print(json.dumps(crossover_sum(json.load(f))))
    elif len(sys.argv) == 3 and sys.argv[1] == 'score':
        with open(sys.argv[2]) as f:
            print(json.dumps(score(json.load(f))))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
