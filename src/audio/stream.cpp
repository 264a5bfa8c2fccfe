#include "audio/stream.h"

#include <RtAudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "audio/capture.h"
#include "common/constants.h"

namespace quorvex {
namespace {

constexpr unsigned int kBufferFrames = 1024;
constexpr std::chrono::milliseconds kPoll{10};
// What a cancelled stream gets to abort and close before it is left behind.
constexpr std::chrono::milliseconds kCancelGrace{300};
// The least time given to closing a stream that has played through, even
// past the deadline: a device that is still open refuses the next pass.
constexpr std::chrono::seconds kCloseLimit{1};
// A lost device makes the library repeat its complaint on every buffer, at
// full speed; the first few tell the story.
constexpr size_t kMessageLimit = 16;
// How long a device listing may take before the audio service is taken to
// be stuck (a frozen server holds the library's probe for a minute).
constexpr std::chrono::seconds kListLimit{3};

// Everything the stream thread touches. It and runStream share it, so the
// thread can be left behind inside the library and still finish safely.
struct StreamRun {
  std::shared_ptr<StreamJob> job;
  uint32_t outId = 0;
  uint32_t inId = 0;
  unsigned int outChannels = 0;  // of the open stream
  std::chrono::microseconds nominal{0};
  std::atomic<bool> stop{false};  // given up on: abort as soon as the library lets us
  std::atomic<bool> streaming{false};
  std::atomic<bool> deviceLost{false};

  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;   // the stream stopped; `end` holds how
  bool closed = false;  // the library instance is gone
  StreamEnd end = StreamEnd::Failed;
  std::vector<std::string> messages;
};

int streamCallback(void* out, void* in, unsigned int frames, double, RtAudioStreamStatus status,
                   void* user) {
  StreamRun& run = *static_cast<StreamRun*>(user);
  // Once a read or write has failed the library calls back at full speed
  // with stale buffers until the stream is stopped: the job takes none of
  // them (its position would race ahead with garbage), and what still
  // plays is silence, not the last buffer over and over.
  if (run.deviceLost) {
    if (out != nullptr)
      std::fill_n(static_cast<double*>(out), size_t{frames} * run.outChannels, 0.0);
    return 0;
  }
  return run.job->process(static_cast<double*>(out), static_cast<const double*>(in), frames,
                          status);
}

AudioDevice describe(const RtAudio::DeviceInfo& info) {
  return {info.ID,
          info.name,
          info.inputChannels,
          info.outputChannels,
          info.isDefaultOutput,
          info.isDefaultInput,
          {info.sampleRates.begin(), info.sampleRates.end()},
          info.preferredSampleRate};
}

StreamEnd playThrough(RtAudio& audio, StreamRun& run) {
  if (audio.getDeviceCount() == 0) return StreamEnd::Failed;
  unsigned int outChannels = 1;
  unsigned int inChannels = 1;
  run.job->chooseChannels(describe(audio.getDeviceInfo(run.outId)),
                          describe(audio.getDeviceInfo(run.inId)), outChannels, inChannels);

  RtAudio::StreamParameters outParams;
  outParams.deviceId = run.outId;
  outParams.nChannels = outChannels;
  outParams.firstChannel = 0;
  RtAudio::StreamParameters inParams;
  inParams.deviceId = run.inId;
  inParams.nChannels = inChannels;
  inParams.firstChannel = 0;
  RtAudio::StreamOptions options;
  options.flags = run.job->realtime() ? RTAUDIO_SCHEDULE_REALTIME : 0;
  options.numberOfBuffers = run.job->buffers();
  options.streamName = "";
  options.priority = 1;
  unsigned int frames = kBufferFrames;

  run.outChannels = outChannels;
  if (run.stop) return StreamEnd::Cancelled;
  if (audio.openStream(outChannels > 0 ? &outParams : nullptr, &inParams, RTAUDIO_FLOAT64,
                       run.job->sampleRate(), &frames, &streamCallback, &run,
                       &options) != RTAUDIO_NO_ERROR) {
    return StreamEnd::Failed;
  }
  run.streaming = true;
  const auto started = std::chrono::steady_clock::now();
  if (audio.startStream() != RTAUDIO_NO_ERROR) return StreamEnd::Failed;
  while (audio.isStreamRunning() && !run.deviceLost && !run.stop)
    std::this_thread::sleep_for(kPoll);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (audio.isStreamRunning()) audio.abortStream();
  if (run.stop) return StreamEnd::Cancelled;
  if (run.deviceLost || !run.job->complete()) return StreamEnd::Failed;
  // Recording is paced by the capture clock, so no real device records a
  // pass in less than half its length. A library whose reads and writes
  // all fail (an audio server that went away) calls back without waiting,
  // and that recording is garbage.
  if (elapsed < run.job->streamed().value_or(run.nominal) / 2) return StreamEnd::Failed;
  return StreamEnd::Completed;
}

void streamThread(const std::shared_ptr<StreamRun>& run) {
  StreamRun* const r = run.get();
  auto finish = [r](bool closing, StreamEnd end) {
    {
      std::lock_guard<std::mutex> lock(r->mutex);
      if (!r->ended) r->end = end;
      r->ended = true;  // a library that failed before streaming ends with its close
      if (closing) r->closed = true;
    }
    r->changed.notify_all();
  };
  // Nothing may leave a detached thread; a failed pass says enough.
  try {
    RtAudio audio(RtAudio::UNSPECIFIED, [r](RtAudioErrorType type, const std::string& text) {
      if (r->streaming && meansDeviceLost(type == RTAUDIO_WARNING, text)) r->deviceLost = true;
      r->job->message(text);
      std::lock_guard<std::mutex> lock(r->mutex);
      // A failing device repeats itself every period: each text once says it.
      if (r->messages.size() < kMessageLimit &&
          std::find(r->messages.begin(), r->messages.end(), text) == r->messages.end())
        r->messages.push_back(text);
    });
    StreamEnd end = StreamEnd::Failed;
    try {
      end = playThrough(audio, *r);
    } catch (...) {
    }
    finish(false, end);
  } catch (...) {
  }  // destroying the library instance closes the stream; it may block for good
  finish(true, StreamEnd::Failed);
}

}  // namespace

bool meansDeviceLost(bool isWarning, std::string_view text) {
  // Read and write failures of a running stream come as warnings from the
  // library's callback loop, which then goes on calling back with stale
  // buffers. A plain underrun is recovered and costs one buffer.
  constexpr std::string_view kInStream = "::callbackEvent";
  constexpr std::string_view kUnderrun = ", underrun.";
  if (!isWarning) return true;
  const bool inStream = text.find(kInStream) != std::string_view::npos;
  const bool underrun =
      text.size() >= kUnderrun.size() && text.substr(text.size() - kUnderrun.size()) == kUnderrun;
  return inStream && !underrun;
}

StreamReport runStream(const std::shared_ptr<StreamJob>& job, uint32_t outId, uint32_t inId,
                       std::chrono::microseconds nominal, const CancelToken* cancel,
                       const std::function<void()>& tick) {
  using Clock = std::chrono::steady_clock;
  auto run = std::make_shared<StreamRun>();
  run->job = job;
  run->outId = outId;
  run->inId = inId;
  run->nominal = nominal;
  const bool openEnded = job->openEnded();
  const auto deadline = openEnded ? Clock::time_point::max() : Clock::now() + nominal + kPassMargin;
  std::optional<std::chrono::microseconds> streamed = job->streamed();
  auto lastMove = Clock::now();
  std::thread([run] { streamThread(run); }).detach();

  StreamReport report;
  std::unique_lock<std::mutex> lock(run->mutex);
  while (!run->ended) {
    if (cancel && cancel->cancelled()) {
      run->stop = true;
      run->changed.wait_for(lock, kCancelGrace, [&] { return run->closed; });
      report.end = StreamEnd::Cancelled;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      run->stop = true;
      report.end = StreamEnd::TimedOut;
      break;
    }
    // A server that stopped answering (frozen, or stuck opening the stream).
    if (const auto at = job->streamed(); at && streamed) {
      if (*at != *streamed) {
        streamed = at;
        lastMove = now;
      } else if (now - lastMove >= kPassMargin) {
        run->stop = true;
        report.end = StreamEnd::TimedOut;
        report.stalled = true;
        break;
      }
    }
    run->changed.wait_for(lock, kPoll);
    if (tick && !run->ended) {
      lock.unlock();
      tick();
      lock.lock();
    }
  }
  if (run->ended && report.end != StreamEnd::Cancelled) {
    report.end = run->end;
    const auto closeBy =
        openEnded ? Clock::now() + kCloseLimit : std::max(deadline, Clock::now() + kCloseLimit);
    run->changed.wait_until(lock, closeBy, [&] { return run->closed; });
  }
  report.closed = run->closed;
  report.messages = run->messages;
  return report;
}

std::string streamFailureText(const char* caller, const StreamReport& report,
                              const StreamTrouble& trouble) {
  if (trouble.missingInput != 0) {
    return std::string(trouble.missingInputName) + " " + std::to_string(trouble.missingInput) +
           ": the input device has fewer channels";
  }
  if (trouble.missingOutput) return "outputChannels: the output device has fewer channels";
  // Failed: the stream thread is done with the job, so its rates may be read.
  if (report.end == StreamEnd::Failed && report.closed && !trouble.ratesOffered.empty()) {
    std::string rates;
    for (uint32_t r : trouble.ratesOffered)
      rates += (rates.empty() ? "" : ", ") + std::to_string(r);
    const std::string rate = std::to_string(trouble.sampleRate);
    return "sampleRate " + rate + ": the device cannot stream at " + rate + " Hz (it lists " +
           rates + ")";
  }
  std::string text =
      std::string(caller) +
      (report.stalled ? ": the audio stream stood still for 5 s (the audio service does not answer)"
       : report.end == StreamEnd::TimedOut ? ": the audio stream did not finish in time"
                                           : ": the audio stream failed");
  for (const std::string& m : report.messages)
    if (m.find(kUnsyncedStartNote) == std::string::npos) text += "; " + m;
  return text;
}

namespace {

// The devices of a fresh instance of `api`, listed on a thread of its own
// that owns its results, so a stuck audio service costs the caller a few
// seconds, not a minute.
DeviceList listWithin(RtAudio::Api api) {
  struct Listing {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<AudioDevice> devices;
  };
  auto listing = std::make_shared<Listing>();
  std::thread([listing, api] {
    std::vector<AudioDevice> devices;
    try {
      RtAudio audio(api);  // no error callback: diagnostics go to stderr
      for (unsigned int id : audio.getDeviceIds())
        devices.push_back(describe(audio.getDeviceInfo(id)));
    } catch (...) {
      devices.clear();
    }
    std::lock_guard<std::mutex> lock(listing->mutex);
    listing->devices = std::move(devices);
    listing->finished = true;
    listing->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(listing->mutex);
  DeviceList list;
  list.timedOut = !listing->done.wait_for(lock, kListLimit, [&] { return listing->finished; });
  if (!list.timedOut) list.devices = std::move(listing->devices);
  return list;
}

}  // namespace

DeviceList listAudioDevices() { return listWithin(RtAudio::UNSPECIFIED); }

uint32_t runningRate(const AudioDevice& device, bool output) {
#if defined(__WINDOWS_WASAPI__)
  (void)output;
  return device.preferredSampleRate;
#elif defined(__LINUX_PULSE__)
  if (device.name != "Default ALSA Device" && device.name != "PulseAudio Sound Server") return 0;
  // The server's own listing names its default sink and source with the
  // rate they run at.
  for (const AudioDevice& d : listWithin(RtAudio::LINUX_PULSE).devices)
    if (output ? d.isDefaultOutput : d.isDefaultInput) return d.preferredSampleRate;
  return 0;
#else
  (void)device;
  (void)output;
  return 0;
#endif
}

}  // namespace quorvex
