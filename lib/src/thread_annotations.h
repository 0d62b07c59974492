// Locking the compiler checks: clang's thread-safety attributes, in the style of abseil's
// thread_annotations.h, and a small mutex and scoped lock that carry them. Built with clang and
// -Wthread-safety, every access to a member marked GUARDED_BY(mutex) and every call of a function
// marked REQUIRES(mutex) is proven to happen with that mutex held; with other compilers the
// attributes are empty. Not installed: only the library's sources and its tests include it.
//
//   blocksupport_internal::Mutex mutex;
//   int count GUARDED_BY(mutex) = 0;
//   void bump_locked() REQUIRES(mutex) { ++count; }
//   void bump() {
//     blocksupport_internal::MutexLock lock(mutex);
//     bump_locked();
//   }
#ifndef BLOCKSUPPORT_THREAD_ANNOTATIONS_H
#define BLOCKSUPPORT_THREAD_ANNOTATIONS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define BLOCKSUPPORT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BLOCKSUPPORT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BLOCKSUPPORT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BLOCKSUPPORT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BLOCKSUPPORT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BLOCKSUPPORT_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) BLOCKSUPPORT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BLOCKSUPPORT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BLOCKSUPPORT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BLOCKSUPPORT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BLOCKSUPPORT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS BLOCKSUPPORT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace blocksupport_internal {

// A standard non-recursive mutex that the analysis knows as a capability. Lock failures throw
// std::system_error, as std::mutex's do.
class CAPABILITY("mutex") Mutex {
 public:
  // A thread that finds the lock taken (an export taking its references holds it a few
  // microseconds) spins for a short while before it sleeps: waking a sleeping thread costs tens
  // of microseconds on a busy or virtual machine, more than the hold it waited for. The spin
  // reads a flag of our own: glibc's trylock costs an uncontended lock about 6 ns more than its
  // lock, a relaxed load and store under 1 ns.
  void lock() ACQUIRE() {
    if (held_.load(std::memory_order_relaxed)) spin_while_held();
    mutex_.lock();
    held_.store(true, std::memory_order_relaxed);
  }
  void unlock() RELEASE() {
    held_.store(false, std::memory_order_relaxed);
    mutex_.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mutex_.try_lock()) return false;
    held_.store(true, std::memory_order_relaxed);
    return true;
  }

  // Waits on `condition` until `done()` is true; the mutex is held on entry and on return, and
  // given up while waiting. `done` runs with the mutex held.
  template <typename Done>
  void wait(std::condition_variable& condition, Done done) REQUIRES(this) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    held_.store(false, std::memory_order_relaxed);  // given up while waiting: no one spins for it
    condition.wait(held, done);
    held_.store(true, std::memory_order_relaxed);
    held.release();
  }

 private:
  void spin_while_held() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    do {
      for (int i = 0; i < 64 && held_.load(std::memory_order_relaxed); ++i) spin_pause();
    } while (held_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < give_up);
  }

  static void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex mutex_;
  std::atomic<bool> held_{false};  // a hint only: the mutex decides
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace blocksupport_internal

#endif  // BLOCKSUPPORT_THREAD_ANNOTATIONS_H
