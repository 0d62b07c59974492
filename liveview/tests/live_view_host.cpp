// A host for the Node and browser tests: it starts the live view the way a block's host does
// (set_debug_data_ws), publishes one sample of every alternative once under "sample/<type>"
// (sample_values.h), and changing values of every plain kind 20 times a second under "demo/...",
// until its standard input closes. A line "text WORD" on standard input publishes WORD under
// "demo/text" at once.
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "debug_data.h"
#include "live_view.h"
#include "quenvar.h"
#include "sample_values.h"

int main() {
  LiveView::install();        // linked with --as-needed, the host must use the component
  DebugData::enabled = true;  // this host stands for a development device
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
  // A key whose topic needs escapes.
  store.set("sample/dotted.key 1", 7);

  std::atomic<bool> running{true};
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.rfind("text ", 0) == 0) store.set("demo/text", line.substr(5));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  input.join();
  set_debug_data_ws(false);
  return 0;
}
