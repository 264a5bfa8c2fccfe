#pragma once

#include <cstdint>

#include "audio/stream.h"
#include "common/cancel.h"
#include "dsp/signal_vector.h"

namespace quorvex {

// Shared between the measuring thread and the audio callback during one pass.
// The measuring thread writes it before the stream starts and reads the
// recordings only after the stream is closed; in between only the callback
// writes it, so it needs no lock.
struct DuplexState {
  SignalVector testSignal;  // samples to play
  SignalVector mic;         // recording of input channel 1, sized to `length` before a pass
  SignalVector ref;         // recording of input channel 2, sized when captureRef is set
  uint32_t position = 0;    // next sample to play and record
  uint32_t length = 0;      // samples to play and record
  bool finished = false;    // set once the test signal is played out
  int32_t outChannels = 1;  // output channels of the open stream
  int32_t inChannels = 1;   // input channels of the open stream
  bool captureRef = false;  // record input channel 2; cleared when the capture device has one
};

// The rejection of every pass that could not be played and recorded.
inline constexpr const char* kHardwareError = "Hardware-Fehler: Konnte Audio-Stream nicht oeffnen.";

// The stream callback. Plays testSignal (non-finite samples as 0, the rest
// clamped to +-0.95) on every output channel of a frame, records input value 0
// into mic and, with captureRef and two input channels, value 1 into ref.
// Records exactly `length` samples; frames after that play silence. Returns
// 1 (stop after draining) from the first buffer that reaches past the end.
int duplexCallback(void* outputBuffer, void* inputBuffer, unsigned int nFrames, double streamTime,
                   unsigned int status, void* userData);

// One full-duplex pass of `state` at 48000 Hz (runStream with the duplex
// callback). Fills mic (and ref) and sets `finished`. Throws the hardware
// error when no stream could be opened or started, when the device stopped
// delivering audio, or when the pass did not end by its deadline; returns
// quietly when cancelled (`state` is then left as it was, not `finished`). The library's
// diagnostics go to standard error, from the calling thread.
void runDuplex(DuplexState& state, uint32_t outId, uint32_t inId, const CancelToken* cancel);

}  // namespace quorvex
