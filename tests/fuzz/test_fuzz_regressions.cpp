// Replays every stored fuzz input through its target's check, without libFuzzer: the seed corpus
// in corpus/<target>/ and each input that ever made a target fail, kept in regressions/<target>/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_checks.h"

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  void (*check)(const std::uint8_t*, std::size_t);
};

// Names the target in test listings.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

// Each name serves as the directory name under corpus and regressions and as the suffix of the
// test's name, so it must keep to letters, digits and underscores.
const Target kTargets[] = {
    {"config", fuzz::check_config},
    {"store", fuzz::check_store},
    {"status_cache", fuzz::check_status_cache},
    {"fft", fuzz::check_fft},
};

std::vector<fs::path> inputs_of(const std::string& target) {
  std::vector<fs::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(BLOCKSUPPORT_FUZZ_DIR) / kind / target;
    // A target without one of the two directories is fine, and directory_iterator would throw on a
    // missing path.
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  // Directory iteration has no specified order; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzInputs : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzInputs, EveryStoredInputPassesItsCheck) {
  const Target& target = GetParam();
  const std::vector<fs::path> files = inputs_of(target.name);
  // Without this, a wrong directory would let the test pass having checked nothing.
  EXPECT_FALSE(files.empty()) << "no seed corpus for " << target.name;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream stream(file, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(stream)),
                                  std::istreambuf_iterator<char>());
    // Exceptions are caught per file, so one failing input does not hide the ones after it; the
    // trace above adds the file's path to the failure.
    try {
      target.check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } catch (const fuzz::FuzzFailure& failure) {
      // This handler has to come first, since `FuzzFailure` is itself a std::exception and would
      // otherwise be reported as one that escaped the check.
      ADD_FAILURE() << failure.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "exception left the check: " << error.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
