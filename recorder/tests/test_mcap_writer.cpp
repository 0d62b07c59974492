// The MCAP writer alone: what its chunks hold.
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "recorder_test_support.h"

namespace {

using blocksupport::recorder::McapWriter;

template <typename T>
T at(const std::string& bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Each chunk's CRC is zlib's of its uncompressed records, whatever their length (the processor's
// CRC instructions take blocks of 16 or 8 bytes and leave the rest to zlib), whether the records
// compress (zeros) or not (noise).
TEST(McapWriter, EachChunksCrcIsZlibsOfItsRecords) {
  const std::size_t kSizes[] = {0,  1,  7,   15,  16,  17,  32,   33,   63,    64,
                                65, 80, 127, 128, 129, 200, 1000, 4099, 65536, 100003};
  std::mt19937 random(3);
  for (const bool noise : {false, true}) {
    std::vector<McapWriter::Chunk> chunks;
    McapWriter::Options options{"ros2", "test", 1};  // a chunk per message
    options.chunk_output = [&chunks](McapWriter::Chunk&& chunk) {
      chunks.push_back(std::move(chunk));
      return 0;
    };
    McapWriter writer(-1, std::move(options));
    const std::uint16_t schema = writer.add_schema("std_msgs/msg/Int32", "ros2msg", "int32 data");
    const std::uint16_t channel = writer.add_channel(schema, "/data", "cdr", {});
    for (const std::size_t size : kSizes) {
      std::string data(size, '\0');
      if (noise) {
        for (char& c : data) c = static_cast<char>(random());
      }
      ASSERT_EQ(writer.add_message(channel, 1000 + size, data), 0);
    }
    ASSERT_EQ(chunks.size(), std::size(kSizes));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE("noise " + std::to_string(noise) + ", data of " + std::to_string(kSizes[i]) +
                   " bytes");
      // The chunk record: opcode, length, start, end, uncompressed size, CRC, compression, the
      // records' size and the records.
      const std::string& bytes = chunks[i].bytes;
      const auto uncompressed = at<std::uint64_t>(bytes, 1 + 8 + 8 + 8);
      const auto crc = at<std::uint32_t>(bytes, 1 + 8 + 8 + 8 + 8);
      const auto name_size = at<std::uint32_t>(bytes, 1 + 8 + 8 + 8 + 8 + 4);
      const std::string compression = bytes.substr(1 + 8 + 8 + 8 + 8 + 4 + 4, name_size);
      const std::size_t body_at = 1 + 8 + 8 + 8 + 8 + 4 + 4 + name_size + 8;
      const auto body_size = at<std::uint64_t>(bytes, body_at - 8);
      std::string records(uncompressed, '\0');
      if (compression == "zstd") {
        ASSERT_EQ(
            ZSTD_decompress(records.data(), records.size(), bytes.data() + body_at, body_size),
            uncompressed);
      } else {
        ASSERT_EQ(compression, "");
        records = bytes.substr(body_at, body_size);
      }
      // The message record: 31 bytes before its data (the first chunk also names its schema and
      // channel).
      if (i > 0) {
        EXPECT_EQ(records.size(), 31 + kSizes[i]);
      }
      EXPECT_EQ(crc,
                static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(records.data()),
                                                 static_cast<uInt>(records.size()))));
    }
  }
}

}  // namespace
