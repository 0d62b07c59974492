// block_demo: a tiny host that runs one spectrum block over synthetic frames, using every family
// of the support library together.
//
//   block_demo [--live] [CONFIG.json [SNAPSHOT.json]]
//
// The block's configuration is loaded from a JSON file into a Quenvar::BlockConfiguration; each
// frame is a sum of tones plus noise with a capture timestamp. The block rate-limits itself on
// those timestamps, transforms each accepted frame, finds the tones, smooths the dominant
// frequency, publishes its values as debug data and keeps a status text in the status cache. At
// the end the debug data is saved as a snapshot and a summary is printed: why frames were skipped,
// the FFT's bin width, the time per frame, the tones found, and the published values as read back
// from the store (the snapshot file holds keys and timestamps only).
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <complex>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "algo_helpers.h"
#include "block_config_utils.h"
#include "debug_data.h"
#include "fft.h"
#include "quenvar.h"
#include "status_cache.h"

#ifndef BLOCK_DEMO_DEFAULT_CONFIG
#define BLOCK_DEMO_DEFAULT_CONFIG "block_demo.json"
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;

using Quenvar::BlockConfiguration;

// ---------------------------------------------------------------------------------------------
// Reading settings back from the block configuration

const BlockConfiguration::Value& require(const BlockConfiguration& config, const std::string& key) {
  const BlockConfiguration::Value* value = config.find(key);
  if (value == nullptr)
    throw std::runtime_error("the configuration lacks the setting '" + key + "'");
  return *value;
}

double number(const BlockConfiguration& config, const std::string& key) {
  const BlockConfiguration::Value& value = require(config, key);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* i = std::get_if<int>(&value)) return *i;
  throw std::runtime_error("the setting '" + key + "' must be a number");
}

std::vector<double> numbers(const BlockConfiguration& config, const std::string& key) {
  const BlockConfiguration::Value& value = require(config, key);
  if (const auto* d = std::get_if<std::vector<double>>(&value)) return *d;
  if (const auto* i = std::get_if<std::vector<int>>(&value)) return {i->begin(), i->end()};
  throw std::runtime_error("the setting '" + key + "' must be a list of numbers");
}

std::string text(const BlockConfiguration& config, const std::string& key) {
  const BlockConfiguration::Value& value = require(config, key);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  throw std::runtime_error("the setting '" + key + "' must be a string");
}

int positive_int(const BlockConfiguration& config, const std::string& key) {
  const double value = number(config, key);
  if (!(value >= 1 && value <= 1e7) || value != std::floor(value)) {
    throw std::runtime_error("the setting '" + key + "' must be a whole number from 1 to 10000000");
  }
  return static_cast<int>(value);
}

double positive(const BlockConfiguration& config, const std::string& key) {
  const double value = number(config, key);
  if (!(value > 0) || !std::isfinite(value)) {
    throw std::runtime_error("the setting '" + key + "' must be a positive number");
  }
  return value;
}

std::string describe(const BlockConfiguration::Value& value) {
  std::ostringstream out;
  std::visit(
      [&out](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out << '"' << held << '"';
        } else if constexpr (std::is_same_v<T, bool>) {
          out << (held ? "true" : "false");
        } else if constexpr (std::is_arithmetic_v<T>) {
          out << held;
        } else {
          out << '[';
          for (std::size_t i = 0; i < held.size(); ++i) {
            if (i != 0) out << ", ";
            if constexpr (std::is_same_v<typename T::value_type, std::string>) {
              out << '"' << held[i] << '"';
            } else {
              out << held[i];
            }
          }
          out << ']';
        }
      },
      value);
  return out.str();
}

// ---------------------------------------------------------------------------------------------
// The block

struct Tone {
  double frequency;
  double amplitude;
};

struct FrameResult {
  bool accepted = false;
  std::string skip_reason;  // why the rate limit skipped the frame, when not accepted
  std::vector<float> peaks_hz;
  float dominant_hz = 0;
  float smoothed_hz = 0;
};

class SpectrumBlock : public Quenvar::Block {
 public:
  explicit SpectrumBlock(const BlockConfiguration& config)
      : Quenvar::Block(text(config, "block.name")),
        sample_rate_(positive(config, "capture.sample_rate")),
        samples_per_frame_(
            static_cast<std::size_t>(positive_int(config, "capture.samples_per_frame"))),
        peak_threshold_(static_cast<float>(number(config, "analysis.peak_threshold"))),
        fft_length_(get_fft_size_ceil(samples_per_frame_)),
        fft_(fft_length_),
        max_runs_per_second_(positive(config, "analysis.max_runs_per_second")),
        timer_(static_cast<float>(max_runs_per_second_)),
        smoothed_(timer_.create_iir_filter(
            static_cast<float>(positive(config, "analysis.smoothing_half_time")))),
        status_(text(config, "status.group"), text(config, "status.entry"),
                positive_int(config, "status.max_length")) {}

  SpectrumBlock(const SpectrumBlock&) = delete;
  SpectrumBlock& operator=(const SpectrumBlock&) = delete;

  std::size_t fft_length() const { return fft_length_; }
  // The width of one FFT bin: the resolution of every frequency the block finds.
  double bin_width_hz() const { return sample_rate_ / static_cast<double>(fft_length_); }
  std::string status_text() { return status_.get(); }

  // Processes one frame captured at `timestamp`; does nothing when the rate limit rejects it.
  FrameResult process(std::chrono::microseconds timestamp, const std::vector<float>& samples) {
    FrameResult result;
    if (!timer_.tick(timestamp)) {
      result.skip_reason = skip_reason(timestamp);
      return result;
    }
    result.accepted = true;
    last_run_ = timestamp;
    ++accepted_;

    // Zero-pad the frame to the transform length and keep the magnitudes up to Nyquist, scaled so
    // that a tone's peak reads as its amplitude.
    std::vector<float> padded(fft_length_, 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin());
    const std::vector<std::complex<float>> spectrum = fft_.fft(padded);
    std::vector<float> magnitude(fft_length_ / 2 + 1);
    const float scale = 2.0f / static_cast<float>(samples.size());
    for (std::size_t k = 0; k < magnitude.size(); ++k) magnitude[k] = std::abs(spectrum[k]) * scale;

    const float strongest = *std::max_element(magnitude.begin(), magnitude.end());
    std::size_t dominant = 0;
    for (const std::size_t bin : AlgoHelpers::find_peaks(magnitude, peak_threshold_)) {
      // The detector always reports its last candidate; keep only real tones.
      if (magnitude[bin] < peak_threshold_ * strongest) continue;
      result.peaks_hz.push_back(bin_frequency(bin));
      if (magnitude[bin] > magnitude[dominant]) dominant = bin;
    }
    result.dominant_hz = bin_frequency(dominant);
    result.smoothed_hz = smoothed_.next(result.dominant_hz);

    DebugDataInternal& debug = debug_data();
    debug.set("spectrum.frame", accepted_);
    debug.set("spectrum.dominant_hz", result.dominant_hz);
    debug.set("spectrum.smoothed_hz", result.smoothed_hz);
    debug.set("spectrum.peaks_hz", result.peaks_hz);
    debug.set("spectrum.magnitude", std::move(magnitude));

    std::ostringstream status;
    status << std::fixed << std::setprecision(1) << "frame " << accepted_ << ": dominant "
           << result.smoothed_hz << " Hz, " << result.peaks_hz.size() << " tones";
    status_.set(status.str());
    return result;
  }

 private:
  // The timer accepts a frame once at least 1 / max_runs_per_second has passed since the last
  // accepted one, or since time 0 before the first.
  std::string skip_reason(std::chrono::microseconds timestamp) const {
    std::ostringstream reason;
    reason << std::fixed << std::setprecision(1)
           << std::chrono::duration<double, std::milli>(timestamp - last_run_).count()
           << " ms since " << (accepted_ == 0 ? "the start" : "the last run") << ", but "
           << std::defaultfloat << std::setprecision(6) << max_runs_per_second_ << " runs/s need "
           << std::fixed << std::setprecision(1) << 1000.0 / max_runs_per_second_
           << " ms between runs";
    return reason.str();
  }

  float bin_frequency(std::size_t bin) const {
    return static_cast<float>(static_cast<double>(bin) * sample_rate_ /
                              static_cast<double>(fft_length_));
  }

  double sample_rate_;
  std::size_t samples_per_frame_;
  float peak_threshold_;
  std::size_t fft_length_;
  FFT fft_;
  double max_runs_per_second_;
  AlgoHelpers::TimestampTimer timer_;
  AlgoHelpers::TimestampTimer::Filter smoothed_;
  StatusCache status_;
  int accepted_ = 0;
  std::chrono::microseconds last_run_{0};
};

// ---------------------------------------------------------------------------------------------
// The host

nlohmann::json load_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open the configuration file '" + path + "'");
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::parse_error& error) {
    throw std::runtime_error("malformed configuration file '" + path + "': " + error.what());
  }
}

// Raised by Ctrl-C in live mode.
volatile std::sig_atomic_t stop_requested = 0;
extern "C" void request_stop(int) { stop_requested = 1; }

void print_usage(std::ostream& out) {
  out << "usage: block_demo [--live] [CONFIG.json [SNAPSHOT.json]]\n"
      << "  --live         run in real time until Ctrl-C, with the live view on (needs\n"
      << "                 libblocksupport-liveview linked or preloaded; scripts/demo.sh --live "
         "does that)\n"
      << "  CONFIG.json    block configuration (default: " << BLOCK_DEMO_DEFAULT_CONFIG << ")\n"
      << "  SNAPSHOT.json  where to save the debug-data snapshot (default: in the temp "
         "directory)\n";
}

// What the host saw over the whole run.
struct RunStats {
  int frames = 0;
  int accepted = 0;
  // The first skipped frame of each kind (before the first run, after a run), and its reason.
  std::vector<std::pair<int, std::string>> skip_examples;
  std::chrono::nanoseconds processing{0};  // of the accepted frames, in total
  std::chrono::nanoseconds slowest{0};
  FrameResult last;  // the last accepted frame
};

void print_configuration(const std::string& path, const BlockConfiguration& config) {
  std::cout << "Configuration from " << path << " (" << config.history().size() << " settings):\n";
  for (const auto& [key, value] : config.history()) {
    std::cout << "  " << key << " = " << describe(value) << "\n";
  }
}

void print_frames(const SpectrumBlock& block, const RunStats& stats, double frame_rate) {
  std::cout << "\nBlock '" << block.get_name() << "': " << stats.frames << " frames at "
            << frame_rate << " frames/s, " << stats.accepted << " processed, "
            << stats.frames - stats.accepted << " skipped by the rate limit\n";
  for (const auto& [frame, reason] : stats.skip_examples) {
    std::cout << "  e.g. frame " << frame << " skipped: " << reason << "\n";
  }
}

void print_fft(const SpectrumBlock& block, double sample_rate) {
  std::cout << std::fixed << std::setprecision(1) << "FFT: " << block.fft_length() << " points at "
            << sample_rate << " samples/s, so one bin is " << block.bin_width_hz()
            << " Hz wide: tones are found to the nearest bin\n";
}

void print_timing(const RunStats& stats) {
  using Micro = std::chrono::duration<double, std::micro>;
  const double mean = stats.accepted == 0 ? 0.0 : Micro(stats.processing).count() / stats.accepted;
  std::cout << std::fixed << std::setprecision(0) << "Time per processed frame: " << mean
            << " us on average, " << Micro(stats.slowest).count() << " us at most\n";
}

void print_tones(const std::vector<Tone>& tones, const RunStats& stats, double bin_width_hz) {
  std::cout << "Tones, true -> found in the last processed frame:\n"
            << std::fixed << std::setprecision(1);
  for (const Tone& tone : tones) {
    std::cout << "  " << std::setw(7) << tone.frequency << " Hz (amplitude " << std::setprecision(2)
              << tone.amplitude << std::setprecision(1) << ") -> ";
    const std::vector<float>& peaks = stats.last.peaks_hz;
    if (peaks.empty()) {
      std::cout << "none\n";
      continue;
    }
    const float nearest = *std::min_element(peaks.begin(), peaks.end(), [&](float a, float b) {
      return std::abs(a - tone.frequency) < std::abs(b - tone.frequency);
    });
    const double off = std::abs(nearest - tone.frequency);
    std::cout << std::setw(7) << nearest << " Hz (off by " << off << " Hz, " << std::setprecision(2)
              << off / bin_width_hz << std::setprecision(1) << " of a bin)\n";
  }
  std::cout << "Smoothed dominant frequency: " << stats.last.smoothed_hz << " Hz\n";
}

// Every published key with its type and value, read back from the store; a long vector as its
// length and largest element.
void print_debug_data(DebugDataInternal& debug) {
  constexpr std::size_t kShown = 8;
  std::cout << "Debug data, read back from the store:\n";
  for (const std::string& key : debug.get_keys()) {
    std::string value = debug.format(key, 2, 0);
    const std::vector<float> values = debug.get<std::vector<float>>(key);
    if (values.size() > kShown) {
      value = std::to_string(values.size()) + " values, largest " +
              debug.format_val(*std::max_element(values.begin(), values.end()), 2, 0);
    }
    std::cout << "  " << std::left << std::setw(22) << key << std::setw(12) << debug.get_type(key)
              << std::right << value << "\n";
  }
}

// The snapshot holds keys and timestamps: every value in it is null.
bool print_snapshot(DebugDataInternal& debug, const std::string& path) {
  std::error_code size_error;
  const auto size = std::filesystem::file_size(path, size_error);
  if (size_error) {
    std::cout << "Snapshot could not be saved to " << path << "\n";
    return false;
  }
  std::cout << "Snapshot: " << path << " (" << size << " bytes, " << debug.get_keys().size()
            << " keys; keys and timestamps only, every value null)\n";
  return true;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool live = !args.empty() && args[0] == "--live";
  if (live) args.erase(args.begin());
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    print_usage(std::cout);
    return 0;
  }
  if (args.size() > 2 || (!args.empty() && !args[0].empty() && args[0][0] == '-')) {
    std::cerr << "block_demo: unexpected arguments; try block_demo --help\n";
    return 2;
  }
  const std::string config_path = args.size() >= 1 ? args[0] : BLOCK_DEMO_DEFAULT_CONFIG;
  const std::string snapshot_path =
      args.size() >= 2
          ? args[1]
          : (std::filesystem::temp_directory_path() / "block_demo_snapshot.json").string();

  // The host loads the block's configuration as flat dotted keys.
  BlockConfiguration config;
  BlockConfigUtils::set(config, load_json(config_path), "");
  print_configuration(config_path, config);

  // In live mode: frames until Ctrl-C.
  const int frames = live ? INT_MAX : positive_int(config, "capture.frames");
  const double frame_rate = positive(config, "capture.frame_rate");
  const double noise = number(config, "capture.noise");
  const double sample_rate = positive(config, "capture.sample_rate");
  const auto samples_per_frame =
      static_cast<std::size_t>(positive_int(config, "capture.samples_per_frame"));
  const std::vector<double> frequencies = numbers(config, "tones.frequencies");
  const std::vector<double> amplitudes = numbers(config, "tones.amplitudes");
  if (frequencies.size() != amplitudes.size() || frequencies.empty()) {
    throw std::runtime_error(
        "'tones.frequencies' and 'tones.amplitudes' must be lists of one length");
  }
  std::vector<Tone> tones;
  for (std::size_t i = 0; i < frequencies.size(); ++i)
    tones.push_back({frequencies[i], amplitudes[i]});

  // A development device would have the switch files; the demo switches publishing on itself.
  DebugData::enabled = true;
  SpectrumBlock block(config);

  std::mt19937 random(static_cast<std::mt19937::result_type>(number(config, "capture.seed")));
  std::normal_distribution<double> gaussian(0.0, noise > 0 ? noise : 1e-12);
  std::vector<float> samples(samples_per_frame);
  RunStats stats;
  bool skipped_before_a_run = false;
  bool skipped_after_a_run = false;
  // Live mode: the frames come in real time until Ctrl-C, the first tone drifts so that the plots
  // move, and the live view shows it all.
  const auto live_start = std::chrono::steady_clock::now();
  RegisteredBlock registration;
  if (live) {
    std::signal(SIGINT, request_stop);
    set_debug_data_ws(true);
    registration = debug_data().register_block(block, config, BlockConfiguration());
    std::cout << (registration.name() ? "Live view on: open the address logged above; Ctrl-C stops."
                                      : "No live view (see the log above); Ctrl-C stops.")
              << std::endl;
  }
  for (int frame = 0; frame < frames && !stop_requested; ++frame) {
    if (live) {
      std::this_thread::sleep_until(
          live_start + std::chrono::microseconds(
                           static_cast<std::int64_t>(std::llround(frame * 1e6 / frame_rate))));
      tones[0].frequency = frequencies[0] * (1 + 0.1 * std::sin(frame / frame_rate / 4));
    }
    for (std::size_t n = 0; n < samples_per_frame; ++n) {
      const double t =
          static_cast<double>(static_cast<std::size_t>(frame) * samples_per_frame + n) /
          sample_rate;
      double sample = gaussian(random);
      for (const Tone& tone : tones)
        sample += tone.amplitude * std::sin(2 * kPi * tone.frequency * t);
      samples[n] = static_cast<float>(sample);
    }
    const auto timestamp = std::chrono::microseconds(
        static_cast<std::int64_t>(std::llround(frame * 1e6 / frame_rate)));
    const auto started = std::chrono::steady_clock::now();
    FrameResult result = block.process(timestamp, samples);
    const auto took = std::chrono::steady_clock::now() - started;
    ++stats.frames;
    if (result.accepted) {
      ++stats.accepted;
      stats.processing += took;
      stats.slowest = std::max<std::chrono::nanoseconds>(stats.slowest, took);
      stats.last = std::move(result);
    } else {
      bool& shown = stats.accepted == 0 ? skipped_before_a_run : skipped_after_a_run;
      if (!shown) stats.skip_examples.emplace_back(frame, result.skip_reason);
      shown = true;
    }
  }

  DebugDataInternal& debug = debug_data();
  if (live) {
    debug.unregister_block(block);
    set_debug_data_ws(false);
  }
  debug.to_file(snapshot_path, 2);

  print_frames(block, stats, frame_rate);
  print_fft(block, sample_rate);
  print_timing(stats);
  print_tones(tones, stats, block.bin_width_hz());
  print_debug_data(debug);
  std::cout << "Status cache: \"" << block.status_text() << "\"\n";
  return print_snapshot(debug, snapshot_path) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "block_demo: " << error.what() << "\n";
    return 1;
  }
}
