#pragma once

// Exponential-sweep measurement analysis: the played frame (lead-in, sweep,
// tail), deconvolution of a recording into the full circular impulse
// response, sub-sample alignment of passes, and what is read off the result
// (response on a log grid, harmonic responses, clipping, noise floor).
//
// Spectra are the bins 0 .. P/2 of P-point transforms of real signals
// (realFft: the negative exponent), so a delay of d samples multiplies bin k
// by exp(-2 pi i k d / P). Times are samples at the plan's rate.

#include <array>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/signal_vector.h"

namespace quorvex {

// What one measurement plays: `leadSamples` of silence, the sweep, then
// `tailSamples` plus `marginSamples` of silence, all recorded. The margin
// covers the path's latency, so the tail is recorded after the sweep arrives.
struct SweepPlan {
  uint32_t leadSamples = 24000;  // half a second
  uint32_t sweepSamples = 0;
  uint32_t tailSamples = 48000;
  uint32_t marginSamples = 12000;  // a quarter of a second
  double amplitude = 0.5;          // sweep peak, full scale 1
  double f1 = 10.0;                // Hz at the sweep's first sample
  double f2 = 24000.0;             // Hz at its last sample: Nyquist, so no bin is empty
  double sampleRate = 48000.0;

  uint32_t totalSamples() const { return leadSamples + sweepSamples + tailSamples + marginSamples; }
  // Recorded samples from the sweep's first sample on.
  uint32_t responseSamples() const { return sweepSamples + tailSamples + marginSamples; }
  // Samples per e-fold of frequency: harmonic k leads the linear response by
  // sweepRate() * ln(k) samples.
  double sweepRate() const;
};

// The plan for a sweep of durationSec at levelDb (peak, dBFS) followed by
// tailSec of recorded decay, at sampleRate, as validateRequest has checked
// them (the table of limits). Throws std::invalid_argument only for values
// no plan can have (not finite, or not positive).
SweepPlan planSweep(double durationSec, double levelDb, double tailSec,
                    double sampleRate = 48000.0);

// The sweep x(n) = A sin(2 pi f1 L (exp(n / L) - 1) / fs), L = sweepRate(),
// with a 50 ms half-cosine fade-in and a 5 ms fade-out, each sample rounded
// to float so a float32 path carries it exactly.
SignalVector generateSweep(const SweepPlan& plan);

// The whole playback of a pass: lead-in, sweep, tail and margin.
SignalVector playbackFrame(const SweepPlan& plan, const SignalVector& sweep);

// The sweep's spectrum and deconvolution constants, made once per measurement.
struct SweepReference {
  SweepPlan plan;
  uint32_t size = 0;  // P: room for the response, the harmonics and an empty gap
  // conj(X) / (|X|^2 + eps), bins 0 .. P/2, in single precision: its 2^-24
  // per bin lies 140 dB under every bin it multiplies, below any
  // converter's floor, and it halves the one buffer of P a long sweep holds
  // beside its transforms' two (a 60 s sweep: 32 MB, not 64).
  std::vector<std::complex<float>> inverse;
};
SweepReference prepareSweep(const SweepPlan& plan, const SignalVector& sweep);

struct ClipReport {
  double peak = 0.0;           // largest |sample|
  bool nearFullScale = false;  // peak at -0.3 dBFS or above
  uint32_t flatRuns = 0;       // runs of 4+ equal samples within 1 % of the peak
  bool clipped() const { return nearFullScale || flatRuns >= 3; }
};
ClipReport detectClipping(const SignalVector& recording);

// The noise of a recording, from the second half of its silent lead-in
// (the first may hold the stream's start): Welch's average of Hann-windowed
// periodograms, kNoiseSegment/2 + 1 bins from 0 Hz to Nyquist, as power per
// sample (white noise of variance s^2 reads s^2 in every bin).
inline constexpr uint32_t kNoiseSegment = 2048;
SignalVector leadInNoise(const SweepPlan& plan, const SignalVector& recording);

// The noise a recording noise (per-sample power spectrum, as leadInNoise
// gives) puts into a deconvolved response: its variance per sample of the
// impulse response (from the bins at and above fromBin, and their mirrors),
// and its expected |bin|^2 in the spectrum.
double noiseAtBin(const SweepReference& ref, const SignalVector& noisePsd, size_t bin);
double impulseNoiseVariance(const SweepReference& ref, const SignalVector& noisePsd,
                            size_t fromBin = 0);

// One recorded pass, deconvolved.
struct PassAnalysis {
  ComplexVector spectrum;  // the circular IR's bins 0 .. P/2; sample 0 = the sweep's first
  uint32_t peakIndex = 0;  // |IR| maximum within the recorded response
  double peak = 0.0;       // |IR| there
  double earlyPeak = 0.0;  // the largest |IR| before analyzePass's `from`
  double floorDb = 0.0;    // IR rms in the gap where nothing the sweep makes lands, dB re peak
  // What the lead-in's noise (noisePsd) puts into the response through the
  // inverse, dB re peak (-400 for a lead-in of digital silence): a floor
  // that rose during the pass is told from a noise that was there all
  // along. Only roughly: the noise below the sweep's start, which the
  // inverse lifts most, falls into the lowest of the lead-in's coarse bins.
  double leadDb = -400.0;
  // IR rms where H2-H5 are read (through their high-pass), dB re peak: a
  // click or knock during the pass lifts it there, as distortion would in
  // every pass.
  double harmonicDb = -400.0;
  SignalVector noisePsd;  // the recording's noise, from its lead-in (leadInNoise)
  // Octave bands (125 Hz-8 kHz) whose energy envelope peaks away from the
  // direct sound: a recording that jumped in time puts the bands swept after
  // the jump elsewhere. The offset in samples that is largest against its
  // band's limit (twice as wide below 500 Hz, where room modes build up), and its band.
  double worstArrival = 0.0;
  double worstArrivalHz = 0.0;
  ClipReport clip;
};
// `recording` is the pass from the stream's first sample, totalSamples long.
// The direct sound and the octaves' arrivals are looked for from `from`
// samples of the response on (where a timing channel's response comes first).
PassAnalysis analyzePass(const SweepReference& ref, const SignalVector& recording,
                         uint32_t from = 0);
// The same of a recording not needed after, whose memory it spends.
PassAnalysis analyzePass(const SweepReference& ref, SignalVector&& recording, uint32_t from = 0);

// The circular impulse response of a recording as analyzePass deconvolves
// it (sample 0 = the sweep's first) and finishAverage quiets it below the
// sweep's start, and the rms of its noise: what the recording's noise puts
// into it, or the rounding noise in its empty gap where that is higher.
struct Deconvolved {
  SignalVector ir;
  double noiseRms = 0.0;
};
Deconvolved deconvolve(const SweepReference& ref, const SignalVector& recording);

// The response of the first pass as its recording grows, for the automatic
// tail: the first `lags` samples of deconvolve() of the recording so far
// (zeros after it), at a small cost a look. The first look deconvolves what
// is recorded, quieted below the sweep's start as deconvolve() quiets it,
// and fixes the noise; each later look adds what the new stretch of
// recording puts into those lags, through a stretch of the inverse filter
// above the sweep's start (below it, a recording's noise meets a gain of 80
// dB, which the quieting would take away).
class DecayView {
 public:
  DecayView(const SweepReference& ref, size_t lags);
  // `recorded`: the pass from the stream's first sample, as far as recorded.
  const Deconvolved& look(const SignalVector& recorded);

 private:
  const SweepReference& ref_;
  size_t lags_;
  size_t taken_ = 0;  // response samples (from the sweep's first) taken in
  Deconvolved view_;
  SignalVector inverse_;  // the inverse filter's lags from 1 - responseSamples on, circularly
};

// Complex difference of an aligned spectrum `a` and the mean `b` of others
// in 1/6-octave bands of `grid` between 100 Hz and 10 kHz: the largest sum
// |a - b|^2 / sum |b|^2 of a band, in dB, and where it is. `b` is
// `others / count`, or `(others - a) / count` when `others` is a sum that
// holds `a` too: passes are judged against their sums, never copied out.
// With the recording noise of the difference (`noisePsd`: the sum of both
// sides' noise power spectra), only what the noise cannot explain counts:
// the band's sum less the noise's expected share and five of its standard
// deviations.
struct Departure {
  double db = -400.0;
  double hz = 0.0;
};
Departure compareSpectra(const ComplexVector& a, const ComplexVector& others,
                         const SignalVector& grid, const SweepReference& ref,
                         const SignalVector& noisePsd = {}, double count = 1.0,
                         bool othersHoldA = false);

// Delay of `spectrum` against `reference` in samples (positive: later),
// from the cross-correlation peak refined by the phase slope of the
// cross-spectrum between 100 Hz and 16 kHz.
double estimateDelay(const ComplexVector& reference, const ComplexVector& spectrum,
                     double sampleRate);

// Moves a spectrum `delay` samples earlier (a fractional circular shift).
void advanceSpectrum(ComplexVector& spectrum, double delay);

struct Response {
  SignalVector freqs;
  SignalVector magnitudeDb;
  SignalVector phaseDeg;  // after removing the latency's pure delay, wrapped to (-180, 180]
};

struct Distortion {
  SignalVector freqs;                       // fundamental frequency
  std::array<SignalVector, 4> harmonicsDb;  // H2..H5 at k f against H1 at f; NaN past the sweep
  SignalVector thdPercent;                  // of the harmonics that exist at f
};

// What the average of the aligned passes gives.
struct SweepResult {
  SignalVector ir;  // from the sweep's first sample: the direct sound at `latency`, then the tail
  double latency = 0.0;
  double peakToNoiseDb = 0.0;
  double noiseFloorDb = 0.0;  // the IR's noise (rms) against its peak: -peakToNoiseDb
  double preEnergyDb = 0.0;   // largest |IR| more than 300 samples before the peak, dB re peak
  Response response;
  Distortion distortion;
};
// Where the direct sound of `spectrum` is, in samples between samples: the
// maximum of the band-limited reconstruction within a sample of the largest
// sample of the response (so it may lie up to a sample before 0).
double findArrival(const SweepReference& ref, const ComplexVector& spectrum);

// An acoustic timing reference: `spectrum` holds the timing channel's
// response from time zero and the measured channel's `lead` samples later,
// each led by its own harmonics by up to `harmonics` samples. Leaves the
// measured channel's alone, its time zero `margin` samples before the timing
// channel's arrival; or, leaving it as it was, says why it cannot: either
// was not heard (timingHeard),
// or the measured one arrives more than `margin` before the timing one.
enum class TimingSplit { Done, TimingUnheard, MeasuredUnheard, MeasuredEarly };
// Heard: within 40 dB of the other; the measured channel also within 80 dB
// of it and kTimingHeardOverNoise over the recording's noise in the
// response. A subwoofer's peak lies 40 dB or more below a full-range
// speaker's, its energy all below the crossover; a speaker not connected
// leaves only noise, whose largest sample stands some 15 dB over its rms.
// The timing channel is one of the mains: its window may hold the measured
// channel's highest harmonics, which the noise alone would let pass.
inline constexpr double kTimingHeardRatio = 0.01;
inline constexpr double kTimingHeardFloorRatio = 1e-4;
inline constexpr double kTimingHeardOverNoise = 31.6;  // 30 dB
// Whether `peak` was heard beside `other`, `heard` the level 30 dB over
// the noise (0 where it is not known).
inline bool timingHeard(double peak, double other, double heard) {
  return peak >= kTimingHeardRatio * other ||
         (heard > 0.0 && peak >= heard && peak >= kTimingHeardFloorRatio * other);
}
TimingSplit splitTimingReference(ComplexVector& spectrum, size_t lead, size_t harmonics,
                                 double margin, double heard = 0.0);

// `spectrum` is the aligned average of the passes' spectra. `noisePsd` is the recording noise of
// the average (leadInNoise's form, the passes' spectra summed and divided by the count squared);
// the IR's noise is what it puts into the response, or the rounding noise in the response's empty
// gap where that is higher. A harmonic not above it (by kHarmonicVisibleDb) is NaN. 12 dB: the
// noise's own |bin|^2 would pass it at one point in millions; the estimate's own error leaves
// more, a few in a thousand on a noisy loopback.
inline constexpr double kHarmonicVisibleDb = 12.0;
// The harmonics are read through a fourth-order high-pass there (two
// Butterworth sections): -42 dB at 3 Hz, -0.01 dB at 40 Hz, the lowest harmonic.
inline constexpr double kHarmonicHighPassHz = 8.0;
//
// Below the sweep's first frequency, where a noisy recording's response is
// mostly lifted noise, `spectrum` is drawn toward the octave above's
// response as its noise requires; it is left as the response returned.
SweepResult finishAverage(const SweepReference& ref, ComplexVector& spectrum,
                          const SignalVector& noisePsd = {});
// The same for a spectrum not needed after, whose memory it spends.
SweepResult finishAverage(const SweepReference& ref, ComplexVector&& spectrum,
                          const SignalVector& noisePsd = {});

}  // namespace quorvex
