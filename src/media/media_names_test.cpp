/*
 * Pins the exact output of the naming rules, mostly with tables of input and expected result whose
 * failing rows print the input. The first tests cover cleaning a single name, a subfolder and the
 * byte limit. Two fixture tests then write real files to check size and digest judgements. The
 * last ones go from URLs to file names and finally to whole targets, where the earlier rules act
 * together.
 */
#include "media/media_names.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "media/media_index.hpp"
#include "media/media_test_fixture.hpp"
#include "platform/hash.hpp"

namespace corvanta::media {
namespace {

using testing::put;

// n counts copies, not bytes: 120 copies of a two-byte character make 240 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SafePiece, Table) {
  struct Case {
    std::string text, fallback, expected;
  };
  // In the first row the '?' turns into a space that survives, because ".mp4" follows it. The
  // literal "\x7f" is closed before "del" since d and e are hex digits and would be read as part
  // of the escape.
  const std::vector<Case> cases{
      {"  Intro:  Video?.mp4 ", "media.bin", "Intro Video .mp4"},
      {"???", "media.bin", "media.bin"},
      {" .. ", "Media", "Media"},
      {".", "Media", "Media"},
      {"...", "Media", "..."},
      {"a|b*c<d>e\"f\\g/h", "x", "a b c d e f g h"},
      {"tab\there\nnew\x7f" "del", "x", "tab here new del"},
      {"a\u00A0\u00A0b", "x", "a b"},  // a no-break space separates too
      {"a\u3000b\u2003c", "x", "a b c"},
      {"\u0085\u0090only", "x", "only"},  // C1 controls are replaced
      {"caf\u00e9 \u65e5\u672c", "x", "caf\u00e9 \u65e5\u672c"},
      {"", "a:b", "a:b"},  // the fallback is not cleaned
      {repeat("a", 130), "x", repeat("a", 120)},
      {repeat("a", 119) + " bbb", "x", repeat("a", 119) + " "},  // the cut keeps the space
      {repeat("\u00e9", 120), "x", repeat("\u00e9", 120)},  // 240 bytes, 120 characters
  };
  for (const Case& c : cases) EXPECT_EQ(safe_piece(c.text, c.fallback), c.expected) << c.text;
}

TEST(SafeRelative, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;  // none: refused
  };
  // A backslash does not separate components; it is cleaned to a space within one. The rows
  // holding U+0000 pass their length explicitly (7 characters, the zero and "b" make 9), as a
  // plain literal would end at the zero.
  const std::vector<Case> cases{
      {"", ""},
      {"Sound Effects/Intro", "Sound Effects/Intro"},
      {"a//b/", "a/b"},
      {"a/./b", "a/b"},
      {"a/.", "a"},
      {"a\\b", "a b"},
      {".hidden/x", ".hidden/x"},
      {" /x", "Media/x"},
      {"Intro: Video/clip?", "Intro Video/clip"},
      {"./a", std::nullopt},
      {".", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/..", std::nullopt},
      {"..", std::nullopt},
      {"/a", std::nullopt},
      {std::string("Music/a\0b", 9), std::nullopt},  // names no file, though it would clean to "a b"
      {std::string("\0", 1), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = safe_relative(c.text);
    if (c.expected) {
      // ASSERT leaves the test here, so a refused text is not dereferenced on the next line.
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // The message is spelled out rather than taken from kInvalidSubfolder, so a change of
      // wording fails the test.
      EXPECT_EQ(r.error(), "The media subfolder is not valid.");
    }
  }
}

TEST(SafeNames, DerivedNamesFitTheFileSystemAndKeepTheirExtension) {
  // 120 CJK characters are 360 bytes: a clean piece, but not a name Linux can create.
  std::string wide = repeat("\u65e5", 120);
  EXPECT_EQ(safe_piece(wide, "x"), wide);
  auto folder = safe_relative(wide + "/b");
  ASSERT_TRUE(folder);
  std::string first = folder->substr(0, folder->find('/'));
  EXPECT_LE(first.size(), fs::kMaxNameBytes);
  // Each character takes 3 bytes, and 85 of them fill the 255 bytes exactly.
  EXPECT_EQ(first, repeat("\u65e5", 85));  // cut at a character boundary

  std::string name = filename_for("https://x/a", repeat("\u65e5", 100) + ".mp4");  // 304 bytes
  EXPECT_LE(name.size(), fs::kMaxNameBytes);
  EXPECT_TRUE(name.ends_with(".mp4")) << name;
  // The extension takes 4 of the 255 bytes and leaves 251, enough for 83 characters of 3 bytes
  // (249). The name ends up at 253 bytes; one more character would make 256.
  EXPECT_EQ(name, repeat("\u65e5", 83) + ".mp4");

  std::string short_name = repeat("\u00e9", 100) + ".mp4";  // 204 bytes: untouched
  EXPECT_EQ(filename_for("https://x/a", short_name), short_name);
}

class FileChecks : public testing::MediaFixture {};

TEST_F(FileChecks, PathIsValid) {
  put(root_ + "/ten", "0123456789");
  put(root_ + "/empty", "");
  // The link row expects size 10, the length of the file it points to, which shows that links are
  // followed.
  ASSERT_EQ(::symlink((root_ + "/ten").c_str(), (root_ + "/link").c_str()), 0);
  struct Case {
    std::string path;
    std::optional<std::uint64_t> size;
    bool expected;
  };
  // A size of 0 accepts the ten-byte file but still refuses the empty one, and a folder fails
  // whatever its size.
  const std::vector<Case> cases{
      {root_ + "/ten", std::nullopt, true}, {root_ + "/ten", 0, true},     {root_ + "/ten", 10, true},
      {root_ + "/ten", 11, false},          {root_ + "/empty", 0, false},  {root_, std::nullopt, false},
      {root_ + "/none", std::nullopt, false}, {root_ + "/link", 10, true},
  };
  for (const Case& c : cases) EXPECT_EQ(path_is_valid(c.path, c.size), c.expected) << c.path;
}

TEST_F(FileChecks, ChecksumMatches) {
  // 200000 bytes are three full blocks and 3392 bytes more, so the digest must include a partly
  // filled last block.
  std::string body(200000, 'x');  // several 64 KiB blocks
  put(root_ + "/f", body);
  std::string digest = hash::sha256_hex(body);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string non_hex = digest;
  // 'g' is the first letter past the hex digits. The length stays 64, so this row fails on the
  // character alone, while the 63-digit row fails on length.
  non_hex[10] = 'g';
  struct Case {
    std::string path;
    std::optional<std::string> digest;
    bool expected;
  };
  const std::vector<Case> cases{
      {root_ + "/missing", std::nullopt, true},  // nothing expected: not even read
      {root_ + "/missing", "", true},
      {root_ + "/f", digest, true},
      {root_ + "/f", upper, true},
      {root_ + "/f", digest.substr(0, 63), false},
      {root_ + "/f", non_hex, false},
      {root_ + "/f", hash::sha256_hex("other"), false},
      {root_ + "/missing", digest, false},
  };
  for (const Case& c : cases) {
    // The view borrows from the row's own string, which outlives the call; an empty optional stays
    // empty and means that no digest is expected.
    std::optional<std::string_view> expected;
    if (c.digest) expected = *c.digest;
    EXPECT_EQ(checksum_matches(c.path, expected), c.expected) << c.path << " " << c.digest.value_or("-");
  }
}

TEST(CanonicalUrl, Table) {
  // The first row goes through every step: trim, quotes, "&amp;", the cuts at '#' and '?', then
  // the scheme, with the capital in "Host" kept.
  const std::vector<std::pair<std::string, std::string>> cases{
      {" \"http://Host/a/b.mp4?x=1&amp;y=2#frag\" \u00a0", "https://Host/a/b.mp4"},
      {"HTTP://host/a", "HTTP://host/a"},
      {"https://host/a#frag?q=1", "https://host/a"},
      {"'\"https://host/\"'", "https://host/"},
      {"\" https://host\"", " https://host"},  // white space uncovered by the quotes stays
      {"https://host/a&amp;b", "https://host/a&b"},
      {"/assets/buzz.mp3", "/assets/buzz.mp3"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_url(in), out) << in;
  // The URL alias carries the canonical form, so a change to canonical_url also changes index
  // keys.
  EXPECT_EQ(url_alias(" http://h/x?y "), "url::https://h/x");
  EXPECT_EQ(asset_alias("  sounds\\buzz.mp3 "), "asset::sounds/buzz.mp3");
}

TEST(UrlNames, FilenameAndExtension) {
  // An extension inside the query does not count, so "clip?x=1.mp4" becomes "clip.bin". A leading
  // dot starts no extension either, hence ".hidden.bin". "My: Song" has none of its own and
  // borrows "mp3" from the URL.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> names{
      {"https://x/a/clip.mp4?x=1", std::nullopt, "clip.mp4"},
      {"https://x/a/clip?x=1", std::nullopt, "clip.bin"},
      {"https://x/a/clip?x=1.mp4", std::nullopt, "clip.bin"},
      {"https://x/a/", std::nullopt, "media.bin"},
      {"https://x/a/b.mp3", "My: Song", "My Song.mp3"},
      {"https://x/a/b.mp3", "  ", "b.mp3"},
      {"https://x/a/b.mp3#t=1", std::nullopt, "b.mp3#t=1"},  // '#' does not end the segment here
      {"https://x/a/.hidden", std::nullopt, ".hidden.bin"},
  };
  for (const auto& [url, name, expected] : names) EXPECT_EQ(filename_for(url, name), expected) << url;

  // Unlike in the file names above, '#' does end the text here, because the extension is read from
  // the canonical URL: "v.mp4#a.b" gives "mp4", not "b".
  const std::vector<std::pair<std::string, std::string>> extensions{
      {"https://x/v.abcdefghij", "abcdefgh"},
      {"https://x/v", "bin"},
      {"https://x/v.MP4?x=1", "MP4"},
      {"https://x/.hidden", "bin"},
      {"https://x/dir/", "bin"},
      {"https://x/v.mp4#a.b", "mp4"},
  };
  for (const auto& [url, expected] : extensions) EXPECT_EQ(extension_from_url(url), expected) << url;
}

TEST(UrlNames, TargetsAndContentAddresses) {
  // 64 times 'a' is a well-formed digest whose first two digits, "aa", are easy to spot as the
  // shard folder.
  const std::string digest(64, 'a');
  const std::string upper(64, 'A');
  EXPECT_EQ(media_cache::content_hash("https://cdn/sha256/aa/" + digest + ".mp4?sig=1"), digest);
  EXPECT_EQ(media_cache::content_hash("https://cdn/sha256/AA/" + upper + ".mp4"), digest);
  // The refused URLs each break one condition: no shard folder, a digest of 63 digits, and a path
  // without the marker.
  EXPECT_EQ(media_cache::content_hash("https://cdn/sha256/" + digest + ".mp4"), std::nullopt);
  EXPECT_EQ(media_cache::content_hash("https://cdn/sha256/aa/" + digest.substr(1) + ".mp4"), std::nullopt);
  EXPECT_EQ(media_cache::content_hash("https://cdn/x/aa/" + digest), std::nullopt);

  auto named = cloud_target("/m", "https://cdn/sha256/aa/" + digest + ".MP4", std::nullopt);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->relative, "Cloud Media/aa/" + digest + ".mp4");
  EXPECT_EQ(named->path, "/m/Cloud Media/aa/" + digest + ".mp4");
  // The checksum is given in upper case and the path comes out in lower case, so both spellings
  // lead to one file.
  auto given = cloud_target("", "https://cdn/x.mp3", upper);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->relative, "Cloud Media/aa/" + digest + ".mp3");
  auto hashed = cloud_target("", "http://cdn/x.mp3?token=1", std::nullopt);
  ASSERT_TRUE(hashed);
  // The expected digest is taken over the https form without the query, the text that
  // canonical_url produces.
  std::string own = hash::sha256_hex("https://cdn/x.mp3");
  EXPECT_EQ(hashed->relative, "Cloud Media/" + own.substr(0, 2) + "/" + own + ".mp3");
  // A malformed checksum fails although the URL could have supplied a digest, and "mp-3" fails on
  // its hyphen.
  EXPECT_EQ(cloud_target("", "https://cdn/x.mp3", "abc").error(), "Invalid cloud media identity");
  EXPECT_EQ(cloud_target("", "https://cdn/x.mp-3", std::nullopt).error(), "Invalid cloud media identity");

  EXPECT_EQ(target_for("", std::nullopt, std::nullopt, "/sounds/buzz.mp3")->relative, "Game Media/buzz.mp3");
  EXPECT_EQ(target_for("", "  ", std::nullopt, "/sounds/buzz.mp3")->relative, "Game Media/buzz.mp3");
  // "Horn" has no extension, so ".wav" comes from the URL's last segment.
  EXPECT_EQ(target_for("/m", "SFX/Horns", "Horn", "/s/h.wav")->path, "/m/SFX/Horns/Horn.wav");
  EXPECT_EQ(target_for("", "../x", std::nullopt, "/s/h.wav").error(), "The media subfolder is not valid.");
}

}  // namespace
}  // namespace corvanta::media
