/*
 * One pass over a frame gathers the sum of squares and the clipped count, which then feed the
 * debug data, the status text and the log in turn.
 */
#include "level_block.h"

#include <cmath>
#include <cstddef>
#include <iomanip>
#include <sstream>
#include <utility>

#include "debug_data.h"

// The base copies the name before any member is built, so moving it into the status cache last is
// harmless.
LevelBlock::LevelBlock(std::string name, float clip_level)
    : Quenvar::Block(name),
      clip_level_(clip_level),
      clip_warning_(kClipWarningFlag),
      status_("level_block", std::move(name), 32) {}

void LevelBlock::set_bus(sd_bus* bus) { clip_warning_.set_bus(bus); }

float LevelBlock::process(const std::vector<float>& samples) {
  ++frames_;
  double sum_of_squares = 0;
  int clipped = 0;
  for (const float sample : samples) {
    sum_of_squares += static_cast<double>(sample) * sample;
    // Strictly beyond: at a clip level of 1.0, a sample of exactly -1.0 is not counted.
    if (std::abs(sample) > clip_level_) ++clipped;
  }
  // An empty frame would give 0 / 0, a NaN; {3, -4} gives sqrt(25 / 2), about 3.536.
  const float level =
      samples.empty()
          ? 0.0f
          : static_cast<float>(std::sqrt(sum_of_squares / static_cast<double>(samples.size())));

  DebugDataInternal& debug = debug_data();
  debug.set(get_name() + ".level", level);
  debug.set(get_name() + ".clipped", clipped);

  std::ostringstream status;
  status << std::fixed << std::setprecision(3) << "level " << level;
  if (clipped > 0) status << ", clipping";
  status_.set(status.str());

  // The count is tested first, so the flag is consulted only for frames that clipped.
  if (clipped > 0 && clip_warning_.flag_enabled()) {
    Quenvar::ilog(2) << get_name() << ": " << clipped << " samples clipped in frame " << frames_;
  }
  return level;
}
