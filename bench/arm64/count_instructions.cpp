// Prints how many ARM64 instructions one call of the FFT and of the debug-data store's set takes,
// counted exactly by insn_count_plugin.c under qemu-aarch64 (run.sh builds and runs both), and,
// for the set, what a bare store (one std::mutex and a std::map) takes for the same call.
//
// Each case runs its call k times and 2k times between two marker system calls; the difference
// of the two counts divided by k is the cost of one call with its share of the loop (and of the
// std::function call: the 6-instruction check loop shows that share, 12 instructions), free of the
// markers' own cost. Every call runs twice before counting, so that lazy binding and first-touch
// allocations are not counted, and each count is taken three times and the least kept: the first
// count of a series can come out one instruction higher. The figures are then whole numbers,
// except for `set` of a vector, whose allocations take different paths in the C library's
// allocator from call to call; that figure is the mean over k calls.
//
// Usage: count_instructions <file the plugin writes its counts to>.
#include <NE10.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "debug_data.h"
#include "fft.h"
#include "random_signal.h"

namespace {

// The plugin's marker: system call 0x7b10, which Linux does not use (qemu answers ENOSYS), with
// argument 0 to restart the count and 1 to write it out.
constexpr long kMarker = 0x7b10;

void marker(long what) {
  register long number asm("x8") = kMarker;
  register long argument asm("x0") = what;
  asm volatile("svc #0" : "+r"(argument) : "r"(number) : "memory");
}

class Counter {
 public:
  explicit Counter(const char* path) : path_(path) {}

  // Returns the instructions of one run of body, from (count of 2k runs - count of k runs) / k.
  double per_call(const std::function<void()>& body, long k) {
    body();
    body();
    const std::uint64_t once = least_count(body, k);
    const std::uint64_t twice = least_count(body, 2 * k);
    return static_cast<double>(twice - once) / static_cast<double>(k);
  }

 private:
  std::uint64_t least_count(const std::function<void()>& body, long runs) {
    return std::min({count(body, runs), count(body, runs), count(body, runs)});
  }

  std::uint64_t count(const std::function<void()>& body, long runs) {
    marker(0);
    // Not unrolled, so that every run costs the same loop overhead whatever the number of runs.
#pragma GCC unroll 1
    for (long i = 0; i < runs; ++i) {
      body();
    }
    marker(1);
    // The plugin appends one line per count; the last one is this count.
    std::ifstream file(path_);
    std::uint64_t value = 0;
    std::uint64_t last = 0;
    while (file >> value) {
      last = value;
    }
    return last;
  }

  std::string path_;
};

// Prints one row; per_64, the ratio to the raw 64-point Ne10 transform, only for the FFT.
void print(const char* what, std::size_t n, double instructions, double per_64 = 0.0) {
  if (per_64 > 0.0) {
    std::printf("%-38s %7zu %12.2f %9.2f\n", what, n, instructions, per_64);
  } else {
    std::printf("%-38s %7zu %12.2f %9s\n", what, n, instructions, "-");
  }
}

// A loop of exactly 6 instructions per iteration, to check the counts: 6.0 per call.
void six_instruction_loop() {
  asm volatile(
      "mov x9, #1000\n"
      "1: nop\n nop\n nop\n nop\n"
      "subs x9, x9, #1\n"
      "b.ne 1b\n"
      :
      :
      : "x9", "cc");
}

// The reference for a publication: what one must do at the least, as a bare store does it. Read
// the steady clock before the lock, lock one std::mutex, find or insert the key in a std::map of
// (value, timestamp) and assign both. Called through the same kind of virtual call as the store's
// `set`, with the same by-value arguments.
class BareStore {
 public:
  virtual ~BareStore() = default;
  virtual void set(std::string key, DebugValue value);

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<DebugValue, std::uint64_t>> entries_;
};

__attribute__((noinline)) void BareStore::set(std::string key, DebugValue value) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto stamp = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000);
  std::lock_guard<std::mutex> lock(mutex_);
  auto& entry = entries_[key];
  entry.first = std::move(value);
  entry.second = stamp;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <count file written by insn_count_plugin>\n", argv[0]);
    return 2;
  }
  Counter counter(argv[1]);
  const long k = 100;

  std::printf("%-38s %7s %12s %9s\n", "call", "n", "instructions", "x Ne10@64");
  const double loop = counter.per_call(six_instruction_loop, k);
  print("check: 1000 x 6-instruction loop", 1000, loop);

  if (ne10_init() != NE10_OK) {
    std::fprintf(stderr, "ne10_init failed: run with -L <folder holding an ARM64 proc/cpuinfo>\n");
    return 1;
  }
  // One call of Ne10's NEON transform of n points, on the vectors in and out.
  const auto raw_ne10 = [&counter](std::vector<std::complex<float>>& in,
                                   std::vector<std::complex<float>>& out, long runs) {
    ne10_fft_cfg_float32_t cfg =
        ne10_fft_alloc_c2c_float32_neon(static_cast<ne10_int32_t>(in.size()));
    const double raw = counter.per_call(
        [&] {
          ne10_fft_c2c_1d_float32_neon(reinterpret_cast<ne10_fft_cpx_float32_t*>(out.data()),
                                       reinterpret_cast<ne10_fft_cpx_float32_t*>(in.data()), cfg,
                                       0);
        },
        runs);
    ne10_fft_destroy_c2c_float32(cfg);
    return raw;
  };
  double ne10_64 = 0.0;
  for (const std::size_t n : {64u, 1024u, 65536u}) {
    const long runs = n > 4096 ? 10 : k;
    std::vector<std::complex<float>> in = random_signal(n);
    std::vector<std::complex<float>> out(n);
    const double raw = raw_ne10(in, out, runs);
    if (n == 64) {
      ne10_64 = raw;
    }
    print("raw Ne10", n, raw, raw / ne10_64);

    FFT fft(n);
    const std::vector<float> real(n, 0.5f);
    const double wrapper = counter.per_call([&] { fft.fft(in, out); }, runs);
    print("FFT::fft(in, out)", n, wrapper, wrapper / ne10_64);
    const double returning = counter.per_call([&] { out = fft.fft(in); }, runs);
    print("out = FFT::fft(in)", n, returning, returning / ne10_64);
    const double real_input = counter.per_call([&] { fft.fft(real, out); }, runs);
    print("FFT::fft(real, out)", n, real_input, real_input / ne10_64);
  }

  // The lengths the library computes itself; Ne10's own transform of the same length (whose
  // result is wrong) is counted for scale.
  for (const std::size_t n : {20u, 24u, 36u, 40u, 48u, 60u}) {
    FFT fft(n);
    std::vector<std::complex<float>> in = random_signal(n);
    std::vector<std::complex<float>> out(n);
    const double raw = raw_ne10(in, out, k);
    print("raw Ne10 (wrong result)", n, raw, raw / ne10_64);
    const double forward = counter.per_call([&] { fft.fft(in, out); }, k);
    print("own length FFT::fft(in, out)", n, forward, forward / ne10_64);
    const double inverse = counter.per_call([&] { fft.ifft(in, out); }, k);
    print("own length FFT::ifft(in, out)", n, inverse, inverse / ne10_64);
  }

  DebugData::enabled = true;
  IDebugDataInternal& store = debug_data();
  auto bare_store = std::make_unique<BareStore>();
  BareStore* volatile bare = bare_store.get();  // keeps the call virtual, as the store's is
  const std::vector<float> floats(1024, 0.25f);
  const double set_int = counter.per_call([&] { store.set("frame", 42); }, k);
  const double bare_int = counter.per_call([&] { bare->set("frame", 42); }, k);
  print("set int", 1, set_int);
  print("bare mutex + std::map set int", 1, bare_int);
  const double set_floats = counter.per_call([&] { store.set("spectrum", floats); }, k);
  const double bare_floats = counter.per_call([&] { bare->set("spectrum", floats); }, k);
  print("set 1024 floats", 1024, set_floats);
  print("bare mutex + std::map set 1024 floats", 1024, bare_floats);
  std::printf("set / bare: int %.3f, 1024 floats %.3f\n", set_int / bare_int,
              set_floats / bare_floats);
  return 0;
}
