// Reduction of huge sine and cosine arguments by pi/2 (Payne and Hanek's method): the product
// of the argument with just the window of the binary digits of 2/pi that can reach the
// quadrant and the fraction, in exact integer arithmetic.
#pragma once

#include <cstdint>

namespace quenra3::elementary {

// x = (k + f) pi/2 with |f| <= 1/2; y + tail = f pi/2 to within 2^-100 relative, quadrant
// holds k mod 4. For finite |x| >= 2^-8.
struct HalfPiReduction {
  double y;
  double tail;
  uint32_t quadrant;
};
HalfPiReduction ReduceByHalfPi(double x);

}  // namespace quenra3::elementary
