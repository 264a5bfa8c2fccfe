#include <napi.h>

#include <memory>

#include "addon/conventions.h"
#include "addon/promise_job.h"
#include "addon_measure/entries.h"
#include "audio/device_queue.h"
#include "audio/stream.h"

namespace quorvex::addon {
namespace {

// The listing on a thread of its own: against a slow audio service it takes
// up to a few seconds, which the JavaScript thread does not wait for.
class ListJob final : public PromiseJob {
 public:
  ListJob(Napi::Env env, Napi::Promise::Deferred deferred) : PromiseJob(env, deferred) {}

 private:
  void Compute() override {
    list_ = quorvex::listAudioDevices();
    if (!list_.timedOut) noteDeviceAliases(list_.devices);
  }

  Napi::Value Result(Napi::Env env) override {
    const auto& devices = list_.devices;
    Napi::Array out = Napi::Array::New(env, devices.size());
    for (uint32_t j = 0; j < devices.size(); ++j) {
      const AudioDevice& d = devices[j];
      Napi::Object item = Napi::Object::New(env);
      item.Set("id", Napi::Number::New(env, static_cast<double>(d.id)));
      item.Set("name", Napi::String::New(env, d.name));
      item.Set("nameRaw", Napi::Buffer<char>::Copy(env, d.name.data(), d.name.size()));
      item.Set("inputChannels", Napi::Number::New(env, static_cast<double>(d.inputChannels)));
      item.Set("outputChannels", Napi::Number::New(env, static_cast<double>(d.outputChannels)));
      item.Set("isDefaultOutput", Napi::Boolean::New(env, d.isDefaultOutput));
      item.Set("isDefaultInput", Napi::Boolean::New(env, d.isDefaultInput));
      Napi::Array rates = Napi::Array::New(env, d.sampleRates.size());
      for (uint32_t r = 0; r < d.sampleRates.size(); ++r)
        rates.Set(r, Napi::Number::New(env, static_cast<double>(d.sampleRates[r])));
      item.Set("sampleRates", rates);
      item.Set("preferredSampleRate", d.preferredSampleRate == 0
                                          ? env.Null()
                                          : Napi::Number::New(env, d.preferredSampleRate));
      out.Set(j, item);
    }
    Napi::Object result = Napi::Object::New(env);
    result.Set("devices", out);
    result.Set("timedOut", Napi::Boolean::New(env, list_.timedOut));
    return result;
  }

  DeviceList list_;
};

}  // namespace

// listAudioDevices() -> {promise, handle}: {devices, timedOut}.
Napi::Value listAudioDevices(const Napi::CallbackInfo& info) {
  return startControlledJob<ListJob>(info.Env(), std::make_shared<JobControl>());
}

}  // namespace quorvex::addon
