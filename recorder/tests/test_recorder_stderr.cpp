// The recorder beside a host thread that holds the standard error stream's lock (flockfile), as a
// host's own logging may for as long as it likes: starting a recording and save_ring() must not
// wait for it. A program of its own, without the test kit's log capture, so that the recorder's
// log lines go through the host framework's logger to the standard error stream, here a file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "blocksupport/recorder/recorder.h"
#include "debug_data.h"
#include "registered_blocks.h"

namespace {

using blocksupport::recorder::Options;
using blocksupport::recorder::Recording;

// A thread that holds stderr's lock from construction until release().
class StderrHolder {
 public:
  StderrHolder() {
    thread_ = std::thread([this] {
      ::flockfile(stderr);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
      }
      changed_.notify_all();
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return released_; });
      ::funlockfile(stderr);
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ~StderrHolder() { release(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
  std::thread thread_;
};

class RecorderStderr : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/recorder-stderr-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    dir_ = folder;
    log_ = dir_ + ".log";
    ::fflush(stderr);
    saved_stderr_ = ::dup(2);
    ASSERT_NE(::freopen(log_.c_str(), "w", stderr), nullptr);
  }
  void TearDown() override {
    ::fflush(stderr);
    ::dup2(saved_stderr_, 2);
    ::close(saved_stderr_);
    std::filesystem::remove_all(dir_);
    std::filesystem::remove(log_);
  }
  std::string logged() const {
    ::fflush(stderr);
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Runs `call` on a thread of its own and returns its result, or fails the test when it has not
  // returned within a minute (a generous bound for a loaded machine: it waits for nothing).
  template <typename Call>
  static auto returns(Call call) -> decltype(call()) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "did not return while another thread held stderr's lock";
      std::_Exit(1);  // the call is stuck for good: nothing else can run
    }
    return result.get();
  }

  std::string dir_, log_;
  int saved_stderr_ = -1;
};

TEST_F(RecorderStderr, BindingToTheBlocksReturnsWhileAnotherThreadHoldsStderrsLock) {
  auto state = std::make_shared<DebugDataState>();
  StderrHolder holder;
  // The first component to bind to the store's state creates the blocks' guard.
  const bool bound = returns([&] {
    blocksupport::encoding::SharedBlocks blocks(state);
    return blocks.version() == 0;
  });
  EXPECT_TRUE(bound);
}

TEST_F(RecorderStderr, SaveRingReturnsWhileAnotherThreadHoldsStderrsLock) {
  Options options;
  options.folder = dir_;
  options.ring_seconds = std::chrono::seconds(10);
  options.ring_signal = 0;
  auto recording = Recording::open(options);
  ASSERT_NE(recording, nullptr);
  for (int i = 0; i < 100; ++i) recording->publish("frame", i, static_cast<std::uint64_t>(i));
  std::string path;
  {
    StderrHolder holder;
    path = returns([] { return blocksupport::recorder::save_ring(); });
    EXPECT_FALSE(path.empty());
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    holder.release();
    recording.reset();
  }
  // The recorder said what it wrote, through stderr, once the lock was free.
  EXPECT_NE(logged().find("Recorder: wrote the last 10 s into " + path), std::string::npos)
      << logged();
}

}  // namespace
