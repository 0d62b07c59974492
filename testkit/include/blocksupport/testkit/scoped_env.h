// An environment variable set or unset for a scope, and put back as it was when the scope ends,
// also when a failed ASSERT returns from the test early. For code that reads its settings from
// the environment (the live view's address, the recorder's folder).
//
// clang-format off
//   TEST(ScopedEnvExample, SetsForTheScopeOnly) {
//     {
//       blocksupport::testkit::ScopedEnv folder("BLOCKSUPPORT_EXAMPLE_FOLDER", "/tmp/rec");
//       EXPECT_STREQ(std::getenv("BLOCKSUPPORT_EXAMPLE_FOLDER"), "/tmp/rec");
//       blocksupport::testkit::ScopedEnv unset("BLOCKSUPPORT_EXAMPLE_FOLDER", nullptr);
//       EXPECT_EQ(std::getenv("BLOCKSUPPORT_EXAMPLE_FOLDER"), nullptr);
//     }
//     EXPECT_EQ(std::getenv("BLOCKSUPPORT_EXAMPLE_FOLDER"), nullptr);   // as it was before
//   }
// clang-format on
//
// Not thread-safe: the environment is the process's, so set it before the test starts threads
// that read it. Scopes nest; each puts back what it found.
#ifndef BLOCKSUPPORT_TESTKIT_SCOPED_ENV_H
#define BLOCKSUPPORT_TESTKIT_SCOPED_ENV_H

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace blocksupport::testkit {

class ScopedEnv {
 public:
  // Sets the variable `name` to `value`, or unsets it when `value` is null.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_ ? old_->c_str() : nullptr); }

  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const char* value) const {
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace blocksupport::testkit

#endif  // BLOCKSUPPORT_TESTKIT_SCOPED_ENV_H
