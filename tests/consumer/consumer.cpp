// A block author's program built against BlockSupport from outside its tree. It exits non-zero
// when a family does not behave, so building and running it checks the package end to end.
#include <chrono>
#include <complex>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "algo_helpers.h"
#include "block_config_utils.h"
#include "debug_data.h"
#include "feature_flag.h"
#include "fft.h"
#include "quenvar.h"
#include "status_cache.h"

namespace {

int failures = 0;

// Counts a failure and carries on, so one run can report several broken families; main turns a
// non-zero count into exit status 1.
void check(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "consumer: " << what << " failed\n";
    ++failures;
  }
}

}  // namespace

int main() {
  DebugData::enabled = true;
  DebugDataInternal& store = debug_data();
  store.set("consumer.frame", 42);
  check(store.get<int>("consumer.frame") == 42, "debug data");
  // The last argument is the width: the two digits of 42 are padded to four characters.
  check(store.format("consumer.frame", 0, 4) == "  42", "debug data formatting");

  // The running sums are 1, 1 + 2 = 3 and 3 + 3 = 6, small integers that float holds exactly, so
  // == is enough.
  check(AlgoHelpers::cumsum({1, 2, 3}) == std::vector<float>{1, 3, 6}, "vector helpers");
  AlgoHelpers::TimestampTimer timer(10.0f);
  check(timer.tick(std::chrono::microseconds(100000)), "timestamp timer");

  FFT fft(get_fft_size_ceil(5));
  const std::vector<std::complex<float>> spectrum = fft.fft(std::vector<float>(8, 1.0f));
  // Size 5 must round up to 8 to match the input. Bin 0 is the sum of the eight ones, 8 + 0i,
  // compared with a tolerance for rounding.
  check(spectrum.size() == 8 && std::abs(spectrum[0] - std::complex<float>(8, 0)) < 1e-4f, "FFT");

  Quenvar::BlockConfiguration config;
  BlockConfigUtils::set(config, nlohmann::json{{"gain", 2}}, "");
  check(config.history().size() == 1 && config.history()[0].first == "gain", "configuration");

  StatusCache status("consumer", "state", 8);
  status.set("ok");
  check(status.get() == "ok", "status cache");

  FeatureFlag flag("consumer_feature");
  // No set_bus call came before, so the flag has to read as off.
  check(!flag.flag_enabled(), "feature flag without a bus");

  if (failures != 0) return 1;
  std::cout << "consumer: ok\n";
  return 0;
}
