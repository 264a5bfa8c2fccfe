#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// One endpoint as the audio library lists it. IDs are the library's own, not
// list indices, and stay valid for a later stream while the set of devices
// does not change.
struct AudioDevice {
  uint32_t id = 0;
  std::string name;  // UTF-8
  uint32_t inputChannels = 0;
  uint32_t outputChannels = 0;
  bool isDefaultOutput = false;
  bool isDefaultInput = false;
};

// A fresh library instance's devices, in its list order.
std::vector<AudioDevice> listAudioDevices();

// The stream callback. Plays testSignal (non-finite samples as 0, the rest
// clamped to +-0.95) on every output channel of a frame, records input value 0
// into mic and, with captureRef and two input channels, value 1 into ref.
// Records exactly `length` samples; frames after that play silence. Returns
// 1 (stop after draining) from the first buffer that reaches past the end.
int duplexCallback(void* outputBuffer, void* inputBuffer, unsigned int nFrames, double streamTime,
                   unsigned int status, void* userData);

// One full-duplex pass at 48000 Hz, 64-bit float, 1024-frame buffers.
// Returns 0 when the whole signal was played and recorded, -1 when no stream
// could be opened or started, or when the pass did not end within its
// deadline (a device that stopped delivering buffers).
int32_t runDuplex(DuplexState& state, uint32_t outId, uint32_t inId);

}  // namespace quorvex
