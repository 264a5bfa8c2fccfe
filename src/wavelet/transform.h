#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cancel.h"
#include "dsp/signal_vector.h"

namespace quorvex {

// Magnitude of a complex Morlet transform (omega0 = 6, window cut at 4 sigma,
// no normalising factor) on 80 log-spaced frequencies from 40 Hz up to
// min(0.45 * fs, 20000) Hz, at one instant every 15 samples. Levels are
// 20 * log10(|sum| + 1e-12) relative to the strongest cell, so the largest
// finite level is 0 dB. Each cell is the direct time-domain sum over the
// window, added term by term in increasing offset; the result does not depend
// on the thread count or on the instruction set the CPU offers.
struct WaveletMap {
  int32_t numTimes = 0;  // analysis instants, at least 1
  SignalVector freqs;    // 80 frequencies in Hz
  SignalVector times;    // numTimes instants in seconds, 15 * j / fs
  SignalVector z;        // 80 * numTimes levels in dB, row-major by frequency
};

// Refused with std::invalid_argument before any work: a sample that is not
// finite (kSignalNotFinite: it would turn cells into NaN) and a sample rate
// that is not a positive finite number (kRateNotPositive: it would give NaN
// cells or negative frequencies). threads: 0 means
// std::thread::hardware_concurrency(); 1 runs on the caller's thread. Throws
// std::bad_alloc, and Cancelled when `cancel` is raised (the work stops
// between runs of a row's columns).
inline constexpr const char* kSignalNotFinite = "signal darf nur endliche Werte enthalten";
inline constexpr const char* kRateNotPositive = "sampleRate muss > 0 sein";
WaveletMap waveletTransform(const SignalVector& signal, double sampleRate, unsigned threads = 0,
                            const CancelToken* cancel = nullptr);

namespace detail {

// The transform itself, with no checks: any input gives what the formulas give.
// Which vector unit sums the columns. Best takes AVX2 when the CPU has it,
// Baseline stays on two-lane SSE2 (or the portable code off x86). Both give
// bit-identical maps; the choice exists so tests can run both.
enum class ColumnSweep { Baseline, Best };

// kernelTerms: kernel terms held at once, 0 for the default budget; tests
// set it small to make rows split into runs of terms. It changes no value.
WaveletMap waveletTransform(const SignalVector& signal, double sampleRate, unsigned threads,
                            ColumnSweep sweep, const CancelToken* cancel = nullptr,
                            size_t kernelTerms = 0);

}  // namespace detail

}  // namespace quorvex
