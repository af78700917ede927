// Payne-Hanek reduction: x = m 2^e with an integer m < 2^53. Of the digits of 2/pi, those of
// weight 2^-i with e - i >= 2 give multiples of 4 in x * 2/pi and drop out; the 224 digits
// after them give the quadrant and a fraction accurate to 2^-138, plenty for the closest a
// double comes to a multiple of pi/2 (about 2^-62 in quadrant units). All integer arithmetic
// is on 32-bit words with 64-bit products, so 32-bit processors compute the same bits.
#include "dsp/elementary_reduction.h"

#include <cstdint>

#include "dsp/elementary_kernels_impl.h"
#include "dsp/elementary_two_over_pi.h"

namespace quenra3::elementary {
namespace {

constexpr int kWindowWords = 7;                     // 224 digits of 2/pi
constexpr int kProductWords = kWindowWords + 2;     // times a 53-bit mantissa
constexpr int kPointBit = 32 * kProductWords - 2;   // binary point after the alignment
// pi/2 as a double and the rounding remainder.
constexpr double kHalfPi = 0x1.921fb54442d18p+0;
constexpr double kHalfPiTail = 0x1.1a62633145c07p-54;

using Words = uint32_t[kProductWords];

uint64_t Word(const Words& u, int i) { return i >= 0 && i < kProductWords ? u[i] : 0; }

// Bits [low, low + 64) of u; bits outside u read as zero.
uint64_t BitsFrom(const Words& u, int low) {
  const int i = low >= 0 ? low / 32 : -((31 - low) / 32);
  const int shift = low - 32 * i;
  const uint64_t w = Word(u, i) | Word(u, i + 1) << 32;
  return shift == 0 ? w : (w >> shift) | (Word(u, i + 2) << (64 - shift));
}

// An integer below 2^53, converted exactly through its two 32-bit halves.
double ExactDouble(uint64_t v) {
  return static_cast<double>(static_cast<uint32_t>(v >> 32)) * 0x1p32 + static_cast<double>(static_cast<uint32_t>(v));
}

double PowerOfTwo(int k) { return __builtin_bit_cast(double, static_cast<uint64_t>(k + 1023) << 52); }

// product = m * window (window most significant word first), little-endian words.
void MultiplyWindow(uint64_t m, const uint32_t* window, Words& product) {
  for (uint32_t& w : product) w = 0;
  const uint64_t halves[2] = {m & 0xffffffffu, m >> 32};
  for (int h = 0; h < 2; ++h) {
    uint64_t carry = 0;
    for (int i = 0; i < kWindowWords; ++i) {
      const uint64_t t = halves[h] * window[kWindowWords - 1 - i] + product[i + h] + carry;
      product[i + h] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    product[kWindowWords + h] = static_cast<uint32_t>(carry);
  }
}

// u shifted left by `shift` bits (0 <= shift < 32 * kProductWords), the top bits dropped.
void ShiftLeft(Words& u, int shift) {
  const int words = shift / 32, bits = shift % 32;
  for (int i = kProductWords - 1; i >= 0; --i) {
    const uint64_t high = Word(u, i - words), low = Word(u, i - words - 1);
    u[i] = static_cast<uint32_t>(bits == 0 ? high : (high << bits) | (low >> (32 - bits)));
  }
}

// Two's complement of u.
void Negate(Words& u) {
  uint64_t carry = 1;
  for (uint32_t& w : u) {
    const uint64_t t = static_cast<uint64_t>(static_cast<uint32_t>(~w)) + carry;
    w = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
}

int HighestSetBit(const Words& u) {
  for (int i = kProductWords - 1; i >= 0; --i) {
    if (u[i] != 0) return 32 * i + 31 - __builtin_clz(u[i]);
  }
  return -1;
}

}  // namespace

HalfPiReduction ReduceByHalfPi(double x) {
  const uint64_t bits = __builtin_bit_cast(uint64_t, x);
  const uint64_t m = (bits & 0x000fffffffffffffull) | 0x0010000000000000ull;
  const int e = static_cast<int>((bits >> 52) & 0x7ff) - 1075;
  // x * 2/pi = product * 2^(s - 224), s = e - 32 first.
  const int first = e > 2 ? (e - 2) / 32 : 0;
  const int s = e - 32 * first;
  Words u;
  MultiplyWindow(m, kTwoOverPiBits + first, u);
  // Binary point at bit kPointBit: the top two bits are the quadrant, the rest the fraction.
  ShiftLeft(u, kPointBit - (32 * kWindowWords - s));
  uint32_t quadrant = u[kProductWords - 1] >> 30;
  u[kProductWords - 1] &= 0x3fffffffu;
  const bool round_up = (u[kProductWords - 1] >> 29) != 0;  // fraction >= 1/2
  if (round_up) {
    Negate(u);
    u[kProductWords - 1] &= 0x3fffffffu;
    quadrant += 1;
  }
  HalfPiReduction r{0.0, 0.0, 0};
  const int top = HighestSetBit(u);
  if (top >= 0) {
    const uint64_t mask = (uint64_t{1} << 53) - 1;
    const double high = ExactDouble(BitsFrom(u, top - 52) & mask) * PowerOfTwo(top - 52 - kPointBit);
    const double low = ExactDouble(BitsFrom(u, top - 105) & mask) * PowerOfTwo(top - 105 - kPointBit);
    // (high + low) pi/2, the leading product exact in two parts.
    double error;
    const double p = Kernels<ScalarOps>::TwoProduct(high, kHalfPi, error);
    const double rest = error + (high * kHalfPiTail + low * kHalfPi);
    r.y = p + rest;
    r.tail = (p - r.y) + rest;
  }
  if (round_up) r.y = -r.y, r.tail = -r.tail;
  if ((bits >> 63) != 0) r.y = -r.y, r.tail = -r.tail, quadrant = 0u - quadrant;
  r.quadrant = quadrant & 3u;
  return r;
}

}  // namespace quenra3::elementary

namespace quenra3::elementary {

void SinCosOfHugeArgument(double x, double& sine, double& cosine) {
  if (!(x - x == 0.0)) {  // infinities
    sine = cosine = x - x;
    return;
  }
  const HalfPiReduction r = ReduceByHalfPi(x);
  Kernels<ScalarOps>::SinCosReduced(r.y, r.tail, r.quadrant, sine, cosine);
}

}  // namespace quenra3::elementary
