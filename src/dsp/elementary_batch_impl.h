// The batch loops of the elementary functions over one lane type: whole registers only; the
// caller finishes the last values with a narrower type. Internal linkage, like the kernels.
#pragma once

#include <cstddef>

#include "dsp/elementary_kernels_impl.h"

namespace quenra3::elementary {

// The functions that have batch forms.
enum class Function { kSin, kCos, kExp, kExp10, kLog };

namespace {

template <class Ops>
typename Ops::D Evaluate(Function f, typename Ops::D x) {
  using K = Kernels<Ops>;
  typename Ops::D s, c;
  switch (f) {
    case Function::kSin:
      K::SinCos(x, s, c);
      return s;
    case Function::kCos:
      K::SinCos(x, s, c);
      return c;
    case Function::kExp:
      return K::Exp(x);
    case Function::kExp10:
      return K::Exp10(x);
    case Function::kLog:
      return K::Log(x);
  }
  return x;
}

// Maps the first whole registers of x[0 .. n) into out; returns how many values it wrote.
template <class Ops, Function kFunction>
size_t MapRegisters(const double* x, double* out, size_t n) {
  size_t i = 0;
  for (; i + Ops::kWidth <= n; i += Ops::kWidth) Ops::Store(out + i, Evaluate<Ops>(kFunction, Ops::Load(x + i)));
  return i;
}

template <class Ops>
size_t Map(Function f, const double* x, double* out, size_t n) {
  switch (f) {
    case Function::kSin:
      return MapRegisters<Ops, Function::kSin>(x, out, n);
    case Function::kCos:
      return MapRegisters<Ops, Function::kCos>(x, out, n);
    case Function::kExp:
      return MapRegisters<Ops, Function::kExp>(x, out, n);
    case Function::kExp10:
      return MapRegisters<Ops, Function::kExp10>(x, out, n);
    case Function::kLog:
      return MapRegisters<Ops, Function::kLog>(x, out, n);
  }
  return 0;
}

template <class Ops>
size_t MapSinCos(const double* x, double* sine, double* cosine, size_t n) {
  size_t i = 0;
  for (; i + Ops::kWidth <= n; i += Ops::kWidth) {
    typename Ops::D s, c;
    Kernels<Ops>::SinCos(Ops::Load(x + i), s, c);
    Ops::Store(sine + i, s);
    Ops::Store(cosine + i, c);
  }
  return i;
}

}  // namespace

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUENRA3_ELEMENTARY_HAVE_AVX2 1
// The AVX2 batch loops (elementary_functions_avx.cpp); same contract as Map and MapSinCos.
size_t MapAvx2(Function f, const double* x, double* out, size_t n);
size_t MapSinCosAvx2(const double* x, double* sine, double* cosine, size_t n);
// The AVX-512 batch loops (elementary_functions_avx512.cpp); same contract. The batch forms
// take them first, where Avx512PathEnabled, and finish with the narrower ones.
size_t MapAvx512(Function f, const double* x, double* out, size_t n);
size_t MapSinCosAvx512(const double* x, double* sine, double* cosine, size_t n);
#endif

}  // namespace quenra3::elementary
