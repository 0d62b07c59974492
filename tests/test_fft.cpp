// Tests of FFT, the FFT length table and the Ne10 layer under them. Transforms are checked
// against a direct DFT in double precision; calls into Ne10 are observed through interposed entry
// points that forward to the library blocksupport links (the compatible layer or a real Ne10).
#include <NE10.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fft.h"

namespace {

using Signal = std::vector<std::complex<float>>;

// What the program's Ne10 entry points saw since the last reset.
struct Ne10Calls {
  int init = 0;
  int alloc = 0;
  int transform = 0;
  ne10_int32_t last_alloc_length = -1;
  std::vector<ne10_fft_cfg_float32_t> allocated;
  std::vector<ne10_fft_cfg_float32_t> destroyed;
  // Returned by ne10_init instead of the library's result when not NE10_OK.
  ne10_result_t init_failure = NE10_OK;
};

Ne10Calls& ne10_calls() {
  static Ne10Calls calls;
  return calls;
}

// Returns the definition of `name` that the program would use without the interposers below.
template <typename Function>
Function next_definition(const char* name) {
  auto function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
  if (function == nullptr) {
    std::abort();
  }
  return function;
}

}  // namespace

extern "C" {

ne10_result_t ne10_init(void) {
  static const auto next = next_definition<ne10_result_t (*)(void)>("ne10_init");
  ++ne10_calls().init;
  const ne10_result_t result = next();
  return ne10_calls().init_failure != NE10_OK ? ne10_calls().init_failure : result;
}

ne10_fft_cfg_float32_t ne10_fft_alloc_c2c_float32_neon(ne10_int32_t nfft) {
  static const auto next =
      next_definition<ne10_fft_cfg_float32_t (*)(ne10_int32_t)>("ne10_fft_alloc_c2c_float32_neon");
  ++ne10_calls().alloc;
  ne10_calls().last_alloc_length = nfft;
  ne10_fft_cfg_float32_t cfg = next(nfft);
  if (cfg != nullptr) {
    ne10_calls().allocated.push_back(cfg);
  }
  return cfg;
}

void ne10_fft_c2c_1d_float32_neon(ne10_fft_cpx_float32_t* fout, ne10_fft_cpx_float32_t* fin,
                                  ne10_fft_cfg_float32_t cfg, ne10_int32_t inverse_fft) {
  static const auto next = next_definition<void (*)(
      ne10_fft_cpx_float32_t*, ne10_fft_cpx_float32_t*, ne10_fft_cfg_float32_t, ne10_int32_t)>(
      "ne10_fft_c2c_1d_float32_neon");
  ++ne10_calls().transform;
  next(fout, fin, cfg, inverse_fft);
}

void ne10_fft_destroy_c2c_float32(ne10_fft_cfg_float32_t cfg) {
  static const auto next =
      next_definition<void (*)(ne10_fft_cfg_float32_t)>("ne10_fft_destroy_c2c_float32");
  ne10_calls().destroyed.push_back(cfg);
  next(cfg);
}

}  // extern "C"

namespace {

// Starts each test with fresh Ne10 call records and no injected failure.
class Ne10SeamTest : public ::testing::Test {
 protected:
  void SetUp() override { ne10_calls() = Ne10Calls{}; }
  void TearDown() override { ne10_calls().init_failure = NE10_OK; }
};

// Returns the DFT of x in double precision, X[k] = sum over j of x[j] e^(sign 2 pi i j k / N),
// divided by `divisor`.
std::vector<std::complex<double>> direct_dft(const Signal& x, int sign, double divisor = 1.0) {
  const std::size_t n = x.size();
  const double pi = std::acos(-1.0);
  std::vector<std::complex<double>> twiddle(n);
  for (std::size_t m = 0; m < n; ++m) {
    twiddle[m] = std::polar(1.0, sign * 2.0 * pi * static_cast<double>(m) / static_cast<double>(n));
  }
  std::vector<std::complex<double>> result(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      sum += std::complex<double>(x[j]) * twiddle[(j * k) % n];
    }
    result[k] = sum / divisor;
  }
  return result;
}

// Returns the root mean square magnitude of v.
template <typename Complex>
double rms(const std::vector<Complex>& v) {
  double sum = 0.0;
  for (const auto& value : v) {
    sum += std::norm(std::complex<double>(value));
  }
  return std::sqrt(sum / static_cast<double>(v.size()));
}

// Returns the largest magnitude of got[k] - want[k].
template <typename Want>
double max_error(const Signal& got, const std::vector<Want>& want) {
  double largest = 0.0;
  for (std::size_t k = 0; k < got.size(); ++k) {
    largest =
        std::max(largest, std::abs(std::complex<double>(got[k]) - std::complex<double>(want[k])));
  }
  return largest;
}

// Single-precision FFTs of these lengths stay within about 5e-7 of the result's RMS; a wrong
// twiddle, sign, bin order or scale is off by the order of the RMS itself.
constexpr double kTolerance = 5e-6;

Signal random_signal(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  Signal x(n);
  for (auto& value : x) {
    value = {uniform(generator), uniform(generator)};
  }
  return x;
}

std::vector<float> random_real_signal(std::size_t n, unsigned seed) {
  std::vector<float> x;
  for (const auto& value : random_signal(n, seed)) {
    x.push_back(value.real());
  }
  return x;
}

Signal as_complex(const std::vector<float>& x) { return Signal(x.begin(), x.end()); }

// Transforms of one length from the table, non-powers of two among them.
class FftTransform : public ::testing::TestWithParam<std::size_t> {
 protected:
  std::size_t n() const { return GetParam(); }
};

TEST_P(FftTransform, ForwardMatchesDirectDft) {
  FFT fft(n());
  const Signal x = random_signal(n(), 1);
  Signal out(n());
  fft.fft(x, out);
  const auto want = direct_dft(x, -1);
  EXPECT_LE(max_error(out, want), kTolerance * rms(want));
}

TEST_P(FftTransform, InverseMatchesDirectDftScaledByOneOverN) {
  FFT fft(n());
  const Signal x = random_signal(n(), 2);
  Signal out(n());
  fft.ifft(x, out);
  const auto want = direct_dft(x, +1, static_cast<double>(n()));
  EXPECT_LE(max_error(out, want), kTolerance * rms(want));
}

TEST_P(FftTransform, InverseOfForwardReturnsInput) {
  FFT fft(n());
  const Signal x = random_signal(n(), 3);
  const Signal back = fft.ifft(fft.fft(x));
  EXPECT_LE(max_error(back, x), kTolerance * rms(x));
}

TEST_P(FftTransform, RealInputGivesFullConjugateSymmetricSpectrum) {
  FFT fft(n());
  const std::vector<float> x = random_real_signal(n(), 4);
  Signal out(n());
  fft.fft(x, out);
  const auto want = direct_dft(as_complex(x), -1);
  const double tolerance = kTolerance * rms(want);
  EXPECT_LE(max_error(out, want), tolerance);
  for (std::size_t k = 1; k < n(); ++k) {
    SCOPED_TRACE("bin " + std::to_string(k));
    EXPECT_LE(std::abs(out[n() - k] - std::conj(out[k])), tolerance);
  }
  // The real form hands Ne10 the same samples as the complex form with zero imaginary parts.
  EXPECT_EQ(out, fft.fft(as_complex(x)));
}

TEST_P(FftTransform, ReturningFormsGiveLenElementsAsTheOutParameterForms) {
  FFT fft(n());
  const Signal x = random_signal(n(), 5);
  const std::vector<float> real = random_real_signal(n(), 6);
  Signal forward(n()), inverse(n()), real_forward(n());
  fft.fft(x, forward);
  fft.ifft(x, inverse);
  fft.fft(real, real_forward);

  const Signal returned_forward = fft.fft(x);
  const Signal returned_inverse = fft.ifft(x);
  const Signal returned_real = fft.fft(real);
  ASSERT_EQ(returned_forward.size(), n());
  ASSERT_EQ(returned_inverse.size(), n());
  ASSERT_EQ(returned_real.size(), n());
  EXPECT_EQ(returned_forward, forward);
  EXPECT_EQ(returned_inverse, inverse);
  EXPECT_EQ(returned_real, real_forward);
}

TEST_P(FftTransform, ImpulseGivesTheSameValueInEveryBin) {
  FFT fft(n());
  Signal impulse(n());
  impulse[0] = {2.5f, -1.0f};
  const Signal out = fft.fft(impulse);
  for (std::size_t k = 0; k < n(); ++k) {
    SCOPED_TRACE("bin " + std::to_string(k));
    EXPECT_LE(std::abs(out[k] - impulse[0]), 1e-6);
  }
}

TEST_P(FftTransform, ConstantRealSignalIsZeroOutsideBinZero) {
  FFT fft(n());
  const float level = 0.75f;
  const Signal out = fft.fft(std::vector<float>(n(), level));
  const double total = level * static_cast<double>(n());
  EXPECT_NEAR(out[0].real(), total, 1e-6 * total);
  EXPECT_NEAR(out[0].imag(), 0.0, 1e-6 * total);
  for (std::size_t k = 1; k < n(); ++k) {
    SCOPED_TRACE("bin " + std::to_string(k));
    EXPECT_LE(std::abs(out[k]), 1e-6 * total);
  }
}

TEST_P(FftTransform, SameVectorAsInputAndOutputGivesTheTransform) {
  FFT fft(n());
  const Signal x = random_signal(n(), 7);
  Signal v = x;
  fft.fft(v, v);
  EXPECT_EQ(v, fft.fft(x));
  const Signal spectrum = v;
  fft.ifft(v, v);
  EXPECT_EQ(v, fft.ifft(spectrum));
}

INSTANTIATE_TEST_SUITE_P(TableLengths, FftTransform, ::testing::Values(4, 12, 60, 1000, 1024, 4096),
                         [](const ::testing::TestParamInfo<std::size_t>& param_info) {
                           return "N" + std::to_string(param_info.param);
                         });

// Returns the message of the std::runtime_error that constructing FFT(len) throws, or "" when it
// throws none.
std::string construction_error(std::size_t len) {
  try {
    FFT fft(len);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

// Constructor failures leave nothing allocated; the asan preset's leak check sees any record or
// configuration left behind.
using FftConstruction = Ne10SeamTest;

TEST_F(FftConstruction, RefusesLengthsNe10CannotPlan) {
  struct Case {
    const char* name;
    std::size_t len;
    // The length Ne10 is asked to plan, or -1 when the constructor must not ask.
    ne10_int32_t planned;
  };
  const Case cases[] = {
      {"prime factor 7", 28, 28},
      {"zero", 0, 0},
      {"one above the signed 32-bit range", 2147483648u, -1},
      {"2^32 + 4, which truncates to 4", 4294967300u, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ne10_calls() = Ne10Calls{};
    EXPECT_EQ(construction_error(c.len), "Failed to allocate FFT configuration.");
    EXPECT_EQ(ne10_calls().init, 1);
    EXPECT_EQ(ne10_calls().alloc, c.planned < 0 ? 0 : 1);
    EXPECT_EQ(ne10_calls().last_alloc_length, c.planned);
    EXPECT_TRUE(ne10_calls().destroyed.empty());
  }
}

TEST_F(FftConstruction, FailedInitialisationPlansNothing) {
  ne10_calls().init_failure = NE10_ERR;
  EXPECT_EQ(construction_error(1024), "Failed to initialize FFT.");
  EXPECT_EQ(ne10_calls().init, 1);
  EXPECT_EQ(ne10_calls().alloc, 0);
}

TEST_F(FftConstruction, EachObjectInitialisesPlansAndReleasesItsOwnConfiguration) {
  {
    FFT first(60);
    FFT second(60);
    EXPECT_EQ(ne10_calls().init, 2);
    ASSERT_EQ(ne10_calls().allocated.size(), 2u);
    EXPECT_NE(ne10_calls().allocated[0], ne10_calls().allocated[1]);
    EXPECT_EQ(ne10_calls().last_alloc_length, 60);
    EXPECT_TRUE(ne10_calls().destroyed.empty());
  }
  std::vector<ne10_fft_cfg_float32_t> destroyed = ne10_calls().destroyed;
  std::vector<ne10_fft_cfg_float32_t> allocated = ne10_calls().allocated;
  std::sort(destroyed.begin(), destroyed.end());
  std::sort(allocated.begin(), allocated.end());
  EXPECT_EQ(destroyed, allocated);
}

// A wrong input or output length is refused before Ne10 runs, and out keeps its contents.
using FftSizePrecondition = Ne10SeamTest;

TEST_F(FftSizePrecondition, WrongLengthThrowsNamingBothAndLeavesOutUnchanged) {
  FFT fft(12);
  struct Case {
    const char* name;
    std::size_t in_size;
    std::size_t out_size;
    std::string message;
  };
  const Case cases[] = {
      {"short input", 11, 12, "FFT input has 11 elements; the transform length is 12."},
      {"long input", 13, 12, "FFT input has 13 elements; the transform length is 12."},
      {"empty input", 0, 12, "FFT input has 0 elements; the transform length is 12."},
      {"short output", 12, 4, "FFT output has 4 elements; the transform length is 12."},
      {"empty output", 12, 0, "FFT output has 0 elements; the transform length is 12."},
      {"both wrong", 24, 6, "FFT input has 24 elements; the transform length is 12."},
  };
  // Each out-parameter form, run on an input of the case's size.
  struct Form {
    const char* name;
    void (*run)(FFT&, std::size_t in_size, Signal& out);
  };
  const Form forms[] = {
      {"fft", [](FFT& f, std::size_t size, Signal& out) { f.fft(Signal(size, 1.0f), out); }},
      {"ifft", [](FFT& f, std::size_t size, Signal& out) { f.ifft(Signal(size, 1.0f), out); }},
      {"real fft",
       [](FFT& f, std::size_t size, Signal& out) { f.fft(std::vector<float>(size, 1.0f), out); }},
  };
  for (const Form& form : forms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ", " + c.name);
      const Signal before(c.out_size, {3.0f, -4.0f});
      Signal out = before;
      try {
        form.run(fft, c.in_size, out);
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
      EXPECT_EQ(out, before);
    }
  }
  EXPECT_THROW(fft.fft(Signal(11)), std::invalid_argument);
  EXPECT_THROW(fft.ifft(Signal(13)), std::invalid_argument);
  EXPECT_THROW(fft.fft(std::vector<float>(0)), std::invalid_argument);
  EXPECT_EQ(ne10_calls().transform, 0);
}

// Returns every multiple of 4 up to 2147483647 with no prime factor but 2, 3 and 5, ascending,
// enumerated as 4 * 2^a * 3^b * 5^c.
std::vector<std::size_t> expected_length_table() {
  const std::uint64_t largest = 2147483647;
  std::vector<std::size_t> lengths;
  for (std::uint64_t p2 = 4; p2 <= largest; p2 *= 2) {
    for (std::uint64_t p3 = p2; p3 <= largest; p3 *= 3) {
      for (std::uint64_t p5 = p3; p5 <= largest; p5 *= 5) {
        lengths.push_back(static_cast<std::size_t>(p5));
      }
    }
  }
  std::sort(lengths.begin(), lengths.end());
  return lengths;
}

// Returns the library's table, read by stepping get_fft_size_ceil past each entry until it
// stops at the last.
std::vector<std::size_t> library_length_table() {
  std::vector<std::size_t> lengths{get_fft_size_ceil(0)};
  for (std::size_t next = get_fft_size_ceil(lengths.back() + 1); next != lengths.back();
       next = get_fft_size_ceil(lengths.back() + 1)) {
    lengths.push_back(next);
  }
  return lengths;
}

TEST(FftSizeTable, HoldsEveryLengthOfTheRuleInOrder) {
  const std::vector<std::size_t> table = library_length_table();
  EXPECT_EQ(table.size(), 1406u);
  EXPECT_EQ(table, expected_length_table());
  const std::vector<std::size_t> first(table.begin(), table.begin() + 19);
  EXPECT_EQ(first, (std::vector<std::size_t>{4, 8, 12, 16, 20, 24, 32, 36, 40, 48, 60, 64, 72, 80,
                                             96, 100, 108, 120, 128}));
  const std::vector<std::size_t> last(table.end() - 5, table.end());
  EXPECT_EQ(last,
            (std::vector<std::size_t>{2097152000, 2099520000, 2109375000, 2123366400, 2125764000}));
}

TEST(FftSizeTable, FloorAndCeilAroundEveryEntry) {
  const std::vector<std::size_t> table = expected_length_table();
  for (std::size_t k = 0; k < table.size(); ++k) {
    const std::size_t entry = table[k];
    SCOPED_TRACE("entry " + std::to_string(entry));
    EXPECT_EQ(get_fft_size_floor(entry), entry);
    EXPECT_EQ(get_fft_size_ceil(entry), entry);
    EXPECT_EQ(get_fft_size_ceil(entry - 1), entry);
    EXPECT_EQ(get_fft_size_floor(entry - 1), k == 0 ? entry : table[k - 1]);
    if (k + 1 < table.size()) {
      EXPECT_EQ(get_fft_size_floor(table[k + 1] - 1), entry);
      EXPECT_EQ(get_fft_size_ceil(entry + 1), table[k + 1]);
    }
  }
}

TEST(FftSizeTable, FloorAndCeilAtTheEnds) {
  struct Case {
    std::size_t n;
    std::size_t floor;
    std::size_t ceil;
  };
  const std::size_t last = 2125764000;
  const Case cases[] = {
      {0, 4, 4},
      {3, 4, 4},
      {4, 4, 4},
      {5, 4, 8},
      {97, 96, 100},
      {1000, 1000, 1000},
      {1001, 1000, 1024},
      {1023, 1000, 1024},
      {last - 1, 2123366400, last},
      {last + 1, last, last},
      {2147483647, last, last},
      {3000000000, last, last},
      {std::numeric_limits<std::size_t>::max(), last, last},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    EXPECT_EQ(get_fft_size_floor(c.n), c.floor);
    EXPECT_EQ(get_fft_size_ceil(c.n), c.ceil);
  }
}

TEST(Ne10Layer, InitReturnsOk) { EXPECT_EQ(ne10_init(), NE10_OK); }

TEST(Ne10Layer, AllocPlansOnlyLengthsWithFactorsTwoThreeAndFive) {
  struct Case {
    ne10_int32_t nfft;
    bool planned;
  };
  const Case cases[] = {
      {1, true},           {2, true},
      {3, true},           {5, true},
      {30, true},          {1000, true},
      {0, false},          {-4, false},
      {7, false},          {28, false},
      {4 * 11, false},     {1024 * 13, false},
      {2147483647, false}, {std::numeric_limits<ne10_int32_t>::min(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("nfft = " + std::to_string(c.nfft));
    ne10_fft_cfg_float32_t cfg = ne10_fft_alloc_c2c_float32_neon(c.nfft);
    EXPECT_EQ(cfg != nullptr, c.planned);
    ne10_fft_destroy_c2c_float32(cfg);
  }
}

}  // namespace
