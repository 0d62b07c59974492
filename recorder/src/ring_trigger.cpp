/*
 * Merges requests for a ring file from calling threads and from one signal, and hands them to a
 * single writing thread. Requests are numbered: a caller waits until the written number reaches
 * its own, while the writer takes the number in `begin`, writes, then calls `done`, which wakes
 * the callers. The attached trigger and the signal are process-wide state under their own mutex.
 */
#include "ring_trigger.h"

#include <signal.h>

#include <atomic>
#include <chrono>

namespace blocksupport::recorder {

namespace {

// The process has one set of signal dispositions and one `save_ring()`: the newest ring answers.
std::mutex g_mutex;
std::shared_ptr<RingTrigger> g_trigger;
int g_signal = 0;  // the signal taken, 0: none
std::atomic<bool> g_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_signal(int /*signal*/) { g_signalled.store(true); }

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

std::string RingTrigger::save_and_wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return "";
  // Merged into the file being written, or into the one asked for and not yet begun.
  if (writing_ == 0 && asked_ == written_) {
    ++asked_;
    asked_ms_ = now_ms();
    asked_by_signal_ = false;
  }
  // With 3 files written and none asked for, the first caller makes `asked_` 4 and waits for 4. A
  // second caller, before or during that write, also gets 4, so `done` answers both.
  const std::uint64_t wanted = writing_ != 0 ? writing_ : asked_;
  ++waiting_;
  answered_.wait(lock, [&] { return closed_ || written_ >= wanted; });
  --waiting_;
  // A file finished before the close still counts, so its path is returned even when `closed_` is
  // set.
  return written_ >= wanted ? path_ : "";
}

bool RingTrigger::begin(std::uint64_t& asked_ms, bool* by_signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The flag is taken first, even when a file is already asked for; left set, it would ask for a
  // second file on a later pass.
  if (take_ring_signal() && asked_ == written_) {
    ++asked_;
    asked_ms_ = now_ms();
    asked_by_signal_ = true;
  }
  if (asked_ == written_) return false;
  writing_ = asked_;
  asked_ms = asked_ms_;
  if (by_signal != nullptr) *by_signal = asked_by_signal_;
  return true;
}

void RingTrigger::done(const std::string& path) {
  // A signal that came during the write is merged into it too.
  take_ring_signal();
  std::lock_guard<std::mutex> lock(mutex_);
  written_ = writing_;
  writing_ = 0;
  path_ = path;
  answered_.notify_all();
}

void RingTrigger::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  answered_.notify_all();
}

int RingTrigger::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

bool attach_ring_trigger(const std::shared_ptr<RingTrigger>& trigger, int signal) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_trigger = trigger;
  if (g_signal != 0 && g_signal != signal) {
    ::signal(g_signal, SIG_DFL);
    g_signal = 0;
  }
  // For 0, a signal held before was given back above, so this returns false; for the same signal
  // the handler stays installed.
  if (signal == 0 || g_signal == signal) return g_signal != 0;
  // A signal the host handles or ignores stays the host's.
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
  struct sigaction ours {};
  ours.sa_handler = &on_signal;
  ours.sa_flags = SA_RESTART;
  sigemptyset(&ours.sa_mask);
  // Cleared before the handler goes in: a leftover signal asks for nothing, and a new one is not
  // lost.
  g_signalled.store(false);
  if (::sigaction(signal, &ours, nullptr) != 0) return false;
  g_signal = signal;
  return true;
}

void detach_ring_trigger(const RingTrigger* trigger) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An older ring that ends after a newer one attached must not detach the newer.
  if (g_trigger.get() != trigger) return;
  g_trigger.reset();
  if (g_signal != 0) {
    struct sigaction current {};
    ::sigaction(g_signal, nullptr, &current);
    // A handler the host has installed since then is left in place.
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == &on_signal) {
      ::signal(g_signal, SIG_DFL);
    }
    g_signal = 0;
  }
}

std::shared_ptr<RingTrigger> attached_ring_trigger() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_trigger;
}

// Reads and clears in one step, so several signals between two calls count as one.
bool take_ring_signal() { return g_signalled.exchange(false); }

}  // namespace blocksupport::recorder
