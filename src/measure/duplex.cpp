#include "measure/duplex.h"

#include <RtAudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <thread>

namespace quorvex {
namespace {

constexpr unsigned int kStreamRate = 48000;
constexpr unsigned int kBufferFrames = 1024;
// Opening, starting and draining a stream takes well under a second on a
// working device; anything beyond this margin means the device stopped
// delivering buffers (unplugged, audio server gone).
constexpr std::chrono::seconds kPassMargin{5};
// How far a pass may run ahead of the clock: the output buffer that the
// device fills before it starts playing, with a wide margin.
constexpr std::chrono::milliseconds kRealTimeSlack{200};

}  // namespace

std::vector<AudioDevice> listAudioDevices() {
  RtAudio audio;  // no API preference, no error callback: diagnostics go to stderr
  std::vector<AudioDevice> devices;
  for (unsigned int id : audio.getDeviceIds()) {
    const RtAudio::DeviceInfo info = audio.getDeviceInfo(id);
    devices.push_back({info.ID, info.name, info.inputChannels, info.outputChannels,
                       info.isDefaultOutput, info.isDefaultInput});
  }
  return devices;
}

int duplexCallback(void* outputBuffer, void* inputBuffer, unsigned int nFrames, double,
                   unsigned int, void* userData) {
  auto& s = *static_cast<DuplexState*>(userData);
  auto* out = static_cast<double*>(outputBuffer);
  const auto* in = static_cast<const double*>(inputBuffer);
  // Without an output buffer the write loops run zero times, yet the position still advances and
  // the recording goes on.
  const int32_t outChannels = out ? s.outChannels : 0;
  for (unsigned int frame = 0; frame < nFrames; ++frame) {
    if (s.position < s.length) {
      double x = s.testSignal[s.position];
      x = std::isfinite(x) ? std::clamp(x, -0.95, 0.95) : 0.0;
      for (int32_t c = 0; c < outChannels; ++c) *out++ = x;
      if (in) {
        s.mic[s.position] = in[0];
        if (s.captureRef && s.inChannels >= 2) s.ref[s.position] = in[1];
      }
      ++s.position;
    } else {
      for (int32_t c = 0; c < outChannels; ++c) *out++ = 0.0;
      // Set by the first frame after the signal, not by its last sample. With 256-frame buffers,
      // 1000 samples end inside the fourth buffer, which returns 1; 1024 samples fill the fourth
      // exactly, so the fifth returns 1.
      s.finished = true;
    }
    if (in) in += s.inChannels;
  }
  return s.finished ? 1 : 0;
}

int32_t runDuplex(DuplexState& state, uint32_t outId, uint32_t inId) {
  // Read and write failures of a running stream reach the error callback
  // (as warnings) and the library goes on calling back with stale buffers, at
  // any pace. Plain underruns are recovered and cost one buffer; any other
  // failure means the device is gone (audio server killed, unplugged).
  std::atomic<bool> streaming{false};
  std::atomic<bool> deviceLost{false};
  RtAudio audio(RtAudio::UNSPECIFIED, [&](RtAudioErrorType type, const std::string& text) {
    std::cerr << '\n' << text << "\n\n";  // what the library prints without a callback
    const bool inStream = text.find("::callbackEvent") != std::string::npos;
    const bool underrun = text.size() >= 11 && text.compare(text.size() - 11, 11, ", underrun.") == 0;
    if (streaming && ((inStream && !underrun) || type != RTAUDIO_WARNING)) deviceLost = true;
  });  // destroyed on every return; it closes a stream left open
  if (audio.getDeviceCount() == 0) return -1;

  const RtAudio::DeviceInfo output = audio.getDeviceInfo(outId);
  const RtAudio::DeviceInfo input = audio.getDeviceInfo(inId);
  if (state.captureRef) {
    state.outChannels = output.outputChannels >= 2 ? 2 : 1;
    state.inChannels = input.inputChannels >= 2 ? 2 : 1;
    if (input.inputChannels < 2) state.captureRef = false;
  } else {
    state.outChannels = 1;
    state.inChannels = 1;
  }

  RtAudio::StreamParameters outParams;
  outParams.deviceId = outId;
  outParams.nChannels = static_cast<unsigned int>(state.outChannels);
  outParams.firstChannel = 0;
  RtAudio::StreamParameters inParams;
  inParams.deviceId = inId;
  inParams.nChannels = static_cast<unsigned int>(state.inChannels);
  inParams.firstChannel = 0;
  RtAudio::StreamOptions options;
  options.flags = RTAUDIO_SCHEDULE_REALTIME;
  options.numberOfBuffers = 0;
  options.streamName = "";
  options.priority = 1;
  unsigned int frames = kBufferFrames;

  if (audio.openStream(&outParams, &inParams, RTAUDIO_FLOAT64, kStreamRate, &frames,
                       &duplexCallback, &state, &options) != RTAUDIO_NO_ERROR) {
    return -1;
  }
  streaming = true;
  if (audio.startStream() != RTAUDIO_NO_ERROR) return -1;

  const auto nominal = std::chrono::microseconds(uint64_t{state.length} * 1000000 / kStreamRate);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + kPassMargin + nominal;
  while (audio.isStreamRunning()) {
    if (deviceLost || std::chrono::steady_clock::now() > deadline) {
      audio.abortStream();
      audio.closeStream();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  audio.closeStream();
  // A stream that stopped on its own before the end is no complete pass. One
  // that ran through much faster than real time was not fed by a device: the
  // library keeps calling back without waiting when every read and write
  // fails (an audio server that went away), and the recording is garbage.
  if (!state.finished || deviceLost) return -1;
  if (elapsed < nominal / 2 - kRealTimeSlack) return -1;
  return 0;
}

}  // namespace quorvex
