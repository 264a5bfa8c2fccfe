#include <napi.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "addon/conventions.h"
#include "addon/frame_stream.h"
#include "addon_measure/entries.h"
#include "analysis/levels.h"
#include "analysis/live.h"
#include "audio/device_queue.h"
#include "audio/live_stream.h"
#include "audio/stimuli.h"
#include "common/limits.h"

namespace quorvex::addon {
namespace {

constexpr size_t kQueuedFrames = 64;

class LiveFrameValue final : public StreamFrame {
 public:
  LiveFrameValue(LiveFrame frame, bool calibrated, const char* weighting, bool slow)
      : frame_(std::move(frame)), calibrated_(calibrated), weighting_(weighting), slow_(slow) {}

  Napi::Value toValue(Napi::Env env, uint64_t drops) const override {
    const LiveFrame& f = frame_;
    Napi::Object out = Napi::Object::New(env);
    out.Set("time", Napi::Number::New(env, f.time));
    Napi::Object input = Napi::Object::New(env);
    input.Set("peakDbFS", Napi::Number::New(env, f.peakDbFS));
    input.Set("rmsDbFS", Napi::Number::New(env, f.rmsDbFS));
    input.Set("clipped", Napi::Boolean::New(env, f.peakDbFS >= kClipDbFS));
    out.Set("input", input);
    Napi::Object rta = Napi::Object::New(env);
    rta.Set("centersHz", toFloat64Array(env, f.bandHz));
    rta.Set("levelsDb", toFloat64Array(env, f.bandDb));
    rta.Set("unit", Napi::String::New(env, calibrated_ ? "dB SPL" : "dBFS"));
    rta.Set("leq", Napi::Number::New(env, f.leqDb));
    rta.Set("level", Napi::Number::New(env, f.levelDb));
    rta.Set("weighting", Napi::String::New(env, weighting_));
    rta.Set("timeWeighting", Napi::String::New(env, slow_ ? "slow" : "fast"));
    out.Set("rta", rta);
    if (f.hasTransfer) {
      Napi::Object t = Napi::Object::New(env);
      t.Set("freqs", toFloat64Array(env, f.freqs));
      t.Set("magnitudeDb", toFloat64Array(env, f.magnitudeDb));
      t.Set("phaseDeg", toFloat64Array(env, f.phaseDeg));
      t.Set("coherence", toFloat64Array(env, f.coherence));
      t.Set("averaged", Napi::Number::New(env, static_cast<double>(f.blocks)));
      out.Set("transfer", t);
      out.Set("delaySamples", Napi::Number::New(env, f.delaySamples));
    } else {
      out.Set("transfer", env.Null());
      out.Set("delaySamples", env.Null());
    }
    out.Set("drops", Napi::Number::New(env, static_cast<double>(drops)));
    return out;
  }

 private:
  LiveFrame frame_;
  bool calibrated_;
  const char* weighting_;
  bool slow_;
};

struct LiveRequest {
  uint32_t input = 0;
  uint32_t inputChannel = 1;
  bool plays = false;
  uint32_t output = 0;
  std::vector<uint32_t> outputChannels;
  std::string stimulus = "none";
  double levelDb = -20.0;
  uint32_t referenceChannel = 0;  // 0: none
  bool calibrated = false;
  LiveSettings settings;
};

class LiveJob final : public FrameStreamJob {
 public:
  LiveJob(Napi::Env env, LiveRequest r)
      : FrameStreamJob(env, kQueuedFrames),
        r_(std::move(r)),
        turn_(r_.plays ? r_.output : r_.input, r_.input) {}

 private:
  void Skipped() override { turn_.release(); }
  void Run() override {
    LiveStream::Setup setup;
    setup.sampleRate = static_cast<uint32_t>(r_.settings.sampleRate);
    setup.inputChannels = {r_.inputChannel};
    if (r_.referenceChannel != 0) setup.inputChannels.push_back(r_.referenceChannel);
    if (r_.plays) {
      setup.outputChannels = r_.outputChannels;
      if (r_.stimulus == "periodic-pink")
        setup.stimulus = std::make_shared<PeriodicPink>(r_.levelDb, kLiveTransferFft);
      else
        setup.stimulus = std::make_shared<PinkNoise>(r_.levelDb);
    }
    auto stream = std::make_shared<LiveStream>(std::move(setup));
    LiveSettings settings = r_.settings;
    settings.stride = stream->channels();
    // The reference: an input channel of its own, or else the stimulus as played.
    settings.transfer = r_.referenceChannel != 0 || r_.plays;
    settings.referenceAt = r_.referenceChannel != 0 ? 1 : stream->channels() - 1;
    LiveAnalyzer analyzer(settings);
    SignalVector block;
    std::vector<LiveFrame> frames;
    const char* weighting = settings.weighting == Weighting::A   ? "A"
                            : settings.weighting == Weighting::C ? "C"
                                                                 : "Z";
    const auto tick = [&] {
      block.clear();
      uint64_t lost = 0;
      const uint64_t at = stream->read(block, lost);
      frames.clear();
      analyzer.push(block.data(), block.size() / stream->channels(), at, frames);
      for (LiveFrame& f : frames)
        push(std::make_unique<LiveFrameValue>(std::move(f), r_.calibrated, weighting,
                                              settings.slow));
    };
    runUntilStopped(turn_, stream, r_.plays ? r_.output : r_.input, r_.input, cancel(), tick,
                    "live", std::max(r_.inputChannel, r_.referenceChannel));
  }

  LiveRequest r_;
  DeviceQueue turn_;
};

}  // namespace

// live(options, onReady) -> handle; options as lib/live.js checked them.
Napi::Value live(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const Napi::Object o = info[0].As<Napi::Object>();
  LiveRequest r;
  r.input = toUint32(o.Get("input"));
  r.inputChannel = toUint32(o.Get("inputChannel"));
  checkLimit("channel", r.inputChannel, "inputChannel");
  r.plays = o.Has("output");
  if (r.plays) {
    r.output = toUint32(o.Get("output"));
    for (double c : toSignalVector(o.Get("outputChannels"))) {
      checkLimit("channel", c, "outputChannels");
      r.outputChannels.push_back(static_cast<uint32_t>(c));
    }
    r.stimulus = toUtf8(o.Get("stimulus"));
    r.levelDb = toDouble(o.Get("level"));
    checkLimit("level", r.levelDb);
  }
  if (o.Has("referenceChannel")) {
    r.referenceChannel = toUint32(o.Get("referenceChannel"));
    checkLimit("channel", r.referenceChannel, "referenceChannel");
  }
  LiveSettings& s = r.settings;
  s.sampleRate = toDouble(o.Get("sampleRate"));
  checkLimit("sampleRate", s.sampleRate);
  s.bandsPerOctave = static_cast<int>(toDouble(o.Get("bands")));
  const std::string w = toUtf8(o.Get("weighting"));
  s.weighting = w == "A" ? Weighting::A : w == "C" ? Weighting::C : Weighting::Z;
  s.slow = toUtf8(o.Get("timeWeighting")) == "slow";
  s.framesPerSecond = toDouble(o.Get("framesPerSecond"));
  checkLimit("framesPerSecond", s.framesPerSecond);
  s.averages = static_cast<int>(toDouble(o.Get("averages")));
  s.averagingSec = toDouble(o.Get("averagingSec"));
  if (o.Has("splOffsetDb")) {
    r.calibrated = true;
    s.splOffsetDb = toDouble(o.Get("splOffsetDb"));
  }
  if (o.Has("calibrationFreqs")) {
    s.calibrationFreqs = toSignalVector(o.Get("calibrationFreqs"));
    s.calibrationDb = toSignalVector(o.Get("calibrationDb"));
  }
  auto job = std::make_shared<LiveJob>(env, std::move(r));
  return job->start(env, info[1].As<Napi::Function>());
}

}  // namespace quorvex::addon
