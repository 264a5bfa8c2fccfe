// libFuzzer target: the Morlet level map with arbitrary signals, sample
// rates and thread counts. Signals are kept to 1200 samples so that one input
// runs in milliseconds even when every window spans the whole signal.

#include "fuzz_common.h"
#include "wavelet/transform.h"

namespace {

using namespace quorvex;
using fuzz::require;
using fuzz::sameBits;

double pickRate(FuzzedDataProvider& in) {
  static constexpr double kRates[] = {48000.0, 44100.0, 8000.0, 96000.0, 192000.0, 80.0, 1.0, 1e12};
  if (in.ConsumeBool()) return kRates[in.ConsumeIntegralInRange<size_t>(0, 7)];
  return fuzz::anyDouble(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const double fs = pickRate(in);
  const unsigned threads = in.ConsumeIntegralInRange<unsigned>(1, 4);
  const bool compare = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  // Kernel budget of the comparison run: small ones split rows into runs.
  const size_t budget = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<size_t>(1, 5000);
  const SignalVector signal = fuzz::signal(in, 1200);

  const WaveletMap map = detail::waveletTransform(signal, fs, threads, detail::ColumnSweep::Best);
  const size_t numTimes = std::max<size_t>(signal.size() / 15, 1);
  require(map.numTimes == static_cast<int32_t>(numTimes), "numTimes");
  require(map.freqs.size() == 80 && map.times.size() == numTimes && map.z.size() == 80 * numTimes,
          "map shape");
  require(map.freqs[0] == 40.0, "first frequency");
  for (size_t j = 0; j < numTimes; ++j) {
    require(sameBits(map.times[j], static_cast<double>(15 * static_cast<int64_t>(j)) / fs),
            "instant");
  }
  bool clean = true;
  double top = -std::numeric_limits<double>::infinity();
  for (double v : map.z) {
    require(!(v > 0.0), "a level above the strongest cell");
    if (std::isnan(v) || v == -std::numeric_limits<double>::infinity()) {
      clean = false;
    } else {
      top = std::max(top, v);
    }
  }
  if (clean) require(top == 0.0, "the strongest cell is not at 0 dB");

  // The result depends neither on the vector unit, nor on the thread count,
  // nor on how many kernel terms are held at once.
  if (compare) {
    const WaveletMap other = detail::waveletTransform(
        signal, fs, 5 - threads, detail::ColumnSweep::Baseline, nullptr, budget);
    require(other.z.size() == map.z.size(), "baseline shape");
    for (size_t k = 0; k < map.z.size(); ++k)
      require(sameBits(other.z[k], map.z[k]), "baseline differs");
  }
  return 0;
}
