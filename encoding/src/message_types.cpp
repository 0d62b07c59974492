// The ROS 2 message types of the debug values and the registered blocks, as `ros2msg` text.
#include <array>
#include <variant>

#include "debug_value_cdr.h"

namespace blocksupport::encoding {

namespace {

// Separates a type's fields from each nested type's, as ROS 2 tools write a full definition.
constexpr const char* kSeparator =
    "================================================================================\n";

// Each piece begins with the separator line, so whatever precedes it must end in a newline, and
// `fields` must too if another piece follows.
std::string nested(const char* name, const char* fields) {
  return std::string(kSeparator) + "MSG: " + name + "\n" + fields;
}

// The position in this table is the index of the alternative in DebugValue: index 2 gives Float,
// for example. The fields of each entry must also keep the order and widths that write_value
// serialises, since CDR carries no field names: a reader would take XYdata's first sequence for
// `x` whatever was written.
std::array<MessageType, 11> make_value_types() {
  return {{
      {"blocksupport_msgs/msg/String", "string data\n"},
      {"blocksupport_msgs/msg/Int", "int32 data\n"},
      {"blocksupport_msgs/msg/Float", "float32 data\n"},
      {"blocksupport_msgs/msg/Bool", "bool data\n"},
      {"blocksupport_msgs/msg/IntVector", "int32[] data\n"},
      // ROS 2 has no sequence of sequences: each row is an IntVector.
      {"blocksupport_msgs/msg/NestedIntVector",
       "blocksupport_msgs/IntVector[] rows\n" +
           nested("blocksupport_msgs/IntVector", "int32[] data\n")},
      {"blocksupport_msgs/msg/FloatVector", "float32[] data\n"},
      {"blocksupport_msgs/msg/MultiPlot", "string[] plots\n"},
      {"blocksupport_msgs/msg/XYdata", "float32[] x\nfloat32[] y\n"},
      {"blocksupport_msgs/msg/BWImage", "int32 height\nint32 width\nfloat32[] data\n"},
      {"blocksupport_msgs/msg/RGBImage",
       "int32 height\nint32 width\nfloat32[] r\nfloat32[] g\nfloat32[] b\n"},
  }};
}

}  // namespace

const MessageType& value_type(std::size_t alternative) {
  // Built once, on the first call, so the returned reference stays valid until static destruction.
  static const std::array<MessageType, 11> types = make_value_types();
  // Compares only the counts: two swapped entries would still compile and mislabel messages.
  static_assert(std::tuple_size_v<decltype(types)> == std::variant_size_v<DebugValue>);
  // An index past the end, such as 11 or std::variant_npos, gives the last entry instead of
  // reading outside the array.
  return types[alternative < types.size() ? alternative : types.size() - 1];
}

// Mirrors encode_blocks, write_settings and write_setting field by field, so a change to either
// side needs the other. The kind constants take no bytes in a message, but must equal the indices
// of SettingValue's alternatives, as write_setting stores index(): a double of 1.5 is sent as kind
// 2 with one element in `doubles`.
const MessageType& blocks_type() {
  static const MessageType type{
      "blocksupport_msgs/msg/RegisteredBlocks",
      "# The registered blocks, by name.\n"
      "blocksupport_msgs/Block[] blocks\n" +
          nested("blocksupport_msgs/Block",
                 "string name\n"
                 "blocksupport_msgs/Setting[] first_configuration\n"
                 "blocksupport_msgs/Setting[] second_configuration\n") +
          nested("blocksupport_msgs/Setting",
                 "# A setting's kind, and its value in the one sequence of that element type\n"
                 "# (one element for a single value; the other sequences are empty).\n"
                 "uint8 BOOL=0\n"
                 "uint8 INT=1\n"
                 "uint8 DOUBLE=2\n"
                 "uint8 STRING=3\n"
                 "uint8 BOOL_VECTOR=4\n"
                 "uint8 INT_VECTOR=5\n"
                 "uint8 DOUBLE_VECTOR=6\n"
                 "uint8 STRING_VECTOR=7\n"
                 "string key\n"
                 "uint8 kind\n"
                 "bool[] bools\n"
                 "int32[] ints\n"
                 "float64[] doubles\n"
                 "string[] strings\n")};
  return type;
}

}  // namespace blocksupport::encoding
