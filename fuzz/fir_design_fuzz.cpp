// libFuzzer target: the correction-filter design from arbitrary measured
// curves and settings, as generateFirLite hands them over (equal lengths, a
// sample rate that is not <= 0, at least 2 taps), and its pieces on their own.

#include <new>
#include <stdexcept>
#include <string>

#include "fir/design.h"
#include "fuzz_common.h"

// Not in the header; defined with external linkage in fir/design.cpp.
namespace quorvex::detail {
double measuredLevel(const SignalVector& freqs, const SignalVector& mags, double f);
}

namespace {

using namespace quorvex;
using fuzz::anyDouble;
using fuzz::require;

// Tap counts up to 65535 are designed (transforms up to 2^18 points); counts
// of 2^29 and more hit the size rule, which must refuse them before
// allocating. Counts in between would only spend time and memory (2^29 - 1
// taps would be a 32 GB transform).
int32_t pickTaps(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return in.ConsumeIntegralInRange<int32_t>(536870912, std::numeric_limits<int32_t>::max());
    case 1: {
      int32_t t = in.ConsumeIntegral<int32_t>();
      if (t >= 65536 && t < 536870912) t &= 0x3fff;
      return t;
    }
    case 2:
      return in.ConsumeIntegralInRange<int32_t>(16385, 65535);
    default:
      return in.ConsumeIntegralInRange<int32_t>(-4, 4100);
  }
}

std::string pickWindow(FuzzedDataProvider& in) {
  static const char* const kWindows[] = {"hann", "hamming", "blackman", "", "rect", "HANN"};
  if (in.ConsumeBool()) return kWindows[in.ConsumeIntegralInRange<size_t>(0, 5)];
  return in.ConsumeRandomLengthString(16);
}

void fuzzDesign(FuzzedDataProvider& in) {
  FirDesignRequest request;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 300);
  const bool ascending = in.ConsumeBool();
  double f = 0.0;
  for (size_t k = 0; k < n; ++k) {
    if (ascending) {
      f += in.ConsumeFloatingPointInRange<double>(0.0, 2000.0);
      request.freqs.push_back(f);
    } else {
      request.freqs.push_back(anyDouble(in));
    }
    request.mags.push_back(in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(-60.0, 60.0) : anyDouble(in));
  }
  request.sampleRate = in.ConsumeBool() ? 48000.0 : anyDouble(in);
  if (request.sampleRate <= 0.0) request.sampleRate = 48000.0;  // refused before the design
  request.numTaps = pickTaps(in);
  if (request.numTaps < 2) request.numTaps = 2;
  request.window = pickWindow(in);
  request.crossoverFreq = in.ConsumeBool() ? 150.0 : anyDouble(in);
  request.hybridMode = in.ConsumeBool();
  request.maxBoostDb = in.ConsumeBool() ? 9.0 : anyDouble(in);

  const int64_t length = request.numTaps % 2 == 1 ? request.numTaps : int64_t{request.numTaps} + 1;
  const bool refused = 4 * length > (int64_t{1} << 31);
  FirDesignResult result;
  try {
    result = designCorrection(request);
  } catch (const std::bad_alloc&) {
    return;
  } catch (const std::runtime_error& e) {
    require(refused && std::string(e.what()) == "nextPowerOf2: overflow", "unexpected design error");
    return;
  }
  require(!refused, "an oversized design was not refused");
  require(static_cast<int64_t>(result.fir.size()) == length, "tap count");
  require(result.fir.size() == firSize(request.numTaps).taps, "tap count against firSize");
  require(fuzz::allFinite(result.fir), "non-finite tap");
  require(result.iirBass.size() == (request.hybridMode ? 10u : 0u), "bass sections");
}

void fuzzPieces(FuzzedDataProvider& in) {
  // Gains of any length against the transform designFir uses: entries past
  // the end count as 0.
  const int32_t taps = in.ConsumeIntegralInRange<int32_t>(-2, 3000);
  SignalVector gains(in.ConsumeIntegralInRange<size_t>(0, 70000));
  const bool wild = in.ConsumeBool();
  for (double& g : gains) g = wild ? anyDouble(in) : in.ConsumeFloatingPointInRange<double>(0.0, 4.0);
  const SignalVector fir = designFir(gains, taps, pickWindow(in));
  require(fir.size() == firSize(taps).taps && fir.size() % 2 == 1 && fir.size() >= 3, "designFir size");
  require(fuzz::allFinite(fir), "designFir non-finite tap");

  const SignalVector bass = designBassSections(anyDouble(in), anyDouble(in));
  require(bass.size() == 10, "designBassSections size");

  FirDesignRequest request;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 64);
  for (size_t k = 0; k < n; ++k) {
    request.freqs.push_back(anyDouble(in));
    request.mags.push_back(anyDouble(in));
  }
  const double f = anyDouble(in);
  const double level = detail::measuredLevel(request.freqs, request.mags, f);
  if (n == 0) require(level == 0.0, "measuredLevel of no points");
  request.sampleRate = anyDouble(in);
  request.crossoverFreq = anyDouble(in);
  request.hybridMode = in.ConsumeBool();
  request.maxBoostDb = anyDouble(in);
  const uint32_t transform = uint32_t{1} << in.ConsumeIntegralInRange<int>(1, 16);
  require(buildTargetGains(request, transform).size() == transform / 2 + 1, "buildTargetGains size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    fuzzPieces(in);
  } else {
    fuzzDesign(in);
  }
  return 0;
}
