// The one encoding that the live view and the recorder write debug data in: CDR (little-endian,
// with the 4-byte encapsulation header), one ROS 2 message type per alternative of DebugValue and
// one for the registered blocks, each with its `ros2msg` definition text. PlotJuggler, Foxglove
// and its fork read this encoding without any configuration.
//
// clang-format off
//   std::vector<std::uint8_t> bytes;
//   blocksupport::encoding::encode(DebugValue{0.5f}, bytes);              // 00 01 00 00, then 0.5f
//   const auto& type = blocksupport::encoding::value_type(2);            // blocksupport_msgs/msg/Float
//   std::string topic = blocksupport::encoding::topic_for_key("frame");  // "/frame"
// clang-format on
//
// Every function is thread-safe and keeps no state. Only encoding can fail, with std::bad_alloc.
#ifndef BLOCKSUPPORT_DEBUG_VALUE_CDR_H
#define BLOCKSUPPORT_DEBUG_VALUE_CDR_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block_settings.h"
#include "debug_data.h"
#include "quenvar.h"

namespace blocksupport::encoding {

// A ROS 2 message type: its full name ("blocksupport_msgs/msg/Float") and its `ros2msg`
// definition, the fields of the type itself followed, for each nested type, by a line of 80 '=',
// "MSG: " and the nested type's name, and its fields.
struct MessageType {
  std::string name;
  std::string definition;
};

// Returns the message type of DebugValue's alternative `alternative` (0 to 10):
//
//   0 String     string data            6  FloatVector  float32[] data
//   1 Int        int32 data             7  MultiPlot    string[] plots
//   2 Float      float32 data           8  XYdata       float32[] x, float32[] y
//   3 Bool       bool data              9  BWImage      int32 height, int32 width, float32[] data
//   4 IntVector  int32[] data           10 RGBImage     int32 height, int32 width,
//   5 NestedIntVector  IntVector[] rows                 float32[] r, float32[] g, float32[] b
//
// An index past the last alternative gives the type of the last one.
const MessageType& value_type(std::size_t alternative);

// Returns the message type of the registered blocks (blocksupport_msgs/msg/RegisteredBlocks).
const MessageType& blocks_type();

// Replaces the contents of `out` with the CDR encoding of `value` in the message type of its
// alternative; alignment padding is zero. Floats are written as IEEE-754 single precision, NaN and infinities included. A
// string is written up to its first NUL byte (CDR strings are NUL-terminated); its bytes are
// written as they are, valid UTF-8 or not (readers replace invalid bytes with U+FFFD).
void encode(const DebugValue& value, std::vector<std::uint8_t>& out);

// One registered block as both components show it: its name and a snapshot of each of its two
// configurations.
struct BlockSnapshot {
  std::string name;
  // One setting per key, in the order its key was first set, each with the key's current value
  // (list_settings in block_settings.h); empty where the framework's configuration cannot be read.
  std::vector<Setting> first_configuration;
  std::vector<Setting> second_configuration;
};

// Returns the snapshot of `block` with its two configurations, taken now: the block's name
// (`get_name()`) and list_settings of each configuration.
BlockSnapshot snapshot_block(const Quenvar::Block& block,
                             const Quenvar::BlockConfiguration& first_config,
                             const Quenvar::BlockConfiguration& second_config);

// Replaces the contents of `out` with the CDR encoding of `blocks`, in the given order, in the
// registered-blocks message type. A setting's value is written as its kind (the index of its
// alternative in SettingValue, named by the type's constants) and one sequence of
// that element type, which holds one element for a single value.
void encode_blocks(const std::vector<BlockSnapshot>& blocks, std::vector<std::uint8_t>& out);

// Returns the topic of a store key: "/" followed by the key, each dot between two non-empty
// parts of the key written as "/" (so the key's parts are the topic's levels), the key's UTF-8
// kept as it is (topics are UTF-8). Escaped as "_" and two lowercase hexadecimal digits: a "/"
// ("_2f"), a dot that would leave a level empty (first, last, or next to another dot: "_2e"),
// each byte that is not part of valid UTF-8, and a "_" that could be read as such an escape (one
// that starts the key or is followed by two lowercase hexadecimal digits: "_5f"). So "frame" is
// "/frame", "tracker.count" is "/tracker/count", "été" is "/été", "cam/exposure" is
// "/cam_2fexposure", "a..b" is "/a_2e_2eb". The mapping is injective: `key_for_topic` gives the
// key back. No key maps to a topic that begins with "/_" followed by anything but an escape,
// which leaves those topics to the library itself.
std::string topic_for_key(std::string_view key);

// Returns the key whose topic is `topic`, or nothing when no key maps to it. Topics that earlier
// versions wrote (which escaped every byte but ASCII letters, digits and "_", as "/_c3_a9t_c3_a9"
// for "été") give their keys back too.
std::optional<std::string> key_for_topic(std::string_view topic);

// The topic of the registered blocks; no key maps to it.
inline constexpr const char* kBlocksTopic = "/_blocksupport/registered_blocks";

}  // namespace blocksupport::encoding

#endif  // BLOCKSUPPORT_DEBUG_VALUE_CDR_H
