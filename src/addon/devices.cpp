/*
 * Lists the audio devices as an array of plain JavaScript objects. A timeout of the audio service
 * is written to stderr and not thrown, so the caller still gets an array.
 */
#include <cstring>
#include <iostream>

#include "addon/entries.h"
#include "audio/device_queue.h"
#include "audio/stream.h"

namespace quorvex::addon {

Napi::Value getAudioDevices(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const DeviceList found = listAudioDevices();
  if (found.timedOut) {
    std::cerr << "getAudioDevices: der Audio-Dienst antwortet nicht; keine Geraete gelistet\n";
  }
  const std::vector<AudioDevice>& devices = found.devices;
  // A list cut short by a timeout does not describe the real devices, so it is not passed on as
  // aliases.
  if (!found.timedOut) noteDeviceAliases(devices);

  Napi::Array list = Napi::Array::New(env, devices.size());
  for (uint32_t j = 0; j < devices.size(); ++j) {
    const AudioDevice& d = devices[j];
    Napi::Object item = Napi::Object::New(env);
    item.Set("id", Napi::Number::New(env, static_cast<double>(d.id)));
    // The name goes out as raw bytes, with no decoding here. Copy gives the Buffer its own memory,
    // since found is destroyed on return.
    item.Set("nameRaw", Napi::Buffer<char>::Copy(env, d.name.data(), d.name.size()));
    item.Set("inputChannels", Napi::Number::New(env, static_cast<double>(d.inputChannels)));
    item.Set("outputChannels", Napi::Number::New(env, static_cast<double>(d.outputChannels)));
    item.Set("isDefaultOutput", Napi::Boolean::New(env, d.isDefaultOutput));
    item.Set("isDefaultInput", Napi::Boolean::New(env, d.isDefaultInput));
    list.Set(j, item);
  }
  return list;
}

}  // namespace quorvex::addon
