// CDR encoding of debug values and registered blocks with Fast-CDR, as ROS 2 writes messages:
// little-endian, a 4-byte encapsulation header (CDR_LE), and alignment counted from its end.
#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/NotEnoughMemoryException.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <variant>

#include "debug_value_cdr.h"
#include "fastcdr_compat.h"

namespace blocksupport::encoding {

namespace {

using eprosima::fastcdr::Cdr;
using eprosima::fastcdr::FastBuffer;

// Writes one message: `body` serialises the fields into the Cdr it is given. Fast-CDR skips
// alignment padding without writing it, so the message is written into zeroed memory (else the
// padding would carry whatever the heap held before); a message that does not fit is written
// again into four times the room.
template <typename Body>
void write_message(std::vector<std::uint8_t>& out, std::size_t size_hint, Body&& body) {
  for (std::size_t room = std::max<std::size_t>(size_hint, 64);; room *= 4) {
    out.assign(room, 0);
    FastBuffer buffer(reinterpret_cast<char*>(out.data()), out.size());
    Cdr cdr(buffer, Cdr::LITTLE_ENDIANNESS, fastcdr_compat::dds_cdr);
    try {
      cdr.serialize_encapsulation();
      body(cdr);
    } catch (const eprosima::fastcdr::exception::NotEnoughMemoryException&) {
      continue;
    }
    out.resize(fastcdr_compat::serialized_length(cdr));
    return;
  }
}

// Returns about the size of the encoding of `value`: a first guess at the room it needs.
std::size_t size_hint(const DebugValue& value) {
  return std::visit(
      [](const auto& held) -> std::size_t {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return held.size() + 16;
        } else if constexpr (std::is_same_v<T, std::vector<int>> ||
                             std::is_same_v<T, std::vector<float>>) {
          return 4 * held.size() + 16;
        } else if constexpr (std::is_same_v<T, std::vector<std::vector<int>>>) {
          std::size_t size = 16;
          for (const auto& row : held) size += 4 * row.size() + 4;
          return size;
        } else {
          return 64;  // the structured types hold no elements
        }
      },
      value);
}

void write_floats(Cdr& cdr, const std::vector<float>& values) { cdr.serialize(values); }

void write_value(Cdr& cdr, const DebugValue& value) {
  std::visit(
      [&cdr](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, int>) {
          cdr.serialize(static_cast<std::int32_t>(held));
        } else if constexpr (std::is_same_v<T, std::vector<int>>) {
          cdr.serialize(held);
        } else if constexpr (std::is_same_v<T, std::vector<std::vector<int>>>) {
          cdr.serialize(static_cast<std::uint32_t>(held.size()));
          for (const auto& row : held) cdr.serialize(row);
        } else if constexpr (std::is_same_v<T, DebugFormats::MultiPlot>) {
          cdr.serialize(held.keys());
        } else if constexpr (std::is_same_v<T, DebugFormats::XYdata>) {
          write_floats(cdr, held.x_vec());
          write_floats(cdr, held.y_vec());
        } else if constexpr (std::is_same_v<T, DebugFormats::BWImage>) {
          cdr.serialize(static_cast<std::int32_t>(held.height()));
          cdr.serialize(static_cast<std::int32_t>(held.width()));
          write_floats(cdr, held.data());
        } else if constexpr (std::is_same_v<T, DebugFormats::RGBImage>) {
          cdr.serialize(static_cast<std::int32_t>(held.height()));
          cdr.serialize(static_cast<std::int32_t>(held.width()));
          write_floats(cdr, held.r_vec());
          write_floats(cdr, held.g_vec());
          write_floats(cdr, held.b_vec());
        } else {
          cdr.serialize(held);  // string, float, bool and the float vector
        }
      },
      value);
}

// The four sequences of a setting; the kind names the one that holds the value.
void write_setting(Cdr& cdr, const Setting& setting) {
  cdr.serialize(setting.first);
  cdr.serialize(static_cast<std::uint8_t>(setting.second.index()));
  std::vector<bool> bools;
  std::vector<std::int32_t> ints;
  std::vector<double> doubles;
  std::vector<std::string> strings;
  std::visit(
      [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, bool>) bools.push_back(held);
        if constexpr (std::is_same_v<T, int>) ints.push_back(held);
        if constexpr (std::is_same_v<T, double>) doubles.push_back(held);
        if constexpr (std::is_same_v<T, std::string>) strings.push_back(held);
        if constexpr (std::is_same_v<T, std::vector<bool>>) bools = held;
        if constexpr (std::is_same_v<T, std::vector<int>>) ints.assign(held.begin(), held.end());
        if constexpr (std::is_same_v<T, std::vector<double>>) doubles = held;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) strings = held;
      },
      setting.second);
  cdr.serialize(bools);
  cdr.serialize(ints);
  cdr.serialize(doubles);
  cdr.serialize(strings);
}

void write_settings(Cdr& cdr, const std::vector<Setting>& settings) {
  cdr.serialize(static_cast<std::uint32_t>(settings.size()));
  for (const auto& setting : settings) write_setting(cdr, setting);
}

}  // namespace

// Writes a message of one 4-byte field (an int32 or a float32, little-endian) or of one bool, as
// Fast-CDR would, without it: these are most of the values a live view or a recording carries,
// and for them a Cdr costs more than the message.
template <typename Word>
void write_word(std::vector<std::uint8_t>& out, Word word) {
  static_assert(sizeof(Word) == 4);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &word, sizeof bits);
  out.resize(8);
  out[0] = 0x00;  // CDR_LE
  out[1] = 0x01;
  out[2] = 0x00;
  out[3] = 0x00;
  for (std::size_t i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

void encode(const DebugValue& value, std::vector<std::uint8_t>& out) {
  if (const int* held = std::get_if<int>(&value)) {
    return write_word(out, static_cast<std::int32_t>(*held));
  }
  if (const float* held = std::get_if<float>(&value)) return write_word(out, *held);
  if (const bool* held = std::get_if<bool>(&value)) {
    out.assign({0x00, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(*held ? 1 : 0)});
    return;
  }
  write_message(out, size_hint(value), [&value](Cdr& cdr) { write_value(cdr, value); });
}

BlockSnapshot snapshot_block(const Quenvar::Block& block,
                             const Quenvar::BlockConfiguration& first_config,
                             const Quenvar::BlockConfiguration& second_config) {
  return {block.get_name(), list_settings(first_config), list_settings(second_config)};
}

void encode_blocks(const std::vector<BlockSnapshot>& blocks, std::vector<std::uint8_t>& out) {
  write_message(out, 1024, [&blocks](Cdr& cdr) {
    cdr.serialize(static_cast<std::uint32_t>(blocks.size()));
    for (const BlockSnapshot& block : blocks) {
      cdr.serialize(block.name);
      write_settings(cdr, block.first_configuration);
      write_settings(cdr, block.second_configuration);
    }
  });
}

}  // namespace blocksupport::encoding
