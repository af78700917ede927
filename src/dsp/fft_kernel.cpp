// Twiddle tables, the SSE2 instantiation of the passes and the choice of path.
#include "dsp/fft_kernel.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/elementary_functions.h"
#include "dsp/fft_kernel_impl.h"
#include "dsp/processor_features.h"

namespace quenra3::fft_kernel {

namespace {

struct Sse2Kernels {
  using Ops = Sse2;

  template <bool kInverse, bool kConjugateInput, bool kSplit>
  static void FirstPassGroups(const double* src, double* dst, size_t quarter, const double* table, size_t live) {
    FirstPassGroup<kInverse, kConjugateInput, false, kSplit>(src, dst, quarter, 0, table);
    ForGroupsByLiveInputs(1, quarter, live, 1, [&]<int kLive>(size_t p) {
      FirstPassGroup<kInverse, kConjugateInput, true, kSplit, kLive>(src, dst, quarter, p, table);
    });
  }
  static void SplitForwardPairs(double* z, size_t half, const double* split_twiddles) {
    SplitPairsOneByOne<false>(z, z, 1, half, split_twiddles);
  }
  static void SplitInversePairs(const double* s, double* z, size_t half, const double* split_twiddles) {
    SplitPairsOneByOne<true>(s, z, 1, half, split_twiddles);
  }
};

// cos and sin of 2 pi j / n for j = 0 .. n/8 (n a multiple of 4): the first octant, from which
// every unit root of n, and of n divided by a power of two, follows by exact symmetries. Plan
// creation evaluates each octant value once instead of once per table entry; the values are
// the very doubles the direct evaluation gives, because 2 pi / n differs from 2 pi / (n / f) by
// the exact power-of-two factor f, so the rounded angles are the same.
class UnitOctant {
 public:
  explicit UnitOctant(int64_t n) : n_(n), scale_(2.0 * std::numbers::pi / static_cast<double>(n)) {
    const size_t size = static_cast<size_t>(n / 8 + 1);
    cos_.resize(size);
    sin_.resize(size);
    // The angles in sin_, then their sines and cosines in one batch (exact at j = 0).
    for (size_t j = 0; j < size; ++j) sin_[j] = scale_ * static_cast<double>(j);
    quenra3::SinCos(sin_, sin_, cos_);
    cos_[0] = 1.0;
    sin_[0] = 0.0;
  }
  int64_t n() const { return n_; }
  // cos and sin of 2 pi j / n_ for j = 0 .. n_ / 8.
  double Cos(int64_t j) const { return cos_[static_cast<size_t>(j)]; }
  double Sin(int64_t j) const { return sin_[static_cast<size_t>(j)]; }

 private:
  int64_t n_;
  double scale_;
  std::vector<double> cos_;
  std::vector<double> sin_;
};

// cos and sin of 2 pi k / n, reduced to the first octant so that symmetric entries agree.
// octant, when given, holds the first octant of a multiple of n by a power of two.
void UnitRoot(int64_t k, int64_t n, double& c, double& s, const UnitOctant* octant = nullptr) {
  k %= n;
  if (n % 4 != 0) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    c = k == 0 ? 1.0 : Cos(angle);
    s = k == 0 ? 0.0 : Sin(angle);
    return;
  }
  const int64_t quarter = n / 4;
  const int64_t turns = k / quarter;
  const int64_t r = k % quarter;
  const double scale = 2.0 * std::numbers::pi / static_cast<double>(n);
  const int64_t stride = octant != nullptr ? octant->n() / n : 0;
  double x = 1.0;
  double y = 0.0;
  if (r != 0 && 8 * r <= n) {
    x = octant != nullptr ? octant->Cos(r * stride) : quenra3::Cos(scale * static_cast<double>(r));
    y = octant != nullptr ? octant->Sin(r * stride) : quenra3::Sin(scale * static_cast<double>(r));
  } else if (r != 0) {
    const int64_t m = quarter - r;
    x = octant != nullptr ? octant->Sin(m * stride) : quenra3::Sin(scale * static_cast<double>(m));
    y = octant != nullptr ? octant->Cos(m * stride) : quenra3::Cos(scale * static_cast<double>(m));
  }
  // Rotate by a quarter turn per turn: (x, y) -> (-y, x).
  for (int64_t t = 0; t < turns; ++t) {
    const double rotated = -y;
    y = x;
    x = rotated;
  }
  c = x;
  s = y;
}

void FillTwiddlesFrom(double* table, int32_t points, const UnitOctant* octant) {
  for (int32_t k = 0; k < points; ++k) {
    double c;
    double s;
    UnitRoot(k, points, c, s, octant);
    table[2 * k] = c;
    table[2 * k + 1] = -s;
  }
}

void FillSplitTwiddlesFrom(double* table, int32_t n, bool inverse, const UnitOctant* octant) {
  table[0] = 0.0;
  table[1] = 0.0;
  for (int32_t k = 1; k < n / 4; ++k) {
    double c;
    double s;
    UnitRoot(k, n, c, s, octant);
    // Forward: -i * exp(-2 pi i k / n) / 2. Inverse: i * exp(+2 pi i k / n).
    table[2 * k] = inverse ? -s : -0.5 * s;
    table[2 * k + 1] = inverse ? c : -0.5 * c;
  }
}

}  // namespace

bool KernelPathAvailable(KernelPath path) {
#ifdef QUENRA3_FFT_HAVE_AVX2_PATH
  return path == KernelPath::kSse2 || Avx2PathEnabled();
#else
  return path == KernelPath::kSse2;
#endif
}

KernelPath FastestKernelPath() {
  return KernelPathAvailable(KernelPath::kAvx2) ? KernelPath::kAvx2 : KernelPath::kSse2;
}

void FillTwiddles(double* table, int32_t points) { FillTwiddlesFrom(table, points, nullptr); }

size_t SplitTableOffset(int32_t points) {
  return 2 * static_cast<size_t>(points) + FirstPassTableSize(points) + LaterPassTablesSize(points);
}

size_t TwiddleTableSize(int32_t points, bool real) {
  const size_t split = real ? 2 * static_cast<size_t>(points >= 2 ? points / 2 : 1) : 0;
  return SplitTableOffset(points) + split;
}

void FillTables(double* table, int32_t points, bool real, bool inverse) {
  // One octant of the largest root count serves both the complex stage and the real split.
  const int64_t largest = real ? 2 * static_cast<int64_t>(points) : points;
  std::unique_ptr<UnitOctant> octant;
  if (largest % 4 == 0 && points % 4 == 0) octant = std::make_unique<UnitOctant>(largest);
  FillTwiddlesFrom(table, points, octant.get());
  FillFirstPassTable(table + 2 * static_cast<size_t>(points), table, points, inverse);
  FillLaterPassTables(table + 2 * static_cast<size_t>(points) + FirstPassTableSize(points), table, points, inverse);
  if (real) FillSplitTwiddlesFrom(table + SplitTableOffset(points), 2 * points, inverse, octant.get());
}

void FillSplitTwiddles(double* table, int32_t n, bool inverse) { FillSplitTwiddlesFrom(table, n, inverse, nullptr); }

void ForwardComplex([[maybe_unused]] KernelPath path, const double* input, double* output, double* scratch, int32_t n,
                    const double* twiddles, int32_t nonzero) {
#ifdef QUENRA3_FFT_HAVE_AVX2_PATH
  if (path == KernelPath::kAvx2) return ForwardComplexAvx2(input, output, scratch, n, twiddles, nonzero);
#endif
  ForwardComplexWith<Sse2Kernels>(input, output, scratch, n, twiddles, nonzero);
}

void ForwardReal([[maybe_unused]] KernelPath path, const double* input, double* output, double* scratch, int32_t n,
                 const double* twiddles, const double* split_twiddles, int32_t nonzero) {
#ifdef QUENRA3_FFT_HAVE_AVX2_PATH
  if (path == KernelPath::kAvx2) return ForwardRealAvx2(input, output, scratch, n, twiddles, split_twiddles, nonzero);
#endif
  ForwardRealWith<Sse2Kernels>(input, output, scratch, n, twiddles, split_twiddles, nonzero);
}

void InverseReal([[maybe_unused]] KernelPath path, const double* input, double* output, double* scratch, int32_t n,
                 const double* twiddles, const double* split_twiddles) {
#ifdef QUENRA3_FFT_HAVE_AVX2_PATH
  if (path == KernelPath::kAvx2) return InverseRealAvx2(input, output, scratch, n, twiddles, split_twiddles);
#endif
  InverseRealWith<Sse2Kernels>(input, output, scratch, n, twiddles, split_twiddles);
}

}  // namespace quenra3::fft_kernel
