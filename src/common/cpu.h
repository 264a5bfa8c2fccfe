#pragma once

namespace quorvex {

// Whether the kernels may take their AVX2 paths on this CPU (asked once;
// false off x86). The paths give the same bits as SSE2: no FMA.
inline bool cpuHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
#else
  return false;
#endif
}

}  // namespace quorvex
