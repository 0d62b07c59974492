// Says whether starting the live view installs one, proven over a real socket: "live view: on" when
// a WebSocket client got the live view's serverInfo and its advertise of a key the probe set,
// "live view: off" when no live view was installed (and no socket listens). Otherwise it says what
// is wrong and exits with 1.
//
//   live_view_probe [--dlopen LIBRARY]
//
// Built against the core library alone, the live view comes only from a preloaded component or
// from LIBRARY, opened with dlopen(RTLD_LOCAL) after the core is loaded. Built with
// PROBE_CALLS_INSTALL, it links the component and says so with `LiveView::install()`.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "debug_data.h"
#include "quenvar.h"
#include "ws_test_client.h"
#ifdef PROBE_CALLS_INSTALL
#include "live_view.h"
#endif

namespace {

// Returns the port of a TCP socket of this process that listens: the live view's, since the
// probe opens none. The live view is asked for a free port (":0"), so there is no port to guess.
std::optional<int> listening_port() {
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_in address{};
    size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        address.sin_family == AF_INET) {
      return ntohs(address.sin_port);
    }
  }
  return std::nullopt;
}

// Returns what failed, or nothing when a client connected to `port` got serverInfo and the
// advertise of `topic_suffix`.
std::optional<std::string> serve_check(int port, const std::string& topic_suffix) {
  WsClient client(port);
  if (client.status() != 101) return "the upgrade got " + std::to_string(client.status());
  if (!client.next_op("serverInfo")) return "no serverInfo";
  while (const auto advertise = client.next_op("advertise")) {
    for (const auto& channel : advertise->value("channels", nlohmann::json::array())) {
      const std::string topic = channel.value("topic", "");
      if (topic.size() >= topic_suffix.size() &&
          topic.compare(topic.size() - topic_suffix.size(), std::string::npos, topic_suffix) == 0) {
        return std::nullopt;
      }
    }
  }
  return "no advertise of " + topic_suffix;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef PROBE_CALLS_INSTALL
  if (!LiveView::install()) std::printf("install refused\n");
#endif
  if (argc == 3 && std::strcmp(argv[1], "--dlopen") == 0) {
    if (dlopen(argv[2], RTLD_NOW | RTLD_LOCAL) == nullptr) {
      std::printf("dlopen failed: %s\n", dlerror());
      return 2;
    }
  } else if (argc != 1) {
    std::printf("usage: %s [--dlopen LIBRARY]\n", argv[0]);
    return 2;
  }
  setenv("BLOCKSUPPORT_LIVE_VIEW", "127.0.0.1:0", 1);
  DebugData::enabled = true;
  set_debug_data_ws(true);
  Quenvar::Block block("probe");
  Quenvar::BlockConfiguration config;
  const RegisteredBlock handle = debug_data().register_block(block, config, config);
  debug_data().set("probe.value", 1);  // the topic /probe/value

  std::optional<std::string> failure;
  const std::optional<int> port = listening_port();
  if (handle.name() == nullptr) {
    if (port) failure = "port " + std::to_string(*port) + " listens without a live view";
  } else if (!port) {
    failure = "installed, but no socket listens";
  } else {
    try {
      if (auto what = serve_check(*port, "probe/value")) failure = "installed, but " + *what;
    } catch (const std::exception& error) {
      failure = std::string("installed, but ") + error.what();
    }
  }
  set_debug_data_ws(false);
  if (failure) {
    std::printf("live view: %s\n", failure->c_str());
    return 1;
  }
  std::printf("live view: %s\n", handle.name() ? "on" : "off");
  return 0;
}
