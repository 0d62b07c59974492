// One value of every alternative, with the awkward cases (NaN, infinities, negative zero, text
// beyond ASCII, empty rows), published by the encoding's sample program and by the live view's
// test host. expected_values.cjs holds what the viewers' readers must decode them to.
#ifndef BLOCKSUPPORT_ENCODING_TESTS_SAMPLE_VALUES_H
#define BLOCKSUPPORT_ENCODING_TESTS_SAMPLE_VALUES_H

#include <limits>
#include <string>
#include <vector>

#include "debug_data.h"

// Returns the samples in the order of the alternatives.
inline std::vector<DebugValue> sample_values() {
  const float inf = std::numeric_limits<float>::infinity();
  return {
      std::string("h\xc3\xa9llo"),
      -123456,
      0.1f,
      true,
      std::vector<int>{1, -2, 2147483647},
      std::vector<std::vector<int>>{{1, 2}, {}, {3}},
      std::vector<float>{0.1f, std::numeric_limits<float>::quiet_NaN(), inf, -inf, -0.0f},
      DebugFormats::MultiPlot(),
      DebugFormats::XYdata(3),
      DebugFormats::BWImage(2, 2),
      DebugFormats::RGBImage(2, 2),
  };
}

#endif  // BLOCKSUPPORT_ENCODING_TESTS_SAMPLE_VALUES_H
