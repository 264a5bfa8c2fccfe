#include "dsp/real_fft.h"

#include <algorithm>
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

// Twiddles are W_n^j = e^(-2 pi i j / n), n = 2m, every one made by
// symmetry (exact sign changes and swaps) from the cosine and sine of an
// angle in the first octant, each computed in long double and rounded once:
// the same value whether a table holds it or a look-up makes it.
Complex octantRoot(uint64_t t, uint64_t n) {
  const long double a = 2.0L * 3.141592653589793238462643383279502884L *
                        static_cast<long double>(t) / static_cast<long double>(n);
  return {static_cast<double>(std::cos(a)), static_cast<double>(std::sin(a))};
}

// W_n^j from `octant(t)`, the (cos, sin) of 2 pi t / n for t in [0, n/8].
template <typename Octant>
Complex rootFrom(uint64_t j, uint64_t n, const Octant& octant) {
  j %= n;
  if (n < 8) {
    // n = 1, 2 or 4: the roots are 1, -1, -i and i, exactly.
    const uint64_t quarter = 4 * j / n;
    const Complex roots[4] = {{1.0, 0.0}, {0.0, -1.0}, {-1.0, 0.0}, {0.0, 1.0}};
    return roots[quarter];
  }
  bool negate = false;
  if (j >= n / 2) {
    j -= n / 2;
    negate = true;
  }
  const uint64_t e = n / 8;
  const uint64_t o = j / e;
  const uint64_t r = j % e;
  Complex w;
  if (o == 0) {
    const Complex cs = octant(r);
    w = {cs.real(), -cs.imag()};
  } else if (o == 1) {
    const Complex cs = octant(e - r);
    w = {cs.imag(), -cs.real()};
  } else if (o == 2) {
    const Complex cs = octant(r);
    w = {-cs.imag(), -cs.real()};
  } else {
    const Complex cs = octant(e - r);
    w = {-cs.real(), -cs.imag()};
  }
  return negate ? -w : w;
}

// Up to this complex length the passes' twiddles are kept in tables of
// their own (about 24 bytes a point, the post-pass's with them); beyond, a
// table of the first octant (2 bytes a point) serves them block by block.
constexpr uint32_t kExpandedUpTo = 1u << 19;
constexpr uint32_t kTwiddleBlock = 256;  // p a block, even

struct Plan {
  uint32_t m = 0;  // complex length
  // Per pass of radix r (8, 4 or 2) on sub-transforms of length len, r - 1
  // tables of len / r twiddles: w^p, w^2p, ... w^(r-1)p (empty beyond
  // kExpandedUpTo).
  struct Pass {
    uint32_t radix;
    uint32_t len;
    const Complex* w[7];
  };
  std::vector<Pass> passes;
  std::vector<Complex> tw;  // the passes' tables
  // The post-pass's -i W_n^k / 2, k = 0 .. m / 2 (empty beyond
  // kExpandedUpTo): its constant factors taken into its twiddles, exactly
  // (a power of two, a swap and a sign). The pre-pass reads their conjugates.
  std::vector<Complex> post;
  std::vector<Complex> octant;  // (cos, sin) of 2 pi t / n, t = 0 .. n/8 (beyond kExpandedUpTo)

  unsigned octantLog = 0;  // log2(n / 8)

  bool expanded() const { return octant.empty(); }
  Complex root(uint64_t j) const {
    const uint64_t n = 2ull * m;
    if (expanded()) return rootFrom(j, n, [n](uint64_t t) { return octantRoot(t, n); });
    // As rootFrom, with shifts and masks: n is a power of two of at least 8.
    const uint64_t e = uint64_t{1} << octantLog;
    j &= 8 * e - 1;
    const bool negate = (j & (4 * e)) != 0;
    j &= 4 * e - 1;
    const uint64_t o = j >> octantLog;
    const uint64_t r = j & (e - 1);
    const Complex cs = octant[(o & 1) ? e - r : r];
    const double c = cs.real();
    const double sn = cs.imag();
    Complex w;
    switch (o) {
      case 0:
        w = {c, -sn};
        break;
      case 1:
        w = {sn, -c};
        break;
      case 2:
        w = {-sn, -c};
        break;
      default:
        w = {-c, -sn};
        break;
    }
    return negate ? -w : w;
  }
  // W_n^(j0 + i d) for i < count into out, stepping through the octants.
  void roots(uint64_t j0, uint64_t d, uint32_t count, Complex* out) const {
    const uint64_t e = expanded() ? 0 : uint64_t{1} << octantLog;
    if (expanded() || d >= e) {
      for (uint32_t i = 0; i < count; ++i) out[i] = root(j0 + i * d);
      return;
    }
    j0 &= 8 * e - 1;
    uint64_t o = j0 >> octantLog;  // 0 .. 7: the octant, a half turn on from 4
    uint64_t r = j0 & (e - 1);
    for (uint32_t i = 0; i < count; ++i) {
      const Complex cs = octant[(o & 1) ? e - r : r];
      const double c = cs.real();
      const double sn = cs.imag();
      Complex w;
      switch (o & 3) {
        case 0:
          w = {c, -sn};
          break;
        case 1:
          w = {sn, -c};
          break;
        case 2:
          w = {-sn, -c};
          break;
        default:
          w = {-c, -sn};
          break;
      }
      out[i] = o >= 4 ? -w : w;
      r += d;
      if (r >= e) {
        r -= e;
        o = (o + 1) & 7;
      }
    }
  }
};

// -i w / 2: exact.
Complex postTwiddle(Complex w) { return {0.5 * w.imag(), -0.5 * w.real()}; }

// Radix 8 while it divides, then 4 or 2: the fewest passes over memory.
uint32_t radixFor(uint32_t len) { return len % 8 == 0 ? 8 : len; }

std::shared_ptr<const Plan> makePlan(uint32_t m) {
  auto plan = std::make_shared<Plan>();
  plan->m = m;
  const uint64_t n = 2ull * m;
  const bool expanded = m <= kExpandedUpTo;
  if (!expanded) {
    while ((uint64_t{1} << plan->octantLog) < n / 8) ++plan->octantLog;
    plan->octant.resize(n / 8 + 1);
    for (uint64_t t = 0; t <= n / 8; ++t) plan->octant[t] = octantRoot(t, n);
  }
  size_t total = 0;
  if (expanded)
    for (uint32_t len = m; len >= 2; len /= radixFor(len))
      total += (radixFor(len) - 1) * (len / radixFor(len));
  plan->tw.resize(total + 1);  // one more: see splitTwiddles
  size_t at = 0;
  for (uint32_t len = m; len >= 2; len /= radixFor(len)) {
    const uint32_t r = radixFor(len);
    const uint32_t q = len / r;
    Plan::Pass pass{r, len, {}};
    if (expanded) {
      for (uint32_t j = 1; j < r; ++j) {
        Complex* w = plan->tw.data() + at;
        // W_len^(j p) = W_n^(j p n / len)
        for (uint32_t p = 0; p < q; ++p) w[p] = plan->root(uint64_t{j} * p * (n / len));
        pass.w[j - 1] = w;
        at += q;
      }
    }
    plan->passes.push_back(pass);
  }
  if (expanded) {
    plan->post.resize(m / 2 + 2);
    for (uint32_t k = 0; k <= m / 2; ++k) plan->post[k] = postTwiddle(plan->root(k));
  }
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

// The second buffer of the transform: kept per thread up to 8 MB (a
// fresh one would cost as much in page faults as the transform); a larger
// one is the call's own, so that a measurement's memory holds no idle copy
// of its largest spectrum.
constexpr size_t kKeptScratch = size_t{1} << 20;  // doubles
struct Scratch {
  double* data = nullptr;
  std::unique_ptr<double[]> own;
};
Scratch scratch(size_t doubles) {
  Scratch s;
  if (doubles > kKeptScratch) {
    s.own.reset(new double[doubles]);
    s.data = s.own.get();
    return s;
  }
  thread_local std::unique_ptr<double[]> buffer;
  thread_local size_t size = 0;
  if (size < doubles) {
    buffer.reset();
    buffer.reset(new double[doubles]);
    size = doubles;
  }
  s.data = buffer.get();
  return s;
}

// What one call of a pass works on: the butterflies p0 <= p < p1 of a pass
// of radix `radix` on sub-transforms of length `len`, with the twiddle of
// order k at w[k - 1][p - p0].
struct Block {
  uint32_t radix;
  uint32_t len;
  uint32_t p0;
  uint32_t p1;
  const Complex* w[7];
};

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
void passScalar(const Complex* x, Complex* y, const Block& pass, uint32_t s) {
  const uint32_t r = pass.radix;
  const uint32_t q = pass.len / r;
  for (uint32_t p = pass.p0; p < pass.p1; ++p) {
    Complex w[8];
    w[0] = 1.0;
    for (uint32_t j = 1; j < r; ++j) w[j] = twiddle<Inverse>(pass.w[j - 1][p - pass.p0]);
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

// The post- and pre-passes over k in [from, to), W_n^k at w[k - from].
void postScalar(Complex* bins, const Complex* w, uint32_t m, uint32_t from, uint32_t to);
void preScalar(const Complex* bins, Complex* z, const Complex* w, uint32_t m, uint32_t from,
               uint32_t to, double scale);

struct ScalarUnit {
  template <bool Inverse>
  static void pass(const Complex* x, Complex* y, const Block& pass, uint32_t s) {
    passScalar<Inverse>(x, y, pass, s);
  }
  static void post(Complex* bins, const Complex* w, uint32_t m, uint32_t from, uint32_t to) {
    postScalar(bins, w, m, from, to);
  }
  static void pre(const Complex* bins, Complex* z, const Complex* w, uint32_t m, uint32_t from,
                  uint32_t to, double scale) {
    preScalar(bins, z, w, m, from, to, scale);
  }
};

// --- AVX2 passes ---------------------------------------------------------------

#if QUORVEX_REAL_FFT_AVX2

#define QUORVEX_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

// a w (forward) or a conj(w) (inverse) for two complex values a, w
// (interleaved re, im), w as (wr, wr), (wi, wi).
template <bool Inverse>
QUORVEX_AVX2 __m256d cmul(__m256d a, __m256d wr, __m256d wi) {
  const __m256d t = _mm256_mul_pd(_mm256_permute_pd(a, 0x5), wi);
  return Inverse ? _mm256_fmsubadd_pd(a, wr, t) : _mm256_fmaddsub_pd(a, wr, t);
}

// a + turn(v) and a - turn(v), turn as turnIv below, as one fused step
// each: a times 1 is exact, so each rounds once, as the sum does.
template <bool Inverse>
QUORVEX_AVX2 __m256d plusTurn(__m256d a, __m256d v) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d swapped = _mm256_permute_pd(v, 0x5);
  return Inverse ? _mm256_fmaddsub_pd(a, one, swapped) : _mm256_fmsubadd_pd(a, one, swapped);
}
template <bool Inverse>
QUORVEX_AVX2 __m256d minusTurn(__m256d a, __m256d v) {
  return plusTurn<!Inverse>(a, v);  // the other direction's turn is this one's negation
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

// The twiddles w[0], w[1] at `w` as (wr, wr) and (wi, wi): two loads
// that duplicate, no shuffle (the load at w + 1 reads one double past w[1],
// so every table has one complex value more than its twiddles).
QUORVEX_AVX2 void splitTwiddles(const double* w, __m256d& wr, __m256d& wi) {
  wr = _mm256_movedup_pd(_mm256_loadu_pd(w));
  wi = _mm256_movedup_pd(_mm256_loadu_pd(w + 1));
}

template <bool Inverse>
QUORVEX_AVX2 void dft4v(const __m256d* u, __m256d* out) {
  const __m256d apc = _mm256_add_pd(u[0], u[2]);
  const __m256d amc = _mm256_sub_pd(u[0], u[2]);
  const __m256d bpd = _mm256_add_pd(u[1], u[3]);
  const __m256d bmd = _mm256_sub_pd(u[1], u[3]);
  out[0] = _mm256_add_pd(apc, bpd);
  out[1] = plusTurn<Inverse>(amc, bmd);
  out[2] = _mm256_sub_pd(apc, bpd);
  out[3] = minusTurn<Inverse>(amc, bmd);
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
    odd[1] = _mm256_mul_pd(h, plusTurn<Inverse>(odd[1], odd[1]));
    odd[2] = turnIv<Inverse>(odd[2]);
    // h (turn(o) - o) as -h (o - turn(o)): the same value, negation being exact.
    odd[3] = _mm256_mul_pd(_mm256_set1_pd(-kHalfSqrt2), minusTurn<Inverse>(odd[3], odd[3]));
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
__attribute__((target("avx2,fma"))) void passAvx2(const Complex* xc, Complex* yc, const Block& pass,
                                                  uint32_t s) {
  const uint32_t q = pass.len / R;
  const auto* x = reinterpret_cast<const double*>(xc);
  auto* y = reinterpret_cast<double*>(yc);
  if (s == 1) {
    if (q < 2) return passScalar<Inverse>(xc, yc, pass, s);
    // Two p at a time; the R outputs of one p are neighbours.
    for (uint32_t p = pass.p0; p < pass.p1; p += 2) {
      __m256d v[R], out[R];
#pragma GCC unroll 8
      for (uint32_t k = 0; k < R; ++k) v[k] = _mm256_loadu_pd(x + 2 * (p + k * q));
      butterflyV<R, Inverse>(v, out);
#pragma GCC unroll 8
      for (uint32_t k = 1; k < R; ++k) {
        __m256d wr, wi;
        splitTwiddles(reinterpret_cast<const double*>(pass.w[k - 1] + (p - pass.p0)), wr, wi);
        out[k] = cmul<Inverse>(out[k], wr, wi);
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
  for (uint32_t p = pass.p0; p < pass.p1; ++p) {
    __m256d wr[R], wi[R];
#pragma GCC unroll 8
    for (uint32_t k = 1; k < R; ++k) {
      const auto* w = reinterpret_cast<const double*>(pass.w[k - 1] + (p - pass.p0));
      wr[k] = _mm256_broadcast_sd(w);
      wi[k] = _mm256_broadcast_sd(w + 1);
    }
    const double* in = x + s2 * p;
    double* o = y + R * s2 * p;
    for (uint32_t t = 0; t < 2 * s; t += 4) {
      __m256d v[R], out[R];
#pragma GCC unroll 8
      for (uint32_t k = 0; k < R; ++k) v[k] = _mm256_loadu_pd(in + t + k * step);
      butterflyV<R, Inverse>(v, out);
      _mm256_storeu_pd(o + t, out[0]);
#pragma GCC unroll 8
      for (uint32_t k = 1; k < R; ++k)
        _mm256_storeu_pd(o + t + k * s2, cmul<Inverse>(out[k], wr[k], wi[k]));
    }
  }
}

void postAvx2(Complex* bins, const Complex* w, uint32_t m, uint32_t from, uint32_t to);
void preAvx2(const Complex* bins, Complex* z, const Complex* w, uint32_t m, uint32_t from,
             uint32_t to, double scale);

struct Avx2Unit {
  template <bool Inverse>
  static void pass(const Complex* x, Complex* y, const Block& pass, uint32_t s) {
    if (pass.radix == 8) return passAvx2<8, Inverse>(x, y, pass, s);
    if (pass.radix == 4) return passAvx2<4, Inverse>(x, y, pass, s);
    if (s < 2) return passScalar<Inverse>(x, y, pass, s);
    passAvx2<2, Inverse>(x, y, pass, s);
  }
  static void post(Complex* bins, const Complex* w, uint32_t m, uint32_t from, uint32_t to) {
    postAvx2(bins, w, m, from, to);
  }
  static void pre(const Complex* bins, Complex* z, const Complex* w, uint32_t m, uint32_t from,
                  uint32_t to, double scale) {
    preAvx2(bins, z, w, m, from, to, scale);
  }
};

bool cpuHasAvx2Fma() {
  static const bool has = __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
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
  const uint64_t n = 2ull * plan.m;
  for (size_t r = 0; r < passes; ++r) {
    Complex* to = (passes - 1 - r) % 2 == 0 ? out : work;
    const Plan::Pass& pass = plan.passes[r];
    const uint32_t q = pass.len / pass.radix;
    if (plan.expanded()) {
      Block b{pass.radix, pass.len, 0, q, {}};
      for (uint32_t k = 1; k < pass.radix; ++k) b.w[k - 1] = pass.w[k - 1];
      Unit::template pass<Inverse>(from, to, b, s);
    } else {
      // The twiddles of a block of butterflies from the octant's table.
      Complex tw[7][kTwiddleBlock + 1];
      for (uint32_t p0 = 0; p0 < q; p0 += kTwiddleBlock) {
        const uint32_t p1 = std::min(q, p0 + kTwiddleBlock);
        Block b{pass.radix, pass.len, p0, p1, {}};
        for (uint32_t k = 1; k < pass.radix; ++k) {
          plan.roots(uint64_t{k} * p0 * (n / pass.len), uint64_t{k} * (n / pass.len), p1 - p0,
                     tw[k - 1]);
          b.w[k - 1] = tw[k - 1];
        }
        Unit::template pass<Inverse>(from, to, b, s);
      }
    }
    s *= pass.radix;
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
//   X[k] = E + T,  X[m-k] = conj(E - T),
//   E = (Z[k] + Z*[m-k]) / 2,  T = W^k O,  O = -i (Z[k] - Z*[m-k]) / 2,
// T as (Z[k] - Z*[m-k]) v[k], v the post-pass's twiddles (-i W^k / 2).
void postScalar(Complex* bins, const Complex* wFrom, uint32_t m, uint32_t from, uint32_t to) {
  const Complex* w = wFrom - from;
  for (uint32_t k = from; k < to; ++k) {
    const double ar = bins[k].real(), ai = bins[k].imag();
    const double br = bins[m - k].real(), bi = bins[m - k].imag();
    const double er = 0.5 * (ar + br), ei = 0.5 * (ai - bi);
    const double dr = ar - br, di = ai + bi;  // Z[k] - Z*[m-k]
    const double tr = w[k].real() * dr - w[k].imag() * di;
    const double ti = w[k].real() * di + w[k].imag() * dr;
    bins[k] = {er + tr, ei + ti};
    bins[m - k] = {er - tr, -(ei - ti)};
  }
}

// The inverse pre-pass into z: by pairs k, m - k,
//   Z[k] = E + i O,  Z[m-k] = conj(E - i O),
//   E = s (X[k] + X*[m-k]),  O = s (X[k] - X*[m-k]) conj(W^k),  s = 1 / (2m),
// i O as 2 s (X[k] - X*[m-k]) conj(v[k]), v the post-pass's twiddles
// (-i W^k / 2; 2 s, a power of two, scales exactly).
void preScalar(const Complex* bins, Complex* z, const Complex* wFrom, uint32_t m, uint32_t from,
               uint32_t to, double scale) {
  const Complex* w = wFrom - from;
  for (uint32_t k = from; k < to; ++k) {
    const double ar = bins[k].real(), ai = bins[k].imag();
    const double br = bins[m - k].real(), bi = bins[m - k].imag();
    const double er = scale * (ar + br), ei = scale * (ai - bi);
    const double dr = ar - br, di = ai + bi;
    const double ior = 2.0 * scale * (w[k].real() * dr + w[k].imag() * di);
    const double ioi = 2.0 * scale * (w[k].real() * di - w[k].imag() * dr);
    z[k] = {er + ior, ei + ioi};
    z[m - k] = {er - ior, -(ei - ioi)};
  }
}

#if QUORVEX_REAL_FFT_AVX2

// The halves of a vector of two complex values swapped: (v1, v0).
QUORVEX_AVX2 __m256d swapHalves(__m256d v) { return _mm256_permute2f128_pd(v, v, 0x01); }

__attribute__((target("avx2,fma"))) void postAvx2(Complex* binsC, const Complex* wC, uint32_t m,
                                                  uint32_t from, uint32_t to) {
  auto* bins = reinterpret_cast<double*>(binsC);
  const auto* w = reinterpret_cast<const double*>(wC) - 2 * static_cast<size_t>(from);
  const __m256d conjSign = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
  const __m256d half = _mm256_set1_pd(0.5);
  uint32_t k = from;
  for (; k + 1 < to; k += 2) {
    const __m256d a = _mm256_loadu_pd(bins + 2 * k);
    const __m256d bConj =
        _mm256_xor_pd(swapHalves(_mm256_loadu_pd(bins + 2 * (m - k - 1))), conjSign);
    const __m256d e = _mm256_mul_pd(half, _mm256_add_pd(a, bConj));
    __m256d wr, wi;
    splitTwiddles(w + 2 * k, wr, wi);
    const __m256d t = cmul<false>(_mm256_sub_pd(a, bConj), wr, wi);
    _mm256_storeu_pd(bins + 2 * (m - k - 1),
                     swapHalves(_mm256_xor_pd(_mm256_sub_pd(e, t), conjSign)));
    _mm256_storeu_pd(bins + 2 * k, _mm256_add_pd(e, t));
  }
  postScalar(binsC, wC + (k - from), m, k, to);
}

__attribute__((target("avx2,fma"))) void preAvx2(const Complex* binsC, Complex* zC,
                                                 const Complex* wC, uint32_t m, uint32_t from,
                                                 uint32_t to, double scale) {
  const auto* bins = reinterpret_cast<const double*>(binsC);
  auto* z = reinterpret_cast<double*>(zC);
  const auto* w = reinterpret_cast<const double*>(wC) - 2 * static_cast<size_t>(from);
  const __m256d conjSign = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
  const __m256d sv = _mm256_set1_pd(scale);
  const __m256d twice = _mm256_set1_pd(2.0 * scale);
  uint32_t k = from;
  for (; k + 1 < to; k += 2) {
    const __m256d a = _mm256_loadu_pd(bins + 2 * k);
    const __m256d bConj =
        _mm256_xor_pd(swapHalves(_mm256_loadu_pd(bins + 2 * (m - k - 1))), conjSign);
    const __m256d e = _mm256_mul_pd(sv, _mm256_add_pd(a, bConj));
    __m256d wr, wi;
    splitTwiddles(w + 2 * k, wr, wi);
    const __m256d io = _mm256_mul_pd(twice, cmul<true>(_mm256_sub_pd(a, bConj), wr, wi));  // i O
    _mm256_storeu_pd(z + 2 * k, _mm256_add_pd(e, io));
    // conj(E) + i conj(O) = conj(E - i O)
    _mm256_storeu_pd(z + 2 * (m - k - 1),
                     swapHalves(_mm256_xor_pd(_mm256_sub_pd(e, io), conjSign)));
  }
  preScalar(binsC, zC, wC + (k - from), m, k, to, scale);
}

#endif

// x[0 .. count) zero-padded to n: the samples are laid into the buffer the
// first pass does not write (bins, n + 2 doubles, or the scratch).
// The post- or pre-pass over k = 1 .. m/2 with the plan's twiddles: its
// table, or the octant's look-ups a block at a time.
template <typename Body>
void overHalf(const Plan& plan, const Body& body) {
  const uint32_t m = plan.m;
  if (plan.expanded()) return body(plan.post.data() + 1, 1u, m / 2 + 1);
  Complex tw[2 * kTwiddleBlock + 1];
  for (uint32_t from = 1; from <= m / 2; from += 2 * kTwiddleBlock) {
    const uint32_t to = std::min(m / 2 + 1, from + 2 * kTwiddleBlock);
    plan.roots(from, 1, to - from, tw);
    for (uint32_t i = 0; i < to - from; ++i) tw[i] = postTwiddle(tw[i]);
    body(static_cast<const Complex*>(tw), from, to);
  }
}

// `spent` (x holds all n samples): x may be written over, and serves as the
// second buffer.
template <typename Unit>
void forward(const double* x, size_t count, uint32_t n, Complex* bins, bool spent = false) {
  if (n == 1) {
    bins[0] = count > 0 ? x[0] : 0.0;
    return;
  }
  const uint32_t m = n / 2;
  const auto plan = planFor(m);
  const Scratch buffer = spent ? Scratch{} : scratch(2 * static_cast<size_t>(m));
  auto* work = spent ? reinterpret_cast<Complex*>(const_cast<double*>(x))
                     : reinterpret_cast<Complex*>(buffer.data);
  const Complex* in = reinterpret_cast<const Complex*>(x);
  if (spent && firstTarget(*plan, bins, work) == work) {
    // The first pass may not write what it reads.
    std::memcpy(static_cast<void*>(bins), x, n * sizeof(double));
    in = bins;
  } else if (count < n) {
    Complex* free = firstTarget(*plan, bins, work) == bins ? work : bins;
    auto* laid = reinterpret_cast<double*>(free);
    std::memcpy(laid, x, count * sizeof(double));
    std::memset(laid + count, 0, (n - count) * sizeof(double));
    in = free;
  }
  // The samples read as m complex values x[2j] + i x[2j+1].
  complexTransform<Unit, false>(*plan, in, bins, work);
  const Complex z0 = bins[0];
  bins[0] = z0.real() + z0.imag();
  bins[m] = z0.real() - z0.imag();
  overHalf(*plan,
           [&](const Complex* w, uint32_t from, uint32_t to) { Unit::post(bins, w, m, from, to); });
}

template <typename Unit>
// `spent`: bins may be written over, and serve as the second buffer.
void inverse(const Complex* bins, uint32_t n, double* x, bool spent = false) {
  if (n == 1) {
    x[0] = bins[0].real();
    return;
  }
  const uint32_t m = n / 2;
  const auto plan = planFor(m);
  auto* out = reinterpret_cast<Complex*>(x);
  const Scratch buffer = spent ? Scratch{} : scratch(2 * static_cast<size_t>(m));
  auto* work = spent ? const_cast<Complex*>(bins) : reinterpret_cast<Complex*>(buffer.data);
  Complex* z = firstTarget(*plan, out, work) == out ? work : out;
  // The m-point inverse's 1/m folded into the pre-pass.
  const double scale = 0.5 / static_cast<double>(m);
  const double x0 = bins[0].real();
  const double xm = bins[m].real();
  z[0] = {scale * (x0 + xm), scale * (x0 - xm)};
  overHalf(*plan, [&](const Complex* w, uint32_t from, uint32_t to) {
    Unit::pre(bins, z, w, m, from, to, scale);
  });
  complexTransform<Unit, true>(*plan, z, out, work);
}

void checkSize(uint32_t n) {
  if (n == 0 || (n & (n - 1)) != 0)
    throw std::invalid_argument("realFft: the length must be a power of two");
}

}  // namespace

namespace detail {

void realFftPadded(const double* x, size_t count, uint32_t n, Complex* bins, RealFftUnit unit) {
  checkSize(n);
  if (count > n) throw std::invalid_argument("realFft: more samples than the length");
#if QUORVEX_REAL_FFT_AVX2
  if (unit == RealFftUnit::Best && cpuHasAvx2Fma()) return forward<Avx2Unit>(x, count, n, bins);
#endif
  (void)unit;
  forward<ScalarUnit>(x, count, n, bins);
}

void realFft(const double* x, uint32_t n, Complex* bins, RealFftUnit unit) {
  realFftPadded(x, n, n, bins, unit);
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

void realFftPadded(const double* x, size_t count, uint32_t n, Complex* bins) {
  detail::realFftPadded(x, count, n, bins, detail::RealFftUnit::Best);
}

void inverseRealFft(const Complex* bins, uint32_t n, double* x) {
  detail::inverseRealFft(bins, n, x, detail::RealFftUnit::Best);
}

void complexFft(Complex* data, uint32_t n, bool inverse) {
  checkSize(n);
  if (n == 1) return;
  const auto plan = planFor(n);
  const Scratch buffer = scratch(2 * static_cast<size_t>(n));
  auto* work = reinterpret_cast<Complex*>(buffer.data);
  // The first pass may not write what it reads: the input moves to the
  // other buffer when the first pass writes `data`.
  const Complex* in = data;
  if (firstTarget(*plan, data, work) == data) {
    std::memcpy(work, data, n * sizeof(Complex));
    in = work;
  }
#if QUORVEX_REAL_FFT_AVX2
  if (cpuHasAvx2Fma()) {
    if (inverse) {
      complexTransform<Avx2Unit, true>(*plan, in, data, work);
    } else {
      complexTransform<Avx2Unit, false>(*plan, in, data, work);
    }
  } else
#endif
  {
    if (inverse) {
      complexTransform<ScalarUnit, true>(*plan, in, data, work);
    } else {
      complexTransform<ScalarUnit, false>(*plan, in, data, work);
    }
  }
  if (inverse) {
    const double scale = 1.0 / static_cast<double>(n);
    for (uint32_t i = 0; i < n; ++i) data[i] *= scale;
  }
}

ComplexVector realFft(const SignalVector& x) {
  ComplexVector bins(x.size() / 2 + 1);
  realFft(x.data(), static_cast<uint32_t>(x.size()), bins.data());
  return bins;
}

ComplexVector realFft(SignalVector&& x) {
  const auto n = static_cast<uint32_t>(x.size());
  checkSize(n);
  ComplexVector bins(n / 2 + 1);
#if QUORVEX_REAL_FFT_AVX2
  if (cpuHasAvx2Fma()) {
    forward<Avx2Unit>(x.data(), n, n, bins.data(), true);
  } else
#endif
  {
    forward<ScalarUnit>(x.data(), n, n, bins.data(), true);
  }
  x = SignalVector();
  return bins;
}

SignalVector inverseRealFft(ComplexVector&& bins) {
  const auto n = static_cast<uint32_t>(2 * (bins.size() - 1));
  checkSize(n);
  SignalVector x(n);
#if QUORVEX_REAL_FFT_AVX2
  if (cpuHasAvx2Fma()) {
    inverse<Avx2Unit>(bins.data(), n, x.data(), true);
  } else
#endif
  {
    inverse<ScalarUnit>(bins.data(), n, x.data(), true);
  }
  bins = ComplexVector();
  return x;
}

SignalVector inverseRealFft(const ComplexVector& bins) {
  const auto n = static_cast<uint32_t>(2 * (bins.size() - 1));
  SignalVector x(n);
  inverseRealFft(bins.data(), n, x.data());
  return x;
}

}  // namespace quorvex
