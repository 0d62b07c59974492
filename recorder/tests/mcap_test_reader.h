// A small MCAP reader for the recorder's C++ suite, so that what a file holds is checked under the
// sanitizers too (the Node tests read the same files with the readers of other projects). It reads
// the records in file order, chunks included (zstd or uncompressed), and keeps the schemas,
// channels and messages; a channel id that comes back with a different record, a chunk whose
// CRC or length is wrong, or a record that runs past the end, makes the file invalid.
#ifndef BLOCKSUPPORT_RECORDER_MCAP_TEST_READER_H
#define BLOCKSUPPORT_RECORDER_MCAP_TEST_READER_H

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace McapTestReader {

struct McapMessage {
  std::uint16_t channel;
  std::string topic;
  std::string schema;  // the schema's name
  std::uint64_t log_time_ns;
  std::uint64_t publish_time_ns;
  std::string data;
};

struct McapFile {
  // Empty when the file is valid; else what is wrong.
  std::string error;
  bool has_footer = false;
  std::map<std::uint16_t, std::string> schemas;          // id: name
  std::map<std::uint16_t, std::string> channel_records;  // id: the record's content
  std::map<std::uint16_t, std::string> topics;           // id: topic
  std::vector<McapMessage> messages;                     // in file order
  // The metadata records by name (the last of a name), each as its entries.
  std::map<std::string, std::map<std::string, std::string>> metadata;
};

namespace mcap_internal {

struct Cursor {
  const std::string& bytes;
  std::size_t at;
  std::size_t end;
  bool ok = true;
  template <typename T>
  T number() {
    T value{};
    if (at + sizeof value > end) {
      ok = false;
      at = end;
      return value;
    }
    std::memcpy(&value, bytes.data() + at, sizeof value);
    at += sizeof value;
    return value;
  }
  std::string text() {
    const auto size = number<std::uint32_t>();
    if (!ok || at + size > end) {
      ok = false;
      return {};
    }
    std::string out = bytes.substr(at, size);
    at += size;
    return out;
  }
};

inline void read_records(const std::string& bytes, std::size_t at, std::size_t end, McapFile& file,
                         bool in_chunk);

inline void read_record(std::uint8_t opcode, const std::string& bytes, std::size_t at,
                        std::size_t end, McapFile& file) {
  Cursor c{bytes, at, end};
  switch (opcode) {
    case 0x02:
      file.has_footer = true;
      break;
    case 0x03: {
      const auto id = c.number<std::uint16_t>();
      file.schemas[id] = c.text();
      break;
    }
    case 0x04: {
      const auto id = c.number<std::uint16_t>();
      const std::string content = bytes.substr(at, end - at);
      c.number<std::uint16_t>();
      const std::string topic = c.text();
      const auto known = file.channel_records.find(id);
      if (known != file.channel_records.end() && known->second != content) {
        file.error = "channel " + std::to_string(id) + " (" + topic +
                     ") differs from the earlier "
                     "record of the same id (" +
                     file.topics[id] + ")";
      }
      file.channel_records[id] = content;
      file.topics[id] = topic;
      break;
    }
    case 0x05: {
      McapMessage message;
      message.channel = c.number<std::uint16_t>();
      c.number<std::uint32_t>();
      message.log_time_ns = c.number<std::uint64_t>();
      message.publish_time_ns = c.number<std::uint64_t>();
      if (!c.ok) break;
      message.data = bytes.substr(c.at, end - c.at);
      const auto topic = file.topics.find(message.channel);
      if (topic == file.topics.end()) {
        file.error = "message on channel " + std::to_string(message.channel) + " before its record";
        break;
      }
      message.topic = topic->second;
      Cursor schema{file.channel_records[message.channel], 2, 4};
      const auto schema_id = schema.number<std::uint16_t>();
      message.schema = file.schemas.count(schema_id) ? file.schemas[schema_id] : "";
      file.messages.push_back(std::move(message));
      break;
    }
    case 0x06: {
      c.number<std::uint64_t>();
      c.number<std::uint64_t>();
      const auto uncompressed_size = c.number<std::uint64_t>();
      const auto crc = c.number<std::uint32_t>();
      const std::string compression = c.text();
      const auto size = c.number<std::uint64_t>();
      if (!c.ok || c.at + size > end) {
        c.ok = false;
        break;
      }
      std::string records;
      if (compression == "zstd") {
        records.resize(uncompressed_size);
        const std::size_t got =
            ZSTD_decompress(records.data(), records.size(), bytes.data() + c.at, size);
        if (ZSTD_isError(got) || got != uncompressed_size) {
          file.error = "a chunk does not decompress to its size";
          break;
        }
      } else if (compression.empty()) {
        records = bytes.substr(c.at, size);
      } else {
        file.error = "unknown compression " + compression;
        break;
      }
      const auto computed = static_cast<std::uint32_t>(crc32(
          0, reinterpret_cast<const Bytef*>(records.data()), static_cast<uInt>(records.size())));
      if (crc != 0 && crc != computed) {
        file.error = "a chunk's CRC is wrong";
        break;
      }
      read_records(records, 0, records.size(), file, true);
      break;
    }
    case 0x0C: {
      const std::string name = c.text();
      const auto size = c.number<std::uint32_t>();
      const std::size_t entries_end = c.at + size;
      if (!c.ok || entries_end > end) {
        c.ok = false;
        break;
      }
      std::map<std::string, std::string> entries;
      while (c.ok && c.at < entries_end) {
        std::string key = c.text();
        entries[key] = c.text();
      }
      file.metadata[name] = entries;
      break;
    }
    default:
      break;
  }
  if (!c.ok && file.error.empty()) file.error = "a record ends early";
}

inline void read_records(const std::string& bytes, std::size_t at, std::size_t end, McapFile& file,
                         bool in_chunk) {
  while (at < end && file.error.empty()) {
    if (!in_chunk && at + 8 == end) break;  // the closing magic
    if (at + 9 > end) {
      file.error = "a record header is cut";
      return;
    }
    const auto opcode = static_cast<std::uint8_t>(bytes[at]);
    std::uint64_t length;
    std::memcpy(&length, bytes.data() + at + 1, 8);
    if (at + 9 + length > end) {
      file.error = "a record runs past the end";
      return;
    }
    read_record(opcode, bytes, at + 9, static_cast<std::size_t>(at + 9 + length), file);
    at += 9 + static_cast<std::size_t>(length);
    // The summary repeats the schemas and channels: they are read as records too.
  }
}

}  // namespace mcap_internal

// Returns what the MCAP file at `path` holds.
inline McapFile read_mcap(const std::string& path) {
  McapFile file;
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 16 || bytes.compare(0, 8, std::string("\x89MCAP0\r\n", 8)) != 0) {
    file.error = "no MCAP magic";
    return file;
  }
  mcap_internal::read_records(bytes, 8, bytes.size(), file, false);
  if (file.error.empty() && !file.has_footer) file.error = "no footer";
  return file;
}

}  // namespace McapTestReader

#endif  // BLOCKSUPPORT_RECORDER_MCAP_TEST_READER_H
