// libFuzzer target: the room-acoustic analysis with arbitrary responses,
// sample rates and starts. It refuses bad input with std::invalid_argument
// only, and whatever it returns is a figure in its own range or none.

#include <stdexcept>

#include "analysis/acoustics.h"
#include "fuzz_common.h"

namespace {

using namespace quorvex;
using fuzz::require;

void checkFigures(const DecayFigures& f) {
  for (const auto& t : {f.edt, f.t20, f.t30, f.ts, f.truncationSec})
    require(!t || (std::isfinite(*t) && *t >= 0.0), "a time that is negative or not finite");
  for (const auto& r : {f.edtR, f.t20R, f.t30R})
    require(!r || (*r >= 0.0 && *r <= 1.0 + 1e-12), "a correlation outside 0..1");
  require(!f.d50 || (*f.d50 >= 0.0 && *f.d50 <= 1.0), "D50 outside 0..1");
  for (const auto& c : {f.c50, f.c80}) require(!c || !std::isnan(*c), "a NaN clarity");
  require(!f.inrDb || !std::isnan(*f.inrDb), "a NaN INR");
  require(!f.edtValid || f.edt, "a valid EDT that is not there");
  require(!f.t20Valid || f.t20, "a valid T20 that is not there");
  require(!f.t30Valid || f.t30, "a valid T30 that is not there");
  require(f.decayTimes.size() == f.decayDb.size(), "decay arrays of different lengths");
  // The noise is subtracted, so a start in the noise may rise before it decays.
  for (double v : f.decayDb) require(std::isfinite(v), "a decay level that is not finite");
  require(f.decayDb.empty() || f.decayDb[0] == 0.0, "a decay that does not start at 0 dB");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static constexpr double kRates[] = {48000.0, 44100.0, 96000.0, 22500.0, 8000.0};
  const double fs =
      in.ConsumeBool() ? kRates[in.ConsumeIntegralInRange<size_t>(0, 4)] : fuzz::anyDouble(in);
  AcousticsRequest request;
  request.bands = in.ConsumeBool() ? BandSet::Third : BandSet::Octave;
  if (in.ConsumeBool()) request.start = in.ConsumeIntegralInRange<size_t>(0, 5000);
  const SignalVector ir = fuzz::signal(in, 4000);
  AcousticsResult r;
  try {
    r = analyzeRoomAcoustics(ir, fs, request);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  require(r.bands.size() == (request.bands == BandSet::Third ? 24u : 8u), "band count");
  for (const DecayFigures& f : r.bands) checkFigures(f);
  checkFigures(r.broadband);
  return 0;
}
