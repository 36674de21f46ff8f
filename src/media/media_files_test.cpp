/*
 * Checks opening, removing, clearing and releasing against real files, links and an index on disk.
 * lay_out builds a media folder whose links lead both inside and outside it, and tests then look
 * at the files outside to see that no delete followed such a link. Expected results cover the
 * answer, the files and the index together, since an entry may be dropped although its file could
 * not be deleted. The picked replacements and the index lock are global to the process, so tests
 * that change them clean up or work in a child process.
 */
#include "media/media_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "media/media_index.hpp"
#include "media/media_test_fixture.hpp"

namespace corvanta::media {
namespace {

using testing::fsys::exists;
using testing::fsys::is_symlink;
using testing::put;
using testing::slurp;

// Leaves the asset key and the other fields unset, so the item is found by its address alone.
MediaPathRequest with_url(std::string url) {
  MediaPathRequest r;
  r.url = std::move(url);
  return r;
}

class MediaFiles : public testing::MediaFixture {
 public:
  std::string outside() const { return root_ + "/outside"; }

  // A media folder with files the index may name and files outside it that nothing may delete.
  void lay_out() {
    put(in_media("Game Media/a.mp3"), "aaaa");
    // The two spaces in the name are intended: the file exists, but an index value spelled this
    // way is not in the library's own form.
    put(in_media("Game Media/Game  Media.mp3"), "spelled");
    put(in_media("Inner/real/ok.mp3"), "ok");
    put(outside() + "/secret.mp3", "secret");
    put(outside() + "/deep/secret.mp3", "deep");
    // Three kinds of link: a file link to the outside, a folder link to the outside, and a
    // relative folder link that ends up at Inner/real, inside the media folder.
    testing::fsys::create_symlink(outside() + "/secret.mp3", in_media("Game Media/link.mp3"));
    testing::fsys::create_symlink(outside() + "/deep", in_media("Escape"));
    testing::fsys::create_symlink("real", in_media("Inner/alias"));
  }

  // The last line the headless shell wrote.
  std::string shell_line() {
    char buffer[4096];
    // A single read takes up to 4096 bytes of whatever is waiting, so lines from earlier calls are
    // used up together with the last one.
    ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The closing newlines are gone by now, so the text after the last remaining newline is the
    // last full line. With no newline left, the whole text is that line.
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  }
};

TEST_F(MediaFiles, OnlyASafeNameWhoseFolderLiesInsideIsDeleted) {
  lay_out();
  struct Case {
    std::string relative;
    bool deleted;
    // Differs from `relative` where a folder link is involved: deleting Inner/alias/ok.mp3 removes
    // the file at Inner/real/ok.mp3.
    std::string gone;  // what must be gone afterwards (below the media folder)
  };
  const Case cases[] = {
      {"Game Media/a.mp3", true, "Game Media/a.mp3"},
      // The link itself goes; the file it points at stays.
      {"Game Media/link.mp3", true, "Game Media/link.mp3"},
      // A folder reached through a link that leads inside is inside.
      {"Inner/alias/ok.mp3", true, "Inner/real/ok.mp3"},
      {"Escape/secret.mp3", false, ""},
      {"../outside/secret.mp3", false, ""},
      {outside() + "/secret.mp3", false, ""},
      {"Game  Media/Game  Media.mp3", false, ""},  // not in the library's own spelling
      {"Game Media", false, ""},                   // a folder
      {"Game Media/missing.mp3", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delete_indexed_file(media(), c.relative), c.deleted) << c.relative;
    if (!c.gone.empty()) {
      // exists follows a link and reports a dangling one as absent, so the link itself is checked
      // as well.
      EXPECT_FALSE(exists(in_media(c.gone)) || is_symlink(in_media(c.gone))) << c.relative;
    }
  }
  EXPECT_EQ(slurp(outside() + "/secret.mp3"), "secret");
  EXPECT_EQ(slurp(outside() + "/deep/secret.mp3"), "deep");
  EXPECT_EQ(slurp(in_media("Game Media/Game  Media.mp3")), "spelled");
  EXPECT_TRUE(testing::fsys::is_directory(in_media("Game Media")));
}

TEST_F(MediaFiles, ClearDeletesWhatAliasesNameAndCountsWhatIsLeft) {
  lay_out();
  put(in_media("Game Media/Hand Placed/clue.mp3"), "by hand");  // never adopted
  put(in_media("SharedSFX/buzz.mp3"), "buzz");
  // Three aliases name a.mp3, which must be deleted once without the repeats causing a failure.
  // The escape entry has a harmless-looking relative path, and just resolving its folder shows
  // that it leads outside.
  IndexMap index{
      {"url::https://cdn.example/a.mp3", "Game Media/a.mp3"},
      {"https://cdn.example/a.mp3", "Game Media/a.mp3"},
      {"asset::a", "Game Media/a.mp3"},
      {"url::https://cdn.example/link.mp3", "Game Media/link.mp3"},
      {"url::https://cdn.example/escape.mp3", "Escape/secret.mp3"},
      // A provenance record's value is a source, even when it reads like a file of the folder.
      {"verified-source::Game Media/a.mp3", "SharedSFX/buzz.mp3"},
      {"verified-file::Game Media/a.mp3", "4:1"},
  };
  ASSERT_TRUE(write_map(app(), index));
  auto r = native_media_clear(app());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(exists(in_media("Game Media/a.mp3")));
  EXPECT_FALSE(is_symlink(in_media("Game Media/link.mp3")));
  EXPECT_EQ(slurp(outside() + "/secret.mp3"), "secret");
  EXPECT_EQ(slurp(outside() + "/deep/secret.mp3"), "deep");
  // SharedSFX/buzz.mp3 appears in the index solely as the value of a provenance record, so it has
  // to survive.
  EXPECT_EQ(slurp(in_media("SharedSFX/buzz.mp3")), "buzz");
  // The index is written as an empty map, not deleted.
  EXPECT_EQ(slurp(index_path()), "{}");
  // Left: the hand-placed clue (7), the odd spelling (7), Inner's ok.mp3 (2) and its folder link,
  // the Escape link, the buzz (4).
  MediaResult expected = result_ok(media());
  expected.count = 6;
  // A link counts as one file and weighs the length of the text it holds, so "real" adds 4. The
  // text of Escape depends on where the test folder lies, so its length is read instead of written
  // out.
  expected.bytes = 7 + 7 + 2 + 4 + testing::fsys::read_symlink(in_media("Escape")).string().size() +
                   std::string("real").size();
  EXPECT_EQ(*r, expected);

  // An empty index is written again and the folder still reported.
  auto again = native_media_clear(app());
  ASSERT_TRUE(again);
  // The second run deletes nothing, so the same six entries are counted again.
  EXPECT_EQ(again->count, 6u);
}

TEST_F(MediaFiles, RemoveDeletesTheItemsFileAndForgetsEveryEntryNamingIt) {
  put(in_media("Game Media/buzz.mp3"), "buzz");
  put(in_media("Game Media/keep.mp3"), "keep");
  // The alias for buzz.mp3 carries a different address from the one removed below, so it can
  // disappear just by being matched on its value.
  ASSERT_TRUE(write_map(app(), {{"url::https://cdn.example/old.mp3", "Game Media/buzz.mp3"},
                                {"url::https://cdn.example/keep.mp3", "Game Media/keep.mp3"}}));
  auto r = native_media_remove(app(), with_url("/sounds/buzz.mp3"));  // found at its default place
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, result_ok());
  EXPECT_FALSE(exists(in_media("Game Media/buzz.mp3")));
  EXPECT_EQ(index_on_disk(), (IndexMap{{"url::https://cdn.example/keep.mp3", "Game Media/keep.mp3"}}));

  // The file is gone already but its aliases remain: they are dropped.
  ASSERT_TRUE(testing::fsys::remove(in_media("Game Media/keep.mp3")));
  // With the file gone, the search on disk finds nothing and the relative name has to come from
  // the index.
  ASSERT_EQ(*native_media_remove(app(), with_url("https://cdn.example/keep.mp3")), result_ok());
  EXPECT_EQ(index_on_disk(), IndexMap{});

  // A URL of spaces is treated like one that was not given.
  EXPECT_EQ(*native_media_remove(app(), with_url("  ")), result_err("missing_url"));
  EXPECT_EQ(*native_media_remove(app(), MediaPathRequest{}), result_err("missing_url"));
}

TEST_F(MediaFiles, RemoveOfAnUnknownItemLeavesTheIndexUnwritten) {
  ASSERT_EQ(*native_media_remove(app(), with_url("https://cdn.example/none.mp3")), result_ok());
  // No index existed before, and an unknown item returns before the write, so no empty index file
  // appears.
  EXPECT_FALSE(exists(index_path()));
}

TEST_F(MediaFiles, RemoveNeverFollowsAnEntryOutOfTheFolder) {
  lay_out();
  ASSERT_TRUE(write_map(app(), {{"url::https://cdn.example/escape.mp3", "Escape/secret.mp3"},
                                {"url::https://cdn.example/link.mp3", "Game Media/link.mp3"}}));
  // The deletion is refused because Escape resolves to a folder outside, yet the call succeeds and
  // the entry is dropped.
  ASSERT_EQ(*native_media_remove(app(), with_url("https://cdn.example/escape.mp3")), result_ok());
  ASSERT_EQ(*native_media_remove(app(), with_url("https://cdn.example/link.mp3")), result_ok());
  EXPECT_EQ(slurp(outside() + "/deep/secret.mp3"), "deep");
  EXPECT_EQ(slurp(outside() + "/secret.mp3"), "secret");
  // The link was removed as a name in the folder; the file it pointed to is checked just above.
  EXPECT_FALSE(is_symlink(in_media("Game Media/link.mp3")));
  EXPECT_EQ(index_on_disk(), IndexMap{});
}

TEST_F(MediaFiles, APoisonedLockDeletesNothing) {
  put(in_media("Game Media/a.mp3"), "aaaa");
  ASSERT_TRUE(write_map(app(), {{"url::https://cdn.example/a.mp3", "Game Media/a.mp3"}}));
  // Poisoning affects locks that are global to the process. In a child process the damage ends
  // with it, and later tests still find usable locks.
  int code = testing::in_child([&] {
    MEDIA_MAP_LOCK.poison();
    REPLACEMENTS.poison();
    auto removed = native_media_remove(app(), with_url("https://cdn.example/a.mp3"));
    auto cleared = native_media_clear(app());
    auto released = native_release_replacement_media("corva-replacement:x");
    // Each failure has its own exit code, so the number tells which call misbehaved. Success is 7,
    // so a child that ended early with 0 would not pass.
    if (removed || removed.error() != "Media index lock is unavailable.") return 1;
    if (cleared || cleared.error() != "Media index lock is unavailable.") return 2;
    if (released || released.error() != "File selection unavailable") return 3;
    return exists(in_media("Game Media/a.mp3")) ? 7 : 4;
  });
  EXPECT_EQ(code, 7);
}

TEST_F(MediaFiles, ReleasingForgetsOneTicketAndToleratesRepeats) {
  const std::string ticket = "corva-replacement:0e3c1f1a-6d0f-4b8e-9f55-2b7d6c1a9e01";
  const std::string other = "corva-replacement:9a1d2c3b-0000-4000-8000-000000000001";
  put(root_ + "/picked.mp4", "picked");
  // The guard is a temporary and gives the lock up at the end of the statement; holding it longer
  // would block the release calls below.
  REPLACEMENTS.lock_anyway()->insert_or_assign(ticket, SelectedFile{root_ + "/picked.mp4", 6, 1});
  REPLACEMENTS.lock_anyway()->insert_or_assign(other, SelectedFile{root_ + "/picked.mp4", 6, 1});
  EXPECT_TRUE(native_release_replacement_media(ticket));
  // The ticket is gone already, and a second release must still succeed.
  EXPECT_TRUE(native_release_replacement_media(ticket));
  // The key is the whole ticket text, not the id after the prefix.
  EXPECT_TRUE(native_release_replacement_media("9a1d2c3b-0000-4000-8000-000000000001"));
  {
    auto table = REPLACEMENTS.lock_anyway();
    EXPECT_FALSE(table->contains(ticket));
    EXPECT_TRUE(table->contains(other));
    // The table outlives the test, so the remaining entry is cleared for the tests that follow.
    table->clear();
  }
  // Releasing drops the entry in the table; the picked file keeps its content.
  EXPECT_EQ(slurp(root_ + "/picked.mp4"), "picked");
}

TEST_F(MediaFiles, OpenShowsTheFolderOrItsSubfolderAndNeverAFile) {
  auto plain = native_media_open(app(), MediaPathRequest{});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, result_ok(media()));
  EXPECT_EQ(shell_line(), R"({"open-folder":")" + media() + R"("})");

  MediaPathRequest sub = with_url("https://cdn.example/clip.mp4");
  // The outer spaces are trimmed, while the one inside "Round 2" stays. The URL and filename set
  // here have no effect on which folder is shown.
  sub.subfolder = " Game Media/Round 2 ";
  sub.filename = "clip.mp4";
  auto shown = native_media_open(app(), sub);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, result_ok(in_media("Game Media/Round 2")));
  // The subfolder was not there before; opening it creates it.
  EXPECT_TRUE(testing::fsys::is_directory(in_media("Game Media/Round 2")));
  EXPECT_EQ(shell_line(), R"({"open-folder":")" + in_media("Game Media/Round 2") + R"("})");

  // An absolute path, a direct step upwards, and a path that starts inside but climbs out:
  // "a/../../b" goes down one level and up two. Each is an error, not a result with a reason.
  for (const char* bad : {"/etc", "../up", "a/../../b"}) {
    MediaPathRequest r;
    r.subfolder = bad;
    auto refused = native_media_open(app(), r);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "The media subfolder is not valid.") << bad;
  }
}

}  // namespace
}  // namespace corvanta::media
