// Ring mode (flight recorder): the triggers that ask the recorder's thread to write the ring into
// a file, `blocksupport::recorder::save_ring()` from any thread and a signal (SIGUSR2 by default).
//
// A trigger that comes while a file is being written, or before the recorder's thread has begun
// the one asked for, is merged into it: its caller gets that file's path. The signal's handler
// only sets a flag, which the recorder's thread reads on its next pass.
#ifndef BLOCKSUPPORT_RECORDER_RING_TRIGGER_H
#define BLOCKSUPPORT_RECORDER_RING_TRIGGER_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace blocksupport::recorder {

class RingTrigger {
 public:
  // Any thread: asks for a file and waits for it. Returns its path, or empty when it could not
  // be written or the recording stopped first.
  std::string save_and_wait();

  // Recorder's thread: returns whether a file is asked for (by a call or the signal), and if so
  // takes the request, with the time it was first asked for in `asked_ms` (ms of the monotonic
  // clock); the caller then writes the file and calls `done`.
  // `by_signal` (if not null) says whether the signal, not a call, asked for it first.
  bool begin(std::uint64_t& asked_ms, bool* by_signal = nullptr);
  // Recorder's thread: the file asked for is written (`path`, or empty after a failure); every
  // trigger that came since `begin` is answered with it.
  void done(const std::string& path);
  // Recorder's thread, at the end: answers every waiting caller with an empty path; later calls
  // return at once.
  void close();

  // Returns how many callers are waiting (for tests).
  int waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::uint64_t asked_ = 0;     // number of the latest file asked for
  std::uint64_t writing_ = 0;   // number of the file being written (0: none)
  std::uint64_t written_ = 0;   // number of the latest file written
  std::string path_;            // ... and its path
  std::uint64_t asked_ms_ = 0;  // when the latest file was asked for
  bool closed_ = false;
  bool asked_by_signal_ = false;
  int waiting_ = 0;
};

// Makes `trigger` the one that `blocksupport::recorder::save_ring()` and the signal reach (the
// newest ring), and takes `signal` for it (0: none) when its disposition is the default. Returns
// whether the signal was taken.
bool attach_ring_trigger(const std::shared_ptr<RingTrigger>& trigger, int signal);
// Undoes attach_ring_trigger for `trigger`, when it is still the one attached: the signal's
// disposition goes back to the default.
void detach_ring_trigger(const RingTrigger* trigger);
// Returns the attached trigger, or null.
std::shared_ptr<RingTrigger> attached_ring_trigger();
// Recorder's thread: returns whether the signal came since the last call.
bool take_ring_signal();

}  // namespace blocksupport::recorder

#endif  // BLOCKSUPPORT_RECORDER_RING_TRIGGER_H
