// libFuzzer target: the correction-filter design from arbitrary measured
// curves and settings, as generateFirLite hands them over (at least 2 taps,
// everything else unchecked: the design refuses what it cannot use), and its
// pieces on their own.

#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "fir/design.h"
#include "fuzz_common.h"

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

// Curves with runs of equal frequencies, the cases where the first bracket
// and the walk along an ascending curve could part.
double nextFrequency(FuzzedDataProvider& in, double f) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return f;
    case 1:
      return f + 0.732421875 * in.ConsumeIntegralInRange<int>(0, 64);  // on the 48 kHz grid
    default:
      return f + in.ConsumeFloatingPointInRange<double>(0.0, 2000.0);
  }
}

// The first check the design must fail, in its order, or nullptr.
const char* expectedRefusal(const FirDesignRequest& r) {
  if (!(r.sampleRate > 0.0 && r.sampleRate < INFINITY)) return "sampleRate muss > 0 sein";
  if (r.freqs.size() != r.mags.size()) return "freqs und mags muessen gleich lang sein";
  for (const double m : r.mags) {
    if (!std::isfinite(m)) return "mags darf nur endliche Werte enthalten";
  }
  if (!std::isfinite(r.crossoverFreq)) return "crossoverFreq muss eine endliche Zahl sein";
  return nullptr;
}

void fuzzDesign(FuzzedDataProvider& in) {
  FirDesignRequest request;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 300);
  const bool ascending = in.ConsumeBool();
  double f = 0.0;
  for (size_t k = 0; k < n; ++k) {
    if (ascending) {
      f = nextFrequency(in, f);
      request.freqs.push_back(f);
    } else {
      request.freqs.push_back(anyDouble(in));
    }
    request.mags.push_back(in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(-60.0, 60.0)
                                            : anyDouble(in));
  }
  if (n > 0 && in.ConsumeIntegralInRange<int>(0, 15) == 0) request.mags.pop_back();
  request.sampleRate = in.ConsumeBool() ? 48000.0 : anyDouble(in);
  request.numTaps = pickTaps(in);
  if (request.numTaps < 2) request.numTaps = 2;
  request.window = pickWindow(in);
  request.crossoverFreq = in.ConsumeBool() ? 150.0 : anyDouble(in);
  request.hybridMode = in.ConsumeBool();
  request.maxBoostDb = in.ConsumeBool() ? 9.0 : anyDouble(in);

  const char* refusal = expectedRefusal(request);
  const int64_t length = request.numTaps % 2 == 1 ? request.numTaps : int64_t{request.numTaps} + 1;
  const bool oversized = 4 * length > (int64_t{1} << 31);
  FirDesignResult result;
  try {
    result = generateFirLite(request);
  } catch (const std::bad_alloc&) {
    return;
  } catch (const std::invalid_argument& e) {
    require(refusal != nullptr && std::string(e.what()) == refusal, "unexpected refusal");
    return;
  } catch (const std::runtime_error& e) {
    require(refusal == nullptr && oversized && std::string(e.what()) == "nextPowerOf2: overflow",
            "unexpected design error");
    return;
  }
  require(refusal == nullptr, "a request the design cannot use was not refused");
  require(!oversized, "an oversized design was not refused");
  require(static_cast<int64_t>(result.fir.size()) == length, "tap count");
  require(result.fir.size() == firSize(request.numTaps).taps, "tap count against firSize");
  require(fuzz::allFinite(result.fir), "non-finite tap");
  // The bass coefficients are not cleaned: below about 2 Hz of sample rate
  // the 1 Hz floor of the crossover lies above Nyquist and they are garbage.
  require(result.iirBass.size() == (request.hybridMode ? 10u : 0u), "bass sections");
}

void fuzzPieces(FuzzedDataProvider& in) {
  // Gains of any length against the transform designFir uses: entries past
  // the end count as 0.
  const int32_t taps = in.ConsumeIntegralInRange<int32_t>(-2, 3000);
  SignalVector gains(in.ConsumeIntegralInRange<size_t>(0, 70000));
  const bool wild = in.ConsumeBool();
  for (double& g : gains)
    g = wild ? anyDouble(in) : in.ConsumeFloatingPointInRange<double>(0.0, 4.0);
  const SignalVector fir = designFir(gains, taps, pickWindow(in));
  require(fir.size() == firSize(taps).taps && fir.size() % 2 == 1 && fir.size() >= 3,
          "designFir size");
  require(fuzz::allFinite(fir), "designFir non-finite tap");

  const SignalVector bass = designBassSections(anyDouble(in), anyDouble(in));
  require(bass.size() == 10, "designBassSections size");

  FirDesignRequest request;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 64);
  const bool ascending = in.ConsumeBool();
  double f = in.ConsumeFloatingPointInRange<double>(0.0, 100.0);
  for (size_t k = 0; k < n; ++k) {
    f = ascending ? nextFrequency(in, f) : anyDouble(in);
    request.freqs.push_back(f);
    request.mags.push_back(anyDouble(in));
  }
  const double level = detail::measuredLevel(request.freqs, request.mags, anyDouble(in));
  if (n == 0) require(level == 0.0, "measuredLevel of no points");
  request.sampleRate = in.ConsumeBool() ? 48000.0 : anyDouble(in);
  request.crossoverFreq = anyDouble(in);
  request.hybridMode = in.ConsumeBool();
  request.maxBoostDb = anyDouble(in);
  const uint32_t transform = uint32_t{1} << in.ConsumeIntegralInRange<int>(1, 16);
  const SignalVector target = buildTargetGains(request, transform);
  require(target.size() == transform / 2 + 1, "buildTargetGains size");
  // Whichever way the gains find their bracket, each is the written rule's
  // value: the first bracket from the start of the curve.
  for (uint32_t j = 0; j <= transform / 2; ++j) {
    const double fj = static_cast<double>(j) * request.sampleRate / static_cast<double>(transform);
    double want = 1.0;
    if (!(fj < 20.0 || fj > 20000.0) && !(request.hybridMode && fj < request.crossoverFreq)) {
      const double d = detail::measuredLevel(request.freqs, request.mags, fj);
      want = std::pow(10.0, (request.maxBoostDb < -d ? request.maxBoostDb : -d) / 20.0);
    }
    require(fuzz::sameBits(target[j], want), "target gain differs from the written rule");
  }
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
