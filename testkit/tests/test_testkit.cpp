// The test kit's scoped environment variable and temporary folder: what block authors' suites
// rely on to leave no trace, also when a test ends early.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "blocksupport/testkit/scoped_env.h"
#include "blocksupport/testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using blocksupport::testkit::ScopedEnv;
using blocksupport::testkit::TempDir;

constexpr const char* kName = "BLOCKSUPPORT_TESTKIT_SCOPED";

// Copies the value at once, because a later setenv or unsetenv may invalidate the pointer from
// getenv. An unset variable gives nullopt, which stays distinct from one set to an empty string.
std::optional<std::string> read_env() {
  const char* value = std::getenv(kName);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(TestKitScopedEnv, PutsBackWhatItFound) {
  struct Row {
    const char* before;  // null: unset
    const char* inside;  // null: unset
  };
  const Row rows[] = {
      {nullptr, "x"}, {nullptr, nullptr}, {"old", "new"}, {"old", nullptr}, {"", "x"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.before ? row.before : "(unset)") + " -> " +
                 (row.inside ? row.inside : "(unset)"));
    if (row.before) {
      setenv(kName, row.before, 1);
    } else {
      unsetenv(kName);
    }
    const auto as_optional = [](const char* value) {
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
    {
      ScopedEnv env(kName, row.inside);
      EXPECT_EQ(read_env(), as_optional(row.inside));
      {
        // The inner scope must put back the outer scope's value, not the one from before both. For
        // {"old", "new"} the reads go new, nested, new, old.
        ScopedEnv nested(kName, "nested");
        EXPECT_EQ(read_env(), "nested");
      }
      EXPECT_EQ(read_env(), as_optional(row.inside));
    }
    EXPECT_EQ(read_env(), as_optional(row.before));
  }
  // The last row leaves the variable set, so it is removed here for later tests.
  unsetenv(kName);
}

TEST(TestKitTempDir, MakesAFreshFolderInTmpdirAndRemovesAllOfIt) {
  TempDir base("testkit-base");
  // Declared after base, so TMPDIR is restored before base is removed.
  ScopedEnv tmpdir("TMPDIR", base.path().c_str());
  fs::path kept;
  {
    TempDir dir("testkit-case");
    TempDir other("testkit-case");
    kept = dir.path();
    EXPECT_NE(dir.path(), other.path());
    EXPECT_EQ(dir.path().parent_path(), base.path());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(dir.path().filename().string().rfind("testkit-case-", 0), 0u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // A folder inside that a test made unreadable and unwritable, as a failing save needs.
    fs::create_directories(dir.path() / "a" / "locked" / "deeper");
    std::ofstream(dir.path() / "a" / "locked" / "deeper" / "file") << "x";
    // Comes after the file is written, since mode 0 bars an ordinary user from entering the
    // folder. Removal then has to restore access before it can delete what lies below.
    ASSERT_EQ(chmod((dir.path() / "a" / "locked").c_str(), 0), 0);
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::is_empty(base.path()));
}

TEST(TestKitTempDir, AMovedFolderIsRemovedOnceByItsNewOwner) {
  fs::path kept;
  {
    // The target already owns a folder, so the move below is an assignment onto an owner, not a
    // construction.
    TempDir moved_to("testkit-move");
    {
      TempDir dir("testkit-move");
      kept = dir.path();
      moved_to = std::move(dir);
    }  // the moved-from object removes nothing
    EXPECT_EQ(moved_to.path(), kept);
    EXPECT_TRUE(fs::is_directory(kept));
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TestKitTempDir, AFolderThatCannotBeMadeThrows) {
  ScopedEnv tmpdir("TMPDIR", "/nonexistent-folder-of-the-testkit-test");
  // EXPECT_THROW also accepts derived types, so a std::filesystem::filesystem_error would pass
  // too.
  EXPECT_THROW(TempDir("x"), std::system_error);
}

}  // namespace
