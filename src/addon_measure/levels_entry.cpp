#include <napi.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "addon/conventions.h"
#include "addon/frame_stream.h"
#include "addon_measure/entries.h"
#include "analysis/levels.h"
#include "audio/device_queue.h"
#include "audio/live_stream.h"
#include "common/limits.h"

namespace quorvex::addon {
namespace {

// Frames kept for a consumer that is slow to take them: a second and more
// at the highest rate.
constexpr size_t kQueuedFrames = 64;

class LevelFrameValue final : public StreamFrame {
 public:
  explicit LevelFrameValue(LevelFrame frame) : frame_(std::move(frame)) {}

  Napi::Value toValue(Napi::Env env, uint64_t drops) const override {
    Napi::Object out = Napi::Object::New(env);
    out.Set("time", Napi::Number::New(env, frame_.time));
    Napi::Array channels = Napi::Array::New(env, frame_.channels.size());
    for (size_t c = 0; c < frame_.channels.size(); ++c) {
      const ChannelLevel& l = frame_.channels[c];
      Napi::Object o = Napi::Object::New(env);
      o.Set("peakDbFS", Napi::Number::New(env, l.peakDbFS));
      o.Set("rmsDbFS", Napi::Number::New(env, l.rmsDbFS));
      o.Set("clipped", Napi::Boolean::New(env, l.clipped));
      channels.Set(static_cast<uint32_t>(c), o);
    }
    out.Set("channels", channels);
    out.Set("drops", Napi::Number::New(env, static_cast<double>(drops)));
    return out;
  }

 private:
  LevelFrame frame_;
};

// The input level meter: a capture stream on the input device, its levels
// a few times a second.
class LevelJob final : public FrameStreamJob {
 public:
  LevelJob(Napi::Env env, uint32_t input, std::vector<uint32_t> channels, uint32_t sampleRate,
           double framesPerSecond)
      : FrameStreamJob(env, kQueuedFrames),
        input_(input),
        channels_(std::move(channels)),
        sampleRate_(sampleRate),
        framesPerSecond_(framesPerSecond),
        turn_(input, input) {}

 private:
  void Skipped() override { turn_.release(); }
  void Run() override {
    LiveStream::Setup setup;
    setup.sampleRate = sampleRate_;
    setup.inputChannels = channels_;
    auto stream = std::make_shared<LiveStream>(std::move(setup));
    LevelMeter meter(stream->channels(), sampleRate_, framesPerSecond_);
    SignalVector block;
    std::vector<LevelFrame> frames;
    const auto tick = [&] {
      block.clear();
      uint64_t lost = 0;
      const uint64_t at = stream->read(block, lost);
      // Audio the ring lost (a job thread held up for seconds) ends a period early.
      frames.clear();
      meter.push(block.data(), block.size() / stream->channels(), at, frames);
      for (LevelFrame& f : frames) push(std::make_unique<LevelFrameValue>(std::move(f)));
    };
    uint32_t highest = 0;
    for (uint32_t c : channels_) highest = std::max(highest, c);
    runUntilStopped(turn_, stream, input_, input_, cancel(), tick, "monitorLevels", highest);
  }

  uint32_t input_;
  std::vector<uint32_t> channels_;
  uint32_t sampleRate_;
  double framesPerSecond_;
  DeviceQueue turn_;
};

}  // namespace

// monitorLevels(options, onReady) -> handle; options {input, inputChannels
// (Float64Array), sampleRate, framesPerSecond} as lib/stream.js checked them.
Napi::Value monitorLevels(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const Napi::Object o = info[0].As<Napi::Object>();
  const uint32_t input = toUint32(o.Get("input"));
  std::vector<uint32_t> channels;
  for (double c : toSignalVector(o.Get("inputChannels"))) {
    checkLimit("channel", c, "inputChannel");
    channels.push_back(static_cast<uint32_t>(c));
  }
  if (channels.empty()) throw std::invalid_argument("inputChannel must name a channel");
  const double rate = toDouble(o.Get("sampleRate"));
  checkLimit("sampleRate", rate);
  const double fps = toDouble(o.Get("framesPerSecond"));
  checkLimit("framesPerSecond", fps);
  auto job =
      std::make_shared<LevelJob>(env, input, std::move(channels), static_cast<uint32_t>(rate), fps);
  return job->start(env, info[1].As<Napi::Function>());
}

Napi::Value pullFrame(const Napi::CallbackInfo& info) {
  auto job = std::dynamic_pointer_cast<FrameStreamJob>(controlOf(info[0]));
  if (!job) throw Napi::TypeError::New(info.Env(), "not a stream handle");
  return job->pull(info.Env());
}

}  // namespace quorvex::addon
