// The status-cache wrapper, over the stand-in store, with arbitrary names, texts and lengths. The
// expected text of a read is worked out from what was last written: cut to max_length, ended at
// its first NUL, every byte outside 0x20 to 0x7F shown as '.'.
#include <statuscache.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz_checks.h"
#include "status_cache.h"

namespace fuzz {

namespace {

std::string readable(std::string text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7F) c = '.';
  }
  return text;
}

}  // namespace

void check_status_cache(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::string group = in.bytes(in.byte() % 16);
  const std::string entry = in.bytes(in.byte() % 16);
  // Lengths up to 4095 keep each input quick; a negative one is refused before any store call.
  const int max_length = static_cast<int>(in.raw<std::int16_t>()) % 4096;

  // Each input starts from an empty store, as a process does.
  expect(StatusCache::n_instances == 0, "objects left from an earlier input");
  sc_release_memory();
  std::optional<StatusCache> cache;
  try {
    cache.emplace(group, entry, max_length);
  } catch (const std::invalid_argument& error) {
    expect(max_length < 0, std::string("refused a valid length: ") + error.what());
    return;
  } catch (const std::runtime_error& error) {
    // The stand-in refuses an empty group name (the name ends at its first NUL, and so does the
    // message's copy of it).
    const std::string message = error.what();
    const std::string expected = "Failed to create scache group: " + group;
    expect(message == expected.c_str() && group.c_str()[0] == '\0',
           "unexpected failure: " + message);
    return;
  }
  expect(max_length >= 0, "accepted a negative length");
  expect(StatusCache::n_instances == 1, "object not counted");

  const auto length = static_cast<std::size_t>(max_length);
  std::string written(length, ' ');  // what the store holds; nothing is written when it is empty
  while (in.left() > 0) {
    const std::uint8_t code = in.byte();
    if (code % 3 == 0) {
      try {
        const std::string text = cache->get();
        expect(text == readable(written), "read differs from the last write");
      } catch (const std::runtime_error& error) {
        expect(written.empty() && max_length == 0, std::string("read failed: ") + error.what());
      }
    } else {
      std::string value = in.bytes(in.byte());
      try {
        cache->set(value, (code & 4) != 0);
      } catch (const std::runtime_error& error) {
        throw FuzzFailure(std::string("write failed: ") + error.what());
      }
      if (value.size() > length) value.resize(length);
      written = value;
    }
  }
  cache.reset();
  expect(StatusCache::n_instances == 0, "object not counted out");
}

}  // namespace fuzz
