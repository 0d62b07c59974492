// The recordings folder: names of new files, which sort by start time, and the folder's budget.
#ifndef BLOCKSUPPORT_RECORDER_FOLDER_H
#define BLOCKSUPPORT_RECORDER_FOLDER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace blocksupport::recorder {

// Returns the name of a recording started at `unix_ms` (milliseconds since 1970, UTC) by process
// `pid`, its `sequence`-th: "debugdata-20261224T172433.123Z-pid4242-0001.mcap". Names of one
// process sort as their start times do, and as their sequence numbers within one millisecond.
// A crash file's name ends "-crash.mcap" (`crash`).
std::string recording_name(std::int64_t unix_ms, long pid, unsigned sequence, bool crash = false);
// The same name, written into `out` null-terminated, for the crash handler: returns its length,
// or 0 when it does not fit in `size`. Async-signal-safe (no snprintf, no gmtime).
std::size_t format_recording_name(char* out, std::size_t size, std::int64_t unix_ms, long pid,
                                  unsigned sequence, bool crash);

// Returns the next sequence number of this process's recordings: one sequence for every
// recording of the process, files, saves and crash files alike. Async-signal-safe.
unsigned next_recording_sequence();
// Notes that `sequence` was used (a name taken by another process made it skip some).
void note_recording_sequence(unsigned sequence);

// Returns whether `name` is the name of a recording (the only files the budget may delete).
bool is_recording_name(const std::string& name);

// Removes the files that the crash handlers of processes gone left in `folder` (hidden, opened in
// advance and locked while their process lives). Returns how many.
int remove_stale_partials(const std::string& folder);

// Creates the recording of `pid` started at `unix_ms` in `folder`, as the first free name from
// sequence number `sequence` on (a name taken, by this process or another, takes the next one),
// and holds it locked (flock) while the descriptor is open, so that no budget deletes it. Returns
// the descriptor, with `sequence` and `path` set to the name used, or -errno.
int create_recording(const std::string& folder, std::int64_t unix_ms, long pid, unsigned& sequence,
                     std::string& path);

struct BudgetResult {
  int deleted = 0;            // recordings deleted
  int held = 0;               // recordings left because a recording holds them open
  std::uint64_t bytes = 0;    // bytes of the recordings left
  std::uint64_t allowed = 0;  // what they may take: `budget - reserve`
};

// Deletes recordings in `folder`, oldest name first, until the recordings take at most
// `budget - reserve` bytes. Never deletes a recording that is open in a recording, of this process
// or another (it is locked), nor files that are not recordings or cannot be examined.
BudgetResult enforce_budget(const std::string& folder, std::uint64_t budget, std::uint64_t reserve);

}  // namespace blocksupport::recorder

#endif  // BLOCKSUPPORT_RECORDER_FOLDER_H
