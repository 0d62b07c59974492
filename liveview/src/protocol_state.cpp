// The live view's protocol state: channels, subscriptions, advertise and unadvertise.
#include "protocol_state.h"

#include <algorithm>
#include <cstring>

#include "number_text.h"

namespace blocksupport::liveview {

namespace {

using nlohmann::json;
namespace Enc = blocksupport::encoding;

// Status messages kept for a client that does not read them.
constexpr std::size_t kMaxPendingStatuses = 16;
// Deepest nesting of a client message that is parsed at all.
constexpr std::size_t kMaxNesting = 8;

// Returns one line of JSON; text that is not valid UTF-8 is replaced rather than thrown on.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Returns the deepest nesting of arrays and objects in JSON text, ignoring strings; used to refuse
// pathological input before it is parsed.
std::size_t nesting_depth(const std::string& text) {
  // One pass without recursion, so deep input costs no stack here. For example {"a":[1,"]"]} gives
  // 2: the bracket inside the string does not count.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string and an escaped backslash does not escape the quote after it.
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
      // Closers are not matched by kind, and a stray one at depth 0 is ignored so that the
      // unsigned count cannot wrap. Malformed text is left for the parser to refuse.
      --depth;
    }
  }
  return deepest;
}

// Returns the position after the whitespace at `at`.
std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// Returns whether `text` from `at` on is `expected` (or the start of it, when `text` ends
// before); moves `at` past it.
bool take(std::string_view text, std::size_t& at, std::string_view expected) {
  // An earlier take may have moved `at` past the end, where substr would throw; the min turns that
  // into an empty view, which matches. With {"o as the text, taking "op" at 1 compares only "o,
  // succeeds and leaves `at` at 5.
  const std::string_view here = text.substr(std::min(at, text.size()), expected.size());
  at += expected.size();
  return expected.substr(0, here.size()) == here;
}

}  // namespace

// Looks only at the start of a message, without parsing it. "op" has to be the first member; a
// subscription message that puts another member first is answered with false.
bool opens_subscription_message(std::string_view prefix) {
  std::size_t at = skip_space(prefix, 0);
  if (!take(prefix, at, "{")) return false;
  at = skip_space(prefix, at);
  if (!take(prefix, at, "\"op\"")) return false;
  at = skip_space(prefix, at);
  if (!take(prefix, at, ":")) return false;
  at = skip_space(prefix, at);
  // The takes above also succeed on text that stops early, so this is where a prefix without any
  // operation yet is turned down.
  if (at >= prefix.size()) return false;
  const std::string_view rest = prefix.substr(at);
  for (std::string_view op :
       {std::string_view("\"subscribe\""), std::string_view("\"unsubscribe\"")}) {
    // The closing quote is part of the comparison, so neither a name cut short nor a longer name
    // that starts the same way passes.
    if (rest.size() >= op.size() && rest.substr(0, op.size()) == op) return true;
  }
  return false;
}

ProtocolState::ProtocolState(Clock::duration flush_interval, std::size_t headroom)
    : flush_interval_(flush_interval), headroom_(headroom) {}

// Reaches the clients connected now; a client that comes later gets its list from channels_ in
// add_client.
void ProtocolState::add_channel(std::uint32_t id) {
  for (auto& [client_id, client] : clients_) client.to_advertise.push_back(id);
}

// A key has one channel for each alternative it has held, and going back to an earlier one finds
// its old channel again: int, float, int could use channels 5, 6, 5.
std::uint32_t ProtocolState::channel_for(const std::string& key, std::size_t alternative) {
  auto& known = keys_[key].by_alternative;
  for (const auto& [held, id] : known) {
    if (held == alternative) return id;
  }
  const std::uint32_t id = next_channel_++;
  Channel& channel = channels_[id];
  channel.topic = Enc::topic_for_key(key);
  // Only the address is kept, so the type description has to outlive the channel.
  channel.type = &Enc::value_type(alternative);
  known.emplace_back(alternative, id);
  add_channel(id);
  return id;
}

void ProtocolState::changed(Channel& channel) {
  // One counter serves all channels. A subscription's sent_seq is compared with this number to
  // tell whether the client has the latest value.
  channel.seq = ++update_seq_;
  for (const auto& [client, sub_id] : channel.subscribers) {
    // at() relies on the subscriber list and the client's subscriptions naming the same pairs,
    // which subscribe, drop_subscription and erase_channel keep in step.
    Subscription& subscription = client->subscriptions.at(sub_id);
    // A subscription already waiting is not queued again, so ten changes before the client is
    // served cost one entry and one message, which carries the last value.
    if (subscription.queued) continue;
    subscription.queued = true;
    client->dirty.push_back(sub_id);
  }
}

void ProtocolState::erase_channel(std::uint32_t id) {
  const auto found = channels_.find(id);
  if (found == channels_.end()) return;
  // Its subscriptions end with it; an id left in a client's lists is skipped there.
  for (const auto& [client, sub_id] : found->second.subscribers) {
    client->subscriptions.erase(sub_id);
  }
  channels_.erase(found);
  for (auto& [client_id, client] : clients_) {
    // Only clients that were told of the channel hear of its end. Where the id still waits in
    // to_advertise, advertise_message drops it because the channel is gone.
    if (client.advertised.contains(id)) client.to_withdraw.push_back(id);
  }
}

void ProtocolState::erase_key(const std::string& key) {
  const auto found = keys_.find(key);
  if (found == keys_.end()) return;
  // Ends the channels of all alternatives the key has held. If the key comes back, channel_for
  // gives it a new id.
  for (const auto& [alternative, id] : found->second.by_alternative) erase_channel(id);
  keys_.erase(found);
}

void ProtocolState::apply(DebugDataChanges& collected) {
  // Erased keys go first, so a key found in both lists loses its old channels and then starts on a
  // new one; the other order would delete the new value.
  for (const std::string& key : collected.erased) erase_key(key);
  for (DebugDataChange& change : collected.changed) {
    Channel& channel = channels_.at(channel_for(change.key, change.value->index()));
    // Takes the value out of `collected`, after channel_for has read its alternative. It is
    // encoded only when data_message needs it, so a channel without subscribers costs no encoding.
    channel.value = std::move(change.value);
    // Milliseconds to nanoseconds: 1700 becomes 1700000000.
    channel.time_ns = change.timestamp * 1000000u;
    changed(channel);
  }
}

std::size_t ProtocolState::message_limit(std::string_view prefix) const {
  if (!opens_subscription_message(prefix)) return kMaxClientMessage;
  // The allowance grows with the number of channels because one message may name them all; other
  // messages stay within the fixed limit.
  return kMaxClientMessage + channels_.size() * kSubscribeBytesPerChannel;
}

ProtocolState::Clock::time_point ProtocolState::tick(Clock::time_point now) {
  // The first call sets the schedule and flushes at once.
  if (!next_flush_) next_flush_ = now;
  if (now < *next_flush_) return *next_flush_;
  for (auto& [id, client] : clients_) {
    // A client that has not finished its batch keeps collecting in `dirty` until a later tick. As
    // `queued` keeps repeats out, a slow client misses intermediate values instead of building up
    // a backlog of them.
    if (client.batch.empty()) client.batch.swap(client.dirty);
  }
  // Counts the whole intervals missed, so that the next flush stays on the original grid without a
  // burst to catch up. With an interval of 100 ms, a flush due at 1000 and now at 1250, behind is
  // 2 and the next is due at 1300. The interval must not be zero.
  const auto behind = (now - *next_flush_) / flush_interval_;
  *next_flush_ += (behind + 1) * flush_interval_;
  return *next_flush_;
}

void ProtocolState::set_blocks(const std::vector<Enc::BlockSnapshot>& blocks,
                               std::uint64_t time_ns) {
  auto [it, added] = channels_.try_emplace(kBlocksChannel);
  Channel& channel = it->second;
  if (added) {
    channel.topic = Enc::kBlocksTopic;
    channel.type = &Enc::blocks_type();
    add_channel(kBlocksChannel);
  }
  // Encoded right away, unlike a key's value, because this channel holds no `value` from which
  // data_message could encode later.
  Enc::encode_blocks(blocks, channel.payload);
  channel.time_ns = time_ns;
  changed(channel);
  // Has to follow changed(), which gives the channel its new seq; the two being equal marks the
  // payload as current.
  channel.payload_seq = channel.seq;
}

void ProtocolState::add_client(ClientId id) {
  auto [it, added] = clients_.try_emplace(id);
  // A second call for a known client leaves its state as it is.
  if (!added) return;
  for (const auto& [channel_id, channel] : channels_) it->second.to_advertise.push_back(channel_id);
}

void ProtocolState::remove_client(ClientId id) {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  Client& client = found->second;
  while (!client.subscriptions.empty()) drop_subscription(client, client.subscriptions.begin());
  // The channels' subscriber lists hold the client's address, so its subscriptions have to be
  // dropped before the client itself is destroyed.
  clients_.erase(found);
}

void ProtocolState::drop_subscription(Client& client,
                                      std::map<std::uint32_t, Subscription>::iterator sub) {
  const std::uint32_t channel_id = sub->second.channel;
  const auto channel = channels_.find(channel_id);
  if (channel != channels_.end()) {
    auto& subscribers = channel->second.subscribers;
    // The pair must be present, since erasing the end iterator is undefined; subscribe adds it
    // together with the subscription.
    subscribers.erase(
        std::find(subscribers.begin(), subscribers.end(), std::make_pair(&client, sub->first)));
  }
  // Comes last because `sub` is still read above.
  client.subscriptions.erase(sub);
}

Outgoing ProtocolState::text(const std::string& message) const {
  // The first headroom_ bytes are left free and the message starts after them, here as in
  // data_message.
  Outgoing out{std::vector<unsigned char>(headroom_ + message.size()), false};
  std::memcpy(out.bytes.data() + headroom_, message.data(), message.size());
  return out;
}

Outgoing ProtocolState::data_message(std::uint32_t subscription, Channel& channel) const {
  // The encoded payload is kept with the channel, so of three subscribers sent the same update the
  // first causes the encoding and the other two reuse it.
  if (channel.value && channel.payload_seq != channel.seq) {
    Enc::encode(*channel.value, channel.payload);
    channel.payload_seq = channel.seq;
  }
  // The 13 bytes are the opcode (1), the subscription id (4) and the time (8), ahead of the
  // payload.
  Outgoing out{std::vector<unsigned char>(headroom_ + 13 + channel.payload.size()), true};
  unsigned char* p = out.bytes.data() + headroom_;
  p[0] = 0x01;  // message data
  // Lowest byte first, whatever the host's byte order: subscription 258 is written as 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<unsigned char>(subscription >> (8 * i));
  for (int i = 0; i < 8; ++i) p[5 + i] = static_cast<unsigned char>(channel.time_ns >> (8 * i));
  std::memcpy(p + 13, channel.payload.data(), channel.payload.size());
  return out;
}

void ProtocolState::add_status(Client& client, int level, const std::string& message) {
  // Once the queue is full new messages are dropped and the oldest stay, so a client that sends
  // bad requests without reading cannot make it grow.
  if (client.statuses.size() < kMaxPendingStatuses) {
    client.statuses.push_back(dump({{"op", "status"}, {"level", level}, {"message", message}}));
  }
}

void ProtocolState::subscribe(Client& client, const json& list) {
  if (!list.is_array()) return add_status(client, 2, "subscribe: no subscriptions array");
  // Each entry is judged alone: a bad one adds a status and the rest are still subscribed.
  for (const json& entry : list) {
    // contains() has to come before [], which must not be used with a missing key on a const
    // object. Negative and fractional numbers fail the unsigned test.
    if (!entry.is_object() || !entry.contains("id") || !entry.contains("channelId") ||
        !entry["id"].is_number_unsigned() || !entry["channelId"].is_number_unsigned()) {
      add_status(client, 2, "subscribe: each subscription needs an id and a channelId");
      continue;
    }
    const auto id = entry["id"].get<std::uint64_t>();
    const auto channel = entry["channelId"].get<std::uint64_t>();
    // The range is checked before the cast, which would turn 4294967297 into 1 and so name another
    // channel.
    if (id > UINT32_MAX || channel > UINT32_MAX ||
        !channels_.count(static_cast<std::uint32_t>(channel))) {
      add_status(client, 1, "subscribe: no channel " + decimal(static_cast<std::int64_t>(channel)));
      continue;
    }
    const auto sub_id = static_cast<std::uint32_t>(id);
    const auto channel_id = static_cast<std::uint32_t>(channel);
    // One subscription per channel keeps a client's state within the number of keys.
    const auto& subscribers = channels_.at(channel_id).subscribers;
    if (std::any_of(subscribers.begin(), subscribers.end(),
                    [&client](const auto& subscriber) { return subscriber.first == &client; })) {
      add_status(client, 1, "subscribe: channel " + decimal(channel_id) + " is subscribed already");
      continue;
    }
    // Starts with nothing sent and marked as queued, to agree with the push into `batch` below. An
    // id in use makes emplace fail and leaves the old subscription alone, before any subscriber is
    // added.
    if (!client.subscriptions.emplace(sub_id, Subscription{channel_id, 0, true}).second) {
      add_status(client, 1, "subscribe: subscription " + decimal(sub_id) + " exists");
      continue;
    }
    // Stores the client's address, so the client must not move in memory while it has
    // subscriptions.
    channels_.at(channel_id).subscribers.emplace_back(&client, sub_id);
    client.batch.push_back(sub_id);  // the latest value goes out at once
  }
}

void ProtocolState::receive_text(ClientId id, const std::string& text) {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  Client& client = found->second;
  // A subscribe message nests three deep (object, array, object), well within the limit.
  if (nesting_depth(text) > kMaxNesting) {
    return add_status(client, 2, "Message refused: nested too deeply");
  }
  // With `false` a syntax error does not throw but gives a discarded value, which is no object and
  // so gets the refusal below.
  const json message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
    return add_status(client, 2, "Message refused: not a JSON object with an \"op\"");
  }
  const std::string op = message["op"].get<std::string>();
  if (op == "subscribe") {
    subscribe(client, message.value("subscriptions", json::array()));
  } else if (op == "unsubscribe") {
    // value() returns a temporary, which this reference keeps alive to the end of the block.
    const json& list = message.value("subscriptionIds", json::array());
    if (!list.is_array()) return add_status(client, 2, "unsubscribe: no subscriptionIds array");
    for (const json& entry : list) {
      if (!entry.is_number_unsigned() || entry.get<std::uint64_t>() > UINT32_MAX) continue;
      const auto sub = client.subscriptions.find(entry.get<std::uint32_t>());
      // Unknown ids are passed over without a status: the subscription may have ended with its
      // channel before the client's request arrived.
      if (sub == client.subscriptions.end()) continue;
      drop_subscription(client, sub);
    }
  } else {
    add_status(client, 2, "Operation \"" + op + "\" is not supported: this live view is read-only");
  }
}

void ProtocolState::receive_binary(ClientId id) {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  add_status(found->second, 2, "Binary messages are not supported: this live view is read-only");
}

bool ProtocolState::pending(ClientId id) const {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return false;
  const Client& client = found->second;
  // `dirty` is left out because it waits for the next tick. True does not promise a message: the
  // queued ids may all be outdated, and next_message then empties the lists and returns nothing.
  return !client.info_sent || !client.statuses.empty() || !client.to_withdraw.empty() ||
         !client.to_advertise.empty() || !client.batch.empty();
}

std::optional<Outgoing> ProtocolState::withdraw_message(Client& client) {
  json removed = json::array();
  std::size_t used = 0;
  auto& list = client.to_withdraw;
  for (; used < list.size() && removed.size() < kMaxWithdrawIds; ++used) {
    // Only ids the client was told of and that are not withdrawn yet are named; erasing them here
    // also keeps a repeated id from being sent twice.
    if (client.advertised.erase(list[used])) removed.push_back(list[used]);
  }
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(used));
  if (removed.empty()) return std::nullopt;
  return text(dump({{"op", "unadvertise"}, {"channelIds", removed}}));
}

std::optional<Outgoing> ProtocolState::advertise_message(Client& client) {
  json added = json::array();
  std::size_t size = 0;
  // The size is tested before an entry is added, so the last one may exceed the limit, and a
  // single large schema still goes out.
  while (!client.to_advertise.empty() && size < kMaxAdvertiseBytes) {
    const std::uint32_t id = client.to_advertise.front();
    client.to_advertise.pop_front();
    const auto found = channels_.find(id);
    // The channel is looked up first, so that an id already gone is never marked as advertised and
    // needs no withdrawal.
    if (found == channels_.end() || !client.advertised.insert(id)) continue;
    const Channel& channel = found->second;
    added.push_back({{"id", id},
                     {"topic", channel.topic},
                     {"encoding", "cdr"},
                     {"schemaName", channel.type->name},
                     {"schema", channel.type->definition},
                     {"schemaEncoding", "ros2msg"}});
    // About the entry's length in the message: the texts and the fixed names around them.
    size +=
        channel.topic.size() + channel.type->name.size() + channel.type->definition.size() + 112;
  }
  if (added.empty()) return std::nullopt;
  return text(dump({{"op", "advertise"}, {"channels", added}}));
}

// Gives one message per call, in a fixed order: server info, statuses, withdrawals,
// advertisements, then data, so values wait until the queued channel news is out.
std::optional<Outgoing> ProtocolState::next_message(ClientId id) {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return std::nullopt;
  Client& client = found->second;
  if (!client.info_sent) {
    client.info_sent = true;
    return text(dump({{"op", "serverInfo"},
                      {"name", "blocksupport live view"},
                      {"capabilities", json::array()},
                      {"metadata", json::object()}}));
  }
  if (!client.statuses.empty()) {
    const std::string status = std::move(client.statuses.front());
    client.statuses.pop_front();
    return text(status);
  }
  while (!client.to_withdraw.empty()) {
    if (auto message = withdraw_message(client)) return message;
  }
  while (!client.to_advertise.empty()) {
    if (auto message = advertise_message(client)) return message;
  }
  while (!client.batch.empty()) {
    // Taken from the back, where subscribe puts a new subscription, so its first value goes ahead
    // of the rest of the batch.
    const std::uint32_t sub_id = client.batch.back();
    client.batch.pop_back();
    const auto subscription = client.subscriptions.find(sub_id);
    if (subscription == client.subscriptions.end()) continue;
    // Cleared before the test below, since a subscription left marked as queued would not be
    // queued by changed() again.
    subscription->second.queued = false;
    const auto channel = channels_.find(subscription->second.channel);
    // An id can be in the lists twice, for instance after unsubscribing and subscribing again
    // under the same id; the second entry finds nothing newer and is skipped.
    if (channel == channels_.end() || channel->second.seq <= subscription->second.sent_seq) {
      continue;
    }
    subscription->second.sent_seq = channel->second.seq;
    return data_message(sub_id, channel->second);
  }
  return std::nullopt;
}

}  // namespace blocksupport::liveview
