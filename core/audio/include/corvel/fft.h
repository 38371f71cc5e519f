// Real-input FFTs of the audio engines, over FFTW. Plans are made once per length and precision under
// one process-wide lock (FFTW's planner is not thread-safe) and shared by every transform of that
// length; executing a plan is thread-safe, so each RealFft object only owns its scratch buffers.
//
// Neither direction scales: forward gives X[k] = sum_j x[j] e^(-2 pi i jk/n) for k = 0 .. n/2, inverse
// gives y[j] = sum_k Y[k] e^(2 pi i jk/n) over the full spectrum extended by conjugate symmetry (the
// imaginary parts of bin 0 and, for even n, of bin n/2 are ignored). A round trip multiplies by n.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

#include "corvel/errors.h"

namespace corvel::fft {

template <typename T>
class BasicRealFft {
 public:
  // A transform of `size` samples (at least 1). The error is an internal error naming the failure.
  static Result<BasicRealFft> create(size_t size);

  BasicRealFft(BasicRealFft&&) noexcept;
  BasicRealFft& operator=(BasicRealFft&&) noexcept;
  ~BasicRealFft();

  size_t size() const { return size_; }
  // Spectrum values of one transform: size() / 2 + 1.
  size_t bins() const { return size_ / 2 + 1; }

  // `input` holds at most size() samples; missing ones count as zeros (a short frame is zero-padded).
  // Writes the first min(bins(), spectrum.size()) spectrum values.
  void forward(std::span<const T> input, std::span<std::complex<T>> spectrum);
  // `spectrum` holds at most bins() values, missing ones count as zeros; it is left unchanged.
  // Writes the first min(size(), output.size()) samples.
  void inverse(std::span<const std::complex<T>> spectrum, std::span<T> output);

 private:
  struct Buffers;
  BasicRealFft(size_t size, void* forward_plan, void* inverse_plan, std::unique_ptr<Buffers> buffers);

  size_t size_ = 0;
  void* forward_plan_ = nullptr;  // shared plans, owned by the process-wide plan cache
  void* inverse_plan_ = nullptr;
  std::unique_ptr<Buffers> buffers_;
};

// Single precision, the engines' usual transform.
using RealFft = BasicRealFft<float>;
// Double precision, for features computed in 64-bit floats.
using RealFft64 = BasicRealFft<double>;

extern template class BasicRealFft<float>;
extern template class BasicRealFft<double>;

}  // namespace corvel::fft
