// The shared encoding: the CDR bytes of every alternative and of the registered blocks, byte for
// byte as ROS 2 lays them out, the message definitions, and the key-to-topic mapping. (The Node
// tests decode the same bytes with the readers the viewers use.)
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "debug_value_cdr.h"

namespace Enc = blocksupport::encoding;

namespace {

using Bytes = std::vector<std::uint8_t>;

// CDR_LE: ROS 2's encapsulation header.
const Bytes kHeader = {0x00, 0x01, 0x00, 0x00};

Bytes with_header(const Bytes& body) {
  Bytes bytes = kHeader;
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

struct ValueCase {
  const char* name;
  DebugValue value;
  Bytes body;
};

TEST(Encoding, EveryAlternativeIsLaidOutAsRos2Cdr) {
  const ValueCase cases[] = {
      {"string", std::string("hi"), {3, 0, 0, 0, 'h', 'i', 0}},
      {"empty string", std::string(), {1, 0, 0, 0, 0}},
      {"string cut at NUL", std::string("a\0b", 3), {2, 0, 0, 0, 'a', 0}},
      {"int", -2, {0xfe, 0xff, 0xff, 0xff}},
      {"float", 0.5f, {0, 0, 0, 0x3f}},
      {"float NaN", std::numeric_limits<float>::quiet_NaN(), {0, 0, 0xc0, 0x7f}},
      {"float -inf", -std::numeric_limits<float>::infinity(), {0, 0, 0x80, 0xff}},
      {"bool", true, {1}},
      {"int vector", std::vector<int>{1, -1}, {2, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
      {"nested int vector",
       std::vector<std::vector<int>>{{7}, {}},
       {2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}},
      {"float vector",
       std::vector<float>{std::numeric_limits<float>::infinity(), 1.0f},
       {2, 0, 0, 0, 0, 0, 0x80, 0x7f, 0, 0, 0x80, 0x3f}},
      {"multi plot", DebugFormats::MultiPlot(), {0, 0, 0, 0}},
      {"xy data", DebugFormats::XYdata(10), Bytes(8, 0)},
      {"bw image", DebugFormats::BWImage(4, 4), Bytes(12, 0)},
      {"rgb image", DebugFormats::RGBImage(4, 4), Bytes(20, 0)},
  };
  for (const ValueCase& row : cases) {
    SCOPED_TRACE(row.name);
    Bytes out = {0xaa, 0xbb};  // replaced, not appended to
    Enc::encode(row.value, out);
    EXPECT_EQ(out, with_header(row.body));
  }
}

TEST(Encoding, RegisteredBlocksAlignDoublesToEightBytes) {
  Quenvar::Block block("b");
  Quenvar::BlockConfiguration first, second;
  first.set("exposure", 1.5);
  const Enc::BlockSnapshot snapshot = Enc::snapshot_block(block, first, second);
  Bytes out;
  Enc::encode_blocks({snapshot}, out);
  const Bytes body = {
      1, 0, 0, 0,                     // one block
      2, 0, 0, 0, 'b', 0,   0,    0,  // its name, padded
      1, 0, 0, 0,                     // one setting in the first configuration
      9, 0, 0, 0, 'e', 'x', 'p',  'o',  's', 'u', 'r', 'e', 0,  // key
      2, 0, 0,                                                  // kind DOUBLE, padded
      0, 0, 0, 0,                                               // bools
      0, 0, 0, 0,                                               // ints
      1, 0, 0, 0, 0,   0,   0,    0,                            // one double, padded to 8
      0, 0, 0, 0, 0,   0,   0xf8, 0x3f,                         // 1.5
      0, 0, 0, 0,                                               // strings
      0, 0, 0, 0,                                               // no settings in the second one
  };
  EXPECT_EQ(out, with_header(body));
}

TEST(Encoding, PaddingIsZeroWhateverMemoryHeldBefore) {
  // Padding bytes go to the network and into files: they must not carry what the heap held.
  Quenvar::Block block("b");
  Quenvar::BlockConfiguration first, second;
  first.set("mode", std::string("x"));
  first.set("gain", 0.5);
  const std::vector<Enc::BlockSnapshot> blocks = {Enc::snapshot_block(block, first, second)};
  Bytes clean;
  Enc::encode_blocks(blocks, clean);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    {
      // Freed blocks of every small size, full of 0xab, for the encoder's allocations to reuse.
      std::vector<std::vector<std::uint8_t>> garbage;
      for (std::size_t size = 8; size <= 2048; size += 8) garbage.emplace_back(size, 0xab);
    }
    Bytes out;
    Enc::encode_blocks(blocks, out);
    EXPECT_EQ(out, clean);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NE(out[i], 0xab) << "byte " << i;
  }
}

TEST(Encoding, LargeMessagesAreWrittenWhole) {
  // Larger than the first guess at the room a message needs.
  const std::string name(5000, 'n');
  Quenvar::Block block(name);
  Bytes out;
  Enc::encode_blocks({Enc::snapshot_block(block, {}, {})}, out);
  ASSERT_EQ(out.size(), 4u + 4 + 4 + name.size() + 1 + 3 + 4 + 4);
  EXPECT_EQ(std::string(out.begin() + 12, out.begin() + 12 + 5000), name);
  const std::vector<float> floats(100000, 2.0f);
  Enc::encode(floats, out);
  ASSERT_EQ(out.size(), 4u + 4 + 4 * floats.size());
  float last = 0;
  std::memcpy(&last, out.data() + out.size() - 4, 4);
  EXPECT_EQ(last, 2.0f);
}

TEST(Encoding, SnapshotKeepsFirstSetOrderWithCurrentValues) {
  Quenvar::Block block("detector");
  Quenvar::BlockConfiguration first, second;
  first.set("threshold", 1);
  first.set("enabled", true);
  first.set("threshold", 2);
  second.set("names", std::vector<std::string>{"a", "b"});
  const Enc::BlockSnapshot snapshot = Enc::snapshot_block(block, first, second);
  EXPECT_EQ(snapshot.name, "detector");
  using Value = Enc::SettingValue;
  const std::vector<Enc::Setting> expected_first = {{"threshold", Value(2)},
                                                    {"enabled", Value(true)}};
  EXPECT_EQ(snapshot.first_configuration, expected_first);
  const std::vector<Enc::Setting> expected_second = {
      {"names", Value(std::vector<std::string>{"a", "b"})}};
  EXPECT_EQ(snapshot.second_configuration, expected_second);
}

// A framework's configuration that offers only what the library relies on: the eight setters. It
// keeps what it is given, as a real one would, but has no way to read it back.
class WriteOnlyConfiguration {
 public:
  void set(const std::string& key, bool value) { keep(key, value); }
  void set(const std::string& key, double value) { keep(key, value); }
  void set(const std::string& key, int value) { keep(key, value); }
  void set(const std::string& key, const std::string& value) { keep(key, value); }
  void set(const std::string& key, const std::vector<bool>& value) { keep(key, value); }
  void set(const std::string& key, const std::vector<double>& value) { keep(key, value); }
  void set(const std::string& key, const std::vector<int>& value) { keep(key, value); }
  void set(const std::string& key, const std::vector<std::string>& value) { keep(key, value); }

 private:
  void keep(const std::string& key, Enc::SettingValue value) { kept_[key] = std::move(value); }

  std::map<std::string, Enc::SettingValue> kept_;
};

// Both configurations take the same calls; the stand-in's settings are listed and encoded, the
// write-only one's give the block's name and no settings, and the encoding builds against both.
TEST(Encoding, SettingsAreShownOnlyWhereTheConfigurationCanListThem) {
  static_assert(Enc::kSettingsListable<Quenvar::BlockConfiguration>);
  static_assert(!Enc::kSettingsListable<WriteOnlyConfiguration>);
  Quenvar::BlockConfiguration listable;
  WriteOnlyConfiguration write_only;
  const auto configure = [](auto& config) {
    config.set("gain", 1.5);
    config.set("ids", std::vector<int>{4, 5});
    config.set("gain", 2.5);
  };
  configure(listable);
  configure(write_only);
  const std::vector<Enc::Setting> expected = {{"gain", Enc::SettingValue(2.5)},
                                              {"ids", Enc::SettingValue(std::vector<int>{4, 5})}};
  EXPECT_EQ(Enc::list_settings(listable), expected);
  EXPECT_EQ(Enc::list_settings(write_only), std::vector<Enc::Setting>{});

  Bytes out;
  Enc::encode_blocks({{"b", Enc::list_settings(write_only), Enc::list_settings(write_only)}}, out);
  const Bytes body = {
      1, 0, 0, 0,                // one block
      2, 0, 0, 0, 'b', 0, 0, 0,  // its name, padded
      0, 0, 0, 0,                // no settings in the first configuration
      0, 0, 0, 0,                // nor in the second
  };
  EXPECT_EQ(out, with_header(body));
}

TEST(Encoding, MessageTypesNameTheirPackageAndNestedTypes) {
  for (std::size_t i = 0; i < std::variant_size_v<DebugValue>; ++i) {
    SCOPED_TRACE(i);
    const Enc::MessageType& type = Enc::value_type(i);
    EXPECT_EQ(type.name.rfind("blocksupport_msgs/msg/", 0), 0u);
    EXPECT_FALSE(type.definition.empty());
    EXPECT_EQ(type.definition.back(), '\n');
  }
  EXPECT_EQ(Enc::value_type(2).name, "blocksupport_msgs/msg/Float");
  EXPECT_EQ(Enc::value_type(2).definition, "float32 data\n");
  const std::string separator = std::string(80, '=') + "\n";
  EXPECT_EQ(Enc::value_type(5).definition, "blocksupport_msgs/IntVector[] rows\n" + separator +
                                               "MSG: blocksupport_msgs/IntVector\nint32[] data\n");
  const std::string& blocks = Enc::blocks_type().definition;
  EXPECT_NE(blocks.find(separator + "MSG: blocksupport_msgs/Block\n"), std::string::npos);
  EXPECT_NE(blocks.find(separator + "MSG: blocksupport_msgs/Setting\n"), std::string::npos);
}

TEST(Encoding, TopicsAreLevelledByTheKeysDotsAndEscapeTheRest) {
  struct Row {
    std::string key;
    std::string topic;
  };
  const Row rows[] = {
      {"frame", "/frame"},
      {"tracker.count", "/tracker/count"},
      {"spectrum.peaks.hz", "/spectrum/peaks/hz"},
      {"cam/exposure", "/cam_2fexposure"},  // a literal "/" is no level
      {"a./b", "/a/_2fb"},
      {"frame_rate", "/frame_rate"},
      {"a b", "/a b"},
      // No empty level: dots first, last or side by side are escaped.
      {".a", "/_2ea"},
      {"a.", "/a_2e"},
      {"a..b", "/a_2e_2eb"},
      {".", "/_2e"},
      {"..", "/_2e_2e"},
      {"a.b..c.d", "/a/b_2e_2ec/d"},
      {"_private", "/_5fprivate"},
      {"a._b", "/a/_b"},
      {"x_2e", "/x_5f2e"},  // would read as an escape of "."
      {"x_2", "/x_2"},
      {"x_2.y", "/x_2/y"},
      {"x_ab", "/x_5fab"},
      {"x_AB", "/x_AB"},  // escapes are lowercase only
      {"", "/"},
      {std::string("n\0l", 3), std::string("/n\0l", 4)},
      // UTF-8 stays; bytes that are not UTF-8 are escaped.
      {"\xc3\xa9t\xc3\xa9", "/\xc3\xa9t\xc3\xa9"},
      {"\xe6\xb8\xa9\xe5\xba\xa6.\xf0\x9f\x8c\xa1", "/\xe6\xb8\xa9\xe5\xba\xa6/\xf0\x9f\x8c\xa1"},
      {"-", "/-"},
      {"a\xff" "b", "/a_ffb"},
      {"\xc3", "/_c3"},                      // cut short
      {"\xc0\xaf", "/_c0_af"},              // overlong "/"
      {"\xed\xa0\x80", "/_ed_a0_80"},      // a surrogate
      {"\xf4\x90\x80\x80", "/_f4_90_80_80"},  // beyond U+10FFFF
      {"\xc3\xa9_ab", "/\xc3\xa9_5fab"},
      {"_\xc3\xa9", "/_5f\xc3\xa9"},
  };
  std::set<std::string> topics;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(Enc::topic_for_key(row.key), row.topic);
    EXPECT_EQ(Enc::key_for_topic(row.topic), std::optional<std::string>(row.key));
    EXPECT_TRUE(topics.insert(row.topic).second) << "two keys share " << row.topic;
  }
}

// Returns whether `text` is valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF), as
// a viewer's reader checks it: by decoding each character and encoding it again.
bool valid_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80        ? 1
                               : c >> 5 == 6   ? 2
                               : c >> 4 == 14  ? 3
                               : c >> 3 == 30  ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t code = length == 1 ? c : c & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next >> 6 != 2) return false;
      code = (code << 6) | (next & 0x3f);
    }
    const std::size_t shortest = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (shortest != length || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return false;
    i += length;
  }
  return true;
}

// Injective means each topic gives its own key back; readable means no topic but the empty key's
// has an empty level, every topic is UTF-8, and no dot is left (dots are levels or escaped).
void expect_round_trip(const std::string& key, std::set<std::string>& topics) {
  const std::string topic = Enc::topic_for_key(key);
  ASSERT_EQ(Enc::key_for_topic(topic), std::optional<std::string>(key)) << topic;
  ASSERT_TRUE(topics.insert(topic).second) << topic;
  ASSERT_NE(topic, Enc::kBlocksTopic);
  ASSERT_TRUE(valid_utf8(topic)) << topic;
  ASSERT_EQ(topic.find('.'), std::string::npos) << topic;
  if (!key.empty()) {
    ASSERT_EQ(topic.find("//"), std::string::npos) << topic;
    ASSERT_NE(topic.back(), '/') << topic;
  }
}

TEST(Encoding, EveryShortKeyRoundTripsThroughItsTopic) {
  // All keys of up to four bytes over an alphabet with every kind of byte the mapping treats
  // differently.
  const std::string alphabet = std::string("a_2eE./ \xff\xc3\xa9") + '\0';
  std::vector<std::string> keys = {""};
  for (std::size_t length = 1; length <= 4; ++length) {
    const std::size_t before = keys.size();
    for (std::size_t i = 0; i < before; ++i) {
      if (keys[i].size() != length - 1) continue;
      for (char c : alphabet) keys.push_back(keys[i] + c);
    }
  }
  std::set<std::string> topics;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    expect_round_trip(key, topics);
  }
}

TEST(Encoding, OddLongerKeysRoundTripThroughTheirTopics) {
  // Random keys up to 24 bytes, heavy in the bytes that separate or escape.
  const std::string alphabet =
      std::string("._/_2eafAZ9 -\x80\xff\xc3\xa9\xe2\x82\xac\xf0\x9f\x8c\xa1") + '\0';
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> length(1, 24);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::set<std::string> keys;
  std::set<std::string> topics;
  while (keys.size() < 20000) {
    std::string key(length(random), ' ');
    for (char& c : key) c = alphabet[pick(random)];
    if (!keys.insert(key).second) continue;
    SCOPED_TRACE(key);
    expect_round_trip(key, topics);
  }
}

// Recordings of earlier versions name topics with every byte but ASCII letters, digits and "_"
// escaped: they still give their keys back.
TEST(Encoding, TopicsOfEarlierVersionsGiveTheirKeysBack) {
  struct Row {
    std::string topic;
    std::string key;
  };
  const Row rows[] = {
      {"/_c3_a9t_c3_a9", "\xc3\xa9t\xc3\xa9"},
      {"/a_20b", "a b"},
      {"/_2d", "-"},
      {"/n_00l", std::string("n\0l", 3)},
      {"/tracker/count", "tracker.count"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.topic);
    EXPECT_EQ(Enc::key_for_topic(row.topic), std::optional<std::string>(row.key));
  }
}

TEST(Encoding, TopicsNoKeyMapsToAreRefused) {
  for (const char* topic : {Enc::kBlocksTopic, "frame", "", "/_41", "/x_5fy", "/a.b", "/_", "/a//b",
                            "/a/", "//a", "/_2e/a", "/a b_20c"}) {
    SCOPED_TRACE(topic);
    EXPECT_EQ(Enc::key_for_topic(topic), std::nullopt);
  }
}

}  // namespace
