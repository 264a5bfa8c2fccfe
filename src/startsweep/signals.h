#pragma once

#include <cstdint>

#include "common/constants.h"
#include "dsp/signal_vector.h"

namespace quorvex {

// Every test signal is made at kStreamRate.

// Samples in a signal of durationSec seconds: durationSec * 48000 truncated
// toward zero. 0 for NaN, zero and negative durations. Products of 2^32 and
// above are outside the supported range (callers reject them with
// sampleCountFits first); they saturate at 2^32 - 1 so the conversion stays
// defined.
uint32_t sampleCount(double durationSec);

// False when durationSec * 48000 reaches 2^32 (about 89478.5 s, or +inf).
// NaN fits: it simply gives 0 samples.
bool sampleCountFits(double durationSec);

// The C library's rand() recurrence, 0..32767, with its own state per thread:
// state = state * 214013 + 2531011 (mod 2^32), result (state >> 16) & 0x7FFF.
// Never seeded: the state is 1 before a thread's first draw, so a fresh
// thread always starts 41, 18467, 6334, ... and later calls on that thread
// continue the sequence. Only the noise generators and the multitone draw.
int randomSource();

// Every generator replaces v with exactly sampleCount(durationSec) samples.

// Exponential sine sweep, 10 Hz at t = 0 to 21600 Hz at t = durationSec,
// peak 0.707. Quarter-sine fade-in over the first 2400 samples (sample 0 is
// exactly 0) and fade-out over the last 2400 (the last sample keeps
// sin(pi / 4800)); where both would apply the fade-in wins. No draws.
void generateLogSweep(SignalVector& v, double durationSec);

// Paul Kellet's refined pink-noise filter fed by uniform draws in [-1, 1],
// output scaled by 0.1 and not normalised. One draw per sample.
void generatePinkNoise(SignalVector& v, double durationSec);

// Uniform white noise in [-0.5, 0.5], not normalised. One draw per sample.
void generateWhiteNoise(SignalVector& v, double durationSec);

// Pink noise through a fourth-order Linkwitz-Riley high-pass at lowHz and a
// fourth-order Linkwitz-Riley low-pass at highHz (-6 dB at each edge), then
// finishTestSignal. Edges are clamped to 1..23520 Hz. One draw per sample.
void generateBandNoise(SignalVector& v, double durationSec, double lowHz, double highHz);

// Sum of 32 unit sines at 20 * 1000^(k / 31) Hz (20 Hz to 20 kHz), each with
// a random phase, then finishTestSignal. Exactly 32 draws, even for an empty
// signal.
void generateMultitone(SignalVector& v, double durationSec);

// In place: non-finite samples become 0; the peak is scaled to 0.5 unless it
// is at most 1e-12; then quarter-sine fades of F samples at each end, with
// F = 2400 above 4800 samples and n / 2 (integer) otherwise, so a single
// sample is left unfaded. Empty vectors are left alone.
void finishTestSignal(SignalVector& v);

namespace detail {

// Lowest and highest band edge in Hz; 23520 is 0.49 * 48000.
constexpr double kMinBandEdge = 1.0;
constexpr double kMaxBandEdge = 23520.0;

double clampBandEdge(double hz);

}  // namespace detail

}  // namespace quorvex
