#include "wavelet/transform.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/cpu.h"

// Every cell is the direct sum over its window, term by term in increasing
// offset k, with exactly the term values of the plain formula. The speed comes
// from three things that keep those values and that order:
//  - a row's kernel (Gaussian, cosine, sine per k) does not depend on the
//    column, so it is evaluated once per row;
//  - columns are independent, so one SIMD lane holds one column and each lane
//    still adds its own terms in increasing k;
//  - the signal is stored as 15 polyphase copies of a zero-padded version, so
//    the samples s[15 j + k] of consecutive columns j are contiguous and the
//    window needs no bounds test. A padding sample contributes c * (g * 0),
//    a signed zero, which can only flip the sign of a zero sum and never the
//    level; that holds only while g, c and s are finite, so a run of terms
//    with any non-finite kernel value takes the bounds-checked path instead.
// The kernels are held for a batch of rows at a time, within a budget of
// terms that grows with the signal only (a row's window is cut to |k| < L),
// and a row longer than the budget is taken in consecutive runs of terms whose
// column sums carry over from run to run: the terms still come in increasing
// k, so at any sample rate the map costs a small multiple of the signal's
// memory instead of a window's worth of terms per row and sample.
// Nothing here may be reassociated or contracted: the library is built with
// -ffp-contract=off and without fast-math.

namespace quorvex {
namespace detail {
namespace {

constexpr int kNumFreqs = 80;
constexpr int64_t kHop = 15;           // samples between columns
constexpr double kLowFreq = 40.0;      // Hz, row 0
constexpr double kTopFraction = 0.45;  // of the sample rate
constexpr double kTopCap = 20000.0;    // Hz
constexpr double kOmega0 = 6.0;        // sigma = omega0 / omega
constexpr double kHalfWidthSigmas = 4.0;
constexpr double kMagnitudeFloor = 1e-12;
constexpr double kSearchStart = -999.0;

constexpr size_t kBlockCols = 16;   // columns per accumulator block (both sweeps)
constexpr size_t kUnitCols = 256;   // columns per work unit, a multiple of kBlockCols
constexpr size_t kTermChunk = 256;  // kernel terms kept in L1 while a unit's blocks pass over them
constexpr size_t kKernelChunk = 1024;  // kernel terms per build task
// Kernel terms held at once: this many (8 MB: every row of a map at up to
// 96 kHz), or half the signal length (16 bytes per sample) when more.
constexpr size_t kMinKernelTerms = size_t{1} << 18;

// One offset k of a row's window. For column j the sample s[15 j + k] sits at
// poly[offset + j] of the polyphase buffer (padding gives 0 outside 0..L-1).
struct KernelTerm {
  double g;  // exp(a * -0.5 * a), a = (k / fs) / sigma
  double c;  // cos(omega * k / fs)
  double s;  // sin(omega * k / fs)
  std::ptrdiff_t offset;
};

struct Row {
  double omega = 0.0;  // rad/s
  double sigma = 0.0;  // s
  int64_t half = -1;   // window half-width in samples, clamped to L - 1; -1 when empty
};

// Terms [begin, end) of a row's window (term t is offset k = t - half), held
// at kernelBegin of the batch's kernel. A row in several slices keeps its
// column sums between them.
struct Slice {
  int row;
  size_t begin;
  size_t end;
  size_t kernelBegin;
  bool first;          // the row's sums start at 0
  bool last;           // the row's levels are written
  bool finite = true;  // every g, c, s of the slice is finite
};

inline double cellLevel(double c, double s) {
  return 20.0 * std::log10(std::sqrt(s * s + c * c) + kMagnitudeFloor);
}

// Half-width K = (sigma * 4) * fs truncated to int32; an empty window (-1) when
// the product is NaN or does not fit, or when K < 0.
int64_t windowHalfWidth(double sigma, double fs) {
  const double k = (sigma * kHalfWidthSigmas) * fs;
  constexpr double lo = static_cast<double>(std::numeric_limits<int32_t>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<int32_t>::max());
  if (!(k >= lo && k <= hi)) return -1;
  const auto truncated = static_cast<int32_t>(k);
  return truncated < 0 ? -1 : truncated;
}

// Adds kernel terms [0, count) into the accumulators of `blocks` blocks of
// kBlockCols columns; x points at the polyphase buffer shifted to the first
// column, accC/accS hold one C and one S per column and are read and written
// back, so a window may be passed over in several chunks.
using SweepFn = void (*)(const KernelTerm* terms, size_t count, const double* x, size_t blocks,
                         double* accC, double* accS);

#if defined(__GNUC__)

typedef double Vec2 __attribute__((vector_size(16)));

// Unaligned access through memcpy, since alignment attributes do not survive
// as template arguments; vectors go by reference so that no function passes
// one in registers under the baseline ABI.
template <typename V>
__attribute__((always_inline)) inline void loadVec(V& v, const double* p) {
  __builtin_memcpy(&v, p, sizeof v);
}

template <typename V>
__attribute__((always_inline)) inline void storeVec(double* p, const V& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// Four vectors of C and four of S per pass: eight independent add chains hide
// the add latency. A scalar operand is splat across lanes by the compiler, so
// the lane arithmetic is exactly the scalar arithmetic.
template <typename V>
__attribute__((always_inline)) inline void sweepVectors(const KernelTerm* terms, size_t count,
                                                        const double* x, size_t blocks,
                                                        double* accC, double* accS) {
  constexpr int chains = 4;
  constexpr size_t lanes = sizeof(V) / sizeof(double);
  constexpr size_t step = chains * lanes;  // columns per pass
  static_assert(kBlockCols % step == 0, "a block is a whole number of passes");
  for (size_t col = 0; col < blocks * kBlockCols; col += step) {
    V c[chains];
    V s[chains];
#pragma GCC unroll 4
    for (int v = 0; v < chains; ++v) {
      loadVec(c[v], accC + col + v * lanes);
      loadVec(s[v], accS + col + v * lanes);
    }
    const double* xc = x + col;
    for (size_t t = 0; t < count; ++t) {
      const KernelTerm& term = terms[t];
      const double* p = xc + term.offset;
#pragma GCC unroll 4
      for (int v = 0; v < chains; ++v) {
        V w;
        loadVec(w, p + v * lanes);
        w = term.g * w;
        c[v] += term.c * w;
        s[v] += term.s * w;
      }
    }
#pragma GCC unroll 4
    for (int v = 0; v < chains; ++v) {
      storeVec(accC + col + v * lanes, c[v]);
      storeVec(accS + col + v * lanes, s[v]);
    }
  }
}

void sweepBaseline(const KernelTerm* terms, size_t count, const double* x, size_t blocks,
                   double* accC, double* accS) {
  sweepVectors<Vec2>(terms, count, x, blocks, accC, accS);
}

#if defined(__x86_64__) || defined(__i386__)
#define QUORVEX_WAVELET_AVX2 1

typedef double Vec4 __attribute__((vector_size(32)));

// AVX2 without FMA: the products and sums round exactly as on SSE2.
__attribute__((target("avx2"))) void sweepAvx2(const KernelTerm* terms, size_t count,
                                               const double* x, size_t blocks, double* accC,
                                               double* accS) {
  sweepVectors<Vec4>(terms, count, x, blocks, accC, accS);
}
#endif

#else  // no GCC vector extensions: plain loops in the same order

void sweepBaseline(const KernelTerm* terms, size_t count, const double* x, size_t blocks,
                   double* accC, double* accS) {
  for (size_t col = 0; col < blocks * kBlockCols; col += kBlockCols) {
    double c[kBlockCols];
    double s[kBlockCols];
    for (size_t l = 0; l < kBlockCols; ++l) {
      c[l] = accC[col + l];
      s[l] = accS[col + l];
    }
    for (size_t t = 0; t < count; ++t) {
      const KernelTerm& term = terms[t];
      const double* p = x + col + term.offset;
      for (size_t l = 0; l < kBlockCols; ++l) {
        const double w = term.g * p[l];
        c[l] += term.c * w;
        s[l] += term.s * w;
      }
    }
    for (size_t l = 0; l < kBlockCols; ++l) {
      accC[col + l] = c[l];
      accS[col + l] = s[l];
    }
  }
}

#endif

SweepFn pickSweep(ColumnSweep sweep) {
#if defined(QUORVEX_WAVELET_AVX2)
  if (sweep == ColumnSweep::Best && cpuHasAvx2()) return sweepAvx2;
#else
  (void)sweep;
#endif
  return sweepBaseline;
}

// Runs body(0 .. count-1) on up to `threads` threads, the caller being one of
// them. Indices are handed out in increasing order, so units listed costliest
// first balance well. If a thread cannot be started, fewer threads do the work;
// the body must not throw.
template <typename Body>
void parallelFor(size_t count, unsigned threads, const Body& body) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      body(i);
    }
  };
  const size_t helpers =
      std::min<size_t>(threads, count) > 1 ? std::min<size_t>(threads, count) - 1 : 0;
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      pool.emplace_back(work);
    } catch (...) {
      break;  // the threads already running and the caller finish the work
    }
  }
  work();
  for (std::thread& th : pool) th.join();
}

}  // namespace

WaveletMap waveletTransform(const SignalVector& signal, double sampleRate, unsigned threads,
                            ColumnSweep sweep, const CancelToken* cancel, size_t kernelTerms) {
  const double fs = sampleRate;
  const auto length = static_cast<int64_t>(signal.size());
  const size_t numTimes = std::max<size_t>(signal.size() / kHop, 1);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());

  WaveletMap map;
  map.freqs.resize(kNumFreqs);
  map.times.resize(numTimes);
  map.z.resize(kNumFreqs * numTimes);
  // A count beyond int32 would have needed a map of terabytes: resize threw.
  map.numTimes = static_cast<int32_t>(numTimes);

  const double topRaw = kTopFraction * fs;
  const double fTop = topRaw < kTopCap ? topRaw : kTopCap;  // NaN falls to the cap
  const double ratio = fTop / kLowFreq;
  for (size_t j = 0; j < numTimes; ++j) {
    map.times[j] = static_cast<double>(kHop * static_cast<int64_t>(j)) / fs;
  }

  // Row parameters.
  Row rows[kNumFreqs];
  int64_t maxHalf = -1;
  for (int i = 0; i < kNumFreqs; ++i) {
    const double f = kLowFreq * std::pow(ratio, static_cast<double>(i) / 79.0);
    map.freqs[i] = f;
    Row& row = rows[i];
    row.omega = kTwoPi * f;
    row.sigma = kOmega0 / row.omega;
    const int64_t k = windowHalfWidth(row.sigma, fs);
    // Offsets |k| >= L never reach a sample, whatever the column.
    row.half = std::min(k, length - 1);
    maxHalf = std::max(maxHalf, row.half);
  }

  const double emptyLevel = cellLevel(0.0, 0.0);
  if (maxHalf >= 0) {
    // Polyphase buffer: phase p holds m -> x[15 m + p] of the signal padded with
    // `pad` zeros in front (a multiple of 15, so k mod 15 picks the phase) and
    // enough behind for every padded column of every window.
    const auto padCols =
        static_cast<int64_t>((numTimes + kBlockCols - 1) / kBlockCols * kBlockCols);
    const int64_t pad = (maxHalf + kHop - 1) / kHop * kHop;
    const int64_t phaseLen = (kHop * (padCols - 1) + maxHalf + pad) / kHop + 1;
    std::vector<double> poly(static_cast<size_t>(kHop * phaseLen), 0.0);
    for (int64_t n = 0; n < length; ++n) {
      const int64_t q = n + pad;
      if (q / kHop < phaseLen)
        poly[static_cast<size_t>((q % kHop) * phaseLen + q / kHop)] = signal[n];
    }

    // Slices of the rows, costliest rows first, packed into batches that hold
    // at most `budget` terms.
    const size_t budget =
        kernelTerms > 0 ? kernelTerms : std::max(kMinKernelTerms, signal.size() / 2);
    int order[kNumFreqs];
    for (int i = 0; i < kNumFreqs; ++i) order[i] = i;
    std::stable_sort(order, order + kNumFreqs,
                     [&](int a, int b) { return rows[a].half > rows[b].half; });
    std::vector<Slice> slices;
    std::vector<size_t> batchBegin;
    size_t used = budget;
    for (int i : order) {
      if (rows[i].half < 0) continue;
      const auto terms = static_cast<size_t>(2 * rows[i].half + 1);
      for (size_t t = 0; t < terms;) {
        if (used == budget) {
          batchBegin.push_back(slices.size());
          used = 0;
        }
        const size_t take = std::min(terms - t, budget - used);
        slices.push_back({i, t, t + take, used, t == 0, t + take == terms});
        used += take;
        t += take;
      }
    }
    batchBegin.push_back(slices.size());
    std::vector<KernelTerm> kernel(batchBegin.size() > 2 ? budget : used);
    // Column sums of the rows that are split, while they are.
    std::vector<std::vector<double>> sums(kNumFreqs);
    const SweepFn sweepFn = pickSweep(sweep);

    for (size_t batch = 0; batch + 1 < batchBegin.size(); ++batch) {
      if (cancel && cancel->cancelled()) throw Cancelled();
      Slice* const first = slices.data() + batchBegin[batch];
      Slice* const end = slices.data() + batchBegin[batch + 1];

      struct KernelTask {
        Slice* slice;
        size_t begin, end;  // term indices within the row
      };
      std::vector<KernelTask> kernelTasks;
      for (Slice* slice = first; slice != end; ++slice) {
        for (size_t b = slice->begin; b < slice->end; b += kKernelChunk) {
          kernelTasks.push_back({slice, b, std::min(slice->end, b + kKernelChunk)});
        }
        if (slice->first && !slice->last) sums[slice->row].assign(2 * padCols, 0.0);
      }
      std::vector<char> taskFinite(kernelTasks.size(), 1);
      parallelFor(kernelTasks.size(), threads, [&](size_t ti) {
        const KernelTask& task = kernelTasks[ti];
        const Row& row = rows[task.slice->row];
        bool finite = true;
        for (size_t t = task.begin; t < task.end; ++t) {
          const int64_t k = static_cast<int64_t>(t) - row.half;
          const double tau = static_cast<double>(k) / fs;
          const double a = tau / row.sigma;
          KernelTerm& term = kernel[task.slice->kernelBegin + (t - task.slice->begin)];
          term.g = std::exp(a * -0.5 * a);
          term.c = std::cos(row.omega * tau);
          term.s = std::sin(row.omega * tau);
          const int64_t q = k + pad;
          term.offset = static_cast<std::ptrdiff_t>((q % kHop) * phaseLen + q / kHop);
          finite =
              finite && std::isfinite(term.g) && std::isfinite(term.c) && std::isfinite(term.s);
        }
        taskFinite[ti] = finite ? 1 : 0;
      });
      for (size_t ti = 0; ti < kernelTasks.size(); ++ti) {
        if (!taskFinite[ti]) kernelTasks[ti].slice->finite = false;
      }

      // Work units: (slice, run of kUnitCols columns).
      struct Unit {
        const Slice* slice;
        size_t col;
      };
      std::vector<Unit> units;
      for (const Slice* slice = first; slice != end; ++slice) {
        for (size_t c = 0; c < static_cast<size_t>(padCols); c += kUnitCols)
          units.push_back({slice, c});
      }

      parallelFor(units.size(), threads, [&](size_t ui) {
        if (cancel && cancel->cancelled()) return;
        const Unit& unit = units[ui];
        const Slice& slice = *unit.slice;
        const Row& row = rows[slice.row];
        const KernelTerm* terms = kernel.data() + slice.kernelBegin;
        const size_t count = slice.end - slice.begin;
        double* out = map.z.data() + static_cast<size_t>(slice.row) * numTimes;
        const size_t colEnd = std::min(unit.col + kUnitCols, numTimes);
        // The row's sums so far (zeros for its first slice) and where they go.
        const bool carried = !(slice.first && slice.last);
        double* sumC = carried ? sums[slice.row].data() : nullptr;
        double* sumS = carried ? sums[slice.row].data() + padCols : nullptr;
        if (!slice.finite) {
          // Literal sum over in-range samples only, so a non-finite kernel
          // value never meets a padding zero.
          const int64_t sliceLo = static_cast<int64_t>(slice.begin) - row.half;
          const int64_t sliceHi = static_cast<int64_t>(slice.end) - 1 - row.half;
          for (size_t j = unit.col; j < colEnd; ++j) {
            const int64_t n0 = kHop * static_cast<int64_t>(j);
            const int64_t kLo = std::max(sliceLo, -n0);
            const int64_t kHi = std::min(sliceHi, length - 1 - n0);
            double c = carried ? sumC[j] : 0.0;
            double s = carried ? sumS[j] : 0.0;
            for (int64_t k = kLo; k <= kHi; ++k) {
              const KernelTerm& term = terms[k - sliceLo];
              const double w = term.g * signal[static_cast<size_t>(n0 + k)];
              c += term.c * w;
              s += term.s * w;
            }
            if (slice.last) {
              out[j] = cellLevel(c, s);
            } else {
              sumC[j] = c;
              sumS[j] = s;
            }
          }
          return;
        }
        const size_t cols = std::min(kUnitCols, static_cast<size_t>(padCols) - unit.col);
        const size_t blocks = cols / kBlockCols;
        double accC[kUnitCols] = {};
        double accS[kUnitCols] = {};
        if (carried && !slice.first) {
          std::copy_n(sumC + unit.col, cols, accC);
          std::copy_n(sumS + unit.col, cols, accS);
        }
        const double* x = poly.data() + unit.col;
        for (size_t t = 0; t < count; t += kTermChunk) {
          sweepFn(terms + t, std::min(kTermChunk, count - t), x, blocks, accC, accS);
        }
        if (slice.last) {
          for (size_t j = unit.col; j < colEnd; ++j)
            out[j] = cellLevel(accC[j - unit.col], accS[j - unit.col]);
        } else {
          std::copy_n(accC, cols, sumC + unit.col);
          std::copy_n(accS, cols, sumS + unit.col);
        }
      });
      if (cancel && cancel->cancelled()) throw Cancelled();
      for (const Slice* slice = first; slice != end; ++slice) {
        if (slice->last && !slice->first) std::vector<double>().swap(sums[slice->row]);
      }
    }
  }
  for (int i = 0; i < kNumFreqs; ++i) {
    if (rows[i].half < 0) {
      std::fill_n(map.z.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * numTimes),
                  numTimes, emptyLevel);
    }
  }

  // Relative to the strongest cell; a NaN never wins the comparison.
  double strongest = kSearchStart;
  for (const double v : map.z) {
    if (v > strongest) strongest = v;
  }
  for (double& v : map.z) v -= strongest;
  return map;
}

}  // namespace detail

WaveletMap waveletTransform(const SignalVector& signal, double sampleRate, unsigned threads,
                            const CancelToken* cancel) {
  for (double x : signal)
    if (!std::isfinite(x)) throw std::invalid_argument(kSignalNotFinite);
  if (!(sampleRate > 0.0 && std::isfinite(sampleRate)))
    throw std::invalid_argument(kRateNotPositive);
  return detail::waveletTransform(signal, sampleRate, threads, detail::ColumnSweep::Best, cancel);
}

}  // namespace quorvex
