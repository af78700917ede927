// Radix-4 Stockham FFT on interleaved doubles (for odd powers of two, one radix-8 last pass
// up to 512 points, beyond that a last pass of one radix-4 and one radix-2 stage): one complex
// value per SSE2 register, or two per AVX register on processors that have AVX2 (see
// fft_kernel.h).
//
// The complex kernel is an out-of-place autosort decimation-in-frequency transform: every pass
// reads one buffer and writes the other, so no bit-reversal pass is needed and the caller's
// input is only ever read. The passes alternate between the plan's scratch and the caller's
// output buffer; the first destination is chosen so that the last pass lands in the output.
// Real transforms of n points run a complex transform of n/2 points on the samples read as
// interleaved pairs, followed (forward) or preceded (inverse) by a split step.
//
// twiddle_table holds the complex stage's roots of unity, copies of them laid out for the
// first pass and for each later pass (split into the parts the butterflies multiply by), and
// for real plans the split-step factors (fft_kernel.h).
// bit_reversal_table records the number of complex-stage points and of split-step entries;
// the autosort kernel needs no permutation.
#include "dsp/fft.h"

#include <cstddef>
#include <memory>
#include <new>

#include "dsp/fft_kernel.h"

namespace quenra3 {

namespace {

// Number of complex points of the complex stage of a plan.
int32_t ComplexStagePoints(const FftPlan& plan) {
  return plan.complex_input != nullptr && plan.direction == ForwardDirection ? plan.size : plan.size / 2;
}

// The buffers this file allocates (plan scratch and tables, workspace buffers) start on a
// cache line, so that no vector load or store of them straddles two lines. Their element
// types are trivial: value-initialised (zero) on creation, nothing to destroy.
constexpr std::align_val_t kLineAlignment{64};

template <class T>
T* NewLineAligned(size_t count) {
  T* p = static_cast<T*>(::operator new[](count * sizeof(T), kLineAlignment));
  std::uninitialized_value_construct_n(p, count);
  return p;
}

template <class T>
void DeleteLineAligned(T* p) {
  if (p != nullptr) ::operator delete[](p, kLineAlignment);
}

FftPlan MakePlan(int32_t n, int32_t direction, bool real) {
  FftPlan plan;
  plan.size = n;
  plan.direction = direction;
  const int32_t points = real ? n / 2 : n;
  const int32_t split_entries = real ? n / 4 : 0;
  plan.scratch = NewLineAligned<double>(real ? static_cast<size_t>(n) : 2 * static_cast<size_t>(n));
  plan.bit_reversal_table = new int32_t[2];
  plan.bit_reversal_table[0] = points;
  plan.bit_reversal_table[1] = real ? split_entries : 1;
  plan.twiddle_table = NewLineAligned<double>(fft_kernel::TwiddleTableSize(points, real));
  fft_kernel::FillTables(plan.twiddle_table, points, real, direction == InverseDirection);
  return plan;
}

}  // namespace

FftPlan CreateComplexFftPlan(int32_t n, ComplexValue* input, ComplexValue* output) {
  FftPlan plan = MakePlan(n, ForwardDirection, false);
  plan.complex_input = input;
  plan.complex_output = output;
  return plan;
}

FftPlan CreateRealToComplexFftPlan(int32_t n, double* input, ComplexValue* output) {
  FftPlan plan = MakePlan(n, ForwardDirection, true);
  plan.real_input = input;
  plan.complex_output = output;
  return plan;
}

FftPlan CreateComplexToRealFftPlan(int32_t n, ComplexValue* input, double* output) {
  FftPlan plan = MakePlan(n, InverseDirection, true);
  plan.complex_input = input;
  plan.real_output = output;
  return plan;
}

void ExecuteFftPlan(const FftPlan& plan) { ExecuteFftPlanWithZeroTail(plan, fft_kernel::kAllNonzero); }

void ExecuteFftPlanWithZeroTail(const FftPlan& plan, int32_t nonzero_length) {
  const fft_kernel::KernelPath path = fft_kernel::FastestKernelPath();
  const int32_t nonzero = nonzero_length < 0 ? 0 : nonzero_length;
  const int32_t points = ComplexStagePoints(plan);
  const double* twiddles = plan.twiddle_table;
  const double* split_twiddles = twiddles + fft_kernel::SplitTableOffset(points);
  if (plan.direction == InverseDirection) {
    fft_kernel::InverseReal(path, reinterpret_cast<const double*>(plan.complex_input), plan.real_output, plan.scratch,
                            plan.size, twiddles, split_twiddles);
  } else if (plan.complex_input == nullptr) {
    fft_kernel::ForwardReal(path, plan.real_input, reinterpret_cast<double*>(plan.complex_output), plan.scratch,
                            plan.size, twiddles, split_twiddles, nonzero);
  } else {
    fft_kernel::ForwardComplex(path, reinterpret_cast<const double*>(plan.complex_input),
                               reinterpret_cast<double*>(plan.complex_output), plan.scratch, plan.size, twiddles,
                               nonzero);
  }
}

void DestroyFftPlan(FftPlan& plan) {
  DeleteLineAligned(plan.scratch);
  DeleteLineAligned(plan.twiddle_table);
  delete[] plan.bit_reversal_table;
  plan.scratch = nullptr;
  plan.twiddle_table = nullptr;
  plan.bit_reversal_table = nullptr;
}

RealFftWorkspace CreateRealFftWorkspace(int32_t n) {
  RealFftWorkspace w;
  w.size = n;
  w.waveform = NewLineAligned<double>(static_cast<size_t>(n));
  w.spectrum = NewLineAligned<ComplexValue>(static_cast<size_t>(n));
  w.plan = CreateRealToComplexFftPlan(n, w.waveform, w.spectrum);
  return w;
}

void DestroyRealFftWorkspace(RealFftWorkspace& w) {
  DestroyFftPlan(w.plan);
  DeleteLineAligned(w.waveform);
  DeleteLineAligned(w.spectrum);
  w.waveform = nullptr;
  w.spectrum = nullptr;
}

InverseRealFftWorkspace CreateInverseRealFftWorkspace(int32_t n) {
  InverseRealFftWorkspace w;
  w.size = n;
  w.waveform = NewLineAligned<double>(static_cast<size_t>(n));
  w.spectrum = NewLineAligned<ComplexValue>(static_cast<size_t>(n));
  w.plan = CreateComplexToRealFftPlan(n, w.spectrum, w.waveform);
  return w;
}

void DestroyInverseRealFftWorkspace(InverseRealFftWorkspace& w) {
  DestroyFftPlan(w.plan);
  DeleteLineAligned(w.waveform);
  DeleteLineAligned(w.spectrum);
  w.waveform = nullptr;
  w.spectrum = nullptr;
}

}  // namespace quenra3
