// Drives RtAudio through the duplex pass for scripts/sanitize-native.sh, so
// the sanitizers see the library's own code at work (device probing, the
// stream thread, closing), not only the unknown-device path of the unit tests.
//
//   sanitize-audio-driver list | pass SECONDS | killed SECONDS | unknown
// Prints one line. Exit status 0: devices were listed, the pass completed,
// the pass under a server killed meanwhile failed, or the unknown device was
// refused.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "startsweep/duplex.h"

using namespace quorvex;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "list";
  const std::vector<AudioDevice> devices = listAudioDevices().devices;
  if (mode == "list") {
    std::printf("%zu devices\n", devices.size());
    return devices.empty() ? 1 : 0;
  }
  uint32_t id = 4000000000u;
  for (const AudioDevice& d : devices) {
    if (d.isDefaultOutput) id = d.id;
  }
  DuplexState s;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 0.2;
  s.length = static_cast<uint32_t>(seconds * 48000.0);
  s.testSignal.assign(s.length, 0.0);
  for (uint32_t i = 0; i < s.length; ++i) s.testSignal[i] = 0.25 * ((i / 24) % 2 ? 1.0 : -1.0);
  s.mic.assign(s.length, 0.0);
  s.ref.assign(s.length, 0.0);
  s.captureRef = true;
  int32_t result = 0;
  try {
    runDuplex(s, id, mode == "unknown" ? 4000000001u : id, nullptr);
  } catch (const std::runtime_error&) {
    result = -1;
  }
  std::printf("%s: runDuplex %d, %u of %u samples\n", mode.c_str(), result, s.position, s.length);
  if (mode == "pass") return result == 0 && s.finished ? 0 : 1;
  return result == -1 ? 0 : 1;
}
