/*
 * Checks the in-place fftConvolve and fftDeconvolve in two ways. Plain versions built on the same
 * fft must agree with them to the last bit, on noise and on operands full of zeros, subnormals and
 * huge values. Direct sums, hand-worked results and known peak positions then check the values
 * themselves. Both operations overwrite their first argument, so a test that still needs the input
 * copies it, or computes the expected result, before the call. Convolution yields n + m - 1
 * samples, deconvolution the whole power-of-two transform.
 */
#include "dsp/convolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "dsp/fft.h"
#include "fixtures.h"

namespace quorvex {
namespace {

// The two operations as written, step by step on ComplexVectors: pad, two
// forward transforms, the per-bin combination, the inverse (which carries
// the 1/P scaling), real parts with non-finite values stored as 0. fft itself
// is checked against the written transform in fft_test.
ComplexVector writtenPadded(const SignalVector& x, uint32_t size) {
  // size must be at least x.size(), since the copy below does not check; the elements after x stay
  // zero and form the padding.
  ComplexVector out(size);
  std::copy(x.begin(), x.end(), out.begin());
  return out;
}

// n may be less than a.size(), which drops the padding at the end, but must not be more.
void writtenStoreReal(SignalVector& signal, const ComplexVector& a, uint32_t n) {
  signal.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const double v = a[i].real();
    signal[i] = std::isfinite(v) ? v : 0.0;
  }
}

void writtenConvolve(SignalVector& signal, const SignalVector& filter) {
  if (filter.empty() || signal.empty()) return;
  // The sum is formed in 64 bits before a transform size is chosen. 513 and 512 samples give 1024,
  // which fills a 1024-point transform with nothing to spare; 1000 and 1000 give 1999, padded to
  // 2048. Any shorter transform would wrap the tail onto the start.
  const uint64_t length = uint64_t{signal.size()} + filter.size() - 1;
  const uint32_t size = nextPowerOf2(length);
  ComplexVector a = writtenPadded(signal, size);
  ComplexVector b = writtenPadded(filter, size);
  fft(a, false);
  fft(b, false);
  for (uint32_t k = 0; k < size; ++k) {
    // The product is spelled out because the results are compared bit by bit: operator* of
    // std::complex may treat NaN results specially, and another order of operations may round
    // differently.
    const double ar = a[k].real(), ai = a[k].imag();
    const double br = b[k].real(), bi = b[k].imag();
    a[k] = {ar * br - ai * bi, ar * bi + ai * br};
  }
  fft(a, true);
  writtenStoreReal(signal, a, static_cast<uint32_t>(length));
}

// Multiplies each bin by the conjugate of the reference bin and divides by its power plus eps. The
// transform holds at least twice the longer operand, so lags of either sign have room: 3 and 5
// samples need 10 and get 16.
void writtenDeconvolve(SignalVector& signal, const SignalVector& reference, double regularisation) {
  if (signal.empty() || reference.empty()) return;
  const uint32_t size = nextPowerOf2(2 * uint64_t{std::max(signal.size(), reference.size())});
  ComplexVector a = writtenPadded(signal, size);
  ComplexVector b = writtenPadded(reference, size);
  fft(a, false);
  fft(b, false);
  // The mean bin power equals the sum of squares of the reference (Parseval), so eps scales with
  // the reference. For the reference {1} it is 1, and a regularisation of 1e-6 gives eps = 1e-6.
  double power = 0.0;
  for (const auto& v : b) power += v.real() * v.real() + v.imag() * v.imag();
  power /= static_cast<double>(size);
  double eps = regularisation * power;
  // Keeps the divisor above zero for a silent reference or a regularisation of 0. A NaN eps fails
  // this comparison and passes through, so that the outputs become NaN and are stored as 0.
  if (eps < 1e-30) eps = 1e-30;
  for (uint32_t k = 0; k < size; ++k) {
    const double ar = a[k].real(), ai = a[k].imag();
    const double br = b[k].real(), bi = b[k].imag();
    const double d = br * br + bi * bi + eps;
    a[k] = {(ar * br + ai * bi) / d, (ai * br - ar * bi) / d};
  }
  fft(a, true);
  // All of the transform is kept, as its upper end holds the negative lags.
  writtenStoreReal(signal, a, size);
}

// Noise, or mostly zeros of either sign with subnormals and huge values
// (whose products overflow, so that some outputs are cleaned to 0).
SignalVector operand(size_t n, uint64_t seed, bool rough) {
  if (!rough) return testing::randomSignal(n, static_cast<uint32_t>(seed));
  const double values[] = {0.0,    -0.0,   0.0,  -0.0, 0.0,   -0.0,
                           5e-324, 1e-310, -0.5, 2.0,  1e200, -1e300};
  std::mt19937_64 rng(seed);
  SignalVector v(n);
  // Half of the twelve entries are zeros. The standard fixes the output of mt19937_64, and a plain
  // remainder, unlike a library distribution, keeps the operands the same on every platform.
  for (double& x : v) x = values[rng() % (sizeof values / sizeof values[0])];
  return v;
}

// Stricter than ==: 0.0 and -0.0 count as different. The empty check keeps memcmp from being
// handed a null data().
bool sameBytes(const SignalVector& a, const SignalVector& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

struct KernelCase {
  size_t n;
  size_t m;
  bool rough;
};

// gtest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite: {100, 7, true} becomes "100by7rough".
std::string caseName(const ::testing::TestParamInfo<KernelCase>& info) {
  return std::to_string(info.param.n) + "by" + std::to_string(info.param.m) +
         (info.param.rough ? "rough" : "noise");
}

class AgainstWritten : public ::testing::TestWithParam<KernelCase> {};

TEST_P(AgainstWritten, ConvolutionAndDeconvolutionGiveTheSameBytes) {
  const KernelCase c = GetParam();
  const SignalVector x = operand(c.n, 11, c.rough);
  const SignalVector h = operand(c.m, 12, c.rough);

  SignalVector got = x, want = x;
  fftConvolve(got, h);
  writtenConvolve(want, h);
  EXPECT_TRUE(sameBytes(got, want)) << "convolution";

  // With 0.0 and a finite reference power, eps is the bare 1e-30 floor. If the power of a rough
  // reference overflows to infinity, 0 times it is NaN, and the outputs are expected to be 0.
  for (const double regularisation : {1e-6, 0.0}) {
    got = x;
    want = x;
    fftDeconvolve(got, h, regularisation);
    writtenDeconvolve(want, h, regularisation);
    EXPECT_TRUE(sameBytes(got, want)) << "deconvolution, regularisation " << regularisation;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AgainstWritten,
                         ::testing::Values(KernelCase{1, 1, false}, KernelCase{3, 5, false},
                                           KernelCase{100, 7, true}, KernelCase{513, 512, false},
                                           KernelCase{1000, 1000, true},
                                           KernelCase{4096, 31, false},
                                           KernelCase{20000, 2049, true},
                                           KernelCase{480000, 480000, false}),
                         caseName);

// The size check stops the loop from reading past the shorter vector. A failed ASSERT leaves only
// this helper; the calling test goes on.
void expectNear(const SignalVector& actual, const SignalVector& expected, double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << i;
}

// Compares magnitudes, so a negative peak counts too; of equal peaks the first wins, and an empty
// vector gives 0.
size_t peakIndex(const SignalVector& v) {
  return static_cast<size_t>(
      std::max_element(v.begin(), v.end(),
                       [](double a, double b) { return std::fabs(a) < std::fabs(b); }) -
      v.begin());
}

class ConvolveAgainstDirect : public ::testing::TestWithParam<std::pair<size_t, size_t>> {};

// The expected values come from a direct sum, so a fault in fft, which the bytewise comparison
// would share on both sides, shows up here. They are computed before fftConvolve overwrites the
// signal.
TEST_P(ConvolveAgainstDirect, MatchesTheDirectSum) {
  const auto [n, m] = GetParam();
  SignalVector signal = testing::randomSignal(n, 1);
  const SignalVector filter = testing::randomSignal(m, 2);
  const SignalVector expected = testing::directConvolution(signal, filter);
  fftConvolve(signal, filter);
  expectNear(signal, expected, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ConvolveAgainstDirect,
    ::testing::Values(std::pair<size_t, size_t>{1, 1}, std::pair<size_t, size_t>{3, 2},
                      std::pair<size_t, size_t>{100, 7}, std::pair<size_t, size_t>{7, 100},
                      std::pair<size_t, size_t>{513, 512}, std::pair<size_t, size_t>{1000, 1}));

// By hand, {1, 2, 3} with {1, 1} gives 1, 2 + 1, 3 + 2, 3. The filter {0, 1} is a delay of one
// sample.
TEST(FftConvolve, SmallCases) {
  SignalVector a = {1, 2, 3};
  fftConvolve(a, {1, 1});
  expectNear(a, {1, 3, 5, 3}, 1e-14);

  SignalVector delayed = {1, 2, 3};
  fftConvolve(delayed, {0, 1});
  expectNear(delayed, {0, 1, 2, 3}, 1e-14);

  SignalVector one = {3};
  fftConvolve(one, {-2});
  expectNear(one, {-6}, 1e-15);
}

TEST(FftConvolve, EmptyOperandLeavesTheSignal) {
  SignalVector signal = {1, 2, 3};
  fftConvolve(signal, {});
  EXPECT_EQ(signal, (SignalVector{1, 2, 3}));
  SignalVector empty;
  fftConvolve(empty, {1, 2});
  EXPECT_TRUE(empty.empty());
}

// The transform spreads one NaN over all bins, so all 3 + 2 - 1 = 4 outputs are 0, not just the
// two that the NaN would reach in a direct sum.
TEST(FftConvolve, NonFiniteOutputsAreZero) {
  SignalVector signal = {1, std::numeric_limits<double>::quiet_NaN(), 3};
  fftConvolve(signal, {1, 1});
  EXPECT_EQ(signal, SignalVector(4, 0.0));
}

TEST(FftDeconvolve, OutputLengths) {
  const std::tuple<size_t, size_t, size_t> cases[] = {
      {1, 1, 2}, {4, 4, 8}, {3, 5, 16}, {480000, 480000, 1048576}};
  for (const auto& [n, m, p] : cases) {
    SignalVector signal(n, 0.5);
    fftDeconvolve(signal, SignalVector(m, 0.25), 1e-6);
    EXPECT_EQ(signal.size(), p) << n << " " << m;
  }
}

// Each bin becomes |B|^2 / (|B|^2 + eps), a little under 1, and sample 0 is the mean of the bins.
// The transform length is 2 * 1000 rounded up to 2048.
TEST(FftDeconvolve, SelfGivesAnImpulseJustBelowOne) {
  const SignalVector reference = testing::randomSignal(1000, 5);
  SignalVector signal = reference;
  fftDeconvolve(signal, reference, 1e-6);
  ASSERT_EQ(signal.size(), 2048u);
  EXPECT_LT(signal[0], 1.0);
  EXPECT_GT(signal[0], 0.999);
  for (size_t i = 1; i < signal.size(); ++i) EXPECT_NEAR(signal[i], 0.0, 1e-3) << i;
}

TEST(FftDeconvolve, LaggingAndLeadingParts) {
  const size_t n = 1000, d = 37;
  const SignalVector reference = testing::randomSignal(n, 9);
  SignalVector lagging(n, 0.0), leading(n, 0.0);
  // The d samples shifted out are lost and the gap stays zero, so each copy still shares 963
  // samples with the reference. A lag peaks at 37; a lead wraps round to 2048 - 37 = 2011.
  for (size_t i = 0; i + d < n; ++i) {
    lagging[i + d] = reference[i];
    leading[i] = reference[i + d];
  }
  fftDeconvolve(lagging, reference, 1e-6);
  fftDeconvolve(leading, reference, 1e-6);
  EXPECT_EQ(peakIndex(lagging), d);
  EXPECT_EQ(peakIndex(leading), 2048 - d);
}

TEST(FftDeconvolve, ZeroReferenceGivesZeros) {
  SignalVector signal = testing::randomSignal(10, 1);
  fftDeconvolve(signal, SignalVector(10, 0.0), 1e-6);
  EXPECT_EQ(signal, SignalVector(32, 0.0));
}

// A NaN in the signal spoils its own bins; one in the reference also spoils the mean power and
// with it eps. Either way no output stays finite.
TEST(FftDeconvolve, NanInEitherOperandGivesZeros) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  SignalVector a = {1, nan, 3, 4};
  fftDeconvolve(a, {1, 2, 3, 4}, 1e-6);
  EXPECT_EQ(a, SignalVector(8, 0.0));
  SignalVector b = {1, 2, 3, 4};
  fftDeconvolve(b, {1, 2, nan, 4}, 1e-6);
  EXPECT_EQ(b, SignalVector(8, 0.0));
}

TEST(FftDeconvolve, EmptyOperandLeavesTheSignal) {
  SignalVector signal = {1, 2};
  fftDeconvolve(signal, {}, 1e-6);
  EXPECT_EQ(signal, (SignalVector{1, 2}));
}

TEST(RoundTrip, DeconvolvingAConvolutionGivesTheSignalBack) {
  // filters without deep spectral nulls, so the regularisation barely acts
  const SignalVector filters[] = {{1.0}, {1.0, 0.5}, {0.2, 1.0, -0.3, 0.1}, {0.0, 0.0, 1.0}};
  std::mt19937 rng(11);
  std::normal_distribution<double> noise;
  SignalVector x(5000);
  for (double& v : x) v = noise(rng);
  // For {1, 0.5} the energy is 1.25, so eps is 1.25e-6. The weakest bin has power 0.25 and loses
  // about 5 parts in a million, well within the 1e-4 allowed below.
  for (const SignalVector& h : filters) {
    SignalVector y = x;
    fftConvolve(y, h);
    fftDeconvolve(y, h, 1e-6);
    ASSERT_GE(y.size(), x.size());
    double worst = 0.0;
    // Only the first x.size() samples are compared, since y is now as long as the transform.
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(y[i] - x[i]));
    EXPECT_LT(worst, 1e-4) << h.size() << " taps";
  }
}

}  // namespace
}  // namespace quorvex
