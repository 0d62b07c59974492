// Topic names of store keys: "/" + key, its dots as topic levels, kept in UTF-8, with only the
// bytes that would change its levels or are not UTF-8 escaped.
#include "debug_value_cdr.h"

namespace blocksupport::encoding {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The rule of earlier versions, which escaped every byte but ASCII letters and digits (and "_"):
// their recordings name topics so, and their topics still give their keys back.
bool kept_before(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Returns the length of the UTF-8 sequence of one character at `i` (shortest form, not a
// surrogate, at most U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    if (c == 0xe0) low = 0xa0;   // no overlong form
    if (c == 0xed) high = 0x9f;  // no surrogate
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;  // at most U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  }
  return length;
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

// Writes the topic of `key`; `utf8` false follows the rule of earlier versions.
std::string topic_by_rule(std::string_view key, bool utf8) {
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
    if (c == '_') {
      if (i != 0 && !escape_at(key, i)) {
        topic += '_';
        continue;
      }
    } else if (utf8 && c != '/' && c != '.') {
      if (const std::size_t length = utf8_length(key, i)) {
        topic.append(key.substr(i, length));
        i += length - 1;
        continue;
      }
    } else if (!utf8 && kept_before(c)) {
      topic += static_cast<char>(c);
      continue;
    }
    topic += '_';
    topic += kHex[c >> 4];
    topic += kHex[c & 0xf];
  }
  return topic;
}

}  // namespace

std::string topic_for_key(std::string_view key) { return topic_by_rule(key, true); }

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
  // Only a topic written by topic_for_key (or by an earlier version's rule) names a key.
  if (topic_for_key(key) != topic && topic_by_rule(key, false) != topic) return std::nullopt;
  return key;
}

}  // namespace blocksupport::encoding
