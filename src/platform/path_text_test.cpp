/*
 * Pins down the path functions that work on text alone, with tables of inputs and exact answers
 * and no file touched. Paths are first taken apart into name and parent, then joined again, and
 * after that come extensions and the split into components. Where a part can be missing, the
 * expected value is an optional, so an absent answer and an empty one are told apart.
 */
#include "platform/path_text.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::paths {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

// Each edge has one answer, so that a path taken apart and put back together names the same file.
TEST(PathText, FileNameAndParentTable) {
  struct Case {
    const char* path;
    // nullopt means there is no such part: "/" and ".." have neither, while "a/.." has no name but
    // still the parent "a".
    Opt name;
    Opt parent;
  } cases[] = {
      {"a", "a", "."},          {"a/", "a", "."},        {"a/b", "b", "a"},
      {"a/b/", "b", "a"},       {"/a", "a", "/"},        {"/a/b//", "b", "/a"},
      {"//a", "a", "/"},        {"", nullopt, nullopt},  {"/", nullopt, nullopt},
      {"//", nullopt, nullopt}, {".", nullopt, nullopt}, {"..", nullopt, nullopt},
      {"a/.", nullopt, "a"},    {"a/..", nullopt, "a"},  {".locks", ".locks", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
    EXPECT_EQ(parent_of(c.path), c.parent) << c.path;
  }
}

TEST(PathText, JoiningAParentAndItsNameGivesThePathBack) {
  // Both results are dereferenced unchecked, so a path added here must have a name and a parent.
  for (const char* path : {"/a/b", "a/b", "/a", "x/y/z.json"})
    EXPECT_EQ(join(*parent_of(path), *file_name(path)), path) << path;
  // A bare name comes back longer: its parent is ".", so the join spells "./a".
  EXPECT_EQ(join(*parent_of("a"), "a"), "./a");
}

TEST(PathText, SplitNameAndWithExtensionTable) {
  struct Case {
    const char* name;
    const char* stem;
    // "a." has an empty extension, "plain" has none.
    std::optional<std::string_view> extension;
  } cases[] = {
      {"Team.json", "Team", "json"}, {"a.b.c", "a.b", "c"}, {"a.", "a", ""},
      {".json", ".json", nullopt},   {".locks", ".locks", nullopt}, {"..", "..", nullopt},
      {"...", "..", ""},             {"..a", ".", "a"},      {"plain", "plain", nullopt},
  };
  for (const auto& c : cases) {
    NameParts parts = split_name(c.name);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(parts.extension, c.extension) << c.name;
  }
  struct Ext {
    const char* path;
    const char* expected;
  } exts[] = {
      {"/s/Team.json", "/s/Team.json.bak"}, {"/s/Team", "/s/Team.json.bak"},
      {"/s/.json", "/s/.json.json.bak"},    {"/a.b/c", "/a.b/c.json.bak"},
      {"/s/Team.json/", "/s/Team.json.bak"}, {"/", "/"},
      {"", ""},
  };
  // The old extension is replaced, so "Team" plus "json.bak" is the result for "Team.json"; a path
  // without a name comes back unchanged.
  for (const auto& e : exts) EXPECT_EQ(with_extension(e.path, "json.bak"), e.expected) << e.path;
}

TEST(PathText, ComponentsAndPlainComponents) {
  EXPECT_EQ(components("/a//b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(components("./a/../b"), (std::vector<std::string>{".", "a", "..", "b"}));
  EXPECT_TRUE(components("").empty());
  EXPECT_TRUE(components("///").empty());

  using namespace std::string_view_literals;
  for (std::string_view ok : {"a"sv, "Team.json"sv, ".locks"sv, "..."sv, "é"sv})
    EXPECT_TRUE(plain_component(ok)) << ok;
  // The sv suffix keeps the length, so "a\0b" arrives as three bytes; a plain literal would be cut
  // to "a" and pass.
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "/"sv, "a\0b"sv})
    EXPECT_FALSE(plain_component(bad)) << bad;
}

}  // namespace
}  // namespace corvanta::paths
