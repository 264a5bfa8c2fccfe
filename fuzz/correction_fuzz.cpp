// libFuzzer target: the room-correction design and the parametric fit with
// arbitrary responses, targets, ranges and limits. They refuse bad input
// with std::invalid_argument only; what they return is finite, of the size
// asked for, with a preamp that never lifts.

#include <algorithm>
#include <stdexcept>

#include "correction/correction.h"
#include "fuzz_common.h"

namespace {

using namespace quorvex;
using fuzz::require;

// Ascending frequencies most of the time, any doubles now and then.
void response(FuzzedDataProvider& in, SignalVector& freqs, SignalVector& db) {
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 64);
  const bool wild = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  double f = in.ConsumeFloatingPointInRange<double>(1.0, 200.0);
  for (size_t i = 0; i < n; ++i) {
    freqs.push_back(wild ? fuzz::anyDouble(in) : f);
    f *= in.ConsumeFloatingPointInRange<double>(1.01, 2.0);
    db.push_back(wild ? fuzz::anyDouble(in) : in.ConsumeFloatingPointInRange<double>(-60.0, 60.0));
  }
}

CorrectionRequest request(FuzzedDataProvider& in) {
  CorrectionRequest r;
  response(in, r.freqs, r.magnitudeDb);
  for (size_t i = 0; i < r.freqs.size(); ++i)
    r.phaseDeg.push_back(in.ConsumeFloatingPointInRange<double>(-180.0, 180.0));
  static constexpr double kRates[] = {44100.0, 48000.0, 96000.0, 8000.0};
  r.sampleRate =
      in.ConsumeBool() ? kRates[in.ConsumeIntegralInRange<size_t>(0, 3)] : fuzz::anyDouble(in);
  // Short filters: a fuzzer wants many runs a second.
  r.taps = in.ConsumeIntegralInRange<uint32_t>(0, 2048);
  r.phase = static_cast<CorrectionPhase>(in.ConsumeIntegralInRange<int>(0, 2));
  if (in.ConsumeBool()) {
    r.target.kind = TargetCurve::Kind::Points;
    response(in, r.target.freqs, r.target.db);
  } else {
    r.target.tiltDbPerOctave = in.ConsumeFloatingPointInRange<double>(-8.0, 8.0);
    r.target.bassDb = in.ConsumeFloatingPointInRange<double>(-25.0, 25.0);
    r.target.bassHz = in.ConsumeFloatingPointInRange<double>(1.0, 2000.0);
  }
  r.lowHz =
      in.ConsumeBool() ? fuzz::anyDouble(in) : in.ConsumeFloatingPointInRange<double>(1.0, 500.0);
  r.highHz = in.ConsumeBool() ? fuzz::anyDouble(in)
                              : in.ConsumeFloatingPointInRange<double>(1000.0, 30000.0);
  r.maxBoostDb = in.ConsumeFloatingPointInRange<double>(-1.0, 35.0);
  r.maxCutDb = in.ConsumeFloatingPointInRange<double>(-1.0, 65.0);
  if (in.ConsumeBool())
    r.smoothing = SmoothingSpec{
        false, in.ConsumeBool() ? 0.0 : in.ConsumeFloatingPointInRange<double>(-0.1, 1.2)};
  r.mixedBelowHz = in.ConsumeFloatingPointInRange<double>(1.0, 30000.0);
  return r;
}

void checkCurve(const SignalVector& v, size_t n, const char* what) {
  require(v.size() == n, what);
  require(fuzz::allFinite(v), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool fit = in.ConsumeBool();
  const CorrectionRequest r = request(in);
  try {
    if (fit) {
      PeqRequest q;
      q.base = r;
      q.maxFilters = in.ConsumeIntegralInRange<uint32_t>(0, 3);
      q.minQ = in.ConsumeFloatingPointInRange<double>(0.0, 5.0);
      q.maxQ = in.ConsumeFloatingPointInRange<double>(0.0, 60.0);
      const PeqResult p = fitParametricEq(q);
      require(p.filters.size() <= q.maxFilters, "more filters than asked for");
      require(std::isfinite(p.preampDb) && p.preampDb <= 0.0, "a preamp that lifts");
      for (const PeqFilter& f : p.filters) {
        require(f.freq >= r.lowHz * 0.999 && f.freq <= r.highHz * 1.001,
                "a filter outside the range");
        require(f.gainDb >= -r.maxCutDb - 0.05 && f.gainDb <= r.maxBoostDb + 0.05,
                "a gain beyond the limits");
      }
      checkCurve(p.predictedDb, r.freqs.size(), "a prediction not finite");
      checkCurve(p.targetDb, r.freqs.size(), "a target not finite");
    } else {
      const CorrectionResult c = designCorrection(r);
      checkCurve(c.fir, r.taps, "a filter not finite or of another length");
      require(std::isfinite(c.preampDb) && c.preampDb <= 0.0, "a preamp that lifts");
      require(c.delaySamples < r.taps, "a delay beyond the filter");
      checkCurve(c.predictedDb, r.freqs.size(), "a prediction not finite");
      checkCurve(c.targetDb, r.freqs.size(), "a target not finite");
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
