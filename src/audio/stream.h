#pragma once

// The one audio layer under both APIs: device listing and the stream
// runner, the only code that talks to RtAudio.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/constants.h"
#include "dsp/signal_vector.h"

namespace quorvex {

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
  std::vector<uint32_t> sampleRates;  // as the library lists them; empty when it lists none
  uint32_t preferredSampleRate = 0;   // the library's preferred rate; 0 when it names none
};

// A fresh library instance's devices, in its list order; empty, with
// timedOut set, when the audio service did not answer within a few seconds
// (the listing is then left to finish on its own thread).
struct DeviceList {
  std::vector<AudioDevice> devices;
  bool timedOut = false;
};
DeviceList listAudioDevices();

// The rate `device` runs at whatever rate a stream asks of it, where the
// platform says so: on Linux, a name that plays through the sound server
// (ALSA's "default" and "pulse") runs at the server's rate for its default
// sink or source; WASAPI's shared mode runs at its mix format's rate. 0 where
// the device opens at the rate asked or nothing says; a stream at another
// rate is resampled on its way.
uint32_t runningRate(const AudioDevice& device, bool output);

// What one stream does with its buffers. The stream runs on a thread of its
// own that holds the job (shared) until the stream is closed, so a stream
// that was given up on can still finish with it, whenever the library lets
// it; the caller reads the job only after runStream reported the stream
// ended (Completed, Failed or Cancelled with `closed`).
class StreamJob {
 public:
  virtual ~StreamJob() = default;
  // Stream channel counts for the two devices as listed; on the stream
  // thread, before the stream is opened. No output channels: a stream that
  // only records (the output device is not opened).
  virtual void chooseChannels(const AudioDevice& output, const AudioDevice& input,
                              unsigned& outChannels, unsigned& inChannels) = 0;
  // One buffer of interleaved 64-bit frames on the library's audio thread
  // (`out` or `in` may be null); `status` carries the library's
  // RTAUDIO_INPUT_OVERFLOW (1) and RTAUDIO_OUTPUT_UNDERFLOW (2) flags.
  // Returns 0 to go on, 1 to stop once the last buffer is played, 2 to stop
  // at once.
  virtual int process(double* out, const double* in, unsigned frames, unsigned status) = 0;
  // Whether the job got every frame it asked for.
  virtual bool complete() const = 0;
  // Whether the library asks for real-time scheduling of its audio thread;
  // it then tells so on standard error, which not every caller wants.
  virtual bool realtime() const { return true; }
  // The stream's rate in samples per second.
  virtual uint32_t sampleRate() const { return kStreamRate; }
  // How many buffers the library queues each way; 0 leaves it to the
  // library. On ALSA, more than one also holds the output back until all
  // but one are written, so the output stays that far ahead of the input.
  virtual unsigned buffers() const { return 0; }
  // A diagnostic of the library while the stream runs, on whatever thread
  // the library tells it.
  virtual void message(const std::string& /*text*/) {}
  // The audio time the job has streamed, for a job whose length is not known
  // when the stream starts; empty for one that streams `nominal` exactly.
  // A stream whose time stands still for kPassMargin is given up on.
  virtual std::optional<std::chrono::microseconds> streamed() const { return std::nullopt; }
  // Whether the job streams until it is stopped: no deadline then.
  virtual bool openEnded() const { return false; }
};

enum class StreamEnd {
  Completed,  // played and recorded through, in real time
  Failed,     // no stream (no device, refused), a lost device, or too fast to be real
  TimedOut,   // the library did not finish by the deadline; the stream was abandoned
  Cancelled,  // the token was cancelled
};

struct StreamReport {
  StreamEnd end = StreamEnd::Failed;
  bool stalled = false;               // TimedOut because the stream's time stood still
  bool closed = false;                // the stream thread let go of the job
  std::vector<std::string> messages;  // the library's first diagnostics, in order
};

// Opening, starting and draining a stream takes well under a second on a
// working device; beyond this margin the library is taken to be stuck.
inline constexpr std::chrono::seconds kPassMargin{5};

// One 64-bit float, 1024-frame full-duplex (or capture) stream at the job's
// rate: open, start, wait for the job to stop it, close, all on the stream
// thread. Returns once that ends, once `cancel` is raised (the stream is
// aborted; about 300 ms are given for closing), at the deadline (`nominal`
// plus kPassMargin from the call; none for an open-ended job), or when the
// job's streamed time stands still for kPassMargin, whatever the library
// does. `tick`, if given, runs on the calling thread each time the stream is
// looked at (about every 10 ms) while it runs. This look is the one place
// that polls: it is how a stuck library is noticed.
StreamReport runStream(const std::shared_ptr<StreamJob>& job, uint32_t outId, uint32_t inId,
                       std::chrono::microseconds nominal, const CancelToken* cancel,
                       const std::function<void()>& tick = {});

// Why a stream a caller ran did not give what it asked for, as its error
// text: a missing input channel (`missingInput`, 0 for none) or output
// channel, a rate neither device lists, a stream that did not finish in
// time or stood still, or the library's failure with its first messages.
// `caller` leads the generic texts ("measure: the audio stream failed").
struct StreamTrouble {
  uint32_t missingInput = 0;
  const char* missingInputName = "inputChannel";
  bool missingOutput = false;
  std::vector<uint32_t> ratesOffered;  // when the rate asked for is not among them
  uint32_t sampleRate = 0;
};
std::string streamFailureText(const char* caller, const StreamReport& report,
                              const StreamTrouble& trouble);

// Whether a diagnostic from a running stream means its device is gone
// (audio server killed, device unplugged), not a recoverable underrun.
bool meansDeviceLost(bool isWarning, std::string_view text);

}  // namespace quorvex
