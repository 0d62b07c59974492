// Ring mode (flight recorder): writing the ring's complete chunks from a fatal signal's handler.
//
// While a ring is armed, SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT reach a handler (on an
// alternate stack in the thread that armed it) that writes the file start, every published chunk
// of the last seconds in order and a file end into a file opened in advance, gives it a
// recording's name with link(2), then puts the previous handler back and raises the signal again,
// so the host's handler, the core dump and the exit status are as they would be without it. The
// handler calls only async-signal-safe functions and reads only what the recorder's thread
// published before it, through the slots below.
//
// clang-format off
//   CrashSlot slots[64];                   // never freed while armed
//   CrashSlotTable table{slots, 64};
//   CrashTarget target{&table, ...};
//   arm_crash_writer(&target);              // installs the handlers
//   publish_slot(slots[n % 64], n, chunk);  // recorder's thread: a complete chunk
//   retire_slot(slots[k % 64]);             // before its chunk's memory is freed or reused
//   disarm_crash_writer(&target);           // puts the previous handlers back
// clang-format on
#ifndef BLOCKSUPPORT_RECORDER_CRASH_WRITER_H
#define BLOCKSUPPORT_RECORDER_CRASH_WRITER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace blocksupport::recorder {

// One complete chunk as the handler sees it. `sequence` is 0 while the slot is empty, else the
// chunk's number (from 1); the other fields are written before it is set and read after.
struct CrashSlot {
  std::atomic<std::uint64_t> sequence{0};
  const char* data = nullptr;
  std::size_t size = 0;
  std::uint64_t end_ms = 0;  // the chunk's last log time, ms of the monotonic clock
};

// The slots of a target: chunk n is in slots[n % count].
struct CrashSlotTable {
  CrashSlot* slots = nullptr;
  std::size_t count = 0;
};

// What the handler writes from: every pointer stays valid while the target is armed.
struct CrashTarget {
  // Replaced (replace_slot_table) when the ring needs more slots.
  std::atomic<const CrashSlotTable*> table{nullptr};
  // The number of the newest published chunk.
  std::atomic<std::uint64_t> newest{0};
  // What the file holds before the chunks: each key's latest value before them (null: none).
  // Replaced with replace_key_frame.
  std::atomic<const CrashSlot*> key_frame{nullptr};
  const char* start = nullptr;  // the file start (magic, header)
  std::size_t start_size = 0;
  const char* end = nullptr;  // the file end without a summary
  std::size_t end_size = 0;
  int fd = -1;                         // the file opened in advance
  const char* partial_path = nullptr;  // its name until the handler names it
  const char* folder = nullptr;
  long pid = 0;  // the recording process's: only it writes
};

// Makes `target` the one the handlers write, installing them (and an alternate signal stack for
// the calling thread, when it has none) unless they are installed. Returns false when a handler
// cannot be installed. Not async-signal-safe; any thread.
bool arm_crash_writer(CrashTarget* target);
// Stops the handlers from writing `target` (when it is the armed one) and waits for a handler
// that is writing it; then puts the previous handlers back. `target` may then be freed.
void disarm_crash_writer(CrashTarget* target);

// Gives the calling thread an alternate signal stack, when it has none, the first time it is
// called on the thread, so that a stack overflow there still reaches the handler; the stack is
// released when the thread ends. Publishing threads call it: blocks run on the host's threads.
// Later calls on the thread cost one thread-local test.
void give_thread_signal_stack();

// Recorder's thread: publishes a complete chunk in its slot.
void publish_slot(CrashTarget& target, std::uint64_t sequence, const char* data, std::size_t size,
                  std::uint64_t end_ms);
// Recorder's thread: empties a slot; once it returns, no handler reads its chunk, which may be
// freed. Waits while a handler is writing.
void retire_slot(CrashSlot& slot);
// Recorder's thread: makes `table` (its slots already published) the target's; once it returns,
// no handler reads the previous table, which may be freed. Waits while a handler is writing.
void replace_slot_table(CrashTarget& target, const CrashSlotTable* table);
// Recorder's thread: makes `key_frame` (or none) the target's; once it returns, no handler reads
// the previous one, which may be freed.
void replace_key_frame(CrashTarget& target, const CrashSlot* key_frame);


}  // namespace blocksupport::recorder

#endif  // BLOCKSUPPORT_RECORDER_CRASH_WRITER_H
