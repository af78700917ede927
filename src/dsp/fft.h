// The engine's FFT.
//
// Contract:
// - Sizes are powers of two, n >= 2. Plans are built once for a size and a fixed pair of
//   caller-owned buffers, then executed any number of times; a plan never owns or frees the
//   caller's buffers, and execution never modifies the input buffer.
// - Neither transform is scaled. Forward real then inverse real returns n times the input.
// - Forward real: X[k] = sum_j x[j] exp(-2 pi i j k / n) for k = 0 .. n/2; the imaginary parts
//   of bins 0 and n/2 are exactly 0.0. Bins above n/2 of the output buffer are never written,
//   so the output needs room for n/2 + 1 values.
// - Inverse real: y[j] = sum over the Hermitian extension H of the half spectrum S of
//   H[k] exp(+2 pi i j k / n); the imaginary parts of S[0] and S[n/2] are ignored.
// - Complex: Y[k] = conj(sum_j x[j] exp(+2 pi i j k / n)) = sum_j conj(x[j]) exp(-2 pi i j k / n).
// - A plan may also be given one buffer as both input and output; the transform then
//   replaces the input (the only case in which the input changes).
// - Plans are reentrant but not thread safe: each plan has one scratch area.
// - ExecuteFftPlan allocates nothing. The kernels use SSE2, or AVX2 where the processor has
//   it; both give bit-identical results.
#pragma once

#include <cstdint>

namespace quenra3 {

struct ComplexValue {
  double re;
  double im;
};

enum FftDirection : int32_t { ForwardDirection = 1, InverseDirection = 2 };

struct FftPlan {
  int32_t size = 0;
  int32_t direction = ForwardDirection;
  ComplexValue* complex_input = nullptr;   // complex and inverse real plans
  double* real_input = nullptr;            // forward real plans
  ComplexValue* complex_output = nullptr;  // complex and forward real plans
  double* real_output = nullptr;           // inverse real plans
  double* scratch = nullptr;               // owned
  int32_t* bit_reversal_table = nullptr;   // owned
  double* twiddle_table = nullptr;         // owned
};

FftPlan CreateComplexFftPlan(int32_t n, ComplexValue* input, ComplexValue* output);
FftPlan CreateRealToComplexFftPlan(int32_t n, double* input, ComplexValue* output);
FftPlan CreateComplexToRealFftPlan(int32_t n, ComplexValue* input, double* output);
void ExecuteFftPlan(const FftPlan& plan);
// ExecuteFftPlan for an input of which only the first nonzero_length values (real samples of a
// forward real plan, complex values of a complex plan) may be nonzero and the rest are +0.0
// (both parts): the first pass skips reading the zeros. The result has the bits of
// ExecuteFftPlan. Inverse plans run the whole transform.
void ExecuteFftPlanWithZeroTail(const FftPlan& plan, int32_t nonzero_length);
// Frees the plan's own tables and scratch; the caller's buffers are untouched. Safe on a
// default-constructed or already destroyed plan.
void DestroyFftPlan(FftPlan& plan);

// A forward real plan bound to its own buffers: write waveform, execute plan, read spectrum
// (bins 0 .. n/2; the buffer has n entries).
struct RealFftWorkspace {
  int32_t size = 0;
  double* waveform = nullptr;
  ComplexValue* spectrum = nullptr;
  FftPlan plan;
};

// An inverse real plan bound to its own buffers: write spectrum bins 0 .. n/2, execute plan,
// read waveform.
struct InverseRealFftWorkspace {
  int32_t size = 0;
  double* waveform = nullptr;
  ComplexValue* spectrum = nullptr;
  FftPlan plan;
};

RealFftWorkspace CreateRealFftWorkspace(int32_t n);
void DestroyRealFftWorkspace(RealFftWorkspace& workspace);
InverseRealFftWorkspace CreateInverseRealFftWorkspace(int32_t n);
void DestroyInverseRealFftWorkspace(InverseRealFftWorkspace& workspace);

// RAII owners for code that keeps a workspace for one scope.
class ScopedRealFftWorkspace {
 public:
  explicit ScopedRealFftWorkspace(int32_t n) : workspace_(CreateRealFftWorkspace(n)) {}
  ~ScopedRealFftWorkspace() { DestroyRealFftWorkspace(workspace_); }
  ScopedRealFftWorkspace(const ScopedRealFftWorkspace&) = delete;
  ScopedRealFftWorkspace& operator=(const ScopedRealFftWorkspace&) = delete;
  RealFftWorkspace& operator*() { return workspace_; }
  RealFftWorkspace* operator->() { return &workspace_; }
  // Runs the forward transform of waveform into spectrum.
  void Execute() const { ExecuteFftPlan(workspace_.plan); }
  // The same, for a waveform that is +0.0 from nonzero_length on.
  void ExecuteWithZeroTail(int32_t nonzero_length) const {
    ExecuteFftPlanWithZeroTail(workspace_.plan, nonzero_length);
  }

 private:
  RealFftWorkspace workspace_;
};

class ScopedInverseRealFftWorkspace {
 public:
  explicit ScopedInverseRealFftWorkspace(int32_t n) : workspace_(CreateInverseRealFftWorkspace(n)) {}
  ~ScopedInverseRealFftWorkspace() { DestroyInverseRealFftWorkspace(workspace_); }
  ScopedInverseRealFftWorkspace(const ScopedInverseRealFftWorkspace&) = delete;
  ScopedInverseRealFftWorkspace& operator=(const ScopedInverseRealFftWorkspace&) = delete;
  InverseRealFftWorkspace& operator*() { return workspace_; }
  InverseRealFftWorkspace* operator->() { return &workspace_; }
  // Runs the inverse transform of spectrum into waveform.
  void Execute() const { ExecuteFftPlan(workspace_.plan); }

 private:
  InverseRealFftWorkspace workspace_;
};

class ScopedFftPlan {
 public:
  explicit ScopedFftPlan(const FftPlan& plan) : plan_(plan) {}
  ~ScopedFftPlan() { DestroyFftPlan(plan_); }
  ScopedFftPlan(const ScopedFftPlan&) = delete;
  ScopedFftPlan& operator=(const ScopedFftPlan&) = delete;
  const FftPlan& get() const { return plan_; }
  void Execute() const { ExecuteFftPlan(plan_); }

 private:
  FftPlan plan_;
};

}  // namespace quenra3
