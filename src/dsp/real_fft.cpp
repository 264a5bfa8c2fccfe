#include "dsp/real_fft.h"

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/constants.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVEX_REAL_FFT_AVX2 1
#endif

// The complex core is a radix-4 Stockham transform (decimation in
// frequency, autosorting: each pass reads one buffer and writes the other,
// no bit reversal), with one radix-2 pass at the end for odd powers of two.
// Pass r works on sub-transforms of length len = m / 4^r, interleaved with
// stride s = 4^r: for p < len / 4 and q < s,
//   a, b, c, d = x[q + s (p + k len/4)], k = 0..3
//   y[q + s (4p + 0)] = (a + c) + (b + d)
//   y[q + s (4p + 1)] = w^p   ((a - c) - i (b - d))
//   y[q + s (4p + 2)] = w^2p  ((a + c) - (b + d))
//   y[q + s (4p + 3)] = w^3p  ((a - c) + i (b - d)),   w = e^(-2 pi i / len)
// (the inverse: conjugate twiddles, +i and -i swapped). A vector holds two
// complex values: the inner loop runs over q where s >= 2, over p in the
// first pass.

namespace quorvex {
namespace {

using Complex = std::complex<double>;

struct Plan {
  uint32_t m = 0;  // complex length
  // Per pass of radix r (8, 4 or 2) on sub-transforms of length len, r - 1
  // tables of len / r twiddles: w^p, w^2p, ... w^(r-1)p.
  struct Pass {
    uint32_t radix;
    uint32_t len;
    const Complex* w[7];
  };
  std::vector<Pass> passes;
  std::vector<Complex> tw;  // the passes' tables
  // The post-pass's W_n^k = e^(-2 pi i k / n), n = 2m, k = 0 .. m / 2.
  std::vector<Complex> post;
};

Complex root(uint64_t k, uint64_t n) {
  // Each twiddle from its own angle, reduced to the first octant's sines
  // and cosines so that the rounding of the angle stays below an ulp.
  const long double turn = static_cast<long double>(k % n) / static_cast<long double>(n);
  const long double a = 2.0L * 3.141592653589793238462643383279502884L * turn;
  return {static_cast<double>(std::cos(a)), static_cast<double>(-std::sin(a))};
}

// Radix 8 while it divides, then 4 or 2: the fewest passes over memory.
uint32_t radixFor(uint32_t len) { return len % 8 == 0 ? 8 : len; }

std::shared_ptr<const Plan> makePlan(uint32_t m) {
  auto plan = std::make_shared<Plan>();
  plan->m = m;
  size_t total = 0;
  for (uint32_t len = m; len >= 2; len /= radixFor(len)) total += (radixFor(len) - 1) * (len / radixFor(len));
  plan->tw.resize(total);
  size_t at = 0;
  for (uint32_t len = m; len >= 2; len /= radixFor(len)) {
    const uint32_t r = radixFor(len);
    const uint32_t q = len / r;
    Plan::Pass pass{r, len, {}};
    for (uint32_t j = 1; j < r; ++j) {
      Complex* w = plan->tw.data() + at;
      for (uint32_t p = 0; p < q; ++p) w[p] = root(uint64_t{j} * p, len);
      pass.w[j - 1] = w;
      at += q;
    }
    plan->passes.push_back(pass);
  }
  plan->post.resize(m / 2 + 1);
  for (uint32_t k = 0; k <= m / 2; ++k) plan->post[k] = root(k, 2ull * m);
  return plan;
}

std::shared_ptr<const Plan> planFor(uint32_t m) {
  static std::mutex mutex;
  static std::map<uint32_t, std::shared_ptr<const Plan>>* plans =
      new std::map<uint32_t, std::shared_ptr<const Plan>>();  // never destroyed: exit-safe
  std::lock_guard<std::mutex> lock(mutex);
  auto& plan = (*plans)[m];
  if (!plan) plan = makePlan(m);
  return plan;
}

// The second buffer of the transform, kept per thread: a measurement's
// thread transforms the same sizes again and again.
double* scratch(size_t doubles) {
  thread_local std::unique_ptr<double[]> buffer;
  thread_local size_t size = 0;
  if (size < doubles) {
    buffer.reset();
    buffer.reset(new double[doubles]);
    size = doubles;
  }
  return buffer.get();
}

// --- Portable passes ---------------------------------------------------------

constexpr double kHalfSqrt2 = 0.70710678118654752440;

template <bool Inverse>
inline Complex turnI(Complex v) {  // -i v forward, +i v inverse
  return Inverse ? Complex(-v.imag(), v.real()) : Complex(v.imag(), -v.real());
}

template <bool Inverse>
inline Complex twiddle(Complex w) {
  return Inverse ? std::conj(w) : w;
}

// The 4-point DFT of u (its sign by Inverse) into U.
template <bool Inverse>
inline void dft4(const Complex* u, Complex* out) {
  const Complex apc = u[0] + u[2];
  const Complex amc = u[0] - u[2];
  const Complex bpd = u[1] + u[3];
  const Complex ibmd = turnI<Inverse>(u[1] - u[3]);
  out[0] = apc + bpd;
  out[1] = amc + ibmd;
  out[2] = apc - bpd;
  out[3] = amc - ibmd;
}

template <bool Inverse>
void passScalar(const Complex* x, Complex* y, const Plan::Pass& pass, uint32_t s) {
  const uint32_t r = pass.radix;
  const uint32_t q = pass.len / r;
  for (uint32_t p = 0; p < q; ++p) {
    Complex w[8];
    w[0] = 1.0;
    for (uint32_t j = 1; j < r; ++j) w[j] = twiddle<Inverse>(pass.w[j - 1][p]);
    for (uint32_t t = 0; t < s; ++t) {
      Complex v[8];
      for (uint32_t k = 0; k < r; ++k) v[k] = x[t + s * (p + k * q)];
      Complex out[8];
      if (r == 2) {
        out[0] = v[0] + v[1];
        out[1] = v[0] - v[1];
      } else if (r == 4) {
        dft4<Inverse>(v, out);
      } else {
        // Radix 2 first: sums into the even outputs, differences turned by
        // W_8^k into the odd ones.
        Complex even[4], odd[4];
        for (uint32_t k = 0; k < 4; ++k) {
          even[k] = v[k] + v[k + 4];
          odd[k] = v[k] - v[k + 4];
        }
        odd[1] = kHalfSqrt2 * (odd[1] + turnI<Inverse>(odd[1]));
        odd[2] = turnI<Inverse>(odd[2]);
        odd[3] = kHalfSqrt2 * (turnI<Inverse>(odd[3]) - odd[3]);
        Complex e[4], o[4];
        dft4<Inverse>(even, e);
        dft4<Inverse>(odd, o);
        for (uint32_t k = 0; k < 4; ++k) {
          out[2 * k] = e[k];
          out[2 * k + 1] = o[k];
        }
      }
      for (uint32_t k = 0; k < r; ++k) y[t + s * (r * p + k)] = w[k] * out[k];
    }
  }
}

void postScalar(Complex* bins, const Complex* w, uint32_t m, uint32_t from);
void preScalar(const Complex* bins, Complex* z, const Complex* w, uint32_t m, uint32_t from,
               double scale);

struct ScalarUnit {
  template <bool Inverse>
  static void pass(const Complex* x, Complex* y, const Plan::Pass& pass, uint32_t s) {
    passScalar<Inverse>(x, y, pass, s);
  }
  static void post(Complex* bins, const Complex* w, uint32_t m) { postScalar(bins, w, m, 1); }
  static void pre(const Complex* bins, Complex* z, const Complex* w, uint32_t m, double scale) {
    preScalar(bins, z, w, m, 1, scale);
  }
};

// --- AVX2 passes ---------------------------------------------------------------

#if QUORVEX_REAL_FFT_AVX2

#define QUORVEX_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

// a w for two complex values a, w (interleaved re, im), w as (wr, wr), (wi, wi).
QUORVEX_AVX2 __m256d cmul(__m256d a, __m256d wr, __m256d wi) {
  return _mm256_fmaddsub_pd(a, wr, _mm256_mul_pd(_mm256_permute_pd(a, 0x5), wi));
}

// -i v (forward) or +i v (inverse) for two complex values.
template <bool Inverse>
QUORVEX_AVX2 __m256d turnIv(__m256d v) {
  const __m256d swapped = _mm256_permute_pd(v, 0x5);  // (im, re)
  // forward: (im, -re); inverse: (-im, re)
  const __m256d sign =
      Inverse ? _mm256_set_pd(0.0, -0.0, 0.0, -0.0) : _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
  return _mm256_xor_pd(swapped, sign);
}

template <bool Inverse>
QUORVEX_AVX2 void splitTwiddle(__m256d w, __m256d& wr, __m256d& wi) {
  wr = _mm256_movedup_pd(w);
  wi = _mm256_permute_pd(w, 0xF);
  if (Inverse) wi = _mm256_xor_pd(wi, _mm256_set1_pd(-0.0));
}

template <bool Inverse>
QUORVEX_AVX2 void dft4v(const __m256d* u, __m256d* out) {
  const __m256d apc = _mm256_add_pd(u[0], u[2]);
  const __m256d amc = _mm256_sub_pd(u[0], u[2]);
  const __m256d bpd = _mm256_add_pd(u[1], u[3]);
  const __m256d ibmd = turnIv<Inverse>(_mm256_sub_pd(u[1], u[3]));
  out[0] = _mm256_add_pd(apc, bpd);
  out[1] = _mm256_add_pd(amc, ibmd);
  out[2] = _mm256_sub_pd(apc, bpd);
  out[3] = _mm256_sub_pd(amc, ibmd);
}

// The radix-r butterfly of two columns (v: r vectors) into out, untwiddled.
template <uint32_t R, bool Inverse>
QUORVEX_AVX2 void butterflyV(const __m256d* v, __m256d* out) {
  if constexpr (R == 2) {
    out[0] = _mm256_add_pd(v[0], v[1]);
    out[1] = _mm256_sub_pd(v[0], v[1]);
  } else if constexpr (R == 4) {
    dft4v<Inverse>(v, out);
  } else {
    __m256d even[4], odd[4];
    #pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
      even[k] = _mm256_add_pd(v[k], v[k + 4]);
      odd[k] = _mm256_sub_pd(v[k], v[k + 4]);
    }
    const __m256d h = _mm256_set1_pd(kHalfSqrt2);
    odd[1] = _mm256_mul_pd(h, _mm256_add_pd(odd[1], turnIv<Inverse>(odd[1])));
    odd[2] = turnIv<Inverse>(odd[2]);
    odd[3] = _mm256_mul_pd(h, _mm256_sub_pd(turnIv<Inverse>(odd[3]), odd[3]));
    __m256d e[4], o[4];
    dft4v<Inverse>(even, e);
    dft4v<Inverse>(odd, o);
    #pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
      out[2 * k] = e[k];
      out[2 * k + 1] = o[k];
    }
  }
}

template <uint32_t R, bool Inverse>
__attribute__((target("avx2,fma"))) void passAvx2(const Complex* xc, Complex* yc,
                                                  const Plan::Pass& pass, uint32_t s) {
  const uint32_t q = pass.len / R;
  const auto* x = reinterpret_cast<const double*>(xc);
  auto* y = reinterpret_cast<double*>(yc);
  if (s == 1) {
    if (q < 2) return passScalar<Inverse>(xc, yc, pass, s);
    // Two p at a time; the R outputs of one p are neighbours.
    for (uint32_t p = 0; p < q; p += 2) {
      __m256d v[R], out[R];
      #pragma GCC unroll 8
      for (uint32_t k = 0; k < R; ++k) v[k] = _mm256_loadu_pd(x + 2 * (p + k * q));
      butterflyV<R, Inverse>(v, out);
      #pragma GCC unroll 8
      for (uint32_t k = 1; k < R; ++k) {
        __m256d wr, wi;
        splitTwiddle<Inverse>(_mm256_loadu_pd(reinterpret_cast<const double*>(pass.w[k - 1] + p)),
                              wr, wi);
        out[k] = cmul(out[k], wr, wi);
      }
      double* o = y + 2 * R * p;
      #pragma GCC unroll 8
      for (uint32_t k = 0; k < R; k += 2) {
        _mm256_storeu_pd(o + 2 * k, _mm256_permute2f128_pd(out[k], out[k + 1], 0x20));
        _mm256_storeu_pd(o + 2 * R + 2 * k, _mm256_permute2f128_pd(out[k], out[k + 1], 0x31));
      }
    }
    return;
  }
  const size_t step = 2 * static_cast<size_t>(s) * q;  // doubles between the inputs
  const size_t s2 = 2 * static_cast<size_t>(s);
  for (uint32_t p = 0; p < q; ++p) {
    __m256d wr[R], wi[R];
    #pragma GCC unroll 8
    for (uint32_t k = 1; k < R; ++k)
      splitTwiddle<Inverse>(
          _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(pass.w[k - 1] + p)), wr[k], wi[k]);
    const double* in = x + s2 * p;
    double* o = y + R * s2 * p;
    for (uint32_t t = 0; t < 2 * s; t += 4) {
      __m256d v[R], out[R];
      #pragma GCC unroll 8
      for (uint32_t k = 0; k < R; ++k) v[k] = _mm256_loadu_pd(in + t + k * step);
      butterflyV<R, Inverse>(v, out);
      _mm256_storeu_pd(o + t, out[0]);
      #pragma GCC unroll 8
      for (uint32_t k = 1; k < R; ++k) _mm256_storeu_pd(o + t + k * s2, cmul(out[k], wr[k], wi[k]));
    }
  }
}

void postAvx2(Complex* bins, const Complex* w, uint32_t m);
void preAvx2(const Complex* bins, Complex* z, const Complex* w, uint32_t m, double scale);

struct Avx2Unit {
  template <bool Inverse>
  static void pass(const Complex* x, Complex* y, const Plan::Pass& pass, uint32_t s) {
    if (pass.radix == 8) return passAvx2<8, Inverse>(x, y, pass, s);
    if (pass.radix == 4) return passAvx2<4, Inverse>(x, y, pass, s);
    if (s < 2) return passScalar<Inverse>(x, y, pass, s);
    passAvx2<2, Inverse>(x, y, pass, s);
  }
  static void post(Complex* bins, const Complex* w, uint32_t m) { postAvx2(bins, w, m); }
  static void pre(const Complex* bins, Complex* z, const Complex* w, uint32_t m, double scale) {
    preAvx2(bins, z, w, m, scale);
  }
};

bool cpuHasAvx2Fma() {
  static const bool has =
      __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  return has;
}

#endif

// The m-point complex transform of `in` into `out` (which may be `in` only
// when no pass runs), `work` the other buffer of m values.
template <typename Unit, bool Inverse>
void complexTransform(const Plan& plan, const Complex* in, Complex* out, Complex* work) {
  const size_t passes = plan.passes.size();
  if (passes == 0) {
    if (out != in) out[0] = in[0];
    return;
  }
  const Complex* from = in;
  uint32_t s = 1;
  for (size_t r = 0; r < passes; ++r) {
    Complex* to = (passes - 1 - r) % 2 == 0 ? out : work;
    Unit::template pass<Inverse>(from, to, plan.passes[r], s);
    s *= plan.passes[r].radix;
    from = to;
  }
}

// The buffer the first pass writes: the other one holds the input.
Complex* firstTarget(const Plan& plan, Complex* out, Complex* work) {
  const size_t passes = plan.passes.size();
  return passes == 0 || (passes - 1) % 2 == 0 ? out : work;
}

// The forward post-pass, in place on bins 0 .. m, of the m-point
// transform Z of the samples read as complex: by pairs k, m - k,
//   X[k] = E + W^k O,  X[m-k] = conj(E - W^k O),
//   E = (Z[k] + Z*[m-k]) / 2,  O = -i (Z[k] - Z*[m-k]) / 2.
void postScalar(Complex* bins, const Complex* w, uint32_t m, uint32_t from) {
  for (uint32_t k = from; k <= m / 2; ++k) {
    const double ar = bins[k].real(), ai = bins[k].imag();
    const double br = bins[m - k].real(), bi = bins[m - k].imag();
    const double er = 0.5 * (ar + br), ei = 0.5 * (ai - bi);
    const double orr = 0.5 * (ai + bi), oi = -0.5 * (ar - br);  // -i (A - B*) / 2
    const double tr = w[k].real() * orr - w[k].imag() * oi;
    const double ti = w[k].real() * oi + w[k].imag() * orr;
    bins[k] = {er + tr, ei + ti};
    bins[m - k] = {er - tr, -(ei - ti)};
  }
}

// The inverse pre-pass into z: by pairs k, m - k,
//   Z[k] = E + i O,  Z[m-k] = conj(E) + i conj(O),
//   E = s (X[k] + X*[m-k]),  O = s (X[k] - X*[m-k]) conj(W^k),  s = 1 / (2m).
void preScalar(const Complex* bins, Complex* z, const Complex* w, uint32_t m, uint32_t from,
               double scale) {
  for (uint32_t k = from; k <= m / 2; ++k) {
    const double ar = bins[k].real(), ai = bins[k].imag();
    const double br = bins[m - k].real(), bi = bins[m - k].imag();
    const double er = scale * (ar + br), ei = scale * (ai - bi);
    const double dr = scale * (ar - br), di = scale * (ai + bi);
    const double orr = dr * w[k].real() + di * w[k].imag();  // d conj(w)
    const double oi = di * w[k].real() - dr * w[k].imag();
    z[k] = {er - oi, ei + orr};
    z[m - k] = {er + oi, -ei + orr};
  }
}

#if QUORVEX_REAL_FFT_AVX2

// The halves of a vector of two complex values swapped: (v1, v0).
QUORVEX_AVX2 __m256d swapHalves(__m256d v) { return _mm256_permute2f128_pd(v, v, 0x01); }

__attribute__((target("avx2,fma"))) void postAvx2(Complex* binsC, const Complex* wC, uint32_t m) {
  auto* bins = reinterpret_cast<double*>(binsC);
  const auto* w = reinterpret_cast<const double*>(wC);
  const __m256d conjSign = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
  const __m256d half = _mm256_set1_pd(0.5);
  uint32_t k = 1;
  for (; k + 1 <= m / 2; k += 2) {
    const __m256d a = _mm256_loadu_pd(bins + 2 * k);
    const __m256d bConj =
        _mm256_xor_pd(swapHalves(_mm256_loadu_pd(bins + 2 * (m - k - 1))), conjSign);
    const __m256d e = _mm256_mul_pd(half, _mm256_add_pd(a, bConj));
    const __m256d o = turnIv<false>(_mm256_mul_pd(half, _mm256_sub_pd(a, bConj)));
    __m256d wr, wi;
    splitTwiddle<false>(_mm256_loadu_pd(w + 2 * k), wr, wi);
    const __m256d t = cmul(o, wr, wi);
    _mm256_storeu_pd(bins + 2 * (m - k - 1),
                     swapHalves(_mm256_xor_pd(_mm256_sub_pd(e, t), conjSign)));
    _mm256_storeu_pd(bins + 2 * k, _mm256_add_pd(e, t));
  }
  postScalar(binsC, wC, m, k);
}

__attribute__((target("avx2,fma"))) void preAvx2(const Complex* binsC, Complex* zC,
                                                 const Complex* wC, uint32_t m, double scale) {
  const auto* bins = reinterpret_cast<const double*>(binsC);
  auto* z = reinterpret_cast<double*>(zC);
  const auto* w = reinterpret_cast<const double*>(wC);
  const __m256d conjSign = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
  const __m256d sv = _mm256_set1_pd(scale);
  uint32_t k = 1;
  for (; k + 1 <= m / 2; k += 2) {
    const __m256d a = _mm256_loadu_pd(bins + 2 * k);
    const __m256d bConj =
        _mm256_xor_pd(swapHalves(_mm256_loadu_pd(bins + 2 * (m - k - 1))), conjSign);
    const __m256d e = _mm256_mul_pd(sv, _mm256_add_pd(a, bConj));
    __m256d wr, wi;
    splitTwiddle<true>(_mm256_loadu_pd(w + 2 * k), wr, wi);  // conj(W)
    const __m256d o = cmul(_mm256_mul_pd(sv, _mm256_sub_pd(a, bConj)), wr, wi);
    const __m256d io = turnIv<true>(o);  // i O
    _mm256_storeu_pd(z + 2 * k, _mm256_add_pd(e, io));
    // conj(E) + i conj(O) = conj(E - i O)
    _mm256_storeu_pd(z + 2 * (m - k - 1), swapHalves(_mm256_xor_pd(_mm256_sub_pd(e, io), conjSign)));
  }
  preScalar(binsC, zC, wC, m, k, scale);
}

#endif

template <typename Unit>
void forward(const double* x, uint32_t n, Complex* bins) {
  if (n == 1) {
    bins[0] = x[0];
    return;
  }
  const uint32_t m = n / 2;
  const auto plan = planFor(m);
  auto* work = reinterpret_cast<Complex*>(scratch(2 * static_cast<size_t>(m)));
  // The samples read as m complex values x[2j] + i x[2j+1].
  complexTransform<Unit, false>(*plan, reinterpret_cast<const Complex*>(x), bins, work);
  const Complex z0 = bins[0];
  bins[0] = z0.real() + z0.imag();
  bins[m] = z0.real() - z0.imag();
  Unit::post(bins, plan->post.data(), m);
}

template <typename Unit>
void inverse(const Complex* bins, uint32_t n, double* x) {
  if (n == 1) {
    x[0] = bins[0].real();
    return;
  }
  const uint32_t m = n / 2;
  const auto plan = planFor(m);
  auto* out = reinterpret_cast<Complex*>(x);
  auto* work = reinterpret_cast<Complex*>(scratch(2 * static_cast<size_t>(m)));
  Complex* z = firstTarget(*plan, out, work) == out ? work : out;
  // The m-point inverse's 1/m folded into the pre-pass.
  const double scale = 0.5 / static_cast<double>(m);
  const double x0 = bins[0].real();
  const double xm = bins[m].real();
  z[0] = {scale * (x0 + xm), scale * (x0 - xm)};
  Unit::pre(bins, z, plan->post.data(), m, scale);
  complexTransform<Unit, true>(*plan, z, out, work);
}

void checkSize(uint32_t n) {
  if (n == 0 || (n & (n - 1)) != 0)
    throw std::invalid_argument("realFft: the length must be a power of two");
}

}  // namespace

namespace detail {

void realFft(const double* x, uint32_t n, Complex* bins, RealFftUnit unit) {
  checkSize(n);
#if QUORVEX_REAL_FFT_AVX2
  if (unit == RealFftUnit::Best && cpuHasAvx2Fma()) return forward<Avx2Unit>(x, n, bins);
#endif
  (void)unit;
  forward<ScalarUnit>(x, n, bins);
}

void inverseRealFft(const Complex* bins, uint32_t n, double* x, RealFftUnit unit) {
  checkSize(n);
#if QUORVEX_REAL_FFT_AVX2
  if (unit == RealFftUnit::Best && cpuHasAvx2Fma()) return inverse<Avx2Unit>(bins, n, x);
#endif
  (void)unit;
  inverse<ScalarUnit>(bins, n, x);
}

}  // namespace detail

void realFft(const double* x, uint32_t n, Complex* bins) {
  detail::realFft(x, n, bins, detail::RealFftUnit::Best);
}

void inverseRealFft(const Complex* bins, uint32_t n, double* x) {
  detail::inverseRealFft(bins, n, x, detail::RealFftUnit::Best);
}

ComplexVector realFft(const SignalVector& x) {
  ComplexVector bins(x.size() / 2 + 1);
  realFft(x.data(), static_cast<uint32_t>(x.size()), bins.data());
  return bins;
}

SignalVector inverseRealFft(const ComplexVector& bins) {
  const auto n = static_cast<uint32_t>(2 * (bins.size() - 1));
  SignalVector x(n);
  inverseRealFft(bins.data(), n, x.data());
  return x;
}

}  // namespace quorvex
