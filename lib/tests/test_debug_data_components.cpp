// Both optional components attached to one store at once, as a host that links them gets them: the
// live view, which collects changes on its own thread, and the recorder, which the store pushes
// to, while publishers, registrations and restarts run together. A program of its own, since the
// components register their factories process-wide.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blocksupport/liveview/live_view.h"
#include "blocksupport/recorder/recorder.h"
#include "blocksupport/testkit/debug_data_test.h"
#include "blocksupport/testkit/scoped_env.h"
#include "blocksupport/testkit/temp_dir.h"
#include "debug_data.h"
#include "debug_data_seam.h"
#include "fork_test_support.h"
#include "ws_test_client.h"

namespace {

class DebugDataComponents : public blocksupport::testkit::DebugDataTest {
 protected:
  // Any free port, so that runs side by side do not meet.
  const blocksupport::testkit::ScopedEnv address_{"BLOCKSUPPORT_LIVE_VIEW", "127.0.0.1:0"};
  const blocksupport::testkit::TempDir dir_{"debug-data-components"};
  const std::string folder_ = dir_.path().string();
};

TEST_F(DebugDataComponents, ConcurrencyBothComponentsWithPublishersRegistrationsAndRestarts) {
  blocksupport::recorder::Options options;
  options.folder = folder_;
  options.chunk_bytes = 4096;
  // Room for every publication of the test (about 10 MB) even if the writer took none until the
  // end, as on a loaded emulated machine: dropping values (a level-2 line) is the recorder's
  // answer to publishers it cannot keep up with, not what this test is about.
  options.queue_bytes = std::size_t{64} << 20;
  ASSERT_TRUE(blocksupport::recorder::install(options));
  ASSERT_TRUE(blocksupport::liveview::install());
  DebugDataInternal store;
  store.set("present", 1);
  store.start_websocket();
  {
    // The live view collects, the recorder is pushed to.
    const auto installed = DebugDataTestAccess::installation(store);
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(installed->websockets.size(), 2u);
    EXPECT_NE(dynamic_cast<const blocksupport::liveview::Server*>(installed->collector), nullptr);
    ASSERT_EQ(installed->pushed.size(), 1u);
    EXPECT_NE(dynamic_cast<blocksupport::recorder::Recording*>(installed->pushed[0]), nullptr);
  }

  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      const std::string own = "thread" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        store.set(own, i);
        store.set("spectrum", std::vector<float>(64, static_cast<float>(i)));
        if (i % 50 == 0) store.erase(own + "/flicker");
        store.set(own + "/flicker", std::string(100, 'x'));
      }
    });
  }
  threads.emplace_back([&store, &running] {
    Quenvar::Block block("block");
    Quenvar::BlockConfiguration first, second;
    first.set("gain", 1.0);
    while (running) {
      store.register_block(block, first, second);
      store.unregister_block(block);
    }
  });
  // Restarts replace both components while the publishers run: a new recording each time.
  for (int restart = 0; restart < 2; ++restart) store.start_websocket();
  for (int t = 0; t < 4; ++t) threads[static_cast<std::size_t>(t)].join();
  running = false;
  threads.back().join();
  store.stop_websocket();
  EXPECT_FALSE(DebugDataTestAccess::has_websocket(store));

  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    if (entry.path().extension() == ".mcap") ++files;
  }
  EXPECT_EQ(files, 3u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(store.get<int>("thread" + std::to_string(t)), 1999);
  for (const LogRecord& log : captured_logs()) EXPECT_EQ(log.level, 4) << log.text;
}

// A child forked while publishers run, with both components attached to the process-wide store,
// publishes, exports and exits (the store's destructor stops the live view) without waiting for
// the components' threads, which do not exist in it.
TEST_F(DebugDataComponents, AChildForkedWhilePublishersRunExitsWithTheComponentsAttached) {
#if defined(__SANITIZE_ADDRESS__)
  // GCC 12's AddressSanitizer keeps its allocator's locks across fork: a child forked while other
  // threads allocate can wait for ever in its own malloc, whatever the store does.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
#endif
  blocksupport::recorder::Options options;
  options.folder = folder_;
  ASSERT_TRUE(blocksupport::recorder::install(options));
  ASSERT_TRUE(blocksupport::liveview::install());
  DebugDataInternal& store = DebugDataInternal::get_instance();
  store.start_websocket();
  ASSERT_NE(DebugDataTestAccess::installation(store), nullptr);
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&store, &running, t] {
      for (int i = 0; running; ++i) {
        store.set("fork.thread" + std::to_string(t), i);
        store.set("fork.spectrum", std::vector<float>(64, static_cast<float>(i)));
      }
    });
  }
  Joined joined{running, threads};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      store.set("fork.child", 1);
      const bool exported = store.to_json(-1).find("\"fork.child\":") != std::string::npos;
      std::exit(exported ? 0 : 3);  // runs the store's destructor
    }
    const int status = wait_or_kill(child);
    ASSERT_NE(status, -1) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_FALSE(store.has("fork.child"));
  running = false;
  for (auto& thread : threads) thread.join();
  store.stop_websocket();
}

// Returns a socket connected to 127.0.0.1:`port`, or -1 with errno set.
int connected_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// Returns the error of connecting to 127.0.0.1:`port` (0 when it connected).
int connect_error(int port) {
  const int fd = connected_to(port);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// Returns the port of the peer of socket `fd`, or -1 when it is not a connected socket.
int peer_port(int fd) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return -1;
  return ntohs(peer.sin_port);
}

// Returns this process's open descriptors.
std::vector<int> open_descriptors() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// Returns what descriptor `fd` of this process names ("socket:[...]", a path), or empty.
std::string named(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// Returns the error of taking a file's lock at once through `fd`, a descriptor of its own (0 when
// taken; given up at once).
int lock_error(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno;
  flock(fd, LOCK_UN);
  return 0;
}

// A child forked without exec keeps nothing of the components: once the parent has stopped them,
// the port is free, a viewer connected before the fork sees its connection closed, and the
// recording's lock can be taken, while the child still lives. The child keeps the process's own
// connection to the live view (the listener's address is its peer's). Both kinds of recording
// file: a recording's, and the ring's partial file.
TEST_F(DebugDataComponents, AForkedChildHoldsNeitherTheListeningSocketNorTheRecordingLock) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
#endif
  struct Row {
    const char* name;
    std::chrono::seconds ring_seconds;
    const char* extension;
  };
  for (const Row& row : {Row{"recording", std::chrono::seconds(0), ".mcap"},
                         Row{"ring", std::chrono::seconds(5), ".partial"}}) {
    SCOPED_TRACE(row.name);
    blocksupport::recorder::Options options;
    options.folder = folder_ + "/" + row.name;
    std::filesystem::create_directories(options.folder);
    options.ring_seconds = row.ring_seconds;
    options.ring_signal = 0;
    ASSERT_TRUE(blocksupport::recorder::install(options));
    ASSERT_TRUE(blocksupport::liveview::install());
    DebugDataInternal store;
    store.set("present", 1);
    const std::vector<int> before = open_descriptors();
    store.start_websocket();
    int port = 0;
    {
      // Not kept: a reference would keep the components alive past the stop.
      const auto installed = DebugDataTestAccess::installation(store);
      ASSERT_NE(installed, nullptr);
      const auto* server =
          dynamic_cast<const blocksupport::liveview::Server*>(installed->collector);
      ASSERT_NE(server, nullptr);
      port = server->port();
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(options.folder)) {
      if (entry.path().extension() == row.extension) files.push_back(entry.path().string());
    }
    ASSERT_EQ(files.size(), 1u);
    // Opened now: the stop removes the ring's partial file.
    const int probe = open(files[0].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // Held while the components run: what the checks below would see of an inherited copy.
    EXPECT_EQ(connect_error(port), 0);
    EXPECT_EQ(lock_error(probe), EWOULDBLOCK);

    // Connections accepted on the listener, what the child must not keep open: a viewer's, and
    // its page's, kept alive after a request (the stop closes that one without a shutdown).
    WsClient viewer(port);
    ASSERT_EQ(viewer.status(), 101);
    ASSERT_TRUE(viewer.next_op("serverInfo"));
    TcpConnection page(port);
    ASSERT_TRUE(page.send("GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\n\r\n"));
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      ASSERT_TRUE(page.receive(answer, std::chrono::seconds(10))) << answer;
    }
    ASSERT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
    // This process's own end of a connection to the live view: what the child must keep.
    const int own = connected_to(port);
    ASSERT_GE(own, 0);

    // Whatever the components (and this test) opened since is close-on-exec. Among it, the live
    // view's wake-up descriptor (an eventfd, as libwebsockets is built here): the child must not
    // keep it.
    std::vector<std::string> eventfd_paths;
    for (const int fd : open_descriptors()) {
      const int flags = fcntl(fd, F_GETFD);
      if (flags < 0 || std::find(before.begin(), before.end(), fd) != before.end()) continue;
      EXPECT_NE(flags & FD_CLOEXEC, 0) << fd << ": " << named(fd);
      if (named(fd) == "anon_inode:[eventfd]") {
        eventfd_paths.push_back("/proc/self/fd/" + std::to_string(fd));
      }
    }
    ASSERT_FALSE(eventfd_paths.empty());

    // The child says it runs (its fork handlers done), then lives until the parent closes its
    // end of `release`.
    int ready[2], release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(release[1]);
      const bool kept = peer_port(own) == port;
      bool eventfd_kept = false;
      for (const std::string& path : eventfd_paths) {
        char target[64];
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        eventfd_kept = eventfd_kept || (length > 0 && std::string_view(target, length) ==
                                                          "anon_inode:[eventfd]");
      }
      const char running = 'r';
      const bool told = write(ready[1], &running, 1) == 1;
      char byte;
      while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(!told ? 3 : !kept ? 4 : eventfd_kept ? 5 : 0);
    }
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    ssize_t got = 0;
    while ((got = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    EXPECT_EQ(got, 1);
    store.stop_websocket();
    EXPECT_EQ(connect_error(port), ECONNREFUSED);
    EXPECT_TRUE(viewer.connection().closed_within(std::chrono::seconds(10)));
    EXPECT_TRUE(page.closed_within(std::chrono::seconds(10)));
    EXPECT_EQ(lock_error(probe), 0);
    close(probe);
    close(own);
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child's exit status: 3, it could not say it runs; 4, it lost this process's own
    // connection; 5, it kept the live view's eventfd.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
