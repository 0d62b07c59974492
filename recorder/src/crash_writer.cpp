// The crash handler of ring mode. Everything the handler touches is either set up before it is
// installed (the previous handlers, the alternate stack) or published by the recorder's thread
// through atomics (the target, its slots); the handler allocates nothing and takes no lock.
//
// Freeing a chunk while a handler writes it is prevented by one counter: the handler counts
// itself in before it reads the target's slots, and the recorder's thread empties a slot before it
// reads the counter, waiting while it is not zero. Both are sequentially consistent, so either the
// handler sees the slot empty or the recorder's thread sees the handler and waits.
#include "crash_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>

#include "folder.h"

namespace blocksupport::recorder {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The handlers' state: the process has one set of signal handlers.
std::atomic<CrashTarget*> g_target{nullptr};
std::atomic<int> g_running{0};  // handlers between counting in and out
// The crash file, once per process: 0 untaken, 1 taken by a handler that writes it, 2 written.
// Taken and marked in one step, so that a second crash never sees it untaken but unwritten.
std::atomic<int> g_file_state{0};
struct sigaction g_previous[kSignalCount];
std::mutex g_install_mutex;  // install and uninstall, never the handler
bool g_installed = false;
// The alternate stack given to the thread that arms the first ring, where it has none: a
// stack overflow in that thread still reaches the handler. Kept for the process's life, since the
// thread may keep it after the ring is gone.
alignas(16) char g_alt_stack[64 * 1024];
bool g_alt_stack_given = false;
// The alternate stack of a publishing thread, given by give_thread_signal_stack().
constexpr std::size_t kThreadStackBytes = 64 * 1024;
struct ThreadSignalStack {
  std::unique_ptr<char[]> memory;
  ~ThreadSignalStack() {
    if (!memory) return;
    // Taken back before it is freed, unless the thread put another in its place.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory.get()) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
  }
};
thread_local bool t_signal_stack_checked = false;
// The final path, built by the one handler that writes.
char g_path[4096];

void pause_briefly() {
  timespec pause{0, 1000000};
  ::nanosleep(&pause, nullptr);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
}

std::size_t copy_text(char* out, std::size_t at, std::size_t size, const char* text) {
  while (*text != '\0' && at + 1 < size) out[at++] = *text++;
  return *text == '\0' ? at : size;
}

// Writes the file: start, the chunks of the window in order, end; then names it.
void write_target(const CrashTarget& target) {
  write_all(target.fd, target.start, target.start_size);
  if (const CrashSlot* key_frame = target.key_frame.load()) {
    write_all(target.fd, key_frame->data, key_frame->size);
  }
  // Every chunk held: the key frame holds the values as of the oldest.
  const CrashSlotTable& table = *target.table.load();
  const std::uint64_t newest = target.newest.load();
  const std::uint64_t first = newest >= table.count ? newest - table.count + 1 : 1;
  for (std::uint64_t sequence = first; sequence <= newest && sequence != 0; ++sequence) {
    const CrashSlot& slot = table.slots[sequence % table.count];
    if (slot.sequence.load() != sequence) continue;
    write_all(target.fd, slot.data, slot.size);
  }
  write_all(target.fd, target.end, target.end_size);
  ::fdatasync(target.fd);

  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const std::int64_t unix_ms =
      static_cast<std::int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000;
  std::size_t at = copy_text(g_path, 0, sizeof g_path, target.folder);
  at = copy_text(g_path, at, sizeof g_path, "/");
  if (at >= sizeof g_path) return;
  // The process's next sequence number; a name that another recording took is skipped, as for
  // every recording.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const unsigned sequence = next_recording_sequence();
    if (format_recording_name(g_path + at, sizeof g_path - at, unix_ms, target.pid, sequence,
                              true) == 0) {
      return;
    }
    if (::link(target.partial_path, g_path) == 0) {
      ::unlink(target.partial_path);
      // The new name survives a power cut too.
      const int folder = ::open(target.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
      }
      return;
    }
    if (errno != EEXIST) return;
  }
}

std::size_t signal_index(int signal) {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signal) return i;
  }
  return kSignalCount;
}

void on_crash(int signal, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  g_running.fetch_add(1);
  CrashTarget* target = g_target.load();
  // A child forked without exec holds a copy of the ring but not the recording: it writes nothing.
  if (target != nullptr && target->pid == static_cast<long>(::getpid())) {
    int untaken = 0;
    if (g_file_state.compare_exchange_strong(untaken, 1)) {
      write_target(*target);
      g_file_state.store(2);
    } else {
      // Another thread crashed first: let it finish the file before the process goes.
      for (int i = 0; i < 10000 && g_file_state.load() == 1; ++i) pause_briefly();
    }
  }
  g_running.fetch_sub(1);
  const std::size_t index = signal_index(signal);
  if (index < kSignalCount) {
    ::sigaction(signal, &g_previous[index], nullptr);
  } else {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
  }
  // A fault happens again when the handler returns, now to the previous handler; a signal that
  // was sent (kill, raise, abort) is sent again, and arrives once this handler returns.
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
  errno = saved_errno;
}

void uninstall_locked() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction current {};
    ::sigaction(kSignals[i], nullptr, &current);
    // A handler that the host installed after ours stays.
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &on_crash) {
      ::sigaction(kSignals[i], &g_previous[i], nullptr);
    }
  }
  g_installed = false;
}

}  // namespace

bool arm_crash_writer(CrashTarget* target) {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (!g_installed) {
    if (!g_alt_stack_given) {
      stack_t current{};
      if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t ours{};
        ours.ss_sp = g_alt_stack;
        ours.ss_size = sizeof g_alt_stack;
        g_alt_stack_given = ::sigaltstack(&ours, nullptr) == 0;
      }
    }
    struct sigaction ours {};
    ours.sa_sigaction = &on_crash;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      if (::sigaction(kSignals[i], &ours, &g_previous[i]) != 0) {
        uninstall_locked();
        return false;
      }
    }
    g_installed = true;
  }
  g_target.store(target);
  return true;
}

void disarm_crash_writer(CrashTarget* target) {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  CrashTarget* expected = target;
  if (!g_target.compare_exchange_strong(expected, nullptr)) return;
  while (g_running.load() != 0) pause_briefly();
  if (g_installed) uninstall_locked();
}

void give_thread_signal_stack() {
  if (t_signal_stack_checked) return;
  t_signal_stack_checked = true;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  // Made at the first call on the thread, destroyed (and the stack released) at its end.
  thread_local ThreadSignalStack given;
  given.memory.reset(new (std::nothrow) char[kThreadStackBytes]);
  if (!given.memory) return;
  stack_t ours{};
  ours.ss_sp = given.memory.get();
  ours.ss_size = kThreadStackBytes;
  if (::sigaltstack(&ours, nullptr) != 0) given.memory.reset();
}

void publish_slot(CrashTarget& target, std::uint64_t sequence, const char* data, std::size_t size,
                  std::uint64_t end_ms) {
  const CrashSlotTable& table = *target.table.load();
  CrashSlot& slot = table.slots[sequence % table.count];
  slot.data = data;
  slot.size = size;
  slot.end_ms = end_ms;
  slot.sequence.store(sequence);
  target.newest.store(sequence);
}

void retire_slot(CrashSlot& slot) {
  slot.sequence.store(0);
  while (g_running.load() != 0) pause_briefly();
}

void replace_slot_table(CrashTarget& target, const CrashSlotTable* table) {
  target.table.store(table);
  while (g_running.load() != 0) pause_briefly();
}

void replace_key_frame(CrashTarget& target, const CrashSlot* key_frame) {
  target.key_frame.store(key_frame);
  while (g_running.load() != 0) pause_briefly();
}

}  // namespace blocksupport::recorder
