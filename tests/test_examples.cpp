// The code examples of the public headers and the README are compiled into this program from the
// sources tests/examples/ExtractExamples.cmake makes of them, and those written as tests run with
// it. This suite checks that the extraction left none out: every example fence of every public
// header in the tree, found here independently of the extractor's folder patterns, and every
// ```cpp block of the README has its source.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = BLOCKSUPPORT_SOURCE_DIR;

// Counts the lines of `path` that open an example: a ```cpp line in Markdown, a line holding
// "clang-format off" elsewhere.
int fences(const fs::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  const bool markdown = path.extension() == ".md";
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (markdown ? line == "```cpp" : line.find("clang-format off") != std::string::npos) ++count;
  }
  return count;
}

// Returns the number of examples of each file that has any: every header below a folder named
// "include" (outside build trees and installed packages, but for those of components left out of
// this build) and the README.
std::map<std::string, int> examples_in_tree() {
  const std::string left_out = BLOCKSUPPORT_EXAMPLES_LEFT_OUT;
  std::map<std::string, int> found;
  for (auto it = fs::recursive_directory_iterator(kSource);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "build" || name == "node_modules" || name[0] == '.')) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path relative = fs::relative(it->path(), kSource);
    bool under_include = false;
    for (const fs::path& part : relative.parent_path()) under_include |= part == "include";
    if (!it->is_regular_file() || it->path().extension() != ".h" || !under_include) continue;
    // The headers of a component that is not built here (their examples are not compiled).
    if (!left_out.empty() && std::regex_search(relative.generic_string(), std::regex(left_out)))
      continue;
    if (const int count = fences(it->path()); count > 0) found[relative.generic_string()] = count;
  }
  found["README.md"] = fences(kSource / "README.md");
  return found;
}

// Returns the number of extracted examples of each file, from the extractor's list.
std::map<std::string, int> extracted() {
  std::ifstream in(BLOCKSUPPORT_EXAMPLES_LIST);
  EXPECT_TRUE(in) << "cannot read " << BLOCKSUPPORT_EXAMPLES_LIST;
  std::map<std::string, int> counts;
  for (std::string line; std::getline(in, line);) ++counts[line.substr(0, line.rfind(':'))];
  return counts;
}

TEST(Examples, EveryExampleOfEveryPublicHeaderAndTheReadmeIsCompiled) {
  const std::map<std::string, int> in_tree = examples_in_tree();
  EXPECT_EQ(extracted(), in_tree);
  // The README's, the six families', the three stand-ins', the kit's five and the live view's.
  EXPECT_GE(in_tree.size(), 16u);
}

}  // namespace
