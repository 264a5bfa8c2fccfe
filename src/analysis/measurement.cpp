#include "analysis/measurement.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/constants.h"
#include "dsp/convolve.h"
#include "dsp/real_fft.h"
#include "dsp/response.h"

namespace quorvex {

constexpr double kMostPhaseDeg = 1e5;
namespace {

std::string fixed(double v, int digits = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// A setting as it was given: 0.25, not 0.2 or 0.250.
std::string asGiven(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4g", v);
  return text;
}

struct Pass {
  PassRecord record;
  double floorDb = 0.0;
  double harmonicDb = -400.0;  // PassAnalysis::harmonicDb
  double leadDb = -400.0;      // PassAnalysis::leadDb
  double rawDelay = 0.0;       // against the anchor: the first pass accepted on its own
  bool delayKnown = false;
  ClipReport clip;
};

// An accepted pass while it is judged against the others one by one: its
// spectra aligned to the anchor, and its recording's noise (leadInNoise).
struct Member {
  size_t pass = 0;
  std::shared_ptr<ComplexVector> spectrum;
  std::unique_ptr<ComplexVector> reference;  // the reference channel's, when there is one
  SignalVector noisePsd;
};

// The sums of the accepted passes. The first kGroupSize are also kept one
// by one, to be judged against each other; once they agree, each later pass
// is judged against the mean of the sums and added in: memory stays that of
// a few passes, however many are made.
struct Sums {
  // While the sums hold one pass, its spectrum is shared, not copied: a
  // 60 s sweep's is 64 MB.
  std::shared_ptr<ComplexVector> single;
  ComplexVector spectrum;
  ComplexVector reference;
  SignalVector noisePsd;
  size_t count = 0;

  const ComplexVector& spectrumSum() const { return single ? *single : spectrum; }

  void add(const Member& m) {
    if (count == 0) {
      single = m.spectrum;
      reference.assign(m.reference ? m.reference->size() : 0, 0.0);
      noisePsd.assign(m.noisePsd.size(), 0.0);
    } else {
      if (single) {
        spectrum = *single;
        single.reset();
      }
      for (size_t k = 0; k < spectrum.size(); ++k) spectrum[k] += (*m.spectrum)[k];
    }
    for (size_t k = 0; k < reference.size(); ++k) reference[k] += (*m.reference)[k];
    for (size_t j = 0; j < noisePsd.size(); ++j) noisePsd[j] += m.noisePsd[j];
    ++count;
  }
  void remove(const Member& m) {
    if (single) {
      single.reset();
    } else {
      for (size_t k = 0; k < spectrum.size(); ++k) spectrum[k] -= (*m.spectrum)[k];
    }
    for (size_t k = 0; k < reference.size(); ++k) reference[k] -= (*m.reference)[k];
    for (size_t j = 0; j < noisePsd.size(); ++j) noisePsd[j] -= m.noisePsd[j];
    --count;
  }
  // The spectrum's sum, taken out; a shared one is moved out once nothing
  // else holds it.
  ComplexVector takeSpectrum() {
    if (!single) return std::move(spectrum);
    ComplexVector out = single.use_count() == 1 ? std::move(*single) : *single;
    single.reset();
    return out;
  }
};
// The first passes accepted, judged each against the mean of the others
// (two that disagree call for a third as arbiter) before later ones are
// judged against the sums alone.
inline constexpr size_t kGroupSize = 3;
// How much more than the other passes a pass may hold where the harmonics
// are read: their noise moves it by a dB or so.
inline constexpr double kImpulsiveDb = 10.0;
inline constexpr double kImpulsiveFloorDb = -150.0;   // told as "less than" below it
inline constexpr double kImpulsiveLiftDb = 3.0;       // and the window above the others' by this
inline constexpr double kImpulsiveSilentDb = -399.0;  // a lead-in's floor at or below: silence
// A floor over its lead-in's this much above the others' rose during the
// pass: noise alone moved it by 11 dB at most in the tests (ten times the
// noise in one pass, a 3 Hz tone under it), a click at half scale by 57
// to 114.
inline constexpr double kImpulsiveRiseDb = 40.0;

// Library messages that mean samples were lost or repeated; others (such as
// ALSA's "unable to synchronize input and output devices") are only passed on.
bool meansXrun(const std::string& text) {
  std::string lower;
  for (char ch : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  for (const char* word : {"underrun", "overrun", "xrun", "read error", "write error"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bool meansOutputUnderrun(const std::string& text) {
  return text.find("write error, underrun") != std::string::npos;
}

// Digital silence on the chosen channel of the first pass is no pass to
// repeat: the channel is wrong (a device may list more channels than it
// has), or nothing plays. Says which channels did record.
void refuseSilentChannel(const CaptureOutcome& c, uint32_t inputChannel,
                         uint32_t referenceChannel) {
  if (referenceChannel != 0 &&
      std::all_of(c.reference.begin(), c.reference.end(), [](double v) { return v == 0.0; })) {
    throw std::runtime_error("referenceChannel " + std::to_string(referenceChannel) +
                             " recorded only digital silence: it must record one of the "
                             "outputChannels, which play the sweep");
  }
  for (double v : c.recording)
    if (v != 0.0) return;
  std::vector<std::string> others;
  for (size_t k = 0; k < c.heard.size(); ++k)
    if (c.heard[k] && k + 1 != inputChannel) others.push_back(std::to_string(k + 1));
  std::string text =
      "inputChannel " + std::to_string(inputChannel) + " recorded only digital silence; ";
  if (others.empty()) {
    text +=
        "no input channel recorded a signal (is the output muted, or the input the wrong device?)";
  } else {
    text += std::string(others.size() == 1 ? "channel " : "channels ");
    for (size_t i = 0; i < others.size(); ++i)
      text += (i == 0 ? "" : i + 1 == others.size() ? " and " : ", ") + others[i];
    text += " recorded a signal";
  }
  throw std::runtime_error(text);
}

// The reason to reject a pass on its own, empty when none. An output
// underrun that leaves the sweep whole costs nothing: one in the first half
// of the silence before the sweep only delays that silence (the audio
// service often runs dry once or twice while a stream starts, more so with
// two capture channels open), and the alignment takes up the extra delay;
// one after the sweep has played falls in silence, which the room's decay
// does not need.
std::string checkPass(const CaptureOutcome& c, const PassAnalysis& a, int64_t quietFrames,
                      int64_t sweepEnd, double sampleRate) {
  auto harms = [&](int64_t from, int64_t to) { return to > quietFrames && from < sweepEnd; };
  size_t harmful = 0;
  for (const CaptureOutcome::Span& u : c.underruns) harmful += harms(u.from, u.to) ? 1 : 0;
  if (harmful > 0) return "output underrun in " + std::to_string(harmful) + " buffers";
  if (c.overflows > 0) return "input overrun in " + std::to_string(c.overflows) + " buffers";
  for (size_t i = 0; i < c.messages.size(); ++i) {
    const std::string& text = c.messages[i];
    // The library's own word for an underrun that the flags, or the
    // message's own place, put where it does no harm.
    if (meansOutputUnderrun(text)) {
      if (!c.underruns.empty()) continue;
      if (i < c.messageAt.size() && !harms(c.messageAt[i], c.messageAt[i] + 1)) continue;
    }
    if (meansXrun(text)) return "audio library: " + text;
  }
  if (a.clip.peak < 1e-6) return "no signal recorded";
  // Room modes below 500 Hz may build up for tens of milliseconds: twice the allowance.
  const double allowed = kArrivalLimitSec * sampleRate;
  const double limit = a.worstArrivalHz < 500.0 ? 2.0 * allowed : allowed;
  if (std::abs(a.worstArrival) > limit) {
    return "disturbed recording: the " + fixed(a.worstArrivalHz, 0) + " Hz octave arrives " +
           fixed(a.worstArrival, 0) + " samples from the direct sound";
  }
  return {};
}

// The rms of a pass's response in its empty gap: the recording's noise in it.
double noiseRmsOf(const PassAnalysis& a) {
  return a.peak > 0.0 ? a.peak * std::pow(10.0, a.floorDb / 20.0) : 0.0;
}

// What a timing channel's measurement cannot be read for, naming both channels.
std::runtime_error timingTrouble(const SweepRequest& r, TimingSplit trouble) {
  std::string measured;
  for (uint32_t c : r.outputChannels)
    measured += (measured.empty() ? "" : ", ") + std::to_string(c);
  const std::string timing = "timingChannel " + std::to_string(r.timingChannel);
  if (trouble == TimingSplit::TimingUnheard)
    return std::runtime_error(timing +
                              " was not heard: its response is more than 40 dB below the "
                              "measured channel's (is that speaker connected?)");
  if (trouble == TimingSplit::MeasuredUnheard)
    return std::runtime_error("output channel " + measured +
                              " was not heard: its response is more than 40 dB below " + timing +
                              "'s, nor 30 dB over the noise (is that speaker connected?)");
  return std::runtime_error("output channel " + measured + " arrives more than " +
                            std::to_string(std::lround(kTimingMarginSec * 1000.0)) + " ms before " +
                            timing + ": take the nearest speaker as the timing reference");
}

// With a timing channel, a pass in which either speaker was not heard
// (timingHeard) says which: no retry brings it back.
void refuseUnheardTiming(const SweepRequest& r, const PassAnalysis& a) {
  const double heard = kTimingHeardOverNoise * noiseRmsOf(a);
  if (!timingHeard(a.earlyPeak, a.peak, 0.0)) throw timingTrouble(r, TimingSplit::TimingUnheard);
  if (!timingHeard(a.peak, a.earlyPeak, heard))
    throw timingTrouble(r, TimingSplit::MeasuredUnheard);
}

}  // namespace

void validateRequest(const SweepRequest& r) {
  checkLimit("durationSec", r.durationSec);
  checkLimit("passes", r.passes);
  checkLimit("level", r.levelDb);
  if (!r.autoTail) checkLimit("tailSec", r.tailSec);
  checkLimit("retries", r.retries);
  checkLimit("channel", r.inputChannel, "inputChannel");
  for (size_t i = 0; i < r.outputChannels.size(); ++i) {
    const uint32_t c = r.outputChannels[i];
    checkLimit("channel", c, "outputChannels");
    if (std::find(r.outputChannels.begin(), r.outputChannels.begin() + static_cast<long>(i), c) !=
        r.outputChannels.begin() + static_cast<long>(i))
      throw std::invalid_argument("outputChannels must be different channels");
  }
  if (r.referenceChannel != 0) checkLimit("channel", r.referenceChannel, "referenceChannel");
  if (r.referenceChannel != 0 && r.referenceChannel == r.inputChannel)
    throw std::invalid_argument("referenceChannel must be another input channel than inputChannel");
  checkLimit("sampleRate", r.sampleRate);
  if (!r.calibrationFreqs.empty() || !r.calibrationDb.empty()) {
    checkResponse(r.calibrationFreqs, r.calibrationDb, "calibration.freqs", "calibration.db");
    if (!r.calibrationPhaseDeg.empty()) {
      if (r.calibrationPhaseDeg.size() != r.calibrationFreqs.size())
        throw std::invalid_argument("calibration.phaseDeg must have as many values as freqs");
      for (double v : r.calibrationPhaseDeg)
        // Beyond this no microphone's phase is meant, and differences of such
        // values overflow to a NaN response.
        if (!(std::abs(v) <= kMostPhaseDeg))
          throw std::invalid_argument(
              "calibration.phaseDeg must be finite degrees within +-100000");
    }
  }
  if (!r.filter.empty())
    checkLimit("filterTaps", static_cast<double>(r.filter.size()), "filter's tap count");
  double energy = 0.0;
  for (double v : r.filter) {
    if (!std::isfinite(v)) throw std::invalid_argument("filter must hold finite numbers");
    energy += v * v;
  }
  if (!r.filter.empty() && !(energy > 0.0))
    throw std::invalid_argument("filter must not be all zeros");
  if (r.timingChannel != 0) {
    checkLimit("channel", r.timingChannel, "timingChannel");
    if (r.referenceChannel != 0)
      throw std::invalid_argument("timingChannel and referenceChannel exclude each other");
    if (!r.channelFilters.empty())
      throw std::invalid_argument("timingChannel and channelFilters exclude each other");
    if (r.autoTail)
      throw std::invalid_argument(
          "timingChannel needs a tailSec in seconds: the timing channel's decay must end before "
          "the "
          "measured channel's sweep");
    const auto& oc = r.outputChannels;
    const bool self = oc.size() == 1 && oc[0] == r.timingChannel;
    if (oc.empty() || (!self && std::find(oc.begin(), oc.end(), r.timingChannel) != oc.end()))
      throw std::invalid_argument(
          "timingChannel must go with outputChannels: the channels measured after it, or it alone");
  }
  if (r.channelFilters.empty()) return;
  if (!r.filter.empty())
    throw std::invalid_argument("channelFilters and filter exclude each other");
  if (r.channelFilters.size() != r.outputChannels.size())
    throw std::invalid_argument("channelFilters must hold one filter for each of outputChannels");
  double all = 0.0;
  for (const SignalVector& f : r.channelFilters) {
    if (f.empty()) throw std::invalid_argument("channelFilters must not hold an empty filter");
    checkLimit("filterTaps", static_cast<double>(f.size()), "a channel filter's tap count");
    for (double v : f) {
      if (!std::isfinite(v)) throw std::invalid_argument("channelFilters must hold finite numbers");
      all += v * v;
    }
  }
  if (!(all > 0.0)) throw std::invalid_argument("channelFilters must not all be zeros");
}

namespace {

// The microphone's level (dB) and phase (degrees) at hz, from its calibration.
std::pair<double, double> micAt(const SweepRequest& r, double hz) {
  hz = std::max(hz, r.calibrationFreqs.front());
  const double db = interpolateLog(r.calibrationFreqs, r.calibrationDb, hz);
  const double deg = r.calibrationPhaseDeg.empty()
                         ? 0.0
                         : interpolateLog(r.calibrationFreqs, r.calibrationPhaseDeg, hz);
  return {db, deg};
}

// The calibration taken off the result. The figures at a frequency are
// corrected there, exactly; the impulse response is divided by the
// microphone's response bin by bin, which spreads a little of the
// correction of the lowest octaves beyond its ends.
void removeCalibration(SweepResult& result, ComplexVector spectrum, const SweepRequest& r) {
  Response& response = result.response;
  for (size_t i = 0; i < response.freqs.size(); ++i) {
    const auto [db, deg] = micAt(r, response.freqs[i]);
    response.magnitudeDb[i] -= db;
    double phase = std::remainder(response.phaseDeg[i] - deg, 360.0);
    if (phase <= -180.0) phase += 360.0;
    response.phaseDeg[i] = phase;
  }
  Distortion& d = result.distortion;
  for (size_t i = 0; i < d.freqs.size(); ++i) {
    const double fundamental = micAt(r, d.freqs[i]).first;
    double power = 0.0;
    bool any = false;
    for (size_t k = 0; k < d.harmonicsDb.size(); ++k) {
      double& h = d.harmonicsDb[k][i];
      if (std::isnan(h)) continue;
      h += fundamental - micAt(r, static_cast<double>(k + 2) * d.freqs[i]).first;
      power += std::pow(10.0, h / 10.0);
      any = true;
    }
    d.thdPercent[i] = any ? 100.0 * std::sqrt(power) : std::nan("");
  }
  const size_t p = 2 * (spectrum.size() - 1);
  for (size_t k = 0; k < spectrum.size(); ++k) {
    const auto [db, deg] = micAt(r, static_cast<double>(k) * r.sampleRate / static_cast<double>(p));
    const std::complex<double> mic = std::polar(std::pow(10.0, db / 20.0), deg * kPi / 180.0);
    spectrum[k] /= (k == 0 || 2 * k == p) ? std::complex<double>(std::abs(mic)) : mic;
  }
  const SignalVector h = inverseRealFft(std::move(spectrum));
  std::copy(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(result.ir.size()),
            result.ir.begin());
}

// When the tail asked for ends while the decay is still well above its end
// (kDecayRangeDb below its start, or the noise floor): the warning, with the
// tail that would reach it; empty otherwise. Levels are the rms of
// kDecayWindowSec windows against the peak.
// The rms of `ir` in consecutive windows from `from` up to `to`, in dB
// against `peak`.
std::vector<double> windowLevels(const SignalVector& ir, size_t from, size_t to, size_t window,
                                 double peak) {
  std::vector<double> levels;
  for (size_t at = from; at + window <= to; at += window) {
    double sum = 0.0;
    for (size_t i = at; i < at + window; ++i) sum += ir[i] * ir[i];
    levels.push_back(10.0 * std::log10(std::max(sum / static_cast<double>(window), 1e-300)) -
                     20.0 * std::log10(peak));
  }
  return levels;
}

// A decay to speak of: sound after the direct sound, well above the noise
// (a loopback's tail is rounding noise falling away from the peak).
bool hasDecay(double startDb, double noiseDb) {
  return startDb >= kDecayAudibleDb && startDb >= noiseDb + 2.0 * kCutDecayDb;
}

std::string cutDecayWarning(const SweepResult& r, double tailSec, double sampleRate) {
  double peak = 0.0;
  for (double v : r.ir) peak = std::max(peak, std::abs(v));
  const auto window = static_cast<size_t>(kDecayWindowSec * sampleRate);
  // From the end of the direct sound's window on.
  const auto from = static_cast<size_t>(std::max(0.0, r.latency)) + window;
  if (!(peak > 0.0) || r.ir.size() < from + 4 * window) return {};
  const std::vector<double> levels = windowLevels(r.ir, from, r.ir.size(), window, peak);
  std::vector<double> times(levels.size());
  for (size_t i = 0; i < times.size(); ++i)
    times[i] = static_cast<double>(from + i * window + window / 2) / sampleRate;
  const double start = levels.front();
  if (!hasDecay(start, r.noiseFloorDb)) return {};
  const double end = levels.back();
  const double target = std::max(r.noiseFloorDb, start - kDecayRangeDb);
  if (end <= target + kCutDecayDb) return {};
  // The decay's slope over the second half of the tail, by least squares.
  const size_t first = levels.size() / 2;
  double st = 0.0, sl = 0.0, stt = 0.0, stl = 0.0;
  const auto n = static_cast<double>(levels.size() - first);
  for (size_t i = first; i < levels.size(); ++i) {
    st += times[i];
    sl += levels[i];
    stt += times[i] * times[i];
    stl += times[i] * levels[i];
  }
  const double slope = (n * stl - st * sl) / (n * stt - st * st);  // dB per second
  std::string text = "the tail (tailSec " + asGiven(tailSec) + ") cuts the decay " +
                     fixed(end - target, 0) + " dB short of its end (" + fixed(kDecayRangeDb, 0) +
                     " dB below its start, or the noise floor): ";
  if (!(slope < -1.0)) return text + "a longer tail would reach it";
  const double needed = std::ceil((tailSec + (end - target) / -slope) * 10.0) / 10.0;
  if (needed > 10.0) return text + "it would take more than the longest tail (10 s)";
  return text + "a tail of about " + fixed(needed, 1) + " s would reach it";
}

// Why an automatic tail ended where it did, and a warning where that leaves
// the room unread.
struct TailDecision {
  std::string reason;
  std::string warning;
};

// With an automatic tail: the length of the first pass's frame once its
// tail reaches the decay's end (as cutDecayWarning judges it, or where the
// decay levels off above it), from the recording so far; empty while it
// does not yet. `sweepEnd` is where the sweep as played ends in the frame.
// The response is whole at every frequency only as far after the direct
// sound's start as the recording goes on after the sweep's end.
std::optional<uint32_t> decayEnd(DecayView& view, const SweepReference& ref, size_t sweepEnd,
                                 const SignalVector& recorded, TailDecision& why) {
  const SweepPlan& plan = ref.plan;
  const auto minTail = static_cast<size_t>(std::lround(kAutoTailMinSec * plan.sampleRate));
  if (recorded.size() < sweepEnd + minTail + plan.marginSamples) return std::nullopt;
  const size_t whole = recorded.size() - sweepEnd;
  auto frameFor = [&](size_t reach) {
    const size_t tail =
        std::max(minTail, reach > plan.marginSamples ? reach - plan.marginSamples : 0);
    return static_cast<uint32_t>(
        std::min<size_t>(sweepEnd + tail + plan.marginSamples, plan.totalSamples()));
  };
  const std::string shortest = "the shortest tail (" + asGiven(kAutoTailMinSec) + " s)";
  const Deconvolved& d = view.look(recorded);
  size_t at = 0;
  for (size_t i = 1; i < whole; ++i)
    if (std::abs(d.ir[i]) > std::abs(d.ir[at])) at = i;
  const double peak = std::abs(d.ir[at]);
  if (!(peak > 0.0)) {
    why.reason = "nothing came back: " + shortest;
    return frameFor(0);
  }
  const auto window = static_cast<size_t>(kDecayWindowSec * plan.sampleRate);
  const size_t from = at + window;
  if (from + window > whole) return std::nullopt;
  const std::vector<double> levels = windowLevels(d.ir, from, whole, window, peak);
  const double noiseDb = 20.0 * std::log10(std::max(d.noiseRms, 1e-300) / peak);
  const double start = levels.front();
  // No decay to wait for: a loopback, or a room drowned in noise.
  if (!hasDecay(start, noiseDb)) {
    if (start < kDecayAudibleDb) {
      why.reason = "no decay after the direct sound (a loopback, an electrical path): " + shortest;
    } else {
      why.reason = "no decay stands " + fixed(2.0 * kCutDecayDb, 0) +
                   " dB above the noise at the microphone (" + fixed(-noiseDb, 0) +
                   " dB below the peak): " + shortest;
      why.warning = "the noise at the microphone, " + fixed(-noiseDb, 0) +
                    " dB below the peak, hides any decay of the room: the tail is the shortest "
                    "and the room acoustics cannot be read (lower the noise or raise the level)";
    }
    return frameFor(0);
  }
  if (levels.size() <= kAutoTailSettleWindows) return std::nullopt;
  const auto meanOf = [&](size_t to) {
    double sum = 0.0;
    for (size_t i = to - kAutoTailSettleWindows; i < to; ++i) sum += levels[i];
    return sum / static_cast<double>(kAutoTailSettleWindows);
  };
  const double recent = meanOf(levels.size());
  // From the direct sound (the levels start a window after it).
  const double after = static_cast<double>((levels.size() + 1) * window) / plan.sampleRate;
  const auto reach =
      static_cast<size_t>(kAutoTailStretch * static_cast<double>(from + levels.size() * window));
  const std::string more = frameFor(reach) == plan.totalSamples()
                               ? ", and recorded on to the longest tail"
                               : ", and recorded half as long again";
  const double end = std::max(noiseDb, start - kDecayRangeDb);
  if (recent <= end) {
    why.reason =
        (noiseDb >= start - kDecayRangeDb
             ? "the decay reached the noise floor (" + fixed(-noiseDb, 0) + " dB below the peak)"
             : "the decay fell " + fixed(kDecayRangeDb, 0) + " dB from its start") +
        " " + fixed(after, 2) + " s after the direct sound" + more;
    return frameFor(reach);
  }
  const auto flatWindows = static_cast<size_t>(std::lround(kAutoTailFlatSec / kDecayWindowSec));
  if (levels.size() >= flatWindows + kAutoTailSettleWindows &&
      meanOf(levels.size() - flatWindows) - recent < kAutoTailFlatDb) {
    why.reason = "the decay levelled off " + fixed(-recent, 0) + " dB below the peak, " +
                 fixed(recent - noiseDb, 0) +
                 " dB above the noise before the sweep (what a system that is not linear spreads "
                 "through the response, or a noise that came later), " +
                 fixed(after, 2) + " s after the direct sound" + more;
    return frameFor(reach);
  }
  return std::nullopt;
}

// What the speaker plays: the sweep through the filter, brought back to the
// sweep's own peak when the filter lifts it. Returns the gain applied.
double filterSweep(SignalVector& sweep, const SignalVector& filter, double amplitude) {
  if (filter.empty()) return 1.0;
  fftConvolve(sweep, filter);
  double peak = 0.0;
  for (double v : sweep) peak = std::max(peak, std::abs(v));
  const double gain = peak > amplitude ? amplitude / peak : 1.0;
  for (double& v : sweep) v = static_cast<double>(static_cast<float>(v * gain));
  return gain;
}

// The sweep through each channel's filter (each as long as the longest),
// all brought back by one gain, so their sum keeps its balance, to the
// sweep's own peak where a filter lifts it. Returns the gain applied.
double filterEach(const SignalVector& sweep, const std::vector<SignalVector>& filters,
                  const SweepPlan& plan, std::vector<std::shared_ptr<const SignalVector>>& frames) {
  size_t longest = 0;
  for (const SignalVector& f : filters) longest = std::max(longest, f.size());
  std::vector<SignalVector> each;
  double peak = 0.0;
  for (const SignalVector& f : filters) {
    SignalVector x = sweep;
    SignalVector padded = f;
    padded.resize(longest, 0.0);
    fftConvolve(x, padded);
    for (double v : x) peak = std::max(peak, std::abs(v));
    each.push_back(std::move(x));
  }
  const double gain = peak > plan.amplitude ? plan.amplitude / peak : 1.0;
  for (SignalVector& x : each) {
    for (double& v : x) v = static_cast<double>(static_cast<float>(v * gain));
    frames.push_back(std::make_shared<const SignalVector>(playbackFrame(plan, x)));
  }
  return gain;
}

}  // namespace

SweepMeasurement runSweepMeasurement(const SweepRequest& request, const CapturePass& capture,
                                     const PassJudged& judged,
                                     const std::function<void()>& allPlayed) {
  validateRequest(request);
  SweepPlan plan =
      planSweep(request.durationSec, request.levelDb,
                request.autoTail ? kAutoTailMaxSec : request.tailSec, request.sampleRate);
  // With a timing channel of its own, the measured channels play `timingLead`
  // later: after the timing channel's decay (the tail asked for) and the
  // measured sweep's harmonics, which lead it, all within the recording.
  const bool timingSelf = request.timingChannel != 0 && request.outputChannels.size() == 1 &&
                          request.outputChannels[0] == request.timingChannel;
  const bool timingApart = request.timingChannel != 0 && !timingSelf;
  const auto harmonicLead =
      static_cast<size_t>(std::ceil(plan.sweepRate() * std::log(6.0))) + plan.marginSamples;
  const size_t timingLead = harmonicLead + plan.tailSamples + plan.marginSamples;
  std::vector<SignalVector> timedFilters;
  if (timingApart) {
    // The timing channel plays the sweep itself; the measured ones through
    // the filter, if one is given.
    timedFilters.push_back(SignalVector{1.0});
    SignalVector later(timingLead, 0.0);
    if (request.filter.empty()) later.push_back(1.0);
    later.insert(later.end(), request.filter.begin(), request.filter.end());
    for (size_t k = 0; k < request.outputChannels.size(); ++k) timedFilters.push_back(later);
  }
  const std::vector<SignalVector>& channelFilters =
      timingApart ? timedFilters : request.channelFilters;
  // The filter's own length is recorded too, after the tail asked for.
  size_t longestFilter = request.filter.size();
  for (const SignalVector& f : channelFilters) longestFilter = std::max(longestFilter, f.size());
  const auto filterTaps = static_cast<uint32_t>(longestFilter);
  plan.tailSamples += filterTaps;
  SweepReference ref;
  SignalVector played = generateSweep(plan);
  ref = prepareSweep(plan, played);
  double playedGain = 1.0;
  PassPlayback playback{
      nullptr, {}, {}, plan.leadSamples, request.passes, request.passes + request.retries, {}, 0};
  int64_t sweepEnd = 0;
  {
    // What plays: the sweep through the filter. The sweep itself is made
    // again where it is needed once more (a tail that ended early).
    playback.outputChannels = request.outputChannels;
    if (timingApart)
      playback.outputChannels.insert(playback.outputChannels.begin(), request.timingChannel);
    if (channelFilters.empty()) {
      playedGain = filterSweep(played, request.filter, plan.amplitude);
      playback.samples = std::make_shared<const SignalVector>(playbackFrame(plan, played));
    } else {
      playedGain = filterEach(played, channelFilters, plan, playback.channelSamples);
      playback.samples = playback.channelSamples.front();
      played.resize(played.size() + filterTaps - 1);
    }
    sweepEnd = static_cast<int64_t>(plan.leadSamples + played.size());
    played = SignalVector();
  }
  auto decision = std::make_shared<TailDecision>();
  if (request.autoTail) {
    // The view of the decay grows with each look; the frame's longest tail bounds it.
    auto view =
        std::make_shared<DecayView>(ref, plan.totalSamples() - static_cast<size_t>(sweepEnd));
    playback.frameEnd = [&ref, sweepEnd, view, decision](const SignalVector& recorded) {
      return decayEnd(*view, ref, static_cast<size_t>(sweepEnd), recorded, *decision);
    };
    playback.shortestFrame = static_cast<uint32_t>(
        sweepEnd + std::lround(kAutoTailMinSec * plan.sampleRate) + plan.marginSamples);
  }
  const bool withReference = request.referenceChannel != 0;
  const SignalVector grid = responseGrid();

  SweepMeasurement m;
  std::vector<Pass> passes;
  std::shared_ptr<const ComplexVector> anchor;  // the spectrum delays are measured against
  std::vector<Member> group;
  Sums sums;
  bool settled = false;  // the group agreed: passes are now judged against the sums
  const uint32_t allowed = request.passes + request.retries;

  auto accepted = [&] {
    size_t n = 0;
    for (const Pass& p : passes) n += p.record.accepted ? 1 : 0;
    return n;
  };
  auto reject = [&](size_t pass, std::string reason) {
    passes[pass].record.accepted = false;
    passes[pass].record.reason = std::move(reason);
  };
  const auto departs = [](const Departure& d) {
    return "departs from the other passes: difference " + fixed(d.db) + " dB at " + fixed(d.hz, 0) +
           " Hz";
  };

  // A pass that holds kImpulsiveDb more than the others where the
  // harmonics are read, against its own floor, heard something the others
  // did not (a click, a knock): distortion is in every pass alike, and a
  // noise that grew (a fan) lifts the floor as much. So does a loud click,
  // whose lowest frequencies the inverse lifts into the floor's gap too: a
  // floor that stands kImpulsiveRiseDb more over what the lead-in's noise
  // puts there than the others' do rose during the pass, after the lead-in.
  // Judged against the median of `others` (passes already judged): of
  // three, two clicked ones would hide each other. The reason, or empty.
  const auto medianOf = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  auto impulsive = [&](size_t pass, const std::vector<size_t>& others) -> std::string {
    if (others.empty()) return {};
    const auto overFloor = [&](size_t i) { return passes[i].harmonicDb - passes[i].floorDb; };
    // A floor over what the lead-in's noise puts there; comparable only
    // between passes whose lead-ins all held noise or all held none.
    const auto silentLead = [&](size_t i) { return !(passes[i].leadDb > kImpulsiveSilentDb); };
    const auto overLead = [&](size_t i) {
      return silentLead(i) ? passes[i].floorDb : passes[i].floorDb - passes[i].leadDb;
    };
    std::vector<double> levels;
    std::vector<double> overLeads;
    bool leadsAlike = true;
    for (size_t o : others) {
      levels.push_back(overFloor(o));
      overLeads.push_back(overLead(o));
      leadsAlike = leadsAlike && silentLead(o) == silentLead(pass);
    }
    const double typical = medianOf(levels);
    const double level = passes[pass].harmonicDb;
    const double floorRose = leadsAlike ? overLead(pass) - medianOf(overLeads) : 0.0;
    const bool overItsFloor = overFloor(pass) - typical > kImpulsiveDb;
    if (!(overItsFloor || floorRose > kImpulsiveRiseDb) || !(level > kImpulsiveFloorDb)) return {};
    // A click lifts the window itself above the others'; a floor that fell
    // (a noise that paused during the gap) leaves it where theirs are.
    std::vector<double> heard;
    for (size_t o : others) heard.push_back(passes[o].harmonicDb);
    if (!(level - medianOf(heard) > kImpulsiveLiftDb)) return {};
    double loudest = -std::numeric_limits<double>::infinity();
    for (size_t o : others) loudest = std::max(loudest, passes[o].harmonicDb);
    const std::string lift = overItsFloor
                                 ? "where the harmonics are read it stands " +
                                       fixed(overFloor(pass) - typical, 0) +
                                       " dB higher over its noise floor than the other passes"
                                 : "its noise floor rose " + fixed(floorRose, 0) +
                                       " dB more than the other passes' from before the sweep";
    return "a click or knock during the pass: " + lift + " (" + fixed(level, 0) +
           " dB re its peak; theirs " +
           (loudest < kImpulsiveFloorDb ? "less than " + fixed(kImpulsiveFloorDb, 0)
                                        : "at most " + fixed(loudest, 0)) +
           " dB)";
  };

  // The group's passes whose aligned spectra depart from the mean of the
  // others. Two that disagree call for a third as arbiter while retries
  // last; without one, the pass with the higher floor goes. Judged against
  // the noise each side carries: passes that differ by their noise alone
  // are averaged, which is what averaging is for.
  enum class Verdict { Agree, Rejected, NeedArbiter };
  auto judgeGroup = [&] {
    if (group.size() < 2) return Verdict::Agree;
    const double n = static_cast<double>(group.size() - 1);
    std::vector<Departure> departures;
    // Two passes: their one difference judges both.
    const size_t compared = group.size() == 2 ? 1 : group.size();
    for (size_t q = 0; q < compared; ++q) {
      const Member& g = group[q];
      // The mean of the others carries their noise over n squared.
      SignalVector noise(g.noisePsd.size());
      for (size_t j = 0; j < noise.size(); ++j)
        noise[j] = g.noisePsd[j] + (sums.noisePsd[j] - g.noisePsd[j]) / (n * n);
      departures.push_back(
          compareSpectra(*g.spectrum, sums.spectrumSum(), grid, ref, noise, n, true));
    }
    std::vector<size_t> out;
    if (group.size() == 2) {
      if (departures[0].db > kDepartureDb) {
        if (passes.size() < allowed) return Verdict::NeedArbiter;
        out.push_back(passes[group[0].pass].floorDb > passes[group[1].pass].floorDb ? 0 : 1);
        departures.push_back(departures[0]);
      }
    } else {
      size_t best = 0;
      for (size_t j = 0; j < group.size(); ++j) {
        if (departures[j].db > kDepartureDb) out.push_back(j);
        if (departures[j].db < departures[best].db) best = j;
      }
      // However scattered the passes, the most typical one stays.
      out.erase(std::remove(out.begin(), out.end(), best), out.end());
    }
    for (auto j = out.rbegin(); j != out.rend(); ++j) {
      reject(group[*j].pass, departs(departures[*j]));
      sums.remove(group[*j]);
      group.erase(group.begin() + static_cast<std::ptrdiff_t>(*j));
    }
    // Of those left, the ones that heard a click; judged against all the
    // others, so that with two the louder goes.
    std::vector<std::pair<size_t, std::string>> loud;  // group index, reason
    for (size_t q = 0; q < group.size(); ++q) {
      std::vector<size_t> others;
      for (size_t j = 0; j < group.size(); ++j)
        if (j != q) others.push_back(group[j].pass);
      std::string reason = impulsive(group[q].pass, others);
      if (!reason.empty()) loud.emplace_back(q, std::move(reason));
    }
    for (auto j = loud.rbegin(); j != loud.rend(); ++j) {
      reject(group[j->first].pass, std::move(j->second));
      sums.remove(group[j->first]);
      group.erase(group.begin() + static_cast<std::ptrdiff_t>(j->first));
    }
    return out.empty() && loud.empty() ? Verdict::Agree : Verdict::Rejected;
  };
  // A pass judged against the mean of the sums, which take it in if it agrees.
  auto judgeAgainstSums = [&](const Member& g) {
    const double n = static_cast<double>(sums.count);
    SignalVector noise(g.noisePsd.size());
    for (size_t j = 0; j < noise.size(); ++j) noise[j] = g.noisePsd[j] + sums.noisePsd[j] / (n * n);
    const Departure d = compareSpectra(*g.spectrum, sums.spectrumSum(), grid, ref, noise, n);
    std::vector<size_t> others;
    for (size_t i = 0; i < passes.size(); ++i)
      if (i != g.pass && passes[i].record.accepted) others.push_back(i);
    const std::string click = impulsive(g.pass, others);
    if (d.db > kDepartureDb)
      reject(g.pass, departs(d));
    else if (!click.empty())
      reject(g.pass, click);
    else
      sums.add(g);
  };

  double noisiest = 0.0;  // the largest noise rms in an accepted pass's response
  std::string lastRejection;
  const auto tell = [&]() {
    for (size_t i = passes.size(); i-- > 0;) {
      if (passes[i].record.accepted) continue;
      lastRejection = "pass " + std::to_string(i + 1) + ": " + passes[i].record.reason;
      break;
    }
    if (judged) judged(static_cast<uint32_t>(accepted()), lastRejection);
  };

  uint32_t target = request.passes;
  for (;;) {
    while (accepted() < target && passes.size() < allowed && group.size() < kGroupSize) {
      const auto attempt = static_cast<uint32_t>(passes.size());
      CaptureOutcome c = capture(playback, attempt);
      // The first pass is recorded, its frame's end decided: the decay
      // view's buffers go before the pass is analysed.
      if (attempt == 0) playback.frameEnd = nullptr;
      if (attempt == 0 && c.recording.size() < plan.totalSamples()) {
        // The automatic tail ended early: every pass is analysed with it.
        plan.tailSamples = static_cast<uint32_t>(c.recording.size()) - plan.leadSamples -
                           plan.sweepSamples - plan.marginSamples;
        ref = prepareSweep(plan, generateSweep(plan));
      }
      for (const std::string& text : c.messages) {
        std::string warning = "audio library: " + text;
        if (text.find(kUnsyncedStartNote) != std::string::npos)
          warning +=
              " (harmless here: the output and the input start apart, and each pass is "
              "aligned on the sweep it recorded)";
        if (std::find(m.warnings.begin(), m.warnings.end(), warning) == m.warnings.end())
          m.warnings.push_back(warning);
      }
      for (const std::string& note : c.notes)
        if (std::find(m.warnings.begin(), m.warnings.end(), note) == m.warnings.end())
          m.warnings.push_back(note);
      if (attempt == 0) refuseSilentChannel(c, request.inputChannel, request.referenceChannel);
      PassAnalysis a =
          analyzePass(ref, std::move(c.recording),
                      timingApart ? static_cast<uint32_t>(timingLead - harmonicLead) : 0);
      if (timingApart) refuseUnheardTiming(request, a);
      Pass p;
      p.record.reason = checkPass(c, a, plan.leadSamples / 2, sweepEnd, plan.sampleRate);
      p.record.accepted = p.record.reason.empty();
      // The average's noise is at most the noisiest pass's.
      if (p.record.accepted) noisiest = std::max(noisiest, noiseRmsOf(a));
      p.floorDb = a.floorDb;
      p.leadDb = a.leadDb;
      p.harmonicDb = a.harmonicDb;
      p.clip = a.clip;
      passes.push_back(std::move(p));
      Pass& added = passes.back();
      // A pass rejected before any was accepted keeps no spectrum, and its
      // delay stays unknown: kept, such passes would grow without bound.
      if (added.record.accepted) {
        Member g;
        g.pass = passes.size() - 1;
        if (withReference)
          g.reference =
              std::make_unique<ComplexVector>(analyzePass(ref, std::move(c.reference)).spectrum);
        g.noisePsd = std::move(a.noisePsd);
        added.delayKnown = true;
        if (!anchor) {
          g.spectrum = std::make_shared<ComplexVector>(std::move(a.spectrum));
          anchor = g.spectrum;
        } else {
          added.rawDelay = estimateDelay(*anchor, a.spectrum, plan.sampleRate);
          advanceSpectrum(a.spectrum, added.rawDelay);
          g.spectrum = std::make_shared<ComplexVector>(std::move(a.spectrum));
        }
        // Moved with its pass, so the reference's arrival keeps its place against the input's.
        if (g.reference) advanceSpectrum(*g.reference, added.rawDelay);
        if (settled) {
          judgeAgainstSums(g);
        } else {
          sums.add(g);
          group.push_back(std::move(g));
        }
      } else if (anchor) {
        added.rawDelay = estimateDelay(*anchor, a.spectrum, plan.sampleRate);
        added.delayKnown = true;
      }
      tell();
    }
    const Verdict v = judgeGroup();
    tell();
    if (v == Verdict::NeedArbiter) {
      target = static_cast<uint32_t>(accepted()) + 1;
      continue;
    }
    target = request.passes;
    // Once the group agrees, the rest are judged against its sums.
    if (v == Verdict::Agree && group.size() == kGroupSize) {
      settled = true;
      group.clear();
    }
    if ((v == Verdict::Agree && accepted() >= target) || passes.size() >= allowed) break;
  }
  if (allPlayed) allPlayed();
  group.clear();
  anchor.reset();
  std::optional<size_t> first;
  for (size_t i = 0; i < passes.size(); ++i)
    if (passes[i].record.accepted && !first) first = i;
  if (!first) {
    std::string reasons;
    for (size_t i = 0; i < passes.size(); ++i)
      reasons += (i ? "; " : "") + std::string("pass ") + std::to_string(i + 1) + ": " +
                 passes[i].record.reason;
    // Every pass starved of output: another stream most likely holds the device.
    const bool starved = std::all_of(passes.begin(), passes.end(), [](const Pass& p) {
      return p.record.reason.rfind("output underrun", 0) == 0;
    });
    throw std::runtime_error(
        "no usable pass (" + reasons + ")" +
        (starved ? ": the output device seems to be in use by another program" : ""));
  }
  // Delays against the first accepted pass, which the anchor may no longer be.
  const double base = passes[*first].rawDelay;
  for (Pass& p : passes) {
    p.record.delay = p.delayKnown ? p.rawDelay - base : std::nan("");
    if (!p.record.accepted) continue;
    m.peakInputDbFS = std::max(m.peakInputDbFS, 20.0 * std::log10(std::max(p.clip.peak, 1e-20)));
    m.clipped = m.clipped || p.clip.clipped();
  }
  const size_t used = sums.count;
  ComplexVector sum = sums.takeSpectrum();
  SignalVector noisePsd = std::move(sums.noisePsd);
  if (base != 0.0) {
    advanceSpectrum(sum, -base);
    if (withReference) advanceSpectrum(sums.reference, -base);
  }
  // The average, at the level the sweep was meant to be played.
  for (auto& v : sum) v /= static_cast<double>(used) * playedGain;
  // Independent noise: the average of n passes carries 1/n of one's power.
  for (double& v : noisePsd) v /= static_cast<double>(used * used) * playedGain * playedGain;
  if (timingApart) {
    const TimingSplit split =
        splitTimingReference(sum, timingLead, harmonicLead, kTimingMarginSec * plan.sampleRate,
                             kTimingHeardOverNoise * noisiest / playedGain);
    if (split != TimingSplit::Done) throw timingTrouble(request, split);
  } else if (timingSelf) {
    advanceSpectrum(sum, findArrival(ref, sum) - kTimingMarginSec * plan.sampleRate);
  }
  if (withReference) {
    // Time zero becomes the reference's arrival: the latency is then the
    // input's delay behind the output, whatever the stream added (a
    // loopback's lands within a sample of zero, either side).
    advanceSpectrum(sum, findArrival(ref, sums.reference));
  }
  if (request.calibrationFreqs.empty()) {
    m.result = finishAverage(ref, std::move(sum), noisePsd);
  } else {
    m.result = finishAverage(ref, sum, noisePsd);
    removeCalibration(m.result, std::move(sum), request);
  }

  for (size_t i = 0; i < passes.size(); ++i) {
    m.passes.push_back(passes[i].record);
    if (!passes[i].record.accepted) {
      m.warnings.push_back("pass " + std::to_string(i + 1) + " rejected (" +
                           passes[i].record.reason + ")");
    }
  }
  if (used < request.passes) {
    m.warnings.push_back("only " + std::to_string(used) + " of " + std::to_string(request.passes) +
                         " passes usable: no retries left");
  }
  if (m.clipped) {
    m.warnings.push_back("the input clipped (peak " + fixed(m.peakInputDbFS, 2) +
                         " dBFS): lower the level");
  }
  double worstThd = 0.0;
  double worstHz = 0.0;
  const Distortion& d = m.result.distortion;
  // Read over kNonlinearSpan neighbouring points: a nonlinear system
  // distorts over a band, where noise that passes the harmonics' visibility
  // test does so at a lone point.
  for (size_t i = 0; i + kNonlinearSpan <= d.freqs.size(); ++i) {
    const size_t mid = i + kNonlinearSpan / 2;
    if (d.freqs[mid] < kNonlinearFromHz || d.freqs[mid] > kNonlinearToHz) continue;
    double least = std::numeric_limits<double>::infinity();
    for (size_t j = i; j < i + kNonlinearSpan; ++j)
      least = std::isnan(d.thdPercent[j]) ? -1.0 : std::min(least, d.thdPercent[j]);
    if (least > worstThd) {
      worstThd = least;
      worstHz = d.freqs[mid];
    }
  }
  if (worstThd > kNonlinearThdPercent) {
    // Several passes tell a click in one from distortion in all; one cannot.
    m.warnings.push_back("THD reaches " + fixed(worstThd, 1) + " % at " + fixed(worstHz, 0) +
                         " Hz: the system is not linear at this level (a compressor, a limiter, a "
                         "speaker driven hard); measure again at a lower level" +
                         (used == 1 ? " (from one pass, where a click or knock reads the same: "
                                      "passes 2 or more tell them apart)"
                                    : ""));
  }
  m.tailSec = static_cast<double>(plan.tailSamples - filterTaps) / plan.sampleRate;
  if (request.autoTail) {
    m.tailReason = decision->reason.empty() ? "the decay had not ended when the longest tail (" +
                                                  asGiven(kAutoTailMaxSec) + " s) did"
                                            : decision->reason;
    if (!decision->warning.empty()) m.warnings.push_back(decision->warning);
  }
  const std::string cut = cutDecayWarning(m.result, m.tailSec, plan.sampleRate);
  if (!cut.empty()) m.warnings.push_back(cut);
  if (m.result.peakToNoiseDb < kLowSnrDb) {
    m.warnings.push_back("low signal-to-noise ratio: " + fixed(m.result.peakToNoiseDb) +
                         " dB peak to noise");
  }
  return m;
}

}  // namespace quorvex
