// Every C++ example of the README and of the installed headers, copied as written. Each sits in a
// function of its own, after the few names it assumes (a signal, a bus, a configuration). The file
// is compiled, not run: it shows that the examples are valid code against the headers. (The
// README's test-kit example is a test of examples/level_block, which runs.)
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "NE10.h"
#include "algo_helpers.h"
#include "block_config_utils.h"
#include "blocksupport/testkit/dbus_fake_flag_service.h"
#include "blocksupport/testkit/dbus_private_bus.h"
#include "blocksupport/testkit/log_capture.h"
#include "debug_data.h"
#include "feature_flag.h"
#include "fft.h"
#include "quenvar.h"
#include "status_cache.h"
#include "statuscache.h"

// clang-format off

// ---------------------------------------------------------------------------------------------
// README.md

void readme_debug_data() {
  DebugData::enabled = true;   // a test or a workstation: the switch files are absent
  DebugDataInternal& store = debug_data();
  store.set("tracker.count", 3);
  store.set("tracker.scores", std::vector<float>{0.5f, 0.75f});
  int count = store.get<int>("tracker.count");            // 3
  std::string text = store.format("tracker.count", 2, 4); // "   3"
  store.to_file("/tmp/debug.json", 2);                    // replaced in one step
  (void)count;
}

void readme_algo_helpers(std::int64_t frame_us, float sample) {
  float smoothed = 0;
  AlgoHelpers::TimestampTimer timer(30.0f);            // at most 30 runs per second
  auto level = timer.create_iir_filter(0.5f);          // half time 0.5 s
  if (timer.tick(std::chrono::microseconds(frame_us))) smoothed = level.next(sample);
  (void)smoothed;
}

void readme_fft(const std::vector<std::complex<float>>& samples) {
  FFT fft(get_fft_size_ceil(1000));                               // 1000
  std::vector<std::complex<float>> spectrum = fft.fft(samples);   // samples.size() == 1000
  std::vector<std::complex<float>> back = fft.ifft(spectrum);     // back ~ samples
}

void readme_block_config(Quenvar::BlockConfiguration& config) {
  BlockConfigUtils::set(config, {{"gain", 2.5}, {"ids", {4, 5}}}, "cfg.");
  // config.set("cfg.gain", 2.5); config.set("cfg.ids", std::vector<int>{4, 5});
}

void readme_feature_flag(sd_bus* bus) {
  FeatureFlag night("night_mode");
  night.set_bus(bus);                  // bus: an sd_bus* the host opens and processes
  if (night.flag_enabled()) { /* ... */ }
}

void readme_status_cache() {
  StatusCache status("camera", "state", 16);   // the entry holds 16 spaces
  status.set("warming up");                    // written; repeating it makes no call
  std::string text = status.get();             // "warming up"
}

// ---------------------------------------------------------------------------------------------
// Headers

void debug_data_h() {
  DebugData::enabled = true;
  DebugDataInternal& store = debug_data();
  store.set("frame", 42);
  store.set("spectrum", std::vector<float>{0.5f, 1.5f});
  int frame = store.get<int>("frame");              // 42
  float wrong = store.get<float>("frame");          // 0.0: no conversion between alternatives
  std::string text = store.format("frame", 2, 5);   // "   42"
  std::string doc = store.to_json(-1);
  // {"frame":{"timestamp":...,"value":null},"spectrum":{"timestamp":...,"value":null}}
  store.to_file("/tmp/debug.json", 2);              // via /tmp/debug.json-temp.XXXXXX, renamed
  (void)frame;
  (void)wrong;
}

void algo_helpers_h(const std::vector<float>& spectrum, float measured, std::int64_t capture_time_us) {
  float smoothed = 0;
  std::vector<float> bins = AlgoHelpers::linspace(0.0f, 1.0f, 5, true);  // 0, 0.25, ..., 1
  std::vector<std::size_t> peaks = AlgoHelpers::find_peaks(spectrum, 0.2f);

  AlgoHelpers::AlgoTimer timer(10.0f, 0.0f);           // at most 10 runs per second, no fps override
  auto level = timer.create_iir_filter(0.5f);          // half time 0.5 s
  if (timer.tick()) smoothed = level.next(measured);   // once per frame

  AlgoHelpers::TimestampTimer frames(30.0f);           // the same, on frame timestamps
  if (frames.tick(std::chrono::microseconds(capture_time_us))) { /* process the frame */ }
  (void)smoothed;
}

void fft_h(const std::vector<std::complex<float>>& samples) {
  FFT fft(get_fft_size_ceil(1000));                               // 1000 is in the table
  std::vector<std::complex<float>> spectrum = fft.fft(samples);   // samples.size() == 1000
  std::vector<std::complex<float>> back = fft.ifft(spectrum);     // back ~ samples
}

void block_config_utils_h() {
  Quenvar::BlockConfiguration config;
  const nlohmann::json data = {{"gain", 2.5}, {"zones", {{{"x", 1}}, {{"x", 2}}}}};
  BlockConfigUtils::set(config, data, "cfg.");
  // config.set("cfg.gain", 2.5);     as double
  // config.set("cfg.zones.0.x", 1);  as int
  // config.set("cfg.zones.1.x", 2);  as int
}

void feature_flag_h() {
  sd_bus* bus = nullptr;
  sd_bus_open_system(&bus);             // opened, processed and closed by the caller
  FeatureFlag night_mode("night_mode");
  night_mode.set_bus(bus);              // blocks until the service answers
  if (night_mode.flag_enabled()) { /* night mode */ }
  sd_bus_process(bus, nullptr);         // in the caller's loop: dispatches signals and replies
}

void status_cache_h() {
  StatusCache status("camera", "state", 16);   // the entry now holds 16 spaces
  status.set("warming up");                    // written
  status.set("warming up");                    // unchanged: no call into the store
  std::string text = status.get();             // "warming up", read from the store
}

void quenvar_h(const std::string& path) {
  Quenvar::BlockConfiguration config;
  config.set("gain", 2.5);
  Quenvar::ilog(2) << "gain set to " << 2.5;   // one record at level 2, sent when the
                                               // statement ends
  Quenvar::ilog(1) << "Failed to open " << path;
}

void statuscache_h() {
  char text[] = "ready";
  sc_entry entry = {"state", sizeof text, text, SC_KIND_TEXT};
  sc_entry* list[] = {&entry, NULL};
  sc_create_group("camera", 64, 0, 16);    // 0, or -1 with errno EEXIST the second time
  sc_set_group("camera", list, 0);         // 1: one entry written
}

void ne10_h() {
  ne10_fft_cpx_float32_t signal[1024] = {{1.0f, 0.0f}}, spectrum[1024];
  ne10_init();                                          // NE10_OK
  ne10_fft_cfg_float32_t cfg = ne10_fft_alloc_c2c_float32_neon(1024);
  if (cfg != NULL) {
    ne10_fft_c2c_1d_float32_neon(spectrum, signal, cfg, 0);   // forward, unscaled
    ne10_fft_c2c_1d_float32_neon(signal, spectrum, cfg, 1);   // inverse, scaled by 1/1024
    ne10_fft_destroy_c2c_float32(cfg);
  }
}

void dbus_private_bus_h() {
  PrivateBus bus;                       // starts the daemon; throws when it cannot
  BusConnection client = bus.connect(); // one client connection, closed when it goes
  FeatureFlag flag("night_mode");
  flag.set_bus(client.get());           // the code under test uses the private bus
  // ~PrivateBus stops the daemon by its pid and removes the directory
}

void dbus_fake_flag_service_h() {
  PrivateBus bus;
  FakeFlagService service(bus.address());
  service.set_flag("foo", true);              // "Get" of foo now answers {"foo": true}
  service.queue_answer(FakeFlagService::Answer::error(SD_BUS_ERROR_ACCESS_DENIED, "locked"));
  service.emit_features_set({"foo"});
}

// log_capture.h
using GainTest = LogCaptureTest;              // every test starts with an empty capture
TEST_F(GainTest, LogsAGainOutOfRange) {
  Quenvar::ilog(2) << "gain out of range";
  EXPECT_EQ(captured_logs(), (std::vector<LogRecord>{{2, "gain out of range"}}));
}

// clang-format on
