// LevelBlock: an example block. It measures the level (root mean square) of each frame of
// samples, publishes the level and the number of clipped samples as debug data, keeps a status
// text in the status cache, and logs a warning for a frame with clipped samples while the device's
// feature flag "level_block_clip_warning" is on.
//
// clang-format off
//   LevelBlock block("mic", 1.0f);          // samples beyond +-1.0 count as clipped
//   block.set_bus(bus);                     // the host's connection, for the feature flag
//   float level = block.process(samples);   // publishes "mic.level" and "mic.clipped"
// clang-format on
//
// Used from one thread at a time, like the FeatureFlag and StatusCache it holds.
#ifndef LEVEL_BLOCK_H
#define LEVEL_BLOCK_H

#include <systemd/sd-bus.h>

#include <string>
#include <vector>

#include "feature_flag.h"
#include "quenvar.h"
#include "status_cache.h"

class LevelBlock : public Quenvar::Block {
 public:
  // The feature flag that switches the clipping warning on.
  static constexpr const char* kClipWarningFlag = "level_block_clip_warning";

  // A block named `name` whose samples beyond +-`clip_level` count as clipped. Its status text is
  // the entry `name` of the status-cache group "level_block". Throws std::runtime_error when the
  // status cache refuses.
  LevelBlock(std::string name, float clip_level);

  // Hands the block the host's bus connection (not owned) and reads the feature flag once.
  void set_bus(sd_bus* bus);

  // Returns the level of `samples` (0 for an empty frame), publishes it under "<name>.level" and
  // the number of clipped samples under "<name>.clipped", and writes the status text.
  float process(const std::vector<float>& samples);

  // Returns the status text as the status cache holds it.
  std::string status() { return status_.get(); }

 private:
  float clip_level_;
  FeatureFlag clip_warning_;
  StatusCache status_;
  int frames_ = 0;
};

#endif  // LEVEL_BLOCK_H
