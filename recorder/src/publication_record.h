// How one publication travels through the recorder's queue: a small header, the key and the
// value's bytes, copied without allocating for the plain alternatives, so that a publisher pays
// little more than the copy.
#ifndef BLOCKSUPPORT_RECORDER_PUBLICATION_RECORD_H
#define BLOCKSUPPORT_RECORDER_PUBLICATION_RECORD_H

#include <cstdint>
#include <string>

#include "byte_queue.h"
#include "debug_data.h"

namespace Recorder {

struct Publication {
  std::string key;
  DebugValue value;
  std::uint64_t timestamp_ms = 0;
};

// Queues one publication. Returns false when the queue has no room for it.
bool push_publication(ByteQueue& queue, const std::string& key, const DebugValue& value,
                      std::uint64_t timestamp_ms);

// Reads a record made by push_publication into `out`. Every record popped must be read exactly
// once (the structured alternatives travel as a heap copy that this frees).
void read_publication(const std::string& record, Publication& out);

}  // namespace Recorder

#endif  // BLOCKSUPPORT_RECORDER_PUBLICATION_RECORD_H
