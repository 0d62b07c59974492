// The live view's protocol state and latest-value buffer, without a socket: what each client is
// sent, in which order, and what it holds; time is given to the state, never waited for.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "latest_values.h"
#include "protocol_state.h"

namespace {

using LiveView::ProtocolState;
using nlohmann::json;
namespace Enc = BlockSupport::Encoding;
using Clock = ProtocolState::Clock;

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

// One protocol state with one client, and the publishers' buffer that feeds it.
class LiveViewProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    protocol.add_client(kClient);
    protocol.set_blocks({}, 5);
  }

  void publish(const std::string& key, const DebugValue& value, std::uint64_t timestamp_ms = 1) {
    values.publish(key, value, timestamp_ms);
  }
  void sync() { protocol.apply(values.take_changes()); }

  // Every message the client is owed at `now`, text ones parsed.
  std::vector<std::variant<json, Data>> drain(Clock::time_point now) {
    std::vector<std::variant<json, Data>> messages;
    while (auto message = protocol.next_message(kClient, now)) {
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
    EXPECT_FALSE(protocol.pending(kClient, now));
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
  LiveView::LatestValues values{LiveView::kBlocksChannel + 1};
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
  const json expected = {{{"id", LiveView::kBlocksChannel},
                          {"topic", Enc::kBlocksTopic},
                          {"encoding", "cdr"},
                          {"schemaName", Enc::blocks_type().name},
                          {"schema", Enc::blocks_type().definition},
                          {"schemaEncoding", "ros2msg"}},
                         {{"id", LiveView::kBlocksChannel + 1},
                          {"topic", "/fps_2emean"},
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
  subscribe(10, LiveView::kBlocksChannel + 1);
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

TEST_F(LiveViewProtocol, AKeyThatChangesAlternativeMovesToANewChannel) {
  publish("k", 1);
  sync();
  texts(t0);
  subscribe(1, LiveView::kBlocksChannel + 1);
  data(t0);
  publish("k", std::string("text"));
  sync();
  const std::vector<json> messages = texts(t0 + kFlush);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            (json{{"op", "unadvertise"}, {"channelIds", {LiveView::kBlocksChannel + 1}}}));
  EXPECT_EQ(messages[1]["channels"][0]["topic"], "/k");
  EXPECT_EQ(messages[1]["channels"][0]["schemaName"], "blocksupport_msgs/msg/String");
  const std::uint32_t fresh = messages[1]["channels"][0]["id"];
  EXPECT_NE(fresh, LiveView::kBlocksChannel + 1);
  // The old subscription went with its channel; the id may subscribe the new one.
  subscribe(1, fresh);
  const std::vector<Data> sent = data(t0 + kFlush);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, cdr(std::string("text")));
}

TEST_F(LiveViewProtocol, CollectedErasuresAreWithdrawnAndAKeyErasedThenSetComesBack) {
  publish("kept", 1);
  publish("erased", 2);
  publish("republished", 3);
  sync();
  texts(t0);
  // One collection: "erased" erased; "republished" erased and published again (in both lists);
  // a key never seen erased.
  DebugDataChanges collected;
  collected.erased = {"erased", "republished", "never seen"};
  collected.changed.push_back({"republished", std::make_shared<const DebugValue>(4), 2});
  const std::vector<std::uint32_t> withdrawn = values.take_collected(collected);
  ASSERT_EQ(withdrawn.size(), 2u);
  protocol.withdraw(withdrawn);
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

TEST_F(LiveViewProtocol, ClientMessagesAreAnsweredWithStatusesAndChangeNothing) {
  publish("k", 1);
  sync();
  texts(t0);
  struct Row {
    std::string message;
    int level;
  };
  const std::string channel = std::to_string(LiveView::kBlocksChannel + 1);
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
  subscribe(1, LiveView::kBlocksChannel + 1);
  subscribe(2, LiveView::kBlocksChannel + 1);
  const auto messages = drain(t0);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(std::get<json>(messages[0])["message"],
            "subscribe: channel " + channel + " is subscribed already");
  EXPECT_EQ(std::get<Data>(messages[1]).subscription, 1u);
  // A client that never reads holds at most 16 statuses.
  for (int i = 0; i < 100; ++i) protocol.receive_text(kClient, "not json");
  EXPECT_EQ(texts(t0).size(), 16u);
}

TEST_F(LiveViewProtocol, RegisteredBlocksAreSentAsTheirEncoding) {
  texts(t0);
  subscribe(3, LiveView::kBlocksChannel);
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

TEST_F(LiveViewProtocol, ManyChannelsAreAdvertisedAndWithdrawnInBoundedBatchesEachOnce) {
  texts(t0);                    // serverInfo and the registered blocks' channel
  constexpr int kKeys = 20000;  // more ids than one unadvertise message holds
  for (int i = 0; i < kKeys; ++i) publish("many/key" + std::to_string(i), i);
  sync();
  std::set<std::uint64_t> advertised;
  std::size_t messages = 0;
  for (const json& message : texts(t0)) {
    ASSERT_EQ(message["op"], "advertise");
    // About the size limit: it is passed by at most the entry that crossed it.
    EXPECT_LT(message.dump().size(), LiveView::kMaxAdvertiseBytes + 1024);
    for (const json& channel : message["channels"]) {
      EXPECT_TRUE(advertised.insert(channel["id"].get<std::uint64_t>()).second);
    }
    ++messages;
  }
  EXPECT_EQ(advertised.size(), static_cast<std::size_t>(kKeys));
  EXPECT_GT(messages, 1u);
  EXPECT_LT(messages, 40u);
  // All erased in one collection.
  DebugDataChanges collected;
  for (int i = 0; i < kKeys; ++i) collected.erased.push_back("many/key" + std::to_string(i));
  protocol.withdraw(values.take_collected(collected));
  std::set<std::uint64_t> withdrawn;
  messages = 0;
  for (const json& message : texts(t0)) {
    ASSERT_EQ(message["op"], "unadvertise");
    EXPECT_LE(message["channelIds"].size(), LiveView::kMaxWithdrawIds);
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
  subscribe(1, LiveView::kBlocksChannel + 1);
  data(t0);
  // The other client has had nothing yet and is owed everything from the start.
  std::size_t owed = 0;
  while (protocol.next_message(kOther, t0)) ++owed;
  EXPECT_EQ(owed, 2u);  // serverInfo, advertise; it subscribed to nothing
  protocol.remove_client(kOther);
  EXPECT_FALSE(protocol.pending(kOther, t0));
  EXPECT_EQ(protocol.client_count(), 1u);
}

TEST(LiveViewLatestValues, EachKeyIsTakenOnceWithItsLatestSample) {
  LiveView::LatestValues values(2);
  values.publish("a", 1, 10);
  values.publish("b", 2.0f, 11);
  values.publish("a", 3, 12);
  std::vector<LiveView::Change> changes = values.take_changes();
  ASSERT_EQ(changes.size(), 2u);
  std::sort(changes.begin(), changes.end(),
            [](const auto& x, const auto& y) { return x.key < y.key; });
  EXPECT_EQ(changes[0].key, "a");
  EXPECT_EQ(std::get<int>(changes[0].sample->value), 3);
  EXPECT_EQ(changes[0].sample->timestamp_ms, 12u);
  EXPECT_EQ(changes[1].key, "b");
  EXPECT_NE(changes[0].channel, changes[1].channel);
  EXPECT_TRUE(values.take_changes().empty());
  // The same alternative keeps its channel, another one gets a new channel.
  values.publish("a", 4, 13);
  values.publish("b", std::string("x"), 14);
  changes = values.take_changes();
  std::sort(changes.begin(), changes.end(),
            [](const auto& x, const auto& y) { return x.key < y.key; });
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].channel, 2u);
  EXPECT_EQ(changes[1].channel, 4u);
}

}  // namespace
