// FFT benchmarks: the out-parameter FFT::fft, the returning form, the raw Ne10 call on the same
// std::vector buffers as the out-parameter form, and FFTW's single-precision complex transform
// with an FFTW_MEASURE plan, the reference every FFT is measured against (built only when FFTW is
// found). The wrapper's own cost is the gap between the first and the third, which should stay
// within a few percent: the out-parameter form hands Ne10 the caller's vectors. The lengths 20,
// 24, 36, 40, 48 and 60 are the ones the library computes itself, since Ne10's NEON transform is
// wrong for them; there the raw row is Ne10's (on ARM64 wrong) transform, for scale, and the
// wrapper's rows are measured against the 64-point transform of the same run. Every row checks
// the spectrum it computed: the input holds a tone that stands far above the noise, and the
// spectrum's peak must lie at the tone's bin, or the run fails.
#include <NE10.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "fft.h"
#include "random_signal.h"

#ifdef BLOCKSUPPORT_HAVE_FFTW3F
#include <fftw3.h>
#endif

namespace {

// Powers of two, the lengths the library computes itself, and other table lengths with factors 3
// and 5.
void fft_lengths(benchmark::internal::Benchmark* benchmark) {
  for (int n : {64, 256, 1024, 4096, 16384, 65536, 20, 24, 36, 40, 48, 60, 480, 1000, 3840}) {
    benchmark->Arg(n);
  }
}

// The bin of the input's tone: a quarter of the length.
std::size_t tone_bin(std::size_t n) { return n / 4; }

// The benchmarks' input: the random signal plus a tone of amplitude 4 at `tone_bin(n)`, whose
// spectral line (4 n) stands far above the noise's (about the square root of n).
std::vector<std::complex<float>> tone_signal(std::size_t n) {
  std::vector<std::complex<float>> x = random_signal(n);
  const double step =
      2.0 * 3.14159265358979323846 * static_cast<double>(tone_bin(n)) / static_cast<double>(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double phase = step * static_cast<double>(k);
    x[k] += std::complex<float>(static_cast<float>(4.0 * std::cos(phase)),
                                static_cast<float>(4.0 * std::sin(phase)));
  }
  return x;
}

// Fails the run unless the largest of the n magnitudes `norm_at(k)` is at the tone's bin.
template <typename NormAt>
void check_peak_of(benchmark::State& state, std::size_t n, NormAt norm_at) {
  std::size_t peak = 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (norm_at(k) > norm_at(peak)) peak = k;
  }
  if (peak != tone_bin(n)) state.SkipWithError("the spectrum's peak is not at the tone's bin");
}
void check_peak(benchmark::State& state, const std::vector<std::complex<float>>& spectrum) {
  check_peak_of(state, spectrum.size(), [&](std::size_t k) { return std::norm(spectrum[k]); });
}

void set_counters(benchmark::State& state, std::size_t n) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_FftOutParameter(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  FFT fft(n);
  const std::vector<std::complex<float>> in = tone_signal(n);
  std::vector<std::complex<float>> out(n);
  for (auto _ : state) {
    fft.fft(in, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  check_peak(state, out);
  set_counters(state, n);
}
BENCHMARK(BM_FftOutParameter)->Apply(fft_lengths);

void BM_FftReturning(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  FFT fft(n);
  const std::vector<std::complex<float>> in = tone_signal(n);
  std::vector<std::complex<float>> last;
  for (auto _ : state) {
    std::vector<std::complex<float>> out = fft.fft(in);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    last.swap(out);
  }
  check_peak(state, last);
  set_counters(state, n);
}
BENCHMARK(BM_FftReturning)->Apply(fft_lengths);

void BM_Ne10Raw(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  ne10_init();
  ne10_fft_cfg_float32_t cfg = ne10_fft_alloc_c2c_float32_neon(static_cast<ne10_int32_t>(n));
  if (cfg == nullptr) {
    state.SkipWithError("Ne10 cannot plan this length");
    return;
  }
  std::vector<std::complex<float>> in = tone_signal(n);
  std::vector<std::complex<float>> out(n);
  auto* ne10_in = reinterpret_cast<ne10_fft_cpx_float32_t*>(in.data());
  auto* ne10_out = reinterpret_cast<ne10_fft_cpx_float32_t*>(out.data());
  for (auto _ : state) {
    ne10_fft_c2c_1d_float32_neon(ne10_out, ne10_in, cfg, 0);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  ne10_fft_destroy_c2c_float32(cfg);
#if defined(__aarch64__)
  // On ARM64 the real Ne10's transform is wrong for the lengths the library computes itself: the
  // row is there for scale, and its spectrum is not checked.
  const bool ne10_wrong = n == 20 || n == 24 || n == 36 || n == 40 || n == 48 || n == 60;
#else
  const bool ne10_wrong = false;
#endif
  if (!ne10_wrong) check_peak(state, out);
  set_counters(state, n);
}
BENCHMARK(BM_Ne10Raw)->Apply(fft_lengths);

#ifdef BLOCKSUPPORT_HAVE_FFTW3F
void BM_FftwMeasure(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto* in = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
  auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
  // Planning with FFTW_MEASURE overwrites both arrays, so the input is filled afterwards.
  fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), in, out, FFTW_FORWARD, FFTW_MEASURE);
  const std::vector<std::complex<float>> signal = tone_signal(n);
  for (std::size_t k = 0; k < n; ++k) {
    in[k][0] = signal[k].real();
    in[k][1] = signal[k].imag();
  }
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  check_peak_of(state, n, [out](std::size_t k) {
    return std::norm(std::complex<float>(out[k][0], out[k][1]));
  });
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
  set_counters(state, n);
}
BENCHMARK(BM_FftwMeasure)->Apply(fft_lengths);
#endif

}  // namespace

BENCHMARK_MAIN();
