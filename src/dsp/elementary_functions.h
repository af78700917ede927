// The engine's own elementary functions: plain IEEE double arithmetic (no fused multiply-add,
// no lookups beyond the fixed digits of 2/pi for huge arguments), so that every platform and
// processor computes the same bits, and the analysis caches are byte-identical everywhere. The
// batch forms evaluate SSE2, AVX2 or AVX-512 lanes and give exactly the bits of the scalar
// forms.
//
// Accuracy (tested against long double or 3000-bit references over the stated ranges):
//   Sin, Cos, SinCos  every finite x          within 1 ulp (beyond |x| = 1638400 the argument
//                                             is reduced with 224 digits of 2/pi)
//   Exp               whole range             within 1 ulp (subnormal results: 1 ulp of 2^-1074)
//   Exp2, Exp10       whole range             within 1 ulp
//   Log               x > 0                   within 1 ulp
//   Log2, Log10       x > 0                   within 2 ulp; Log2 is exact for powers of two
// Special values: NaN in, NaN out; Sin and Cos of infinities are NaN; Log(0) = -inf,
// Log(x < 0) = NaN; Exp overflows to inf and underflows to 0.
#pragma once

#include <span>

namespace quenra3 {

double Sin(double x);
double Cos(double x);
void SinCos(double x, double& sine, double& cosine);
double Exp(double x);
// 2^y, exact for integer y.
double Exp2(double y);
double Exp10(double y);
double Log(double x);
double Log2(double x);
double Log10(double x);

// Elementwise over spans of the same length; out may be x itself.
void Sin(std::span<const double> x, std::span<double> out);
void Cos(std::span<const double> x, std::span<double> out);
void SinCos(std::span<const double> x, std::span<double> sine, std::span<double> cosine);
void Exp(std::span<const double> x, std::span<double> out);
void Exp10(std::span<const double> x, std::span<double> out);
void Log(std::span<const double> x, std::span<double> out);

}  // namespace quenra3
