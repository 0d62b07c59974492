// What the fork tests share: threads stopped and joined when a test ends, also early, and a
// forked child waited for with a time limit.
#ifndef BLOCKSUPPORT_TESTS_FORK_TEST_SUPPORT_H
#define BLOCKSUPPORT_TESTS_FORK_TEST_SUPPORT_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// Lowers `running` and joins `threads` when it goes, also when an assertion ends the test early.
struct Joined {
  std::atomic<bool>& running;
  std::vector<std::thread>& threads;
  ~Joined() {
    running = false;
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
};

// Waits up to a minute for `child` and returns its wait status, or kills it and returns -1.
inline int wait_or_kill(pid_t child) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

#endif  // BLOCKSUPPORT_TESTS_FORK_TEST_SUPPORT_H
