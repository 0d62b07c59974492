// Stand-in for the host block framework (libquenvar-shared).
//
// It provides the four pieces of the framework that block code and the support library use: the
// block base class, the block configuration with its eight setters, the C log function `logger`
// and the log stream `ilog` built on it. Everything here is small and real, so that blocks and the
// library can be built and tested on a workstation:
//
// clang-format off
//   Quenvar::BlockConfiguration config;
//   config.set("gain", 2.5);
//   Quenvar::ilog(2) << "gain set to " << 2.5;   // one record at level 2, sent when the
//                                                // statement ends
// clang-format on
//
// `logger` writes "<level> <text>" lines to standard error. A program that defines its own
// `logger` (with C linkage) receives the records instead; tests use that to capture them.
#ifndef QUENVAR_H
#define QUENVAR_H

#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#define QUENVAR_EXPORT __attribute__((visibility("default")))

extern "C" {
// Emits one log record. The support library always calls it as logger(level, "%s", text).
// Returns the number of characters written, or a negative value on failure.
QUENVAR_EXPORT int logger(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
}

namespace Quenvar {

// The framework's processing unit. The support library only asks a block for its name.
class QUENVAR_EXPORT Block {
 public:
  explicit Block(std::string name);
  virtual ~Block();

  // Returns the block's name; never throws.
  virtual const std::string& get_name() const;

 private:
  std::string name_;
};

// A block's settings, written as flat keys. Each `set` stores one setting under its key, replacing
// any earlier value of that key, and appends the call to `history()`.
class QUENVAR_EXPORT BlockConfiguration {
 public:
  // One value of a setting; the alternatives follow the order of the `set` overloads' types.
  using Value = std::variant<bool, int, double, std::string, std::vector<bool>, std::vector<int>,
                             std::vector<double>, std::vector<std::string>>;
  using Setting = std::pair<std::string, Value>;

  void set(const std::string& key, bool value);
  void set(const std::string& key, double value);
  void set(const std::string& key, int value);
  void set(const std::string& key, const std::string& value);
  void set(const std::string& key, const std::vector<bool>& value);
  void set(const std::string& key, const std::vector<double>& value);
  void set(const std::string& key, const std::vector<int>& value);
  void set(const std::string& key, const std::vector<std::string>& value);

  // Returns every `set` call so far, in call order, as (key, value).
  const std::vector<Setting>& history() const;

  // Returns the current value of `key`, or null when it was never set. The pointer stays valid
  // until the next `set`.
  const Value* find(const std::string& key) const;

 private:
  void record(const std::string& key, Value value);

  std::vector<Setting> history_;
};

// Log stream: build one temporary per record with a level, insert the text, and the record is
// passed to `logger` when the temporary is destroyed.
//
// clang-format off
//   Quenvar::ilog(1) << "Failed to open " << path;
// clang-format on
class QUENVAR_EXPORT ilog : private std::ostringstream {
 public:
  explicit ilog(int level);
  ~ilog() override;

  ilog(const ilog&) = delete;
  ilog& operator=(const ilog&) = delete;

  template <typename T>
  ilog& operator<<(const T& value) {
    static_cast<std::ostream&>(*this) << value;
    return *this;
  }

 private:
  int level_;
};

}  // namespace Quenvar

#endif  // QUENVAR_H
