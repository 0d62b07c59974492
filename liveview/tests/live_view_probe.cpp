// Says whether starting the live view installs one, proven over a real socket: "live view: on" when
// a WebSocket client got the live view's serverInfo and its advertise of a key the probe set,
// "live view: off" when no live view was installed (and no socket listens). Otherwise it says what
// is wrong and exits with 1. With --record it then says whether the recorder attached too:
// "recorder: on" when, once stopped, it left a whole MCAP file (the magic at both ends) in a fresh
// temporary folder the probe had it record into, "recorder: off" when it left none.
//
//   live_view_probe [--dlopen LIBRARY] [--record]
//
// Built against the core library alone, the live view comes only from a preloaded component or
// from LIBRARY, opened with dlopen(RTLD_LOCAL) after the core is loaded. Built with
// PROBE_CALLS_INSTALL, it links the component and says so with `blocksupport::liveview::install()`.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "debug_data.h"
#include "quenvar.h"
#include "ws_test_client.h"
#ifdef PROBE_CALLS_INSTALL
#include "blocksupport/liveview/live_view.h"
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

// Returns what is wrong with the recordings in `folder`, nothing when it holds none or only whole
// MCAP files; sets `found` when it holds one.
std::optional<std::string> recording_check(const std::string& folder, bool& found) {
  static const std::string magic = "\x89MCAP0\r\n";
  found = false;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".mcap") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 2 * magic.size() || bytes.compare(0, magic.size(), magic) != 0 ||
        bytes.compare(bytes.size() - magic.size(), magic.size(), magic) != 0) {
      return entry.path().string() + " is not a whole MCAP file";
    }
    found = true;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef PROBE_CALLS_INSTALL
  if (!blocksupport::liveview::install()) std::printf("install refused\n");
#endif
  std::string record;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--dlopen") == 0) {
      if (dlopen(argv[++i], RTLD_NOW | RTLD_LOCAL) == nullptr) {
        std::printf("dlopen failed: %s\n", dlerror());
        return 2;
      }
    } else if (std::strcmp(argv[i], "--record") == 0) {
      std::string folder = (std::filesystem::temp_directory_path() / "probe-record-XXXXXX").string();
      if (mkdtemp(folder.data()) == nullptr) {
        std::printf("mkdtemp failed: %s\n", std::strerror(errno));
        return 2;
      }
      record = folder;
      setenv("BLOCKSUPPORT_RECORD", record.c_str(), 1);
    } else {
      std::printf("usage: %s [--dlopen LIBRARY] [--record]\n", argv[0]);
      return 2;
    }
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
  if (!record.empty()) {
    bool recorded = false;
    const std::optional<std::string> what = recording_check(record, recorded);
    std::filesystem::remove_all(record);
    if (what) {
      std::printf("recorder: %s\n", what->c_str());
      return 1;
    }
    std::printf("recorder: %s\n", recorded ? "on" : "off");
  }
  return 0;
}
