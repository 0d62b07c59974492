// The live view's libwebsockets glue: one context served by one thread of its own, which collects
// the changed keys from the store on each tick and runs the protocol state (protocol_state.h) for
// every client. The policy on what may connect is http_policy.h's.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "blocksupport/liveview/live_view.h"
#include "debug_value_cdr.h"
#include "forked_child_release.h"
#include "http_policy.h"
#include "lws_log.h"
#include "number_text.h"
#include "protocol_state.h"
#include "quenvar.h"
#include "registered_blocks.h"

namespace blocksupport::liveview {

namespace {

using Clock = std::chrono::steady_clock;

// Most changed keys taken from the store per collection: bounds how long one collection holds the
// store's lock (the copies of these values). A tick collects again until nothing is left (up to
// kCollectRounds times), so that no change waits behind a burst of others for a later tick.
constexpr std::size_t kCollectLimit = 8192;
constexpr int kCollectRounds = 64;
// Bytes of messages written to one client per writable callback, in one write: many frames per
// system call.
constexpr std::size_t kWriteBytes = 256 * 1024;
// Room kept for the next write; a larger buffer (a big advertise) is let go after use.
constexpr std::size_t kKeptWriteBytes = 1024 * 1024;
// A client that has sent nothing for kPingAfter is sent a ping (every client is sent one as it
// connects), and one that has not answered a ping within kPongTimeout is closed: a viewer that
// vanished (a laptop that left the network) would otherwise hold its place for ever. At the
// client limit, one that has not answered for kPongGrace, or has not taken data for as long, is
// closed to serve a new viewer.
constexpr auto kPingAfter = std::chrono::seconds(5);
constexpr auto kPongTimeout = std::chrono::seconds(10);
constexpr auto kPongGrace = std::chrono::seconds(2);
// Refused page origins remembered, each logged once.
constexpr std::size_t kLoggedOrigins = 64;
// With nothing changed for this many ticks in a row (a second), the live view looks for changes
// only every kIdleInterval, until a change comes: each wake-up of the service thread costs the
// system tens of microseconds, whatever it finds. The first change after a quiet spell is sent
// up to kIdleInterval late; later ones keep the rate again.
constexpr int kQuietTicksBeforeIdle = 30;
constexpr auto kIdleInterval = std::chrono::milliseconds(250);
// How long a stop waits for the close frames to be written to clients that do not take them.
constexpr auto kGoingAwayTimeout = std::chrono::seconds(1);

// Connections that have not finished their request headers: how long they have (also when idle
// between two requests), and how many may wait at once, apart from the clients served.
constexpr int kHeaderTimeoutSeconds = 3;
constexpr std::size_t kMaxPendingConnections = 16;

// How long a new live view waits for the port that an earlier live view of this process still
// holds (a start while one runs: the store destroys the old one only after installing the new).
constexpr auto kPortHandoverTimeout = std::chrono::seconds(5);

// The addresses ("ADDRESS:PORT" as shown) on which a live view of this process listens, each with
// the number of live views that hold it. Never destroyed: a live view still running at exit is
// stopped by the store's static destructor, which may run after this file's.
struct ListeningAddresses {
  std::mutex mutex;
  std::map<std::string, int> held;
};
ListeningAddresses& listening_addresses() {
  static ListeningAddresses* const addresses = new ListeningAddresses;
  return *addresses;
}

bool held_by_this_process(const std::string& where) {
  ListeningAddresses& addresses = listening_addresses();
  std::lock_guard<std::mutex> lock(addresses.mutex);
  return addresses.held.count(where) != 0;
}

void hold(const std::string& where, int change) {
  ListeningAddresses& addresses = listening_addresses();
  std::lock_guard<std::mutex> lock(addresses.mutex);
  if ((addresses.held[where] += change) <= 0) addresses.held.erase(where);
}

// Returns the error (errno) of binding a new socket to `address`:`port` now, as libwebsockets
// binds its listening socket (SO_REUSEADDR), or 0 when it could be bound.
int bind_error(const ListenAddress& address, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, address.literal.c_str(), &v6->sin6_addr);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.literal.c_str(), &v4->sin_addr);
    length = sizeof *v4;
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int error = bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0 ? 0 : errno;
  close(fd);
  return error;
}

// Returns whether `a` and `b` are the same address, whatever their spelling.
[[maybe_unused]] bool same_address(const ListenAddress& a, const ListenAddress& b) {
  if (a.ipv6 != b.ipv6) return false;
  unsigned char x[sizeof(in6_addr)]{}, y[sizeof(in6_addr)]{};
  const int family = a.ipv6 ? AF_INET6 : AF_INET;
  return inet_pton(family, a.literal.c_str(), x) == 1 &&
         inet_pton(family, b.literal.c_str(), y) == 1 &&
         std::equal(std::begin(x), std::end(x), std::begin(y));
}

// Returns this process's open descriptors (none without /proc).
std::vector<int> open_descriptors() {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    found.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  return found;
}

// Returns the descriptors of this process's sockets that listen on `port`. libwebsockets does not
// give its listening socket's descriptor, so the live view finds it as the one that a new vhost
// added.
std::vector<int> sockets_listening_on(int port) {
  std::vector<int> found;
  for (const int socket : open_descriptors()) {
    int accepting = 0;
    socklen_t size = sizeof accepting;
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    if (::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || !accepting ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
      continue;
    }
    int bound_port = -1;
    if (bound.ss_family == AF_INET6) {
      bound_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    } else if (bound.ss_family == AF_INET) {
      bound_port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    }
    if (bound_port == port) found.push_back(socket);
  }
  return found;
}

// Returns whether a socket listens on `address`:`port`. libwebsockets returns a vhost also when
// its bind failed for an address that is not this host's (it would retry later), so the vhost
// alone does not tell. A port that a listening socket holds refuses another bind even with
// SO_REUSEADDR; an address not on this host refuses it with another error.
bool listening_on(const ListenAddress& address, int port) {
  return port > 0 && bind_error(address, port) == EADDRINUSE;
}

// Returns whether the whole request head of a connection has arrived, unread yet.
bool head_arrived(lws* wsi) {
  char head[4096];
  const ssize_t received = recv(lws_get_socket_fd(wsi), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  return received > 0 && headers_complete({head, static_cast<std::size_t>(received)});
}

// Returns the folder installed with this library that holds the page files.
std::string default_page_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&default_page_dir), &info) == 0 || !info.dli_fname) return {};
  std::string library = info.dli_fname;
  const auto slash = library.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : library.substr(0, slash);
  return dir + "/" + BLOCKSUPPORT_LIVEVIEW_PAGE_FROM_LIBDIR;
}

std::string header(lws* wsi, lws_token_indexes token) {
  const int length = lws_hdr_total_length(wsi, token);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  const int copied = lws_hdr_copy(wsi, text.data(), length + 1, token);
  text.resize(copied > 0 ? static_cast<std::size_t>(copied) : 0);
  return text;
}

std::uint64_t wall_time_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

ProtocolState::ClientId client_id(lws* wsi) {
  return reinterpret_cast<ProtocolState::ClientId>(wsi);
}

struct ContextDeleter {
  void operator()(lws_context* context) const { lws_context_destroy(context); }
};
using ContextPtr = std::unique_ptr<lws_context, ContextDeleter>;

struct TickTimer {
  lws_sorted_usec_list_t sul;  // first member: the timer callback gets its address
  Server::Impl* owner;
};

// What the glue keeps of a connection besides its protocol state.
struct Connection {
  std::optional<Clock::time_point> waiting_since;  // asked to write, not yet able to
  std::string rx;                                  // the message being received
  bool ping_due = true;                            // a ping is to be sent
  std::optional<Clock::time_point> ping_sent;      // a ping sent and not answered yet
  Clock::time_point heard{};                       // when the client last sent anything
  bool closing = false;
  bool going_away = false;  // the live view stops: owed a close frame
  bool close_sent = false;
};

}  // namespace

void route_lws_log() {
  lws_set_log_level(LLL_ERR | LLL_WARN, [](int, const char* line) {
    std::string text = line ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    Quenvar::ilog(4) << "libwebsockets: " << text;
  });
}

void restore_lws_log() { lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, lwsl_emit_stderr); }

struct Server::Impl {
  Impl(const Options& options_, std::shared_ptr<DebugDataState> state_, DebugDataInternal* store_,
       ListenAddress address_)
      : options(options_),
        state(std::move(state_)),
        blocks(state),
        store(store_),
        address(std::move(address_)),
        flush_interval(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                       std::max(1, options.max_rate_hz)),
        protocol(flush_interval, LWS_PRE),
        policy(address, 0, options.allowed_origins, options.allowed_hosts,
               static_cast<std::size_t>(std::max(0, options.max_clients))),
        pending(kMaxPendingConnections) {}

  Options options;
  std::shared_ptr<DebugDataState> state;
  // The registered blocks, kept in `state` with the other components.
  blocksupport::encoding::SharedBlocks blocks;
  DebugDataInternal* store;
  // The live view as the store knows it, which collects from it.
  const Server* owner = nullptr;
  ListenAddress address;
  std::string page_dir;
  Clock::duration flush_interval;

  std::atomic<bool> stopping{false};

  std::vector<lws_protocols> protocols;
  std::atomic<int> listen_port{0};
  // Released in a child forked without exec: the listening socket's descriptors and the
  // context's own (mark_context_descriptors).
  std::vector<int> released;
  // Where it listens, as shown in the log and held in listening_addresses(); empty until bound.
  std::string held_address;
  // While the port is still held by the previous live view of this process: until when to retry.
  std::optional<Clock::time_point> bind_deadline;
  std::thread service;

  // Service thread only (and open(), before the thread starts).
  ProtocolState protocol;
  UpgradePolicy policy;
  PendingConnections pending;
  std::map<lws*, Connection> connections;
  std::uint64_t blocks_version = 0;
  bool blocks_known = false;
  TickTimer tick{};
  DebugDataChanges collected;  // kept for its room
  int quiet_ticks = 0;
  // The frames of one write.
  std::vector<unsigned char> tx;
  // Page origins refused so far, each logged once.
  std::vector<std::string> refused_origins;
  // Set when the stop begins: until when the close frames may take.
  std::optional<Clock::time_point> stop_deadline;

  // Wakes the service thread to take a registration up at once.
  void wake();

  // Last, so that it is destroyed first: destroying it runs callbacks on the members above.
  ContextPtr context;

  // Also where open() fails half-way (a thread that cannot start): the port is closed and let go.
  ~Impl() {
    for (const int fd : released) blocksupport::encoding::keep_in_forked_child(fd);
    context.reset();
    if (!held_address.empty()) hold(held_address, -1);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // --- service thread -------------------------------------------------------------------------

  void run() {
    // Named so that a profile or `top -H` tells it from the host's threads.
    pthread_setname_np(pthread_self(), "liveview");
    schedule_tick(Clock::now(), Clock::now());
    while (lws_service(context.get(), 0) >= 0) {
      if (!stopping.load(std::memory_order_acquire)) continue;
      if (!stop_deadline) say_going_away();
      // Every client told, and each told one closed: libwebsockets 4.3 writes the close frame
      // on a later round of the service loop than the one in which it was asked for.
      const bool all_told = std::all_of(connections.begin(), connections.end(),
                                        [](const auto& entry) { return entry.second.close_sent; });
      if ((all_told && connections.empty()) || Clock::now() >= *stop_deadline) break;
    }
    // The context is destroyed by ~Server after this thread has ended, which closes the
    // connections.
  }

  // Asks to write each client a close frame (1001, going away).
  void say_going_away() {
    stop_deadline = Clock::now() + kGoingAwayTimeout;
    for (auto& [wsi, connection] : connections) {
      if (connection.closing) {
        connection.close_sent = true;  // dropped already
        continue;
      }
      connection.going_away = true;
      lws_callback_on_writable(wsi);
    }
  }

  // Schedules the next tick at `at`, the protocol state's next flush, or later while nothing
  // changes (see kIdleInterval).
  void schedule_tick(Clock::time_point at, Clock::time_point now) {
    if (quiet_ticks >= kQuietTicksBeforeIdle && !bind_deadline)
      at = std::max(at, now + kIdleInterval);
    tick.owner = this;
    const auto delay =
        std::chrono::ceil<std::chrono::microseconds>(std::max(at - now, Clock::duration{}));
    lws_sul_schedule(context.get(), 0, &tick.sul, &Impl::on_tick, delay.count());
  }

  static void on_tick(lws_sorted_usec_list_t* sul) {
    Impl& self = *reinterpret_cast<TickTimer*>(sul)->owner;
    const auto now = Clock::now();
    auto next = now + self.flush_interval;
    try {
      if (self.bind_deadline) self.retry_listen(now);
      self.quiet_ticks = self.sync() ? 0 : self.quiet_ticks + 1;
      next = self.protocol.tick(now);
      self.serve_clients(now);
    } catch (const std::bad_alloc&) {
      // The changes not taken stay in the store for the next tick; a client's own failure is
      // caught where it is served.
      log_out_of_memory("collecting changes; trying again at the next tick");
    }
    self.schedule_tick(next, now);
  }

  static void log_out_of_memory(const char* what) noexcept {
    try {
      Quenvar::ilog(2) << "Live view: out of memory " << what;
    } catch (...) {
      // Not even the line could be made.
    }
  }

  // Takes the changes collected from the store and the registrations since the last call into
  // the protocol state; returns whether there were any. Its work grows with the keys changed,
  // never with the keys in the store.
  bool sync() {
    bool any = sync_blocks();
    if (owner == nullptr) return any;
    const auto now = Clock::now();
    for (int round = 0; round < kCollectRounds; ++round) {
      if (!store->collect_changes(*owner, kCollectLimit, collected)) break;
      any = any || !collected.changed.empty() || !collected.erased.empty();
      protocol.apply(collected, now);
      if (!collected.more) break;
    }
    return any;
  }

  // Returns whether the registered blocks changed.
  bool sync_blocks() {
    if (blocks_known && blocks.version() == blocks_version) return false;
    blocks_known = true;
    protocol.set_blocks(blocks.list(&blocks_version), wall_time_ns());
    return true;
  }

  void request_write(lws* wsi, Connection& connection, Clock::time_point now) {
    if (connection.closing) return;
    if (!connection.waiting_since) connection.waiting_since = now;
    lws_callback_on_writable(wsi);
  }

  void close_connection(lws* wsi, Connection& connection) {
    connection.closing = true;
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
  }

  void serve_clients(Clock::time_point now) {
    for (auto& [wsi, connection] : connections) {
      if (connection.closing) continue;
      if (connection.waiting_since && now - *connection.waiting_since > options.stall_timeout) {
        // The client has not taken data for too long: it holds nothing but its subscriptions,
        // and now loses those too.
        close_connection(wsi, connection);
        continue;
      }
      if (connection.ping_sent && now - *connection.ping_sent >= kPongTimeout) {
        Quenvar::ilog(4) << "Live view: closed a client that answered no ping for "
                         << decimal(kPongTimeout.count()) << " s";
        close_connection(wsi, connection);
        continue;
      }
      if (!connection.ping_sent && now - connection.heard >= kPingAfter) connection.ping_due = true;
      if (connection.ping_due || protocol.pending(client_id(wsi))) {
        request_write(wsi, connection, now);
      }
    }
  }

  // At the client limit: closes the client that has answered no ping, or taken no data, for the
  // longest (at least kPongGrace), to make room for a new one; returns whether it closed one.
  bool make_room(Clock::time_point now) {
    lws* oldest = nullptr;
    Clock::time_point since{};
    for (auto& [wsi, connection] : connections) {
      if (connection.closing) continue;
      for (const auto& silent : {connection.ping_sent, connection.waiting_since}) {
        if (silent && now - *silent >= kPongGrace && (oldest == nullptr || *silent < since)) {
          oldest = wsi;
          since = *silent;
        }
      }
    }
    if (oldest == nullptr) return false;
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - since);
    Quenvar::ilog(4) << "Live view: closed a client silent for " << decimal(silent.count())
                     << " s, to serve a new one";
    close_connection(oldest, connections.at(oldest));
    return true;
  }

  std::size_t clients_served() const {
    return static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(),
                      [](const auto& entry) { return !entry.second.closing; }));
  }

  // Makes the new context's descriptors close-on-exec where libwebsockets does not, and marks
  // those it keeps for its whole life (its event pipe; with some builds a netlink socket) to be
  // released in a child forked without exec. Called before any vhost and before the service
  // thread starts: the context's own table (wsi_from_fd, which libwebsockets exports for its
  // event-loop plugins) then names only descriptors that it opened and still holds, never
  // another thread's file. Its IP sockets (an asynchronous DNS one, with some builds) are not
  // marked: libwebsockets may close one while it serves, and the number kept could name another
  // file by then. The random device it keeps open is not in that table (read only, and
  // close-on-exec as libwebsockets opens it).
  void mark_context_descriptors() {
    for (const int fd : open_descriptors()) {
      if (wsi_from_fd(context.get(), fd) == nullptr) continue;
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
      sockaddr_storage bound{};
      socklen_t size = sizeof bound;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0 &&
          (bound.ss_family == AF_INET || bound.ss_family == AF_INET6)) {
        continue;
      }
      released.push_back(fd);
      blocksupport::encoding::release_in_forked_child(fd);
    }
  }

  // Creates the listening vhost; returns whether it listens. Logs the start line when it does.
  bool listen() {
    // An address that is not this host's is refused before libwebsockets sees it: 4.3 looks for
    // it among the interfaces again and again inside lws_create_vhost(), which never returns.
    const int error = bind_error(address, options.port);
    if (error != 0 && error != EADDRINUSE) return false;
#if LWS_LIBRARY_VERSION_MAJOR > 4 || \
    (LWS_LIBRARY_VERSION_MAJOR == 4 && LWS_LIBRARY_VERSION_MINOR >= 3)
    // The same search never ends for a bindable address that no interface carries (127.1.2.3,
    // ::ffff:127.0.0.1): with 4.3 the live view listens on the wildcards and interface addresses.
    if (!address.wildcard) {
      const std::vector<ListenAddress> carried = interface_addresses();
      const bool on_an_interface =
          std::any_of(carried.begin(), carried.end(),
                      [this](const ListenAddress& a) { return same_address(a, address); });
      if (!on_an_interface) return false;
    }
#endif
    lws_context_creation_info vhost_info{};
    vhost_info.port = options.port;
    // A wildcard is bound as "any address" (no interface): libwebsockets 4.3 binds a literal "::"
    // for IPv6 alone, whatever IPV6_V6ONLY is set to below.
    vhost_info.iface = address.wildcard ? nullptr : address.literal.c_str();
    vhost_info.protocols = protocols.data();
    vhost_info.vhost_name = "liveview";
    // A bind that fails (a port in use) fails the vhost's creation, rather than leaving a vhost
    // that retries it later; listening_on() below still checks the socket.
    vhost_info.options = LWS_SERVER_OPTION_HTTP_HEADERS_SECURITY_BEST_PRACTICES_ENFORCE |
                         LWS_SERVER_OPTION_FAIL_UPON_UNABLE_TO_BIND;
    // [::] takes IPv4 connections too, whatever the system's default, as the log line says.
    if (address.wildcard && address.ipv6)
      vhost_info.options |= LWS_SERVER_OPTION_IPV6_V6ONLY_MODIFY;
    vhost_info.timeout_secs = 10;
    vhost_info.timeout_secs_ah_idle = kHeaderTimeoutSeconds;
    vhost_info.keepalive_timeout = kHeaderTimeoutSeconds;
    const std::vector<int> listening_before = sockets_listening_on(options.port);
    lws_vhost* vhost = lws_create_vhost(context.get(), &vhost_info);
    if (vhost == nullptr) return false;
    const int port = lws_get_vhost_listen_port(vhost);
    if (!listening_on(address, port)) {
      lws_vhost_destroy(vhost);
      return false;
    }
    for (const int fd : sockets_listening_on(port)) {
      if (std::find(listening_before.begin(), listening_before.end(), fd) !=
          listening_before.end()) {
        continue;
      }
      // libwebsockets opens it without close-on-exec.
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
      released.push_back(fd);
      blocksupport::encoding::release_in_forked_child(fd);
    }
    policy = UpgradePolicy(address, port, options.allowed_origins, options.allowed_hosts,
                           static_cast<std::size_t>(std::max(0, options.max_clients)));
    held_address = address.shown() + ":" + decimal(port);
    hold(held_address, +1);
    listen_port.store(port, std::memory_order_release);
    log_listening(port);
    for (const std::string& origin : options.allowed_origins) {
      Quenvar::ilog(4) << "Live view: pages of " << origin << " may connect";
    }
    for (const std::string& host : options.allowed_hosts) {
      Quenvar::ilog(4) << "Live view: requests may name the host " << host;
    }
    return true;
  }

  // Logs where to open the live view: on a wildcard address, at the addresses of this host that
  // another machine can use (0.0.0.0 is none of them).
  void log_listening(int port) const {
    const std::string p = ":" + decimal(port);
    std::vector<std::string> reachable = reachable_addresses(address, interface_addresses());
    std::string every;
    if (address.wildcard) {
      every = ", on every address of this host (" + held_address + ")";
      if (reachable.empty()) {
        every += ", none of them reachable from another machine now";
        reachable.push_back(address.ipv6 ? "[::1]" : "127.0.0.1");
      }
    }
    Quenvar::ilog line(4);
    line << "Live view: http://" << reachable.front() << p << "/ (Foxglove WebSocket at ws://"
         << reachable.front() << p << "/ws)" << every;
    for (std::size_t i = 1; i < reachable.size(); ++i) {
      line << (i == 1 ? "; also " : ", ") << "http://" << reachable[i] << p << "/";
    }
  }

  void log_cannot_listen() const {
    Quenvar::ilog(2) << "Live view: cannot listen on " << address.shown() << ":"
                     << decimal(options.port)
                     << " (in use or not an address of this host); no live view";
  }

  // Service thread: binds once the previous live view has let the port go, or gives up (with the
  // line a port in use always gets) at the deadline.
  void retry_listen(Clock::time_point now) {
    if (bind_error(address, options.port) == 0 && listen()) {
      bind_deadline.reset();
    } else if (now >= *bind_deadline) {
      bind_deadline.reset();
      log_cannot_listen();
    }
  }

  // --- libwebsockets callbacks ----------------------------------------------------------------

  static int callback(lws* wsi, lws_callback_reasons reason, void* /*user*/, void* in,
                      std::size_t len) {
    lws_context* context = lws_get_context(wsi);
    auto* self = context ? static_cast<Impl*>(lws_context_user(context)) : nullptr;
    if (self == nullptr) return lws_callback_http_dummy(wsi, reason, nullptr, in, len);
    try {
      return self->on_event(wsi, reason, in, len);
    } catch (const std::bad_alloc&) {
      // What this connection asked for (a message to hold, its messages to write) cannot be had:
      // it is closed, and the live view goes on serving the others.
      log_out_of_memory("serving a client; closing it");
      const auto found = self->connections.find(wsi);
      if (found != self->connections.end()) found->second.closing = true;
      return -1;
    }
  }

  // Ends an HTTP transaction; a connection kept alive waits for its next request's headers.
  int transaction_completed(lws* wsi) {
    if (lws_http_transaction_completed(wsi)) return -1;
    wait_for_headers(wsi);
    return 0;
  }

  int http_status(lws* wsi, unsigned int code) {
    if (lws_return_http_status(wsi, code, nullptr)) return -1;
    return transaction_completed(wsi);
  }

  // A new connection: one whose whole request head has already arrived is served in the next
  // pass and takes no place among those still sending headers.
  void on_accepted(lws* wsi) {
    if (!head_arrived(wsi)) wait_for_headers(wsi);
  }

  void wait_for_headers(lws* wsi) {
    const std::optional<PendingConnections::Id> dropped = pending.add(
        reinterpret_cast<PendingConnections::Id>(wsi),
        [](PendingConnections::Id id) { return head_arrived(reinterpret_cast<lws*>(id)); });
    // Counted no longer, so closing it (which calls back here) changes nothing more.
    if (dropped)
      lws_set_timeout(reinterpret_cast<lws*>(*dropped), PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
  }

  // Returns 0 to let a WebSocket upgrade go ahead, or answers it with an HTTP status; the
  // connection then closes.
  int confirm_upgrade(lws* wsi) {
    const std::string host = header(wsi, WSI_TOKEN_HOST);
    const std::string origin = header(wsi, WSI_TOKEN_ORIGIN);
    const auto check = [&] {
      return policy.check(header(wsi, WSI_TOKEN_GET_URI), header(wsi, WSI_TOKEN_PROTOCOL), host,
                          origin, clients_served());
    };
    unsigned int refusal = check();
    // A place held by a client that vanished or stalled goes to the new viewer.
    if (refusal == HTTP_STATUS_SERVICE_UNAVAILABLE && make_room(Clock::now())) refusal = check();
    if (refusal == 0) return 0;
    if (refusal == HTTP_STATUS_FORBIDDEN && policy.host_allowed(host)) log_refused_origin(origin);
    lws_return_http_status(wsi, refusal, nullptr);
    return 1;
  }

  // Logs a refused page origin, once per origin: the viewer itself often reports only that the
  // connection failed.
  void log_refused_origin(const std::string& origin) {
    if (std::find(refused_origins.begin(), refused_origins.end(), origin) !=
        refused_origins.end()) {
      return;
    }
    if (refused_origins.size() == kLoggedOrigins) return;
    refused_origins.push_back(origin);
    Quenvar::ilog line(2);
    line << "Live view: refused a page of " << origin
         << " (not an allowed origin; BLOCKSUPPORT_LIVE_VIEW_ORIGINS lists others)";
    if (refused_origins.size() == kLoggedOrigins) line << "; further origins are not logged";
  }

  int serve_page(lws* wsi, const char* uri) {
    if (lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0) {
      return http_status(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED);
    }
    if (!policy.host_allowed(header(wsi, WSI_TOKEN_HOST))) {
      return http_status(wsi, HTTP_STATUS_FORBIDDEN);
    }
    const PageFile* file = page_file(uri);
    if (file == nullptr) return http_status(wsi, HTTP_STATUS_NOT_FOUND);
    const std::string path = page_dir + "/" + file->file;
    // A page file missing from the installation is not there, like any other.
    if (access(path.c_str(), R_OK) != 0) return http_status(wsi, HTTP_STATUS_NOT_FOUND);
    const int served = lws_serve_http_file(wsi, path.c_str(), file->mime, nullptr, 0);
    if (served < 0) return -1;
    return served > 0 ? transaction_completed(wsi) : 0;
  }

  int on_writeable(lws* wsi) {
    const auto found = connections.find(wsi);
    if (found == connections.end()) return 0;
    Connection& connection = found->second;
    if (connection.closing) return -1;
    if (connection.going_away) {
      static const char reason_text[] = "live view stopped";
      lws_close_reason(wsi, LWS_CLOSE_STATUS_GOINGAWAY,
                       reinterpret_cast<unsigned char*>(const_cast<char*>(reason_text)),
                       sizeof reason_text - 1);
      connection.close_sent = true;
      return -1;
    }
    connection.waiting_since.reset();
    const auto now = Clock::now();
    if (connection.ping_due) {
      // With a payload: libwebsockets does not report an empty pong.
      unsigned char ping[LWS_PRE + 4] = {};
      std::memcpy(ping + LWS_PRE, "ping", 4);
      connection.ping_due = false;
      connection.ping_sent = now;
      if (lws_write(wsi, ping + LWS_PRE, 4, LWS_WRITE_PING) < 0) return -1;
      request_write(wsi, connection, now);
      return 0;
    }
    // Many messages in one write, each framed here (server frames are not masked, and no
    // extension is offered): libwebsockets keeps what the socket does not take and calls back
    // when it is writable again.
    tx.resize(LWS_PRE);
    protocol.append_frames(client_id(wsi), tx, LWS_PRE + kWriteBytes);
    const std::size_t size = tx.size() - LWS_PRE;
    if (size > 0 &&
        lws_write(wsi, tx.data() + LWS_PRE, size, LWS_WRITE_RAW) < static_cast<int>(size)) {
      return -1;
    }
    if (tx.capacity() > kKeptWriteBytes) std::vector<unsigned char>().swap(tx);
    if (protocol.pending(client_id(wsi))) request_write(wsi, connection, now);
    return 0;
  }

  int on_receive(lws* wsi, const void* in, std::size_t len) {
    const auto found = connections.find(wsi);
    if (found == connections.end()) return -1;
    Connection& connection = found->second;
    const std::string_view head = connection.rx.empty()
                                      ? std::string_view(static_cast<const char*>(in), len)
                                      : std::string_view(connection.rx);
    // A subscribe may name every channel; other messages are small.
    if (connection.rx.size() + len > kMaxClientMessage &&
        (lws_frame_is_binary(wsi) || connection.rx.size() + len > protocol.message_limit(head))) {
      static const char reason_text[] = "message too large";
      lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE,
                       reinterpret_cast<unsigned char*>(const_cast<char*>(reason_text)),
                       sizeof reason_text - 1);
      return -1;
    }
    connection.heard = Clock::now();
    connection.ping_sent.reset();
    connection.rx.append(static_cast<const char*>(in), len);
    if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) > 0) return 0;
    if (lws_frame_is_binary(wsi)) {
      protocol.receive_binary(client_id(wsi));
    } else {
      // So that "the latest value" of a subscription is the latest published, not the last tick's.
      if (sync()) quiet_ticks = 0;
      protocol.receive_text(client_id(wsi), connection.rx);
    }
    connection.rx.clear();
    if (connection.rx.capacity() > kMaxClientMessage) std::string().swap(connection.rx);
    request_write(wsi, connection, Clock::now());
    return 0;
  }

  int on_event(lws* wsi, lws_callback_reasons reason, void* in, std::size_t len) {
    switch (reason) {
      case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED:
        on_accepted(wsi);
        return lws_callback_http_dummy(wsi, reason, nullptr, in, len);
      case LWS_CALLBACK_WSI_DESTROY:
        pending.remove(reinterpret_cast<PendingConnections::Id>(wsi));
        return lws_callback_http_dummy(wsi, reason, nullptr, in, len);
      case LWS_CALLBACK_HTTP:
        pending.remove(reinterpret_cast<PendingConnections::Id>(wsi));
        return serve_page(wsi, static_cast<const char*>(in));
      case LWS_CALLBACK_HTTP_FILE_COMPLETION:
        return transaction_completed(wsi);
      case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
        pending.remove(reinterpret_cast<PendingConnections::Id>(wsi));
        return confirm_upgrade(wsi);
      case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        // A registration, or the stop (which run() sees); the tick takes it up at once.
        if (!stopping.load(std::memory_order_relaxed)) {
          quiet_ticks = 0;
          schedule_tick(Clock::now(), Clock::now());
        }
        return 0;
      case LWS_CALLBACK_ESTABLISHED:
        protocol.add_client(client_id(wsi));
        // One that comes in while the live view stops is told at once.
        connections[wsi].going_away = stop_deadline.has_value();
        connections[wsi].heard = Clock::now();
        request_write(wsi, connections[wsi], Clock::now());
        return 0;
      case LWS_CALLBACK_RECEIVE_PONG: {
        const auto found = connections.find(wsi);
        if (found != connections.end()) {
          found->second.heard = Clock::now();
          found->second.ping_sent.reset();
        }
        return 0;
      }
      case LWS_CALLBACK_CLOSED:
        // While the live view stops, its whole protocol state goes right after.
        if (!stopping.load(std::memory_order_relaxed)) protocol.remove_client(client_id(wsi));
        connections.erase(wsi);
        return 0;
      case LWS_CALLBACK_SERVER_WRITEABLE:
        return on_writeable(wsi);
      case LWS_CALLBACK_RECEIVE:
        return on_receive(wsi, in, len);
      default:
        return lws_callback_http_dummy(wsi, reason, nullptr, in, len);
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl_) : impl(std::move(impl_)) { impl->owner = this; }

std::unique_ptr<Server> Server::open(std::shared_ptr<DebugDataState> state, const Options& options,
                                     DebugDataInternal* store) {
  const std::optional<ListenAddress> address = ListenAddress::parse(options.address);
  const std::string shown = address ? address->shown() : options.address;
  const std::string port_text = decimal(options.port);
  if (store == nullptr) {
    Quenvar::ilog(2) << "Live view: no store to show; no live view";
    return nullptr;
  }
  if (!address) {
    Quenvar::ilog(2) << "Live view: cannot listen on " << shown << ":" << port_text
                     << " (not an address literal); no live view";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(options, std::move(state), store, *address);
  impl->page_dir = options.page_dir.empty() ? default_page_dir() : options.page_dir;

  route_lws_log();
  impl->protocols.push_back({"http", &Impl::callback, 0, 0, 0, nullptr, 0});
  // libwebsockets answers an upgrade with the first subprotocol of the client's list that it
  // serves, so each name is answered with itself.
  for (const char* name : kSubprotocols) {
    impl->protocols.push_back({name, &Impl::callback, 0, 4096, 0, nullptr, 0});
  }
  impl->protocols.push_back({nullptr, nullptr, 0, 0, 0, nullptr, 0});
  lws_context_creation_info info{};
  info.options =
      LWS_SERVER_OPTION_EXPLICIT_VHOSTS | (address->ipv6 ? 0 : LWS_SERVER_OPTION_DISABLE_IPV6);
  info.user = impl.get();
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.count_threads = 1;
  info.fd_limit_per_thread = static_cast<unsigned int>(64 + std::max(0, options.max_clients));
  info.max_http_header_data = 4096;
  info.timeout_secs = 10;
  impl->context.reset(lws_create_context(&info));
  if (!impl->context) {
    Quenvar::ilog(2) << "Live view: cannot start the server for " << shown << ":" << port_text;
    return nullptr;
  }
  impl->mark_context_descriptors();
  if (!impl->listen()) {
    // A port that a live view of this process holds is about to be let go: the store destroys
    // that live view right after installing this one. Bind on the service thread once it is free.
    const std::string where = shown + ":" + port_text;
    if (options.port == 0 || !held_by_this_process(where)) {
      impl->log_cannot_listen();
      return nullptr;
    }
    impl->bind_deadline = Clock::now() + kPortHandoverTimeout;
  }
  impl->sync_blocks();
  Impl* raw = impl.get();
  // Made before the thread starts, which reads its address. A thread that cannot start leaves the
  // server, and with it the context, to be freed here.
  std::unique_ptr<Server> server(new Server(std::move(impl)));
  raw->service = std::thread([raw] { raw->run(); });
  return server;
}

Server::~Server() {
  impl->stopping.store(true, std::memory_order_release);
  lws_cancel_service(impl->context.get());
  if (impl->service.joinable()) impl->service.join();
  // ~Impl closes every connection (their callbacks run there, the service thread having ended)
  // and the listening socket.
}

int Server::port() const { return impl->listen_port.load(std::memory_order_acquire); }

bool Server::pulls() const { return true; }

void Server::publish(const std::string& /*key*/, const DebugValue& /*value*/,
                     std::uint64_t /*timestamp*/) {}

void Server::Impl::wake() { lws_cancel_service(context.get()); }

RegisteredBlock Server::register_block(Quenvar::Block& block,
                                       const Quenvar::BlockConfiguration& first_config,
                                       const Quenvar::BlockConfiguration& second_config) {
  impl->blocks.put(blocksupport::encoding::snapshot_block(block, first_config, second_config));
  impl->wake();
  return RegisteredBlock(block);
}

void Server::unregister_block(std::string name) noexcept {
  bool removed = false;
  try {
    impl->blocks.erase(name, &removed);
  } catch (const std::bad_alloc&) {
    // Only the copy of the blocks left failed: `removed` says what the erasure did.
  }
  if (removed) impl->wake();
}

}  // namespace blocksupport::liveview
