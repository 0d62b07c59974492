// A host for the Node and browser tests: it starts the live view the way a block's host does
// (set_debug_data_ws), publishes one sample of every alternative once under "sample/<type>"
// (sample_values.h), and changing values of every plain kind 20 times a second under "demo/...",
// until its standard input closes. A line "text WORD" on standard input publishes WORD under
// "demo/text" at once; "int N" and "float X" publish N (an int) or X (a float) under "demo/flip",
// a key whose type changes. With "--keys N" it also publishes N integer keys "keys/<i>" (i from 0,
// zero-padded to one width) with the value 123456 + i, once a second.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "blocksupport/liveview/live_view.h"
#include "debug_data.h"
#include "quenvar.h"
#include "sample_values.h"

namespace {

// The keys of "--keys N", in the order the store sorts them.
std::vector<std::string> numbered_keys(int count) {
  const std::size_t width = std::to_string(count > 0 ? count - 1 : 0).size();
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    const std::string digits = std::to_string(i);
    keys.push_back("keys/" + std::string(width - digits.size(), '0') + digits);
  }
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  int key_count = 0;
  if (argc == 3 && std::strcmp(argv[1], "--keys") == 0) {
    key_count = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::cerr << "usage: live_view_host [--keys N]\n";
    return 2;
  }
  const std::vector<std::string> numbered = numbered_keys(key_count);
  blocksupport::liveview::install();  // linked with --as-needed, the host must use the component
  DebugData::enabled = true;          // this host stands for a development device
  DebugDataInternal& store = debug_data();
  store.set("demo/once", 1);
  set_debug_data_ws(true);

  Quenvar::Block block("test_block");
  Quenvar::BlockConfiguration first, second;
  first.set("gain", 2.5);
  first.set("name", std::string("spectrum"));
  second.set("taps", std::vector<int>{1, 2, 3});
  const RegisteredBlock handle = store.register_block(block, first, second);
  if (handle.name() == nullptr) return 1;

  const char* const sample_keys[] = {
      "string",      "int",       "float",  "bool",    "IntVector", "NestedIntVector",
      "FloatVector", "MultiPlot", "XYdata", "BWImage", "RGBImage"};
  const std::vector<DebugValue> samples = sample_values();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    store.set(std::string("sample/") + sample_keys[i], samples[i]);
  }
  // A key whose topic needs escapes, and one beyond ASCII.
  store.set("sample/dotted.key 1", 7);
  store.set("sample/\u00e9t\u00e9", 8);

  std::atomic<bool> running{true};
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.rfind("text ", 0) == 0) store.set("demo/text", line.substr(5));
      if (line.rfind("int ", 0) == 0) store.set("demo/flip", std::atoi(line.c_str() + 4));
      if (line.rfind("float ", 0) == 0) {
        store.set("demo/flip", std::strtof(line.c_str() + 6, nullptr));
      }
    }
    running = false;
  });
  store.set("demo/text", std::string("waiting"));
  for (int i = 0; running; ++i) {
    const float t = static_cast<float>(i) / 20.0f;
    store.set("demo/counter", i);
    store.set("demo/sine", std::sin(t));
    store.set("demo/flag", i % 40 < 20);
    store.set("demo/nan", std::nanf(""));
    std::vector<float> spectrum(64);
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
      spectrum[k] =
          std::exp(-std::pow((static_cast<float>(k) - 20.0f - 10.0f * std::sin(t)) / 4.0f, 2.0f));
    }
    store.set("demo/spectrum", spectrum);
    store.set("demo/matrix", std::vector<std::vector<int>>{{i, i + 1}, {i * 2}});
    store.set("demo/ints", std::vector<int>{i, -i});
    if (i == 10) store.erase("demo/once");
    if (i % 20 == 0) {
      for (std::size_t k = 0; k < numbered.size(); ++k) {
        store.set(numbered[k], 123456 + static_cast<int>(k));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  input.join();
  set_debug_data_ws(false);
  return 0;
}
