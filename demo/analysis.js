'use strict';
// What the demo reads off curves in JavaScript: a FIR's response on the
// measurement's grid and levels at or between frequencies.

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

const SEGMENT = 65536; // 1.37 s at 48 kHz: resolves 20 Hz with room to spare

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

module.exports = { fft, powerSpectrum, filterResponse, levelAt, meanLevel };
