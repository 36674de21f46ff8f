#include "platform/asset_scope.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/headless_driver.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::asset_scope {
namespace {

namespace fsys = std::filesystem;

class AssetScopeTest : public ::testing::Test {
 protected:

  // What a shell would answer: the status, and the file's bytes or the refusal's text.
  static std::pair<int, std::string> serve(const Scopes& scopes, const std::string& path) {
    auto opened = scopes.open(path);
    if (!opened) return {opened.error().status, std::string(opened.error().message)};
    auto body = read_all(*opened);
    if (!body) return {500, body.error()};
    return {200, *body};
  }

  const corvanta::testing::TempDir dir_{"scope"};
  const std::string root_ = fsys::canonical(dir_.path()).string();
};

TEST_F(AssetScopeTest, TheSharedTableOfCases) {
  for (const auto& c : testing::asset_cases()) {
    SCOPED_TRACE(c.name);
    const std::string dir = testing::make_asset_case(root_, c.name);
    Scopes scopes;
    scopes.grant(dir + "/media", true);
    SwapAtOpen swap;
    fs::ScopedFs installed(swap);
    if (!c.swap_open.empty())
      swap.arm(dir + "/" + c.swap_open, dir + "/" + c.swap_replace, dir + "/" + c.swap_to);
    auto [status, body] = serve(scopes, dir + "/" + c.request);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
    // The swap happened at the open, so the file that was checked was never the one served.
    if (!c.swap_open.empty()) {
      EXPECT_TRUE(swap.swapped());
    }
  }
}

TEST_F(AssetScopeTest, AGrantMeansWhatItResolvedToWhenItWasMade) {
  const std::string dir = testing::make_asset_case(root_, "grant");
  Scopes scopes;
  // The media folder reached through a link (a library on another drive) is served where it is.
  fsys::create_symlink(dir + "/media", dir + "/library");
  scopes.grant(dir + "/library", true);
  EXPECT_EQ(serve(scopes, dir + "/library/clip.txt"), std::make_pair(200, std::string("inside")));
  EXPECT_EQ(serve(scopes, dir + "/media/clip.txt").first, 200);
  EXPECT_TRUE(scopes.inside(dir + "/media/sub/none.txt"));

  // A single granted file later replaced by a link does not hand out what the link names.
  scopes.grant(dir + "/outside/clip.txt", false);
  EXPECT_EQ(serve(scopes, dir + "/outside/clip.txt"), std::make_pair(200, std::string("private")));
  fsys::remove(dir + "/outside/clip.txt");
  fsys::create_symlink("secret.txt", dir + "/outside/clip.txt");
  EXPECT_EQ(serve(scopes, dir + "/outside/clip.txt").first, 403);
  EXPECT_EQ(serve(scopes, dir + "/outside/secret.txt").first, 403);

  // A folder whose name starts like a scope is not inside it.
  fsys::create_directories(dir + "/media2");
  std::ofstream(dir + "/media2/c.txt") << "x";
  EXPECT_EQ(serve(scopes, dir + "/media2/c.txt").first, 403);
}

TEST_F(AssetScopeTest, AScopeGrantedBeforeItsFolderExistsCoversItLater) {
  Scopes scopes;
  scopes.grant(root_ + "/later", true);
  EXPECT_EQ(serve(scopes, root_ + "/later/x.mp3").first, 404);
  fsys::create_directories(root_ + "/later");
  std::ofstream(root_ + "/later/x.mp3") << "x";
  EXPECT_EQ(serve(scopes, root_ + "/later/x.mp3"), std::make_pair(200, std::string("x")));
}

TEST_F(AssetScopeTest, PathsThatNameNoFixedFileAreRefused) {
  const std::string dir = testing::make_asset_case(root_, "names");
  fsys::create_symlink("loop", dir + "/media/loop");
  Scopes scopes;
  scopes.grant(dir + "/media", true);
  scopes.grant("media", true);  // relative: ignored
  scopes.grant(std::string(dir + "/outside") + '\0' + "x", true);  // NUL: ignored
  const std::pair<int, std::string> outside{403, std::string(kOutside)};
  EXPECT_EQ(serve(scopes, "media/clip.txt"), outside);
  EXPECT_EQ(serve(scopes, dir + "/outside/secret.txt"), outside);
  // Cut at the NUL this would name a file inside the scope; whole, it names none.
  EXPECT_EQ(serve(scopes, dir + "/media/clip.txt" + '\0' + "x"), outside);
  EXPECT_EQ(serve(scopes, dir + "/media/loop").first, 404);
  EXPECT_EQ(serve(scopes, dir + "/media/clip.txt/..").first, 404);
  EXPECT_EQ(serve(scopes, dir + "/media/missing/../../outside/secret.txt"), outside);
  EXPECT_EQ(serve(scopes, dir + "/media/sub/../clip.txt").first, 200);
}

TEST_F(AssetScopeTest, EveryCallGoesThroughTheFileSeam) {
  const std::string dir = testing::make_asset_case(root_, "seam");
  Scopes scopes;
  scopes.grant(dir + "/media", true);
  fs::FaultFs faults;
  fs::ScopedFs installed(faults);
  EXPECT_EQ(serve(scopes, dir + "/media/link-in.txt").first, 200);
  const auto opens = faults.calls_of({fs::Op::open});
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].path, dir + "/media/clip.txt") << "the resolved path is opened, not the link";
  EXPECT_FALSE(faults.calls_of({fs::Op::readlink}).empty());
  EXPECT_FALSE(faults.calls_of({fs::Op::read}).empty());

  faults.fail_nth(fs::Op::open, 1, EIO);
  EXPECT_EQ(serve(scopes, dir + "/media/clip.txt"), std::make_pair(404, std::string(kUnreadable)));
  faults.fail_nth(fs::Op::read, 1, EIO);
  EXPECT_EQ(serve(scopes, dir + "/media/clip.txt").first, 500);
}

}  // namespace
}  // namespace corvanta::asset_scope
