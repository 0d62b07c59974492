// Tests of FFT and the FFT length table. Transforms are checked against a direct DFT in double
// precision, on every table length up to 4096 and a few large ones, over whichever Ne10 the
// library links (the compatible layer here, the real Ne10 in the ARM64 build). Calls into Ne10
// are observed through interposed entry points that forward to that library.
#include <NE10.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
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
  // The arrays of the last transform.
  const ne10_fft_cpx_float32_t* last_in = nullptr;
  const ne10_fft_cpx_float32_t* last_out = nullptr;
  // Returned by ne10_init instead of the library's result when not NE10_OK.
  ne10_result_t init_failure = NE10_OK;
  // When set, the alloc returns null without asking the library, as when memory runs out.
  bool alloc_failure = false;
};

Ne10Calls& ne10_calls() {
  static Ne10Calls calls;
  return calls;
}

// Guards the records of the plan, transform and destroy entry points, which FFTs on several
// threads reach at once. The ne10_init record is left unguarded on purpose: the library must
// serialise those calls, and ThreadSanitizer reports the record's update if it does not.
std::mutex& ne10_records_mutex() {
  static std::mutex mutex;
  return mutex;
}

// How many ne10_init calls ran at once, at most; when `linger` is set, each call yields for a
// while inside, so that calls which are not serialised overlap.
struct InitOverlap {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<bool> linger{false};
};

InitOverlap& init_overlap() {
  static InitOverlap overlap;
  return overlap;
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
  InitOverlap& overlap = init_overlap();
  const int inside = ++overlap.inside;
  int most = overlap.most.load();
  while (inside > most && !overlap.most.compare_exchange_weak(most, inside)) {
  }
  if (overlap.linger) {
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::yield();
    }
  }
  ++ne10_calls().init;
  const ne10_result_t result = next();
  --overlap.inside;
  return ne10_calls().init_failure != NE10_OK ? ne10_calls().init_failure : result;
}

ne10_fft_cfg_float32_t ne10_fft_alloc_c2c_float32_neon(ne10_int32_t nfft) {
  static const auto next =
      next_definition<ne10_fft_cfg_float32_t (*)(ne10_int32_t)>("ne10_fft_alloc_c2c_float32_neon");
  const std::lock_guard<std::mutex> lock(ne10_records_mutex());
  ++ne10_calls().alloc;
  ne10_calls().last_alloc_length = nfft;
  if (ne10_calls().alloc_failure) {
    return nullptr;
  }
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
  {
    const std::lock_guard<std::mutex> lock(ne10_records_mutex());
    ++ne10_calls().transform;
    ne10_calls().last_in = fin;
    ne10_calls().last_out = fout;
  }
  next(fout, fin, cfg, inverse_fft);
}

void ne10_fft_destroy_c2c_float32(ne10_fft_cfg_float32_t cfg) {
  static const auto next =
      next_definition<void (*)(ne10_fft_cfg_float32_t)>("ne10_fft_destroy_c2c_float32");
  {
    const std::lock_guard<std::mutex> lock(ne10_records_mutex());
    ne10_calls().destroyed.push_back(cfg);
  }
  next(cfg);
}

}  // extern "C"

namespace {

// Starts each test with fresh Ne10 call records and no injected failure.
class Ne10SeamTest : public ::testing::Test {
 protected:
  void SetUp() override { ne10_calls() = Ne10Calls{}; }
  void TearDown() override {
    ne10_calls().init_failure = NE10_OK;
    ne10_calls().alloc_failure = false;
  }
};

// Returns bin k of the DFT of x in double precision, the sum over j of x[j] e^(sign 2 pi i j k / N)
// divided by `divisor`, with twiddle[m] = e^(sign 2 pi i m / N).
template <typename Sample>
std::complex<double> dft_bin(const std::vector<Sample>& x, std::size_t k,
                             const std::vector<std::complex<double>>& twiddle, double divisor) {
  const std::size_t n = x.size();
  std::complex<double> sum = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    sum += std::complex<double>(x[j]) * twiddle[(j * k) % n];
  }
  return sum / divisor;
}

std::vector<std::complex<double>> twiddles(std::size_t n, int sign) {
  const double pi = std::acos(-1.0);
  std::vector<std::complex<double>> twiddle(n);
  for (std::size_t m = 0; m < n; ++m) {
    twiddle[m] = std::polar(1.0, sign * 2.0 * pi * static_cast<double>(m) / static_cast<double>(n));
  }
  return twiddle;
}

// Returns the DFT of x in double precision, every bin; as dft_bin.
std::vector<std::complex<double>> direct_dft(const Signal& x, int sign, double divisor = 1.0) {
  const auto twiddle = twiddles(x.size(), sign);
  std::vector<std::complex<double>> result(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    result[k] = dft_bin(x, k, twiddle, divisor);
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

// The largest error of a bin relative to the spectrum's RMS: KissFFT stays below 5e-7 on these
// lengths, the real Ne10 below 1e-6 on most and 8.3e-6 on a few (96, 384, 1536; 160, 640, 2560).
// A wrong twiddle, sign, bin order or scale, or an unwritten bin, is off by the order of the RMS.
constexpr double kTolerance = 2e-5;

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

// Returns every table length up to 4096, then a few large ones.
std::vector<std::size_t> reference_lengths() {
  std::vector<std::size_t> lengths;
  for (std::size_t n = get_fft_size_ceil(0); n <= 4096; n = get_fft_size_ceil(n + 1)) {
    lengths.push_back(n);
  }
  lengths.insert(lengths.end(), {65536, 196608, 250000});
  return lengths;
}

// Returns the bins compared with the reference: all of them up to 512, else 256 (64 above 4096)
// spread evenly from the first to the last.
std::vector<std::size_t> checked_bins(std::size_t n) {
  std::vector<std::size_t> bins;
  if (n <= 512) {
    for (std::size_t k = 0; k < n; ++k) {
      bins.push_back(k);
    }
    return bins;
  }
  const std::size_t count = n <= 4096 ? 256 : 64;
  for (std::size_t i = 0; i < count; ++i) {
    bins.push_back(i * (n - 1) / (count - 1));
  }
  return bins;
}

// Every transform form of one table length against the double-precision DFT.
class FftAgainstReference : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FftAgainstReference, EveryFormMatchesTheDoubleReference) {
  const std::size_t n = GetParam();
  FFT fft(n);
  const Signal x = random_signal(n, 11);
  const std::vector<float> real = random_real_signal(n, 12);
  const Signal real_as_complex = as_complex(real);
  const auto forward_twiddle = twiddles(n, -1);
  const auto inverse_twiddle = twiddles(n, +1);
  const std::vector<std::size_t> bins = checked_bins(n);
  // Returns the largest error of got over the checked bins, relative to the RMS of the whole
  // reference spectrum, which Parseval's theorem gives from the input's; NaN when a bin is NaN.
  const auto relative_error = [&](const Signal& got, const Signal& input, bool inverse) {
    const double divisor = inverse ? static_cast<double>(n) : 1.0;
    double largest = 0.0;
    for (std::size_t k : bins) {
      const std::complex<double> want =
          dft_bin(input, k, inverse ? inverse_twiddle : forward_twiddle, divisor);
      const double error = std::abs(std::complex<double>(got[k]) - want);
      largest = std::isnan(error) || error > largest ? error : largest;
    }
    return largest / (rms(input) * std::sqrt(static_cast<double>(n)) / divisor);
  };
  // Outputs start as NaN, so a transform that reads its output or leaves a bin unwritten shows.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Signal unwritten(n, {nan, nan});

  Signal in = x;
  Signal forward = unwritten;
  fft.fft(in, forward);
  EXPECT_LE(relative_error(forward, x, false), kTolerance) << "fft";
  Signal inverse = unwritten;
  fft.ifft(in, inverse);
  EXPECT_LE(relative_error(inverse, x, true), kTolerance) << "ifft";
  EXPECT_TRUE(in == x) << "the input changed";

  Signal real_forward = unwritten;
  fft.fft(real, real_forward);
  EXPECT_LE(relative_error(real_forward, real_as_complex, false), kTolerance) << "real fft";
  // The real form transforms the same samples as the complex form with zero imaginary parts.
  Signal complex_forward = unwritten;
  fft.fft(real_as_complex, complex_forward);
  EXPECT_TRUE(complex_forward == real_forward) << "real fft differs from the complex fft";

  Signal v = x;
  fft.fft(v, v);
  EXPECT_TRUE(v == forward) << "fft(v, v) differs from fft(x, out)";
  v = x;
  fft.ifft(v, v);
  EXPECT_TRUE(v == inverse) << "ifft(v, v) differs from ifft(x, out)";
}

INSTANTIATE_TEST_SUITE_P(TableLengths, FftAgainstReference,
                         ::testing::ValuesIn(reference_lengths()),
                         [](const ::testing::TestParamInfo<std::size_t>& param_info) {
                           return "N" + std::to_string(param_info.param);
                         });

// Properties of the transforms, on lengths from Ne10 and from the library's own DFT.
class FftTransform : public ::testing::TestWithParam<std::size_t> {
 protected:
  std::size_t n() const { return GetParam(); }
};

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

INSTANTIATE_TEST_SUITE_P(TableLengths, FftTransform,
                         ::testing::Values(4, 12, 20, 60, 1000, 1024, 4096),
                         [](const ::testing::TestParamInfo<std::size_t>& param_info) {
                           return "N" + std::to_string(param_info.param);
                         });

// Returns samples that are exact in float and made without a random generator, whose results
// could differ between standard libraries.
Signal exact_signal(std::size_t n) {
  Signal x(n);
  for (std::size_t j = 0; j < n; ++j) {
    x[j] = {static_cast<float>(static_cast<int>((j * 7919) % 257) - 128) / 128.0f,
            static_cast<float>(static_cast<int>((j * 104729) % 263) - 131) / 64.0f};
  }
  return x;
}

// Returns hash extended by the bits of every value of spectrum (64-bit FNV-1a).
std::uint64_t extend_hash(std::uint64_t hash, const Signal& spectrum) {
  for (const auto& bin : spectrum) {
    for (const float part : {bin.real(), bin.imag()}) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &part, sizeof bits);
      for (int byte = 0; byte < 4; ++byte) {
        hash = (hash ^ ((bits >> (8 * byte)) & 0xffu)) * 1099511628211u;
      }
    }
  }
  return hash;
}

// The lengths Ne10's NEON transform gets wrong are computed by the library itself, without Ne10.
using FftOwnLengths = Ne10SeamTest;

TEST_F(FftOwnLengths, GiveTheSameBitsOnEveryArchitectureWithoutNe10) {
  // Hash of the forward, inverse and real forward transforms of exact_signal(len), the same in the
  // x86_64 and the ARM64 build: a change of one bit in either shows here.
  struct Case {
    std::size_t len;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {20, 0x2e0ea7aef6b8b62au}, {24, 0xe084c9696d3f1eb8u}, {36, 0xe8f3a5cc993c285bu},
      {40, 0x742b45be510332ddu}, {48, 0x28710f334beb34e0u}, {60, 0x5e3fd76721b9593cu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("len " + std::to_string(c.len));
    FFT fft(c.len);
    const Signal x = exact_signal(c.len);
    std::vector<float> real;
    for (const auto& sample : x) {
      real.push_back(sample.real());
    }
    std::uint64_t hash = 14695981039346656037u;
    hash = extend_hash(hash, fft.fft(x));
    hash = extend_hash(hash, fft.ifft(x));
    hash = extend_hash(hash, fft.fft(real));
    EXPECT_EQ(hash, c.hash) << std::hex << "0x" << hash;
  }
  EXPECT_EQ(ne10_calls().init, 6);
  EXPECT_EQ(ne10_calls().alloc, 0);
  EXPECT_EQ(ne10_calls().transform, 0);
  EXPECT_TRUE(ne10_calls().destroyed.empty());
}

// Returns the distance from value to the next float away from zero: one unit in the last place.
double float_ulp(double value) {
  const auto rounded = static_cast<float>(std::abs(value));
  return static_cast<double>(std::nextafter(rounded, std::numeric_limits<float>::infinity()) -
                             rounded);
}

TEST_F(FftOwnLengths, RoundTheDoublePrecisionDftOnceToFloat) {
  for (const std::size_t len : {20, 24, 36, 40, 48, 60}) {
    SCOPED_TRACE("len " + std::to_string(len));
    FFT fft(len);
    const Signal x = random_signal(len, 9);
    const auto check = [](const Signal& got, const std::vector<std::complex<double>>& want) {
      for (std::size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE("bin " + std::to_string(k));
        EXPECT_LE(std::abs(got[k].real() - want[k].real()), float_ulp(want[k].real()));
        EXPECT_LE(std::abs(got[k].imag() - want[k].imag()), float_ulp(want[k].imag()));
      }
    };
    check(fft.fft(x), direct_dft(x, -1));
    check(fft.ifft(x), direct_dft(x, +1, static_cast<double>(len)));
  }
  EXPECT_EQ(ne10_calls().alloc, 0);
  EXPECT_EQ(ne10_calls().transform, 0);
  EXPECT_TRUE(ne10_calls().destroyed.empty());
}

// A complex transform between two vectors hands Ne10 the caller's own arrays.
using FftBuffers = Ne10SeamTest;

TEST_F(FftBuffers, Ne10TransformsStraightBetweenTheCallersVectors) {
  const auto address = [](const auto* p) { return static_cast<const void*>(p); };
  FFT fft(64);
  const Signal in = random_signal(64, 8);
  Signal out(64);
  fft.fft(in, out);
  EXPECT_EQ(address(ne10_calls().last_in), address(in.data()));
  EXPECT_EQ(address(ne10_calls().last_out), address(out.data()));
  fft.ifft(in, out);
  EXPECT_EQ(address(ne10_calls().last_in), address(in.data()));
  EXPECT_EQ(address(ne10_calls().last_out), address(out.data()));
  // The same vector as input and output, and real input, are copied into an array of their own.
  Signal v = in;
  fft.fft(v, v);
  EXPECT_NE(address(ne10_calls().last_in), address(v.data()));
  EXPECT_EQ(address(ne10_calls().last_out), address(v.data()));
  const std::vector<float> real(64, 1.0f);
  fft.fft(real, out);
  EXPECT_EQ(address(ne10_calls().last_out), address(out.data()));
  EXPECT_EQ(ne10_calls().transform, 4);
}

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

TEST_F(FftConstruction, InitialisesThenRefusesEveryLengthOutsideTheTableWithoutPlanning) {
  struct Case {
    const char* name;
    std::size_t len;
  };
  // Ne10 plans some of these and then gives wrong spectra (2, 7, 14, 28, 44, 52, 56, 68, 13312)
  // or aborts in free() (18, 22).
  const Case cases[] = {
      {"zero", 0},
      {"one", 1},
      {"two", 2},
      {"three", 3},
      {"prime 7", 7},
      {"14", 14},
      {"18", 18},
      {"22", 22},
      {"prime factor 7", 28},
      {"30, not a multiple of 4", 30},
      {"prime factor 11", 44},
      {"prime factor 13", 52},
      {"56", 56},
      {"prime factor 17", 68},
      {"1024 * 13", 13312},
      {"one above the signed 32-bit range", 2147483648u},
      {"2^32 + 4, which truncates to 4", 4294967300u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ne10_calls() = Ne10Calls{};
    EXPECT_EQ(construction_error(c.len), "Failed to allocate FFT configuration.");
    EXPECT_EQ(ne10_calls().init, 1);
    EXPECT_EQ(ne10_calls().alloc, 0);
    EXPECT_TRUE(ne10_calls().destroyed.empty());
  }
}

// Every constructor initialises first: with a failing ne10_init, a length outside the table is
// refused for the initialisation, not for the plan.
TEST_F(FftConstruction, FailedInitialisationIsReportedFirstWhateverTheLength) {
  const std::size_t lengths[] = {1, 6, 1024};
  for (const std::size_t len : lengths) {
    SCOPED_TRACE(len);
    ne10_calls() = Ne10Calls{};
    ne10_calls().init_failure = NE10_ERR;
    EXPECT_EQ(construction_error(len), "Failed to initialize FFT.");
    EXPECT_EQ(ne10_calls().init, 1);
    EXPECT_EQ(ne10_calls().alloc, 0);
  }
}

TEST_F(FftConstruction, Ne10RefusingATableLengthThrows) {
  ne10_calls().alloc_failure = true;
  EXPECT_EQ(construction_error(1024), "Failed to allocate FFT configuration.");
  EXPECT_EQ(ne10_calls().init, 1);
  EXPECT_EQ(ne10_calls().alloc, 1);
  EXPECT_EQ(ne10_calls().last_alloc_length, 1024);
  EXPECT_TRUE(ne10_calls().destroyed.empty());
}

TEST_F(FftConstruction, FailedInitialisationPlansNothing) {
  ne10_calls().init_failure = NE10_ERR;
  EXPECT_EQ(construction_error(1024), "Failed to initialize FFT.");
  EXPECT_EQ(ne10_calls().init, 1);
  EXPECT_EQ(ne10_calls().alloc, 0);
}

TEST_F(FftConstruction, EachObjectInitialisesPlansAndReleasesItsOwnConfiguration) {
  {
    FFT first(480);
    FFT second(480);
    EXPECT_EQ(ne10_calls().init, 2);
    ASSERT_EQ(ne10_calls().allocated.size(), 2u);
    EXPECT_NE(ne10_calls().allocated[0], ne10_calls().allocated[1]);
    EXPECT_EQ(ne10_calls().last_alloc_length, 480);
    EXPECT_TRUE(ne10_calls().destroyed.empty());
  }
  std::vector<ne10_fft_cfg_float32_t> destroyed = ne10_calls().destroyed;
  std::vector<ne10_fft_cfg_float32_t> allocated = ne10_calls().allocated;
  std::sort(destroyed.begin(), destroyed.end());
  std::sort(allocated.begin(), allocated.end());
  EXPECT_EQ(destroyed, allocated);
}

// FFTs constructed on several threads at once: every constructor still initialises Ne10, one
// call at a time, and every object transforms correctly. Run under ThreadSanitizer by the tsan
// preset, which also sees an unserialised call through the ne10_init record.
using FftConcurrency = Ne10SeamTest;

TEST_F(FftConcurrency, ConstructionsOnSeveralThreadsInitialiseNe10OneAtATime) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  init_overlap().most = 0;
  init_overlap().linger = true;
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&waiting, t] {
      // All threads start constructing together.
      --waiting;
      while (waiting > 0) {
        std::this_thread::yield();
      }
      for (int round = 0; round < kRounds; ++round) {
        // Lengths planned by Ne10 and lengths the library computes itself.
        const std::size_t len = (t + round) % 2 == 0 ? 64 : 60;
        FFT fft(len);
        Signal impulse(len);
        impulse[0] = {1.0f, 0.0f};
        const Signal spectrum = fft.fft(impulse);
        EXPECT_LE(max_error(spectrum, Signal(len, {1.0f, 0.0f})), 1e-6)
            << "thread " << t << ", len " << len;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  init_overlap().linger = false;
  EXPECT_EQ(init_overlap().most, 1);
  EXPECT_EQ(ne10_calls().init, kThreads * kRounds);
  EXPECT_EQ(ne10_calls().alloc, kThreads * kRounds / 2);
  EXPECT_EQ(ne10_calls().destroyed.size(), ne10_calls().allocated.size());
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

}  // namespace
