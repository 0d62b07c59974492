// Config loading from JSON text. The expectation comes from a small recursive model of the loading
// rules, written apart from the library's iterative walk: the settings in order, then the error
// that stops the load, if any.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "block_config_utils.h"
#include "fuzz_checks.h"
#include "quenvar.h"

namespace fuzz {

namespace {

using Json = nlohmann::json;
using Setting = Quenvar::BlockConfiguration::Setting;

// Deeper documents are still loaded, but not modelled: the model recurses.
constexpr int kModelDepth = 1000;

// `settings` keeps whatever was appended before a stop, so a load that fails halfway can still be
// compared. `error` and `too_deep` are never both set, since each is followed at once by a `Stop`.
struct Model {
  std::vector<Setting> settings;
  std::optional<std::string> error;
  bool too_deep = false;
};

struct Stop {};  // the model reached its error or its depth

// The key as an error message shows it: backslash doubled, the single quote (the message's
// delimiter of the key) as \', control characters as in a JSON string, everything else unchanged.
std::string shown(const std::string& key) {
  std::string text;
  for (const char c : key) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test
    // below, so UTF-8 text would be escaped.
    const auto byte = static_cast<unsigned char>(c);
    const char* named = c == '\\'   ? "\\\\"
                        : c == '\'' ? "\\'"
                        : c == '\b' ? "\\b"
                        : c == '\f' ? "\\f"
                        : c == '\n' ? "\\n"
                        : c == '\r' ? "\\r"
                        : c == '\t' ? "\\t"
                                    : nullptr;
    if (named != nullptr) {
      text += named;
    } else if (byte < 0x20 || byte == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(byte));
      text += code;
    } else {
      text += c;
    }
  }
  return text;
}

// Records the error before throwing, because `Stop` carries nothing and `model_of` only swallows
// it. Settings already in the model stay there.
[[noreturn]] void stop(Model& model, const std::string& key, const char* what) {
  model.error = "The parameter '" + shown(key) + "' " + what;
  throw Stop{};
}

// An integer that fits in 32 bits, signed or unsigned, as the int with the same low 32 bits.
std::optional<int> int32_of(const Json& value) {
  constexpr std::int64_t two_32 = std::int64_t{1} << 32;
  std::int64_t number = 0;
  if (value.is_number_unsigned()) {
    // Unsigned values are tested before the conversion to a signed type: 18446744073709551615 read
    // as int64 would be -1 and wrongly pass the range check.
    const auto u = value.get<std::uint64_t>();
    if (u >= static_cast<std::uint64_t>(two_32)) return std::nullopt;
    number = static_cast<std::int64_t>(u);
  } else {
    number = value.get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() || number >= two_32) {
      return std::nullopt;
    }
  }
  // Values from 2^31 to 2^32 - 1 wrap to the negative int with the same bits: 4294967295 becomes
  // -1 and 2147483648 becomes -2147483648.
  if (number > std::numeric_limits<std::int32_t>::max()) number -= two_32;
  return static_cast<int>(number);
}

template <typename Pred>
bool all_of(const Json& array, Pred pred) {
  for (const Json& element : array) {
    if (!pred(element)) return false;
  }
  return true;
}

void model_items(const Json& container, const std::string& prefix, Model& model, int depth);

void model_item(const Json& value, const std::string& key, Model& model, int depth) {
  if (value.is_boolean()) {
    model.settings.emplace_back(key, value.get<bool>());
  } else if (value.is_number_integer()) {
    const std::optional<int> number = int32_of(value);
    if (!number) stop(model, key, "does not fit in 32 bits");
    model.settings.emplace_back(key, *number);
  } else if (value.is_number_float()) {
    model.settings.emplace_back(key, value.get<double>());
  } else if (value.is_string()) {
    model.settings.emplace_back(key, value.get<std::string>());
  } else if (value.is_object()) {
    model_items(value, key + ".", model, depth + 1);
  } else if (value.is_array()) {
    // The order of these tests decides the type. `all_of` holds for an empty array, so [] becomes
    // an empty vector of strings. Integers also count as numbers, so they are tried first: [1, 2]
    // gives ints, while [1, 2.5] falls through to doubles.
    if (all_of(value, [](const Json& e) { return e.is_string(); })) {
      model.settings.emplace_back(key, value.get<std::vector<std::string>>());
    } else if (all_of(value, [](const Json& e) { return e.is_number_integer(); })) {
      std::vector<int> numbers;
      for (const Json& element : value) {
        const std::optional<int> number = int32_of(element);
        // One element out of range stops the load before any of the array is appended, and the
        // message names the array's key without an index.
        if (!number) stop(model, key, "does not fit in 32 bits");
        numbers.push_back(*number);
      }
      model.settings.emplace_back(key, numbers);
    } else if (all_of(value, [](const Json& e) { return e.is_number(); })) {
      std::vector<double> numbers;
      for (const Json& element : value) numbers.push_back(element.get<double>());
      model.settings.emplace_back(key, numbers);
    } else if (all_of(value, [](const Json& e) { return e.is_boolean(); })) {
      model.settings.emplace_back(key, value.get<std::vector<bool>>());
    } else if (all_of(value, [](const Json& e) { return e.is_object(); })) {
      // Elements are keyed by their index: with the prefix "cfg.", {"a": [{"b": 1}]} yields the
      // setting "cfg.a.0.b".
      model_items(value, key + ".", model, depth + 1);
    } else {
      stop(model, key, "has an unknown vector type");
    }
  } else {
    stop(model, key, "has an unknown type");
  }
}

void model_items(const Json& container, const std::string& prefix, Model& model, int depth) {
  // The outermost container has depth 0, so a container at depth 1000 is still modelled and one at
  // 1001 ends the model.
  if (depth > kModelDepth) {
    model.too_deep = true;
    throw Stop{};
  }
  if (container.is_object()) {
    // The default json object is a sorted map, so settings follow key order, not text order: {"b":
    // 1, "a": 2} gives a, then b.
    for (auto it = container.begin(); it != container.end(); ++it) {
      model_item(it.value(), prefix + it.key(), model, depth);
    }
  } else {
    for (std::size_t i = 0; i < container.size(); ++i) {
      model_item(container[i], prefix + std::to_string(i), model, depth);
    }
  }
}

Model model_of(const Json& data, const std::string& prefix) {
  Model model;
  try {
    // An outermost array is always walked by index, so [1, 2] gives "cfg.0" and "cfg.1" instead of
    // one vector. A lone scalar takes the bare prefix "cfg." as its key. An outermost null gives
    // neither settings nor an error, though a nested one is an unknown type.
    if (data.is_object() || data.is_array()) {
      model_items(data, prefix, model, 0);
    } else if (!data.is_null()) {
      model_item(data, prefix, model, 0);
    }
  } catch (const Stop&) {
  }
  return model;
}

}  // namespace

void check_config(const std::uint8_t* data, std::size_t size) {
  const Json document = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return;  // not JSON text
  const std::string prefix = "cfg.";

  Quenvar::BlockConfiguration config;
  std::optional<std::string> error;
  try {
    BlockConfigUtils::set(config, document, prefix);
  } catch (const std::runtime_error& thrown) {
    // The handler also catches classes derived from runtime_error, hence the exact type
    // comparison. A `FuzzFailure` thrown here leaves the function, as the next handler does not
    // cover this one.
    expect(typeid(thrown) == typeid(std::runtime_error),
           std::string("not a plain runtime_error: ") + thrown.what());
    error = thrown.what();
  } catch (const std::exception& thrown) {
    throw FuzzFailure(std::string("unexpected exception: ") + thrown.what());
  }

  const Model model = model_of(document, prefix);
  // The model holds only part of the settings here, so comparing would report a false difference.
  if (model.too_deep) return;
  expect(error == model.error, "error: got '" + error.value_or("none") + "', expected '" +
                                   model.error.value_or("none") + "'");
  // Compared after a failed load too: the settings made before the error must match in number,
  // order and value.
  expect(config.history() == model.settings,
         "settings differ: " + std::to_string(config.history().size()) + " made, " +
             std::to_string(model.settings.size()) + " expected");
}

}  // namespace fuzz
