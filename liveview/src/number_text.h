// Numbers as text, the same under every locale: the live view's log lines, URLs and status texts
// write numbers only through here (a host's global locale would group "8420" as "8.420").
#ifndef BLOCKSUPPORT_LIVEVIEW_NUMBER_TEXT_H
#define BLOCKSUPPORT_LIVEVIEW_NUMBER_TEXT_H

#include <charconv>
#include <cstdint>
#include <string>

namespace blocksupport::liveview {

// Returns `value` in decimal digits, with a leading '-' when negative.
inline std::string decimal(std::int64_t value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace blocksupport::liveview

#endif  // BLOCKSUPPORT_LIVEVIEW_NUMBER_TEXT_H
