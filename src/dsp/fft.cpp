#include "dsp/fft.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/constants.h"
#include "common/cpu.h"

// Every butterfly is the radix-2 decimation-in-time butterfly of the plain
// iterative transform, with the same twiddle value and the same operations in
// the same order; what changes is only which butterflies run when:
//  - The twiddles of a stage restart at exactly 1 in every block and follow
//    the same recurrence, so one run of the recurrence per stage serves all
//    of its blocks. Stages up to kBlockLog keep whole tables; the wider ones
//    regenerate kChunk values at a time per cursor (a cursor is one place in
//    the stage's sequence that a fused pass reads), continuing the same
//    sequence, so the scratch stays small whatever n is.
//  - Two or three consecutive stages run in one pass over memory: the 4 or 8
//    points a group of butterflies shares are loaded once, go through all of
//    the group's stages in registers and are stored once.
//  - The bit reversal swaps 32 x 32 tiles through two small buffers and runs
//    stages 1 to 5 on each tile while it is in L1; stages up to kBlockLog
//    run block by block while a block is in L2; only the wider ones stream
//    over the whole array.
//  - One vector holds one complex value (SSE2) or two (AVX2); a lane does the
//    scalar arithmetic exactly. The inverse's 1/n multiplication is done on
//    the way out of the last stage.
// Nothing here may be reassociated or contracted: the library is built with
// -ffp-contract=off and without fast-math.

namespace quorvex {
namespace detail {
namespace {

constexpr unsigned kRowLog = 5;  // tile rows of 32 points
constexpr size_t kRows = size_t{1} << kRowLog;
constexpr unsigned kBlockLog = 13;  // 8192 points, 128 KB: the middle stages stay in L2
constexpr size_t kChunk = 512;      // twiddles per cursor regenerated at a time
constexpr int kMaxCursors = 7;      // a group of three stages reads 1 + 2 + 4 places
// Doubles between the chunk tables of two cursors: three cache lines more
// than a chunk, so that the 14 tables (and the 8 data streams, which sit a
// power of two apart) do not all fall into one cache set.
constexpr size_t kChunkStride = 2 * kChunk + 24;

// Stage s works on blocks of 2^s points with 2^(s-1) butterflies each.
struct Root {
  double c;
  double s;
};

Root stageRoot(unsigned stage, bool inverse) {
  double theta = kTwoPi / static_cast<double>(uint64_t{1} << stage);
  if (inverse) theta = -theta;
  return {std::cos(theta), std::sin(theta)};
}

struct Cursor {
  double r = 1.0;
  double i = 0.0;
};

inline void advance(Cursor& w, const Root& root) {
  const double nr = w.r * root.c - w.i * root.s;
  w.i = w.r * root.s + w.i * root.c;
  w.r = nr;
}

// Entry k of a table holds p = (wr, wi) and q = (-wi, wr): a butterfly forms
// v = (br, br) p + (bi, bi) q = (br wr + bi (-wi), br wi + bi wr), and since
// the negation is exact and x + (-y) is x - y, that is br wr - bi wi.
inline void put(double* p, double* q, size_t k, const Cursor& w) {
  p[2 * k] = w.r;
  p[2 * k + 1] = w.i;
  q[2 * k] = -w.i;
  q[2 * k + 1] = w.r;
}

// Twiddles of a group of stages s, s+1, s+2 (h = 2^(s-1)), indexed by
// k - base for the butterflies at offset k of the first stage: [0] stage s
// at k; [1], [2] stage s+1 at k and k + h; [3 + t] stage s+2 at k + t h.
struct GroupTwiddles {
  const double* p[kMaxCursors];
  const double* q[kMaxCursors];
};

// Stages 1 .. last, stage s at entry 2^(s-1) - 1.
struct FullTables {
  double* p;
  double* q;
  const double* stageP(unsigned s) const { return p + 2 * ((size_t{1} << (s - 1)) - 1); }
  const double* stageQ(unsigned s) const { return q + 2 * ((size_t{1} << (s - 1)) - 1); }
};

void buildFullTables(const FullTables& t, unsigned last, bool inverse) {
  for (unsigned s = 1; s <= last; ++s) {
    const Root root = stageRoot(s, inverse);
    const size_t half = size_t{1} << (s - 1);
    double* p = t.p + 2 * (half - 1);
    double* q = t.q + 2 * (half - 1);
    Cursor w;
    for (size_t k = 0; k < half; ++k) {
      put(p, q, k, w);
      advance(w, root);
    }
  }
}

GroupTwiddles fullGroup(const FullTables& t, unsigned s, int g) {
  const size_t h = size_t{1} << (s - 1);
  GroupTwiddles tw{};
  tw.p[0] = t.stageP(s);
  tw.q[0] = t.stageQ(s);
  if (g >= 2) {
    for (size_t c = 0; c < 2; ++c) {
      tw.p[1 + c] = t.stageP(s + 1) + 2 * c * h;
      tw.q[1 + c] = t.stageQ(s + 1) + 2 * c * h;
    }
  }
  if (g >= 3) {
    for (size_t c = 0; c < 4; ++c) {
      tw.p[3 + c] = t.stageP(s + 2) + 2 * c * h;
      tw.q[3 + c] = t.stageQ(s + 2) + 2 * c * h;
    }
  }
  return tw;
}

// Three stages per pass where they fit; 4 goes as 2 + 2 rather than 3 + 1.
int groupSize(unsigned remaining) {
  if (remaining >= 3 && remaining != 4) return 3;
  return remaining >= 2 ? 2 : 1;
}

size_t reverseBits(size_t v, unsigned bits) {
  size_t r = 0;
  for (unsigned b = 0; b < bits; ++b) {
    r = (r << 1) | (v & 1);
    v >>= 1;
  }
  return r;
}

#if defined(__GNUC__)
#define QUORVEX_INLINE __attribute__((always_inline)) inline

typedef double Vec2 __attribute__((vector_size(16)));

// Unaligned access through memcpy; vectors go by reference so that no
// function passes one in registers under the baseline ABI.
template <typename V>
QUORVEX_INLINE void loadVec(V& v, const double* p) {
  __builtin_memcpy(&v, p, sizeof v);
}

template <typename V>
QUORVEX_INLINE void storeVec(double* p, const V& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// (br, bi) -> (br, br) and (bi, bi), per complex value.
QUORVEX_INLINE void splitParts(Vec2& re, Vec2& im, const Vec2& b) {
  re = __builtin_shufflevector(b, b, 0, 0);
  im = __builtin_shufflevector(b, b, 1, 1);
}

// Two complex values per vector on AVX2; elsewhere the four lanes of the
// twiddle regeneration, which the compiler splits over two SSE2 registers.
typedef double Vec4 __attribute__((vector_size(32)));

QUORVEX_INLINE void splitParts(Vec4& re, Vec4& im, const Vec4& b) {
  re = __builtin_shufflevector(b, b, 0, 0, 2, 2);
  im = __builtin_shufflevector(b, b, 1, 1, 3, 3);
}

// Cursors of one stage in the lanes of a vector, stepped together: each lane
// does the scalar recurrence exactly.
template <typename L>
struct CursorLanes {
  L r;
  L i;
};

template <typename L>
QUORVEX_INLINE void advanceLanes(CursorLanes<L>& w, const Root& root) {
  const L nr = w.r * root.c - w.i * root.s;
  w.i = w.r * root.s + w.i * root.c;
  w.r = nr;
}

// Entry k of the tables of the cursors in the lanes (see put).
QUORVEX_INLINE void putLanes(double* const* p, double* const* q, size_t k,
                             const CursorLanes<Vec2>& w) {
  const Vec2 ni = -w.i;
  const Vec2 p0 = __builtin_shufflevector(w.r, w.i, 0, 2);
  const Vec2 p1 = __builtin_shufflevector(w.r, w.i, 1, 3);
  const Vec2 q0 = __builtin_shufflevector(ni, w.r, 0, 2);
  const Vec2 q1 = __builtin_shufflevector(ni, w.r, 1, 3);
  storeVec(p[0] + 2 * k, p0);
  storeVec(p[1] + 2 * k, p1);
  storeVec(q[0] + 2 * k, q0);
  storeVec(q[1] + 2 * k, q1);
}

QUORVEX_INLINE void putLanes(double* const* p, double* const* q, size_t k,
                             const CursorLanes<Vec4>& w) {
  const Vec4 ni = -w.i;
  const Vec4 p02 = __builtin_shufflevector(w.r, w.i, 0, 4, 2, 6);
  const Vec4 p13 = __builtin_shufflevector(w.r, w.i, 1, 5, 3, 7);
  const Vec4 q02 = __builtin_shufflevector(ni, w.r, 0, 4, 2, 6);
  const Vec4 q13 = __builtin_shufflevector(ni, w.r, 1, 5, 3, 7);
  const Vec2 p0 = __builtin_shufflevector(p02, p02, 0, 1);
  const Vec2 p2 = __builtin_shufflevector(p02, p02, 2, 3);
  const Vec2 p1 = __builtin_shufflevector(p13, p13, 0, 1);
  const Vec2 p3 = __builtin_shufflevector(p13, p13, 2, 3);
  const Vec2 q0 = __builtin_shufflevector(q02, q02, 0, 1);
  const Vec2 q2 = __builtin_shufflevector(q02, q02, 2, 3);
  const Vec2 q1 = __builtin_shufflevector(q13, q13, 0, 1);
  const Vec2 q3 = __builtin_shufflevector(q13, q13, 2, 3);
  storeVec(p[0] + 2 * k, p0);
  storeVec(p[1] + 2 * k, p1);
  storeVec(p[2] + 2 * k, p2);
  storeVec(p[3] + 2 * k, p3);
  storeVec(q[0] + 2 * k, q0);
  storeVec(q[1] + 2 * k, q1);
  storeVec(q[2] + 2 * k, q2);
  storeVec(q[3] + 2 * k, q3);
}

#if defined(__x86_64__) || defined(__i386__)
#define QUORVEX_FFT_AVX2 1
#endif

#else  // no GCC vector extensions: one complex value in a plain struct

#define QUORVEX_INLINE inline

struct Vec2 {
  double v[2];
};
inline Vec2 operator+(const Vec2& a, const Vec2& b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
inline Vec2 operator-(const Vec2& a, const Vec2& b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
inline Vec2 operator*(const Vec2& a, const Vec2& b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1]}}; }
inline Vec2 operator*(const Vec2& a, double s) { return {{a.v[0] * s, a.v[1] * s}}; }

template <typename V>
inline void loadVec(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

template <typename V>
inline void storeVec(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

inline void splitParts(Vec2& re, Vec2& im, const Vec2& b) {
  re = {{b.v[0], b.v[0]}};
  im = {{b.v[1], b.v[1]}};
}

#endif

template <typename V>
constexpr size_t kLanes = sizeof(V) / (2 * sizeof(double));  // complex values per vector

template <typename V>
QUORVEX_INLINE void butterfly(V& a, V& b, const V& p, const V& q) {
  V re, im;
  splitParts(re, im, b);
  const V v = re * p + im * q;
  const V u = a;
  a = u + v;
  b = u - v;
}

// The butterflies of a group of G stages at offsets k0 .. k1 - 1 of the first
// stage, in one block of 2^G h points: point t of the group sits at k + t h.
template <typename V, int G, bool Scale>
QUORVEX_INLINE void groupSpan(double* base, size_t h, size_t k0, size_t k1, const GroupTwiddles& tw,
                              size_t twBase, double r) {
  constexpr int points = 1 << G;
  for (size_t k = k0; k < k1; k += kLanes<V>) {
    V x[points];
#pragma GCC unroll 8
    for (int t = 0; t < points; ++t) loadVec(x[t], base + 2 * (k + static_cast<size_t>(t) * h));
    const size_t j = 2 * (k - twBase);
    V p, q;
    loadVec(p, tw.p[0] + j);
    loadVec(q, tw.q[0] + j);
#pragma GCC unroll 4
    for (int t = 0; t < points; t += 2) butterfly(x[t], x[t + 1], p, q);
    if constexpr (G >= 2) {
#pragma GCC unroll 2
      for (int c = 0; c < 2; ++c) {
        loadVec(p, tw.p[1 + c] + j);
        loadVec(q, tw.q[1 + c] + j);
#pragma GCC unroll 2
        for (int t = c; t < points; t += 4) butterfly(x[t], x[t + 2], p, q);
      }
    }
    if constexpr (G >= 3) {
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) {
        loadVec(p, tw.p[3 + c] + j);
        loadVec(q, tw.q[3 + c] + j);
        butterfly(x[c], x[c + 4], p, q);
      }
    }
    if constexpr (Scale) {
#pragma GCC unroll 8
      for (int t = 0; t < points; ++t) x[t] = x[t] * r;
    }
#pragma GCC unroll 8
    for (int t = 0; t < points; ++t) storeVec(base + 2 * (k + static_cast<size_t>(t) * h), x[t]);
  }
}

template <typename V>
QUORVEX_INLINE void runGroup(int g, bool scale, double* base, size_t h, size_t k0, size_t k1,
                             const GroupTwiddles& tw, size_t twBase, double r) {
  switch (g * 2 + (scale ? 1 : 0)) {
    case 2:
      groupSpan<V, 1, false>(base, h, k0, k1, tw, twBase, r);
      break;
    case 3:
      groupSpan<V, 1, true>(base, h, k0, k1, tw, twBase, r);
      break;
    case 4:
      groupSpan<V, 2, false>(base, h, k0, k1, tw, twBase, r);
      break;
    case 5:
      groupSpan<V, 2, true>(base, h, k0, k1, tw, twBase, r);
      break;
    case 6:
      groupSpan<V, 3, false>(base, h, k0, k1, tw, twBase, r);
      break;
    default:
      groupSpan<V, 3, true>(base, h, k0, k1, tw, twBase, r);
      break;
  }
}

// Stages first .. last on each of `blocks` consecutive blocks of 2^last
// points, twiddles from whole tables.
template <typename V>
QUORVEX_INLINE void blockStages(double* z, size_t blocks, unsigned first, unsigned last,
                                const FullTables& t, bool scaleLast, double r) {
  struct Group {
    int g;
    size_t h;
    bool scale;
    GroupTwiddles tw;
  };
  Group groups[32];
  size_t count = 0;
  for (unsigned s = first; s <= last; s += static_cast<unsigned>(groups[count++].g)) {
    Group& group = groups[count];
    group.g = groupSize(last - s + 1);
    group.h = size_t{1} << (s - 1);
    group.scale = scaleLast && s + static_cast<unsigned>(group.g) - 1 == last;
    group.tw = fullGroup(t, s, group.g);
  }
  const size_t blockLen = size_t{1} << last;
  for (size_t b = 0; b < blocks; ++b) {
    double* block = z + 2 * b * blockLen;
    for (size_t i = 0; i < count; ++i) {
      const Group& group = groups[i];
      const size_t span = group.h << group.g;
      for (size_t sub = 0; sub < blockLen; sub += span) {
        // Two values per vector need two consecutive offsets in one half.
        if (group.h < kLanes<V>) {
          runGroup<Vec2>(group.g, group.scale, block + 2 * sub, group.h, 0, group.h, group.tw, 0,
                         r);
        } else {
          runGroup<V>(group.g, group.scale, block + 2 * sub, group.h, 0, group.h, group.tw, 0, r);
        }
      }
    }
  }
}

// A group of G stages from stage s over the whole array of 2^m points, with
// its twiddles regenerated chunk by chunk into p/q (kMaxCursors tables each,
// kChunkStride doubles apart).
template <typename V, int G>
QUORVEX_INLINE void wideGroup(double* z, unsigned m, unsigned s, bool inverse, bool scale, double r,
                              double* p, double* q) {
  constexpr int cursors = (1 << G) - 1;
  const size_t h = size_t{1} << (s - 1);
  const size_t span = h << G;
  const size_t blocks = (size_t{1} << m) / span;
  const size_t chunk = h < kChunk ? h : kChunk;

  // Cursor c of the group reads stage s + level(c), one root per stage.
  const Root root0 = stageRoot(s, inverse);
  const Root root1 = G >= 2 ? stageRoot(s + 1, inverse) : root0;
  const Root root2 = G >= 3 ? stageRoot(s + 2, inverse) : root0;
  Cursor w[cursors];
  if constexpr (G >= 2) {
    // The cursors that start inside a stage's sequence: run it up to them.
    Cursor a;
    Cursor c;
    for (size_t k = 0; k < h; ++k) {
      advance(a, root1);
      if constexpr (G >= 3) advance(c, root2);
    }
    w[2] = a;
    if constexpr (G >= 3) {
      w[4] = c;
      for (size_t k = 0; k < h; ++k) advance(c, root2);
      w[5] = c;
      for (size_t k = 0; k < h; ++k) advance(c, root2);
      w[6] = c;
    }
  }

  GroupTwiddles tw{};
  double* cp[kMaxCursors];
  double* cq[kMaxCursors];
  for (int c = 0; c < cursors; ++c) {
    tw.p[c] = cp[c] = p + static_cast<size_t>(c) * kChunkStride;
    tw.q[c] = cq[c] = q + static_cast<size_t>(c) * kChunkStride;
  }
#if defined(__GNUC__)
  // The cursors of a stage share its root, so they step side by side in the
  // lanes of one vector, which keeps every chain in registers.
  Cursor w0 = w[0];
  CursorLanes<Vec2> w1{};
  CursorLanes<Vec4> w2{};
  if constexpr (G >= 2) {
    w1.r = Vec2{w[1].r, w[2].r};
    w1.i = Vec2{w[1].i, w[2].i};
  }
  if constexpr (G >= 3) {
    w2.r = Vec4{w[3].r, w[4].r, w[5].r, w[6].r};
    w2.i = Vec4{w[3].i, w[4].i, w[5].i, w[6].i};
  }
#endif
  for (size_t k0 = 0; k0 < h; k0 += chunk) {
    for (size_t i = 0; i < chunk; ++i) {
#if defined(__GNUC__)
      put(cp[0], cq[0], i, w0);
      advance(w0, root0);
      if constexpr (G >= 2) {
        putLanes(cp + 1, cq + 1, i, w1);
        advanceLanes(w1, root1);
      }
      if constexpr (G >= 3) {
        putLanes(cp + 3, cq + 3, i, w2);
        advanceLanes(w2, root2);
      }
#else
      for (int c = 0; c < cursors; ++c) {
        put(cp[c], cq[c], i, w[c]);
        advance(w[c], c == 0 ? root0 : (c < 3 ? root1 : root2));
      }
#endif
    }
    for (size_t b = 0; b < blocks; ++b) {
      if (scale) {
        groupSpan<V, G, true>(z + 2 * b * span, h, k0, k0 + chunk, tw, k0, r);
      } else {
        groupSpan<V, G, false>(z + 2 * b * span, h, k0, k0 + chunk, tw, k0, r);
      }
    }
  }
}

// Where the bit reversal reads its input: kRows points from index `start`
// of the natural order into `out`, or all n points in place for small n.
struct InPlaceSource {
  const double* z;
  QUORVEX_INLINE void row(size_t start, double* out) const {
    std::memcpy(out, z + 2 * start, 2 * kRows * sizeof(double));
  }
  void materialize(double*, size_t) const {}
};

struct RealSource {
  const double* x;
  size_t count;
  QUORVEX_INLINE void row(size_t start, double* out) const {
    // Whole rows inside or past the input need no test per point.
    if (start + kRows <= count) {
      for (size_t i = 0; i < kRows; ++i) {
        out[2 * i] = x[start + i];
        out[2 * i + 1] = 0.0;
      }
    } else if (start >= count) {
      std::memset(out, 0, 2 * kRows * sizeof(double));
    } else {
      for (size_t i = 0; i < kRows; ++i) {
        out[2 * i] = start + i < count ? x[start + i] : 0.0;
        out[2 * i + 1] = 0.0;
      }
    }
  }
  QUORVEX_INLINE void materialize(double* z, size_t n) const {
    for (size_t i = 0; i < n; ++i) {
      z[2 * i] = i < count ? x[i] : 0.0;
      z[2 * i + 1] = 0.0;
    }
  }
};

QUORVEX_INLINE void combineBin(BinCombine combine, double eps, const double* a, const double* b,
                               double* out) {
  const double ar = a[0], ai = a[1];
  const double br = b[0], bi = b[1];
  if (combine == BinCombine::Product) {
    out[0] = ar * br - ai * bi;
    out[1] = ar * bi + ai * br;
  } else {
    regularisedQuotient(ar, ai, br, bi, eps, out[0], out[1]);
  }
}

struct BinSource {
  const double* a;
  const double* b;
  BinCombine combine;
  double eps;
  QUORVEX_INLINE void row(size_t start, double* out) const {
    // One loop per combination, so that each vectorises.
    if (combine == BinCombine::Product) {
      for (size_t i = 0; i < kRows; ++i) {
        combineBin(BinCombine::Product, eps, a + 2 * (start + i), b + 2 * (start + i), out + 2 * i);
      }
    } else {
      for (size_t i = 0; i < kRows; ++i) {
        combineBin(BinCombine::RegularisedQuotient, eps, a + 2 * (start + i), b + 2 * (start + i),
                   out + 2 * i);
      }
    }
  }
  QUORVEX_INLINE void materialize(double* z, size_t n) const {
    for (size_t i = 0; i < n; ++i) combineBin(combine, eps, a + 2 * i, b + 2 * i, z + 2 * i);
  }
};

// (wr, wi) in every complex lane.
template <typename V>
QUORVEX_INLINE void broadcastPair(V& v, const double* pair) {
  for (size_t l = 0; l < kLanes<V>; ++l)
    std::memcpy(reinterpret_cast<double*>(&v) + 2 * l, pair, 2 * sizeof(double));
}

// Twiddles of stages 1 .. 5 in tile coordinates, broadcast across lanes:
// [0] stage 1; [1 + k] stage 2; [3 + k] stage 3; for each group i of four
// rows, [7 + 3 i] stage 4 and [8 + 3 i], [9 + 3 i] stage 5.
template <typename V>
struct TileTwiddles {
  V p[31];
  V q[31];
};

template <typename V>
QUORVEX_INLINE void setTileTwiddle(TileTwiddles<V>& tw, size_t slot, const FullTables& t,
                                   unsigned s, size_t k) {
  broadcastPair(tw.p[slot], t.stageP(s) + 2 * k);
  broadcastPair(tw.q[slot], t.stageQ(s) + 2 * k);
}

template <typename V>
QUORVEX_INLINE void tileTwiddles(TileTwiddles<V>& tw, const FullTables& t) {
  setTileTwiddle(tw, 0, t, 1, 0);
  for (size_t k = 0; k < 2; ++k) setTileTwiddle(tw, 1 + k, t, 2, k);
  for (size_t k = 0; k < 4; ++k) setTileTwiddle(tw, 3 + k, t, 3, k);
  for (size_t i = 0; i < 8; ++i) {
    setTileTwiddle(tw, 7 + 3 * i, t, 4, reverseBits(i, 3));
    setTileTwiddle(tw, 8 + 3 * i, t, 5, reverseBits(2 * i, 4));
    setTileTwiddle(tw, 9 + 3 * i, t, 5, reverseBits(2 * i + 1, 4));
  }
}

// Stages 1 .. 5 on a tile held as the source reads it: tile row a is source
// row a, which the bit reversal sends to column rev a of the destination. So
// stage s pairs rows a and a + 2^(5 - s) (bit 5 - s of a clear), with twiddle
// k = the top s - 1 bits of a reversed, and every column gets the same
// butterflies: a vector runs along the columns with one twiddle broadcast.
template <typename V>
QUORVEX_INLINE void tileStages(double* tile, const TileTwiddles<V>& tw) {
  constexpr size_t step = kLanes<V>;
  // Stages 1 .. 3: rows a0 + 4 j, j = 0 .. 7.
  for (size_t a0 = 0; a0 < 4; ++a0) {
    for (size_t c = 0; c < kRows; c += step) {
      V x[8];
#pragma GCC unroll 8
      for (size_t j = 0; j < 8; ++j) loadVec(x[j], tile + 2 * ((a0 + 4 * j) * kRows + c));
#pragma GCC unroll 4
      for (size_t j = 0; j < 4; ++j) butterfly(x[j], x[j + 4], tw.p[0], tw.q[0]);
      butterfly(x[0], x[2], tw.p[1], tw.q[1]);
      butterfly(x[1], x[3], tw.p[1], tw.q[1]);
      butterfly(x[4], x[6], tw.p[2], tw.q[2]);
      butterfly(x[5], x[7], tw.p[2], tw.q[2]);
      butterfly(x[0], x[1], tw.p[3], tw.q[3]);
      butterfly(x[2], x[3], tw.p[5], tw.q[5]);
      butterfly(x[4], x[5], tw.p[4], tw.q[4]);
      butterfly(x[6], x[7], tw.p[6], tw.q[6]);
#pragma GCC unroll 8
      for (size_t j = 0; j < 8; ++j) storeVec(tile + 2 * ((a0 + 4 * j) * kRows + c), x[j]);
    }
  }
  // Stages 4 and 5: rows 4 i .. 4 i + 3.
  for (size_t i = 0; i < 8; ++i) {
    const V& p4 = tw.p[7 + 3 * i];
    const V& q4 = tw.q[7 + 3 * i];
    for (size_t c = 0; c < kRows; c += step) {
      V x[4];
#pragma GCC unroll 4
      for (size_t j = 0; j < 4; ++j) loadVec(x[j], tile + 2 * ((4 * i + j) * kRows + c));
      butterfly(x[0], x[2], p4, q4);
      butterfly(x[1], x[3], p4, q4);
      butterfly(x[0], x[1], tw.p[8 + 3 * i], tw.q[8 + 3 * i]);
      butterfly(x[2], x[3], tw.p[9 + 3 * i], tw.q[9 + 3 * i]);
#pragma GCC unroll 4
      for (size_t j = 0; j < 4; ++j) storeVec(tile + 2 * ((4 * i + j) * kRows + c), x[j]);
    }
  }
}

// Source rows a = 0 .. 31 of the tile of `mid` into `tile`, then stages 1 .. 5.
template <typename V, typename Source>
QUORVEX_INLINE void readTile(const Source& source, size_t mid, size_t rowStride,
                             const TileTwiddles<V>& tw, double* tile) {
  for (size_t a = 0; a < kRows; ++a) source.row(a * rowStride + mid * kRows, tile + 2 * a * kRows);
  tileStages(tile, tw);
}

// Destination row hi of the tile of `mid` is column rev hi of `tile`, in the
// order of rev lo.
QUORVEX_INLINE void writeTile(double* z, size_t mid, size_t rowStride, const size_t* rev,
                              const double* tile) {
  for (size_t hi = 0; hi < kRows; ++hi) {
    double* out = z + 2 * (hi * rowStride + mid * kRows);
    const double* column = tile + 2 * rev[hi];
    for (size_t lo = 0; lo < kRows; ++lo) {
      std::memcpy(out + 2 * lo, column + 2 * rev[lo] * kRows, 2 * sizeof(double));
    }
  }
}

// Bit reversal into z from `source`, with stages 1 .. 5 on the way. Index
// (hi, mid, lo) with hi and lo of 5 bits goes to (rev lo, rev mid, rev hi):
// the tile of mid and the tile of rev mid trade places, each transposed with
// its rows and columns bit-reversed. Both tiles are read before either is
// written, so the source may be z itself.
template <typename V, typename Source>
QUORVEX_INLINE void tilePass(double* z, unsigned m, const Source& source, const FullTables& t) {
  static_assert(kRowLog == 5, "tileStages is written for 32 x 32 tiles");
  const unsigned midBits = m - 2 * kRowLog;
  const size_t rowStride = size_t{1} << (m - kRowLog);
  size_t rev[kRows];
  for (size_t c = 0; c < kRows; ++c) rev[c] = reverseBits(c, kRowLog);
  TileTwiddles<V> tw;
  tileTwiddles(tw, t);
  alignas(64) double tiles[2][2 * kRows * kRows];
  for (size_t mid = 0; mid < (size_t{1} << midBits); ++mid) {
    const size_t mid2 = reverseBits(mid, midBits);
    if (mid2 < mid) continue;
    readTile(source, mid2, rowStride, tw, tiles[0]);
    if (mid2 != mid) readTile(source, mid, rowStride, tw, tiles[1]);
    writeTile(z, mid, rowStride, rev, tiles[0]);
    if (mid2 != mid) writeTile(z, mid2, rowStride, rev, tiles[1]);
  }
}

struct Job {
  double* z;
  unsigned m;  // n = 2^m, m >= 1
  bool inverse;
  bool scale;
  double* scratch;
  int source;  // 0 in place, 1 real input, 2 combined bins
  const double* x;
  size_t count;
  const double* w;
  BinCombine combine;
  double eps;
};

size_t scratchDoubles(unsigned m) {
  const unsigned tableLog = m < kBlockLog ? m : kBlockLog;
  size_t entries = (size_t{1} << tableLog) - 1;
  size_t doubles = 4 * entries;
  if (m > kBlockLog) doubles += 2 * kMaxCursors * kChunkStride;
  return doubles;
}

template <typename V, typename Source>
QUORVEX_INLINE void transform(const Job& job, const Source& source) {
  const unsigned m = job.m;
  const size_t n = size_t{1} << m;
  const double r = job.inverse && job.scale ? 1.0 / static_cast<double>(n) : 1.0;
  const unsigned tableLog = m < kBlockLog ? m : kBlockLog;
  const size_t tableEntries = (size_t{1} << tableLog) - 1;
  const FullTables tables{job.scratch, job.scratch + 2 * tableEntries};
  buildFullTables(tables, tableLog, job.inverse);
  const bool scaleLast = job.inverse && job.scale;

  if (m < 2 * kRowLog) {
    source.materialize(job.z, n);
    for (size_t i = 1, j = 0; i < n; ++i) {
      size_t bit = n >> 1;
      while (j & bit) {
        j ^= bit;
        bit >>= 1;
      }
      j ^= bit;
      if (i < j) {
        std::swap(job.z[2 * i], job.z[2 * j]);
        std::swap(job.z[2 * i + 1], job.z[2 * j + 1]);
      }
    }
    blockStages<V>(job.z, 1, 1, m, tables, scaleLast, r);
    return;
  }

  tilePass<V>(job.z, m, source, tables);
  blockStages<V>(job.z, n >> tableLog, kRowLog + 1, tableLog, tables, scaleLast && tableLog == m,
                 r);
  double* p = job.scratch + 4 * tableEntries;
  double* q = p + kMaxCursors * kChunkStride;
  for (unsigned s = tableLog + 1; s <= m;) {
    const int g = groupSize(m - s + 1);
    const bool scale = scaleLast && s + static_cast<unsigned>(g) - 1 == m;
    if (g == 3) {
      wideGroup<V, 3>(job.z, m, s, job.inverse, scale, r, p, q);
    } else if (g == 2) {
      wideGroup<V, 2>(job.z, m, s, job.inverse, scale, r, p, q);
    } else {
      wideGroup<V, 1>(job.z, m, s, job.inverse, scale, r, p, q);
    }
    s += static_cast<unsigned>(g);
  }
}

template <typename V>
QUORVEX_INLINE void runJob(const Job& job) {
  if (job.source == 1) {
    transform<V>(job, RealSource{job.x, job.count});
  } else if (job.source == 2) {
    transform<V>(job, BinSource{job.z, job.w, job.combine, job.eps});
  } else {
    transform<V>(job, InPlaceSource{job.z});
  }
}

void runBaseline(const Job& job) { runJob<Vec2>(job); }

#if defined(QUORVEX_FFT_AVX2)
// AVX2 without FMA: the products and sums round exactly as on SSE2.
__attribute__((target("avx2"))) void runAvx2(const Job& job) { runJob<Vec4>(job); }
#endif

using RunFn = void (*)(const Job&);

RunFn pickRun(FftUnit unit) {
#if defined(QUORVEX_FFT_AVX2)
  if (unit == FftUnit::Best && cpuHasAvx2()) return runAvx2;
#else
  (void)unit;
#endif
  return runBaseline;
}

unsigned log2Of(uint32_t n) {
  unsigned m = 0;
  while ((uint32_t{1} << m) < n) ++m;
  return m;
}

void run(Job job, FftUnit unit) {
  // Taken before the data is touched: a failure leaves it as it was.
  std::unique_ptr<double[]> scratch(new double[scratchDoubles(job.m)]);
  job.scratch = scratch.get();
  pickRun(unit)(job);
}

}  // namespace

void fft(double* z, uint32_t n, bool inverse, bool scale, FftUnit unit) {
  if (n < 2) return;
  Job job{};
  job.z = z;
  job.m = log2Of(n);
  job.inverse = inverse;
  job.scale = scale;
  run(job, unit);
}

void fft(ComplexVector& data, bool inverse, FftUnit unit) {
  fft(reinterpret_cast<double*>(data.data()), static_cast<uint32_t>(data.size()), inverse, true,
      unit);
}

void fftOfReal(const double* x, size_t count, double* z, uint32_t n, FftUnit unit) {
  if (n < 2) {
    if (n == 1) {
      z[0] = count > 0 ? x[0] : 0.0;
      z[1] = 0.0;
    }
    return;
  }
  Job job{};
  job.z = z;
  job.m = log2Of(n);
  job.source = 1;
  job.x = x;
  job.count = count;
  run(job, unit);
}

void inverseFftOfBins(double* z, const double* w, uint32_t n, BinCombine combine, double eps,
                      FftUnit unit) {
  if (n < 2) {
    if (n == 1) combineBin(combine, eps, z, w, z);
    return;
  }
  Job job{};
  job.z = z;
  job.m = log2Of(n);
  job.inverse = true;
  job.source = 2;
  job.w = w;
  job.combine = combine;
  job.eps = eps;
  run(job, unit);
}

}  // namespace detail

void fft(ComplexVector& data, bool inverse) { detail::fft(data, inverse, detail::FftUnit::Best); }

uint32_t nextPowerOf2(uint64_t count) {
  if (count == 0) return 1;
  if (count > (uint64_t{1} << 31)) throw std::runtime_error("nextPowerOf2: overflow");
  if ((count & (count - 1)) == 0) return static_cast<uint32_t>(count);
  uint64_t p = 1;
  while (p < count) p <<= 1;
  return static_cast<uint32_t>(p);
}

}  // namespace quorvex
