'use strict';
// What the demo derives from an impulse response in JavaScript: the
// latency, the magnitude response (windowed FFT, fractional-octave
// smoothing) and levels read off it.

// In-place iterative radix-2 FFT; re.length must be a power of two.
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let size = 2; size <= n; size <<= 1) {
    const step = (-2 * Math.PI) / size;
    const half = size >> 1;
    for (let k = 0; k < half; k++) {
      const wr = Math.cos(step * k);
      const wi = Math.sin(step * k);
      for (let s = k; s < n; s += size) {
        const t = s + half;
        const xr = re[t] * wr - im[t] * wi;
        const xi = re[t] * wi + im[t] * wr;
        re[t] = re[s] - xr;
        im[t] = im[s] - xi;
        re[s] += xr;
        im[s] += xi;
      }
    }
  }
}

function peakIndex(v) {
  let p = 0;
  for (let i = 1; i < v.length; i++) if (Math.abs(v[i]) > Math.abs(v[p])) p = i;
  return p;
}

// Power spectrum |X|^2 of `signal` zero-padded (or cut) to n samples.
function powerSpectrum(signal, n) {
  const re = new Float64Array(n);
  const im = new Float64Array(n);
  re.set(signal.subarray(0, Math.min(n, signal.length)));
  fft(re, im);
  const power = new Float64Array(n / 2 + 1);
  for (let k = 0; k <= n / 2; k++) power[k] = re[k] * re[k] + im[k] * im[k];
  return power;
}

// Log-spaced frequencies from fMin to fMax, `perOctave` points per octave.
function logGrid(fMin, fMax, perOctave) {
  const count = Math.floor(Math.log2(fMax / fMin) * perOctave) + 1;
  return Float64Array.from({ length: count }, (_, i) => fMin * 2 ** (i / perOctave));
}

// Mean power over a band of `fraction` octave around each grid frequency,
// in dB; the nearest bin where the band holds none.
function smoothDb(power, binHz, grid, fraction) {
  const out = new Float64Array(grid.length);
  const halfBand = 2 ** (fraction / 2);
  grid.forEach((f, i) => {
    const lo = Math.max(0, Math.ceil(f / halfBand / binHz));
    const hi = Math.min(power.length - 1, Math.floor((f * halfBand) / binHz));
    let sum = 0;
    let count = 0;
    for (let k = lo; k <= hi; k++) {
      sum += power[k];
      count++;
    }
    const p = count > 0 ? sum / count : power[Math.min(power.length - 1, Math.round(f / binHz))];
    out[i] = 10 * Math.log10(p + 1e-30);
  });
  return out;
}

const SEGMENT = 65536; // 1.37 s at 48 kHz: resolves 20 Hz with room to spare
const LEAD = 128; // samples kept before the peak

// Magnitude response of an impulse response: a window from just before the
// peak (raised-cosine fade-in over the lead, fade-out over the last quarter),
// then 1/6-octave smoothing on a 1/48-octave grid from 20 Hz to 20 kHz.
function magnitudeResponse(ir, sampleRate, peak = peakIndex(ir)) {
  const start = Math.max(0, peak - LEAD);
  const segment = new Float64Array(SEGMENT);
  const available = Math.min(SEGMENT, ir.length - start);
  segment.set(ir.subarray(start, start + available));
  const lead = peak - start;
  for (let i = 0; i < lead; i++) segment[i] *= 0.5 * (1 - Math.cos((Math.PI * i) / lead));
  const fadeStart = Math.floor(SEGMENT * 0.75);
  for (let i = fadeStart; i < SEGMENT; i++) {
    segment[i] *= 0.5 * (1 + Math.cos((Math.PI * (i - fadeStart)) / (SEGMENT - fadeStart)));
  }
  const power = powerSpectrum(segment, SEGMENT);
  const freqs = logGrid(20, 20000, 48);
  return { freqs, db: smoothDb(power, sampleRate / SEGMENT, freqs, 1 / 6) };
}

// Level of a response of a FIR filter on the same grid (no smoothing).
function filterResponse(taps, sampleRate, freqs) {
  const n = Math.max(SEGMENT, 2 ** Math.ceil(Math.log2(taps.length)));
  const power = powerSpectrum(taps, n);
  const binHz = sampleRate / n;
  return Float64Array.from(freqs, (f) => {
    // linear interpolation between the two neighbouring bins
    const x = f / binHz;
    const k = Math.min(power.length - 2, Math.floor(x));
    const p = power[k] + (power[k + 1] - power[k]) * (x - k);
    return 10 * Math.log10(p + 1e-30);
  });
}

// Level at frequency f, interpolated over log f.
function levelAt(freqs, db, f) {
  if (f <= freqs[0]) return db[0];
  for (let i = 1; i < freqs.length; i++) {
    if (freqs[i] >= f) {
      const u = Math.log(f / freqs[i - 1]) / Math.log(freqs[i] / freqs[i - 1]);
      return db[i - 1] + (db[i] - db[i - 1]) * u;
    }
  }
  return db[db.length - 1];
}

// Mean level between two frequencies (on the log grid).
function meanLevel(freqs, db, fLo, fHi) {
  let sum = 0;
  let count = 0;
  freqs.forEach((f, i) => {
    if (f >= fLo && f <= fHi) {
      sum += db[i];
      count++;
    }
  });
  return count > 0 ? sum / count : 0;
}

module.exports = { fft, peakIndex, powerSpectrum, logGrid, magnitudeResponse, filterResponse, levelAt, meanLevel };
