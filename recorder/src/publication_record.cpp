/*
 * Flattens a publication into one queue record and rebuilds it on the other side. A record is the
 * fixed header, the key's bytes and then the value's bytes, handed to the queue as three pieces.
 * The header carries the variant's index, which tells the reader how to decode the rest. Both
 * halves must therefore agree on layout and numbering, and records only make sense inside the
 * process that wrote them, since some carry a pointer.
 */
#include "publication_record.h"

#include <cstring>
#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

namespace Recorder {

namespace {

// 8 + 4 + 1 + 3 = 16 bytes: the padding is spelled out so that it is copied as zeros, not as
// indeterminate bytes.
struct Header {
  std::uint64_t timestamp_ms;
  std::uint32_t key_size;
  std::uint8_t index;
  std::uint8_t padding[3];
};

template <typename T>
ByteQueue::Piece bytes_of(const std::vector<T>& values) {
  return {values.data(), values.size() * sizeof(T)};
}

template <typename T>
std::vector<T> vector_from(const char* data, std::size_t size) {
  std::vector<T> values(size / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), data, values.size() * sizeof(T));
  return values;
}

}  // namespace

bool push_publication(ByteQueue& queue, const std::string& key, const DebugValue& value,
                      std::uint64_t timestamp_ms) {
  Header header{timestamp_ms,
                static_cast<std::uint32_t>(key.size()),
                static_cast<std::uint8_t>(value.index()),
                {0, 0, 0}};
  ByteQueue::Piece pieces[3] = {{&header, sizeof header}, {key.data(), key.size()}, {nullptr, 0}};
  std::string nested;
  DebugValue* copy = nullptr;
  std::visit(
      [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::string>) {
          pieces[2] = {held.data(), held.size()};
        } else if constexpr (std::is_arithmetic_v<T>) {
          pieces[2] = {&held, sizeof held};
        } else if constexpr (std::is_same_v<T, std::vector<int>> ||
                             std::is_same_v<T, std::vector<float>>) {
          pieces[2] = bytes_of(held);
        } else if constexpr (std::is_same_v<T, std::vector<std::vector<int>>>) {
          // Each row is its element count followed by its ints, so {{1, 2}, {}} takes 4 + 8 + 4 =
          // 16 bytes and the empty row survives.
          for (const auto& row : held) {
            const auto count = static_cast<std::uint32_t>(row.size());
            nested.append(reinterpret_cast<const char*>(&count), sizeof count);
            nested.append(reinterpret_cast<const char*>(row.data()), row.size() * sizeof(int));
          }
          pieces[2] = {nested.data(), nested.size()};
        } else {
          // The structured types are rare and small: a copy on the heap, freed by the reader.
          copy = new DebugValue(held);
          // The piece is the pointer itself, not the object it points to.
          pieces[2] = {&copy, sizeof copy};
        }
      },
      value);
  const bool queued = queue.push(pieces, 3);
  // No reader will see a refused record, so its copy is freed here; for the plain alternatives
  // this deletes null, which does nothing.
  if (!queued) delete copy;
  return queued;
}

void read_publication(const std::string& record, Publication& out) {
  Header header;
  std::memcpy(&header, record.data(), sizeof header);
  const char* key = record.data() + sizeof header;
  out.key.assign(key, header.key_size);
  out.timestamp_ms = header.timestamp_ms;
  const char* data = key + header.key_size;
  // The value's size is not stored but is what remains: a 25-byte record with a 5-byte key leaves
  // 25 - 16 - 5 = 4 bytes.
  const std::size_t size = record.size() - sizeof header - header.key_size;
  // The cases are positions in DebugValue's list of alternatives; reordering that list means
  // changing them too.
  switch (header.index) {
    case 0:
      out.value = std::string(data, size);
      break;
    case 1: {
      int number;
      // The value follows a key of any length and may be misaligned, hence memcpy and not a cast.
      std::memcpy(&number, data, sizeof number);
      out.value = number;
      break;
    }
    case 2: {
      float number;
      std::memcpy(&number, data, sizeof number);
      out.value = number;
      break;
    }
    case 3: {
      bool flag;
      std::memcpy(&flag, data, sizeof flag);
      out.value = flag;
      break;
    }
    case 4:
      out.value = vector_from<int>(data, size);
      break;
    case 5: {
      std::vector<std::vector<int>> rows;
      std::size_t at = 0;
      while (at + sizeof(std::uint32_t) <= size) {
        std::uint32_t count;
        std::memcpy(&count, data + at, sizeof count);
        at += sizeof count;
        rows.push_back(vector_from<int>(data + at, count * sizeof(int)));
        at += count * sizeof(int);
      }
      out.value = std::move(rows);
      break;
    }
    case 6:
      out.value = vector_from<float>(data, size);
      break;
    default: {
      DebugValue* copy;
      std::memcpy(&copy, data, sizeof copy);
      // The temporary unique_ptr frees the heap object once its content has been moved out.
      out.value = std::move(*std::unique_ptr<DebugValue>(copy));
      break;
    }
  }
}

}  // namespace Recorder
