// The debug-data store with arbitrary keys and values: invalid UTF-8, control bytes, NaN and
// infinities. The input is a script of publications and erasures, then one export and one text
// format per key. Expected: the store holds exactly the keys of a plain map kept alongside; every
// export parses back as an object with exactly those keys, unless some key is not valid UTF-8,
// when the export throws the JSON library's type error instead; and a float's text never depends
// on precision beyond the 149 digits a float can need.
#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "debug_data.h"
#include "fuzz_checks.h"

namespace fuzz {

namespace {

// Returns whether `text` is well-formed UTF-8 (RFC 3629: shortest forms only, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// Returns a float from the input's bits, so NaN, infinities and subnormals all occur.
float float_of(Input& in) { return in.raw<float>(); }

DebugValue value_of(Input& in) {
  const std::uint8_t kind = in.byte();
  const std::size_t count = in.byte() % 16;
  switch (kind % 11) {
    case 0:
      return in.bytes(count * 4);
    case 1:
      return in.raw<int>();
    case 2:
      return float_of(in);
    case 3:
      return (in.byte() & 1) != 0;
    case 4: {
      std::vector<int> values;
      for (std::size_t i = 0; i < count; ++i) values.push_back(in.raw<int>());
      return values;
    }
    case 5: {
      std::vector<std::vector<int>> rows(count % 4);
      for (auto& row : rows) row.assign(in.byte() % 4, in.raw<int>());
      return rows;
    }
    case 6: {
      std::vector<float> values;
      for (std::size_t i = 0; i < count; ++i) values.push_back(float_of(in));
      return values;
    }
    case 7:
      return DebugFormats::MultiPlot();
    case 8:
      return DebugFormats::XYdata(in.raw<int>());
    case 9:
      return DebugFormats::BWImage(in.raw<int>(), in.raw<int>());
    default:
      return DebugFormats::RGBImage(in.raw<int>(), in.raw<int>());
  }
}

// Returns the keys of an export parsed back, which must be an object (or null for an empty store
// without timestamps).
std::set<std::string> keys_of(const std::string& text, bool timestamps) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  expect(!document.is_discarded(), "export does not parse: " + text.substr(0, 200));
  std::set<std::string> keys;
  if (document.is_null()) {
    expect(!timestamps, "null export with timestamps");
    return keys;
  }
  expect(document.is_object(), "export is no object");
  for (const auto& member : document.items()) {
    keys.insert(member.key());
    if (timestamps) {
      expect(member.value().is_object() && member.value().contains("timestamp") &&
                 member.value()["timestamp"].is_number_unsigned() &&
                 member.value().contains("value"),
             "member without timestamp and value: " + member.key());
    }
  }
  return keys;
}

// Runs one export and checks it against the keys the store must hold.
template <typename Export>
void check_export(Export export_text, const std::set<std::string>& keys, bool all_utf8,
                  bool timestamps) {
  std::string text;
  try {
    text = export_text();
  } catch (const nlohmann::json::type_error& error) {
    expect(!all_utf8, std::string("type error with valid keys: ") + error.what());
    expect(error.id == 316, std::string("unexpected type error: ") + error.what());
    return;
  }
  expect(all_utf8, "an invalid UTF-8 key was exported");
  expect(keys_of(text, timestamps) == keys, "exported keys differ from the store's");
}

}  // namespace

void check_store(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  DebugData::enabled = true;
  DebugDataInternal store;
  std::map<std::string, int> kinds;  // key -> index of the alternative last published

  const std::size_t operations = in.byte() % 32;
  for (std::size_t op = 0; op < operations && in.left() > 0; ++op) {
    const std::uint8_t code = in.byte();
    const std::string key = in.bytes(in.byte() % 24);
    if (code % 5 == 0) {
      store.erase(key);
      kinds.erase(key);
    } else {
      const DebugValue value = value_of(in);
      store.set(key, value);
      kinds[key] = static_cast<int>(value.index());
    }
  }

  std::set<std::string> keys;
  bool all_utf8 = true;
  for (const auto& [key, kind] : kinds) {
    keys.insert(key);
    all_utf8 = all_utf8 && is_utf8(key);
  }
  const std::vector<std::string> listed = store.get_keys();
  expect(
      std::set<std::string>(listed.begin(), listed.end()) == keys && listed.size() == keys.size(),
      "get_keys differs from the published keys");
  for (const auto& [key, kind] : kinds) {
    expect(store.has(key) && static_cast<int>(store.get_with_timestamp(key).first.index()) == kind,
           "a published value is missing or of another kind");
  }

  const int indent = static_cast<int>(in.byte() % 5) - 1;
  check_export([&] { return store.to_json(indent); }, keys, all_utf8, true);
  check_export([&] { return store.to_json_no_timestamps(indent); }, keys, all_utf8, false);

  const int precision = in.raw<int>();
  const int width = in.byte();
  for (const auto& [key, kind] : kinds) {
    const std::string text = store.format(key, precision, width);
    const DebugValue value = store.get_with_timestamp(key).first;
    expect(text == store.format_val(value, precision, width), "format differs from format_val");
    expect(text.size() >= static_cast<std::size_t>(width), "text narrower than its width");
    if (precision > 149) {
      expect(text == store.format_val(value, 149, width), "precision beyond 149 digits changed");
    }
  }
}

}  // namespace fuzz
