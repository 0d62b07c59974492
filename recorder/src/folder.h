// The recordings folder: names of new files, which sort by start time, and the folder's budget.
#ifndef BLOCKSUPPORT_RECORDER_FOLDER_H
#define BLOCKSUPPORT_RECORDER_FOLDER_H

#include <cstdint>
#include <string>

namespace Recorder {

// Returns the name of a recording started at `unix_ms` (milliseconds since 1970, UTC) by process
// `pid`, its `sequence`-th: "debugdata-20261224T172433.123Z-pid4242-0001.mcap". Names of one
// process sort as their start times do, and as their sequence numbers within one millisecond.
std::string recording_name(std::int64_t unix_ms, long pid, unsigned sequence);

// Returns whether `name` is the name of a recording (the only files the budget may delete).
bool is_recording_name(const std::string& name);

// Deletes recordings in `folder`, oldest name first, until the recordings take at most
// `budget - reserve` bytes, and never `keep` (a file name, or empty). Returns how many it
// deleted. Other files and recordings that cannot be examined are left alone.
int enforce_budget(const std::string& folder, std::uint64_t budget, std::uint64_t reserve,
                   const std::string& keep);

}  // namespace Recorder

#endif  // BLOCKSUPPORT_RECORDER_FOLDER_H
