// FFT over Ne10's NEON complex FFT, and the table of lengths it plans for.
//
// Each transform copies its input into a fresh Ne10 sample array, runs Ne10 out-of-place into a
// second fresh array and copies the result into the output only at the end, so a failure leaves
// the output as it was and the output may be the input vector.
#include <NE10.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "fft.h"

struct FFT::Impl {
  ne10_fft_cfg_float32_t cfg = nullptr;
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

// Throws std::invalid_argument unless a vector given as `role` holds `len` elements.
void check_length(const char* role, std::size_t size, std::size_t len) {
  if (size != len) {
    throw std::invalid_argument("FFT " + std::string(role) + " has " + std::to_string(size) +
                                " elements; the transform length is " + std::to_string(len) + ".");
  }
}

ne10_fft_cpx_float32_t to_ne10(std::complex<float> sample) {
  return {sample.real(), sample.imag()};
}
ne10_fft_cpx_float32_t to_ne10(float sample) { return {sample, 0.0f}; }

// Runs the Ne10 transform of `in` into `out` in the direction `inverse` (0 forward, 1 inverse).
// Real samples go to Ne10 with zero imaginary parts, so no intermediate complex vector is made.
template <typename Sample>
void transform(ne10_fft_cfg_float32_t cfg, std::size_t len, const std::vector<Sample>& in,
               std::vector<std::complex<float>>& out, ne10_int32_t inverse) {
  check_length("input", in.size(), len);
  check_length("output", out.size(), len);
  // Every element of the source is written below; the result starts zero-filled.
  std::unique_ptr<ne10_fft_cpx_float32_t[]> source(new ne10_fft_cpx_float32_t[len]);
  for (std::size_t k = 0; k < len; ++k) {
    source[k] = to_ne10(in[k]);
  }
  std::unique_ptr<ne10_fft_cpx_float32_t[]> result(new ne10_fft_cpx_float32_t[len]());
  ne10_fft_c2c_1d_float32_neon(result.get(), source.get(), cfg, inverse);
  for (std::size_t k = 0; k < len; ++k) {
    out[k] = {result[k].r, result[k].i};
  }
}

}  // namespace

FFT::FFT(std::size_t length) : len(length), impl(std::make_unique<Impl>()) {
  // On a throw below, impl is freed by its own destructor; no configuration exists yet.
  if (ne10_init() != NE10_OK) {
    throw std::runtime_error("Failed to initialize FFT.");
  }
  // A length above the signed 32-bit range is refused rather than truncated to another length.
  if (len <= kLargestLength) {
    impl->cfg = ne10_fft_alloc_c2c_float32_neon(static_cast<ne10_int32_t>(len));
  }
  if (impl->cfg == nullptr) {
    throw std::runtime_error("Failed to allocate FFT configuration.");
  }
}

FFT::~FFT() { ne10_fft_destroy_c2c_float32(impl->cfg); }

void FFT::fft(const std::vector<std::complex<float>>& in, std::vector<std::complex<float>>& out) {
  transform(impl->cfg, len, in, out, 0);
}

void FFT::ifft(const std::vector<std::complex<float>>& in, std::vector<std::complex<float>>& out) {
  transform(impl->cfg, len, in, out, 1);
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
  transform(impl->cfg, len, in, out, 0);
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
