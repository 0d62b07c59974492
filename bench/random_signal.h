// The FFT benchmarks' input: n complex samples, uniform in [-1, 1), the same on every run and
// architecture.
#ifndef BLOCKSUPPORT_BENCH_RANDOM_SIGNAL_H
#define BLOCKSUPPORT_BENCH_RANDOM_SIGNAL_H

#include <complex>
#include <cstddef>
#include <random>
#include <vector>

inline std::vector<std::complex<float>> random_signal(std::size_t n) {
  std::mt19937 generator(42);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<std::complex<float>> x(n);
  for (auto& value : x) {
    value = {uniform(generator), uniform(generator)};
  }
  return x;
}

#endif  // BLOCKSUPPORT_BENCH_RANDOM_SIGNAL_H
