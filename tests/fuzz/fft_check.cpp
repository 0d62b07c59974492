// The FFT with arbitrary lengths and vector sizes, and the table of lengths. Expected: a length is
// planned exactly when it is in the table (a multiple of 4 with no prime factor other than 2, 3
// and 5); a vector of
// another size than the length is refused and leaves the output alone; the inverse transform
// undoes the forward one; a real signal transforms as the complex one with zero imaginary parts;
// floor and ceil give table lengths on the right side of their argument.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fft.h"
#include "fuzz_checks.h"

namespace fuzz {

namespace {

constexpr std::uint64_t kFirstLength = 4;
constexpr std::uint64_t kLastLength = 2125764000;

bool smooth(std::uint64_t n) {
  if (n == 0) return false;
  for (const std::uint64_t factor : {2u, 3u, 5u}) {
    while (n % factor == 0) n /= factor;
  }
  return n == 1;
}

bool in_table(std::uint64_t n) {
  return n >= kFirstLength && n <= kLastLength && n % 4 == 0 && smooth(n / 4);
}

void check_table(std::uint64_t n) {
  const std::uint64_t floor = get_fft_size_floor(n);
  const std::uint64_t ceil = get_fft_size_ceil(n);
  const std::string at = " at " + std::to_string(n);
  expect(in_table(floor) && in_table(ceil), "a result outside the table" + at);
  if (n < kFirstLength) {
    expect(floor == kFirstLength && ceil == kFirstLength, "below the table" + at);
  } else if (n > kLastLength) {
    expect(floor == kLastLength && ceil == kLastLength, "above the table" + at);
  } else {
    expect(floor <= n && n <= ceil, "floor or ceil on the wrong side" + at);
    expect((floor == ceil) == in_table(n), "floor and ceil disagree on a table length" + at);
  }
  expect(get_fft_size_floor(floor) == floor && get_fft_size_ceil(ceil) == ceil,
         "a table length is not its own floor and ceil" + at);
}

}  // namespace

void check_fft(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  check_table(in.raw<std::uint64_t>());

  const std::size_t len = in.raw<std::uint16_t>() % 4097;
  const bool plannable = in_table(len);
  std::optional<FFT> fft;
  try {
    fft.emplace(len);
  } catch (const std::runtime_error& error) {
    expect(!plannable, "refused length " + std::to_string(len) + ": " + error.what());
    return;
  }
  expect(plannable, "planned length " + std::to_string(len));

  std::vector<float> real(len);
  std::vector<std::complex<float>> signal(len);
  for (std::size_t k = 0; k < len; ++k) {
    real[k] = static_cast<float>(static_cast<std::int8_t>(in.byte())) / 128.0f;
    signal[k] = {real[k], static_cast<float>(static_cast<std::int8_t>(in.byte())) / 128.0f};
  }

  // Sizes other than the length are refused, and the output keeps its contents.
  const std::size_t other = len + (in.byte() % 5) - 2;
  if (other != len && other <= len + 2) {
    std::vector<std::complex<float>> wrong(other, {7.0f, 7.0f});
    std::vector<std::complex<float>> out(len, {3.0f, 3.0f});
    bool refused = false;
    try {
      fft->fft(wrong, out);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    expect(refused && std::all_of(out.begin(), out.end(),
                                  [](std::complex<float> c) {
                                    return c == std::complex<float>{3.0f, 3.0f};
                                  }),
           "a wrong input size was not refused cleanly");
    std::vector<std::complex<float>> short_out(other);
    refused = false;
    try {
      fft->ifft(signal, short_out);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    expect(refused, "a wrong output size was not refused");
  }

  const std::vector<std::complex<float>> back = fft->ifft(fft->fft(signal));
  double worst = 0.0;
  for (std::size_t k = 0; k < len; ++k) {
    worst = std::max(worst, static_cast<double>(std::abs(back[k] - signal[k])));
  }
  expect(worst < 1e-4,
         "ifft(fft(x)) is off by " + std::to_string(worst) + " at length " + std::to_string(len));

  std::vector<std::complex<float>> zero_imaginary(len);
  for (std::size_t k = 0; k < len; ++k) zero_imaginary[k] = {real[k], 0.0f};
  expect(fft->fft(real) == fft->fft(zero_imaginary),
         "a real signal transforms unlike its complex form");
}

}  // namespace fuzz
