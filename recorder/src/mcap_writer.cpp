// The MCAP writer: records laid out as the MCAP file format documents them (mcap.dev). Every
// number is little-endian; a string is a 32-bit length and its bytes; a map is the
// 32-bit length in bytes of its entries and the entries.
#include "mcap_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#if defined(__aarch64__)
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace blocksupport::recorder {

namespace {

constexpr char kMagic[] = "\x89MCAP0\r\n";
constexpr std::size_t kMagicSize = 8;

enum Opcode : std::uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kStatistics = 0x0B,
  kMetadata = 0x0C,
  kMetadataIndex = 0x0D,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

// Appends little-endian fields to a byte string.
class Bytes {
 public:
  explicit Bytes(std::string& out) : out_(out) {}
  template <typename T>
  Bytes& number(T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      out_.push_back(static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i) & 0xFF));
    }
    return *this;
  }
  Bytes& text(std::string_view value) {
    number(static_cast<std::uint32_t>(value.size()));
    out_.append(value);
    return *this;
  }
  Bytes& string_map(const std::map<std::string, std::string>& entries) {
    std::string body;
    Bytes inner(body);
    for (const auto& entry : entries) inner.text(entry.first).text(entry.second);
    return text(body);
  }

 private:
  std::string& out_;
};

// Stores `value` little-endian at `at`.
template <typename T>
void put(char* at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    at[i] = static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i) & 0xFF);
  }
}

// Returns the little-endian T stored at `at` of `bytes`.
template <typename T>
T get(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= std::uint64_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
  }
  return static_cast<T>(value);
}

// Returns the record with `opcode` and `content`.
std::string record(Opcode opcode, const std::string& content) {
  std::string out;
  out.reserve(9 + content.size());
  Bytes(out).number(static_cast<std::uint8_t>(opcode)).number(std::uint64_t{content.size()});
  out += content;
  return out;
}

std::uint32_t zlib_crc(std::uint32_t crc, const char* data, std::size_t size) {
  // zlib takes at most 4 GiB at a time.
  while (size > 0) {
    const auto step = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data), step));
    data += step;
    size -= step;
  }
  return crc;
}

// The chunk CRC is the writer's largest cost after zstd. On ARM64 (the device) the
// processor's CRC32 instructions compute it, where it has them (checked once, at run time);
// zlib's portable CRC elsewhere.
#if defined(__aarch64__)
// The CRC32 instructions (ARMv8.1, optional in ARMv8.0), eight bytes each.
__attribute__((target("+crc"))) std::uint32_t instruction_crc(std::uint32_t crc, const char* data,
                                                              std::size_t size) {
  for (; size >= 8; data += 8, size -= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    crc = __crc32d(crc, word);
  }
  for (; size > 0; ++data, --size) crc = __crc32b(crc, static_cast<std::uint8_t>(*data));
  return crc;
}

// Returns zlib's crc32(crc, data, size).
std::uint32_t crc_of(std::uint32_t crc, const char* data, std::size_t size) {
  static const bool has_crc = (::getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
  if (!has_crc) return zlib_crc(crc, data, size);
  return ~instruction_crc(~crc, data, size);
}
#else
std::uint32_t crc_of(std::uint32_t crc, const char* data, std::size_t size) {
  return zlib_crc(crc, data, size);
}
#endif

// The fixed part of a chunk index record and one entry of its offsets map.
constexpr std::uint64_t kChunkIndexFixed = 9 + 8 * 4 + 4 + 8 + 4 + 4 + 8 * 2;
constexpr std::uint64_t kChunkIndexEntry = 2 + 8;
// Room reserved beyond the summary for metadata records that a writer adds before finishing.
constexpr std::uint64_t kTailReserve = 1024;
// The statistics record without its per-channel counts, the data end, the summary offsets (at
// most four groups), the footer and the magic.
constexpr std::uint64_t kSummaryFixed =
    (9 + 8 + 2 + 4 * 4 + 8 * 2 + 4) + (9 + 4) + 4 * (9 + 1 + 8 + 8) + (9 + 8 + 8 + 4) + 8;

}  // namespace

struct McapWriter::Compressor {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  std::string out;  // kept at the largest bound yet: no chunk clears it again
  ~Compressor() { ZSTD_freeCCtx(context); }

  // Returns the compressed form of `in`, or null when zstd fails (memory); it stays until the
  // next call.
  const char* compress(const std::string& in, std::size_t& size) {
    const std::size_t bound = ZSTD_compressBound(in.size());
    if (out.size() < bound) out.resize(bound);
    // Level 1: the recorder's thread must keep up with the publishers; the ratio on debug data
    // is close to that of the default level.
    size = ZSTD_compressCCtx(context, out.data(), bound, in.data(), in.size(), 1);
    return ZSTD_isError(size) ? nullptr : out.data();
  }
};

McapWriter::McapWriter(int fd, Options options)
    : fd_(fd), options_(std::move(options)), compressor_(std::make_unique<Compressor>()) {
  summary_bytes_ = kSummaryFixed;
}

McapWriter::~McapWriter() = default;

int McapWriter::append(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const int error = wrote < 0 ? errno : ENOSPC;
      // Cut back whatever part of the record reached the file, so it ends with a whole record.
      if (done > 0) {
        while (::ftruncate(fd_, static_cast<off_t>(offset_)) != 0 && errno == EINTR) {
        }
        ::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET);
      }
      return error;
    }
    done += static_cast<std::size_t>(wrote);
  }
  offset_ += bytes.size();
  return 0;
}

std::string McapWriter::file_start(const Options& options) {
  std::string header;
  Bytes(header).text(options.profile).text(options.library);
  return std::string(kMagic, kMagicSize) + record(kHeader, header);
}

std::string McapWriter::metadata_record(std::string_view name,
                                        const std::map<std::string, std::string>& entries) {
  std::string content;
  Bytes(content).text(name).string_map(entries);
  return record(kMetadata, content);
}

std::string McapWriter::file_end_without_summary() {
  std::string data_end, footer;
  Bytes(data_end).number(std::uint32_t{0});
  Bytes(footer).number(std::uint64_t{0}).number(std::uint64_t{0}).number(std::uint32_t{0});
  return record(kDataEnd, data_end) + record(kFooter, footer) + std::string(kMagic, kMagicSize);
}

int McapWriter::start() { return append(file_start(options_)); }

std::uint16_t McapWriter::add_schema(std::string_view name, std::string_view encoding,
                                     std::string_view data) {
  const auto id = static_cast<std::uint16_t>(schema_records_.size() + 1);
  std::string content;
  Bytes(content).number(id).text(name).text(encoding).text(data);
  schema_records_.push_back(record(kSchema, content));
  open_chunk_ += schema_records_.back();
  open_has_schema_.resize(id, false);
  open_has_schema_[id - 1u] = true;
  summary_bytes_ += schema_records_.back().size();
  return id;
}

std::uint16_t McapWriter::add_channel(std::uint16_t schema_id, std::string_view topic,
                                      std::string_view message_encoding,
                                      const std::map<std::string, std::string>& metadata) {
  if (!has_channel_room()) return 0;
  const auto id = static_cast<std::uint16_t>(channel_records_.size() + 1);
  std::string content;
  Bytes(content)
      .number(id)
      .number(schema_id)
      .text(topic)
      .text(message_encoding)
      .string_map(metadata);
  channel_records_.push_back(record(kChannel, content));
  open_chunk_ += channel_records_.back();
  channel_schemas_.push_back(schema_id);
  open_has_channel_.resize(id, false);
  open_has_channel_[id - 1u] = true;
  open_index_.resize(id);
  channel_counts_.resize(id, 0);
  // The record itself and its count in the statistics.
  summary_bytes_ += channel_records_.back().size() + 2 + 8;
  return id;
}

int McapWriter::add_message(std::uint16_t channel_id, std::uint64_t log_time_ns,
                            std::uint64_t publish_time_ns, std::string_view data) {
  if (channel_id == 0 || channel_id > channel_records_.size()) return EINVAL;
  // Ring mode: a chunk names the schema and channel of each of its messages itself.
  if (options_.repeat_records_per_chunk && !open_has_channel_[channel_id - 1u]) {
    const std::uint16_t schema_id = channel_schemas_[channel_id - 1u];
    if (schema_id >= 1 && schema_id <= schema_records_.size() &&
        !open_has_schema_[schema_id - 1u]) {
      open_chunk_ += schema_records_[schema_id - 1u];
      open_has_schema_[schema_id - 1u] = true;
    }
    open_chunk_ += channel_records_[channel_id - 1u];
    open_has_channel_[channel_id - 1u] = true;
  }
  if (open_messages_ == 0) {
    open_start_ = log_time_ns;
    open_end_ = log_time_ns;
  }
  open_start_ = std::min(open_start_, log_time_ns);
  open_end_ = std::max(open_end_, log_time_ns);
  MessageIndex& index = open_index_[channel_id - 1u];
  if (index.empty()) open_channels_.push_back(channel_id);
  // Each channel's messages are numbered from 0.
  const auto sequence = static_cast<std::uint32_t>(channel_counts_[channel_id - 1u] + index.size());
  index.emplace_back(log_time_ns, open_chunk_.size());
  ++open_messages_;
  // Written in place: this is the one record per publication, its fixed fields in one append.
  char header[1 + 8 + 2 + 4 + 8 + 8];
  put(header, static_cast<std::uint8_t>(kMessage));
  put(header + 1, std::uint64_t{2 + 4 + 8 + 8 + data.size()});
  put(header + 9, channel_id);
  put(header + 11, sequence);
  put(header + 15, log_time_ns);
  put(header + 23, publish_time_ns);
  open_chunk_.append(header, sizeof header);
  open_chunk_.append(data);
  if (open_chunk_.size() >= options_.chunk_bytes) return flush_chunk();
  return 0;
}

std::uint64_t McapWriter::pending_bytes() const {
  // A chunk never grows by more than zstd's bound, its indexes by 16 bytes per message and 15
  // per channel, and its index entry in the summary by one map entry per channel.
  const std::uint64_t chunk =
      open_chunk_.empty() ? 0
                          : 9 + 8 * 3 + 4 + 4 + 4 + 8 + ZSTD_COMPRESSBOUND(open_chunk_.size()) +
                                open_messages_ * 16 +
                                open_channels_.size() * (15 + kChunkIndexEntry) + kChunkIndexFixed;
  return chunk + summary_bytes_;
}

void McapWriter::build_chunk(const std::string& records,
                             const std::vector<std::pair<std::uint16_t, MessageIndex*>>& index,
                             std::uint64_t start, std::uint64_t end, Chunk& chunk) const {
  chunk.bytes.clear();
  chunk.index_offsets.clear();
  chunk.counts.clear();
  chunk.last_messages.clear();
  std::size_t compressed_size = 0;
  const char* compressed = compressor_->compress(records, compressed_size);
  chunk.zstd = compressed != nullptr && compressed_size < records.size();
  const std::string_view body =
      chunk.zstd ? std::string_view(compressed, compressed_size) : std::string_view(records);
  // Built in place, in one buffer of the exact size: the chunk record, then its message indexes.
  const std::string_view compression = chunk.zstd ? "zstd" : "";
  const std::uint64_t content_size = 8 + 8 + 8 + 4 + 4 + compression.size() + 8 + body.size();
  std::size_t index_bytes = 0;
  for (const auto& channel : index) index_bytes += 9 + 2 + 4 + 16 * channel.second->size();
  chunk.bytes.reserve(9 + content_size + index_bytes);
  Bytes(chunk.bytes)
      .number(static_cast<std::uint8_t>(kChunk))
      .number(content_size)
      .number(start)
      .number(end)
      .number(std::uint64_t{records.size()})
      .number(crc_of(0, records.data(), records.size()))
      .text(compression)
      .number(std::uint64_t{body.size()});
  chunk.bytes += body;
  chunk.chunk_length = chunk.bytes.size();
  chunk.start_time = start;
  chunk.end_time = end;
  chunk.compressed = body.size();
  chunk.uncompressed = records.size();
  for (const auto& channel : index) {
    MessageIndex& messages = *channel.second;
    chunk.counts.emplace_hint(chunk.counts.end(), channel.first, messages.size());
    chunk.last_messages.emplace_back(channel.first, messages.back().second);
    // Entries in log-time order; messages of one time stay in the order they were written.
    if (!std::is_sorted(messages.begin(), messages.end(),
                        [](const auto& x, const auto& y) { return x.first < y.first; })) {
      std::stable_sort(messages.begin(), messages.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    chunk.index_offsets.emplace_back(channel.first, chunk.bytes.size());
    const std::uint32_t entries = static_cast<std::uint32_t>(16 * messages.size());
    Bytes out(chunk.bytes);
    out.number(static_cast<std::uint8_t>(kMessageIndex))
        .number(std::uint64_t{2 + 4 + entries})
        .number(channel.first)
        .number(entries);
    // The entries, 16 bytes each, stored in place.
    const std::size_t at = chunk.bytes.size();
    chunk.bytes.resize(at + entries);
    char* entry = &chunk.bytes[at];
    for (const auto& message : messages) {
      put(entry, message.first);
      put(entry + 8, message.second);
      entry += 16;
    }
  }
}

int McapWriter::flush_chunk() {
  if (open_chunk_.empty()) return 0;
  std::sort(open_channels_.begin(), open_channels_.end());
  std::vector<std::pair<std::uint16_t, MessageIndex*>> index;
  index.reserve(open_channels_.size());
  for (const std::uint16_t channel : open_channels_) {
    index.emplace_back(channel, &open_index_[channel - 1u]);
  }
  // A chunk that goes elsewhere leaves with its buffer; one for the file fills the last one's.
  Chunk handed;
  Chunk& chunk = options_.chunk_output ? handed : written_;
  build_chunk(open_chunk_, index, open_start_, open_end_, chunk);
  // The next chunk fills the same buffers.
  open_chunk_.clear();
  for (const std::uint16_t channel : open_channels_) open_index_[channel - 1u].clear();
  open_channels_.clear();
  open_messages_ = 0;
  std::fill(open_has_schema_.begin(), open_has_schema_.end(), false);
  std::fill(open_has_channel_.begin(), open_has_channel_.end(), false);
  if (options_.chunk_output) {
    // The channels' message numbers go on across chunks, as in a file.
    for (const auto& count : chunk.counts) channel_counts_[count.first - 1u] += count.second;
    return options_.chunk_output(std::move(handed));
  }
  return append_chunk(chunk);
}

bool McapWriter::take_latest(const Chunk& chunk, LatestMessages& latest) {
  // The chunk record: opcode, length, start, end, uncompressed size and CRC, compression, the
  // records' length and the records.
  const char* at = chunk.bytes.data() + 1 + 8 + 8 + 8 + 8 + 4;
  std::uint32_t name_size = 0;
  for (int i = 0; i < 4; ++i)
    name_size |= std::uint32_t{static_cast<std::uint8_t>(at[i])} << (8 * i);
  at += 4 + name_size + 8;
  const std::size_t body = chunk.compressed;
  std::string records;
  if (chunk.zstd) {
    records.resize(chunk.uncompressed);
    const std::size_t size = ZSTD_decompress(records.data(), records.size(), at, body);
    if (ZSTD_isError(size) || size != records.size()) return false;
  } else {
    records.assign(at, body);
  }
  for (const auto& last : chunk.last_messages) {
    const auto length = get<std::uint64_t>(records, last.second + 1);
    latest[last.first] = records.substr(last.second, 9 + length);
  }
  return true;
}

McapWriter::Chunk McapWriter::key_frame(const LatestMessages& latest) const {
  std::string records;
  std::map<std::uint16_t, MessageIndex> index;
  const auto log_time = [](const std::string& message) {
    // After the opcode, length, channel id and sequence.
    return get<std::uint64_t>(message, 9 + 2 + 4);
  };
  // A key whose type changed has a channel per type: only its newest value counts.
  std::map<std::string_view, std::pair<std::uint64_t, std::uint16_t>> newest_by_topic;
  for (const auto& message : latest) {
    const std::uint16_t channel = message.first;
    if (channel == 0 || channel > channel_records_.size()) continue;
    // The channel record: opcode, length, id, schema id, then the topic.
    const std::string& channel_record = channel_records_[channel - 1u];
    const auto size = get<std::uint32_t>(channel_record, 9 + 2 + 2);
    const std::string_view topic(channel_record.data() + 9 + 2 + 2 + 4, size);
    const std::pair<std::uint64_t, std::uint16_t> stamp(log_time(message.second), channel);
    auto found = newest_by_topic.emplace(topic, stamp).first;
    found->second = std::max(found->second, stamp);
  }
  std::vector<bool> newest(channel_records_.size() + 1, false);
  for (const auto& topic : newest_by_topic) newest[topic.second.second] = true;
  std::vector<bool> has_schema(schema_records_.size(), false);
  std::uint64_t start = 0, end = 0;
  for (const auto& message : latest) {
    const std::uint16_t channel = message.first;
    if (channel == 0 || channel > channel_records_.size() || !newest[channel]) continue;
    const std::uint16_t schema = channel_schemas_[channel - 1u];
    if (schema >= 1 && schema <= schema_records_.size() && !has_schema[schema - 1u]) {
      records += schema_records_[schema - 1u];
      has_schema[schema - 1u] = true;
    }
    records += channel_records_[channel - 1u];
    const std::uint64_t time = log_time(message.second);
    start = index.empty() ? time : std::min(start, time);
    end = std::max(end, time);
    index[channel].emplace_back(time, records.size());
    records += message.second;
  }
  if (records.empty()) return Chunk{};
  std::vector<std::pair<std::uint16_t, MessageIndex*>> channels;
  for (auto& channel : index) channels.emplace_back(channel.first, &channel.second);
  Chunk chunk;
  build_chunk(records, channels, start, end, chunk);
  return chunk;
}

int McapWriter::append_chunk(const Chunk& chunk) {
  ChunkIndex entry{chunk.start_time,
                   chunk.end_time,
                   offset_,
                   chunk.chunk_length,
                   chunk.bytes.size() - chunk.chunk_length,
                   chunk.compressed,
                   chunk.uncompressed,
                   {}};
  for (const auto& index : chunk.index_offsets) {
    entry.index_offsets.emplace_back(index.first, offset_ + index.second);
  }
  // The chunk is written only where the file system has room for it and for the summary after
  // it, which then always fits after the last complete chunk: the room stays reserved past the
  // end of the file until the summary takes it.
  if (::fallocate(
          fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset_),
          static_cast<off_t>(chunk.bytes.size() + summary_bytes_ + kChunkIndexFixed + kTailReserve +
                             entry.index_offsets.size() * kChunkIndexEntry)) != 0 &&
      (errno == ENOSPC || errno == EDQUOT)) {
    return errno;
  }
  if (const int error = append(chunk.bytes)) return error;
  std::uint64_t messages = 0;
  for (const auto& count : chunk.counts) messages += count.second;
  if (message_count_ == 0) start_time_ = chunk.start_time;
  start_time_ = std::min(start_time_, chunk.start_time);
  end_time_ = std::max(end_time_, chunk.end_time);
  message_count_ += messages;
  for (const auto& count : chunk.counts) {
    if (count.first > channel_counts_.size()) channel_counts_.resize(count.first, 0);
    channel_counts_[count.first - 1u] += count.second;
  }
  uncompressed_total_ += chunk.uncompressed;
  summary_bytes_ +=
      kChunkIndexFixed + 4 /* "zstd" */ + entry.index_offsets.size() * kChunkIndexEntry;
  chunk_indexes_.push_back(std::move(entry));
  return 0;
}

void McapWriter::adopt_records(const McapWriter& other) {
  for (std::size_t i = schema_records_.size(); i < other.schema_records_.size(); ++i) {
    schema_records_.push_back(other.schema_records_[i]);
    summary_bytes_ += schema_records_.back().size();
  }
  for (std::size_t i = channel_records_.size(); i < other.channel_records_.size(); ++i) {
    channel_records_.push_back(other.channel_records_[i]);
    channel_schemas_.push_back(other.channel_schemas_[i]);
    summary_bytes_ += channel_records_.back().size() + 2 + 8;
  }
  open_has_schema_.resize(schema_records_.size(), true);
  open_has_channel_.resize(channel_records_.size(), true);
  open_index_.resize(channel_records_.size());
  channel_counts_.resize(channel_records_.size(), 0);
}

int McapWriter::add_metadata(std::string_view name,
                             const std::map<std::string, std::string>& entries) {
  if (const int error = flush_chunk()) return error;
  const std::string out = metadata_record(name, entries);
  const std::uint64_t at = offset_;
  if (const int error = append(out)) return error;
  metadata_indexes_.push_back({at, out.size(), std::string(name)});
  summary_bytes_ += 9 + 8 + 8 + 4 + name.size();
  return 0;
}

int McapWriter::finish() {
  if (const int error = flush_chunk()) return error;

  // The data section's CRC is 0, "not computed" (as the MCAP library's own writer leaves it by
  // default): each chunk's records have a CRC of their own and the summary has one; no reader
  // checks the data section's, which cost a second pass over every chunk's bytes.
  std::string data_end;
  Bytes(data_end).number(std::uint32_t{0});
  std::string tail = record(kDataEnd, data_end);

  const std::uint64_t summary_start = offset_ + tail.size();
  std::string summary;
  struct Group {
    Opcode opcode;
    std::uint64_t start, length;
  };
  std::vector<Group> groups;
  auto group = [&](Opcode opcode, auto&& write) {
    const std::size_t before = summary.size();
    write();
    if (summary.size() > before) {
      groups.push_back({opcode, summary_start + before, summary.size() - before});
    }
  };
  group(kSchema, [&] {
    for (const auto& schema : schema_records_) summary += schema;
  });
  group(kChannel, [&] {
    for (const auto& channel : channel_records_) summary += channel;
  });
  group(kStatistics, [&] {
    std::string content;
    Bytes stats(content);
    stats.number(message_count_)
        .number(static_cast<std::uint16_t>(schema_records_.size()))
        .number(static_cast<std::uint32_t>(channel_records_.size()))
        .number(std::uint32_t{0})  // attachments
        .number(static_cast<std::uint32_t>(metadata_indexes_.size()))
        .number(static_cast<std::uint32_t>(chunk_indexes_.size()))
        .number(start_time_)
        .number(end_time_);
    std::string counts;
    Bytes per_channel(counts);
    for (std::size_t id = 1; id <= channel_counts_.size(); ++id) {
      if (channel_counts_[id - 1] > 0) {
        per_channel.number(static_cast<std::uint16_t>(id)).number(channel_counts_[id - 1]);
      }
    }
    stats.text(counts);
    summary += record(kStatistics, content);
  });
  group(kMetadataIndex, [&] {
    for (const auto& metadata : metadata_indexes_) {
      std::string content;
      Bytes(content).number(metadata.offset).number(metadata.length).text(metadata.name);
      summary += record(kMetadataIndex, content);
    }
  });
  group(kChunkIndex, [&] {
    for (const auto& chunk : chunk_indexes_) {
      std::string content;
      std::string offsets;
      Bytes map(offsets);
      for (const auto& offset : chunk.index_offsets) map.number(offset.first).number(offset.second);
      Bytes(content)
          .number(chunk.start_time)
          .number(chunk.end_time)
          .number(chunk.offset)
          .number(chunk.length)
          .text(offsets)
          .number(chunk.index_length)
          .text(chunk.compressed < chunk.uncompressed ? "zstd" : "")
          .number(chunk.compressed)
          .number(chunk.uncompressed);
      summary += record(kChunkIndex, content);
    }
  });

  const std::uint64_t summary_offset_start = summary_start + summary.size();
  for (const auto& entry : groups) {
    std::string content;
    Bytes(content)
        .number(static_cast<std::uint8_t>(entry.opcode))
        .number(entry.start)
        .number(entry.length);
    summary += record(kSummaryOffset, content);
  }
  // The footer's CRC covers the summary, the summary offsets and the footer up to the CRC.
  std::string footer;
  Bytes(footer).number(summary_start).number(summary_offset_start);
  std::string footer_record = record(kFooter, footer + std::string(4, '\0'));
  footer_record.resize(footer_record.size() - 4);
  std::uint32_t summary_crc = crc_of(0, summary.data(), summary.size());
  summary_crc = crc_of(summary_crc, footer_record.data(), footer_record.size());
  Bytes(footer_record).number(summary_crc);

  tail += summary;
  tail += footer_record;
  tail.append(kMagic, kMagicSize);
  const int error = append(tail);
  // Gives back the room reserved past the end.
  while (::ftruncate(fd_, static_cast<off_t>(offset_)) != 0 && errno == EINTR) {
  }
  return error;
}

}  // namespace blocksupport::recorder
