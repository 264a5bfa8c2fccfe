#include "analysis/live.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>

#include "common/constants.h"
#include "dsp/real_fft.h"
#include "dsp/response.h"

namespace quorvex {
namespace {

using Complex = std::complex<double>;

constexpr uint32_t kBandFft = 16384;  // the analyzer's block
// The transfer function's blocks, half overlapped: each frequency is read
// from the shortest whose bins are at most 1/24 octave apart there, so the
// resolution is a constant part of an octave and the top end follows fast.
constexpr uint32_t kTransferSizes[] = {kLiveTransferFft, kLiveTransferFft / 4,
                                       kLiveTransferFft / 16};
constexpr double kBinsPerOctaveAtLeast = 24.0;
constexpr uint32_t kDelayFft = 1u << 17;  // the delay finder's correlation, half of it signal
constexpr double kDelayEverySec = 1.0;
constexpr double kFloorDb = -400.0;

// IEC 61672-1's pole frequencies.
constexpr double kF1 = 20.598997, kF2 = 107.65265, kF3 = 737.86223, kF4 = 12194.217;

double db10(double power) { return power > 0.0 ? 10.0 * std::log10(power) : kFloorDb; }

// A first-order section from the bilinear transform, its pole prewarped:
// s / (s + w) (high) or w / (s + w) (low).
struct FirstOrder {
  double b0 = 1.0, b1 = 0.0, a1 = 0.0;
  double x1 = 0.0, y1 = 0.0;
  FirstOrder() = default;
  FirstOrder(double hz, double fs, bool high) {
    const double k = 2.0 * fs;
    const double w = k * std::tan(kPi * hz / fs);
    const double a0 = k + w;
    a1 = (w - k) / a0;
    if (high) {
      b0 = k / a0;
      b1 = -k / a0;
    } else {
      b0 = w / a0;
      b1 = w / a0;
    }
  }
  double process(double x) {
    const double y = b0 * x + b1 * x1 - a1 * y1;
    x1 = x;
    y1 = y;
    return y;
  }
  Complex at(double hz, double fs) const {
    const Complex z = std::polar(1.0, -2.0 * kPi * hz / fs);
    return (b0 + b1 * z) / (1.0 + a1 * z);
  }
};

// Centres of the bands of `b` to an octave, base 2 (IEC 61260-1): odd
// b at 1000 * 2^(k / b), even b offset by half a band; 20 Hz to 20 kHz.
SignalVector bandCentres(int b, double fs) {
  SignalVector out;
  for (int k = -10 * b; k <= 5 * b; ++k) {
    const double x = b % 2 == 1 ? static_cast<double>(k) / b : (2.0 * k + 1.0) / (2.0 * b);
    const double f = 1000.0 * std::exp2(x);
    if (f >= 19.0 && f <= 20500.0 && f * std::exp2(0.5 / b) < fs / 2.0) out.push_back(f);
  }
  return out;
}

}  // namespace

double weightingDb(Weighting w, double f) {
  if (w == Weighting::Z) return 0.0;
  const auto c = [](double x) {
    const double x2 = x * x;
    return kF4 * kF4 * x2 / ((x2 + kF1 * kF1) * (x2 + kF4 * kF4));
  };
  if (w == Weighting::C) return 20.0 * std::log10(c(f) / c(1000.0));
  const auto a = [&](double x) {
    const double x2 = x * x;
    return kF4 * kF4 * x2 * x2 /
           ((x2 + kF1 * kF1) * std::sqrt((x2 + kF2 * kF2) * (x2 + kF3 * kF3)) * (x2 + kF4 * kF4));
  };
  return 20.0 * std::log10(a(f) / a(1000.0));
}

struct LiveAnalyzer::State {
  LiveSettings set;
  size_t channels;
  std::vector<FirstOrder> weighting;
  double weightingGain = 1.0;  // 0 dB at 1 kHz
  double alpha;                // the time weighting's, a sample
  double energy = 0.0;         // time-weighted mean square
  bool started = false;
  double leqSum = 0.0;
  uint64_t leqCount = 0;
  double peak = 0.0;
  uint64_t period;
  uint64_t next = 0;
  uint64_t position = 0;  // stream frames taken
  // Histories of the microphone and the reference, newest last.
  std::deque<double> mic, ref;
  size_t history;
  // The analyzer.
  SignalVector centres, bandPower;
  bool bandsStarted = false;
  SignalVector hann;
  double hannPower;
  // The transfer function.
  bool delayKnown = false;
  long delay = 0;
  double delayFraction = 0.0;
  uint64_t nextDelayAt = 0;
  // One block length's spectra, averaged.
  struct Resolution {
    uint32_t n = 0;
    SignalVector window;
    uint64_t nextBlockAt = 0;
    std::vector<double> gxx, gyy;
    std::vector<Complex> gxy;
    std::deque<std::vector<double>> recentXx, recentYy;
    std::deque<std::vector<Complex>> recentXy;
    uint64_t blocks = 0;
  };
  std::vector<Resolution> resolutions;
  SignalVector gridHz;
  std::vector<size_t> gridResolution;  // the block each grid frequency is read from
  double rmsSum = 0.0;
  uint64_t rmsCount = 0;

  explicit State(LiveSettings s) : set(std::move(s)) {
    const double fs = set.sampleRate;
    channels = std::max<uint32_t>(1, set.stride);
    if (set.weighting == Weighting::A) {
      weighting = {{kF1, fs, true}, {kF1, fs, true},  {kF2, fs, true},
                   {kF3, fs, true}, {kF4, fs, false}, {kF4, fs, false}};
    } else if (set.weighting == Weighting::C) {
      weighting = {{kF1, fs, true}, {kF1, fs, true}, {kF4, fs, false}, {kF4, fs, false}};
    }
    Complex at1k = 1.0;
    for (const FirstOrder& f : weighting) at1k *= f.at(1000.0, fs);
    weightingGain = 1.0 / std::abs(at1k);
    alpha = 1.0 - std::exp(-1.0 / ((set.slow ? 1.0 : 0.125) * fs));
    period = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(fs / set.framesPerSecond)));
    next = period;
    history = kDelayFft;
    centres = bandCentres(set.bandsPerOctave, fs);
    bandPower.assign(centres.size(), 0.0);
    const auto window = [](uint32_t n, SignalVector& w, double& power) {
      w.resize(n);
      power = 0.0;
      for (uint32_t i = 0; i < n; ++i) {
        w[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * i / n);
        power += w[i] * w[i];
      }
    };
    window(kBandFft, hann, hannPower);
    for (uint32_t n : kTransferSizes) {
      Resolution r;
      r.n = n;
      double unused = 0.0;
      window(n, r.window, unused);
      r.gxx.assign(n / 2 + 1, 0.0);
      r.gyy.assign(n / 2 + 1, 0.0);
      r.gxy.assign(n / 2 + 1, 0.0);
      resolutions.push_back(std::move(r));
    }
    for (double f = 20.0; f <= std::min(20000.0, 0.45 * fs); f *= std::exp2(1.0 / 48.0)) {
      gridHz.push_back(f);
      size_t use = 0;
      for (size_t i = 0; i < resolutions.size(); ++i)
        if (fs / resolutions[i].n <= f * (std::exp2(1.0 / kBinsPerOctaveAtLeast) - 1.0)) use = i;
      gridResolution.push_back(use);
    }
    nextDelayAt = kDelayFft / 2;
  }

  // The microphone's own response at hz, to take off (0 where none is given).
  double micDb(double hz) const {
    if (set.calibrationFreqs.size() < 2) return 0.0;
    return interpolateLog(set.calibrationFreqs, set.calibrationDb, hz);
  }

  void findDelay() {
    if (mic.size() < kDelayFft / 2) return;
    const size_t n = kDelayFft / 2;
    SignalVector x(kDelayFft, 0.0), y(kDelayFft, 0.0);
    for (size_t i = 0; i < n; ++i) {
      x[i] = ref[ref.size() - n + i];
      y[i] = mic[mic.size() - n + i];
    }
    ComplexVector fx(kDelayFft / 2 + 1), fy(kDelayFft / 2 + 1);
    realFft(x.data(), kDelayFft, fx.data());
    realFft(y.data(), kDelayFft, fy.data());
    // Each bin weighted by its own magnitude taken off (PHAT): a sharp peak
    // whatever the spectrum of the reference.
    for (size_t k = 0; k < fx.size(); ++k) {
      const Complex c = std::conj(fx[k]) * fy[k];
      const double m = std::abs(c);
      fx[k] = m > 0.0 ? c / m : 0.0;
    }
    SignalVector r(kDelayFft);
    inverseRealFft(fx.data(), kDelayFft, r.data());
    // Lags up to half the stretch, either way: 0.68 s at 48 kHz.
    const long maxLag = static_cast<long>(n) / 2;
    long best = 0;
    double bestValue = -1.0, sum = 0.0;
    const auto valueAt = [&](long lag) {
      return r[static_cast<size_t>((lag + kDelayFft) % kDelayFft)];
    };
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
      const double v = std::abs(valueAt(lag));
      sum += v * v;
      if (v > bestValue) bestValue = v, best = lag;
    }
    // Against the correlation's own floor (its rms over the lags searched):
    // noise alone peaks some 4.5 times over it, a delay hundreds of times,
    // reflections beside it or not. A periodic stimulus repeats only a
    // whole stretch (its period) away, outside the lags searched.
    const double floor = std::sqrt(sum / static_cast<double>(2 * maxLag + 1));
    if (!(bestValue > 10.0 * floor)) return;
    const double a = valueAt(best - 1), b = valueAt(best), c = valueAt(best + 1);
    const double denom = a - 2.0 * b + c;
    const double fraction = denom != 0.0 ? std::clamp(0.5 * (a - c) / denom, -0.5, 0.5) : 0.0;
    // A delay about half a sample flips between its two neighbours: only a
    // move of more than a sample starts the averages again.
    const double found = static_cast<double>(best) + fraction;
    if (!delayKnown || std::abs(found - (static_cast<double>(delay) + delayFraction)) > 1.0) {
      delay = best;
      delayFraction = fraction;
      delayKnown = true;
      resetAverages();
      return;
    }
    // The blocks stay lined up by the whole samples they were averaged with.
    delayFraction = found - static_cast<double>(delay);
  }

  void resetAverages() {
    for (Resolution& r : resolutions) {
      std::fill(r.gxx.begin(), r.gxx.end(), 0.0);
      std::fill(r.gyy.begin(), r.gyy.end(), 0.0);
      std::fill(r.gxy.begin(), r.gxy.end(), Complex(0.0));
      r.recentXx.clear();
      r.recentYy.clear();
      r.recentXy.clear();
      r.blocks = 0;
    }
  }

  void transferBlock(Resolution& r) {
    const size_t n = r.n;
    // The reference `delay` samples before the microphone's block (after
    // it, where the microphone leads).
    const long end = static_cast<long>(mic.size()) - std::max(0L, -delay);
    const long refEnd = end - delay;
    if (end - static_cast<long>(n) < 0 || refEnd - static_cast<long>(n) < 0 ||
        refEnd > static_cast<long>(ref.size()))
      return;
    SignalVector x(n), y(n);
    for (size_t i = 0; i < n; ++i) {
      x[i] = ref[static_cast<size_t>(refEnd - static_cast<long>(n) + static_cast<long>(i))] *
             r.window[i];
      y[i] =
          mic[static_cast<size_t>(end - static_cast<long>(n) + static_cast<long>(i))] * r.window[i];
    }
    ComplexVector fx(n / 2 + 1), fy(n / 2 + 1);
    realFft(x.data(), static_cast<uint32_t>(n), fx.data());
    realFft(y.data(), static_cast<uint32_t>(n), fy.data());
    std::vector<double> xx(fx.size()), yy(fx.size());
    std::vector<Complex> xy(fx.size());
    for (size_t k = 0; k < fx.size(); ++k) {
      xx[k] = std::norm(fx[k]);
      yy[k] = std::norm(fy[k]);
      xy[k] = std::conj(fx[k]) * fy[k];
    }
    if (set.averages > 0) {
      for (size_t k = 0; k < xx.size(); ++k) {
        r.gxx[k] += xx[k];
        r.gyy[k] += yy[k];
        r.gxy[k] += xy[k];
      }
      r.recentXx.push_back(std::move(xx));
      r.recentYy.push_back(std::move(yy));
      r.recentXy.push_back(std::move(xy));
      if (r.recentXx.size() > static_cast<size_t>(set.averages)) {
        for (size_t k = 0; k < r.gxx.size(); ++k) {
          r.gxx[k] -= r.recentXx.front()[k];
          r.gyy[k] -= r.recentYy.front()[k];
          r.gxy[k] -= r.recentXy.front()[k];
        }
        r.recentXx.pop_front();
        r.recentYy.pop_front();
        r.recentXy.pop_front();
      }
    } else {
      const double a =
          r.blocks == 0
              ? 1.0
              : std::min(1.0, (static_cast<double>(n) / 2.0) / (set.averagingSec * set.sampleRate));
      for (size_t k = 0; k < r.gxx.size(); ++k) {
        r.gxx[k] += a * (xx[k] - r.gxx[k]);
        r.gyy[k] += a * (yy[k] - r.gyy[k]);
        r.gxy[k] += a * (xy[k] - r.gxy[k]);
      }
    }
    ++r.blocks;
  }

  void bands(LiveFrame& f, double dt) {
    const size_t n = kBandFft;
    f.bandHz = centres;
    f.bandDb.assign(centres.size(), kFloorDb);
    if (mic.size() < n) return;
    SignalVector x(n);
    for (size_t i = 0; i < n; ++i) x[i] = mic[mic.size() - n + i] * hann[i];
    ComplexVector X(n / 2 + 1);
    realFft(x.data(), static_cast<uint32_t>(n), X.data());
    const double fs = set.sampleRate;
    const double df = fs / n;
    // Mean square a bin: |X|^2 2 / (n sum w^2) one-sided, each bin weighted
    // and the microphone's response taken off; a band takes the part of
    // each bin that falls inside it.
    SignalVector power(X.size());
    for (size_t k = 1; k < X.size(); ++k) {
      const double hz = static_cast<double>(k) * df;
      power[k] = std::norm(X[k]) * (k == X.size() - 1 ? 1.0 : 2.0) /
                 (static_cast<double>(n) * hannPower) *
                 std::pow(10.0, (weightingDb(set.weighting, hz) - micDb(hz)) / 10.0);
    }
    const double tau = set.slow ? 1.0 : 0.125;
    const double a = bandsStarted ? 1.0 - std::exp(-dt / tau) : 1.0;
    for (size_t b = 0; b < centres.size(); ++b) {
      const double lo = centres[b] * std::exp2(-0.5 / set.bandsPerOctave);
      const double hi = centres[b] * std::exp2(0.5 / set.bandsPerOctave);
      double sum = 0.0;
      const size_t k0 = static_cast<size_t>(std::max(1.0, std::floor(lo / df - 0.5)));
      const size_t k1 = std::min(power.size() - 1, static_cast<size_t>(std::ceil(hi / df + 0.5)));
      for (size_t k = k0; k <= k1; ++k) {
        const double bin = static_cast<double>(k);
        const double from = std::max(lo, (bin - 0.5) * df), to = std::min(hi, (bin + 0.5) * df);
        if (to > from) sum += power[k] * (to - from) / df;
      }
      bandPower[b] += a * (sum - bandPower[b]);
      f.bandDb[b] = db10(bandPower[b]) + set.splOffsetDb;
    }
    bandsStarted = true;
  }

  void transferOut(LiveFrame& f) {
    // Every frequency has its block averaged once at least.
    if (!set.transfer) return;
    for (const Resolution& r : resolutions)
      if (r.blocks == 0) return;
    f.hasTransfer = true;
    const Resolution& longest = resolutions.front();
    f.blocks = set.averages > 0
                   ? std::min<uint64_t>(longest.blocks, static_cast<uint64_t>(set.averages))
                   : longest.blocks;
    f.delayMs = 1000.0 * (static_cast<double>(delay) + delayFraction) / set.sampleRate;
    f.delaySamples = static_cast<double>(delay) + delayFraction;
    const double half = std::exp2(1.0 / 96.0);
    for (size_t g = 0; g < gridHz.size(); ++g) {
      const double hz = gridHz[g];
      const Resolution& r = resolutions[gridResolution[g]];
      const double df = set.sampleRate / r.n;
      // The spectra averaged over +-1/96 octave (at least the nearest bin).
      size_t k0 = static_cast<size_t>(std::ceil(hz / half / df));
      size_t k1 = static_cast<size_t>(std::floor(hz * half / df));
      if (k1 < k0) k0 = k1 = static_cast<size_t>(std::lround(hz / df));
      k1 = std::min(k1, r.gxx.size() - 1);
      double xx = 0.0, yy = 0.0;
      Complex xy = 0.0;
      for (size_t k = k0; k <= k1; ++k) xx += r.gxx[k], yy += r.gyy[k], xy += r.gxy[k];
      const Complex h = xx > 0.0 ? xy / xx : Complex(0.0);
      // The delay's fraction of a sample taken off the phase too.
      const Complex turned = h * std::polar(1.0, 2.0 * kPi * hz * delayFraction / set.sampleRate);
      f.freqs.push_back(hz);
      f.magnitudeDb.push_back(20.0 * std::log10(std::max(std::abs(h), 1e-20)) - micDb(hz));
      f.phaseDeg.push_back(std::arg(turned) * 180.0 / kPi);
      f.coherence.push_back(xx > 0.0 && yy > 0.0 ? std::min(1.0, std::norm(xy) / (xx * yy)) : 0.0);
    }
  }
};

LiveAnalyzer::LiveAnalyzer(LiveSettings settings)
    : s_(std::make_unique<State>(std::move(settings))) {}
LiveAnalyzer::~LiveAnalyzer() = default;

void LiveAnalyzer::push(const double* frames, size_t count, uint64_t at,
                        std::vector<LiveFrame>& out) {
  State& s = *s_;
  // Frames the stream's ring lost (a reader held up for seconds): the clock
  // goes on by them; both channels lost the same, so the pair stays lined up.
  if (at > s.position) s.position = at;
  for (size_t i = 0; i < count; ++i) {
    const double x = frames[i * s.channels];
    double w = x;
    for (FirstOrder& f : s.weighting) w = f.process(w);
    w *= s.weightingGain;
    const double sq = w * w;
    s.energy = s.started ? s.energy + s.alpha * (sq - s.energy) : sq;
    s.started = true;
    s.leqSum += sq;
    ++s.leqCount;
    s.peak = std::max(s.peak, std::abs(x));
    s.rmsSum += x * x;
    ++s.rmsCount;
    s.mic.push_back(x);
    if (s.set.transfer) s.ref.push_back(frames[i * s.channels + s.set.referenceAt]);
    if (s.mic.size() > s.history) s.mic.pop_front();
    if (s.ref.size() > s.history) s.ref.pop_front();
    ++s.position;
    if (s.set.transfer) {
      if (s.position >= s.nextDelayAt) {
        s.findDelay();
        s.nextDelayAt = s.position + static_cast<uint64_t>(kDelayEverySec * s.set.sampleRate);
      }
      if (s.delayKnown) {
        for (State::Resolution& r : s.resolutions) {
          if (s.position < r.nextBlockAt) continue;
          s.transferBlock(r);
          r.nextBlockAt = s.position + r.n / 2;
        }
      }
    }
    if (s.position >= s.next) {
      LiveFrame f;
      f.time = static_cast<double>(s.position) / s.set.sampleRate;
      f.levelDb = db10(s.energy) + s.set.splOffsetDb;
      f.leqDb = db10(s.leqSum / static_cast<double>(s.leqCount)) + s.set.splOffsetDb;
      f.peakDbFS = s.peak > 0.0 ? 20.0 * std::log10(s.peak) : kFloorDb;
      f.rmsDbFS = db10(s.rmsSum / static_cast<double>(std::max<uint64_t>(1, s.rmsCount)));
      s.peak = 0.0;
      s.rmsSum = 0.0;
      s.rmsCount = 0;
      s.bands(f, static_cast<double>(s.period) / s.set.sampleRate);
      s.transferOut(f);
      out.push_back(std::move(f));
      s.next += s.period;
      if (s.next <= s.position) s.next = s.position + s.period;
    }
  }
}

}  // namespace quorvex
