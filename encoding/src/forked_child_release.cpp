#include "forked_child_release.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace blocksupport::encoding {
namespace {

struct Marked {
  int fd;
  // A listening socket's address (family 0 for any other file): the connections accepted on it
  // are released too.
  sockaddr_storage listening;
};

// The lock is taken before a fork and given up after it (the forking thread holds it across),
// so that the child's handler finds the list whole. Never held while another lock is taken.
struct Held {
  std::mutex mutex;
  std::vector<Marked> marked;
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

// The port of an IPv4 or IPv6 address, with whether its address is the wildcard; -1 for others.
int port_of(const sockaddr_storage& a, bool* wildcard) {
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    *wildcard = v4.sin_addr.s_addr == htonl(INADDR_ANY);
    return ntohs(v4.sin_port);
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    *wildcard = IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
    return ntohs(v6.sin6_port);
  }
  return -1;
}

bool same_host_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

// Returns whether `fd` is a connection accepted on one of the marked listening sockets: a
// connected stream socket whose own address is the listener's (on a wildcard listener, its port
// in the same family). A connection this process opened to such a listener has an address of its
// own (the listener's is its peer's), and no other socket can bind a port a listener holds.
bool accepted_on_marked(const Held& h, int fd) {
  sockaddr_storage own{};
  socklen_t size = sizeof own;
  bool unused = false;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0 ||
      port_of(own, &unused) < 0) {
    return false;
  }
  int type = 0, accepting = 0;
  socklen_t type_size = sizeof type, accepting_size = sizeof accepting;
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &accepting_size) != 0 ||
      accepting != 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return false;
  }
  for (const Marked& m : h.marked) {
    bool any = false;
    const int port = port_of(m.listening, &any);
    if (port < 0 || m.listening.ss_family != own.ss_family || port != port_of(own, &unused)) {
      continue;
    }
    if (any || same_host_address(m.listening, own)) return true;
  }
  return false;
}

void release(const Held& h, int fd) {
  if (h.null_fd < 0 || ::dup2(h.null_fd, fd) < 0) {
    ::close(fd);
  } else {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// Releases the connections accepted on the marked listening sockets. They are recognised here,
// in the child, among its open descriptors (which no other thread changes any more), not kept in
// a list: libwebsockets closes a connection's socket before it tells the component, so a list
// could name a number that another file has taken since. Reads /proc/self/fd with the system
// call itself (no allocation); without /proc, tries every number below the descriptor limit (up
// to a million).
void release_accepted(const Held& h) {
  if (std::none_of(h.marked.begin(), h.marked.end(),
                   [](const Marked& m) { return m.listening.ss_family != 0; })) {
    return;
  }
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t last = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
    for (rlim_t fd = 0; fd < last; ++fd) {
      if (accepted_on_marked(h, static_cast<int>(fd))) release(h, static_cast<int>(fd));
    }
    return;
  }
  // Entries as the kernel writes them: inode (8 bytes), offset (8), record length (2), type (1),
  // name.
  alignas(8) char buffer[4096];
  long got = 0;
  while ((got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
    for (long at = 0; at < got;) {
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      at += length;
      if (*name < '0' || *name > '9') continue;
      int fd = 0;
      for (; *name >= '0' && *name <= '9'; ++name) fd = fd * 10 + (*name - '0');
      if (fd != dir && accepted_on_marked(h, fd)) release(h, fd);
    }
  }
  ::close(dir);
}

// Async-signal-safe system calls only, and no allocation: the child of a multithreaded parent.
void after_fork_in_child() noexcept {
  Held& h = held();
  release_accepted(h);
  for (const Marked& m : h.marked) release(h, m.fd);
  h.mutex.unlock();
}

}  // namespace

void release_in_forked_child(int fd) {
  if (fd < 0) return;
  Marked marked{fd, {}};
  int accepting = 0;
  socklen_t size = sizeof accepting;
  socklen_t address_size = sizeof marked.listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || accepting == 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&marked.listening), &address_size) != 0) {
    marked.listening = {};
  }
  Held& h = held();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.marked.push_back(marked);
}

void keep_in_forked_child(int fd) {
  if (fd < 0) return;
  Held& h = held();
  std::lock_guard<std::mutex> lock(h.mutex);
  const auto found = std::find_if(h.marked.begin(), h.marked.end(),
                                  [fd](const Marked& m) { return m.fd == fd; });
  if (found != h.marked.end()) h.marked.erase(found);
}

}  // namespace blocksupport::encoding
