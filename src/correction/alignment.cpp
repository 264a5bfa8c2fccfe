#include "correction/alignment.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/constants.h"
#include "common/limits.h"
#include "dsp/crossover.h"
#include "dsp/response.h"

namespace quorvex {
namespace {

using Complex = std::complex<double>;

constexpr double kPolarityHalfWindowSec = 0.0005;
constexpr double kDelayStepMs = 0.01;
constexpr double kGridPerOctave = 48.0;
constexpr size_t kMostSubwoofers = 8;
constexpr size_t kMostSeats = 64;

SignalVector logGrid(double lowHz, double highHz, double perOctave) {
  SignalVector f;
  const double steps = std::ceil(std::log2(highHz / lowHz) * perOctave);
  for (double i = 0; i <= steps; ++i) f.push_back(lowHz * std::exp2(i / perOctave));
  return f;
}

// The whole response, its phase from the timing reference (ir[0]), not
// from the direct sound: what two speakers add with at a seat. Unwindowed:
// a window placed by a subwoofer's direct sound (its peak, late behind its
// own low-pass) would cut its onset.
ComplexVector absoluteResponse(const SeatMeasurement& m, const SignalVector& freqs) {
  WindowSpec whole;
  whole.cycles = 0.0;
  ComplexVector h = windowedResponse(m, freqs, whole);
  for (size_t i = 0; i < h.size(); ++i)
    h[i] *= std::polar(1.0, -2.0 * kPi * freqs[i] * m.latency / m.sampleRate);
  return h;
}

double meanPowerDb(const ComplexVector& h) {
  double sum = 0.0;
  for (const Complex& v : h) sum += std::norm(v);
  return 10.0 * std::log10(sum / static_cast<double>(h.size()));
}

void checkRates(const std::vector<SeatMeasurement>& list, const std::string& name, double rate) {
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string at = name + "[" + std::to_string(i) + "]";
    checkMeasurement(list[i], at);
    if (list[i].sampleRate != rate)
      throw std::invalid_argument(at + " is at another sample rate than " + name +
                                  "[0]: one timing reference needs one rate");
  }
}

}  // namespace

void validateAlignment(const AlignmentRequest& r) {
  if (r.channels.empty())
    throw std::invalid_argument("measurements must hold one measurement a channel");
  const double fs = r.channels[0].sampleRate;
  checkRates(r.channels, "measurements", fs);
  if (!(r.lowHz > 0.0 && r.highHz > r.lowHz && r.highHz < fs / 2.0))
    throw std::invalid_argument("band must be [low, high] in Hz, 0 < low < high < half the rate");
}

AlignmentResult alignChannels(const AlignmentRequest& r) {
  validateAlignment(r);
  const double fs = r.channels[0].sampleRate;
  const SignalVector freqs = logGrid(r.lowHz, r.highHz, 24.0);
  AlignmentResult out;
  for (const SeatMeasurement& m : r.channels) {
    ChannelAlignment a;
    a.arrivalMs = 1000.0 * m.latency / fs;
    a.distanceM = a.arrivalMs / 1000.0 * kSpeedOfSound;
    a.levelDb = meanPowerDb(windowedResponse(m, freqs, WindowSpec{}));
    // The direct sound's largest lobe, against the largest of the other sign beside it.
    const auto at = static_cast<long>(std::lround(m.latency));
    const long half = std::max(2L, std::lround(kPolarityHalfWindowSec * fs));
    const long from = std::max(0L, at - half);
    const long to = std::min(static_cast<long>(m.ir.size()) - 1, at + half);
    long peak = from;
    for (long i = from; i <= to; ++i)
      if (std::abs(m.ir[i]) > std::abs(m.ir[peak])) peak = i;
    double opposite = 0.0;
    for (long i = from; i <= to; ++i)
      if ((m.ir[i] > 0.0) != (m.ir[peak] > 0.0)) opposite = std::max(opposite, std::abs(m.ir[i]));
    a.inverted = m.ir[peak] < 0.0;
    a.polarityConfidence =
        m.ir[peak] != 0.0 ? std::clamp(1.0 - opposite / std::abs(m.ir[peak]), 0.0, 1.0) : 0.0;
    out.channels.push_back(a);
  }
  double latest = -std::numeric_limits<double>::infinity();
  double quietest = std::numeric_limits<double>::infinity();
  for (const ChannelAlignment& a : out.channels) {
    latest = std::max(latest, a.arrivalMs);
    quietest = std::min(quietest, a.levelDb);
  }
  for (ChannelAlignment& a : out.channels) {
    a.delayMs = latest - a.arrivalMs;
    a.gainDb = quietest - a.levelDb;
  }
  return out;
}

void validateSubwoofer(const SubwooferRequest& r) {
  if (r.mains.empty() || r.mains.size() != r.subs.size())
    throw std::invalid_argument(
        "mains and subs must hold the same seats, in the same order, one or more");
  const double fs = r.mains[0].sampleRate;
  checkRates(r.mains, "mains", fs);
  checkRates(r.subs, "subs", fs);
  if (!(r.crossoverHz >= 20.0 && r.crossoverHz <= 500.0 && r.crossoverHz * 4.0 < fs / 2.0))
    throw std::invalid_argument("crossoverHz must be from 20 to 500 Hz");
  if (!isLinkwitzRileySlope(r.slopeDbPerOctave))
    throw std::invalid_argument("slope must be 12, 24 or 48 (dB an octave, Linkwitz-Riley)");
  if (!(r.maxDelayMs >= 0.0 && r.maxDelayMs <= 100.0))
    throw std::invalid_argument("maxDelayMs must be from 0 to 100");
  if (r.mainsFilter.empty() != r.subsFilter.empty())
    throw std::invalid_argument("mainsFilter and subsFilter go together");
  for (const SignalVector* f : {&r.mainsFilter, &r.subsFilter}) {
    if (f->empty()) continue;
    checkLimit("filterTaps", static_cast<double>(f->size()), "filter's tap count");
    double energy = 0.0;
    for (double v : *f) {
      if (!std::isfinite(v))
        throw std::invalid_argument("mainsFilter and subsFilter must hold finite numbers");
      energy += v * v;
    }
    if (!(energy > 0.0))
      throw std::invalid_argument("mainsFilter and subsFilter must not be all zeros");
  }
}

SubwooferResult alignSubwoofer(const SubwooferRequest& r) {
  validateSubwoofer(r);
  const double fs = r.mains[0].sampleRate;
  SubwooferResult out;
  out.freqs = logGrid(r.crossoverHz / 4.0, r.crossoverHz * 4.0, kGridPerOctave);
  const size_t n = out.freqs.size();
  const size_t seats = r.mains.size();
  // Each seat's two parts through the crossover.
  std::vector<ComplexVector> mains, subs;
  const bool filtered = !r.mainsFilter.empty();
  const ComplexVector mainsFilter =
      filtered ? firResponse(r.mainsFilter, out.freqs, fs) : ComplexVector();
  const ComplexVector subsFilter =
      filtered ? firResponse(r.subsFilter, out.freqs, fs) : ComplexVector();
  for (size_t s = 0; s < seats; ++s) {
    ComplexVector m = absoluteResponse(r.mains[s], out.freqs);
    ComplexVector b = absoluteResponse(r.subs[s], out.freqs);
    for (size_t i = 0; i < n; ++i) {
      m[i] *= filtered ? mainsFilter[i]
                       : linkwitzRiley(out.freqs[i], r.crossoverHz, r.slopeDbPerOctave, true);
      b[i] *= filtered ? subsFilter[i]
                       : linkwitzRiley(out.freqs[i], r.crossoverHz, r.slopeDbPerOctave, false);
    }
    mains.push_back(std::move(m));
    subs.push_back(std::move(b));
  }
  // How far the sum falls below the parts added in phase, per frequency
  // (mean over the seats), with the subwoofer delayed by d ms and signed.
  const auto dips = [&](double d, double sign) {
    SignalVector dip(n, 0.0);
    for (size_t s = 0; s < seats; ++s) {
      for (size_t i = 0; i < n; ++i) {
        const Complex b =
            sign * subs[s][i] * std::polar(1.0, -2.0 * kPi * out.freqs[i] * d / 1000.0);
        const double best = std::abs(mains[s][i]) + std::abs(b);
        const double sum = std::abs(mains[s][i] + b);
        dip[i] += 20.0 * std::log10(best / std::max(sum, best * 1e-6)) / static_cast<double>(seats);
      }
    }
    return dip;
  };
  const double lowBand = r.crossoverHz / std::sqrt(2.0);
  const double highBand = r.crossoverHz * std::sqrt(2.0);
  const auto judged = [&](const SignalVector& dip, double* largest) {
    double sq = 0.0, most = 0.0;
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (out.freqs[i] < lowBand || out.freqs[i] > highBand) continue;
      sq += dip[i] * dip[i];
      most = std::max(most, dip[i]);
      ++count;
    }
    if (largest) *largest = most;
    return sq / static_cast<double>(count);
  };
  double bestCost = std::numeric_limits<double>::infinity();
  const long steps = std::lround(r.maxDelayMs / kDelayStepMs);
  // From no delay outwards (0, +1, -1, +2, ...), so that a tie goes to the shorter.
  for (long j = 0; j <= 2 * steps; ++j) {
    const long k = (j + 1) / 2 * (j % 2 == 1 ? 1 : -1);
    const double d = static_cast<double>(k) * kDelayStepMs;
    for (const double sign : {1.0, -1.0}) {
      const double cost = judged(dips(d, sign), nullptr);
      // Then to the polarity as wired.
      if (cost < bestCost - 1e-12) {
        bestCost = cost;
        out.delayMs = d;
        out.inverted = sign < 0.0;
      }
    }
  }
  double naive = 0.0;
  for (size_t s = 0; s < seats; ++s)
    naive += 1000.0 * (r.mains[s].latency - r.subs[s].latency) / fs / static_cast<double>(seats);
  out.naiveDelayMs = naive;
  judged(dips(out.delayMs, out.inverted ? -1.0 : 1.0), &out.dipDb);
  judged(dips(naive, 1.0), &out.naiveDipDb);
  // The sums themselves, mean power over the seats.
  const auto sum = [&](double d, double sign) {
    SignalVector db(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
      double power = 0.0;
      for (size_t s = 0; s < seats; ++s)
        power +=
            std::norm(mains[s][i] +
                      sign * subs[s][i] * std::polar(1.0, -2.0 * kPi * out.freqs[i] * d / 1000.0));
      db[i] = 10.0 * std::log10(power / static_cast<double>(seats));
    }
    return db;
  };
  out.predictedDb = sum(out.delayMs, out.inverted ? -1.0 : 1.0);
  out.naiveDb = sum(naive, 1.0);
  return out;
}

namespace {

// The seats' levels (dB) at each frequency of the sum of `h` (per
// subwoofer, per seat) with `settings` in whole samples.
struct SubSum {
  const std::vector<std::vector<ComplexVector>>& h;
  const SignalVector& freqs;
  double fs;
  std::vector<SignalVector> levels(const std::vector<long>& delays,
                                   const std::vector<double>& gains) const {
    const size_t seats = h[0].size();
    std::vector<SignalVector> out(seats, SignalVector(freqs.size()));
    for (size_t s = 0; s < seats; ++s) {
      for (size_t i = 0; i < freqs.size(); ++i) {
        Complex sum = 0.0;
        for (size_t k = 0; k < h.size(); ++k)
          sum += gains[k] * h[k][s][i] *
                 std::polar(1.0, -2.0 * kPi * freqs[i] * static_cast<double>(delays[k]) / fs);
        out[s][i] = 10.0 * std::log10(std::max(std::norm(sum), 1e-30));
      }
    }
    return out;
  }
};

// Mean over the band of the seats' standard deviation.
double spreadOf(const std::vector<SignalVector>& levels) {
  const size_t seats = levels.size();
  const size_t n = levels[0].size();
  double spread = 0.0;
  SignalVector mean(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t s = 0; s < seats; ++s) mean[i] += levels[s][i] / static_cast<double>(seats);
    double var = 0.0;
    for (size_t s = 0; s < seats; ++s) var += (levels[s][i] - mean[i]) * (levels[s][i] - mean[i]);
    spread += std::sqrt(var / static_cast<double>(seats)) / static_cast<double>(n);
  }
  return spread;
}

}  // namespace

void validateSubwoofers(const SubwoofersRequest& r) {
  // The search costs subwoofers squared times seats: a room's worth of each.
  if (r.subs.size() < 2 || r.subs.size() > kMostSubwoofers)
    throw std::invalid_argument("subs must hold 2 to " + std::to_string(kMostSubwoofers) +
                                " subwoofers");
  const size_t seats = r.subs[0].size();
  if (seats == 0 || seats > kMostSeats)
    throw std::invalid_argument("subs[0] must hold one measurement a seat, 1 to " +
                                std::to_string(kMostSeats));
  const double fs = r.subs[0][0].sampleRate;
  for (size_t k = 0; k < r.subs.size(); ++k) {
    if (r.subs[k].size() != seats)
      throw std::invalid_argument(
          "subs must hold every subwoofer at the same seats, in the same order");
    checkRates(r.subs[k], "subs[" + std::to_string(k) + "]", fs);
  }
  if (!(r.lowHz >= 10.0 && r.highHz >= 1.5 * r.lowHz && r.highHz <= 500.0 && r.highHz < fs / 2.0))
    throw std::invalid_argument(
        "band must be [low, high] in Hz from 10 to 500, high at least 1.5 low");
  if (!(r.maxDelayMs >= 0.0 && r.maxDelayMs <= 50.0))
    throw std::invalid_argument("maxDelayMs must be from 0 to 50");
  if (!(r.maxGainDb >= 0.0 && r.maxGainDb <= 20.0))
    throw std::invalid_argument("maxGainDb must be from 0 to 20");
}

SubwoofersResult alignSubwoofers(const SubwoofersRequest& r, const CancelToken* cancel) {
  validateSubwoofers(r);
  const double fs = r.subs[0][0].sampleRate;
  const size_t count = r.subs.size();
  const size_t seats = r.subs[0].size();
  SubwoofersResult out;
  out.freqs = logGrid(r.lowHz, r.highHz, 24.0);
  std::vector<std::vector<ComplexVector>> h(count);
  for (size_t k = 0; k < count; ++k) {
    for (const SeatMeasurement& m : r.subs[k]) {
      if (cancel && cancel->cancelled()) throw Cancelled();
      h[k].push_back(absoluteResponse(m, out.freqs));
    }
  }
  const SubSum sum{h, out.freqs, fs};
  const size_t n = out.freqs.size();
  std::vector<long> delays(count, 0);
  std::vector<double> gains(count, 1.0);
  out.seatsBeforeDb = sum.levels(delays, gains);
  out.spreadBeforeDb = spreadOf(out.seatsBeforeDb);
  // The arrivals alone: each lined up with the first, over the seats' mean.
  std::vector<long> naive(count, 0);
  for (size_t k = 1; k < count; ++k) {
    double lead = 0.0;
    for (size_t s = 0; s < seats; ++s)
      lead += (r.subs[0][s].latency - r.subs[k][s].latency) / static_cast<double>(seats);
    naive[k] = std::lround(lead);
  }
  out.naiveSpreadDb = spreadOf(sum.levels(naive, gains));

  // The spread is what a shared correction cannot take away; what all seats
  // share it can, within its limits: a sum that cancels more than 3 dB of
  // the subwoofers' power (as if each played alone) pays for it. One
  // subwoofer moves at a time: the others' sum is held, its own part added.
  std::vector<SignalVector> levels(seats, SignalVector(n));
  const auto costOf = [&](const std::vector<ComplexVector>& rest, double restAlone,
                          const ComplexVector& turn, const std::vector<ComplexVector>& own,
                          double g, double ownAlone) {
    double power = 0.0;
    for (size_t s = 0; s < seats; ++s) {
      for (size_t i = 0; i < n; ++i) {
        const double p = std::norm(rest[s][i] + g * own[s][i] * turn[i]);
        power += p;
        levels[s][i] = 10.0 * std::log10(std::max(p, 1e-30));
      }
    }
    const double loss = 10.0 * std::log10((restAlone + g * g * ownAlone) / power);
    return spreadOf(levels) + std::max(0.0, loss - 3.0);
  };
  const auto phasors = [&](long d) {
    ComplexVector t(n);
    for (size_t i = 0; i < n; ++i)
      t[i] = std::polar(1.0, -2.0 * kPi * out.freqs[i] * static_cast<double>(d) / fs);
    return t;
  };
  const long most = std::lround(r.maxDelayMs / 1000.0 * fs);
  const long coarse = std::max(1L, std::lround(0.00025 * fs));
  double best = std::numeric_limits<double>::infinity();
  // Each subwoofer after the first in turn, the others held, until none moves.
  for (int round = 0; round < 4; ++round) {
    bool moved = false;
    for (size_t k = 1; k < count; ++k) {
      if (cancel && cancel->cancelled()) throw Cancelled();
      std::vector<ComplexVector> rest(seats, ComplexVector(n, 0.0));
      double restAlone = 0.0, ownAlone = 0.0;
      for (size_t j = 0; j < count; ++j) {
        if (j == k) continue;
        const ComplexVector t = phasors(delays[j]);
        for (size_t s = 0; s < seats; ++s) {
          for (size_t i = 0; i < n; ++i) {
            rest[s][i] += gains[j] * h[j][s][i] * t[i];
            restAlone += gains[j] * gains[j] * std::norm(h[j][s][i]);
          }
        }
      }
      for (size_t s = 0; s < seats; ++s)
        for (size_t i = 0; i < n; ++i) ownAlone += std::norm(h[k][s][i]);
      long bestDelay = delays[k];
      double bestGain = gains[k];
      best = costOf(rest, restAlone, phasors(delays[k]), h[k], gains[k], ownAlone);
      const auto tryAt = [&](long d, const ComplexVector& turn, double g) {
        const double c = costOf(rest, restAlone, turn, h[k], g, ownAlone);
        if (c < best - 1e-9) {
          best = c;
          bestDelay = d;
          bestGain = g;
        }
      };
      for (long d = -most; d <= most; d += coarse) {
        if (cancel && cancel->cancelled()) throw Cancelled();
        const ComplexVector turn = phasors(d);
        for (double db = -r.maxGainDb; db <= r.maxGainDb + 1e-9; db += 1.0)
          for (const double sign : {1.0, -1.0}) tryAt(d, turn, sign * std::pow(10.0, db / 20.0));
      }
      // Then to the sample about the best.
      const long around = bestDelay;
      for (long d = std::max(-most, around - coarse); d <= std::min(most, around + coarse); ++d)
        tryAt(d, phasors(d), bestGain);
      if (bestDelay != delays[k] || bestGain != gains[k]) moved = true;
      delays[k] = bestDelay;
      gains[k] = bestGain;
    }
    if (!moved) break;
  }
  out.seatsAfterDb = sum.levels(delays, gains);
  out.spreadAfterDb = spreadOf(out.seatsAfterDb);
  const long earliest = *std::min_element(delays.begin(), delays.end());
  double loudest = 0.0;
  for (double g : gains) loudest = std::max(loudest, std::abs(g));
  for (size_t k = 0; k < count; ++k) {
    SubwooferSetting set;
    set.delayMs = 1000.0 * static_cast<double>(delays[k] - earliest) / fs;
    set.gainDb = 20.0 * std::log10(std::abs(gains[k]) / loudest);
    set.inverted = gains[k] < 0.0;
    out.subwoofers.push_back(set);
  }
  // The sums themselves, as the subwoofers will play them.
  for (size_t s = 0; s < seats; ++s) {
    size_t length = 0;
    for (size_t k = 0; k < count; ++k)
      length = std::max(length, r.subs[k][s].ir.size() + static_cast<size_t>(delays[k] - earliest));
    // The direct sound is the first to arrive of them, as played.
    double first = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < count; ++k)
      first = std::min(first, r.subs[k][s].latency + static_cast<double>(delays[k] - earliest));
    SeatMeasurement m{SignalVector(length, 0.0), fs, first};
    for (size_t k = 0; k < count; ++k) {
      const auto shift = static_cast<size_t>(delays[k] - earliest);
      const double g = gains[k] / loudest;
      for (size_t t = 0; t < r.subs[k][s].ir.size(); ++t) m.ir[t + shift] += g * r.subs[k][s].ir[t];
    }
    out.combined.push_back(std::move(m));
  }
  return out;
}

}  // namespace quorvex
