// libFuzzer target: FFT, convolution and deconvolution with arbitrary
// lengths and values, the size rule with any count.

#include <algorithm>
#include <complex>
#include <stdexcept>
#include <string>

#include "dsp/convolve.h"
#include "dsp/fft.h"
#include "fuzz_common.h"

namespace {

using namespace quorvex;
using fuzz::require;

// NaN samples drop out here, since std::max keeps m when the comparison with NaN is false; an
// empty signal gives 0.
double maxAbs(const SignalVector& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// NaN and infinity fail the comparison and count as not moderate, while an empty signal passes.
bool moderate(const SignalVector& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::fabs(x) <= 1e6; });
}

void fuzzConvolve(FuzzedDataProvider& in) {
  SignalVector signal = fuzz::signal(in, 3000);
  // Lengths of 3000 and 64 make 192000 products, under the 200000 limit of the direct sum below;
  // 3000 by 3000 is far over it and gets the length and finiteness checks only.
  const SignalVector filter = fuzz::signal(in, in.ConsumeBool() ? 64 : 3000);
  const SignalVector before = signal;
  fftConvolve(signal, filter);
  // An empty operand must leave the signal untouched. Returning here also keeps n below from
  // wrapping around when both are empty.
  if (before.empty() || filter.empty()) {
    require(fuzz::sameBits(signal, before), "convolution with an empty operand changed the signal");
    return;
  }
  const size_t n = before.size() + filter.size() - 1;
  require(signal.size() == n, "convolution length");
  require(fuzz::allFinite(signal), "non-finite convolution output");
  // Against the direct sum where that is cheap and the values stay in range.
  if (before.size() * filter.size() <= 200000 && moderate(before) && moderate(filter)) {
    // No squares: they would underflow for tiny samples.
    const double terms = static_cast<double>(std::min(before.size(), filter.size()));
    // The error bound grows with both peaks and the longest overlap: peaks of 2 and 3 over 64
    // terms allow 3.84e-7. The 1e-300 leaves room above zero when an operand is all zeros.
    const double tolerance = 1e-9 * maxAbs(before) * maxAbs(filter) * terms + 1e-300;
    for (size_t i = 0; i < n; ++i) {
      double direct = 0.0;
      // lo and hi keep both j and i - j inside their arrays. With 5 samples, 3 taps and i = 6,
      // both are 4, leaving the single term before[4] * filter[2].
      const size_t lo = i >= filter.size() - 1 ? i - (filter.size() - 1) : 0;
      const size_t hi = std::min(i, before.size() - 1);
      for (size_t j = lo; j <= hi; ++j) direct += before[j] * filter[i - j];
      require(std::fabs(signal[i] - direct) <= tolerance,
              "convolution differs from the direct sum");
    }
  }
}

void fuzzDeconvolve(FuzzedDataProvider& in) {
  SignalVector signal = fuzz::signal(in, 3000);
  const SignalVector reference = fuzz::signal(in, 3000);
  const double regularisation = in.ConsumeBool() ? 1e-6 : fuzz::anyDouble(in);
  const SignalVector before = signal;
  fftDeconvolve(signal, reference, regularisation);
  if (before.empty() || reference.empty()) {
    require(fuzz::sameBits(signal, before),
            "deconvolution with an empty operand changed the signal");
    return;
  }
  // Twice the longer operand, rounded up to a power of two: 3000 and 100 samples give 6000, hence
  // 8192.
  require(signal.size() == nextPowerOf2(2 * uint64_t{std::max(before.size(), reference.size())}),
          "deconvolution length");
  require(fuzz::allFinite(signal), "non-finite deconvolution output");
}

void fuzzTransform(FuzzedDataProvider& in) {
  const size_t n = size_t{1} << in.ConsumeIntegralInRange<int>(0, 14);
  ComplexVector data(n);
  bool finite = true;
  for (auto& z : data) {
    z = {fuzz::anyDouble(in), fuzz::anyDouble(in)};
    // Despite its name, the flag also drops for finite values above 1e100, so sums over up to
    // 16384 points stay far from overflow in the round trip.
    finite = finite && std::isfinite(z.real()) && std::isfinite(z.imag()) && std::abs(z) <= 1e100;
  }
  const ComplexVector original = data;
  // Both vector units give the same transform, NaNs aside (which of two
  // NaNs an operation keeps is not part of it).
  for (const bool inverse : {false, true}) {
    // The transforms work in place, so each unit needs its own copy of the input.
    ComplexVector baseline = original;
    ComplexVector best = original;
    detail::fft(baseline, inverse, detail::FftUnit::Baseline);
    detail::fft(best, inverse, detail::FftUnit::Best);
    for (size_t i = 0; i < n; ++i) {
      require(fuzz::sameBits(baseline[i].real(), best[i].real()) &&
                  fuzz::sameBits(baseline[i].imag(), best[i].imag()),
              "the vector units disagree");
    }
  }
  fft(data, false);
  fft(data, true);
  // Non-finite or huge input still runs through both directions above, but has no meaningful round
  // trip to compare.
  if (!finite) return;
  double scale = 0.0;
  for (const auto& z : original) scale = std::max(scale, std::abs(z));
  for (size_t i = 0; i < n; ++i) {
    require(std::abs(data[i] - original[i]) <= 1e-9 * scale * static_cast<double>(n) + 1e-300,
            "inverse transform does not give the input back");
  }
}

void fuzzSizeRule(FuzzedDataProvider& in) {
  // Nearly every draw over the full 64 bits lies far above 2^31, so the narrower range is there to
  // exercise accepted counts and the limit itself.
  const uint64_t count = in.ConsumeBool()
                             ? in.ConsumeIntegral<uint64_t>()
                             : in.ConsumeIntegralInRange<uint64_t>(0, uint64_t{1} << 32);
  uint32_t p = 0;
  try {
    p = nextPowerOf2(count);
  } catch (const std::runtime_error& e) {
    // 2^31 is the largest power of two a uint32_t holds, so 2^31 itself must pass and 2^31 + 1
    // must be refused.
    require(count > (uint64_t{1} << 31) && std::string(e.what()) == "nextPowerOf2: overflow",
            "size rule error");
    return;
  }
  require(count <= (uint64_t{1} << 31), "an oversized count was not refused");
  // For a count of 5, 8 passes because 4 < 5, and 16 fails because 8 is not. A count of 0 is
  // exempt from that last test, as no p could meet it.
  require(p != 0 && (p & (p - 1)) == 0 && p >= count && (count == 0 || uint64_t{p} / 2 < count),
          "not the smallest power of two");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The selector is drawn from the same input as the operands, so changing the range or the order
  // of the cases changes what a saved input exercises.
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      fuzzConvolve(in);
      break;
    case 1:
      fuzzDeconvolve(in);
      break;
    case 2:
      fuzzTransform(in);
      break;
    default:
      fuzzSizeRule(in);
      break;
  }
  return 0;
}
