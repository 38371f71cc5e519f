// Real-input FFTs over FFTW: one shared plan per length, direction and precision.
#include "corvel/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace corvel::fft {
namespace {

// Maps each precision onto FFTW's matching API (fftwf_* for float, fftw_* for double), so the
// templates below name each operation once.
template <typename T>
struct Fftw;

template <>
struct Fftw<float> {
  using Complex = fftwf_complex;
  using Plan = fftwf_plan;
  static void* malloc(size_t bytes) { return fftwf_malloc(bytes); }
  static void free(void* p) { fftwf_free(p); }
  // FFTW_ESTIMATE builds the plan by heuristics, without running trial transforms on the arrays.
  static Plan plan_r2c(int n, float* in, Complex* out) {
    return fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  }
  static Plan plan_c2r(int n, Complex* in, float* out) {
    return fftwf_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE);
  }
  // The new-array execute calls run a cached plan on other buffers. Those buffers must have the
  // alignment the plan was made with, which is why all buffers come from FFTW's allocator.
  static void r2c(Plan p, float* in, Complex* out) { fftwf_execute_dft_r2c(p, in, out); }
  static void c2r(Plan p, Complex* in, float* out) { fftwf_execute_dft_c2r(p, in, out); }
};

template <>
struct Fftw<double> {
  using Complex = fftw_complex;
  using Plan = fftw_plan;
  static void* malloc(size_t bytes) { return fftw_malloc(bytes); }
  static void free(void* p) { fftw_free(p); }
  static Plan plan_r2c(int n, double* in, Complex* out) {
    return fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  }
  static Plan plan_c2r(int n, Complex* in, double* out) {
    return fftw_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE);
  }
  static void r2c(Plan p, double* in, Complex* out) { fftw_execute_dft_r2c(p, in, out); }
  static void c2r(Plan p, Complex* in, double* out) { fftw_execute_dft_c2r(p, in, out); }
};

// FFTW's planner is not thread-safe: every plan of the process is made under this lock. Plans are kept
// for the life of the process (the engines use a handful of lengths) and executed without the lock.
std::mutex g_planner;

template <typename T>
struct PlanCache {
  // Keyed by transform length; plans are never destroyed.
  std::map<size_t, typename Fftw<T>::Plan> forward;
  std::map<size_t, typename Fftw<T>::Plan> inverse;
};

template <typename T>
PlanCache<T>& plan_cache() {
  // One cache per precision, reached only through shared_plans while g_planner is held.
  static PlanCache<T> cache;
  return cache;
}

// Memory from FFTW's allocator (precision T, elements V), so that a shared plan's alignment assumptions
// hold for every buffer it runs on.
template <typename T, typename V>
struct FftwArray {
  V* data = nullptr;
  explicit FftwArray(size_t count)
      : data(static_cast<V*>(Fftw<T>::malloc(sizeof(V) * std::max<size_t>(count, 1)))) {}
  ~FftwArray() {
    if (data != nullptr) Fftw<T>::free(data);
  }
  FftwArray(const FftwArray&) = delete;
  FftwArray& operator=(const FftwArray&) = delete;
};

// Returns the forward and inverse plans for `size`, creating only whichever is missing. If
// creating the inverse fails, the new forward plan stays cached. For size 1024 the planning arrays
// hold 1024 reals and 513 complex bins.
template <typename T>
Result<std::pair<typename Fftw<T>::Plan, typename Fftw<T>::Plan>> shared_plans(size_t size) {
  using Lib = Fftw<T>;
  std::lock_guard guard(g_planner);
  PlanCache<T>& cache = plan_cache<T>();
  auto forward = cache.forward.find(size);
  auto inverse = cache.inverse.find(size);
  if (forward == cache.forward.end() || inverse == cache.inverse.end()) {
    // Planning with FFTW_ESTIMATE never touches the arrays' contents; they only fix the alignment.
    FftwArray<T, T> real(size);
    FftwArray<T, typename Lib::Complex> complex(size / 2 + 1);
    if (real.data == nullptr || complex.data == nullptr) {
      return fail(AppError::internal("fft buffers of " + std::to_string(size) + " samples"));
    }
    // create() has already bounded size to int's range, so this cast keeps the value.
    const int n = static_cast<int>(size);
    if (forward == cache.forward.end()) {
      typename Lib::Plan plan = Lib::plan_r2c(n, real.data, complex.data);
      if (plan == nullptr) return fail(AppError::internal("fft plan of " + std::to_string(size) + " failed"));
      forward = cache.forward.emplace(size, plan).first;
    }
    if (inverse == cache.inverse.end()) {
      typename Lib::Plan plan = Lib::plan_c2r(n, complex.data, real.data);
      if (plan == nullptr) return fail(AppError::internal("fft plan of " + std::to_string(size) + " failed"));
      inverse = cache.inverse.emplace(size, plan).first;
    }
  }
  return std::pair{forward->second, inverse->second};
}

}  // namespace

template <typename T>
struct BasicRealFft<T>::Buffers {
  // Each instance owns its own arrays, while the plans are shared; the cached plans are only ever
  // executed on these per-instance buffers.
  explicit Buffers(size_t size) : real(size), complex(size / 2 + 1) {}
  FftwArray<T, T> real;
  FftwArray<T, typename Fftw<T>::Complex> complex;
};

template <typename T>
Result<BasicRealFft<T>> BasicRealFft<T>::create(size_t size) {
  // FFTW takes the length as an int, so lengths beyond int's range are refused along with zero.
  if (size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return fail(AppError::internal("bad fft size " + std::to_string(size)));
  }
  // Plans come first, under the planner lock; the instance's buffers are allocated after it is
  // released.
  auto plans = shared_plans<T>(size);
  if (!plans) return fail(std::move(plans.error()));
  auto buffers = std::make_unique<Buffers>(size);
  if (buffers->real.data == nullptr || buffers->complex.data == nullptr) {
    return fail(AppError::internal("fft buffers of " + std::to_string(size) + " samples"));
  }
  return BasicRealFft(size, plans->first, plans->second, std::move(buffers));
}

template <typename T>
BasicRealFft<T>::BasicRealFft(size_t size, void* forward_plan, void* inverse_plan,
                              std::unique_ptr<Buffers> buffers)
    : size_(size), forward_plan_(forward_plan), inverse_plan_(inverse_plan), buffers_(std::move(buffers)) {}

template <typename T>
BasicRealFft<T>::BasicRealFft(BasicRealFft&&) noexcept = default;
template <typename T>
BasicRealFft<T>& BasicRealFft<T>::operator=(BasicRealFft&&) noexcept = default;
template <typename T>
BasicRealFft<T>::~BasicRealFft() = default;

// Input shorter than size_ is zero-padded and longer input is cut off. At most bins() values are
// written, and fewer if the spectrum span is shorter. Example: size 8 with 5 inputs gives 3 zeros
// of padding and 5 bins.
template <typename T>
void BasicRealFft<T>::forward(std::span<const T> input, std::span<std::complex<T>> spectrum) {
  using Lib = Fftw<T>;
  T* real = buffers_->real.data;
  const size_t used = std::min(input.size(), size_);
  std::copy_n(input.begin(), used, real);
  std::fill(real + used, real + size_, T{0});
  Lib::r2c(static_cast<typename Lib::Plan>(forward_plan_), real, buffers_->complex.data);
  // fftw_complex and std::complex<T> share the layout of two T values, so the bins are read in
  // place.
  const auto* out = reinterpret_cast<const std::complex<T>*>(buffers_->complex.data);
  std::copy_n(out, std::min(bins(), spectrum.size()), spectrum.begin());
}

template <typename T>
void BasicRealFft<T>::inverse(std::span<const std::complex<T>> spectrum, std::span<T> output) {
  using Lib = Fftw<T>;
  // The complex-to-real transform destroys its input: it runs on a scratch copy of the caller's spectrum.
  auto* scratch = reinterpret_cast<std::complex<T>*>(buffers_->complex.data);
  const size_t used = std::min(spectrum.size(), bins());
  std::copy_n(spectrum.begin(), used, scratch);
  std::fill(scratch + used, scratch + bins(), std::complex<T>{});
  // FFTW's transforms are unnormalized: inverse(forward(x)) gives x scaled by size_.
  Lib::c2r(static_cast<typename Lib::Plan>(inverse_plan_), buffers_->complex.data, buffers_->real.data);
  std::copy_n(buffers_->real.data, std::min(size_, output.size()), output.begin());
}

// Explicit instantiations: only float and double are built.
template class BasicRealFft<float>;
template class BasicRealFft<double>;

}  // namespace corvel::fft
