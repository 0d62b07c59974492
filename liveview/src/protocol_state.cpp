// The live view's protocol state: channels, subscriptions, advertise and unadvertise.
#include "protocol_state.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <variant>

#include "number_text.h"

namespace blocksupport::liveview {

namespace {

using nlohmann::json;
namespace Enc = blocksupport::encoding;

// Deepest nesting of a client message that is parsed at all.
constexpr std::size_t kMaxNesting = 8;

// Returns one line of JSON; text that is not valid UTF-8 is replaced rather than thrown on.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Returns the deepest nesting of arrays and objects in JSON text, ignoring strings; used to refuse
// pathological input before it is parsed.
std::size_t nesting_depth(const std::string& text) {
  // A flat scan with one counter, so its own cost does not depend on the nesting: {"a":[1]} gives
  // 2. Brackets inside strings are not counted, and a closing bracket without an opening one
  // leaves the depth at 0 rather than wrapping the unsigned counter.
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

// Makes room in `list` for one more element, as push_back would (twice the room when full), so
// that the push_back after it cannot fail.
template <typename T>
void room_for_one(std::vector<T>& list) {
  // reserve() may grow to exactly what is asked, so asking for one more each time could copy the
  // list on every call. Doubling avoids that: capacity 0 becomes 8, then 16, then 32.
  if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(8, 2 * list.capacity()));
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
  // substr() throws when its start lies past the end, hence the min. A cut-off text still matches:
  // with "o left of the text and "op" expected, only the two characters present are compared. `at`
  // may then end up beyond the text, which skip_space and the next take accept.
  const std::string_view here = text.substr(std::min(at, text.size()), expected.size());
  at += expected.size();
  return expected.substr(0, here.size()) == here;
}

// Appends `text` as a JSON string. The texts written so are topics (valid UTF-8) and the fixed
// names and definitions of the message types.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
}

// A reader of JSON text that makes nothing: it checks the syntax as it goes and hands over the
// few values a subscription message holds, so that reading a message of any size costs no
// memory.
class JsonReader {
 public:
  // Holds only a view of the text, and the strings it hands over are views into the same text, so
  // the text must outlive both.
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool at_end() {
    at_ = skip_space(text_, at_);
    return at_ == text_.size();
  }
  bool peek(char c) {
    at_ = skip_space(text_, at_);
    return at_ < text_.size() && text_[at_] == c;
  }
  // Steps over `c` only when it is the next character after whitespace. A miss consumes at most
  // whitespace, so callers can try one alternative after another.
  bool take(char c) {
    if (!peek(c)) return false;
    ++at_;
    return true;
  }
  // Whether a number comes next.
  bool peek_number() {
    at_ = skip_space(text_, at_);
    return at_ < text_.size() &&
           (text_[at_] == '-' || std::isdigit(static_cast<unsigned char>(text_[at_])));
  }
  // A string; `raw` is its text between the quotes, escapes as written.
  bool string(std::string_view& raw) {
    if (!take('"')) return false;
    const std::size_t begin = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        raw = text_.substr(begin, at_ - begin);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ >= text_.size()) return false;
        const char e = text_[at_];
        if (e == 'u') {
          // The loop stops on the fourth hex digit, and the increment at the end of the outer loop
          // steps past it, as it does for a one-letter escape.
          for (int i = 0; i < 4; ++i) {
            if (++at_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[at_])))
              return false;
          }
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return false;
        }
      }
      ++at_;
    }
    return false;
  }
  // A number; `unsigned_value` holds it when it is a whole number without sign, fraction or
  // exponent that fits in 64 bits (as JSON readers tell an unsigned integer).
  bool number(std::optional<std::uint64_t>& unsigned_value) {
    at_ = skip_space(text_, at_);
    unsigned_value.reset();
    const std::size_t begin = at_;
    bool plain = true;
    if (at_ < text_.size() && text_[at_] == '-') {
      plain = false;
      ++at_;
    }
    const std::size_t digits = at_;
    std::uint64_t value = 0;
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      // Tests for overflow before the multiplication. With 1844674407370955161 read so far, a 5
      // still fits (it gives UINT64_MAX) and a 6 does not. An overflowing number remains valid
      // JSON: the scan goes on, the wrapped value is dropped and `unsigned_value` stays empty.
      if (value > (UINT64_MAX - digit) / 10) plain = false;
      value = value * 10 + digit;
      ++at_;
    }
    // JSON wants at least one digit and no leading zero: "-" and "01" fail, "0" and "0.5" pass.
    if (at_ == digits || (text_[digits] == '0' && at_ - digits > 1)) return false;
    if (at_ < text_.size() && text_[at_] == '.') {
      plain = false;
      if (!more_digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      plain = false;
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!more_digits(false)) return false;
    }
    if (plain) unsigned_value = value;
    return at_ > begin;
  }
  // Any value, nested at most `depth` deep.
  bool skip_value(std::size_t depth) {
    // Each level of recursion spends one unit, scalars included, so `depth` bounds the stack used:
    // [[1]] needs a depth of 3, and [[]] needs 2.
    if (depth == 0) return false;
    std::string_view raw;
    std::optional<std::uint64_t> number_value;
    if (peek('"')) return string(raw);
    if (take('{')) {
      if (take('}')) return true;
      do {
        if (!string(raw) || !take(':') || !skip_value(depth - 1)) return false;
      } while (take(','));
      return take('}');
    }
    if (take('[')) {
      if (take(']')) return true;
      do {
        if (!skip_value(depth - 1)) return false;
      } while (take(','));
      return take(']');
    }
    // The peek above has already skipped the whitespace, so at_ is at the value itself. Letters
    // trailing a word, as in "truex", are refused by the caller, which finds no comma or closing
    // bracket there.
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return true;
      }
    }
    return number(number_value);
  }

 private:
  // Digits after a '.' (`skip_first`) or an exponent's sign.
  bool more_digits(bool skip_first = true) {
    // The '.' is still unread when this is called, whereas the caller has already passed the
    // exponent's letter and sign.
    if (skip_first) ++at_;
    const std::size_t begin = at_;
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
    return at_ > begin;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// Works on the beginning of a message, before the rest is known. It answers true only when "op" is
// the first member and its value is there up to the closing quote: { "op" : "subscribe" passes,
// {"op":"subscr does not. A subscription message with its members in another order gets false
// here, yet receive_subscription still reads it.
bool opens_subscription_message(std::string_view prefix) {
  std::size_t at = skip_space(prefix, 0);
  if (!take(prefix, at, "{")) return false;
  at = skip_space(prefix, at);
  if (!take(prefix, at, "\"op\"")) return false;
  at = skip_space(prefix, at);
  if (!take(prefix, at, ":")) return false;
  at = skip_space(prefix, at);
  if (at >= prefix.size()) return false;
  const std::string_view rest = prefix.substr(at);
  for (std::string_view op :
       {std::string_view("\"subscribe\""), std::string_view("\"unsubscribe\"")}) {
    if (rest.size() >= op.size() && rest.substr(0, op.size()) == op) return true;
  }
  return false;
}

// Writes the WebSocket header of an unmasked, unfragmented frame and returns its length of 2, 4 or
// 10 bytes, so `at` needs room for 10. Sizes up to 125 fit the second byte; 126 and 127 there
// announce a 2-byte or an 8-byte length, highest byte first. A size of 300 is written as 126,
// 0x01, 0x2c.
std::size_t write_frame_header(unsigned char* at, std::size_t size, bool binary) {
  at[0] = binary ? 0x82 : 0x81;  // final frame, binary or text
  if (size < 126) {
    at[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size < 65536) {
    at[1] = 126;
    at[2] = static_cast<unsigned char>(size >> 8);
    at[3] = static_cast<unsigned char>(size);
    return 4;
  }
  at[1] = 127;
  for (int i = 0; i < 8; ++i) at[2 + i] = static_cast<unsigned char>(size >> (8 * (7 - i)));
  return 10;
}

// `flush_interval` must be above zero, since tick() divides by it, and at most 10 seconds, the
// upper bound it is clamped against in changed(). `headroom` is the number of bytes next_message()
// leaves free in front of each message.
ProtocolState::ProtocolState(Clock::duration flush_interval, std::size_t headroom)
    : flush_interval_(flush_interval), headroom_(headroom) {}

// The id is the index into channels_, which at least doubles when it grows. Channels are held by
// pointer, so a reference to one survives that growth. The id must be free: the count goes up
// without looking at what was there.
ProtocolState::Channel& ProtocolState::make_channel(std::uint32_t id) {
  if (channels_.size() <= id) channels_.resize(std::max<std::size_t>(id + 1, channels_.size() * 2));
  channels_[id] = std::make_unique<Channel>();
  ++channel_count_;
  return *channels_[id];
}

void ProtocolState::add_channel(std::uint32_t id) {
  // Only the id is queued; the topic and type are read when the advertisement is written. A
  // channel erased before then is just skipped.
  for (auto& [client_id, client] : clients_) client.to_advertise.push_back(id);
}

std::uint32_t ProtocolState::new_channel(const std::string& key, std::size_t alternative) {
  // Ids only count upwards here and an erased channel's id is not handed out again, so an id left
  // behind in a client's lists cannot come to mean another key.
  const std::uint32_t id = next_channel_++;
  Channel& channel = make_channel(id);
  channel.topic = Enc::topic_for_key(key);
  channel.type = &Enc::value_type(alternative);
  add_channel(id);
  return id;
}

// Records a new value of the channel and marks its subscriptions for the next flush. The sequence
// numbers come from one counter over all channels; emit() compares them with what a subscription
// was last sent.
void ProtocolState::changed(Channel& channel, Clock::time_point now) {
  channel.seq = ++update_seq_;
  if (channel.changed_at) {
    // The period is the gap between the last two changes, within limits. With a flush interval of
    // 50 ms, changes 20 ms apart give 50 ms, 200 ms apart give 200 ms, and a minute apart give 10
    // s. It sets the send order, by way of the deadlines.
    channel.period = std::clamp<Clock::duration>(now - *channel.changed_at, flush_interval_,
                                                 std::chrono::seconds(10));
  }
  channel.changed_at = now;
  for (const Subscriber& subscriber : channel.subscribers) {
    Subscription& subscription = subscriber.client->subscriptions[subscriber.slot];
    // A queued subscription is already in the dirty list or the send queue. The value is read only
    // when it is sent, so further changes before then need no entry of their own, and a slow
    // client gets the latest value instead of a backlog.
    if (subscription.queued) continue;
    subscription.queued = true;
    subscriber.client->dirty.push_back({subscriber.slot, subscription.generation});
  }
}

void ProtocolState::set_value(std::uint32_t id, std::shared_ptr<const DebugValue> value,
                              std::uint64_t timestamp_ms, Clock::time_point now) {
  // The channel must exist: the result is used without a check, and both callers make or find the
  // channel first.
  Channel& channel = *this->channel(id);
  channel.value = std::move(value);
  // Milliseconds to nanoseconds: 1500 becomes 1500000000.
  channel.time_ns = timestamp_ms * 1000000u;
  changed(channel, now);
  if (std::holds_alternative<int>(*channel.value) ||
      std::holds_alternative<float>(*channel.value) ||
      std::holds_alternative<bool>(*channel.value)) {
    // A few bytes, made without allocating once the channel has sent one.
    Enc::encode(*channel.value, channel.payload);
    // Equal numbers mark the payload as current, so emit_data does not look for the value dropped
    // on the next line. Other types keep their value and are encoded when first sent, so values
    // that no one is sent cost no encoding.
    channel.payload_seq = channel.seq;
    channel.value.reset();
  }
}

void ProtocolState::erase_channel(std::uint32_t id) {
  Channel* found = channel(id);
  if (found == nullptr) return;
  // Its subscriptions end with it; an id left in a client's lists is skipped there.
  for (const Subscriber& subscriber : found->subscribers) {
    // This does the work of drop_subscription without touching the channel's subscriber list,
    // which is being walked here and goes with the channel.
    Client& client = *subscriber.client;
    Subscription& subscription = client.subscriptions[subscriber.slot];
    client.slot_by_id.erase(subscription.id);
    // Channel 0 marks a free slot. The push_back below needs no memory, since subscribe_one gave
    // the free list as much room as there are slots.
    subscription.channel = 0;
    client.free_slots.push_back(subscriber.slot);
  }
  channels_[id].reset();
  --channel_count_;
  for (auto& [client_id, client] : clients_) {
    // Only clients that were told of the channel need the withdrawal. For the others the id is
    // still in to_advertise, where advertise_message skips it.
    if (client.advertised.contains(id)) client.to_withdraw.push_back(id);
  }
}

void ProtocolState::erase_key(const std::string& key) {
  const auto found = keys_.find(key);
  if (found == keys_.end()) return;
  const std::uint32_t slot = found->second;
  erase_channel(slots_[slot].channel);
  // Clearing the slot also clears `live` and `next`, so slot_of does not follow an old link to
  // this key. A name left in held_keys_ is dropped by the next tick.
  slots_[slot] = KeyState{};
  free_slots_.push_back(slot);
  keys_.erase(found);
}

// Returns the slot of `key`, a new one (with no channel) for a key not seen before.
std::uint32_t ProtocolState::slot_of(const std::string& key) {
  // Keys tend to arrive in the same order each round, so each slot remembers which slot followed
  // it. After a round of a, b, c, a lookup of b right after a costs one string comparison instead
  // of a map search. The guess may be out of date, hence the checks of `live` and of the key.
  if (last_slot_ != kNoSlot) {
    const std::uint32_t guess = slots_[last_slot_].next;
    if (guess != kNoSlot && slots_[guess].live && slots_[guess].key == key) {
      last_slot_ = guess;
      return guess;
    }
  }
  std::uint32_t slot = 0;
  const auto found = keys_.find(key);
  if (found != keys_.end()) {
    slot = found->second;
  } else {
    // Each step that may fail leaves the slot free and the table as it was.
    if (free_slots_.empty()) {
      slots_.emplace_back();
      // The free list gets room for every slot now, so that erase_key can later return one without
      // allocating.
      if (free_slots_.capacity() < slots_.size()) free_slots_.reserve(slots_.capacity());
      free_slots_.push_back(static_cast<std::uint32_t>(slots_.size() - 1));
    }
    slot = free_slots_.back();
    // The slot leaves the free list only after the key is in the map. If the emplace throws, the
    // slot is still free and not live, and the next new key overwrites its name.
    slots_[slot].key = key;
    keys_.emplace(key, slot);
    free_slots_.pop_back();
    slots_[slot].live = true;
  }
  if (last_slot_ != kNoSlot) slots_[last_slot_].next = slot;
  last_slot_ = slot;
  return slot;
}

// The old type's channel goes (withdrawn before the new one is advertised, as a client is sent
// its withdrawals first), and the held value starts the new one.
void ProtocolState::change_type(const std::string& key, KeyState& state, Clock::time_point now) {
  // state.held must be set. Its type is read before the value is moved out, and `readvertised`
  // starts the wait that apply() and tick() hold the next type change to.
  erase_channel(state.channel);
  state.alternative = state.held->index();
  state.channel = new_channel(key, state.alternative);
  state.readvertised = now;
  set_value(state.channel, std::move(state.held), state.held_timestamp, now);
  state.held.reset();
}

void ProtocolState::apply(DebugDataChanges& collected, Clock::time_point now) {
  last_now_ = now;
  // Erasures go first, so a key that is in both lists starts over with a new channel instead of
  // losing its new value.
  for (const std::string& key : collected.erased) erase_key(key);
  for (DebugDataChange& change : collected.changed) {
    const std::size_t alternative = change.value->index();
    KeyState& state = slots_[slot_of(change.key)];
    if (state.channel == 0) {
      state.channel = new_channel(change.key, alternative);
      state.alternative = alternative;
    }
    // The usual case, also for a key that has just been given its channel. The value is moved out
    // of `collected`.
    if (state.alternative == alternative) {
      state.held.reset();  // flipped back before its held value was shown: that one is older
      set_value(state.channel, std::move(change.value), change.timestamp, now);
      continue;
    }
    const bool waiting = state.held != nullptr;
    state.held = std::move(change.value);
    state.held_timestamp = change.timestamp;
    // The first type change of a key takes effect at once. Another within kReadvertiseInterval is
    // held, so a key that flips between types does not make clients drop and subscribe to channels
    // at the same rate. While it waits, newer values replace the held one and the key is not
    // listed again.
    if (state.readvertised && now - *state.readvertised < kReadvertiseInterval) {
      if (!waiting) held_keys_.push_back(change.key);
    } else {
      change_type(change.key, state, now);
    }
  }
}

std::size_t ProtocolState::message_limit(std::string_view prefix) const {
  if (!opens_subscription_message(prefix)) return kMaxClientMessage;
  // A subscribe may name every channel, so its limit grows with the number of live channels;
  // everything else keeps the fixed limit.
  return kMaxClientMessage + channel_count_ * kSubscribeBytesPerChannel;
}

// Makes the type changes that are due on every call, and at each flush time moves the
// subscriptions marked by changed() into their clients' send queues. Returns the time of the next
// flush, for the caller to come back at.
ProtocolState::Clock::time_point ProtocolState::tick(Clock::time_point now) {
  // Type changes whose time has come; a key still waiting stays listed.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < held_keys_.size(); ++i) {
    const auto found = keys_.find(held_keys_[i]);
    if (found == keys_.end() || !slots_[found->second].held) continue;  // erased, flipped back
    KeyState& state = slots_[found->second];
    // `readvertised` is set here, because apply() lists a key only after comparing against it.
    if (now - *state.readvertised >= kReadvertiseInterval) {
      change_type(held_keys_[i], state, now);
    } else if (kept++ != i) {
      held_keys_[kept - 1] = std::move(held_keys_[i]);
    }
  }
  held_keys_.resize(kept);
  if (!next_flush_) next_flush_ = now;
  if (now < *next_flush_) return *next_flush_;
  for (auto& [id, client] : clients_) {
    for (const SubscriptionRef ref : client.dirty) {
      // The slot may have been dropped or given to another subscription since it was marked; the
      // generation in the reference tells them apart.
      const Subscription* found = subscription(client, ref);
      if (found == nullptr) continue;
      const Channel* c = channel(found->channel);
      if (c == nullptr) continue;
      // The deadline orders the queue and does not delay anything: emit() takes the earliest even
      // when it lies ahead. Of two keys changed at the same moment, the one with a 50 ms period
      // goes before the one with a 2 s period.
      enqueue(client, {c->changed_at.value_or(now) + c->period, ref});
    }
    client.dirty.clear();
  }
  // Keeps flushes on a fixed grid and skips the missed ones. With a flush due at 100, an interval
  // of 50 and now at 230, `behind` is 2 and the next flush is at 250.
  const auto behind = (now - *next_flush_) / flush_interval_;
  *next_flush_ += (behind + 1) * flush_interval_;
  return *next_flush_;
}

void ProtocolState::set_blocks(const std::vector<Enc::BlockSnapshot>& blocks,
                               std::uint64_t time_ns) {
  const bool added = this->channel(kBlocksChannel) == nullptr;
  Channel& channel = added ? make_channel(kBlocksChannel) : *this->channel(kBlocksChannel);
  if (added) {
    channel.topic = Enc::kBlocksTopic;
    channel.type = &Enc::blocks_type();
    add_channel(kBlocksChannel);
  }
  // The blocks are encoded right away and the channel holds no value, so payload_seq has to be set
  // after changed() has given out the new number. There is no time argument, so the change counts
  // as made at the last apply().
  Enc::encode_blocks(blocks, channel.payload);
  channel.time_ns = time_ns;
  changed(channel, last_now_);
  channel.payload_seq = channel.seq;
}

void ProtocolState::add_client(ClientId id) {
  // Adding a known id changes nothing. Subscribers hold the address of the client made here, so it
  // must stay in place until remove_client.
  auto [it, added] = clients_.try_emplace(id);
  if (!added) return;
  for (std::size_t channel_id = 0; channel_id < channels_.size(); ++channel_id) {
    if (channels_[channel_id]) {
      it->second.to_advertise.push_back(static_cast<std::uint32_t>(channel_id));
    }
  }
}

void ProtocolState::remove_client(ClientId id) {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  Client& client = found->second;
  for (std::uint32_t slot = 0; slot < client.subscriptions.size(); ++slot) {
    // Channels point at the client from their subscriber lists, so those entries must go before
    // the client does; otherwise the next change would write through a dangling pointer.
    if (client.subscriptions[slot].channel != 0) drop_subscription(client, slot);
  }
  clients_.erase(found);
}

// Entries in the dirty list and the queue are left where they are. The slot's generation goes up
// when it is used again, so an old entry is not taken for the new subscription.
void ProtocolState::drop_subscription(Client& client, std::uint32_t slot) {
  Subscription& sub = client.subscriptions[slot];
  if (Channel* found = channel(sub.channel)) {
    auto& subscribers = found->subscribers;
    const auto at =
        std::find_if(subscribers.begin(), subscribers.end(), [&](const Subscriber& subscriber) {
          return subscriber.client == &client && subscriber.slot == slot;
        });
    if (at != subscribers.end()) subscribers.erase(at);
  }
  client.slot_by_id.erase(sub.id);
  sub.channel = 0;
  client.free_slots.push_back(slot);  // room made as the slot was
}

// Returns where the caller must write exactly `size` bytes. The pointer holds until the next call,
// which may move the buffer. Room is reckoned with the longest header, and growth at least
// doubles: with 900 of 1000 bytes used and 200 needed, the buffer becomes 2000.
unsigned char* ProtocolState::Sink::place(std::size_t size, bool is_binary) {
  binary = is_binary;
  const std::size_t need = (framed ? kMaxFrameHeader : 0) + size;
  if (out.size() - used < need) out.resize(std::max(used + need, 2 * out.size()));
  if (framed) used += write_frame_header(out.data() + used, size, is_binary);
  unsigned char* at = out.data() + used;
  used += size;
  return at;
}

void ProtocolState::emit_text(Sink& sink, std::string_view message) const {
  std::memcpy(sink.place(message.size(), false), message.data(), message.size());
}

void ProtocolState::emit_data(Sink& sink, std::uint32_t subscription, Channel& channel) const {
  // Encoding happens at the first send after a change, and the payload is then shared: ten clients
  // on one channel cost one encoding.
  if (channel.value && channel.payload_seq != channel.seq) {
    Enc::encode(*channel.value, channel.payload);
    channel.payload_seq = channel.seq;
  }
  // 13 is one byte of opcode, four of subscription id and eight of time. Both numbers go lowest
  // byte first whatever the host's byte order: id 258 is written as 02 01 00 00.
  unsigned char* p = sink.place(13 + channel.payload.size(), true);
  p[0] = 0x01;  // message data
  for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<unsigned char>(subscription >> (8 * i));
  for (int i = 0; i < 8; ++i) p[5 + i] = static_cast<unsigned char>(channel.time_ns >> (8 * i));
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!channel.payload.empty()) std::memcpy(p + 13, channel.payload.data(), channel.payload.size());
}

// A status that finds no room is dropped, so a client that sends errors without reading the
// answers cannot grow the list without end.
void ProtocolState::add_status(Client& client, int level, const std::string& message) {
  if (status_room(client)) {
    client.statuses.push_back(dump({{"op", "status"}, {"level", level}, {"message", message}}));
  }
}

void ProtocolState::subscribe_one(Client& client, std::uint64_t id, std::uint64_t channel) {
  // A refusal's status is only made while there is room for it: a message of millions of
  // refused entries costs no more than one pass over it.
  if (id > UINT32_MAX || channel > UINT32_MAX || this->channel(channel) == nullptr) {
    if (!status_room(client)) return;
    return add_status(client, 1,
                      "subscribe: no channel " + decimal(static_cast<std::int64_t>(channel)));
  }
  const auto sub_id = static_cast<std::uint32_t>(id);
  const auto channel_id = static_cast<std::uint32_t>(channel);
  // One subscription per channel keeps a client's state within the number of keys.
  Channel& c = *this->channel(channel_id);
  auto& subscribers = c.subscribers;
  const auto of_client = [&client](const Subscriber& subscriber) {
    return subscriber.client == &client;
  };
  if (std::any_of(subscribers.begin(), subscribers.end(), of_client)) {
    if (!status_room(client)) return;
    return add_status(client, 1,
                      "subscribe: channel " + decimal(channel_id) + " is subscribed already");
  }
  if (client.slot_by_id.count(sub_id) != 0) {
    if (!status_room(client)) return;
    return add_status(client, 1, "subscribe: subscription " + decimal(sub_id) + " exists");
  }
  // Room first, so that a failure (memory exhaustion) leaves the tables as they were.
  if (client.free_slots.empty()) {
    client.subscriptions.emplace_back();
    // Matches the free list's room to the slot table's, so that giving a slot back later cannot
    // fail.
    if (client.free_slots.capacity() < client.subscriptions.size()) {
      client.free_slots.reserve(client.subscriptions.capacity());
    }
    client.free_slots.push_back(static_cast<std::uint32_t>(client.subscriptions.size() - 1));
  }
  room_for_one(subscribers);
  room_for_one(client.queue);
  const std::uint32_t slot = client.free_slots.back();
  // The last step that may allocate. After it the slot leaves the free list, and the push_backs to
  // come use the room made above.
  client.slot_by_id.emplace(sub_id, slot);
  client.free_slots.pop_back();
  Subscription& sub = client.subscriptions[slot];
  sub.id = sub_id;
  sub.channel = channel_id;
  ++sub.generation;
  // The subscription is put straight into the queue below; without the flag, a change before it is
  // sent would queue it a second time.
  sub.queued = true;
  // Any channel that has had a change has a higher number than 0, so its present value counts as
  // not yet sent.
  sub.sent_seq = 0;
  subscribers.push_back({&client, slot});
  // The latest value goes out at once, by the same deadline as a change.
  enqueue(client, {c.changed_at.value_or(last_now_) + c.period, {slot, sub.generation}});
}

void ProtocolState::unsubscribe_one(Client& client, std::uint64_t id) {
  // An unknown or oversized id is ignored without a status.
  if (id > UINT32_MAX) return;
  const auto found = client.slot_by_id.find(static_cast<std::uint32_t>(id));
  if (found != client.slot_by_id.end()) drop_subscription(client, found->second);
}

// Reads a subscribe or an unsubscribe in two passes over the text, neither of which makes
// anything but the subscriptions named: the first checks the whole message and finds its "op",
// the second takes each entry of its list. Returns false when the text is not one, to be read as
// any other message.
bool ProtocolState::receive_subscription(Client& client, std::string_view text) {
  enum class Op { unknown, subscribe, unsubscribe } op = Op::unknown;
  {
    // This pass changes nothing, so a message that turns out malformed at its very end has had no
    // effect.
    JsonReader check(text);
    if (!check.take('{')) return false;
    if (!check.take('}')) {
      do {
        std::string_view name, value;
        if (!check.string(name) || !check.take(':')) return false;
        if (name == "op") {
          if (!check.string(value)) return false;
          // If "op" occurs more than once, the last one counts.
          op = value == "subscribe"     ? Op::subscribe
               : value == "unsubscribe" ? Op::unsubscribe
                                        : Op::unknown;
        } else if (!check.skip_value(kMaxNesting - 1)) {
          return false;
        }
      } while (check.take(','));
      if (!check.take('}')) return false;
    }
    if (!check.at_end() || op == Op::unknown) return false;
  }
  // The list may stand before "op" in the text, so which list to read is known only after a full
  // pass.
  const std::string_view list_name = op == Op::subscribe ? "subscriptions" : "subscriptionIds";
  // Results of take() and string() are mostly ignored from here on, because the first pass has
  // proved the syntax.
  JsonReader read(text);
  read.take('{');
  if (read.take('}')) return true;
  do {
    std::string_view name;
    read.string(name);
    read.take(':');
    if (name != list_name) {
      read.skip_value(kMaxNesting - 1);
      // In a do-while loop, continue goes to the condition, so the comma before the next member is
      // still consumed. The same holds for each continue below.
      continue;
    }
    if (!read.take('[')) {
      read.skip_value(kMaxNesting - 1);
      add_status(client, 2,
                 op == Op::subscribe ? "subscribe: no subscriptions array"
                                     : "unsubscribe: no subscriptionIds array");
      continue;
    }
    if (read.take(']')) continue;
    do {
      std::optional<std::uint64_t> id, channel;
      if (op == Op::unsubscribe) {
        std::optional<std::uint64_t> number;
        if (read.peek_number()) {
          read.number(number);
          // A negative, fractional or overflowing number leaves `number` empty and is passed over,
          // as is an entry that is no number.
          if (number) unsubscribe_one(client, *number);
        } else {
          read.skip_value(kMaxNesting - 2);
        }
        continue;
      }
      bool shaped = read.take('{');
      if (shaped && !read.take('}')) {
        do {
          std::string_view member;
          read.string(member);
          read.take(':');
          std::optional<std::uint64_t>* target =
              member == "id" ? &id : member == "channelId" ? &channel : nullptr;
          // An id that is not a plain unsigned number spoils the entry, even if a good one follows
          // under the same name. Members with other names are skipped.
          if (target && read.peek_number()) {
            read.number(*target);
            if (!*target) shaped = false;
          } else {
            // The object, the list and the entry have used three levels. Counting them as the
            // first pass did means this skip cannot stop short inside a value that pass accepted.
            read.skip_value(kMaxNesting - 3);
            if (target) shaped = false;
          }
        } while (read.take(','));
        read.take('}');
      } else if (!shaped) {
        read.skip_value(kMaxNesting - 2);
      }
      // Each entry stands alone: a bad one, such as {}, gets a status and the rest of the list
      // still takes effect.
      if (shaped && id && channel) {
        subscribe_one(client, *id, *channel);
      } else if (status_room(client)) {
        add_status(client, 2, "subscribe: each subscription needs an id and a channelId");
      }
    } while (read.take(','));
    read.take(']');
  } while (read.take(','));
  return true;
}

void ProtocolState::receive_text(ClientId id, std::string_view text) {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  Client& client = found->second;
  // Tried first because a subscription message may be longer than kMaxClientMessage.
  if (receive_subscription(client, text)) return;
  // Any other message is small (the server refuses a longer one): read whole.
  if (text.size() > kMaxClientMessage) {
    return add_status(client, 2, "Message refused: not a subscribe or unsubscribe");
  }
  const std::string whole(text);
  // Must come before the parse, which would build the whole nested value.
  if (nesting_depth(whole) > kMaxNesting) {
    return add_status(client, 2, "Message refused: nested too deeply");
  }
  // With exceptions turned off, a syntax error gives a discarded value, which is not an object and
  // so fails the next test. There, contains() has to come before the lookup: on a const object,
  // operator[] requires the key to exist.
  const json message = json::parse(whole, nullptr, false);
  if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
    return add_status(client, 2, "Message refused: not a JSON object with an \"op\"");
  }
  const std::string op = message["op"].get<std::string>();
  if (op == "subscribe" || op == "unsubscribe") {
    // Only a malformed one comes here (a well-formed one was read above).
    return add_status(client, 2, "Message refused: not a JSON object with an \"op\"");
  }
  add_status(client, 2, "Operation \"" + op + "\" is not supported: this live view is read-only");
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
  // True means only that there is something to look at: what is queued may prove out of date, and
  // next_message then returns nothing. Dirty subscriptions do not count until tick() queues them.
  return !client.info_sent || !client.statuses.empty() || !client.to_withdraw.empty() ||
         !client.to_advertise.empty() || !client.queue.empty();
}

bool ProtocolState::withdraw_message(Client& client, Sink& sink) {
  json removed = json::array();
  std::size_t used = 0;
  auto& list = client.to_withdraw;
  for (; used < list.size() && removed.size() < kMaxWithdrawIds; ++used) {
    // Ids the client no longer has as advertised are consumed but not sent. If none remain the
    // result is false, with the list already shorter, so the loop in emit() moves on.
    if (client.advertised.erase(list[used])) removed.push_back(list[used]);
  }
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(used));
  if (removed.empty()) return false;
  emit_text(sink, dump({{"op", "unadvertise"}, {"channelIds", removed}}));
  return true;
}

bool ProtocolState::advertise_message(Client& client, Sink& sink) {
  std::string message = R"({"op":"advertise","channels":[)";
  const std::size_t empty = message.size();
  // The size is checked before a channel is added, so a message may pass the limit by one channel,
  // and a channel with a long definition still gets through.
  while (!client.to_advertise.empty() && message.size() < kMaxAdvertiseBytes) {
    const std::uint32_t id = client.to_advertise.front();
    client.to_advertise.pop_front();
    const Channel* found = this->channel(id);
    // Skips channels erased since they were queued and those already advertised. The insert also
    // records the id, which is what later makes a withdrawal necessary.
    if (found == nullptr || !client.advertised.insert(id)) continue;
    const Channel& channel = *found;
    if (message.size() > empty) message += ',';
    message += R"({"encoding":"cdr","id":)";
    message += decimal(id);
    message += R"(,"schema":)";
    append_json_string(message, channel.type->definition);
    message += R"(,"schemaEncoding":"ros2msg","schemaName":)";
    append_json_string(message, channel.type->name);
    message += R"(,"topic":)";
    append_json_string(message, channel.topic);
    message += '}';
  }
  if (message.size() == empty) return false;
  message += "]}";
  emit_text(sink, message);
  return true;
}

// Writes at most one message and returns whether it did. The order matters: withdrawals go before
// advertisements so that a key's old channel is gone before its new one appears, and data comes
// last so that it cannot hold up the rest.
bool ProtocolState::emit(Client& client, Sink& sink) {
  if (!client.info_sent) {
    client.info_sent = true;
    emit_text(sink, dump({{"op", "serverInfo"},
                          {"name", "blocksupport live view"},
                          {"capabilities", json::array()},
                          {"metadata", json::object()}}));
    return true;
  }
  if (!client.statuses.empty()) {
    emit_text(sink, client.statuses.front());
    client.statuses.pop_front();
    return true;
  }
  while (!client.to_withdraw.empty()) {
    if (withdraw_message(client, sink)) return true;
  }
  while (!client.to_advertise.empty()) {
    if (advertise_message(client, sink)) return true;
  }
  while (!client.queue.empty()) {
    // With std::greater the heap has its earliest deadline on top, and pop_heap moves that entry
    // to the back, where it can be removed.
    std::pop_heap(client.queue.begin(), client.queue.end(), std::greater<Due>());
    const SubscriptionRef ref = client.queue.back().subscription;
    client.queue.pop_back();
    Subscription* sub = subscription(client, ref);
    if (sub == nullptr) continue;
    // Cleared even when nothing is sent below, or later changes would find the subscription marked
    // as queued and it would get no more data.
    sub->queued = false;
    Channel* found = channel(sub->channel);
    // Nothing newer than what was last sent. After changes numbered 5, 6 and 7, one send carries
    // 7, and a leftover entry then ends here.
    if (found == nullptr || found->seq <= sub->sent_seq) continue;
    sub->sent_seq = found->seq;
    emit_data(sink, sub->id, *found);
    return true;
  }
  return false;
}

std::optional<Outgoing> ProtocolState::next_message(ClientId id) {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return std::nullopt;
  // The message starts after headroom_ bytes, which are left for the caller to fill; the sink
  // writes no frame header here.
  Outgoing message{std::vector<unsigned char>(headroom_), false};
  {
    Sink sink(message.bytes, false, 0);
    if (!emit(found->second, sink)) return std::nullopt;
    message.binary = sink.binary;
  }
  return message;
}

std::size_t ProtocolState::append_frames(ClientId id, std::vector<unsigned char>& out,
                                         std::size_t budget) {
  const auto found = clients_.find(id);
  if (found == clients_.end()) return 0;
  // Room for the budget and a data frame beyond it: most writes are sized once.
  Sink sink(out, true, std::max(budget, out.size()) - out.size() + 64);
  // The budget is checked before each message and messages are not split, so the last frame may
  // run past it. Returns the number of frames added, 0 for an unknown client.
  std::size_t count = 0;
  while (sink.used < budget && emit(found->second, sink)) ++count;
  return count;
}

}  // namespace blocksupport::liveview
