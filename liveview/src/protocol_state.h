// The live view's Foxglove WebSocket protocol, without a socket: the channel table (one channel
// per key at any moment, and one for the registered blocks), each client's advertised channels
// and subscriptions, the send schedule, and the next message each client is owed. It runs on the
// service thread alone, fed with what that thread collects from the store. A client's state is
// its subscriptions, each remembering what was last sent, never a queue of values, so a client
// that falls behind receives the latest value of each key. Time is given to it (apply, tick),
// never read, so that its schedule is tested exactly.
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

// Longest advertise message: all channels go in one message (a viewer may rebuild its list of
// topics for each), split only beyond this size, far above 100000 keys' channels.
inline constexpr std::size_t kMaxAdvertiseBytes = 64 * 1024 * 1024;
// How long a key that changed its type keeps its new channel before another change of type
// replaces it: a key that flips faster is re-advertised at most this often, its values of the
// other type held back meanwhile.
inline constexpr std::chrono::seconds kReadvertiseInterval{1};
// Most channel ids in one unadvertise message.
inline constexpr std::size_t kMaxWithdrawIds = 16384;

// Status messages kept for a client that does not read them.
inline constexpr std::size_t kMaxPendingStatuses = 16;
// Longest message a client may send, but for a subscribe or unsubscribe: other messages are
// refused anyway, and a status says so.
inline constexpr std::size_t kMaxClientMessage = 64 * 1024;
// Room per channel in a subscribe or unsubscribe: an entry such as
// `{"channelId": 4294967295, "id": 4294967295}, ` with indentation to spare.
inline constexpr std::size_t kSubscribeBytesPerChannel = 128;

// Writes at `at` the header of an unmasked, final WebSocket frame (a server's) of `size` bytes,
// at most kMaxFrameHeader bytes; returns its length.
inline constexpr std::size_t kMaxFrameHeader = 10;
std::size_t write_frame_header(unsigned char* at, std::size_t size, bool binary);

// Returns whether `prefix`, the first bytes of a client message, opens a JSON object whose first
// member is "op" with the value "subscribe" or "unsubscribe" (whitespace allowed), as the viewers
// write them. Returns false as soon as the bytes show it does not, and while they cannot tell.
bool opens_subscription_message(std::string_view prefix);

class ProtocolState {
 public:
  using Clock = std::chrono::steady_clock;
  using ClientId = std::uintptr_t;

  // Sends each client a key's changed value at most once per `flush_interval` (see tick).
  ProtocolState(Clock::duration flush_interval, std::size_t headroom);

  // Takes a collection from the store, made at `now`, into the channel table, erasures first
  // (each erased key's channel is withdrawn), then the changed keys, whose values are moved out
  // of `collected`. A key seen for the first time gets a channel. A key whose alternative changed
  // gets a new channel of the new type in place of the old one, which is withdrawn (with its
  // subscriptions): one channel per topic at any moment. A key that changed its type less than
  // kReadvertiseInterval ago keeps its channel meanwhile, the new type's value held back until
  // then (see tick), so a key that flips is re-advertised at most that often.
  void apply(DebugDataChanges& collected, Clock::time_point now);
  // Returns the number of channels, the registered blocks' included.
  std::size_t channel_count() const { return channel_count_; }
  // Returns the longest message `client` may send that begins as `prefix` does: a subscribe or
  // an unsubscribe may name every channel (kSubscribeBytesPerChannel each), any other message
  // kMaxClientMessage.
  std::size_t message_limit(std::string_view prefix) const;

  // The flush schedule: points every flush_interval from the first call. At each point, each
  // subscription changed since the previous point joins its client's queue of values owed, once
  // (its latest value is sent), so a key is sent at most once per point. A client takes its queue
  // earliest deadline first: a value's deadline is when its key is expected to change again (its
  // last change plus the time between its last two changes), so a key set 20 times a second is
  // sent ahead of a burst of keys set once a second, and every value of a key set more slowly
  // than the flush rate arrives while the client keeps up at all. Points that passed while the
  // caller was late are skipped, never made up. Also applies the type changes held back whose
  // time has come. Returns the next point: when to call again.
  Clock::time_point tick(Clock::time_point now);
  // Replaces the registered blocks; `time_ns` is the message time of the update.
  void set_blocks(const std::vector<blocksupport::encoding::BlockSnapshot>& blocks,
                  std::uint64_t time_ns);

  void add_client(ClientId client);
  void remove_client(ClientId client);
  std::size_t client_count() const { return clients_.size(); }

  // Handles one complete text message of a client. Nothing a client sends changes the store. A
  // subscribe or unsubscribe is read in one pass over the text that makes nothing but the
  // subscriptions it names (at most one per channel), so its cost in memory is bounded by the
  // channels, never by the size of the message; other messages are at most kMaxClientMessage.
  void receive_text(ClientId client, std::string_view text);
  // Handles a binary message (a client publish or a service call), which is refused.
  void receive_binary(ClientId client);

  // Returns whether `client` is owed a message now.
  bool pending(ClientId client) const;
  // Returns the next message owed to `client`, or nothing.
  std::optional<Outgoing> next_message(ClientId client);
  // Appends the messages owed to `client` to `out`, each as a WebSocket frame, until `out` holds
  // at least `budget` bytes or nothing more is owed; returns the number of messages appended.
  std::size_t append_frames(ClientId client, std::vector<unsigned char>& out, std::size_t budget);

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
  // A client's subscription, in a slot of the client's table; free while `channel` is 0. A slot
  // is named with its generation (a SubscriptionRef) in the lists that may outlive it, so that a
  // slot freed and taken again is not mistaken for the one they name.
  struct Subscription {
    std::uint32_t id = 0;       // the client's id for it
    std::uint32_t channel = 0;  // 0: the slot is free
    std::uint32_t generation = 0;
    bool queued = false;  // in the client's `dirty` list or its queue
    std::uint64_t sent_seq = 0;
  };
  struct SubscriptionRef {
    std::uint32_t slot;
    std::uint32_t generation;
  };
  struct Subscriber {
    Client* client;
    std::uint32_t slot;  // of the client's subscriptions: stays while the subscription exists
  };
  struct Channel {
    std::string topic;
    const blocksupport::encoding::MessageType* type;
    // The latest value, shared with the store (never changed once collected) until it is encoded;
    // a number, a bool is encoded as it comes and let go, so that the store may write the next
    // one in place. Null for the registered-blocks channel.
    std::shared_ptr<const DebugValue> value;
    std::uint64_t seq = 0;
    std::uint64_t time_ns = 0;
    // When it last changed, and the time between its last two changes (its expected period).
    std::optional<Clock::time_point> changed_at;
    Clock::duration period = std::chrono::seconds(1);
    // Encoded payload of the sample with sequence number `payload_seq`.
    std::vector<std::uint8_t> payload;
    std::uint64_t payload_seq = 0;
    // The clients subscribed to it: a change is passed to these alone, so the work of a change
    // never depends on the number of channels.
    std::vector<Subscriber> subscribers;
  };
  // A subscription owed its latest value, with its deadline.
  struct Due {
    Clock::time_point deadline;
    SubscriptionRef subscription;
    bool operator>(const Due& other) const { return deadline > other.deadline; }
  };
  // Every list here grows by at most one entry per channel or subscription and change, so no
  // step walks all channels or subscriptions.
  struct Client {
    bool info_sent = false;
    ChannelSet advertised;
    // Channels to advertise or withdraw; an entry that is stale by the time it is sent (a channel
    // gone, or advertised already) is skipped.
    std::deque<std::uint32_t> to_advertise;
    std::vector<std::uint32_t> to_withdraw;
    // The subscriptions, by slot; the slot of each subscription id; the free slots.
    std::vector<Subscription> subscriptions;
    std::unordered_map<std::uint32_t, std::uint32_t> slot_by_id;
    std::vector<std::uint32_t> free_slots;
    std::deque<std::string> statuses;
    // Subscriptions whose channel changed since the last flush point, each once.
    std::vector<SubscriptionRef> dirty;
    // Subscriptions owed their latest value: a heap, earliest deadline on top.
    std::vector<Due> queue;
  };
  // A key's channel, and what a change of its type waits for; a slot of `slots_`, free while
  // `live` is false.
  struct KeyState {
    std::string key;
    bool live = false;
    // The slot of the key collected right after this one the last time (see slot_of).
    std::uint32_t next = kNoSlot;
    std::uint32_t channel = 0;  // 0: none yet
    std::size_t alternative = 0;
    std::optional<Clock::time_point> readvertised;  // when its type last changed
    std::shared_ptr<const DebugValue> held;         // a value of another type, held back
    std::uint64_t held_timestamp = 0;
  };
  // Messages in the making: into `out`, framed or not. `out` is sized ahead (zeroed once per
  // write rather than once per message); the first `used` bytes are written, and `out` is cut
  // to them when the sink goes.
  struct Sink {
    Sink(std::vector<unsigned char>& out_, bool framed_, std::size_t room)
        : out(out_), framed(framed_), used(out_.size()) {
      out.resize(used + room);
    }
    ~Sink() { out.resize(used); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    std::vector<unsigned char>& out;
    bool framed;
    bool binary = false;
    std::size_t used;
    unsigned char* place(std::size_t size, bool is_binary);
  };

  bool emit(Client& client, Sink& sink);
  void emit_text(Sink& sink, std::string_view message) const;
  void emit_data(Sink& sink, std::uint32_t subscription, Channel& channel) const;
  void add_status(Client& client, int level, const std::string& message);
  static bool status_room(const Client& client) {
    return client.statuses.size() < kMaxPendingStatuses;
  }
  bool receive_subscription(Client& client, std::string_view text);
  void subscribe_one(Client& client, std::uint64_t id, std::uint64_t channel);
  void unsubscribe_one(Client& client, std::uint64_t id);
  void drop_subscription(Client& client, std::uint32_t slot);
  // Returns the subscription `ref` names, or null when it has gone.
  static Subscription* subscription(Client& client, SubscriptionRef ref) {
    if (ref.slot >= client.subscriptions.size()) return nullptr;
    Subscription& found = client.subscriptions[ref.slot];
    return found.channel != 0 && found.generation == ref.generation ? &found : nullptr;
  }
  static void enqueue(Client& client, const Due& due) {
    client.queue.push_back(due);
    std::push_heap(client.queue.begin(), client.queue.end(), std::greater<Due>());
  }
  // Returns the channel `id`, or null when there is none.
  Channel* channel(std::uint64_t id) const {
    return id < channels_.size() ? channels_[static_cast<std::size_t>(id)].get() : nullptr;
  }
  Channel& make_channel(std::uint32_t id);
  void add_channel(std::uint32_t id);
  std::uint32_t new_channel(const std::string& key, std::size_t alternative);
  void set_value(std::uint32_t channel, std::shared_ptr<const DebugValue> value,
                 std::uint64_t timestamp_ms, Clock::time_point now);
  std::uint32_t slot_of(const std::string& key);
  void change_type(const std::string& key, KeyState& state, Clock::time_point now);
  void changed(Channel& channel, Clock::time_point now);
  void erase_key(const std::string& key);
  void erase_channel(std::uint32_t id);
  bool withdraw_message(Client& client, Sink& sink);
  bool advertise_message(Client& client, Sink& sink);

  Clock::duration flush_interval_;
  std::size_t headroom_;
  // By id: ids are handed out in order, so a lookup is an index (a key that changes its type
  // makes a new id at most once a second).
  std::vector<std::unique_ptr<Channel>> channels_;
  std::size_t channel_count_ = 0;
  // Each key's slot. The store hands changes over oldest first, so keys set in the same order
  // round after round are collected in that order: each slot remembers the slot that followed
  // it, and that one is tried first (by comparing the key) before the hash lookup.
  static constexpr std::uint32_t kNoSlot = 0xffffffffu;
  std::unordered_map<std::string, std::uint32_t> keys_;
  std::vector<KeyState> slots_;
  std::vector<std::uint32_t> free_slots_;  // room for every slot, so that freeing never fails
  std::uint32_t last_slot_ = kNoSlot;      // the slot of the key applied last
  // Keys with a value of another type held back.
  std::vector<std::string> held_keys_;
  std::uint32_t next_channel_ = kBlocksChannel + 1;
  std::uint64_t update_seq_ = 0;
  std::optional<Clock::time_point> next_flush_;
  Clock::time_point last_now_{};
  std::map<ClientId, Client> clients_;
};

}  // namespace blocksupport::liveview

#endif  // BLOCKSUPPORT_LIVEVIEW_PROTOCOL_STATE_H
