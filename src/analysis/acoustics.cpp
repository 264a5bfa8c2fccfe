#include "analysis/acoustics.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/constants.h"
#include "common/limits.h"

namespace quorvex {
namespace {

// The base-ten octave ratio of IEC 61260-1.
const double kOctaveRatio = std::pow(10.0, 0.3);

constexpr double kOctaveNominal[] = {63, 125, 250, 500, 1000, 2000, 4000, 8000};
constexpr double kThirdNominal[] = {50,   63,   80,   100,  125,  160,  200,  250,
                                    315,  400,  500,  630,  800,  1000, 1250, 1600,
                                    2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000};
// Band index of the first entry above, counted from the 1 kHz band.
constexpr int kOctaveFirst = -4;
constexpr int kThirdFirst = -13;

// ISO 3382-1: the decay starts where the band first comes within 20 dB of its peak.
constexpr double kStartBelowPeak = 0.01;
// Lundeby's first local averages span 10-50 ms; later ones follow the decay.
constexpr double kFirstIntervalSec = 0.02;
constexpr double kIntervalsPer10Db = 5.0;
constexpr int kLundebyIterations = 5;
// The first noise estimate: the last tenth of the response.
constexpr double kNoiseShare = 0.1;
// The noise is read from where the decay has fallen this far below it...
constexpr double kNoiseBelowCrossingDb = 10.0;
// ...and the late slope over this range above it.
constexpr double kLateFitTopDb = 25.0;
constexpr double kLateFitBottomDb = 5.0;
// The first slope: from the peak down to this far above the first noise estimate.
constexpr double kFirstFitBottomDb = 10.0;
constexpr double kFirstFitLowestDb = 5.0;
// The largest share of a clarity's late energy the continued tail may hold.
constexpr double kMostGuessedShare = 0.5;
// A decay time is steady when moving its range this far changes it by at
// most kMostShift.
constexpr double kRangeShakeDb = 0.5;
constexpr double kMostShift = 0.1;
// The most the stretch after a crossing may hold over the noise: 2 dB.
const double kSpentRatio = std::pow(10.0, 0.2);
// Dynamic range each figure's range needs: its lower end plus kNoiseMarginDb.
constexpr double kEdtNeedsDb = 10.0 + kNoiseMarginDb;
constexpr double kT20NeedsDb = 25.0 + kNoiseMarginDb;
constexpr double kT30NeedsDb = 35.0 + kNoiseMarginDb;
// Decay curve for plotting: one point a millisecond.
constexpr double kDecayStepSec = 0.001;
// No decay: less than this of the energy (dB) comes later than this after the start.
constexpr double kNoDecayAfterSec = 0.005;
constexpr double kNoDecayBelowDb = -80.0;
// Levels a reverberation time's line is fitted to, at most.
constexpr size_t kFitPoints = 4096;
// Bands filtered side by side.
constexpr size_t kLanes = 4;

double toDb(double power) { return 10.0 * std::log10(power); }

// Level in dB = a + b t, t in seconds.
struct Line {
  double a = 0.0;
  double b = 0.0;
  double r = 0.0;  // |correlation|
  double timeAt(double db) const { return (db - a) / b; }
};

// Least squares over the points [from, to) of (t, y); at least two points.
Line fitLine(const double* t, const double* y, size_t from, size_t to) {
  const double n = static_cast<double>(to - from);
  double mt = 0.0, my = 0.0;
  for (size_t i = from; i < to; ++i) {
    mt += t[i];
    my += y[i];
  }
  mt /= n;
  my /= n;
  double stt = 0.0, sty = 0.0, syy = 0.0;
  for (size_t i = from; i < to; ++i) {
    const double dt = t[i] - mt;
    const double dy = y[i] - my;
    stt += dt * dt;
    sty += dt * dy;
    syy += dy * dy;
  }
  Line line;
  line.b = stt > 0.0 ? sty / stt : 0.0;
  line.a = my - line.b * mt;
  line.r = stt > 0.0 && syy > 0.0 ? std::abs(sty) / std::sqrt(stt * syy) : 0.0;
  return line;
}

// Energy of a decay, h^2 from its start, held as sums from each sample to
// the end: any interval's energy in constant time, and accurate far down the
// tail, where sums from the start would have lost the digits.
struct Energy {
  const double* e;
  size_t m;
  const double* after;  // after[i] = e[i] + ... + e[m - 1]; after[m] = 0

  // `sums` is the caller's, reused from band to band.
  Energy(const double* energy, size_t count, SignalVector& sums) : e(energy), m(count) {
    sums.resize(count + 1);
    sums[count] = 0.0;
    for (size_t i = m; i-- > 0;) sums[i] = sums[i + 1] + e[i];
    after = sums.data();
  }
  double sum(size_t from, size_t to) const { return after[from] - after[to]; }
  double mean(size_t from, size_t to) const {
    return to > from ? sum(from, to) / static_cast<double>(to - from) : 0.0;
  }
};

// Mean energy per sample over consecutive intervals of `length` samples, at
// each interval's centre; intervals without energy are left out.
struct Envelope {
  std::vector<double> t, db;
  size_t peak = 0;  // index of the loudest interval
};

Envelope smoothEnergy(const Energy& energy, size_t length, double fs) {
  Envelope env;
  for (size_t from = 0; from < energy.m; from += length) {
    const size_t to = std::min(energy.m, from + length);
    const double mean = energy.mean(from, to);
    if (!(mean > 0.0)) continue;
    env.t.push_back(0.5 * static_cast<double>(from + to) / fs);
    env.db.push_back(toDb(mean));
  }
  env.peak = static_cast<size_t>(
      std::distance(env.db.begin(), std::max_element(env.db.begin(), env.db.end())));
  return env;
}

// Where the decay meets the noise, after Lundeby, Vigran, Bietz and Vorlaender
// (1995): the noise from the tail, a slope from the smoothed decay, their
// crossing, then noise and late slope again around it until it settles.
struct NoiseTail {
  bool decays = false;  // a slope was found
  bool noiseless = false;
  double noise = 0.0;     // mean energy per sample
  double peakDb = 0.0;    // loudest local average
  size_t truncation = 0;  // samples from the start
  Line late;              // the late decay, dB over seconds
  size_t interval = 1;    // of the last local averages, in samples
};

NoiseTail findNoiseTail(const Energy& energy, double fs) {
  const size_t m = energy.m;
  NoiseTail tail;
  const auto first = std::max<size_t>(1, static_cast<size_t>(std::lround(kFirstIntervalSec * fs)));
  Envelope env = smoothEnergy(energy, first, fs);
  tail.interval = first;
  // No interval with energy to speak of (its sums lost to rounding): no decay.
  if (env.db.empty()) return tail;
  tail.peakDb = env.db[env.peak];
  const auto noiseFrom =
      static_cast<size_t>(std::floor((1.0 - kNoiseShare) * static_cast<double>(m)));
  tail.noise = energy.mean(noiseFrom, m);
  if (!(tail.noise > 0.0)) {
    // Digital silence at the end: nothing to truncate or compensate.
    tail.noiseless = true;
    size_t last = m;
    while (last > 0 && !(energy.e[last - 1] > 0.0)) --last;
    tail.truncation = last;
    const size_t to = env.db.size();
    if (to - env.peak >= 2) {
      tail.late = fitLine(env.t.data(), env.db.data(), env.peak, to);
      tail.decays = tail.late.b < 0.0;
    }
    return tail;
  }
  double noiseDb = toDb(tail.noise);
  // The loudest interval is left out of every fit against the noise: a
  // direct sound well above the reverberation would make the slope its own
  // drop, and the crossing would land in the early decay. A decay that
  // stands less than
  // kFirstFitBottomDb over the noise is fitted down to kFirstFitLowestDb.
  const size_t after = env.peak + 1;
  const auto reach = [&](double aboveDb) {
    size_t to = after;
    while (to < env.db.size() && env.db[to] >= noiseDb + aboveDb) ++to;
    return to;
  };
  size_t to = reach(kFirstFitBottomDb);
  if (to < after + 2) to = reach(kFirstFitLowestDb);
  if (to < after + 2) return tail;
  Line line = fitLine(env.t.data(), env.db.data(), after, to);
  if (!(line.b < 0.0)) return tail;
  tail.decays = true;
  double crossing = line.timeAt(noiseDb);
  for (int iteration = 0; iteration < kLundebyIterations; ++iteration) {
    const double secPer10Db = 10.0 / -line.b;
    const auto length = std::clamp<size_t>(
        static_cast<size_t>(std::lround(secPer10Db / kIntervalsPer10Db * fs)), 1, m);
    Envelope finer = smoothEnergy(energy, length, fs);
    if (finer.db.empty()) break;
    env = std::move(finer);
    tail.interval = length;
    const double noiseAt = crossing + kNoiseBelowCrossingDb / -line.b;
    const double fromSample = std::clamp(noiseAt * fs, 0.0, static_cast<double>(noiseFrom));
    const double noise = energy.mean(static_cast<size_t>(fromSample), m);
    if (!(noise > 0.0)) break;
    tail.noise = noise;
    noiseDb = toDb(noise);
    size_t from = env.peak + 1;
    while (from < env.db.size() && env.db[from] > noiseDb + kLateFitTopDb) ++from;
    size_t end = from;
    while (end < env.db.size() && env.db[end] >= noiseDb + kLateFitBottomDb) ++end;
    if (end - from < 2) break;
    const Line late = fitLine(env.t.data(), env.db.data(), from, end);
    if (!(late.b < 0.0)) break;
    line = late;
    const double next = line.timeAt(noiseDb);
    const bool settled = std::abs(next - crossing) * fs < static_cast<double>(length);
    crossing = next;
    if (settled) break;
  }
  // At a true crossing the decay is spent: the stretch after it (as long as
  // the first noise estimate's) holds the noise and at most 2 dB more. A low
  // INR can settle the iteration in the early decay, with a slope and a
  // noise that agree with each other; such a crossing moves on, 20 ms at a
  // time, to where the decay is spent, and the slope is fitted again up to it
  // over the first local averages, against the first noise estimate.
  const double noise0 = energy.mean(noiseFrom, m);
  const size_t window = m - noiseFrom;
  const auto spent = [&](size_t at) {
    return energy.mean(at, std::min(m, at + window)) <= noise0 * kSpentRatio;
  };
  auto cut =
      static_cast<size_t>(std::lround(std::clamp(crossing * fs, 1.0, static_cast<double>(m))));
  if (!spent(cut)) {
    while (cut < noiseFrom && !spent(cut)) cut += first;
    env = smoothEnergy(energy, first, fs);
    size_t last = env.peak + 1;
    while (last < env.t.size() && env.t[last] * fs < static_cast<double>(cut)) ++last;
    if (last < env.peak + 3) {
      tail.decays = false;
      return tail;
    }
    line = fitLine(env.t.data(), env.db.data(), env.peak + 1, last);
    if (!(line.b < 0.0)) {
      tail.decays = false;
      return tail;
    }
    tail.noise = noise0;
    tail.interval = first;
    crossing = static_cast<double>(std::min(cut, m)) / fs;
  }
  tail.peakDb = env.db[env.peak];
  tail.late = line;
  tail.truncation =
      static_cast<size_t>(std::lround(std::clamp(crossing * fs, 1.0, static_cast<double>(m))));
  return tail;
}

}  // namespace

std::vector<BandFilter> designBandFilters(BandSet set, double sampleRate) {
  if (!(std::isfinite(sampleRate) && sampleRate > 0.0))
    throw std::invalid_argument("sampleRate must be a positive number of samples per second");
  const bool octave = set == BandSet::Octave;
  const double b = octave ? 1.0 : 3.0;
  const double* nominal = octave ? kOctaveNominal : kThirdNominal;
  const size_t count = octave ? std::size(kOctaveNominal) : std::size(kThirdNominal);
  const int first = octave ? kOctaveFirst : kThirdFirst;
  const double fs = sampleRate;
  std::vector<BandFilter> bands(count);
  for (size_t i = 0; i < count; ++i) {
    BandFilter& band = bands[i];
    band.nominalHz = nominal[i];
    band.exactHz = 1000.0 * std::pow(kOctaveRatio, (first + static_cast<int>(i)) / b);
    band.lowHz = band.exactHz * std::pow(kOctaveRatio, -0.5 / b);
    band.highHz = band.exactHz * std::pow(kOctaveRatio, 0.5 / b);
  }
  const BandFilter& top = bands.back();
  if (!(top.highHz < fs / 2.0)) {
    const auto hz = [](double v) { return std::to_string(static_cast<long>(std::lround(v))); };
    throw std::invalid_argument("sampleRate " + hz(fs) + " puts the " + hz(top.nominalHz) +
                                " Hz band above Nyquist: its upper edge, " + hz(top.highHz) +
                                " Hz, needs a sample rate above " + hz(2.0 * top.highHz));
  }
  // Fourth-order Butterworth low-pass prototype (poles at 112.5 and 157.5
  // degrees and their mirrors) moved to the band by s -> (s^2 + w0^2) / (s B),
  // then bilinear with both edges prewarped, so they are exactly -3 dB. The
  // third order misses the lower stop band near Nyquist, where the bilinear
  // map widens the skirt.
  using C = std::complex<double>;
  const C prototypes[] = {std::polar(1.0, 5.0 * kPi / 8.0), std::polar(1.0, 7.0 * kPi / 8.0)};
  for (BandFilter& band : bands) {
    const double w1 = 2.0 * fs * std::tan(kPi * band.lowHz / fs);
    const double w2 = 2.0 * fs * std::tan(kPi * band.highHz / fs);
    const double w0 = std::sqrt(w1 * w2);
    const double width = w2 - w1;
    std::vector<C> poles;
    for (const C& p : prototypes) {
      const C root = std::sqrt(p * p * width * width - 4.0 * w0 * w0);
      poles.push_back((p * width + root) / 2.0);
      poles.push_back((p * width - root) / 2.0);
    }
    // Unity gain at the digital frequency that w0 maps to.
    const C atCentre = std::polar(1.0, -2.0 * std::atan(w0 / (2.0 * fs)));
    for (size_t k = 0; k < kBandSections; ++k) {
      const C z = (1.0 + poles[k] / (2.0 * fs)) / (1.0 - poles[k] / (2.0 * fs));
      Biquad& s = band.sections[k];
      s.a1 = -2.0 * z.real();
      s.a2 = std::norm(z);
      const C h =
          (1.0 - atCentre * atCentre) / (1.0 + s.a1 * atCentre + s.a2 * atCentre * atCentre);
      s.b0 = 1.0 / std::abs(h);
      s.b1 = 0.0;
      s.b2 = -s.b0;
    }
    // Group delay at the mid-band frequency, from the phase either side of it.
    const double w = kTwoPi * band.exactHz / fs;
    const double dw = 1e-6 * w;
    const auto response = [&](double at) {
      const C z1 = std::polar(1.0, -at);
      C h = 1.0;
      for (const Biquad& s : band.sections)
        h *= (s.b0 + s.b1 * z1 + s.b2 * z1 * z1) / (1.0 + s.a1 * z1 + s.a2 * z1 * z1);
      return h;
    };
    band.delaySamples = -std::arg(response(w + dw) / response(w - dw)) / (2.0 * dw);
  }
  return bands;
}

double bandGainDb(const BandFilter& band, double hz, double sampleRate) {
  const std::complex<double> z1 = std::polar(1.0, -kTwoPi * hz / sampleRate);
  double gain = 1.0;
  for (const Biquad& s : band.sections)
    gain *= std::abs((s.b0 + s.b1 * z1 + s.b2 * z1 * z1) / (1.0 + s.a1 * z1 + s.a2 * z1 * z1));
  return 20.0 * std::log10(gain);
}

namespace {

// The figures of the decay whose energy (h squared) is e[0..n), read from
// sample `start` (or the ISO start). `sums` is the caller's, reused from band
// to band.
DecayFigures decayFigures(const double* squared, size_t n, double fs, std::optional<size_t> start,
                          SignalVector& sums) {
  DecayFigures out;
  double peak = 0.0;
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, squared[i]);
  if (!(peak > 0.0)) return out;
  size_t s0 = 0;
  if (start) {
    s0 = *start;
  } else {
    while (squared[s0] < peak * kStartBelowPeak) ++s0;
  }
  const Energy energy(squared + s0, n - s0, sums);
  if (!(energy.after[0] > 0.0)) return out;
  const double* e = energy.e;

  const NoiseTail tail = findNoiseTail(energy, fs);
  out.inrDb =
      tail.noiseless ? std::numeric_limits<double>::infinity() : tail.peakDb - toDb(tail.noise);
  if (!tail.decays) return out;

  // Backward integration of the energy less the noise up to the truncation
  // point, plus the late decay's exponential continued past it.
  const size_t end = tail.truncation;
  const double noise = tail.noiseless ? 0.0 : tail.noise;
  const double k = tail.late.b * std::log(10.0) / 10.0;  // energy ~ exp(k t)
  const double ratio = std::exp(k / fs);                 // per sample
  const double atEnd =
      tail.noiseless
          ? 0.0
          : std::pow(10.0, (tail.late.a + tail.late.b * static_cast<double>(end) / fs) / 10.0);
  const double beyond = atEnd / (1.0 - ratio);
  // Energy from `sample` on, with the exponential beyond the truncation point.
  const auto from = [&](size_t sample) {
    if (sample >= end) return beyond * std::pow(ratio, static_cast<double>(sample - end));
    return beyond + energy.sum(sample, end) - noise * static_cast<double>(end - sample);
  };
  const double total = from(0);
  if (!(total > 0.0)) return out;
  out.truncationSec = static_cast<double>(end) / fs;
  const auto levelAt = [&](size_t i) {
    const double v = from(i);
    return v > 0.0 ? toDb(v / total) : -std::numeric_limits<double>::infinity();
  };

  // Each range is found on the energy itself; its line is fitted to at most
  // kFitPoints levels spread evenly over it, which decides nothing for a
  // straight decay and keeps long decays from costing a logarithm a sample.
  const auto firstBelow = [&](size_t first, double db) {
    const double level = total * std::pow(10.0, db / 10.0);
    size_t i = first;
    while (i < end && from(i) > level) ++i;
    return i;
  };
  // A decay time over the range from `topDb` to `bottomDb` of the decay
  // curve, and where the range ends (0: no figure).
  struct Rate {
    double topDb = 0.0, bottomDb = 0.0;
    std::optional<double> t60, r;
    size_t bottom = 0;
  };
  const auto rate = [&](double topDb, double bottomDb) {
    Rate found;
    found.topDb = topDb;
    found.bottomDb = bottomDb;
    const size_t top = topDb < 0.0 ? firstBelow(0, topDb) : 0;
    const size_t bottom = firstBelow(top, bottomDb);
    if (bottom >= end || bottom < top + 2) return found;
    const size_t stride = std::max<size_t>(1, (bottom - top) / kFitPoints);
    std::vector<double> t, y;
    for (size_t i = top; i <= bottom; i += stride) {
      t.push_back(static_cast<double>(i) / fs);
      y.push_back(levelAt(i));
    }
    const Line line = fitLine(t.data(), y.data(), 0, t.size());
    if (!(line.b < 0.0)) return found;
    found.t60 = -60.0 / line.b;
    found.r = line.r;
    found.bottom = bottom;
    return found;
  };
  // A figure that changes by more than kMostShift when its range moves
  // kRangeShakeDb turns on where a knee of the curve falls (a direct sound
  // that drops about as far as the range reaches, then a slow reverberation):
  // it is no decay rate of the room, and a trace of noise decides it.
  const auto steady = [&](const Rate& at) {
    if (!at.t60) return false;
    for (const double shift : {-kRangeShakeDb, kRangeShakeDb}) {
      const Rate moved = rate(at.topDb < 0.0 ? at.topDb + shift : 0.0, at.bottomDb + shift);
      if (!moved.t60 || std::abs(*moved.t60 / *at.t60 - 1.0) > kMostShift) return false;
    }
    return true;
  };
  const Rate edt = rate(0.0, -10.0);
  const Rate t20 = rate(-5.0, -25.0);
  const Rate t30 = rate(-5.0, -35.0);
  out.edt = edt.t60;
  out.edtR = edt.r;
  out.t20 = t20.t60;
  out.t20R = t20.r;
  out.t30 = t30.t60;
  out.t30R = t30.r;

  // Whether the decay itself (the local energy less the noise) still stands
  // kNoiseMarginDb above the noise at sample `at`, read on the interval that
  // follows it (at least 20 ms): it holds nothing of a direct sound before
  // it. A direct sound far above a faint reverberation gives an ample peak
  // to noise ratio while the decay lies in the noise.
  const auto clearOfNoise = [&](size_t at) {
    if (tail.noiseless) return true;
    const size_t length = std::max<size_t>(tail.interval, std::lround(kFirstIntervalSec * fs));
    const double local = energy.mean(at, std::min(energy.m, at + length));
    return local - noise >= noise * std::pow(10.0, kNoiseMarginDb / 10.0);
  };

  // A clarity's late energy is read where it was recorded: the decay still
  // clear of the noise at `sec`, and no more than kMostGuessedShare of it in
  // the tail continued past the truncation point. Otherwise the split rests
  // on the noise estimate or a guessed tail, and the figure is not given.
  const auto lateEnergy = [&](double sec) -> std::optional<double> {
    const auto at = static_cast<size_t>(std::lround(sec * fs));
    if (at >= end || !clearOfNoise(at)) return std::nullopt;
    const double late = from(at);
    if (!(late > 0.0 && total - late > 0.0) || beyond > kMostGuessedShare * late)
      return std::nullopt;
    return late;
  };
  if (const auto late = lateEnergy(0.05)) {
    out.c50 = toDb((total - *late) / *late);
    out.d50 = std::clamp((total - *late) / total, 0.0, 1.0);
  }
  if (const auto late = lateEnergy(0.08)) out.c80 = toDb((total - *late) / *late);
  double moment = 0.0;
  for (size_t i = 0; i < end; ++i) moment += static_cast<double>(i) * (e[i] - noise);
  // The continued tail's first moment: sum over j of (end + j) atEnd ratio^j.
  moment += beyond * static_cast<double>(end) + atEnd * ratio / ((1.0 - ratio) * (1.0 - ratio));
  out.ts = moment / fs / total;

  // A range must end where the decay is still clear of the noise.
  const double inr = *out.inrDb;
  out.edtValid = edt.t60 && inr >= kEdtNeedsDb && clearOfNoise(edt.bottom) && steady(edt);
  out.t20Valid = t20.t60 && inr >= kT20NeedsDb && clearOfNoise(t20.bottom) && steady(t20);
  out.t30Valid = t30.t60 && inr >= kT30NeedsDb && clearOfNoise(t30.bottom) && steady(t30);

  const auto step = std::max<size_t>(1, static_cast<size_t>(std::lround(kDecayStepSec * fs)));
  for (size_t i = 0; i < end; i += step) {
    const double db = levelAt(i);
    if (!std::isfinite(db)) break;
    out.decayTimes.push_back(static_cast<double>(i) / fs);
    out.decayDb.push_back(db);
  }
  return out;
}

}  // namespace

DecayFigures analyzeDecay(const SignalVector& h, double fs, std::optional<size_t> start) {
  SignalVector squared(h.size()), sums;
  for (size_t i = 0; i < h.size(); ++i) squared[i] = h[i] * h[i];
  return decayFigures(squared.data(), squared.size(), fs, start, sums);
}

void validateAcoustics(const SignalVector& ir, double sampleRate, const AcousticsRequest& request) {
  if (ir.empty()) throw std::invalid_argument("ir is empty: it must hold an impulse response");
  checkLimit("irSamples", static_cast<double>(ir.size()), "ir's length");
  bool any = false;
  for (size_t i = 0; i < ir.size(); ++i) {
    if (!std::isfinite(ir[i]))
      throw std::invalid_argument("ir[" + std::to_string(i) + "] is not a finite number");
    any = any || ir[i] != 0.0;
  }
  if (!any) throw std::invalid_argument("ir holds only zeros");
  if (request.start && *request.start >= ir.size())
    throw std::invalid_argument("start " + std::to_string(*request.start) +
                                " is past the end of ir (" + std::to_string(ir.size()) +
                                " samples)");
  designBandFilters(request.bands, sampleRate);
}

AcousticsResult analyzeRoomAcoustics(const SignalVector& ir, double sampleRate,
                                     const AcousticsRequest& request, const CancelToken* cancel) {
  validateAcoustics(ir, sampleRate, request);
  const std::vector<BandFilter> filters = designBandFilters(request.bands, sampleRate);
  AcousticsResult result;
  const size_t n = ir.size();
  // Every figure is a ratio: scaled by a power of two to a peak near 1, the
  // energies neither overflow nor sink into subnormals, and nothing rounds.
  double largest = 0.0;
  for (double v : ir) largest = std::max(largest, std::abs(v));
  const int exponent = -std::ilogb(largest);
  SignalVector scaled(n);
  for (size_t i = 0; i < n; ++i) scaled[i] = std::ldexp(ir[i], exponent);
  // One start for every band, found on the broadband response (ISO 3382-1:
  // where it first comes within 20 dB of its peak); the bands are aligned to it.
  size_t start = 0;
  if (request.start) {
    start = *request.start;
  } else {
    double peak = 0.0;
    for (double v : scaled) peak = std::max(peak, v * v);
    while (scaled[start] * scaled[start] < peak * kStartBelowPeak) ++start;
  }
  // A response with no decay (a loopback, an electrical path: all but
  // rounding noise within the first milliseconds) has no room to read; its
  // bands would read their own filters' ringing, its clarity the rounding.
  {
    double total = 0.0;
    double late = 0.0;
    const size_t lateFrom = start + static_cast<size_t>(std::lround(kNoDecayAfterSec * sampleRate));
    for (size_t i = start; i < n; ++i) {
      total += scaled[i] * scaled[i];
      if (i >= lateFrom) late += scaled[i] * scaled[i];
    }
    if (!(late > total * std::pow(10.0, kNoDecayBelowDb / 10.0))) {
      for (const BandFilter& band : filters) {
        DecayFigures f;
        f.centerHz = band.nominalHz;
        result.bands.push_back(std::move(f));
      }
      result.decays = false;
      return result;
    }
  }
  // kLanes bands run side by side: their sections are independent, so the
  // processor overlaps them instead of waiting on one band's feedback.
  // Only each band's energy is kept: its samples are squared as they leave
  // the filter, so an analysis holds (kLanes + 2) doubles a sample.
  std::vector<SignalVector> filtered(kLanes, SignalVector(n));
  SignalVector sums;
  for (size_t group = 0; group < filters.size(); group += kLanes) {
    if (cancel && cancel->cancelled()) throw Cancelled();
    const size_t lanes = std::min(kLanes, filters.size() - group);
    Biquad s[kLanes][kBandSections];
    for (size_t j = 0; j < kLanes; ++j)
      for (size_t k = 0; k < kBandSections; ++k)
        s[j][k] = filters[group + std::min(j, lanes - 1)].sections[k];
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < kLanes; ++j) {
        double v = scaled[i];
        for (size_t k = 0; k < kBandSections; ++k) v = s[j][k].process(v);
        filtered[j][i] = v * v;
      }
    }
    for (size_t j = 0; j < lanes; ++j) {
      const BandFilter& band = filters[group + j];
      // Each band is moved back by its filter's delay, so the start means the
      // same instant in every band, whatever lies before it in the response.
      const auto delay = std::min(static_cast<size_t>(std::lround(band.delaySamples)), n - 1);
      DecayFigures figures = decayFigures(filtered[j].data() + delay, n - delay, sampleRate,
                                          std::min(start, n - delay - 1), sums);
      figures.centerHz = band.nominalHz;
      // A band filter rings on its own for a time about 1 / B: a decay whose
      // product with the bandwidth is below kBandwidthTimesT reads the
      // filter as much as the room (Jacobsen; ISO 3382-2).
      const double bandwidth = band.highHz - band.lowHz;
      const auto room = [&](const std::optional<double>& t) {
        return t && bandwidth * *t >= kBandwidthTimesT;
      };
      figures.edtValid = figures.edtValid && room(figures.edt);
      figures.t20Valid = figures.t20Valid && room(figures.t20);
      figures.t30Valid = figures.t30Valid && room(figures.t30);
      result.bands.push_back(std::move(figures));
    }
  }
  filtered.clear();
  for (double& v : scaled) v *= v;
  result.broadband = decayFigures(scaled.data(), n, sampleRate, start, sums);
  return result;
}

}  // namespace quorvex
