// Tests of the Ne10-compatible layer in platform/ne10 on its own: what it plans. Its transforms
// are tested through FFT in test_fft. Built only where the layer is, since the real Ne10 plans
// other lengths.
#include <NE10.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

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
