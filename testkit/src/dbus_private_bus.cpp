#include "blocksupport/testkit/dbus_private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// Generous, for emulated runs; a healthy daemon is ready within milliseconds.
constexpr std::chrono::seconds kStartTimeout{30};

std::runtime_error failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

std::string find_daemon() {
  if (const char* path = std::getenv("PATH")) {
    std::istringstream entries(path);
    std::string entry;
    while (std::getline(entries, entry, ':')) {
      if (entry.empty()) continue;
      const std::string candidate = entry + "/dbus-daemon";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "/usr/bin/dbus-daemon";
}

// A session bus that only this user can reach, with no service activation and no limits on who
// may own or call what.
void write_config(const std::string& file, const std::string& socket) {
  std::ofstream out(file);
  out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path="
      << socket
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file);
}

// Reads the line the daemon prints once it listens. Returns it without the newline, or an empty
// string when the daemon closed the pipe or the deadline passed.
std::string read_address(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd reader{fd, POLLIN, 0};
    const int ready = poll(&reader, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    line.append(chunk, static_cast<std::size_t>(n));
    const auto end = line.find('\n');
    if (end != std::string::npos) return line.substr(0, end);
  }
}

// Returns what the daemon wrote to its standard error, without the warning it gives whenever it
// runs as root without CAP_SYS_RESOURCE (in a container): it tries to raise its file limit to
// 65536, cannot, and goes on with the limit it has, which a test bus never comes near.
std::string daemon_messages(const std::string& log) {
  std::ifstream in(log);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Failed to set fd limit to ") != std::string::npos) continue;
    kept += line + "\n";
  }
  return kept;
}

}  // namespace

namespace blocksupport::testkit {

PrivateBus::PrivateBus() : directory_("blocksupport-dbus") {
  try {
    const std::string directory = directory_.path().string();
    const std::string config = directory + "/bus.conf";
    write_config(config, directory + "/socket");

    const std::string log = directory + "/daemon.log";
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) throw failure("cannot create " + log, errno);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      const int error = errno;
      close(log_fd);
      throw failure("pipe2", error);
    }
    // Only the write end goes to the daemon, which prints its address there when it listens.
    fcntl(pipe_fds[1], F_SETFD, 0);
    const std::string daemon = find_daemon();
    std::vector<std::string> args = {daemon, "--config-file=" + config, "--nofork", "--nopidfile",
                                     "--print-address=" + std::to_string(pipe_fds[1])};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec. The daemon must not outlive a test process that
      // crashes before it could stop it.
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
      if (dup2(log_fd, STDERR_FILENO) < 0) _exit(127);
      execv(daemon.c_str(), argv.data());
      _exit(127);
    }
    const int fork_error = errno;
    close(log_fd);
    close(pipe_fds[1]);
    if (pid_ < 0) {
      close(pipe_fds[0]);
      throw failure("cannot start " + daemon, fork_error);
    }
    address_ = read_address(pipe_fds[0]);
    close(pipe_fds[0]);
    if (address_.empty()) {
      throw std::runtime_error(daemon + " did not report an address: " + daemon_messages(log));
    }
  } catch (...) {
    stop();
    throw;
  }
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    const std::string said = daemon_messages((directory_.path() / "daemon.log").string());
    if (!said.empty()) std::cerr << said;
  }
}

BusConnection PrivateBus::connect(uint64_t call_timeout_usec) const {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) throw failure("sd_bus_new", -r);
  BusConnection bus(raw);
  r = sd_bus_set_address(raw, address_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_set_method_call_timeout(raw, call_timeout_usec);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) throw failure("cannot connect to " + address_, -r);
  return bus;
}

}  // namespace blocksupport::testkit
