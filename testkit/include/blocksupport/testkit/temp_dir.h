// A fresh temporary folder for one test, removed with everything in it when the object goes, also
// when a test has taken the permissions away from a folder inside it (to make a save fail).
//
// clang-format off
//   TEST(TempDirExample, HoldsTheTestsFiles) {
//     std::filesystem::path kept;
//     {
//       blocksupport::testkit::TempDir dir("snapshot-test");   // $TMPDIR/snapshot-test-XXXXXX
//       kept = dir.path();
//       std::ofstream(dir.path() / "debug.json") << "{}";
//       EXPECT_TRUE(std::filesystem::exists(dir.path() / "debug.json"));
//     }
//     EXPECT_FALSE(std::filesystem::exists(kept));
//   }
// clang-format on
//
// The folder is made by mkdtemp(3) in TMPDIR (or /tmp when TMPDIR is unset or empty), readable
// by its owner only; the constructor throws std::system_error when it cannot be made. Removal
// ignores errors. Each object is used from one thread at a time.
#ifndef BLOCKSUPPORT_TESTKIT_TEMP_DIR_H
#define BLOCKSUPPORT_TESTKIT_TEMP_DIR_H

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace blocksupport::testkit {

class TempDir {
 public:
  // Makes the folder `prefix` + "-" + six random characters.
  explicit TempDir(const std::string& prefix = "blocksupport-test") {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) remove(path_);
  }

  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept {
    if (this != &other) {
      if (!path_.empty()) remove(path_);
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Returns the folder's absolute path.
  const std::filesystem::path& path() const { return path_; }

 private:
  static void remove(const std::filesystem::path& path) {
    std::error_code ignored;
    allow_owner(path);
    std::filesystem::remove_all(path, ignored);
  }
  // Gives the owner back every permission on `path` and each folder below it (a test may have
  // taken them away), so that everything in them can be removed.
  static void allow_owner(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    if (!fs::is_directory(fs::symlink_status(path, ignored))) return;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::directory_iterator it(path, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
      allow_owner(it->path());
    }
  }

  std::filesystem::path path_;
};

}  // namespace blocksupport::testkit

#endif  // BLOCKSUPPORT_TESTKIT_TEMP_DIR_H
