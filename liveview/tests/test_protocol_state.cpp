// The live view's protocol state without a socket: what each client is sent, in which order, and
// what it holds; time is given to the state, never waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "protocol_state.h"

namespace {

using blocksupport::liveview::ProtocolState;
using nlohmann::json;
namespace Enc = blocksupport::encoding;
using Clock = ProtocolState::Clock;

using namespace std::chrono_literals;
constexpr auto kFlush = std::chrono::milliseconds(100);
constexpr ProtocolState::ClientId kClient = 1;

std::string cdr(const DebugValue& value) {
  std::vector<std::uint8_t> bytes;
  Enc::encode(value, bytes);
  return std::string(bytes.begin(), bytes.end());
}

struct Data {
  std::uint32_t subscription;
  std::uint64_t time_ns;
  std::string payload;
};

// One protocol state with one client, fed collections as the service thread collects them.
class LiveViewProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    protocol.add_client(kClient);
    protocol.set_blocks({}, 5);
  }

  // Collected as the store hands a changed key over: the latest value of a key since the last
  // collection.
  void publish(const std::string& key, const DebugValue& value, std::uint64_t timestamp_ms = 1) {
    for (DebugDataChange& change : collected.changed) {
      if (change.key == key) {
        change = {key, std::make_shared<const DebugValue>(value), timestamp_ms};
        return;
      }
    }
    collected.changed.push_back({key, std::make_shared<const DebugValue>(value), timestamp_ms});
  }
  void sync(std::optional<Clock::time_point> now = std::nullopt) {
    protocol.apply(collected, now.value_or(t0));
    collected = {};
  }

  // Every message the client is owed at a tick at `now`, text ones parsed.
  std::vector<std::variant<json, Data>> drain(Clock::time_point now) {
    protocol.tick(now);
    std::vector<std::variant<json, Data>> messages;
    while (auto message = protocol.next_message(kClient)) {
      const std::string bytes(message->bytes.begin(), message->bytes.end());
      if (!message->binary) {
        messages.emplace_back(json::parse(bytes));
        continue;
      }
      EXPECT_EQ(bytes[0], 1);
      Data data{};
      std::memcpy(&data.subscription, bytes.data() + 1, 4);
      std::memcpy(&data.time_ns, bytes.data() + 5, 8);
      data.payload = bytes.substr(13);
      messages.emplace_back(data);
    }
    EXPECT_FALSE(protocol.pending(kClient));
    return messages;
  }
  std::vector<json> texts(Clock::time_point now) {
    std::vector<json> result;
    for (auto& message : drain(now)) {
      EXPECT_TRUE(std::holds_alternative<json>(message));
      if (auto* text = std::get_if<json>(&message)) result.push_back(*text);
    }
    return result;
  }
  std::vector<Data> data(Clock::time_point now) {
    std::vector<Data> result;
    for (auto& message : drain(now)) {
      EXPECT_TRUE(std::holds_alternative<Data>(message));
      if (auto* item = std::get_if<Data>(&message)) result.push_back(*item);
    }
    return result;
  }
  void subscribe(std::uint32_t id, std::uint32_t channel) {
    protocol.receive_text(kClient, json{{"op", "subscribe"},
                                        {"subscriptions", {{{"id", id}, {"channelId", channel}}}}}
                                       .dump());
  }

  Clock::time_point t0 = Clock::now();
  DebugDataChanges collected;
  ProtocolState protocol{kFlush, 0};
};

TEST_F(LiveViewProtocol, ChannelsAreAdvertisedAsCdrWithRos2Definitions) {
  publish("fps.mean", 1.5f);
  sync();
  const std::vector<json> messages = texts(t0);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["op"], "serverInfo");
  EXPECT_EQ(messages[0]["capabilities"], json::array());
  EXPECT_EQ(messages[1]["op"], "advertise");
  const json expected = {{{"id", blocksupport::liveview::kBlocksChannel},
                          {"topic", Enc::kBlocksTopic},
                          {"encoding", "cdr"},
                          {"schemaName", Enc::blocks_type().name},
                          {"schema", Enc::blocks_type().definition},
                          {"schemaEncoding", "ros2msg"}},
                         {{"id", blocksupport::liveview::kBlocksChannel + 1},
                          {"topic", "/fps/mean"},
                          {"encoding", "cdr"},
                          {"schemaName", "blocksupport_msgs/msg/Float"},
                          {"schema", "float32 data\n"},
                          {"schemaEncoding", "ros2msg"}}};
  EXPECT_EQ(messages[1]["channels"], expected);
}

TEST_F(LiveViewProtocol, ASubscriptionGetsTheLatestValueAtOnceThenAtMostOnePerFlush) {
  publish("counter", 1, 7);
  sync();
  texts(t0);
  subscribe(10, blocksupport::liveview::kBlocksChannel + 1);
  std::vector<Data> sent = data(t0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].subscription, 10u);
  EXPECT_EQ(sent[0].time_ns, 7000000u);
  EXPECT_EQ(sent[0].payload, cdr(1));
  publish("counter", 2, 8);
  sync();
  sent = data(t0 + kFlush);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, cdr(2));
  // Three publications within one flush interval: the client gets the last one, once the
  // interval since the last flush has passed.
  for (int i = 3; i <= 5; ++i) publish("counter", i, 9);
  sync();
  EXPECT_TRUE(data(t0 + kFlush + kFlush / 2).empty());
  sent = data(t0 + 2 * kFlush);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, cdr(5));
  EXPECT_EQ(sent[0].time_ns, 9000000u);
  EXPECT_TRUE(data(t0 + 4 * kFlush).empty());  // nothing new
}

// A key that changes its type moves to a new channel of the new type, the old one withdrawn
// first: one channel per topic at any moment. One that changes again within a second keeps its
// channel until the second has passed, its other type's latest value held back meanwhile.
TEST_F(LiveViewProtocol, AKeyThatChangesTypeMovesToANewChannelAtMostOnceASecond) {
  publish("k", 1);
  sync();
  const std::vector<json> first = texts(t0);
  ASSERT_EQ(first.back()["op"], "advertise");
  const std::uint32_t as_int = first.back()["channels"].back()["id"];
  subscribe(1, as_int);
  data(t0);
  // The current channel of "/k", followed through the messages.
  std::optional<std::uint32_t> current = as_int;
  std::string current_schema = "blocksupport_msgs/msg/Int";
  int readvertised = 0;
  std::uint32_t next_subscription = 2;
  // Applies what a drain owed: withdrawals, advertisements, values; subscribes to a new channel.
  const auto follow = [&](Clock::time_point now) -> std::vector<Data> {
    std::vector<Data> values;
    for (auto& message : drain(now)) {
      if (auto* value = std::get_if<Data>(&message)) {
        values.push_back(*value);
        continue;
      }
      const json& text = std::get<json>(message);
      if (text["op"] == "unadvertise") {
        EXPECT_EQ(text["channelIds"], json::array({current.value_or(0)}));
        current.reset();
      } else if (text["op"] == "advertise") {
        EXPECT_FALSE(current) << "a second channel on the topic";
        EXPECT_EQ(text["channels"].size(), 1u);
        EXPECT_EQ(text["channels"][0]["topic"], "/k");
        current = text["channels"][0]["id"].get<std::uint32_t>();
        current_schema = text["channels"][0]["schemaName"];
        ++readvertised;
        subscribe(next_subscription++, *current);
      }
    }
    return values;
  };
  // The first change of type moves at once, and its value arrives on the new channel.
  publish("k", std::string("text"));
  sync(t0 + kFlush);
  std::vector<Data> sent = follow(t0 + kFlush);
  EXPECT_EQ(readvertised, 1);
  EXPECT_EQ(current_schema, "blocksupport_msgs/msg/String");
  sent = follow(t0 + kFlush);  // the new subscription's latest value
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].subscription, 2u);
  EXPECT_EQ(sent[0].payload, cdr(std::string("text")));
  // Flipping every flush for 2.5 s (kFlush is 100 ms): moved at most once a second; every value
  // sent is of its channel's type and the latest of that type.
  int last_int = 0;
  std::string last_text = "text";
  int flush = 2;
  for (; flush < 27; ++flush) {
    SCOPED_TRACE(flush);
    const auto now = t0 + flush * kFlush;
    if (flush % 2 == 0) {
      publish("k", last_int = flush);
    } else {
      publish("k", last_text = "t" + std::to_string(flush));
    }
    sync(now);
    for (const Data& value : follow(now)) {
      EXPECT_EQ(value.subscription, next_subscription - 1);
      EXPECT_EQ(value.payload, current_schema == "blocksupport_msgs/msg/Int" ? cdr(last_int)
                                                                              : cdr(last_text));
    }
  }
  // 2.5 s after the first move: two more at most (at 1 s and 2 s after it).
  EXPECT_GE(readvertised, 2);
  EXPECT_LE(readvertised, 3);
  EXPECT_EQ(protocol.channel_count(), 2u);  // the blocks', and the one of "k"
  // The held-back type's latest value comes on its own once the second has passed.
  const std::string shown = current_schema;
  publish("k", shown == "blocksupport_msgs/msg/Int" ? DebugValue(std::string("last"))
                                                     : DebugValue(-1));
  sync(t0 + flush * kFlush);
  follow(t0 + flush * kFlush);
  for (int more = 1; more <= 40 && current_schema == shown; ++more) {
    follow(t0 + (flush + more) * kFlush);
  }
  EXPECT_NE(current_schema, shown);
  sent = follow(t0 + (flush + 41) * kFlush);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload,
            cdr(shown == "blocksupport_msgs/msg/Int" ? DebugValue(std::string("last"))
                                                     : DebugValue(-1)));
  // Erasing the key withdraws its channel.
  collected.erased = {"k"};
  sync();
  const std::vector<json> withdrawn = texts(t0 + (flush + 42) * kFlush);
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0], (json{{"op", "unadvertise"}, {"channelIds", {*current}}}));
}

TEST_F(LiveViewProtocol, CollectedErasuresAreWithdrawnAndAKeyErasedThenSetComesBack) {
  publish("kept", 1);
  publish("erased", 2);
  publish("republished", 3);
  sync();
  texts(t0);
  // One collection: "erased" erased; "republished" erased and published again (in both lists);
  // a key never seen erased.
  const std::vector<std::uint32_t> withdrawn = {blocksupport::liveview::kBlocksChannel + 2,
                                                blocksupport::liveview::kBlocksChannel + 3};
  collected.erased = {"erased", "republished", "never seen"};
  collected.changed.push_back({"republished", std::make_shared<const DebugValue>(4), 2});
  sync();
  const std::vector<json> messages = texts(t0);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (json{{"op", "unadvertise"}, {"channelIds", withdrawn}}));
  ASSERT_EQ(messages[1]["op"], "advertise");
  ASSERT_EQ(messages[1]["channels"].size(), 1u);
  EXPECT_EQ(messages[1]["channels"][0]["topic"], "/republished");
  for (std::uint32_t id : withdrawn) EXPECT_NE(messages[1]["channels"][0]["id"], id);
  // An erased key published again later comes back on a new channel.
  publish("erased", 5);
  sync();
  const std::vector<json> again = texts(t0);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["channels"][0]["topic"], "/erased");
}

// A change's key is first compared with the key that followed the previous change the last
// time: whatever the order of a collection, and across erasures, keys made in an erased key's
// place, keys erased and set again and changes of type, each value reaches its own key's channel,
// once, and a key erased and set again comes back on a new channel.
TEST_F(LiveViewProtocol, EachChangeReachesItsKeysChannelWhateverTheOrderOfCollection) {
  struct Round {
    const char* what;
    std::vector<std::string> erased;
    std::vector<std::string> changed;  // in the order of collection
    std::size_t split = 0;             // collected in two parts, this many changes first
    bool c_float = false;              // "c" is set as a float
    std::vector<std::string> renewed;  // keys on a new channel after it, others on the same
  };
  const std::vector<Round> rounds = {
      {"first", {}, {"a", "b", "c", "d"}, 0, false, {}},
      {"the same order", {}, {"a", "b", "c", "d"}, 0, false, {}},
      {"the same order over two collections", {}, {"a", "b", "c", "d"}, 2, false, {}},
      {"reversed", {}, {"d", "c", "b", "a"}, 0, false, {}},
      {"some keys only", {}, {"d", "b"}, 0, false, {}},
      {"b erased, e made in its place", {"b"}, {"a", "e", "c", "d"}, 0, false, {}},
      {"b back after a, where e was", {}, {"a", "b", "c", "d", "e"}, 0, false, {"b"}},
      {"c erased and set again", {"c"}, {"a", "b", "c", "d", "e"}, 0, false, {"c"}},
      {"c changes type", {}, {"a", "b", "c", "d", "e"}, 0, true, {"c"}},
      {"the same order again", {}, {"a", "b", "c", "d", "e"}, 3, true, {}},
  };

  std::map<std::uint32_t, std::string> topic_of;  // the channels advertised now
  std::map<std::string, std::uint32_t> channel_of;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    const Round& round = rounds[r];
    SCOPED_TRACE(round.what);
    const Clock::time_point now = t0 + static_cast<int>(r) * 2s;
    std::map<std::string, std::string> expected;  // payload by topic
    collected.erased = round.erased;
    for (std::size_t i = 0; i < round.changed.size(); ++i) {
      if (i == round.split && i > 0) sync(now);
      const std::string& key = round.changed[i];
      const int number = static_cast<int>(r * 10 + i);
      const DebugValue value = key == "c" && round.c_float ? DebugValue(static_cast<float>(number))
                                                           : DebugValue(number);
      publish(key, value, static_cast<std::uint64_t>(number));
      expected["/" + key] = cdr(value);
    }
    sync(now);
    std::map<std::string, int> received;  // by topic
    // Twice: the values of channels already subscribed, then those of the new ones.
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::uint32_t> added;
      for (auto& message : drain(now)) {
        if (const auto* text = std::get_if<json>(&message)) {
          if ((*text)["op"] == "unadvertise") {
            for (std::uint32_t id : (*text)["channelIds"]) topic_of.erase(id);
          } else if ((*text)["op"] == "advertise") {
            for (const auto& channel : (*text)["channels"]) {
              topic_of[channel["id"]] = channel["topic"];
              added.push_back(channel["id"]);
            }
          }
          continue;
        }
        const Data& item = std::get<Data>(message);
        const auto topic = topic_of.find(item.subscription);  // subscribed with the channel's id
        ASSERT_NE(topic, topic_of.end()) << "a value on a channel withdrawn";
        if (topic->second == Enc::kBlocksTopic) continue;
        ++received[topic->second];
        EXPECT_EQ(item.payload, expected[topic->second]) << topic->second;
      }
      for (std::uint32_t id : added) subscribe(id, id);
    }
    for (const auto& [topic, payload] : expected) EXPECT_EQ(received[topic], 1) << topic;
    EXPECT_EQ(received.size(), expected.size());
    for (const auto& [id, topic] : topic_of) {
      const auto before = channel_of.find(topic);
      if (before == channel_of.end()) continue;
      const bool renewed =
          std::count(round.renewed.begin(), round.renewed.end(), topic.substr(1)) != 0;
      EXPECT_EQ(id != before->second, renewed) << topic;
    }
    for (const auto& [id, topic] : topic_of) channel_of[topic] = id;
    EXPECT_EQ(protocol.channel_count(), topic_of.size());
  }
}

TEST_F(LiveViewProtocol, ClientMessagesAreAnsweredWithStatusesAndChangeNothing) {
  publish("k", 1);
  sync();
  texts(t0);
  struct Row {
    std::string message;
    int level;
  };
  const std::string channel = std::to_string(blocksupport::liveview::kBlocksChannel + 1);
  const Row rows[] = {
      {"not json", 2},
      {"[1]", 2},
      {R"({"op":42})", 2},
      {std::string(20, '[') + std::string(20, ']'), 2},
      {R"({"op":"setParameters","parameters":[]})", 2},
      {R"({"op":"subscribe","subscriptions":"all"})", 2},
      {R"({"op":"subscribe","subscriptions":[{"id":1}]})", 2},
      {R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":999}]})", 1},
      {R"({"op":"subscribe","subscriptions":[{"id":4294967296,"channelId":1}]})", 1},
      {R"({"op":"unsubscribe","subscriptionIds":5})", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    protocol.receive_text(kClient, row.message);
    const std::vector<json> messages = texts(t0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["op"], "status");
    EXPECT_EQ(messages[0]["level"], row.level);
  }
  protocol.receive_binary(kClient);
  EXPECT_EQ(texts(t0).at(0)["op"], "status");
  // One subscription per channel: a second one to the same channel is refused.
  subscribe(1, blocksupport::liveview::kBlocksChannel + 1);
  subscribe(2, blocksupport::liveview::kBlocksChannel + 1);
  const auto messages = drain(t0);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(std::get<json>(messages[0])["message"],
            "subscribe: channel " + channel + " is subscribed already");
  EXPECT_EQ(std::get<Data>(messages[1]).subscription, 1u);
  // A client that never reads holds at most 16 statuses.
  for (int i = 0; i < 100; ++i) protocol.receive_text(kClient, "not json");
  EXPECT_EQ(texts(t0).size(), 16u);
}

// A subscribe is read in one pass that makes nothing, so it must read every well-formed spelling
// the viewers might use and refuse whatever is not JSON, as a JSON library would.
TEST_F(LiveViewProtocol, SubscriptionsAreReadInAnyWellFormedSpellingAndMalformedOnesRefused) {
  publish("k", 1);
  sync();
  texts(t0);
  const std::string c = std::to_string(blocksupport::liveview::kBlocksChannel + 1);
  struct Row {
    std::string message;
    bool subscribed;  // subscription 7 made
    std::size_t statuses;
  };
  const Row rows[] = {
      {R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":)" + c + "}]}", true, 0},
      {" {\n \"subscriptions\" : [ { \"channelId\" : " + c + " ,\t\"id\" : 7 } ] , \"op\" : "
       "\"subscribe\" } ",
       true, 0},
      {R"({"op":"subscribe","x":{"a":[1,-2.5e3,{"b":null,"c":true}]},"subscriptions":[{"id":7,)"
       R"("note":"\"\\\u00e9","channelId":)" + c + "}]}",
       true, 0},
      {R"({"op":"subscribe","subscriptions":[]})", false, 0},
      {R"({"op":"subscribe"})", false, 0},
      {R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":)" + c + "}]", false, 1},
      {R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":)" + c + "}]} x", false, 1},
      {R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":)" + c + "},]}", false, 1},
      {R"({"op":"subscribe","subscriptions":[{"id":07,"channelId":)" + c + "}]}", false, 1},
      {R"({"op":"subscribe","subscriptions":[{"id":"7\q","channelId":)" + c + "}]}", false, 1},
      {R"({"op":"subscribe","subscriptions":[{"id":7.0,"channelId":)" + c + "}]}", false, 1},
      {R"({"op":"subscribe","subscriptions":[{"id":-7,"channelId":)" + c + "}]}", false, 1},
      {R"({"op":"subscribe","subscriptions":[{"id":7e0,"channelId":)" + c + "}]}", false, 1},
      {R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":)" + c + R"(}],"deep":)" +
           std::string(20, '[') + std::string(20, ']') + "}",
       false, 1},
      {R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":)" + c + "},{},[],3,{\"id\":8}]}",
       true, 4},
      {R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":18446744073709551616}]})", false,
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    protocol.receive_text(kClient, row.message);
    std::size_t statuses = 0;
    bool subscribed = false;
    for (const auto& message : drain(t0)) {
      if (const auto* text = std::get_if<json>(&message)) {
        EXPECT_EQ((*text)["op"], "status");
        ++statuses;
      } else {
        subscribed = subscribed || std::get<Data>(message).subscription == 7;
      }
    }
    EXPECT_EQ(subscribed, row.subscribed);
    EXPECT_EQ(statuses, row.statuses);
    // An unsubscribe with entries of every kind takes the one it names.
    protocol.receive_text(kClient, R"({"op":"unsubscribe","subscriptionIds":["7",{},7.5,[7],7]})");
    EXPECT_TRUE(drain(t0).empty());
  }
  // After all that, subscription 7 is free again.
  subscribe(7, blocksupport::liveview::kBlocksChannel + 1);
  EXPECT_EQ(data(t0).size(), 1u);
}

TEST_F(LiveViewProtocol, RegisteredBlocksAreSentAsTheirEncoding) {
  texts(t0);
  subscribe(3, blocksupport::liveview::kBlocksChannel);
  std::vector<Data> sent = data(t0);
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::uint8_t> bytes;
  Enc::encode_blocks({}, bytes);
  EXPECT_EQ(sent[0].payload, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(sent[0].time_ns, 5u);
  Quenvar::Block block("b");
  Quenvar::BlockConfiguration config;
  config.set("n", 1);
  const std::vector<Enc::BlockSnapshot> blocks = {Enc::snapshot_block(block, config, config)};
  protocol.set_blocks(blocks, 6);
  sent = data(t0 + kFlush);
  ASSERT_EQ(sent.size(), 1u);
  Enc::encode_blocks(blocks, bytes);
  EXPECT_EQ(sent[0].payload, std::string(bytes.begin(), bytes.end()));
}

// All channels in one advertise message (a viewer may rebuild its list for each), withdrawn ones
// in messages of a bounded number of ids.
TEST_F(LiveViewProtocol, ManyChannelsAreAdvertisedInOneMessageAndWithdrawnInBoundedBatches) {
  texts(t0);                    // serverInfo and the registered blocks' channel
  constexpr int kKeys = 20000;  // more ids than one unadvertise message holds
  for (int i = 0; i < kKeys; ++i) publish("many/key" + std::to_string(i), i);
  sync();
  std::set<std::uint64_t> advertised;
  std::size_t messages = 0;
  for (const json& message : texts(t0)) {
    ASSERT_EQ(message["op"], "advertise");
    for (const json& channel : message["channels"]) {
      EXPECT_TRUE(advertised.insert(channel["id"].get<std::uint64_t>()).second);
    }
    ++messages;
  }
  EXPECT_EQ(advertised.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(messages, 1u);
  // All erased in one collection.
  for (int i = 0; i < kKeys; ++i) collected.erased.push_back("many/key" + std::to_string(i));
  sync();
  std::set<std::uint64_t> withdrawn;
  messages = 0;
  for (const json& message : texts(t0)) {
    ASSERT_EQ(message["op"], "unadvertise");
    EXPECT_LE(message["channelIds"].size(), blocksupport::liveview::kMaxWithdrawIds);
    for (const json& id : message["channelIds"]) {
      EXPECT_TRUE(withdrawn.insert(id.get<std::uint64_t>()).second);
    }
    ++messages;
  }
  EXPECT_EQ(withdrawn, advertised);
  EXPECT_EQ(messages, 2u);
}

TEST_F(LiveViewProtocol, ClientsAreIndependent) {
  constexpr ProtocolState::ClientId kOther = 2;
  protocol.add_client(kOther);
  publish("k", 1);
  sync();
  texts(t0);
  subscribe(1, blocksupport::liveview::kBlocksChannel + 1);
  data(t0);
  // The other client has had nothing yet and is owed everything from the start.
  std::size_t owed = 0;
  while (protocol.next_message(kOther)) ++owed;
  EXPECT_EQ(owed, 2u);  // serverInfo, advertise; it subscribed to nothing
  protocol.remove_client(kOther);
  EXPECT_FALSE(protocol.pending(kOther));
  EXPECT_EQ(protocol.client_count(), 1u);
}

// A subscription dropped while its key is owed a value (changed before the flush point, or
// queued after it) leaves no value behind: the subscription made next, which takes its place in
// the client's table, gets its own channel's values alone, each once.
TEST_F(LiveViewProtocol, ASubscriptionMadeInPlaceOfADroppedOneGetsOnlyItsOwnValues) {
  for (const char* key : {"a", "b", "c"}) publish(key, 1);
  sync();
  texts(t0);
  const std::uint32_t a = blocksupport::liveview::kBlocksChannel + 1, b = a + 1, c = a + 2;
  subscribe(10, a);
  ASSERT_EQ(data(t0).size(), 1u);
  const auto unsubscribe = [&](std::uint32_t id) {
    protocol.receive_text(kClient, json{{"op", "unsubscribe"}, {"subscriptionIds", {id}}}.dump());
  };
  struct Row {
    const char* name;
    bool past_flush_point;  // the dropped one's value queued already, or still to be
    std::uint32_t dropped, made, channel;
  };
  const Row rows[] = {{"owed after the flush point", true, 10, 11, b},
                      {"changed before the flush point", false, 11, 12, c}};
  auto now = t0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    now += kFlush;
    for (const char* key : {"a", "b", "c"}) publish(key, 2 + (row.past_flush_point ? 0 : 1));
    sync(now - kFlush / 2);
    if (row.past_flush_point) protocol.tick(now);
    unsubscribe(row.dropped);
    subscribe(row.made, row.channel);
    const std::vector<Data> sent = data(now);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].subscription, row.made);
    EXPECT_EQ(sent[0].payload, cdr(row.past_flush_point ? 2 : 3));
  }
  // Only the last one is left: a change of every key reaches it alone.
  for (const char* key : {"a", "b", "c"}) publish(key, 4);
  sync(now + kFlush / 2);
  const std::vector<Data> sent = data(now + kFlush);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].subscription, 12u);
  EXPECT_EQ(sent[0].payload, cdr(4));
}

// The service thread as it runs: ticks at the times the state asks for, each late by up to 10 ms
// (a loaded machine), each collecting what was published since the last. A key set every 50 ms
// beside 1000, and beside 100000, others set every second gets every value through, at the
// default 30 flushes a second; a key set every 5 ms arrives exactly 30 times a second. The client
// takes at most 8000 messages a tick (240000 a second): a burst of 100000 keys takes it over 12
// ticks, and the 20 Hz key is not queued behind it.
class LiveViewSchedule : public LiveViewProtocol, public ::testing::WithParamInterface<int> {};

TEST_P(LiveViewSchedule, KeysSetSlowerThanTheRateArriveEveryTimeFasterOnesAtTheRate) {
  constexpr int kTakenPerTick = 8000;
  ProtocolState state(Clock::duration(std::chrono::seconds(1)) / 30, 0);
  state.add_client(kClient);
  std::mt19937 random(29);
  std::uniform_int_distribution<int> lateness_us(0, 10000);
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  constexpr auto kRun = std::chrono::seconds(10);
  const int kOthers = GetParam();
  std::set<int> slow_values;  // the values of the 20 Hz key that arrived
  int fast_arrivals = 0;
  std::map<std::uint32_t, std::string> subscribed;  // subscription id (= channel id) -> key
  int slow_set = 0;
  int fast_set = 0;
  int others_round = -1;
  auto next = t0;
  while (next - t0 < kRun) {
    const auto now = next + microseconds(lateness_us(random));
    // What the publishers set up to `now`.
    DebugDataChanges changes;
    while (t0 + milliseconds(50) * slow_set <= now) {
      changes.changed.push_back({"slow", std::make_shared<const DebugValue>(slow_set++), 1});
    }
    // Of the fast key, the store keeps the latest.
    bool fast_changed = false;
    while (t0 + milliseconds(5) * fast_set <= now) {
      ++fast_set;
      fast_changed = true;
    }
    if (fast_changed) {
      changes.changed.push_back({"fast", std::make_shared<const DebugValue>(fast_set), 1});
    }
    const int round = static_cast<int>((now - t0) / std::chrono::seconds(1));
    if (round != others_round) {
      others_round = round;
      for (int i = 0; i < kOthers; ++i) {
        changes.changed.push_back(
            {"other." + std::to_string(i), std::make_shared<const DebugValue>(round), 1});
      }
    }
    // Only the latest collected value of the slow key counts as a change of it per collection:
    // the store hands over one value per key.
    std::map<std::string, DebugDataChange> latest;
    for (DebugDataChange& change : changes.changed) latest[change.key] = std::move(change);
    changes.changed.clear();
    int slow_collected = -1;
    for (auto& [key, change] : latest) {
      if (key == "slow") slow_collected = std::get<int>(*change.value);
      changes.changed.push_back(std::move(change));
    }
    state.apply(changes, now);
    next = state.tick(now);
    ASSERT_GT(next, now);
    ASSERT_LE(next - now, Clock::duration(std::chrono::seconds(1)) / 30);
    for (int taken = 0; taken < kTakenPerTick; ++taken) {
      auto message = state.next_message(kClient);
      if (!message) break;
      const std::string bytes(message->bytes.begin(), message->bytes.end());
      if (!message->binary) {
        const json text = json::parse(bytes);
        if (text["op"] != "advertise") continue;
        json list = json::array();
        for (const json& channel : text["channels"]) {
          const std::uint32_t id = channel["id"];
          subscribed[id] = channel["topic"];
          list.push_back({{"id", id}, {"channelId", id}});
        }
        state.receive_text(kClient, json{{"op", "subscribe"}, {"subscriptions", list}}.dump());
        continue;
      }
      std::uint32_t subscription = 0;
      std::memcpy(&subscription, bytes.data() + 1, 4);
      const std::string& topic = subscribed.at(subscription);
      int value = 0;
      std::memcpy(&value, bytes.data() + 13 + 4, 4);
      if (topic == "/slow") slow_values.insert(value);
      if (topic == "/fast") ++fast_arrivals;
    }
    // Every value the slow key had when it was collected is taken.
    if (slow_collected >= 0) {
      ASSERT_TRUE(slow_values.count(slow_collected)) << slow_collected;
    }
  }
  EXPECT_EQ(static_cast<int>(slow_values.size()), slow_set);
  EXPECT_EQ(slow_set, 200);
  // 30 flushes a second, the first at the start, give 300 over 10 s (one more may fall on the
  // boundary).
  EXPECT_GE(fast_arrivals, 300);
  EXPECT_LE(fast_arrivals, 301);
}

INSTANTIATE_TEST_SUITE_P(Keys, LiveViewSchedule, ::testing::Values(1000, 100000));

// A client takes what it is owed earliest deadline first: a key set every 50 ms goes ahead of a
// burst of keys set once a second, though they changed before it; each key at most once per
// flush point, with its latest value.
TEST_F(LiveViewProtocol, AClientTakesTheKeyDueSoonestFirstEachKeyOncePerFlush) {
  constexpr int kBurst = 50;
  std::uint32_t next_id = 10;
  const auto subscribe_all = [&](const std::vector<json>& messages) {
    for (const json& message : messages) {
      if (message["op"] != "advertise") continue;
      for (const json& channel : message["channels"]) subscribe(next_id++, channel["id"]);
    }
  };
  // Two rounds a second apart make each key's period known: once a second for the burst, every
  // 50 ms for "fast".
  std::map<std::uint32_t, std::string> key_of;
  for (int round = 0; round < 2; ++round) {
    const auto now = t0 + round * std::chrono::seconds(1);
    for (int i = 0; i < kBurst; ++i) publish("burst" + std::to_string(i), round);
    publish("fast", round);
    sync(now - 50ms);
    publish("fast", round + 100);
    sync(now);
    if (round == 0) {
      subscribe_all(texts(now));
    }
    data(now);
  }
  // A burst, then the fast key: at the next flush point the fast key goes first.
  const auto now = t0 + 2s;
  for (int i = 0; i < kBurst; ++i) publish("burst" + std::to_string(i), 2);
  publish("fast", 6);
  sync(now - 50ms);
  publish("fast", 7);
  sync(now);
  const std::vector<Data> sent = data(now);
  ASSERT_EQ(sent.size(), kBurst + 1u);
  EXPECT_EQ(sent[0].payload, cdr(7));
  std::set<std::uint32_t> once;
  for (const Data& value : sent) EXPECT_TRUE(once.insert(value.subscription).second);
  // A key changed twice between two points is sent once, with its latest value.
  publish("fast", 8);
  sync(now + 10ms);
  publish("fast", 9);
  sync(now + 20ms);
  const std::vector<Data> later = data(now + kFlush);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].payload, cdr(9));
}

TEST(LiveViewMessageLimit, OnlySubscriptionsMayNameEveryChannel) {
  struct Row {
    const char* prefix;
    bool subscription;
  };
  const Row rows[] = {
      {R"({"op":"subscribe","subscriptions":[)", true},
      {R"({"op":"unsubscribe","subscriptionIds":[)", true},
      {" {\n  \"op\" :\t\"subscribe\", ", true},
      {R"({"op":"subscribed")", false},
      {R"({"subscriptions":[],"op":"subscribe"})", false},
      {R"({"op":"advertise","channels":[)", false},
      {R"({"op":"subscribeX")", false},
      {R"(["op","subscribe"])", false},
      {R"({"op":"sub)", false},  // cannot tell yet
      {"", false},
  };
  ProtocolState state(kFlush, 0);
  DebugDataChanges collected;
  for (int i = 0; i < 100; ++i) {
    collected.changed.push_back({std::to_string(i), std::make_shared<const DebugValue>(i), 1});
  }
  state.apply(collected, Clock::now());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    EXPECT_EQ(blocksupport::liveview::opens_subscription_message(row.prefix), row.subscription);
    EXPECT_EQ(state.message_limit(row.prefix),
              row.subscription ? blocksupport::liveview::kMaxClientMessage +
                                     100 * blocksupport::liveview::kSubscribeBytesPerChannel
                               : blocksupport::liveview::kMaxClientMessage);
  }
}

}  // namespace
