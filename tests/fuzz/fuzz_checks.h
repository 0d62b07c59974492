// Checks run by the fuzz targets and, on every stored input, by the plain test suite.
//
// Each check takes one input of arbitrary bytes, drives one family of the library with it and
// compares what comes out with an expectation built independently of the library's code. A
// violated expectation throws FuzzFailure; the fuzz entry point turns that into a crash, the
// regression suite into a test failure. Every other outcome, expected exceptions included, returns
// normally.
#ifndef BLOCKSUPPORT_TESTS_FUZZ_CHECKS_H
#define BLOCKSUPPORT_TESTS_FUZZ_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace fuzz {

struct FuzzFailure : std::logic_error {
  using std::logic_error::logic_error;
};

// Throws FuzzFailure with `what` unless `condition` holds.
inline void expect(bool condition, const std::string& what) {
  if (!condition) throw FuzzFailure(what);
}

// Reads an input front to back; once it is used up every read gives zeros or nothing.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t left() const { return size_ - at_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Returns the next sizeof(T) bytes as a T, the bytes past the end taken as zeros.
  template <typename T>
  T raw() {
    unsigned char bytes[sizeof(T)] = {};
    const std::size_t count = sizeof(T) < left() ? sizeof(T) : left();
    if (count > 0) std::memcpy(bytes, data_ + at_, count);
    at_ += count;
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  // Returns up to `count` bytes.
  std::string bytes(std::size_t count) {
    if (count > left()) count = left();
    std::string text(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return text;
  }
  std::string rest() { return bytes(left()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// JSON text to a block configuration, against a model of the loading rules.
void check_config(const std::uint8_t* data, std::size_t size);
// The debug-data store with arbitrary keys and values, its exports and its text formatting.
void check_store(const std::uint8_t* data, std::size_t size);
// The status-cache wrapper with arbitrary names, texts and lengths.
void check_status_cache(const std::uint8_t* data, std::size_t size);
// The FFT with arbitrary lengths and vector sizes, and the table of lengths.
void check_fft(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz

#endif  // BLOCKSUPPORT_TESTS_FUZZ_CHECKS_H
