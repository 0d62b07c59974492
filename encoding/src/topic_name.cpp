// Topic names of store keys: "/" + key, its dots as topic levels, with every other byte a plot
// path cannot hold escaped.
#include "debug_value_cdr.h"

namespace blocksupport::encoding {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool escape_at(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && text[i] == '_' && hex_value(text[i + 1]) >= 0 &&
         hex_value(text[i + 2]) >= 0;
}

// Returns whether the dot at `i` separates two levels that are not empty: not the first or last
// byte, and no dot next to it. Other dots are escaped, so that no topic has an empty level.
bool level_separator(std::string_view key, std::size_t i) {
  return key[i] == '.' && i > 0 && i + 1 < key.size() && key[i - 1] != '.' && key[i + 1] != '.';
}

}  // namespace

std::string topic_for_key(std::string_view key) {
  std::string topic = "/";
  topic.reserve(key.size() + 1);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (level_separator(key, i)) {
      topic += '/';
      continue;
    }
    // A "_" is ambiguous where a reader would take it for an escape, and at the start, which
    // keeps "/_name" topics free for the library's own.
    const bool plain_underscore = c == '_' && i != 0 && !escape_at(key, i);
    if (kept(c) || plain_underscore) {
      topic += static_cast<char>(c);
    } else {
      topic += '_';
      topic += kHex[c >> 4];
      topic += kHex[c & 0xf];
    }
  }
  return topic;
}

std::optional<std::string> key_for_topic(std::string_view topic) {
  if (topic.empty() || topic[0] != '/') return std::nullopt;
  const std::string_view escaped = topic.substr(1);
  std::string key;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escape_at(escaped, i)) {
      key += static_cast<char>(hex_value(escaped[i + 1]) * 16 + hex_value(escaped[i + 2]));
      i += 2;
    } else if (escaped[i] == '/') {
      key += '.';
    } else {
      key += escaped[i];
    }
  }
  // Only a topic written by topic_for_key names a key.
  if (topic_for_key(key) != topic) return std::nullopt;
  return key;
}

}  // namespace blocksupport::encoding
