// The libFuzzer entry point of one fuzz target; BLOCKSUPPORT_FUZZ_CHECK names its check.
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    fuzz::BLOCKSUPPORT_FUZZ_CHECK(data, size);
  } catch (const fuzz::FuzzFailure& failure) {
    std::fprintf(stderr, "check failed: %s\n", failure.what());
    std::abort();
  }
  return 0;
}
