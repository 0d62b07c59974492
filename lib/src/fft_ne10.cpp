// FFT over Ne10's NEON complex FFT, and the table of lengths it plans for.
//
// Only the table's lengths are planned: Ne10 also plans some other lengths, and gets them wrong or
// crashes. Of the table's lengths, Ne10's NEON transform is wrong for 20, 24, 36, 40, 48 and 60;
// those are computed here by the definition of the DFT in double precision, so every
// architecture gives the same bits.
//
// std::complex<float> is laid out as two floats, as ne10_fft_cpx_float32_t is, so Ne10 reads the
// input vector and writes the output vector directly. Ne10's transform is out of place, so real
// input and an input that is also the output go through one copy of the samples, made before out
// is written: a failure leaves out as it was.
#include <NE10.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "fft.h"

namespace {

using Complex = std::complex<float>;

static_assert(sizeof(Complex) == sizeof(ne10_fft_cpx_float32_t) &&
                  alignof(Complex) == alignof(ne10_fft_cpx_float32_t),
              "std::complex<float> and ne10_fft_cpx_float32_t are both a pair of floats");

}  // namespace

struct FFT::Impl {
  // Null for the lengths computed here, and until Ne10 has planned the others.
  ne10_fft_cfg_float32_t cfg = nullptr;
  // For the lengths computed here: e^(-2 pi i m / len) for m from 0 to len - 1; else empty.
  std::vector<std::complex<double>> twiddles;

  // Writes the transform of in into out, forward unscaled or inverse scaled by 1 / len, after the
  // size checks.
  template <typename Sample>
  void transform(std::size_t len, const std::vector<Sample>& in, std::vector<Complex>& out,
                 bool inverse) const;
};

namespace {

// Lengths that can be planned are the multiples of 4 up to the largest signed 32-bit value (Ne10
// takes the length as ne10_int32_t) with no prime factor other than 2, 3 and 5.
constexpr std::size_t kTableSize = 1406;
constexpr std::uint64_t kLargestLength = std::numeric_limits<ne10_int32_t>::max();

struct LengthTable {
  std::array<std::uint32_t, kTableSize> lengths;
  // The length that would follow the last one; it must exceed kLargestLength.
  std::uint64_t next;
};

// Returns the table, built at compile time. Its lengths are 4 h for the numbers h whose only prime
// factors are 2, 3 and 5; these come out in ascending order when each step takes the smallest of
// 2, 3 and 5 times the earliest number not yet multiplied by that factor.
constexpr LengthTable make_length_table() {
  std::array<std::uint64_t, kTableSize + 1> smooth{};
  smooth[0] = 1;
  std::size_t i2 = 0;
  std::size_t i3 = 0;
  std::size_t i5 = 0;
  for (std::size_t k = 1; k <= kTableSize; ++k) {
    const std::uint64_t next = std::min({2 * smooth[i2], 3 * smooth[i3], 5 * smooth[i5]});
    smooth[k] = next;
    // A number reachable with several factors (6 = 2 * 3 = 3 * 2) advances each of them.
    i2 += next == 2 * smooth[i2] ? 1 : 0;
    i3 += next == 3 * smooth[i3] ? 1 : 0;
    i5 += next == 5 * smooth[i5] ? 1 : 0;
  }
  LengthTable table{};
  for (std::size_t k = 0; k < kTableSize; ++k) {
    table.lengths[k] = static_cast<std::uint32_t>(4 * smooth[k]);
  }
  table.next = 4 * smooth[kTableSize];
  return table;
}

constexpr LengthTable kLengthTable = make_length_table();
static_assert(kLengthTable.lengths.front() == 4, "the table starts at 4");
static_assert(kLengthTable.lengths.back() == 2125764000, "the table ends at 2125764000");
static_assert(kLengthTable.lengths.back() <= kLargestLength && kLengthTable.next > kLargestLength,
              "the table holds every length up to the largest signed 32-bit value");

// Returns the first table entry not below n, or the end of the table.
auto first_length_not_below(std::size_t n) {
  return std::lower_bound(kLengthTable.lengths.begin(), kLengthTable.lengths.end(), n,
                          [](std::uint32_t length, std::size_t value) { return length < value; });
}

bool is_table_length(std::size_t n) {
  const auto found = first_length_not_below(n);
  return found != kLengthTable.lengths.end() && *found == n;
}

// Throws std::invalid_argument unless a vector given as `role` holds `len` elements.
void check_length(const char* role, std::size_t size, std::size_t len) {
  if (size != len) {
    throw std::invalid_argument("FFT " + std::string(role) + " has " + std::to_string(size) +
                                " elements; the transform length is " + std::to_string(len) + ".");
  }
}

// The table lengths for which Ne10's NEON transform gives wrong spectra, computed here instead.
constexpr std::array<std::size_t, 6> kOwnLengths = {20, 24, 36, 40, 48, 60};
constexpr std::size_t kLargestOwnLength = 60;

bool is_own_length(std::size_t len) {
  return std::find(kOwnLengths.begin(), kOwnLengths.end(), len) != kOwnLengths.end();
}

// Returns cos x and sin x for 0 <= x <= pi / 4, summing their Taylor series in double from the
// largest term through the terms of degree 22 and 23; the next ones lie far below the last bit.
// Basic arithmetic alone gives the same bits on every machine, where the C library's cos and sin
// may differ in the last bit.
std::complex<double> cos_sin_up_to_eighth_turn(double x) {
  const double x2 = x * x;
  double cos_term = 1.0;
  double sin_term = x;
  double cos_sum = 0.0;
  double sin_sum = 0.0;
  for (int k = 1; k <= 12; ++k) {
    cos_sum += cos_term;
    sin_sum += sin_term;
    cos_term = -cos_term * x2 / static_cast<double>((2 * k - 1) * (2 * k));
    sin_term = -sin_term * x2 / static_cast<double>((2 * k) * (2 * k + 1));
  }
  return {cos_sum, sin_sum};
}

// Returns e^(-2 pi i m / n) for a multiple n of 4 and m < n. The angle is reduced exactly, in
// integers, to at most an eighth of a turn: whole quarter turns rotate the result, and an angle
// above an eighth turn is the complement of one below it (cos and sin swapped).
std::complex<double> forward_twiddle(std::size_t m, std::size_t n) {
  const std::size_t quarter = n / 4;
  const std::size_t quarter_turns = m / quarter;
  std::size_t rest = m % quarter;
  const bool complement = 8 * rest > n;
  if (complement) {
    rest = quarter - rest;
  }
  const double two_pi = 6.283185307179586476925;
  const std::complex<double> reduced =
      cos_sin_up_to_eighth_turn(two_pi * static_cast<double>(rest) / static_cast<double>(n));
  double cos_value = complement ? reduced.imag() : reduced.real();
  double sin_value = complement ? reduced.real() : reduced.imag();
  for (std::size_t turn = 0; turn < quarter_turns; ++turn) {
    const double rotated_cos = -sin_value;
    sin_value = cos_value;
    cos_value = rotated_cos;
  }
  return {cos_value, -sin_value};
}

std::vector<std::complex<double>> forward_twiddles(std::size_t n) {
  std::vector<std::complex<double>> twiddles(n);
  for (std::size_t m = 0; m < n; ++m) {
    twiddles[m] = forward_twiddle(m, n);
  }
  return twiddles;
}

std::complex<double> widen(Complex sample) { return {sample.real(), sample.imag()}; }
std::complex<double> widen(float sample) { return {sample, 0.0}; }

// Writes the DFT of the n = twiddles.size() samples of in into out by its definition: each bin is
// summed in double over the samples times the twiddles, in sample order, and rounded to float
// once; the inverse uses the conjugate twiddles and divides by n. The bins are gathered before out
// is written, so in may be out.
template <typename Sample>
void own_dft(const std::vector<std::complex<double>>& twiddles, const Sample* in, Complex* out,
             bool inverse) {
  const std::size_t n = twiddles.size();
  const double direction = inverse ? -1.0 : 1.0;
  std::array<Complex, kLargestOwnLength> bins;
  for (std::size_t k = 0; k < n; ++k) {
    double re = 0.0;
    double im = 0.0;
    std::size_t m = 0;  // j k mod n
    for (std::size_t j = 0; j < n; ++j) {
      const std::complex<double> x = widen(in[j]);
      const double w_re = twiddles[m].real();
      const double w_im = direction * twiddles[m].imag();
      re += x.real() * w_re - x.imag() * w_im;
      im += x.real() * w_im + x.imag() * w_re;
      m += k;
      m -= m >= n ? n : 0;
    }
    if (inverse) {
      re /= static_cast<double>(n);
      im /= static_cast<double>(n);
    }
    bins[k] = {static_cast<float>(re), static_cast<float>(im)};
  }
  std::copy(bins.begin(), bins.begin() + static_cast<std::ptrdiff_t>(n), out);
}

// Runs Ne10's transform of the len samples of in into out, which must not overlap. Ne10 takes its
// input through a pointer to non-const but leaves it unchanged.
void run_ne10(ne10_fft_cfg_float32_t cfg, const Complex* in, Complex* out, bool inverse) {
  ne10_fft_c2c_1d_float32_neon(reinterpret_cast<ne10_fft_cpx_float32_t*>(out),
                               reinterpret_cast<ne10_fft_cpx_float32_t*>(const_cast<Complex*>(in)),
                               cfg, inverse ? 1 : 0);
}

}  // namespace

template <typename Sample>
void FFT::Impl::transform(std::size_t length, const std::vector<Sample>& in,
                          std::vector<Complex>& out, bool inverse) const {
  check_length("input", in.size(), length);
  check_length("output", out.size(), length);
  if (!twiddles.empty()) {
    own_dft(twiddles, in.data(), out.data(), inverse);
    return;
  }
  if constexpr (std::is_same_v<Sample, Complex>) {
    if (&in != &out) {
      run_ne10(cfg, in.data(), out.data(), inverse);
      return;
    }
  }
  // Real samples become complex ones with zero imaginary parts; an input that is also the output
  // is kept aside, since Ne10 cannot transform in place.
  const std::vector<Complex> source(in.begin(), in.end());
  run_ne10(cfg, source.data(), out.data(), inverse);
}

FFT::FFT(std::size_t length) : len(length), impl(std::make_unique<Impl>()) {
  // On a throw below, impl is freed by its own destructor; no configuration exists yet. A length
  // outside the table never reaches Ne10, which plans some such lengths wrongly or crashes on them.
  if (!is_table_length(len)) {
    throw std::runtime_error("Failed to allocate FFT configuration.");
  }
  if (ne10_init() != NE10_OK) {
    throw std::runtime_error("Failed to initialize FFT.");
  }
  if (is_own_length(len)) {
    impl->twiddles = forward_twiddles(len);
    return;
  }
  impl->cfg = ne10_fft_alloc_c2c_float32_neon(static_cast<ne10_int32_t>(len));
  if (impl->cfg == nullptr) {
    throw std::runtime_error("Failed to allocate FFT configuration.");
  }
}

FFT::~FFT() {
  if (impl->cfg != nullptr) {
    ne10_fft_destroy_c2c_float32(impl->cfg);
  }
}

void FFT::fft(const std::vector<std::complex<float>>& in, std::vector<std::complex<float>>& out) {
  impl->transform(len, in, out, false);
}

void FFT::ifft(const std::vector<std::complex<float>>& in, std::vector<std::complex<float>>& out) {
  impl->transform(len, in, out, true);
}

std::vector<std::complex<float>> FFT::fft(const std::vector<std::complex<float>>& in) {
  std::vector<std::complex<float>> out(len);
  fft(in, out);
  return out;
}

std::vector<std::complex<float>> FFT::ifft(const std::vector<std::complex<float>>& in) {
  std::vector<std::complex<float>> out(len);
  ifft(in, out);
  return out;
}

void FFT::fft(const std::vector<float>& in, std::vector<std::complex<float>>& out) {
  impl->transform(len, in, out, false);
}

std::vector<std::complex<float>> FFT::fft(const std::vector<float>& in) {
  std::vector<std::complex<float>> out(len);
  fft(in, out);
  return out;
}

std::size_t get_fft_size_ceil(std::size_t n) {
  const auto found = first_length_not_below(n);
  return found == kLengthTable.lengths.end() ? kLengthTable.lengths.back() : *found;
}

std::size_t get_fft_size_floor(std::size_t n) {
  const auto found = first_length_not_below(n);
  if (found == kLengthTable.lengths.end()) {
    return kLengthTable.lengths.back();
  }
  if (*found == n || found == kLengthTable.lengths.begin()) {
    return *found;
  }
  return *(found - 1);
}
