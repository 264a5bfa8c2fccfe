#pragma once

#include <complex>
#include <vector>

namespace quorvex {

// Every signal, recording, filter, axis and level map: contiguous 64-bit
// floats. Counts and positions into it are 32-bit unsigned where the
// interface says so.
using SignalVector = std::vector<double>;

// The buffer the FFT works on in place: real part first, 16 bytes per
// element, nothing between elements (std::complex guarantees this layout).
using ComplexVector = std::vector<std::complex<double>>;

}  // namespace quorvex
