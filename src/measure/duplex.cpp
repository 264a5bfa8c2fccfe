#include "measure/duplex.h"

#include <RtAudio.h>

namespace quorvex {

int duplexCallback(void*, void*, unsigned int, double, unsigned int, void*) { return 1; }

int32_t runDuplex(DuplexState&, uint32_t, uint32_t) { return -1; }

}  // namespace quorvex
