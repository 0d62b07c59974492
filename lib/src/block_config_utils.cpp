// Loading of a JSON value into a host-framework block configuration as flat dotted keys.
#include "block_config_utils.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quenvar.h"

namespace BlockConfigUtils {

namespace {

using Json = nlohmann::json;

static_assert(std::numeric_limits<int>::digits == 31, "settings take 32-bit integers");

// Returns `key` as it is written in an error message: a backslash as two backslashes, a single
// quote (the key's delimiter in the message) as \', each control character (bytes 0x00-0x1F and
// 0x7F) as the escape a JSON string uses for it (\b \f \n \r \t, otherwise \u00XX with lower-case
// hex digits), every other byte as it is. The message is then one line that `what()` returns whole
// (a NUL would end it) and names the key without ambiguity: a key cannot end the quoted name and
// forge a message of its own.
std::string escaped(const std::string& key) {
  static const char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(key.size());
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        text += "\\\\";
        continue;
      case '\'':
        text += "\\'";
        continue;
      case '\b':
        text += "\\b";
        continue;
      case '\f':
        text += "\\f";
        continue;
      case '\n':
        text += "\\n";
        continue;
      case '\r':
        text += "\\r";
        continue;
      case '\t':
        text += "\\t";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      text += "\\u00";
      text += hex[byte >> 4];
      text += hex[byte & 0xf];
    } else {
      text += c;
    }
  }
  return text;
}

[[noreturn]] void throw_for(const std::string& key, const char* what) {
  throw std::runtime_error("The parameter '" + escaped(key) + "' " + what);
}

[[noreturn]] void throw_unknown_type(const std::string& key) {
  throw_for(key, "has an unknown type");
}

[[noreturn]] void throw_unknown_vector_type(const std::string& key) {
  throw_for(key, "has an unknown vector type");
}

[[noreturn]] void throw_out_of_range(const std::string& key) {
  throw_for(key, "does not fit in 32 bits");
}

// Returns the two's-complement value of the low 32 bits of `bits`. Written out rather than as one
// cast, because converting an out-of-range value to a signed type is implementation-defined in
// C++17.
int low_32_bits(std::uint64_t bits) {
  const auto low = static_cast<std::uint32_t>(bits);
  constexpr auto sign_bit = std::uint32_t{1} << 31;
  if (low < sign_bit) return static_cast<int>(low);
  return static_cast<int>(low - sign_bit) + std::numeric_limits<int>::min();
}

// Returns an integer value as `int`. A value that fits in 32 bits as a signed or as an unsigned
// number (-2^31 to 2^32 - 1) keeps its low 32 bits, so 4294967295 gives -1 for bit masks; any
// other value would lose its high bits and is refused under `key`. The kind must have been tested:
// the JSON library throws when a number is read as a reference of the other integer kind.
int narrow_integer(const Json& value, const std::string& key) {
  if (value.is_number_unsigned()) {
    const auto number = value.get_ref<const Json::number_unsigned_t&>();
    if (number > std::numeric_limits<std::uint32_t>::max()) throw_out_of_range(key);
    return low_32_bits(number);
  }
  const auto number = value.get_ref<const Json::number_integer_t&>();
  if (number < std::numeric_limits<std::int32_t>::min() ||
      number > static_cast<Json::number_integer_t>(std::numeric_limits<std::uint32_t>::max())) {
    throw_out_of_range(key);
  }
  return low_32_bits(static_cast<std::uint64_t>(number));
}

bool all_elements(const Json& array, bool (Json::*is_kind)() const noexcept) {
  return std::all_of(array.begin(), array.end(),
                     [is_kind](const Json& element) { return (element.*is_kind)(); });
}

// Returns whether `value` is walked rather than set: an object, or an array whose elements are
// all objects. An empty array is a list of strings, since that list rule comes first.
bool is_walked(const Json& value) {
  if (value.is_object()) return true;
  return value.is_array() && !value.empty() && all_elements(value, &Json::is_object);
}

// Sets an array item as one list setting. The rules are tried in this order, so an empty array is
// a list of strings and an all-integer array a list of integers; a mix of integers and floats
// (many writers print 1.0 as 1) is a list of doubles. Arrays of objects are walked, not set here.
void set_list(Quenvar::BlockConfiguration& config, const Json& array, const std::string& key) {
  if (all_elements(array, &Json::is_string)) {
    config.set(key, array.get<std::vector<std::string>>());
  } else if (all_elements(array, &Json::is_number_integer)) {
    std::vector<int> values;
    values.reserve(array.size());
    for (const Json& element : array) values.push_back(narrow_integer(element, key));
    config.set(key, values);
  } else if (all_elements(array, &Json::is_number)) {
    config.set(key, array.get<std::vector<double>>());
  } else if (all_elements(array, &Json::is_boolean)) {
    config.set(key, array.get<std::vector<bool>>());
  } else {
    throw_unknown_vector_type(key);
  }
}

// Hands one item that is not walked to `config` under its full key, by the kind of its value.
void set_leaf(Quenvar::BlockConfiguration& config, const Json& value, const std::string& key) {
  switch (value.type()) {
    case Json::value_t::boolean:
      config.set(key, value.get<bool>());
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      config.set(key, narrow_integer(value, key));
      return;
    case Json::value_t::number_float:
      config.set(key, value.get<double>());
      return;
    case Json::value_t::string:
      config.set(key, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      set_list(config, value, key);
      return;
    case Json::value_t::object:  // walked by the caller
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  throw_unknown_type(key);
}

// One object or array being walked: where its next item is, and how long the key is in front of
// its items' own keys.
struct Level {
  const Json* container;
  Json::const_iterator next;
  std::size_t index;
  std::size_t prefix_length;
};

}  // namespace

// The walk keeps its own stack of levels instead of recursing, because the JSON parser accepts any
// depth: a deeply nested document (a few kilobytes on a small thread stack) would otherwise
// overflow the stack. One key buffer grows and shrinks with the depth, so building the keys costs
// time in proportion to the keys handed over, not to the square of the depth.
void set(Quenvar::BlockConfiguration& config, const nlohmann::json& data,
         const std::string& prefix) {
  if (data.is_null()) return;
  std::string key = prefix;
  if (!data.is_object() && !data.is_array()) {
    set_leaf(config, data, key);
    return;
  }
  std::vector<Level> levels{{&data, data.begin(), 0, key.size()}};
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.container->end()) {
      levels.pop_back();
      continue;
    }
    const Json& value = *level.next;
    key.resize(level.prefix_length);
    // The JSON library keeps members sorted by name, so objects are walked in ascending byte
    // order; array elements are named by their decimal index.
    if (level.container->is_object()) {
      key += level.next.key();
    } else {
      key += std::to_string(level.index);
    }
    ++level.next;
    ++level.index;
    if (is_walked(value)) {
      key += '.';
      levels.push_back({&value, value.begin(), 0, key.size()});  // `level` is not used after this
    } else {
      set_leaf(config, value, key);
    }
  }
}

}  // namespace BlockConfigUtils
