// FFT over Ne10's NEON complex FFT, and the table of lengths it plans for.
//
// Only the table's lengths are planned: Ne10 also plans some other lengths, and gets them wrong or
// crashes. Of the table's lengths, Ne10's NEON transform is wrong for 20, 24, 36, 40, 48 and 60;
// those are computed here by a small mixed-radix FFT in double precision whose every operation
// and order is fixed, so every architecture gives the same bits.
//
// Ne10's ne10_init reads /proc/cpuinfo and sets process-wide function pointers, so the
// constructors, which each call it, take one process-wide mutex around the call: FFTs may be
// constructed on several threads at once.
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
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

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
  // For the lengths computed here: the radices of the FFT's stages; else empty.
  std::vector<std::size_t> radices;

  // Writes the transform of in into out, forward unscaled or inverse scaled by 1 / length, after
  // the size checks.
  template <typename Sample>
  void transform(std::size_t length, const std::vector<Sample>& in, std::vector<Complex>& out,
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
// The size of the transform's work arrays.
constexpr std::size_t kLargestOwnLength = 60;
static_assert(*std::max_element(kOwnLengths.begin(), kOwnLengths.end()) == kLargestOwnLength,
              "kLargestOwnLength is the largest of kOwnLengths");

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

// A complex number in double precision with the few operations the transform needs, written out
// so that each is a fixed sequence of multiplications and additions (std::complex's product may
// take a slow path for infinities and NaNs).
struct Cd {
  double re;
  double im;
};

Cd operator+(Cd a, Cd b) { return {a.re + b.re, a.im + b.im}; }
Cd operator-(Cd a, Cd b) { return {a.re - b.re, a.im - b.im}; }
Cd operator*(double f, Cd a) { return {f * a.re, f * a.im}; }
Cd operator*(Cd a, Cd w) { return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re}; }
// a - i b and a + i b.
Cd minus_i(Cd a, Cd b) { return {a.re + b.im, a.im - b.re}; }
Cd plus_i(Cd a, Cd b) { return {a.re - b.im, a.im + b.re}; }

Cd widen(Complex sample) { return {sample.real(), sample.imag()}; }
Cd widen(float sample) { return {sample, 0.0}; }

// The radices of the transform of one of the own lengths, in the order of its stages: fours first,
// then a two, threes and fives, which multiply to the length.
std::vector<std::size_t> own_radices(std::size_t n) {
  std::vector<std::size_t> radices;
  for (const std::size_t radix : {std::size_t{4}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
    while (n % radix == 0 && (radix != 2 || n % 4 != 0)) {
      radices.push_back(radix);
      n /= radix;
    }
  }
  return radices;
}

// The constants of the radix-3 and radix-5 butterflies, sin 2 pi / 3, and cos and sin of 2 pi / 5
// and 4 pi / 5, read from the twiddles (cos 2 pi / 3 is -1/2 exactly).
struct ButterflyConstants {
  double s3 = 0.0;
  double c51 = 0.0;
  double s51 = 0.0;
  double c52 = 0.0;
  double s52 = 0.0;
};

ButterflyConstants butterfly_constants(const std::vector<std::complex<double>>& twiddles) {
  const std::size_t n = twiddles.size();
  ButterflyConstants c;
  if (n % 3 == 0) {
    c.s3 = -twiddles[n / 3].imag();
  }
  if (n % 5 == 0) {
    c.c51 = twiddles[n / 5].real();
    c.s51 = -twiddles[n / 5].imag();
    c.c52 = twiddles[2 * n / 5].real();
    c.s52 = -twiddles[2 * n / 5].imag();
  }
  return c;
}

// Writes the forward DFT of the Radix values a into b.
template <std::size_t Radix>
void butterfly(const Cd* a, Cd* b, const ButterflyConstants& c) {
  if constexpr (Radix == 2) {
    b[0] = a[0] + a[1];
    b[1] = a[0] - a[1];
  } else if constexpr (Radix == 3) {
    const Cd sum = a[1] + a[2];
    const Cd rest = a[0] - 0.5 * sum;
    const Cd turn = c.s3 * (a[1] - a[2]);
    b[0] = a[0] + sum;
    b[1] = minus_i(rest, turn);
    b[2] = plus_i(rest, turn);
  } else if constexpr (Radix == 4) {
    const Cd even_sum = a[0] + a[2];
    const Cd even_difference = a[0] - a[2];
    const Cd odd_sum = a[1] + a[3];
    const Cd odd_difference = a[1] - a[3];
    b[0] = even_sum + odd_sum;
    b[1] = minus_i(even_difference, odd_difference);
    b[2] = even_sum - odd_sum;
    b[3] = plus_i(even_difference, odd_difference);
  } else {
    static_assert(Radix == 5, "the own lengths have the radices 2, 3, 4 and 5");
    const Cd sum14 = a[1] + a[4];
    const Cd sum23 = a[2] + a[3];
    const Cd difference14 = a[1] - a[4];
    const Cd difference23 = a[2] - a[3];
    b[0] = a[0] + sum14 + sum23;
    const Cd rest1 = a[0] + c.c51 * sum14 + c.c52 * sum23;
    const Cd turn1 = c.s51 * difference14 + c.s52 * difference23;
    const Cd rest2 = a[0] + c.c52 * sum14 + c.c51 * sum23;
    const Cd turn2 = c.s52 * difference14 - c.s51 * difference23;
    b[1] = minus_i(rest1, turn1);
    b[4] = plus_i(rest1, turn1);
    b[2] = minus_i(rest2, turn2);
    b[3] = plus_i(rest2, turn2);
  }
}

// One stage of a self-sorting (Stockham) decimation-in-frequency FFT of n = twiddles.size()
// points: x holds `stride` interleaved sequences of radix * m points each, y receives their
// radix-point butterflies times the twiddles, interleaved for the next stage.
template <std::size_t Radix>
void own_fft_stage(std::size_t m, std::size_t stride, const Cd* x, Cd* y,
                   const std::vector<std::complex<double>>& twiddles, const ButterflyConstants& c) {
  std::array<Cd, Radix> a;
  std::array<Cd, Radix> b;
  std::array<Cd, Radix> w;
  for (std::size_t p = 0; p < m; ++p) {
    for (std::size_t k = 0; k < Radix; ++k) {
      const std::complex<double> twiddle = twiddles[stride * p * k];
      w[k] = {twiddle.real(), twiddle.imag()};
    }
    for (std::size_t q = 0; q < stride; ++q) {
      for (std::size_t j = 0; j < Radix; ++j) {
        a[j] = x[q + stride * (p + j * m)];
      }
      butterfly<Radix>(a.data(), b.data(), c);
      Cd* to = y + q + stride * Radix * p;
      to[0] = b[0];
      for (std::size_t k = 1; k < Radix; ++k) {
        // For p = 0 every twiddle is 1.
        to[stride * k] = p == 0 ? b[k] : b[k] * w[k];
      }
    }
  }
}

// Writes the DFT of the n = twiddles.size() samples of in into out: a mixed-radix FFT in double
// precision over `radices`, each bin rounded to float once at the end. Every operation and its
// order is fixed, so every architecture gives the same bits. The inverse is the conjugate of the
// forward transform of the conjugate input, divided by n. All samples are read before out is
// written, so in may be out.
template <typename Sample>
void own_fft(const std::vector<std::complex<double>>& twiddles,
             const std::vector<std::size_t>& radices, const Sample* in, Complex* out,
             bool inverse) {
  const std::size_t n = twiddles.size();
  const ButterflyConstants c = butterfly_constants(twiddles);
  std::array<Cd, kLargestOwnLength> first;
  std::array<Cd, kLargestOwnLength> second;
  Cd* x = first.data();
  Cd* y = second.data();
  for (std::size_t j = 0; j < n; ++j) {
    const Cd sample = widen(in[j]);
    x[j] = {sample.re, inverse ? -sample.im : sample.im};
  }
  std::size_t m = n;
  std::size_t stride = 1;
  for (const std::size_t radix : radices) {
    m /= radix;
    switch (radix) {
      case 2:
        own_fft_stage<2>(m, stride, x, y, twiddles, c);
        break;
      case 3:
        own_fft_stage<3>(m, stride, x, y, twiddles, c);
        break;
      case 4:
        own_fft_stage<4>(m, stride, x, y, twiddles, c);
        break;
      default:
        own_fft_stage<5>(m, stride, x, y, twiddles, c);
        break;
    }
    std::swap(x, y);
    stride *= radix;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const Cd bin =
        inverse ? Cd{x[k].re / static_cast<double>(n), -x[k].im / static_cast<double>(n)} : x[k];
    out[k] = {static_cast<float>(bin.re), static_cast<float>(bin.im)};
  }
}

// Calls ne10_init under one process-wide mutex: it writes Ne10's process-wide state, and
// constructors on several threads call it at once.
ne10_result_t init_ne10() {
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  return ne10_init();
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
    own_fft(twiddles, radices, in.data(), out.data(), inverse);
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
  // On a throw below, impl is freed by its own destructor; no configuration exists yet. Ne10 is
  // initialised first, whatever the length, so a failing initialisation is what every constructor
  // reports. A length outside the table then never reaches Ne10's planner, which plans some such
  // lengths wrongly or crashes on them.
  if (init_ne10() != NE10_OK) {
    throw std::runtime_error("Failed to initialize FFT.");
  }
  if (!is_table_length(len)) {
    throw std::runtime_error("Failed to allocate FFT configuration.");
  }
  if (is_own_length(len)) {
    impl->twiddles = forward_twiddles(len);
    impl->radices = own_radices(len);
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
