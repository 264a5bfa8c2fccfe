#pragma once

#include <cstdint>
#include <string>

#include "dsp/signal_vector.h"

namespace quorvex {

struct FirDesignRequest {
  SignalVector freqs;            // Hz, expected ascending (not enforced)
  SignalVector mags;             // dB at the frequency of the same index; same length as freqs
  double sampleRate = 48000.0;   // Hz, > 0
  int32_t numTaps = 2;           // wanted taps, already raised to at least 2
  std::string window;            // "hann", "hamming", "blackman"; anything else is rectangular
  double crossoverFreq = 150.0;  // Hz
  bool hybridMode = true;        // leave the range below crossoverFreq to the bass sections
  double maxBoostDb = 9.0;       // highest gain in dB the correction may apply
};

struct FirDesignResult {
  SignalVector fir;      // L taps, L odd and at least 3; delay (L - 1) / 2 samples
  SignalVector iirBass;  // hybrid mode: b0 b1 b2 a1 a2 twice; otherwise empty
};

// FIR length and transform size shared by the whole design: L is numTaps
// made odd (at least 3); N = nextPowerOf2(4 L), at least 65536.
struct FirSize {
  uint32_t taps;
  uint32_t transform;
};
FirSize firSize(int32_t numTaps);

// Target linear gains on the N/2 + 1 grid points j * sampleRate / N: the
// inverse of the measured level between 20 Hz and 20 kHz, boosts limited to
// maxBoostDb, 1 outside that range and, in hybrid mode, below the crossover.
SignalVector buildTargetGains(const FirDesignRequest& request, uint32_t transform);

// Zero-phase spectrum from the gains (DC and Nyquist forced to 0), one
// inverse FFT, centred on tap (L - 1) / 2, windowed with the symmetric window.
SignalVector designFir(const SignalVector& targetGains, int32_t numTaps, const std::string& window);

// Two identical Butterworth (Q 0.7071) low-pass biquads at the crossover,
// limited to 1 Hz .. 0.49 * sampleRate: b0 b1 b2 a1 a2 b0 b1 b2 a1 a2, a0 = 1.
SignalVector designBassSections(double crossoverFreq, double sampleRate);

// The whole design. The request is checked first, in this order, each
// failure a std::invalid_argument with a fixed text:
//   sampleRate not a finite number above 0: "sampleRate muss > 0 sein";
//   freqs and mags of different lengths: "freqs und mags muessen gleich lang sein";
//   a NaN or an infinity in mags: "mags darf nur endliche Werte enthalten";
//   crossoverFreq NaN or infinite: "crossoverFreq muss eine endliche Zahl sein".
// Then the size rule's overflow (std::runtime_error "nextPowerOf2: overflow"),
// also before anything is allocated. A NaN maxBoostDb means no limit.
//
// The target gains go straight into the transform buffer, so the working
// memory is one complex transform (16 N bytes) and the taps. When freqs is
// ascending the curve is walked once alongside the grid; otherwise every
// grid point searches it from the start. Both give the same first bracket.
FirDesignResult generateFirLite(const FirDesignRequest& request);

namespace detail {

// The measured level at f, by the written rule: linear in Hz and in dB
// between the points, held at the end values, the first bracket counting
// up from the start, 0 for no points or no bracket. (The design walks
// ascending curves instead, to the same bracket; the fuzzer compares.)
double measuredLevel(const SignalVector& freqs, const SignalVector& mags, double f);

}  // namespace detail

}  // namespace quorvex
