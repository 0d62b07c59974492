// The README's and the installed headers' code examples are compiled from copies in
// tests/consumer/examples.cpp (and the test-kit example from examples/level_block). This suite
// keeps the copies true: every line of every example must appear, as written, in a copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path kSource = BLOCKSUPPORT_SOURCE_DIR;

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Returns the code lines of the ```cpp blocks of a Markdown file.
std::vector<std::string> markdown_examples(const std::filesystem::path& path) {
  std::vector<std::string> code;
  bool inside = false;
  for (const std::string& line : lines_of(path)) {
    if (!inside && line == "```cpp") {
      inside = true;
    } else if (inside && line.rfind("```", 0) == 0) {
      inside = false;
    } else if (inside) {
      code.push_back(line);
    }
  }
  return code;
}

// Returns the code lines of a header's example blocks: the comment lines indented by three
// spaces ("//   " or " *   ") between clang-format off and on.
std::vector<std::string> header_examples(const std::filesystem::path& path) {
  std::vector<std::string> code;
  bool inside = false;
  for (const std::string& line : lines_of(path)) {
    if (line.find("clang-format off") != std::string::npos) {
      inside = true;
    } else if (line.find("clang-format on") != std::string::npos) {
      inside = false;
    } else if (inside && (line.rfind("//   ", 0) == 0 || line.rfind(" *   ", 0) == 0)) {
      code.push_back(line.substr(5));
    }
  }
  return code;
}

std::set<std::string> copies() {
  std::set<std::string> lines;
  for (const char* file :
       {"tests/consumer/examples.cpp", "examples/level_block/level_block_test.cpp"}) {
    for (const std::string& line : lines_of(kSource / file)) lines.insert(trimmed(line));
  }
  return lines;
}

void expect_copied(const std::filesystem::path& file, const std::vector<std::string>& code,
                   const std::set<std::string>& copied) {
  SCOPED_TRACE(file.string());
  EXPECT_FALSE(code.empty());
  for (const std::string& line : code) {
    if (trimmed(line).empty()) continue;
    EXPECT_EQ(copied.count(trimmed(line)), 1u) << "not in a compiled copy: " << line;
  }
}

TEST(Examples, EveryReadmeExampleIsCompiledAsWritten) {
  expect_copied("README.md", markdown_examples(kSource / "README.md"), copies());
}

TEST(Examples, EveryHeaderExampleIsCompiledAsWritten) {
  const std::set<std::string> copied = copies();
  int headers = 0;
  for (const char* folder :
       {"lib/include", "platform/ne10/include", "platform/quenvar/include",
        "platform/statuscache/include", "testkit/include/blocksupport/testkit"}) {
    for (const auto& entry : std::filesystem::directory_iterator(kSource / folder)) {
      const std::vector<std::string> code = header_examples(entry.path());
      if (code.empty()) continue;
      ++headers;
      expect_copied(entry.path(), code, copied);
    }
  }
  // Every header that opens with an example: the six families, the three stand-ins, the kit's
  // three fixtures.
  EXPECT_EQ(headers, 12);
}

}  // namespace
