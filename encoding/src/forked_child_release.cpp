#include "forked_child_release.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace blocksupport::encoding {
namespace {

// The lock is taken before a fork and given up after it (the forking thread holds it across),
// so that the child's handler finds the list whole. Never held while another lock is taken.
struct Held {
  std::mutex mutex;
  std::vector<int> fds;
  int null_fd = -1;
};

void before_fork() noexcept;
void after_fork_in_parent() noexcept;
void after_fork_in_child() noexcept;

// Never destroyed: a component may close a descriptor after the library's static objects.
Held& held() {
  static Held* const made = [] {
    auto* h = new Held;
    h->null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return h;
  }();
  return *made;
}

void before_fork() noexcept { held().mutex.lock(); }

void after_fork_in_parent() noexcept { held().mutex.unlock(); }

// Async-signal-safe calls only (dup2, fcntl, close): the child of a multithreaded parent.
void after_fork_in_child() noexcept {
  Held& h = held();
  for (const int fd : h.fds) {
    if (h.null_fd < 0 || ::dup2(h.null_fd, fd) < 0) {
      ::close(fd);
    } else {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  h.mutex.unlock();
}

}  // namespace

void release_in_forked_child(int fd) {
  if (fd < 0) return;
  Held& h = held();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.fds.push_back(fd);
}

void keep_in_forked_child(int fd) {
  if (fd < 0) return;
  Held& h = held();
  std::lock_guard<std::mutex> lock(h.mutex);
  const auto found = std::find(h.fds.begin(), h.fds.end(), fd);
  if (found != h.fds.end()) h.fds.erase(found);
}

}  // namespace blocksupport::encoding
