// The built-in web assets a portable show carries: which item URLs name one, what is staged, and
// that the staging folder goes with its owner.

#include "releases/media_export_package.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::media {
namespace {

namespace fsys = std::filesystem;

class BuiltinAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    install_builtin_assets([this](std::string_view path) -> std::optional<shell::Asset> {
      asked_.emplace_back(path);
      if (path == "/sounds/buzz.mp3") return shell::Asset{"buzz bytes", "audio/mpeg"};
      if (path == "/empty.png") return shell::Asset{"", "image/png"};
      if (path == "/page.js") return shell::Asset{"x()", "text/javascript"};
      return std::nullopt;
    });
  }
  void TearDown() override { install_builtin_assets({}); }

  MediaBackupSourceRequest item(std::optional<std::string> url, std::optional<std::string> filename = std::nullopt) {
    MediaBackupSourceRequest r;
    r.media.url = std::move(url);
    r.media.filename = std::move(filename);
    return r;
  }

  corvanta::testing::TempDir dir_{"bundled"};
  std::vector<std::string> asked_;
};

TEST_F(BuiltinAssets, OnlyTheProgramsOwnNonTextAssetsAreStaged) {
  const std::string staging = dir_.path() + "/.portable-bundled-x";
  {
    BundledFiles bundled(staging);
    struct Case {
      std::optional<std::string> url;
      std::optional<std::string> filename;
      std::string want;  // the staged file below the staging folder, or "" for none
    } cases[] = {
        {"/sounds/buzz.mp3?v=2#t", std::nullopt, "0/buzz.mp3"},
        {"/sounds/buzz.mp3", "Buzzer", "1/Buzzer.mp3"},
        {"///sounds/buzz.mp3", std::nullopt, ""},
        {"//sounds/buzz.mp3", std::nullopt, ""},
        {"sounds/buzz.mp3", std::nullopt, ""},
        {"https://cdn.example/sounds/buzz.mp3", std::nullopt, ""},
        {"/../sounds/buzz.mp3", std::nullopt, ""},
        {"/empty.png", std::nullopt, ""},
        {"/page.js", std::nullopt, ""},
        {"/missing.mp3", std::nullopt, ""},
        {std::nullopt, std::nullopt, ""},
    };
    std::size_t i = 0;
    for (const auto& c : cases) {
      auto got = stage_builtin_asset(item(c.url, c.filename), i, bundled);
      ASSERT_TRUE(got) << got.error();
      if (c.want.empty()) {
        EXPECT_FALSE(*got) << c.url.value_or("(none)");
      } else {
        ASSERT_TRUE(*got) << c.url.value_or("(none)");
        EXPECT_EQ(**got, staging + "/" + c.want);
        EXPECT_EQ(corvanta::testing::read_all(**got), "buzz bytes");
      }
      if (i == 0) {
        EXPECT_TRUE(fsys::is_directory(staging));
      }
      ++i;
    }
    EXPECT_EQ(asked_.front(), "/sounds/buzz.mp3");
  }
  EXPECT_FALSE(fsys::exists(staging)) << "the folder goes with its owner";

  // No asset staged: no folder made.
  {
    BundledFiles bundled(staging);
    ASSERT_TRUE(stage_builtin_asset(item("/missing.mp3"), 0, bundled));
    EXPECT_FALSE(fsys::exists(staging));
  }
  // Without a lookup installed nothing is an asset.
  install_builtin_assets({});
  BundledFiles bundled(staging);
  auto none = stage_builtin_asset(item("/sounds/buzz.mp3"), 0, bundled);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace corvanta::media
