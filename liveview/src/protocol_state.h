// The live view's Foxglove WebSocket protocol, without a socket: the channel table (one channel
// per key and alternative, and one for the registered blocks), each client's advertised channels
// and subscriptions, and the next message each client is owed. It runs on the service thread
// alone. A client's state is its subscriptions, each remembering what was last sent, never a
// queue of values, so a client that falls behind receives the latest value of each key.
#ifndef BLOCKSUPPORT_LIVEVIEW_PROTOCOL_STATE_H
#define BLOCKSUPPORT_LIVEVIEW_PROTOCOL_STATE_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "debug_value_cdr.h"
#include "latest_values.h"

namespace LiveView {

// The channel of the registered blocks; keys' channels come after it.
inline constexpr std::uint32_t kBlocksChannel = 1;

// A message for one client: `headroom` bytes of room first (what libwebsockets writes its frame
// header into), then the message itself.
struct Outgoing {
  std::vector<unsigned char> bytes;
  bool binary;
};

// Longest advertise message: the channels of many keys are advertised in several messages of
// about this size.
inline constexpr std::size_t kMaxAdvertiseBytes = 256 * 1024;
// Most channel ids in one unadvertise message.
inline constexpr std::size_t kMaxWithdrawIds = 16384;

class ProtocolState {
 public:
  using Clock = std::chrono::steady_clock;
  using ClientId = std::uintptr_t;

  // Sends each client changed values at most once per `flush_interval`.
  ProtocolState(Clock::duration flush_interval, std::size_t headroom);

  // Takes publications into the channel table: a key seen for the first time, or with another
  // alternative, gets a new channel (withdrawing its old one).
  void apply(std::vector<Change> changes);
  // Withdraws the channels of erased keys.
  void withdraw(const std::vector<std::uint32_t>& channels);
  // Replaces the registered blocks; `time_ns` is the message time of the update.
  void set_blocks(const std::vector<BlockSupport::Encoding::BlockSnapshot>& blocks,
                  std::uint64_t time_ns);

  void add_client(ClientId client);
  void remove_client(ClientId client);
  std::size_t client_count() const { return clients_.size(); }

  // Handles one complete text message of a client. Nothing a client sends changes the store.
  void receive_text(ClientId client, const std::string& text);
  // Handles a binary message (a client publish or a service call), which is refused.
  void receive_binary(ClientId client);

  // Returns whether `client` is owed a message at `now`.
  bool pending(ClientId client, Clock::time_point now) const;
  // Returns the next message owed to `client`, or nothing.
  std::optional<Outgoing> next_message(ClientId client, Clock::time_point now);

 private:
  // A set of channel ids as one bit each: ids are handed out in order, so it stays within the
  // channels made, and it costs no allocation per channel.
  class ChannelSet {
   public:
    bool contains(std::uint32_t id) const { return id < bits_.size() && bits_[id]; }
    // Returns whether `id` was not in the set.
    bool insert(std::uint32_t id) {
      if (id >= bits_.size()) bits_.resize(std::max<std::size_t>(id + 1, bits_.size() * 2));
      if (bits_[id]) return false;
      bits_[id] = true;
      return true;
    }
    // Returns whether `id` was in the set.
    bool erase(std::uint32_t id) {
      if (!contains(id)) return false;
      bits_[id] = false;
      return true;
    }

   private:
    std::vector<bool> bits_;
  };
  struct Client;
  struct Channel {
    std::string topic;
    const BlockSupport::Encoding::MessageType* type;
    std::shared_ptr<const Sample> sample;  // null for the registered-blocks channel
    std::uint64_t seq = 0;
    std::uint64_t time_ns = 0;
    // Encoded payload of the sample with sequence number `payload_seq`.
    std::vector<std::uint8_t> payload;
    std::uint64_t payload_seq = 0;
    // The clients subscribed to it, each with its subscription id: a change is passed to these
    // alone, so the work of a change never depends on the number of channels.
    std::vector<std::pair<Client*, std::uint32_t>> subscribers;
  };
  struct Subscription {
    std::uint32_t channel;
    std::uint64_t sent_seq;
    bool queued = false;  // in the client's `dirty` or `batch` list
  };
  // Every list here grows by at most one entry per channel or subscription and change, and is
  // worked off in the order it was filled, so no step walks all channels or subscriptions.
  struct Client {
    bool info_sent = false;
    ChannelSet advertised;
    // Channels to advertise or withdraw; an entry that is stale by the time it is sent (a channel
    // gone, or advertised already) is skipped.
    std::deque<std::uint32_t> to_advertise;
    std::vector<std::uint32_t> to_withdraw;
    std::map<std::uint32_t, Subscription> subscriptions;
    std::deque<std::string> statuses;
    // Subscriptions whose channel changed since the last flush, each once.
    std::vector<std::uint32_t> dirty;
    // Subscriptions still to be sent in the current flush.
    std::vector<std::uint32_t> batch;
    Clock::time_point last_flush{};
  };

  Outgoing text(const std::string& message) const;
  Outgoing data_message(std::uint32_t subscription, Channel& channel) const;
  void add_status(Client& client, int level, const std::string& message);
  void subscribe(Client& client, const nlohmann::json& list);
  void drop_subscription(Client& client, std::map<std::uint32_t, Subscription>::iterator sub);
  bool data_pending(const Client& client, Clock::time_point now) const;
  void add_channel(std::uint32_t id);
  void changed(Channel& channel);
  void erase_channel(std::uint32_t id);
  std::optional<Outgoing> withdraw_message(Client& client);
  std::optional<Outgoing> advertise_message(Client& client);

  Clock::duration flush_interval_;
  std::size_t headroom_;
  std::map<std::uint32_t, Channel> channels_;
  std::unordered_map<std::string, std::uint32_t> channel_by_topic_;
  std::uint64_t update_seq_ = 0;
  std::map<ClientId, Client> clients_;
};

}  // namespace LiveView

#endif  // BLOCKSUPPORT_LIVEVIEW_PROTOCOL_STATE_H
