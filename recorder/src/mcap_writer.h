// Writing MCAP files: the container format that Foxglove and PlotJuggler open.
//
// A file is the magic, a header, a data section of chunks (zstd-compressed runs of schema, channel
// and message records, each followed by its message indexes) and metadata records, then a summary
// section (schemas, channels, statistics, metadata and chunk indexes, summary offsets), the footer
// and the magic again. Everything up to the last complete chunk is readable from a file that was
// cut short at any byte, since each chunk and its indexes go to the file in one write only once
// they are complete.
//
// clang-format off
//   McapWriter writer(fd, {"ros2", "blocksupport 0.1.0", 1 << 20});
//   if (writer.start() != 0) ...;                          // errno of the failed write
//   std::uint16_t schema = writer.add_schema("std_msgs/msg/Int32", "ros2msg", "int32 data");
//   std::uint16_t channel = writer.add_channel(schema, "/frame", "cdr", {});
//   writer.add_message(channel, log_time_ns, cdr_bytes);  // buffered in the open chunk
//   writer.finish();                                       // last chunk, summary, footer
// clang-format on
//
// A writer is used from one thread. It never closes the descriptor it was given.
#ifndef BLOCKSUPPORT_RECORDER_MCAP_WRITER_H
#define BLOCKSUPPORT_RECORDER_MCAP_WRITER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace blocksupport::recorder {

class McapWriter {
 public:
  // --- ring mode (flight recorder) ---
  // A complete chunk as it goes into a file: the chunk record followed by its message indexes.
  // Nothing in it depends on where in a file it lands.
  struct Chunk {
    std::string bytes;
    std::uint64_t chunk_length = 0;              // of the chunk record, at the start of `bytes`
    std::uint64_t start_time = 0, end_time = 0;  // log times, ns
    std::uint64_t compressed = 0, uncompressed = 0;
    bool zstd = false;
    // Each channel's message index record, by its offset from the start of `bytes`.
    std::vector<std::pair<std::uint16_t, std::uint64_t>> index_offsets;
    std::map<std::uint16_t, std::uint64_t> counts;  // messages per channel
    // Each channel's last message record written, by its offset in the uncompressed records.
    std::vector<std::pair<std::uint16_t, std::uint64_t>> last_messages;
  };
  // Each channel's latest message record, by channel id.
  using LatestMessages = std::map<std::uint16_t, std::string>;
  // --- end ring mode ---

  struct Options {
    std::string profile;
    std::string library;
    // A chunk is written once its uncompressed records reach this size.
    std::size_t chunk_bytes = 1 << 20;
    // Every chunk repeats the schema and channel records of its messages, so that any run of
    // chunks reads on its own (a ring's chunks).
    bool repeat_records_per_chunk = false;
    // Where complete chunks go: when set, to this instead of the file (which then gets nothing
    // written to its descriptor). Returns 0 or an errno.
    std::function<int(Chunk&&)> chunk_output = nullptr;
  };

  // Returns the magic and the header record that `start()` writes.
  static std::string file_start(const Options& options);
  // Returns the metadata record `name` with `entries`, as add_metadata writes it.
  static std::string metadata_record(std::string_view name,
                                     const std::map<std::string, std::string>& entries);
  // Returns the data end, an empty summary's footer and the closing magic: the end of a file
  // whose readers must scan it (its CRCs are 0, "not computed").
  static std::string file_end_without_summary();

  McapWriter(int fd, Options options);
  ~McapWriter();
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;

  // Writes the magic and the header. Returns 0 or the errno of the failed write.
  int start();

  // Returns the id of a new schema. Its record goes into the open chunk, before the messages that
  // use it, and into the summary.
  std::uint16_t add_schema(std::string_view name, std::string_view encoding, std::string_view data);
  // Returns the id of a new channel (1 to 65535); like a schema, its record goes into the open
  // chunk. Returns 0, adding nothing, once every id is taken (see has_channel_room).
  std::uint16_t add_channel(std::uint16_t schema_id, std::string_view topic,
                            std::string_view message_encoding,
                            const std::map<std::string, std::string>& metadata);
  // Buffers one message in the open chunk (log time and publish time both `log_time_ns`). Returns
  // 0, or the errno of writing the chunk that this message completed.
  int add_message(std::uint16_t channel_id, std::uint64_t log_time_ns, std::string_view data) {
    return add_message(channel_id, log_time_ns, log_time_ns, data);
  }
  // The same, with a publish time of its own.
  int add_message(std::uint16_t channel_id, std::uint64_t log_time_ns,
                  std::uint64_t publish_time_ns, std::string_view data);
  // Writes a metadata record to the data section, after the open chunk. Returns 0 or an errno.
  int add_metadata(std::string_view name, const std::map<std::string, std::string>& entries);

  // Writes the open chunk, if it holds anything. Returns 0 or an errno; after a failure the file
  // is cut back to its last complete record and the chunk's messages are lost.
  int flush_chunk();
  // Flushes, then writes the data end, the summary, the footer and the closing magic. Returns 0,
  // or an errno after which the file ends with its last complete chunk (no summary).
  int finish();

  // Returns whether a channel can still be added: channel ids are 16 bits and never re-used.
  bool has_channel_room() const { return channel_records_.size() < 65535; }

  // Ring mode: writes a chunk that another writer made (see `chunk_output`) after the file's last
  // complete record, and indexes it. Returns 0 or an errno, as `flush_chunk()`.
  int append_chunk(const Chunk& chunk);
  // Ring mode: takes `other`'s schema and channel records (same ids) into this file's summary;
  // the records themselves are in the chunks appended.
  void adopt_records(const McapWriter& other);
  // Ring mode: puts each channel's last message record of `chunk` (one of this writer's) into
  // `latest`. Returns false when the chunk cannot be read back (memory).
  static bool take_latest(const Chunk& chunk, LatestMessages& latest);
  // Ring mode: returns a chunk of the message records `latest` (of this writer's channels), with
  // the schema and channel records they need: what a file of later chunks opens with.
  Chunk key_frame(const LatestMessages& latest) const;
  // Returns the earliest log time in the open chunk (ns); 0 when it holds no message.
  std::uint64_t open_start_time() const { return open_messages_ == 0 ? 0 : open_start_; }

  // Returns the bytes in the file, that is up to the end of its last complete record.
  std::uint64_t file_bytes() const { return offset_; }
  // Returns the bytes that the open chunk and `finish()` would still add at most.
  std::uint64_t pending_bytes() const;
  // Returns the messages in the open chunk.
  std::size_t buffered_messages() const { return open_messages_; }
  // Returns the messages in complete chunks.
  std::uint64_t written_messages() const { return message_count_; }
  // Returns the uncompressed bytes of the records in complete chunks.
  std::uint64_t uncompressed_chunk_bytes() const { return uncompressed_total_; }

 private:
  struct ChunkIndex {
    std::uint64_t start_time, end_time, offset, length, index_length, compressed, uncompressed;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> index_offsets;
  };
  struct MetadataIndex {
    std::uint64_t offset, length;
    std::string name;
  };

  // Per message of a channel in a chunk: its log time and its offset in the chunk's records.
  using MessageIndex = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Makes `chunk` (its buffer kept) the chunk of the uncompressed `records`, indexed by `index`
  // (channels in increasing id, each with its messages in the order written), spanning log times
  // `start` to `end`.
  void build_chunk(const std::string& records,
                   const std::vector<std::pair<std::uint16_t, MessageIndex*>>& index,
                   std::uint64_t start, std::uint64_t end, Chunk& chunk) const;
  // Writes `bytes` at the end of the file. On failure the file is cut back to `offset_`.
  int append(const std::string& bytes);

  int fd_;
  Options options_;
  struct Compressor;
  std::unique_ptr<Compressor> compressor_;
  std::uint64_t offset_ = 0;

  std::vector<std::string> schema_records_;   // the summary's copies, id - 1 each
  std::vector<std::string> channel_records_;  // id - 1 each
  std::string open_chunk_;                    // uncompressed records of the open chunk
  // Each channel's messages in the open chunk (id - 1 each; kept with their room from chunk to
  // chunk), and the channels that have any there.
  std::vector<MessageIndex> open_index_;
  std::vector<std::uint16_t> open_channels_;
  std::size_t open_messages_ = 0;
  std::uint64_t open_start_ = 0, open_end_ = 0;
  // The chunk last written to the file: its buffer serves the next.
  Chunk written_;
  // Ring mode: the schema of each channel (id - 1 each), and which schemas and channels have
  // their records in the open chunk.
  std::vector<std::uint16_t> channel_schemas_;
  std::vector<bool> open_has_schema_, open_has_channel_;

  std::vector<ChunkIndex> chunk_indexes_;
  std::vector<MetadataIndex> metadata_indexes_;
  std::vector<std::uint64_t> channel_counts_;  // messages in complete chunks, id - 1 each
  std::uint64_t message_count_ = 0, start_time_ = 0, end_time_ = 0;
  std::uint64_t uncompressed_total_ = 0;
  std::uint64_t summary_bytes_ = 0;  // what the summary of the complete chunks takes
};

}  // namespace blocksupport::recorder

#endif  // BLOCKSUPPORT_RECORDER_MCAP_WRITER_H
