// The live view's server: one libwebsockets context served by one thread of its own.
//
// Publishers and the service thread share only `Impl::shards` (the latest sample of each key),
// each shard under its own lock, held for a map lookup and a pointer swap. Everything about
// clients lives on the service thread alone, so a slow client can delay nobody but itself: a
// client's state is a set of subscriptions, each remembering the last sequence number sent, never
// a queue of values.
#include <dlfcn.h>
#include <libwebsockets.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "live_view.h"
#include "payload.h"
#include "quenvar.h"

// The store leaves the registered-blocks map of DebugDataState to the live view: each entry is a
// block's name with a snapshot of its two configurations' settings.
struct DebugDataBlockInfo {
  std::string name;
  nlohmann::json configurations;
};

namespace LiveView {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kSubprotocol = "foxglove.websocket.v1";
constexpr std::uint32_t kBlocksChannel = 1;
constexpr const char* kBlocksTopic = "/blocksupport/registered_blocks";
// Counter in DebugDataState::counters bumped on every registration change.
constexpr const char* kBlocksVersion = "liveview.blocks_version";
// Largest message a client may send; subscriptions are small.
constexpr std::size_t kMaxClientMessage = 64 * 1024;
// Status messages kept for a client that does not read them.
constexpr std::size_t kMaxPendingStatuses = 16;
constexpr auto kErasePollInterval = std::chrono::seconds(1);

// Guards the registered-blocks entries of every DebugDataState: the live view being replaced and
// its replacement may briefly share one state. Never destroyed: a live view still running at exit
// is stopped by the store's static destructor, which may run after this file's.
std::mutex& blocks_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

// The page files served, by request path. Nothing else is served.
struct PageFile {
  const char* path;
  const char* file;
  const char* mime;
};
constexpr PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/live_view.js", "live_view.js", "text/javascript; charset=utf-8"},
    {"/live_view.css", "live_view.css", "text/css; charset=utf-8"},
    {"/uPlot.iife.min.js", "uPlot.iife.min.js", "text/javascript; charset=utf-8"},
    {"/uPlot.min.css", "uPlot.min.css", "text/css; charset=utf-8"},
    {"/uPlot-LICENSE.txt", "uPlot-LICENSE.txt", "text/plain; charset=utf-8"},
};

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

bool lists_subprotocol(const std::string& offered) {
  std::size_t start = 0;
  while (start <= offered.size()) {
    std::size_t end = offered.find(',', start);
    if (end == std::string::npos) end = offered.size();
    std::string token = offered.substr(start, end - start);
    token.erase(0, token.find_first_not_of(" \t"));
    token.erase(token.find_last_not_of(" \t") + 1);
    if (token == kSubprotocol) return true;
    start = end + 1;
  }
  return false;
}

// Returns the deepest nesting of arrays and objects in JSON text, ignoring strings; used to refuse
// pathological input before it is parsed.
std::size_t nesting_depth(const std::string& text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

struct Sample {
  DebugValue value;
  std::uint64_t timestamp_ms;
};

// A key as the publishers see it. A key that changes alternative gets a new channel, since its
// schema changes.
struct Slot {
  std::uint32_t channel = 0;
  std::size_t alternative = 0;
  std::shared_ptr<const Sample> sample;
  std::uint64_t seq = 0;
  bool dirty = false;
};

// A part of the keys, chosen by hash, with its own lock: publishers of different keys rarely meet
// on one. Sequence numbers count per shard, which is all that comparisons need, since a key
// belongs to one shard.
struct alignas(64) Shard {
  std::mutex mutex;
  std::map<std::string, Slot> slots;
  std::vector<std::map<std::string, Slot>::iterator> dirty;
  std::uint64_t seq = 0;
};
constexpr std::size_t kShards = 16;

// A channel as the service thread sees it.
struct Channel {
  std::string topic;
  std::string schema_name;
  std::string schema;
  std::shared_ptr<const Sample> sample;  // null for the registered-blocks channel
  std::uint64_t seq = 0;
  std::uint64_t time_ns = 0;
  // Serialised payload of the sample with sequence number `payload_seq`.
  std::string payload;
  std::uint64_t payload_seq = 0;
};

struct Subscription {
  std::uint32_t channel;
  std::uint64_t sent_seq;
};

struct Client {
  bool info_sent = false;
  std::uint64_t advertised_version = 0;
  std::set<std::uint32_t> advertised;
  std::map<std::uint32_t, Subscription> subscriptions;
  std::deque<std::string> statuses;
  // Subscriptions still to be sent in the current flush.
  std::vector<std::uint32_t> batch;
  Clock::time_point last_flush{};
  std::optional<Clock::time_point> waiting_since;
  std::string rx;
  bool closing = false;
};

struct Outgoing {
  std::vector<unsigned char> bytes;  // LWS_PRE bytes of headroom, then the message
  bool binary;
};

Outgoing text_message(const json& message) {
  const std::string text = dump(message);
  Outgoing out{std::vector<unsigned char>(LWS_PRE + text.size()), false};
  std::memcpy(out.bytes.data() + LWS_PRE, text.data(), text.size());
  return out;
}

json status(int level, const std::string& message) {
  return {{"op", "status"}, {"level", level}, {"message", message}};
}

struct TickTimer {
  lws_sorted_usec_list_t sul;  // first member: the timer callback gets its address
  Server::Impl* owner;
};

}  // namespace

struct Server::Impl {
  Options options;
  std::shared_ptr<DebugDataState> state;
  IDebugDataInternal* store;
  std::string page_dir;
  Clock::duration flush_interval;

  lws_context* context = nullptr;
  std::vector<lws_protocols> protocols;
  int listen_port = 0;
  std::thread service;
  std::atomic<bool> stopping{false};
  std::atomic<bool> wake_pending{false};

  // Shared with publishers, each shard under its own lock.
  std::array<Shard, kShards> shards;
  std::atomic<std::uint32_t> next_channel{kBlocksChannel + 1};

  // Service thread only.
  std::map<std::uint32_t, Channel> channels;
  std::uint64_t table_version = 1;
  std::uint64_t blocks_version = 0;
  std::map<lws*, Client> clients;
  TickTimer tick{};
  Clock::time_point last_erase_poll{};

  // Wakes the service thread for the first publication after a quiet spell; while publications
  // keep coming, the flag stays raised and publishers only read it, so they neither write a shared
  // cache line nor make a system call. The tick picks their values up.
  void wake() {
    if (!wake_pending.load(std::memory_order_relaxed) &&
        !wake_pending.exchange(true, std::memory_order_acq_rel)) {
      lws_cancel_service(context);
    }
  }

  // --- service thread -------------------------------------------------------------------------

  void run() {
    schedule_tick();
    while (!stopping.load(std::memory_order_acquire)) {
      if (lws_service(context, 0) < 0) break;
    }
    // The context is destroyed by ~Server after this thread has ended: until then ~Server may
    // still be waking it.
  }

  void schedule_tick() {
    tick.owner = this;
    lws_sul_schedule(context, 0, &tick.sul, &Impl::on_tick,
                     std::chrono::duration_cast<std::chrono::microseconds>(flush_interval).count());
  }

  static void on_tick(lws_sorted_usec_list_t* sul) {
    Impl& self = *reinterpret_cast<TickTimer*>(sul)->owner;
    const auto now = Clock::now();
    if (now - self.last_erase_poll >= kErasePollInterval) {
      self.last_erase_poll = now;
      self.withdraw_erased_keys();
    }
    self.sync_blocks();
    self.sync_slots();
    self.serve_clients(now);
    self.schedule_tick();
  }

  // Copies the publications since the last call into the channel table.
  void sync_slots() {
    std::vector<std::pair<const std::string*, Slot>> changed;
    for (Shard& shard : shards) {
      std::lock_guard<std::mutex> lock(shard.mutex);
      for (auto it : shard.dirty) {
        it->second.dirty = false;
        changed.emplace_back(&it->first, it->second);
      }
      shard.dirty.clear();
    }
    // Nothing new since the last call: the next publication wakes the thread again.
    if (changed.empty()) wake_pending.store(false, std::memory_order_relaxed);
    // The key strings stay valid: only this thread erases slots.
    for (auto& [key, slot] : changed) {
      auto [it, added] = channels.try_emplace(slot.channel);
      Channel& channel = it->second;
      if (added) {
        channel.topic = *key;
        channel.schema_name = std::string("blocksupport.") + type_name(slot.alternative);
        channel.schema = value_schema(slot.alternative);
        ++table_version;
        // A key that changed alternative leaves its old channel behind.
        for (auto old = channels.begin(); old != channels.end();) {
          if (old->first != slot.channel && old->first != kBlocksChannel &&
              old->second.topic == *key) {
            old = channels.erase(old);
          } else {
            ++old;
          }
        }
      }
      channel.sample = std::move(slot.sample);
      channel.seq = slot.seq;
      channel.time_ns = channel.sample->timestamp_ms * 1000000u;
    }
  }

  // Withdraws the channels of keys that the store no longer holds. A key published after the
  // store's keys were read has a newer sequence number and stays.
  void withdraw_erased_keys() {
    if (store == nullptr) return;
    std::array<std::uint64_t, kShards> seq_before{};
    for (std::size_t i = 0; i < kShards; ++i) {
      std::lock_guard<std::mutex> lock(shards[i].mutex);
      seq_before[i] = shards[i].seq;
    }
    const std::vector<std::string> keys = store->get_keys();
    sync_slots();
    std::vector<std::uint32_t> withdrawn;
    for (std::size_t i = 0; i < kShards; ++i) {
      std::lock_guard<std::mutex> lock(shards[i].mutex);
      auto& slots = shards[i].slots;
      for (auto it = slots.begin(); it != slots.end();) {
        if (!it->second.dirty && it->second.seq <= seq_before[i] &&
            !std::binary_search(keys.begin(), keys.end(), it->first)) {
          withdrawn.push_back(it->second.channel);
          it = slots.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (std::uint32_t id : withdrawn) channels.erase(id);
    if (!withdrawn.empty()) ++table_version;
  }

  void sync_blocks() {
    std::vector<std::shared_ptr<DebugDataBlockInfo>> blocks;
    {
      std::lock_guard<std::mutex> lock(blocks_mutex());
      const std::uint64_t version = state->counters[kBlocksVersion];
      if (version == blocks_version && channels.count(kBlocksChannel)) return;
      blocks_version = version;
      for (const auto& entry : state->blocks) blocks.push_back(entry.second);
    }
    json list = json::array();
    for (const auto& block : blocks) {
      list.push_back({{"name", block->name}, {"configurations", block->configurations}});
    }
    auto [it, added] = channels.try_emplace(kBlocksChannel);
    Channel& channel = it->second;
    if (added) {
      channel.topic = kBlocksTopic;
      channel.schema_name = "blocksupport.RegisteredBlocks";
      channel.schema = blocks_schema();
      ++table_version;
    }
    channel.payload = dump({{"type", "RegisteredBlocks"}, {"value", std::move(list)}});
    channel.payload_seq = channel.seq = channel.seq + 1;
    channel.time_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
  }

  bool data_pending(const Client& client, Clock::time_point now) const {
    if (!client.batch.empty()) return true;
    if (now - client.last_flush < flush_interval) return false;
    for (const auto& [id, subscription] : client.subscriptions) {
      const auto channel = channels.find(subscription.channel);
      if (channel != channels.end() && channel->second.seq > subscription.sent_seq) return true;
    }
    return false;
  }

  bool pending(const Client& client, Clock::time_point now) const {
    return !client.info_sent || !client.statuses.empty() ||
           client.advertised_version != table_version || data_pending(client, now);
  }

  void request_write(lws* wsi, Client& client, Clock::time_point now) {
    if (client.closing) return;
    if (!client.waiting_since) client.waiting_since = now;
    lws_callback_on_writable(wsi);
  }

  void serve_clients(Clock::time_point now) {
    for (auto& [wsi, client] : clients) {
      if (client.closing) continue;
      if (client.waiting_since && now - *client.waiting_since > options.stall_timeout) {
        // The client has not taken data for too long: it holds nothing but its subscriptions,
        // and now loses those too.
        client.closing = true;
        lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
        continue;
      }
      if (pending(client, now)) request_write(wsi, client, now);
    }
  }

  std::optional<Outgoing> next_message(Client& client, Clock::time_point now) {
    if (!client.info_sent) {
      client.info_sent = true;
      return text_message({{"op", "serverInfo"},
                           {"name", "blocksupport live view"},
                           {"capabilities", json::array()},
                           {"metadata", json::object()}});
    }
    if (!client.statuses.empty()) {
      const std::string text = std::move(client.statuses.front());
      client.statuses.pop_front();
      Outgoing out{std::vector<unsigned char>(LWS_PRE + text.size()), false};
      std::memcpy(out.bytes.data() + LWS_PRE, text.data(), text.size());
      return out;
    }
    if (client.advertised_version != table_version) {
      json removed = json::array();
      for (auto id = client.advertised.begin(); id != client.advertised.end();) {
        if (channels.count(*id)) {
          ++id;
          continue;
        }
        removed.push_back(*id);
        for (auto sub = client.subscriptions.begin(); sub != client.subscriptions.end();) {
          sub = sub->second.channel == *id ? client.subscriptions.erase(sub) : std::next(sub);
        }
        id = client.advertised.erase(id);
      }
      if (!removed.empty()) return text_message({{"op", "unadvertise"}, {"channelIds", removed}});
      json added = json::array();
      for (const auto& [id, channel] : channels) {
        if (!client.advertised.insert(id).second) continue;
        added.push_back({{"id", id},
                         {"topic", channel.topic},
                         {"encoding", "json"},
                         {"schemaName", channel.schema_name},
                         {"schema", channel.schema},
                         {"schemaEncoding", "jsonschema"}});
      }
      client.advertised_version = table_version;
      if (!added.empty()) return text_message({{"op", "advertise"}, {"channels", added}});
    }
    if (client.batch.empty() && now - client.last_flush >= flush_interval) {
      for (const auto& [id, subscription] : client.subscriptions) {
        const auto channel = channels.find(subscription.channel);
        if (channel != channels.end() && channel->second.seq > subscription.sent_seq) {
          client.batch.push_back(id);
        }
      }
      if (!client.batch.empty()) client.last_flush = now;
    }
    while (!client.batch.empty()) {
      const std::uint32_t id = client.batch.back();
      client.batch.pop_back();
      const auto subscription = client.subscriptions.find(id);
      if (subscription == client.subscriptions.end()) continue;
      const auto found = channels.find(subscription->second.channel);
      if (found == channels.end()) continue;
      Channel& channel = found->second;
      if (channel.seq <= subscription->second.sent_seq) continue;
      subscription->second.sent_seq = channel.seq;
      return data_message(id, channel);
    }
    return std::nullopt;
  }

  Outgoing data_message(std::uint32_t subscription, Channel& channel) {
    if (channel.sample && channel.payload_seq != channel.seq) {
      channel.payload = value_payload(channel.sample->value);
      channel.payload_seq = channel.seq;
    }
    Outgoing out{std::vector<unsigned char>(LWS_PRE + 13 + channel.payload.size()), true};
    unsigned char* p = out.bytes.data() + LWS_PRE;
    p[0] = 0x01;  // message data
    for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<unsigned char>(subscription >> (8 * i));
    for (int i = 0; i < 8; ++i) p[5 + i] = static_cast<unsigned char>(channel.time_ns >> (8 * i));
    std::memcpy(p + 13, channel.payload.data(), channel.payload.size());
    return out;
  }

  void add_status(Client& client, int level, const std::string& message) {
    if (client.statuses.size() < kMaxPendingStatuses) {
      client.statuses.push_back(dump(status(level, message)));
    }
  }

  // Handles one complete text message of a client. Nothing a client sends changes the store.
  void handle_client_message(Client& client, const std::string& text) {
    if (nesting_depth(text) > 8) {
      add_status(client, 2, "Message refused: nested too deeply");
      return;
    }
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
      add_status(client, 2, "Message refused: not a JSON object with an \"op\"");
      return;
    }
    const std::string op = message["op"].get<std::string>();
    if (op == "subscribe") {
      sync_slots();  // so that "the latest value" is the latest published, not the last tick's
      const json& list = message.value("subscriptions", json::array());
      if (!list.is_array()) return add_status(client, 2, "subscribe: no subscriptions array");
      for (const json& entry : list) {
        if (!entry.is_object() || !entry.contains("id") || !entry.contains("channelId") ||
            !entry["id"].is_number_unsigned() || !entry["channelId"].is_number_unsigned()) {
          add_status(client, 2, "subscribe: each subscription needs an id and a channelId");
          continue;
        }
        const auto id = entry["id"].get<std::uint64_t>();
        const auto channel = entry["channelId"].get<std::uint64_t>();
        if (id > UINT32_MAX || channel > UINT32_MAX ||
            !channels.count(static_cast<std::uint32_t>(channel))) {
          add_status(client, 1, "subscribe: no channel " + std::to_string(channel));
          continue;
        }
        const auto sub_id = static_cast<std::uint32_t>(id);
        // One subscription per channel keeps a client's state within the number of keys.
        const bool subscribed =
            std::any_of(client.subscriptions.begin(), client.subscriptions.end(),
                        [&](const auto& held) { return held.second.channel == channel; });
        if (subscribed) {
          add_status(client, 1,
                     "subscribe: channel " + std::to_string(channel) + " is subscribed already");
          continue;
        }
        if (!client.subscriptions
                 .emplace(sub_id, Subscription{static_cast<std::uint32_t>(channel), 0})
                 .second) {
          add_status(client, 1, "subscribe: subscription " + std::to_string(id) + " exists");
          continue;
        }
        client.batch.push_back(sub_id);  // the latest value goes out at once
      }
    } else if (op == "unsubscribe") {
      const json& list = message.value("subscriptionIds", json::array());
      if (!list.is_array()) return add_status(client, 2, "unsubscribe: no subscriptionIds array");
      for (const json& id : list) {
        if (id.is_number_unsigned() && id.get<std::uint64_t>() <= UINT32_MAX) {
          client.subscriptions.erase(id.get<std::uint32_t>());
        }
      }
    } else {
      add_status(client, 2,
                 "Operation \"" + op + "\" is not supported: this live view is read-only");
    }
  }

  // --- libwebsockets callbacks ----------------------------------------------------------------

  static int callback(lws* wsi, lws_callback_reasons reason, void* /*user*/, void* in,
                      std::size_t len) {
    lws_context* context = lws_get_context(wsi);
    auto* self = context ? static_cast<Impl*>(lws_context_user(context)) : nullptr;
    if (self == nullptr) return lws_callback_http_dummy(wsi, reason, nullptr, in, len);
    return self->on_event(wsi, reason, in, len);
  }

  int http_status(lws* wsi, unsigned int code) {
    if (lws_return_http_status(wsi, code, nullptr)) return -1;
    return lws_http_transaction_completed(wsi) ? -1 : 0;
  }

  // Answers a refused WebSocket upgrade with an HTTP status; the connection then closes.
  static int refuse_upgrade(lws* wsi, unsigned int code) {
    lws_return_http_status(wsi, code, nullptr);
    return 1;
  }

  bool host_allowed(const std::string& host) const {
    if (!is_loopback()) return true;  // an address set explicitly: any name may reach it
    const std::string port = ":" + std::to_string(listen_port);
    return host == "127.0.0.1" + port || host == "localhost" + port || host == "[::1]" + port ||
           host == (options.address.find(':') == std::string::npos ? options.address
                                                                   : "[" + options.address + "]") +
                       port;
  }

  bool is_loopback() const {
    return options.address.rfind("127.", 0) == 0 || options.address == "::1";
  }

  // Returns 0 to let a WebSocket upgrade go ahead, or answers it with an HTTP status.
  int confirm_upgrade(lws* wsi) {
    if (header(wsi, WSI_TOKEN_GET_URI) != "/ws") return refuse_upgrade(wsi, HTTP_STATUS_NOT_FOUND);
    if (!lists_subprotocol(header(wsi, WSI_TOKEN_PROTOCOL))) {
      return refuse_upgrade(wsi, HTTP_STATUS_BAD_REQUEST);
    }
    // A web page elsewhere must not read the debug data through the user's browser: a browser
    // names the page's origin, which must be this server; other clients send none.
    const std::string host = header(wsi, WSI_TOKEN_HOST);
    const std::string origin = header(wsi, WSI_TOKEN_ORIGIN);
    if (!host_allowed(host) || (!origin.empty() && origin != "http://" + host)) {
      return refuse_upgrade(wsi, HTTP_STATUS_FORBIDDEN);
    }
    if (clients.size() >= static_cast<std::size_t>(options.max_clients)) {
      return refuse_upgrade(wsi, HTTP_STATUS_SERVICE_UNAVAILABLE);
    }
    return 0;
  }

  int serve_page(lws* wsi, const char* uri) {
    if (lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0) {
      return http_status(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED);
    }
    for (const PageFile& file : kPageFiles) {
      if (std::strcmp(uri, file.path) != 0) continue;
      const std::string path = page_dir + "/" + file.file;
      // A page file missing from the installation is not there, like any other.
      if (access(path.c_str(), R_OK) != 0) return http_status(wsi, HTTP_STATUS_NOT_FOUND);
      const int served = lws_serve_http_file(wsi, path.c_str(), file.mime, nullptr, 0);
      if (served < 0 || (served > 0 && lws_http_transaction_completed(wsi))) return -1;
      return 0;
    }
    return http_status(wsi, HTTP_STATUS_NOT_FOUND);
  }

  int on_event(lws* wsi, lws_callback_reasons reason, void* in, std::size_t len) {
    switch (reason) {
      case LWS_CALLBACK_HTTP:
        return serve_page(wsi, static_cast<const char*>(in));
      case LWS_CALLBACK_HTTP_FILE_COMPLETION:
        return lws_http_transaction_completed(wsi) ? -1 : 0;
      case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
        return confirm_upgrade(wsi);
      case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        sync_blocks();
        sync_slots();
        serve_clients(Clock::now());
        return 0;
      case LWS_CALLBACK_ESTABLISHED: {
        Client& client = clients[wsi];
        request_write(wsi, client, Clock::now());
        return 0;
      }
      case LWS_CALLBACK_CLOSED:
        clients.erase(wsi);
        return 0;
      case LWS_CALLBACK_SERVER_WRITEABLE: {
        const auto found = clients.find(wsi);
        if (found == clients.end()) return 0;
        Client& client = found->second;
        if (client.closing) return -1;
        client.waiting_since.reset();
        const auto now = Clock::now();
        if (auto message = next_message(client, now)) {
          const std::size_t size = message->bytes.size() - LWS_PRE;
          const int written = lws_write(wsi, message->bytes.data() + LWS_PRE, size,
                                        message->binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT);
          if (written < static_cast<int>(size)) return -1;
        }
        if (pending(client, now)) request_write(wsi, client, now);
        return 0;
      }
      case LWS_CALLBACK_RECEIVE: {
        const auto found = clients.find(wsi);
        if (found == clients.end()) return -1;
        Client& client = found->second;
        if (client.rx.size() + len > kMaxClientMessage) {
          static const char reason_text[] = "message too large";
          lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE,
                           reinterpret_cast<unsigned char*>(const_cast<char*>(reason_text)),
                           sizeof reason_text - 1);
          return -1;
        }
        client.rx.append(static_cast<const char*>(in), len);
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) > 0) return 0;
        if (lws_frame_is_binary(wsi)) {
          add_status(client, 2, "Binary messages are not supported: this live view is read-only");
        } else {
          handle_client_message(client, client.rx);
        }
        client.rx.clear();
        request_write(wsi, client, Clock::now());
        return 0;
      }
      default:
        return lws_callback_http_dummy(wsi, reason, nullptr, in, len);
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl_) : impl(std::move(impl_)) {}

std::unique_ptr<Server> Server::open(std::shared_ptr<DebugDataState> state, const Options& options,
                                     IDebugDataInternal* store) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->state = std::move(state);
  impl->store = store;
  impl->page_dir = options.page_dir.empty() ? default_page_dir() : options.page_dir;
  impl->flush_interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                         std::max(1, options.max_rate_hz);

  const bool ipv6 = options.address.find(':') != std::string::npos;
  const std::string shown = (ipv6 ? "[" + options.address + "]" : options.address);

  // libwebsockets' own log would add lines of its own to a failure that is logged once below.
  lws_set_log_level(0, nullptr);
  impl->protocols = {
      {"http", &Impl::callback, 0, 0, 0, nullptr, 0},
      {kSubprotocol, &Impl::callback, 0, 4096, 0, nullptr, 0},
      {nullptr, nullptr, 0, 0, 0, nullptr, 0},
  };
  lws_context_creation_info info{};
  info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | (ipv6 ? 0 : LWS_SERVER_OPTION_DISABLE_IPV6);
  info.user = impl.get();
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.count_threads = 1;
  info.fd_limit_per_thread = static_cast<unsigned int>(64 + options.max_clients);
  info.max_http_header_data = 4096;
  info.timeout_secs = 10;
  impl->context = lws_create_context(&info);
  if (impl->context == nullptr) {
    Quenvar::ilog(2) << "Live view: cannot start the server for " << shown << ":" << options.port;
    return nullptr;
  }
  lws_context_creation_info vhost_info{};
  vhost_info.port = options.port;
  vhost_info.iface = options.address.c_str();
  vhost_info.protocols = impl->protocols.data();
  vhost_info.vhost_name = "liveview";
  vhost_info.options = LWS_SERVER_OPTION_HTTP_HEADERS_SECURITY_BEST_PRACTICES_ENFORCE;
  vhost_info.timeout_secs = 10;
  lws_vhost* vhost = lws_create_vhost(impl->context, &vhost_info);
  if (vhost == nullptr) {
    lws_context_destroy(impl->context);
    Quenvar::ilog(2) << "Live view: cannot listen on " << shown << ":" << options.port
                     << " (in use or not an address of this host); no live view";
    return nullptr;
  }
  impl->listen_port = lws_get_vhost_listen_port(vhost);
  Quenvar::ilog(4) << "Live view: http://" << shown << ":" << impl->listen_port
                   << "/ (Foxglove WebSocket at ws://" << shown << ":" << impl->listen_port
                   << "/ws)";
  impl->sync_blocks();
  Impl* raw = impl.get();
  raw->service = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  impl->stopping.store(true, std::memory_order_release);
  lws_cancel_service(impl->context);
  impl->service.join();
  // Closes every connection (their callbacks run here, the service thread having ended) and the
  // listening socket.
  lws_context_destroy(impl->context);
}

int Server::port() const { return impl->listen_port; }

void Server::publish(const std::string& key, const DebugValue& value, std::uint64_t timestamp) {
  auto sample = std::make_shared<const Sample>(Sample{value, timestamp});
  std::shared_ptr<const Sample> replaced;  // freed after the lock is released
  {
    Shard& shard = impl->shards[std::hash<std::string>{}(key) % kShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto [it, added] = shard.slots.try_emplace(key);
    Slot& slot = it->second;
    if (added || slot.alternative != value.index()) {
      slot.channel = impl->next_channel.fetch_add(1, std::memory_order_relaxed);
      slot.alternative = value.index();
    }
    replaced = std::move(slot.sample);
    slot.sample = std::move(sample);
    slot.seq = ++shard.seq;
    if (!slot.dirty) {
      slot.dirty = true;
      shard.dirty.push_back(it);
    }
  }
  impl->wake();
}

RegisteredBlock Server::register_block(Quenvar::Block& block,
                                       const Quenvar::BlockConfiguration& first_config,
                                       const Quenvar::BlockConfiguration& second_config) {
  auto info = std::make_shared<DebugDataBlockInfo>(DebugDataBlockInfo{
      block.get_name(), json::array({settings_json(first_config), settings_json(second_config)})});
  {
    std::lock_guard<std::mutex> lock(blocks_mutex());
    impl->state->blocks[block.get_name()] = std::move(info);
    ++impl->state->counters[kBlocksVersion];
  }
  impl->wake();
  return RegisteredBlock(block);
}

void Server::unregister_block(std::string name) noexcept {
  {
    std::lock_guard<std::mutex> lock(blocks_mutex());
    if (impl->state->blocks.erase(name) == 0) return;
    ++impl->state->counters[kBlocksVersion];
  }
  impl->wake();
}

}  // namespace LiveView
