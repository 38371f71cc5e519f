#include "corvel/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace corvel::fft {
namespace {

std::vector<double> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// The textbook sums, in long double, that the transforms must match.
std::vector<std::complex<long double>> naive_forward(const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<std::complex<long double>> out(n / 2 + 1);
  for (size_t k = 0; k < out.size(); ++k) {
    for (size_t j = 0; j < n; ++j) {
      const long double a =
          -2.0L * std::numbers::pi_v<long double> * static_cast<long double>((j * k) % n) / n;
      out[k] += static_cast<long double>(x[j]) * std::complex<long double>(std::cos(a), std::sin(a));
    }
  }
  return out;
}

std::vector<long double> naive_inverse(const std::vector<std::complex<double>>& half, size_t n) {
  std::vector<long double> out(n);
  for (size_t j = 0; j < n; ++j) {
    for (size_t k = 0; k < n; ++k) {
      // The upper half of the spectrum is the conjugate mirror of the lower half; bin 0 and the Nyquist
      // bin count with their real part only.
      std::complex<long double> y;
      if (k < half.size()) {
        y = std::complex<long double>(half[k].real(), half[k].imag());
        if (k == 0 || 2 * k == n) y = std::complex<long double>(y.real(), 0.0L);
      } else {
        y = std::conj(std::complex<long double>(half[n - k].real(), half[n - k].imag()));
      }
      const long double a =
          2.0L * std::numbers::pi_v<long double> * static_cast<long double>((j * k) % n) / n;
      out[j] += (y * std::complex<long double>(std::cos(a), std::sin(a))).real();
    }
  }
  return out;
}

template <typename T>
void check_both_directions(size_t n, double tolerance) {
  auto fft = BasicRealFft<T>::create(n);
  ASSERT_TRUE(fft.has_value()) << fft.error();
  ASSERT_EQ(fft->bins(), n / 2 + 1);

  const std::vector<double> x = noise(n, static_cast<uint32_t>(n));
  const std::vector<T> input(x.begin(), x.end());
  std::vector<std::complex<T>> spectrum(fft->bins());
  fft->forward(input, spectrum);
  const auto expected = naive_forward(x);
  for (size_t k = 0; k < spectrum.size(); ++k) {
    ASSERT_NEAR(spectrum[k].real(), static_cast<double>(expected[k].real()), tolerance) << n << " bin " << k;
    ASSERT_NEAR(spectrum[k].imag(), static_cast<double>(expected[k].imag()), tolerance) << n << " bin " << k;
  }

  // The inverse is unnormalised, ignores the imaginary parts it cannot represent and leaves its input
  // untouched (the complex-to-real transform would otherwise overwrite it).
  std::vector<double> re = noise(fft->bins(), 99), im = noise(fft->bins(), 98);
  std::vector<std::complex<double>> half(fft->bins());
  std::vector<std::complex<T>> y(fft->bins());
  for (size_t k = 0; k < half.size(); ++k) {
    half[k] = {re[k], im[k]};
    y[k] = {static_cast<T>(re[k]), static_cast<T>(im[k])};
  }
  const std::vector<std::complex<T>> y_before = y;
  std::vector<T> output(n);
  fft->inverse(y, output);
  EXPECT_EQ(y, y_before) << n;
  const auto expected_out = naive_inverse(half, n);
  for (size_t j = 0; j < n; ++j) {
    ASSERT_NEAR(output[j], static_cast<double>(expected_out[j]), tolerance) << n << " sample " << j;
  }
}

TEST(RealFft, SinglePrecisionMatchesTheUnscaledSums) {
  for (size_t n : {1, 2, 3, 8, 15, 960}) check_both_directions<float>(n, 2e-3);
}

TEST(RealFft, DoublePrecisionMatchesTheUnscaledSums) {
  for (size_t n : {1, 4, 7, 512}) check_both_directions<double>(n, 1e-9);
}

TEST(RealFft, ShortInputIsZeroPadded) {
  auto fft = RealFft::create(16);
  ASSERT_TRUE(fft.has_value());
  const std::vector<float> frame(10, 0.5f);
  std::vector<float> padded(16, 0.0f);
  std::fill_n(padded.begin(), 10, 0.5f);
  std::vector<std::complex<float>> a(9), b(9);
  fft->forward(padded, a);
  // Garbage left in the scratch buffer by the first transform must not leak into the padded one.
  fft->forward(frame, b);
  EXPECT_EQ(a, b);
}

TEST(RealFft, ZeroSizeIsRefused) {
  auto fft = RealFft::create(0);
  ASSERT_FALSE(fft.has_value());
  EXPECT_EQ(fft.error().code, ErrorCode::Internal);
}

// Plans for new lengths are made while other threads run transforms: the planner must be serialised and
// shared plans must give every thread its own correct result.
TEST(RealFftConcurrency, ThreadsPlanningAndRunningAtOnceGetCorrectSpectra) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      for (size_t n : {size_t{32} + t, size_t{480}, size_t{960} + 2 * t}) {
        auto fft = RealFft::create(n);
        if (!fft) {
          ++failures;
          continue;
        }
        std::vector<float> x(n, 0.0f);
        x[1] = 1.0f;  // a delayed impulse: X[k] = e^(-2 pi i k/n)
        std::vector<std::complex<float>> spectrum(fft->bins());
        for (int repeat = 0; repeat < 50; ++repeat) fft->forward(x, spectrum);
        for (size_t k = 0; k < spectrum.size(); ++k) {
          const double a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
          if (std::abs(spectrum[k] - std::complex<float>(std::cos(a), std::sin(a))) > 1e-4f) ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace corvel::fft
