// The built-in web assets a portable show carries: which item URLs name one, what is staged, and
// that the staging folder goes with its owner.

#include "releases/media_export_package.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <csignal>
#include <thread>

#include "media/media_provenance.hpp"
#include "media/media_test_fixture.hpp"
#include "releases/media_package_extract.hpp"
#include "shell/headless_shell.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace corvanta::media {
namespace {

namespace fsys = std::filesystem;

// Installs a small fake asset table. Inside this unnamed namespace the fixture's name hides the
// function type of the same name.
class BuiltinAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records every path asked for, then offers one usable asset, one with no bytes and one of a
    // text type, so each reason for declining has its own case.
    install_builtin_assets([this](std::string_view path) -> std::optional<shell::Asset> {
      asked_.emplace_back(path);
      if (path == "/sounds/buzz.mp3") return shell::Asset{"buzz bytes", "audio/mpeg"};
      if (path == "/empty.png") return shell::Asset{"", "image/png"};
      if (path == "/page.js") return shell::Asset{"x()", "text/javascript"};
      return std::nullopt;
    });
  }
  // The lookup is process-wide and captures this fixture, so leaving it installed would let a
  // later test call into a destroyed object.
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
    // The inner scope ends the owner's life before the check that the folder is gone.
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
    // Counts declined cases too, so the expected folder number is the case's position in the
    // table: "0/" for the first and "1/" for the second.
    std::size_t i = 0;
    for (const auto& c : cases) {
      auto got = stage_builtin_asset(item(c.url, c.filename), i, bundled);
      // The outer result only says that nothing failed; whether an asset was staged is told by the
      // optional inside it.
      ASSERT_TRUE(got) << got.error();
      if (c.want.empty()) {
        EXPECT_FALSE(*got) << c.url.value_or("(none)");
      } else {
        ASSERT_TRUE(*got) << c.url.value_or("(none)");
        EXPECT_EQ(**got, staging + "/" + c.want);
        EXPECT_EQ(corvanta::testing::read_all(**got), "buzz bytes");
      }
      // The first case stages an asset, so the folder has to exist from then on.
      if (i == 0) {
        EXPECT_TRUE(fsys::is_directory(staging));
      }
      ++i;
    }
    // The lookup sees the path without query and fragment and with its leading slash put back.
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
  // No lookup is installed now, so a URL that was staged above yields nothing, and without an
  // error.
  BundledFiles bundled(staging);
  auto none = stage_builtin_asset(item("/sounds/buzz.mp3"), 0, bundled);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace corvanta::media

namespace corvanta::media {
namespace {

// The whole command over a running headless shell whose save dialog is answered through its input.
class ExportCommand : public testing::MediaFixture {
 protected:
  // Wires the shell to two pipes: it reads commands from in_[0], which the test feeds through
  // in_[1], and writes its output to out_[1].
  void SetUp() override {
    MediaFixture::SetUp();
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
    live_ = std::make_unique<shell::HeadlessShell>(in_[0], out_[1]);
    live_app_ = std::make_unique<AppHandle>(*live_, identity_);
    // Empties the shell's output, which nobody looks at, because a full pipe would block the
    // shell's writes. It ends when read returns 0, once the write end is closed.
    drain_ = std::thread([this] {
      char chunk[4096];
      while (::read(out_[0], chunk, sizeof chunk) > 0) {
      }
    });
    runner_ = std::thread([this] {
      shell::Handlers h;
      h.setup = [] { return ok(); };
      h.on_exit_request = [](shell::ExitRequest&) {};
      (void)live_->run(std::move(h));
    });
  }
  // The order matters: the loop must end before the shell's output is closed, and that close is
  // what lets the drain thread finish. Both threads are joined before the objects they use are
  // destroyed.
  void TearDown() override {
    live_->request_exit(0);
    runner_.join();
    ::close(out_[1]);
    out_[1] = -1;
    drain_.join();
    // The handle was built on the shell, so it goes first.
    live_app_.reset();
    live_.reset();
    for (int fd : {in_[0], in_[1], out_[0]}) ::close(fd);
    MediaFixture::TearDown();
  }
  // Sends one line of JSON, its newline marking the end. The test calls it before run, which
  // occupies this thread until the export has returned.
  void answer(const std::string& path) {
    const std::string line = Json{{"op", "dialog-answers"}, {"answers", {path}}}.dump() + "\n";
    ASSERT_EQ(::write(in_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // On this thread: the shell's own loop runs on runner_, so the dialog may wait here.
  Result<Json> run(const MediaPackageRequest& request) { return native_media_export_package(*live_app_, request); }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::unique_ptr<shell::HeadlessShell> live_;
  std::unique_ptr<AppHandle> live_app_;
  // Both must be joined in TearDown, since destroying a std::thread that is still joinable
  // terminates the process.
  std::thread drain_, runner_;
};

// Exports an item that names only the first URL and expects the second to be added from the index,
// the unproven one to be left out.
TEST_F(ExportCommand, ReferencesComeFromTheIndexWhereItsProvenanceHolds) {
  // One downloaded file that the index records as verified for two URLs, and names under a third
  // URL without any provenance for it.
  testing::put(in_media("Clips/clip.mp4"), "clip bytes");
  const std::string file = in_media("Clips/clip.mp4");
  IndexMap index;
  index["url::/media/one.mp4"] = "Clips/clip.mp4";
  index["url::/media/two.mp4"] = "clips\\CLIP.mp4";  // the same file in another spelling
  index["url::/media/unverified.mp4"] = "Clips/clip.mp4";
  // Points at another path, so it must not be picked up for this file.
  index["url::/media/other.mp4"] = "Clips/other.mp4";
  media_provenance::record(index, "Clips/clip.mp4", "/media/one.mp4", file);
  media_provenance::record_verified_alias(index, "Clips/clip.mp4", "/media/two.mp4", file);
  // The index has to be on disk, since the export reads it afresh through read_map.
  ASSERT_TRUE(write_map(app(), index));

  const std::string target = root_ + "/out.zip";
  answer(target);
  MediaPackageRequest request;
  MediaBackupSourceRequest item;
  item.media.url = "/media/one.mp4";
  item.media.subfolder = "Clips";
  item.media.filename = "clip.mp4";
  request.items.push_back(item);
  auto reply = run(request);
  ASSERT_TRUE(reply) << reply.error();
  auto manifest = media_package::read_manifest(
      [&] {
        // Unpacks the finished ZIP, so the check covers what was really written. A failure here is
        // an EXPECT because ASSERT cannot be used in a lambda that returns a value.
        auto back = media_package::extract(target, root_ + "/stage");
        EXPECT_TRUE(back) << back.error();
        return media_package::write_manifest(*back);
      }());
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->files.size(), 1u);
  // The item's own URL comes first. The second is found because its spelling folds to
  // "clips/clip.mp4" and its provenance holds; the unverified URL folds alike but fails that
  // check.
  EXPECT_EQ(manifest->files[0].references, (std::vector<std::string>{"/media/one.mp4", "/media/two.mp4"}));
}

}  // namespace
}  // namespace corvanta::media
