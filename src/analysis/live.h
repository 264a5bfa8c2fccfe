#pragma once

// Live analysis of a stream that runs until stopped: a sound level meter
// (A, C or Z weighting, fast or slow time weighting as IEC 61672-1 sets
// them, Leq since the start, the peak), a real-time analyzer in fractional-
// octave bands, and, where a reference is recorded beside the microphone (the
// stimulus as played, or a console's feed), the dual-channel transfer
// function from the reference to the microphone with its coherence, the two
// lined up by a delay finder.

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/signal_vector.h"

namespace quorvex {

enum class Weighting { A, C, Z };

// The transfer function's longest block, and the period of a periodic
// stimulus that fits it.
inline constexpr uint32_t kLiveTransferFft = 65536;

struct LiveSettings {
  double sampleRate = 48000.0;
  int bandsPerOctave = 3;  // 1, 3, 6, 12 or 24
  Weighting weighting = Weighting::Z;
  bool slow = false;  // time weighting: fast 125 ms, slow 1 s
  double framesPerSecond = 10.0;
  // Channels a frame of the stream holds: the microphone first; with
  // transfer, the reference at `referenceAt`.
  uint32_t stride = 1;
  bool transfer = false;
  uint32_t referenceAt = 1;
  // Averaging of the transfer function: over the last `averages` blocks,
  // or exponentially with `averagingSec` when averages is 0.
  int averages = 16;
  double averagingSec = 2.0;
  // dB to add to a level in dBFS for dB SPL (0: levels stay in dBFS), and
  // the microphone's response to take off the bands and the transfer
  // function (freqs, dB; empty: none).
  double splOffsetDb = 0.0;
  SignalVector calibrationFreqs, calibrationDb;
};

struct LiveFrame {
  double time = 0.0;      // seconds of the stream at the frame's end
  double levelDb = 0.0;   // weighted, time-weighted, at the frame's end
  double leqDb = 0.0;     // weighted, since the start
  double peakDbFS = 0.0;  // the frame's largest sample and its rms, unweighted
  double rmsDbFS = 0.0;
  SignalVector bandHz, bandDb;  // weighted band levels, time-weighted
  bool hasTransfer = false;
  SignalVector freqs, magnitudeDb, phaseDeg, coherence;
  double delayMs = 0.0;  // the reference leads the microphone by this much
  double delaySamples = 0.0;
  uint64_t blocks = 0;  // blocks averaged into the transfer function
};

// The weighting's gain at hz in dB (IEC 61672-1 analog definitions, 0 dB at
// 1 kHz).
double weightingDb(Weighting w, double hz);

class LiveAnalyzer {
 public:
  explicit LiveAnalyzer(LiveSettings settings);
  ~LiveAnalyzer();
  LiveAnalyzer(const LiveAnalyzer&) = delete;
  LiveAnalyzer& operator=(const LiveAnalyzer&) = delete;

  // Takes `count` interleaved frames (the microphone, then the reference
  // where there is one) that follow stream frame `at`; appends a frame for
  // each period they complete.
  void push(const double* frames, size_t count, uint64_t at, std::vector<LiveFrame>& out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quorvex
