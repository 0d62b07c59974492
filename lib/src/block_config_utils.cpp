// Loading of a JSON value into a host-framework block configuration as flat dotted keys.
#include "block_config_utils.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "quenvar.h"

namespace BlockConfigUtils {

namespace {

using Json = nlohmann::json;

static_assert(std::numeric_limits<int>::digits == 31, "settings take 32-bit integers");

// Returns the two's-complement value of the low 32 bits of `bits`. Written out rather than as one
// cast, because converting an out-of-range value to a signed type is implementation-defined in
// C++17.
int low_32_bits(std::uint64_t bits) {
  const auto low = static_cast<std::uint32_t>(bits);
  constexpr auto sign_bit = std::uint32_t{1} << 31;
  if (low < sign_bit) return static_cast<int>(low);
  return static_cast<int>(low - sign_bit) + std::numeric_limits<int>::min();
}

// Returns the low 32 bits of a signed or unsigned integer value. The kind must have been tested:
// the JSON library throws when a number is read as a reference of the other integer kind.
int narrow_integer(const Json& value) {
  if (value.is_number_unsigned())
    return low_32_bits(value.get_ref<const Json::number_unsigned_t&>());
  return low_32_bits(static_cast<std::uint64_t>(value.get_ref<const Json::number_integer_t&>()));
}

bool all_elements(const Json& array, bool (Json::*is_kind)() const noexcept) {
  return std::all_of(array.begin(), array.end(),
                     [is_kind](const Json& element) { return (element.*is_kind)(); });
}

[[noreturn]] void throw_unknown_type(const std::string& key) {
  throw std::runtime_error("The parameter '" + key + "' has an unknown type");
}

[[noreturn]] void throw_unknown_vector_type(const std::string& key) {
  throw std::runtime_error("The parameter '" + key + "' has an unknown vector type");
}

// Sets an array item as one list setting, or walks it when all its elements are objects. The
// rules are tried in this order, so an empty array is a list of strings.
void set_array(Quenvar::BlockConfiguration& config, const Json& array, const std::string& key) {
  if (all_elements(array, &Json::is_string)) {
    config.set(key, array.get<std::vector<std::string>>());
  } else if (all_elements(array, &Json::is_number_integer)) {
    std::vector<int> values;
    values.reserve(array.size());
    for (const Json& element : array) values.push_back(narrow_integer(element));
    config.set(key, values);
  } else if (all_elements(array, &Json::is_number_float)) {
    config.set(key, array.get<std::vector<double>>());
  } else if (all_elements(array, &Json::is_boolean)) {
    config.set(key, array.get<std::vector<bool>>());
  } else if (all_elements(array, &Json::is_object)) {
    set(config, array, key + ".");
  } else {
    throw_unknown_vector_type(key);
  }
}

// Hands one item to `config` under its full key, by the kind of its value.
void set_item(Quenvar::BlockConfiguration& config, const Json& value, const std::string& key) {
  switch (value.type()) {
    case Json::value_t::boolean:
      config.set(key, value.get<bool>());
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      config.set(key, narrow_integer(value));
      return;
    case Json::value_t::number_float:
      config.set(key, value.get<double>());
      return;
    case Json::value_t::string:
      config.set(key, value.get_ref<const std::string&>());
      return;
    case Json::value_t::object:
      set(config, value, key + ".");
      return;
    case Json::value_t::array:
      set_array(config, value, key);
      return;
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  throw_unknown_type(key);
}

}  // namespace

void set(Quenvar::BlockConfiguration& config, const nlohmann::json& data,
         const std::string& prefix) {
  if (data.is_object()) {
    // The JSON library keeps members sorted by name, so this is ascending byte order.
    for (const auto& member : data.items()) set_item(config, member.value(), prefix + member.key());
  } else if (data.is_array()) {
    for (std::size_t index = 0; index < data.size(); ++index) {
      set_item(config, data[index], prefix + std::to_string(index));
    }
  } else if (!data.is_null()) {
    set_item(config, data, prefix);
  }
}

}  // namespace BlockConfigUtils
