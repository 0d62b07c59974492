// Conversion of debug values and block settings to the live view's JSON payloads.
#include "payload.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <type_traits>
#include <variant>
#include <vector>

namespace LiveView {

namespace {

using nlohmann::json;

// A float as the shortest decimal that reads back as the same float (0.1f is 0.1, not
// 0.10000000149011612), or null when it is not finite.
json number_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  // With neither format nor precision given, to_chars writes the shortest text that reads back as
  // the same float, and no terminator. The 32 characters leave room for the '\0' that strtod needs
  // after it.
  const auto result = std::to_chars(text, text + sizeof text, value);
  *result.ptr = '\0';
  return std::strtod(text, nullptr);
}

// A double needs no detour through text, since the JSON library already prints the shortest
// decimal that reads back as the same double.
json number_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

json floats_json(const std::vector<float>& values) {
  // Starting from an explicit array makes an empty vector come out as []; a default json that
  // nothing is pushed to would stay null.
  json array = json::array();
  for (float value : values) array.push_back(number_json(value));
  return array;
}

// The shape written for each alternative has to match what schema_of_value declares for its index,
// as nothing checks one against the other.
json value_json(const DebugValue& value) {
  return std::visit(
      [](const auto& held) -> json {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, float>) {
          return number_json(held);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          return floats_json(held);
        } else if constexpr (std::is_same_v<T, DebugFormats::MultiPlot>) {
          // Only the keys of the plots go out, not their data.
          return {{"plots", held.keys()}};
        } else if constexpr (std::is_same_v<T, DebugFormats::XYdata>) {
          return {{"x", floats_json(held.x_vec())}, {"y", floats_json(held.y_vec())}};
        } else if constexpr (std::is_same_v<T, DebugFormats::BWImage>) {
          return {{"height", held.height()},
                  {"width", held.width()},
                  {"data", floats_json(held.data())}};
        } else if constexpr (std::is_same_v<T, DebugFormats::RGBImage>) {
          return {{"height", held.height()},
                  {"width", held.width()},
                  {"r", floats_json(held.r_vec())},
                  {"g", floats_json(held.g_vec())},
                  {"b", floats_json(held.b_vec())}};
        } else {
          return held;  // string, int, bool and the integer vectors
        }
      },
      value);
}

json setting_value_json(const Quenvar::BlockConfiguration::Value& value) {
  return std::visit(
      [](const auto& held) -> json {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, double>) {
          return number_json(held);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          json array = json::array();
          // Element by element, so that a NaN or an infinity becomes null in its own place and the
          // other elements keep their positions.
          for (double element : held) array.push_back(number_json(element));
          return array;
        } else {
          return held;
        }
      },
      value);
}

// Allows null because number_json writes it for a value that is not finite.
const json kNumberOrNull = {{"type", {"number", "null"}}};
// Copies kNumberOrNull, so it has to stay below it: objects at namespace scope are initialised in
// their order of definition.
const json kNumbers = {{"type", "array"}, {"items", kNumberOrNull}};

// The case numbers are positions in DebugValue, in the order of type_name's list: 5 is
// NestedIntVector, 9 is BWImage. The default serves 10, RGBImage, and would also serve an index
// past the end.
json schema_of_value(std::size_t index) {
  switch (index) {
    case 0:
      return {{"type", "string"}};
    case 1:
      return {{"type", "integer"}};
    case 2:
      return kNumberOrNull;
    case 3:
      return {{"type", "boolean"}};
    case 4:
      return {{"type", "array"}, {"items", {{"type", "integer"}}}};
    case 5:
      return {{"type", "array"}, {"items", {{"type", "array"}, {"items", {{"type", "integer"}}}}}};
    case 6:
      return kNumbers;
    case 7:
      return {{"type", "object"},
              {"properties", {{"plots", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
    case 8:
      return {{"type", "object"}, {"properties", {{"x", kNumbers}, {"y", kNumbers}}}};
    case 9:
      return {{"type", "object"},
              {"properties",
               {{"height", {{"type", "integer"}}},
                {"width", {{"type", "integer"}}},
                {"data", kNumbers}}}};
    default:
      return {{"type", "object"},
              {"properties",
               {{"height", {{"type", "integer"}}},
                {"width", {{"type", "integer"}}},
                {"r", kNumbers},
                {"g", kNumbers},
                {"b", kNumbers}}}};
  }
}

// `const` pins the payload's type name, so the schema of a float key accepts "float" there and no
// other name.
json payload_schema(const std::string& type, json value) {
  return {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
          {"type", "object"},
          {"properties", {{"type", {{"const", type}}}, {"value", std::move(value)}}},
          {"required", {"type", "value"}}};
}

}  // namespace

const char* type_name(std::size_t index) {
  static const char* const names[] = {
      "string",      "int",       "float",  "bool",    "IntVector", "NestedIntVector",
      "FloatVector", "MultiPlot", "XYdata", "BWImage", "RGBImage"};
  // Catches an alternative added or removed without its name. It compares counts only, so a
  // reordering of DebugValue has to be carried into this list and schema_of_value by hand.
  static_assert(std::size(names) == std::variant_size_v<DebugValue>);
  return index < std::size(names) ? names[index] : "unknown";
}

std::string value_schema(std::size_t index) {
  return dump(payload_schema(type_name(index), schema_of_value(index)));
}

std::string value_payload(const DebugValue& value) {
  return dump({{"type", type_name(value.index())}, {"value", value_json(value)}});
}

json settings_json(const Quenvar::BlockConfiguration& config) {
  json settings = json::array();
  std::set<std::string> seen;
  for (const auto& setting : config.history()) {
    // A key that was set more than once keeps the place of its first entry: a=1, b=2, a=3 in the
    // history gives a, then b.
    if (!seen.insert(setting.first).second) continue;
    // The entry found first may hold an old value, so the current one is looked up; the history's
    // value serves only when the lookup finds none.
    const Quenvar::BlockConfiguration::Value* current = config.find(setting.first);
    settings.push_back({{"key", setting.first},
                        {"value", setting_value_json(current ? *current : setting.second)}});
  }
  return settings;
}

std::string blocks_schema() {
  // The empty object given for "value" is a schema that accepts anything, since settings differ in
  // type.
  const json settings = {
      {"type", "array"},
      {"items",
       {{"type", "object"},
        {"properties", {{"key", {{"type", "string"}}}, {"value", json::object()}}}}}};
  const json block = {{"type", "object"},
                      {"properties",
                       {{"name", {{"type", "string"}}},
                        {"configurations", {{"type", "array"}, {"items", settings}}}}}};
  return dump(payload_schema("RegisteredBlocks", {{"type", "array"}, {"items", block}}));
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace LiveView
