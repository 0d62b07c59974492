// The live view's Foxglove WebSocket protocol, without a socket: the channel table (one channel
// per key and alternative the key has held, and one for the registered blocks), each client's
// advertised channels and subscriptions, the flush schedule, and the next message each client is
// owed. It runs on the service thread alone, fed with what that thread collects from the store.
// A client's state is its subscriptions, each remembering what was last sent, never a queue of
// values, so a client that falls behind receives the latest value of each key. Time is given to
// it (tick), never read, so that its schedule is tested exactly.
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
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debug_data.h"
#include "debug_value_cdr.h"

namespace blocksupport::liveview {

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

// Longest message a client may send, but for a subscribe or unsubscribe: other messages are
// refused anyway, and a status says so.
inline constexpr std::size_t kMaxClientMessage = 64 * 1024;
// Room per channel in a subscribe or unsubscribe: an entry such as
// `{"channelId": 4294967295, "id": 4294967295}, ` with indentation to spare.
inline constexpr std::size_t kSubscribeBytesPerChannel = 128;

// Returns whether `prefix`, the first bytes of a client message, opens a JSON object whose first
// member is "op" with the value "subscribe" or "unsubscribe" (whitespace allowed), as the viewers
// write them. Returns false as soon as the bytes show it does not, and while they cannot tell.
bool opens_subscription_message(std::string_view prefix);

class ProtocolState {
 public:
  using Clock = std::chrono::steady_clock;
  using ClientId = std::uintptr_t;

  // Sends each client the changed values at most once per `flush_interval` (see tick).
  ProtocolState(Clock::duration flush_interval, std::size_t headroom);

  // Takes a collection from the store into the channel table, erasures first (each erased key's
  // channels are withdrawn), then the changed keys, whose values are moved out of `collected`. A
  // key seen for the first time, or with an alternative it has not held before, gets a new
  // channel; one that returns to an alternative it held keeps that alternative's channel, so a
  // key that flips between types makes no new channel and no advertise or unadvertise.
  void apply(DebugDataChanges& collected);
  // Returns the number of channels, the registered blocks' included.
  std::size_t channel_count() const { return channels_.size(); }
  // Returns the longest message `client` may send that begins as `prefix` does: a subscribe or
  // an unsubscribe may name every channel (kSubscribeBytesPerChannel each), any other message
  // kMaxClientMessage.
  std::size_t message_limit(std::string_view prefix) const;

  // The flush schedule: points every flush_interval from the first call. When `now` has reached
  // the next point, each client that has sent all of its previous flush is owed the latest value
  // of each subscription changed since (a client still sending it takes its changes at the next
  // point after it is done), so a key is sent at most once per point. Points that passed while
  // the caller was late are skipped, never made up. Returns the next point: when to call again.
  Clock::time_point tick(Clock::time_point now);
  // Replaces the registered blocks; `time_ns` is the message time of the update.
  void set_blocks(const std::vector<blocksupport::encoding::BlockSnapshot>& blocks,
                  std::uint64_t time_ns);

  void add_client(ClientId client);
  void remove_client(ClientId client);
  std::size_t client_count() const { return clients_.size(); }

  // Handles one complete text message of a client. Nothing a client sends changes the store.
  void receive_text(ClientId client, const std::string& text);
  // Handles a binary message (a client publish or a service call), which is refused.
  void receive_binary(ClientId client);

  // Returns whether `client` is owed a message now.
  bool pending(ClientId client) const;
  // Returns the next message owed to `client`, or nothing.
  std::optional<Outgoing> next_message(ClientId client);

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
    const blocksupport::encoding::MessageType* type;
    // The latest value, shared with the store (never changed once collected); null for the
    // registered-blocks channel.
    std::shared_ptr<const DebugValue> value;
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
  };
  // The channels of one key, one per alternative it has held, in the order made.
  struct KeyChannels {
    std::vector<std::pair<std::size_t, std::uint32_t>> by_alternative;
  };

  Outgoing text(const std::string& message) const;
  Outgoing data_message(std::uint32_t subscription, Channel& channel) const;
  void add_status(Client& client, int level, const std::string& message);
  void subscribe(Client& client, const nlohmann::json& list);
  void drop_subscription(Client& client, std::map<std::uint32_t, Subscription>::iterator sub);
  void add_channel(std::uint32_t id);
  std::uint32_t channel_for(const std::string& key, std::size_t alternative);
  void changed(Channel& channel);
  void erase_key(const std::string& key);
  void erase_channel(std::uint32_t id);
  std::optional<Outgoing> withdraw_message(Client& client);
  std::optional<Outgoing> advertise_message(Client& client);

  Clock::duration flush_interval_;
  std::size_t headroom_;
  std::map<std::uint32_t, Channel> channels_;
  std::unordered_map<std::string, KeyChannels> keys_;
  std::uint32_t next_channel_ = kBlocksChannel + 1;
  std::uint64_t update_seq_ = 0;
  std::optional<Clock::time_point> next_flush_;
  std::map<ClientId, Client> clients_;
};

}  // namespace blocksupport::liveview

#endif  // BLOCKSUPPORT_LIVEVIEW_PROTOCOL_STATE_H
