// A host framework header with only what the library's interface to the framework promises: the
// block's name, the configuration's eight setters and the log stream. The encoding is compiled
// against it (encoding/tests/CMakeLists.txt) to show that it builds where the framework's
// configuration cannot be read back. Declarations only: nothing compiled against it is linked.
#ifndef QUENVAR_H
#define QUENVAR_H

#include <sstream>
#include <string>
#include <vector>

extern "C" int logger(int level, const char* format, ...);

namespace Quenvar {

class Block {
 public:
  virtual ~Block();
  virtual const std::string& get_name() const;
};

class BlockConfiguration {
 public:
  void set(const std::string& key, bool value);
  void set(const std::string& key, double value);
  void set(const std::string& key, int value);
  void set(const std::string& key, const std::string& value);
  void set(const std::string& key, const std::vector<bool>& value);
  void set(const std::string& key, const std::vector<double>& value);
  void set(const std::string& key, const std::vector<int>& value);
  void set(const std::string& key, const std::vector<std::string>& value);
};

class ilog : private std::ostringstream {
 public:
  explicit ilog(int level);
  ~ilog() override;

  template <typename T>
  ilog& operator<<(const T& value) {
    static_cast<std::ostream&>(*this) << value;
    return *this;
  }
};

}  // namespace Quenvar

#endif  // QUENVAR_H
