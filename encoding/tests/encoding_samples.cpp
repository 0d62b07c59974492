// Prints one sample of every message type as JSON lines, {"name", "definition", "cdr" (hex)}, for
// the Node test that decodes them with the readers the viewers use (decode.test.cjs). The values
// are sample_values.h's and a registered block of every kind of setting.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "debug_value_cdr.h"
#include "sample_values.h"

namespace Enc = blocksupport::encoding;

namespace {

void print(const Enc::MessageType& type, const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  for (std::uint8_t byte : bytes) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[byte >> 4];
    hex += digits[byte & 0xf];
  }
  const nlohmann::json line = {{"name", type.name}, {"definition", type.definition}, {"cdr", hex}};
  std::puts(line.dump().c_str());
}

}  // namespace

int main() {
  std::vector<std::uint8_t> bytes;
  for (const DebugValue& value : sample_values()) {
    Enc::encode(value, bytes);
    print(Enc::value_type(value.index()), bytes);
  }
  Quenvar::Block block("detector");
  Quenvar::BlockConfiguration first, second;
  first.set("enabled", true);
  first.set("threshold", 3);
  first.set("gain", 0.25);
  first.set("mode", std::string("fast"));
  second.set("mask", std::vector<bool>{true, false});
  second.set("sizes", std::vector<int>{4, 8});
  second.set("weights", std::vector<double>{0.5, -1.0});
  second.set("names", std::vector<std::string>{"a", "b"});
  Quenvar::Block other("empty");
  Enc::encode_blocks(
      {Enc::snapshot_block(block, first, second),
       Enc::snapshot_block(other, Quenvar::BlockConfiguration(), Quenvar::BlockConfiguration())},
      bytes);
  print(Enc::blocks_type(), bytes);
  return 0;
}
