#include "quenvar.h"

#include <cstdarg>
#include <cstdio>
#include <new>

extern "C" int logger(int level, const char* format, ...) {
  // Format the whole record first, so that records from several threads stay one line each.
  std::va_list args;
  va_start(args, format);
  std::va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) {
    va_end(args);
    return length;
  }
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  text.resize(static_cast<std::size_t>(length));
  return std::fprintf(stderr, "%d %s\n", level, text.c_str());
}

namespace Quenvar {

Block::Block(std::string name) : name_(std::move(name)) {}
Block::~Block() = default;
const std::string& Block::get_name() const { return name_; }

void BlockConfiguration::set(const std::string& key, bool value) { record(key, value); }
void BlockConfiguration::set(const std::string& key, double value) { record(key, value); }
void BlockConfiguration::set(const std::string& key, int value) { record(key, value); }
void BlockConfiguration::set(const std::string& key, const std::string& value) {
  record(key, value);
}
void BlockConfiguration::set(const std::string& key, const std::vector<bool>& value) {
  record(key, value);
}
void BlockConfiguration::set(const std::string& key, const std::vector<double>& value) {
  record(key, value);
}
void BlockConfiguration::set(const std::string& key, const std::vector<int>& value) {
  record(key, value);
}
void BlockConfiguration::set(const std::string& key, const std::vector<std::string>& value) {
  record(key, value);
}

const std::vector<BlockConfiguration::Setting>& BlockConfiguration::history() const {
  return history_;
}

const BlockConfiguration::Value* BlockConfiguration::find(const std::string& key) const {
  // The latest call for a key is its current value.
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

void BlockConfiguration::record(const std::string& key, Value value) {
  history_.emplace_back(key, std::move(value));
}

ilog::ilog(int level) : level_(level) {}

ilog::~ilog() {
  // The destructor is non-throwing: running out of memory for the text drops the record, and an
  // exception out of `logger` ends the process.
  std::string text;
  try {
    text = str();
  } catch (const std::bad_alloc&) {
    return;
  }
  logger(level_, "%s", text.c_str());
}

}  // namespace Quenvar
