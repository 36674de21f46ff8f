/*
 * Drives the chunk rule, the header parser, the chunk writer and the cancel call, and judges them
 * by replies, error texts, bytes in the media folder and entries in the media index. All but the
 * first two tests run on a fixture whose current id decides which upload its helpers address, so
 * changing the id switches uploads. Later tests inject file system faults, a crash or a poisoned
 * lock around one chunk, then look at what is left on disk.
 */
#include "media/media_upload.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "media/media_provenance.hpp"
#include "media/media_test_fixture.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "platform/uuid.hpp"

namespace corvanta::media {
namespace {

using testing::fsys::exists;
using testing::slurp;

// The quotient i / 251 moves the 26-letter cycle on by one every 251 bytes, so bytes out of place
// are likelier to show than in a plain repeat. With seed 'a', byte 0 is 'a', byte 1 is 'h', and
// byte 251 is 'q' (1758 % 26 = 16).
std::string pattern(std::size_t n, char seed = 'a') {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return out;
}

class Upload : public testing::MediaFixture {
 public:
  // Read afresh by partial() and chunk() at each call; a request already built keeps the id it was
  // given.
  std::string id = uuid::new_v4();

  std::string folder(const std::string& upload_id) const { return in_media("User Content/" + upload_id); }
  std::string partial() const { return folder(id) + "/upload.part"; }

  MediaWriteRequest chunk(std::uint64_t offset, std::uint64_t total, std::string bytes,
                          std::string filename = "Intro Clip.mp4") const {
    return MediaWriteRequest{id, std::move(filename), offset, total, std::move(bytes)};
  }
  Result<MediaResult> write(const MediaWriteRequest& request) { return write_media_chunk(app(), request); }

  // Writes `bytes` as chunks of `size`; answers the replies.
  std::vector<MediaResult> upload(const std::string& bytes, std::size_t size, const std::string& filename) {
    std::vector<MediaResult> replies;
    // Every chunk declares the full size as its total, and substr shortens the last one. A refused
    // chunk adds no reply, so callers notice it by the count too. `size` must not be 0, or the
    // loop would not advance.
    for (std::size_t at = 0; at < bytes.size(); at += size) {
      auto r = write(chunk(at, bytes.size(), bytes.substr(at, size), filename));
      EXPECT_TRUE(r) << r.error();
      if (r) replies.push_back(*r);
    }
    return replies;
  }
};

TEST(ChunkRule, AcceptsOnlyNonEmptyChunksUpToOneMebibyteInsideTheTotal) {
  constexpr std::uint64_t kMax = std::uint64_t{1} << 20;
  constexpr std::uint64_t kTop = ~std::uint64_t{0};
  struct Case {
    std::uint64_t offset, total, length;
    std::optional<std::uint64_t> end;
  };
  // The ends are inclusive: 4 + 6 = 10 fits a total of 10, while 5 + 6 = 11 does not. With kTop +
  // 2 the sum wraps to 1, which a plain comparison with the total would accept; kTop - 1 + 1 is
  // the largest end that does not wrap.
  const Case cases[] = {
      {0, 10, 10, 10},       {4, 10, 6, 10},     {0, 10, 4, 4},
      {0, kMax, kMax, kMax}, {0, kMax + 1, kMax + 1, {}},
      {0, 0, 1, {}},         {0, 10, 0, {}},     {5, 10, 6, {}},
      {kTop, kTop, 2, {}},   {kTop - 1, kTop, 1, kTop},
  };
  for (const Case& c : cases) {
    auto end = media_transfer::checked_end(c.offset, c.total, c.length);
    if (c.end) {
      ASSERT_TRUE(end) << c.offset << "+" << c.length << "/" << c.total;
      EXPECT_EQ(*end, *c.end);
    } else {
      ASSERT_FALSE(end) << c.offset << "+" << c.length << "/" << c.total;
      EXPECT_EQ(end.error(), "Invalid local media transfer.");
    }
  }
}

TEST(UploadHeader, ReadsOnlyPrintableMetadataOfAtMostTwoKilobytes) {
  const std::string id = "5b0f4f4e-2a6b-4d57-9a57-3f8b8f3c2a10";
  const std::string good = R"({"uploadId":")" + id + R"(","filename":"a.mp3","offset":0,"total":3,"extra":[1]})";
  auto read = parse_upload_header(good);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->upload_id, id);
  EXPECT_EQ(read->filename, "a.mp3");
  EXPECT_EQ(read->total, 3u);
  // Padded with trailing blanks to the limit exactly, and with a tab inside.
  std::string padded = "{\t" + good.substr(1);
  // Blanks after the object are legal JSON, so this value reaches the limit without changing its
  // meaning, and one more blank below is refused for its length alone.
  padded.resize(2048, ' ');
  EXPECT_TRUE(parse_upload_header(padded));

  // Some of these would pass a JSON parser, such as the trailing line break or the non-ASCII
  // filename, so the byte rule has to hold apart from the parsing.
  const std::string bad[] = {
      padded + " ",                                          // 2,049 bytes
      good.substr(0, good.size() - 1) + ",\"n\":\"\x01\"}",  // a control byte
      R"({"uploadId":")" + id + R"(","filename":"é.mp3","offset":0,"total":3})",  // not ASCII
      good + " x",                                           // something after the object
      good + "\n",                                           // a line break is no tab
      "[\"" + id + R"(","a.mp3",0,3])",                      // the fields as an array
      R"({"uploadId":")" + id + R"(","offset":0,"total":3})",  // no filename
      R"({"uploadId":")" + id + R"(","filename":"a","offset":-1,"total":3})",
      R"({"uploadId":")" + id + R"(","filename":"a","offset":"0","total":3})",
      "null",
      "",
  };
  for (const std::string& value : bad) {
    auto r = parse_upload_header(value);
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error(), "Invalid import metadata.") << value;
  }
}

TEST_F(Upload, TenChunksMakeOneFileThatTheIndexKnowsUnderItsLocalAddress) {
  // 2,621,440 bytes in chunks of 262,144 make exactly ten, so only the tenth reply names a file.
  const std::string bytes = pattern(2621440);
  auto replies = upload(bytes, 262144, "Intro Clip.mp4");
  ASSERT_EQ(replies.size(), 10u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(replies[i], result_ok()) << i;
  const std::string finished = folder(id) + "/Intro Clip.mp4";
  EXPECT_EQ(replies[9], result_ok(finished));
  EXPECT_EQ(replies[9].bytes, 2621440u);
  EXPECT_EQ(slurp(finished), bytes);
  EXPECT_FALSE(exists(partial()));

  const std::string relative = "User Content/" + id + "/Intro Clip.mp4";
  const std::string local = "corva-local://media/" + id + "/Intro Clip.mp4";
  IndexMap index = index_on_disk();
  EXPECT_EQ(index[local], relative);
  EXPECT_EQ(index["url::" + local], relative);
  EXPECT_EQ(index["verified-source::" + relative], local);
  EXPECT_TRUE(media_provenance::matches(index, relative, local, finished));
}

TEST_F(Upload, NameRulesAndRepeatedUploads) {
  // No name gives the default; the partial file's own name is refused before anything is made.
  auto unnamed = write(chunk(0, 2, "ab", ""));
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(*unnamed, result_ok(folder(id) + "/media.bin"));
  // Keeps the first id, whose folder already holds media.bin, so that the end of the test can show
  // two finished names side by side in one folder.
  const std::string other = id;
  const std::string fresh = uuid::new_v4();
  id = fresh;
  // The blanks around the name must not hide that it would collide with the partial file.
  auto refused = write(chunk(0, 2, "ab", " upload.part "));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Choose another filename.");
  EXPECT_FALSE(exists(partial()));

  // The same name under two ids: two files. Again under the same id: the file is replaced.
  ASSERT_TRUE(write(chunk(0, 3, "one", "same.bin")));
  id = other;
  ASSERT_TRUE(write(chunk(0, 3, "two", "same.bin")));
  ASSERT_TRUE(write(chunk(0, 5, "three", "same.bin")));
  EXPECT_EQ(slurp(folder(other) + "/same.bin"), "three");
  EXPECT_EQ(slurp(folder(fresh) + "/same.bin"), "one");
  EXPECT_EQ(slurp(folder(other) + "/media.bin"), "ab");
}

TEST_F(Upload, RefusedChunksLeaveThePartialFileAsItWas) {
  ASSERT_EQ(*write(chunk(0, 9, "abc")), result_ok());
  ASSERT_EQ(*write(chunk(3, 9, "def")), result_ok());
  const IndexMap before = index_on_disk();
  struct Case {
    const char* name;
    std::function<MediaWriteRequest(Upload&)> request;
    std::function<std::string(Upload&)> error;
  };
  // The partial file holds 6 of 9 bytes here, so only offset 6 continues it: 3 repeats and 7
  // leaves a gap. Offset 0 creates the file and therefore reports that it exists, and 6 + 4 = 10
  // passes the total. Errors are functions because one of them contains the path of this run's id.
  const Case cases[] = {
      {"repeated chunk", [](Upload& u) { return u.chunk(3, 9, "def"); },
       [](Upload&) { return std::string(kOffsetChanged); }},
      {"chunk from the future", [](Upload& u) { return u.chunk(7, 9, "hi"); },
       [](Upload&) { return std::string(kOffsetChanged); }},
      {"new start over a partial file", [](Upload& u) { return u.chunk(0, 9, "xyz"); },
       [](Upload& u) { return u.partial() + ": File exists"; }},
      {"beyond the total", [](Upload& u) { return u.chunk(6, 9, "ghij"); },
       [](Upload&) { return std::string(kInvalidTransfer); }},
      {"empty chunk", [](Upload& u) { return u.chunk(6, 9, ""); },
       [](Upload&) { return std::string(kInvalidTransfer); }},
      {"id that is no UUID",
       [](Upload& u) {
         auto r = u.chunk(6, 9, "ghi");
         r.upload_id = "../../escape";
         return r;
       },
       [](Upload&) { return std::string(kInvalidTransfer); }},
  };
  // All cases share one partial file, so a case that damaged it would also spoil those after it;
  // the valid chunk at the end proves that the upload can still be finished.
  for (const Case& c : cases) {
    auto r = write(c.request(*this));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error(*this)) << c.name;
    EXPECT_EQ(slurp(partial()), "abcdef") << c.name;
    EXPECT_EQ(index_on_disk(), before) << c.name;
  }
  EXPECT_FALSE(exists(in_media("escape")));
  ASSERT_TRUE(write(chunk(6, 9, "ghi")));
  EXPECT_EQ(slurp(folder(id) + "/Intro Clip.mp4"), "abcdefghi");
}

// Covers three ways to have no partial file: never started, cancelled, and finished, where the
// rename took it away. A later chunk must not create one, since its first bytes would be missing.
TEST_F(Upload, AChunkAfterTheStartNeedsAPartialFile) {
  auto never_started = write(chunk(3, 6, "def"));
  ASSERT_FALSE(never_started);
  EXPECT_EQ(never_started.error(), partial() + ": No such file or directory");
  ASSERT_TRUE(write(chunk(0, 6, "abc")));
  ASSERT_TRUE(native_media_cancel_upload(app(), {id}));
  EXPECT_FALSE(write(chunk(3, 6, "def")));
  ASSERT_TRUE(write(chunk(0, 3, "abc")));
  auto after_finish = write(chunk(3, 6, "def"));
  ASSERT_FALSE(after_finish);
  EXPECT_EQ(after_finish.error(), partial() + ": No such file or directory");
}

TEST_F(Upload, CancelDropsThePartialFileAndAnEmptyFolderOnly) {
  EXPECT_EQ(*native_media_cancel_upload(app(), {uuid::new_v4()}), result_ok());
  auto bad = native_media_cancel_upload(app(), {"not-a-uuid"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid import identity.");

  ASSERT_TRUE(write(chunk(0, 6, "abc")));
  EXPECT_EQ(*native_media_cancel_upload(app(), {id}), result_ok());
  EXPECT_FALSE(exists(folder(id)));
  ASSERT_TRUE(write(chunk(0, 6, "abc")));  // the same id starts afresh

  ASSERT_TRUE(native_media_cancel_upload(app(), {id}));
  // Finishing and then starting again under one id puts a finished file beside a new partial one,
  // so cancel must remove the latter and keep the folder.
  ASSERT_TRUE(write(chunk(0, 3, "abc")));
  ASSERT_TRUE(write(chunk(0, 6, "abc")));
  EXPECT_EQ(*native_media_cancel_upload(app(), {id}), result_ok());
  EXPECT_FALSE(exists(partial()));
  EXPECT_EQ(slurp(folder(id) + "/Intro Clip.mp4"), "abc");
}

// Runs a second chunk of the same upload at the moment the first one appends.
class SecondChunkDuringAppend : public fs::FaultFs {
 public:
  std::function<void()> during;
  Status write_all(const fs::File& file, std::string_view bytes) override {
    // Only the append to the partial file sets off the second chunk, not writes to other files.
    // The callback is cleared before it runs, because a second chunk that got as far as its own
    // append would come through here again and recurse.
    if (during && file.path().ends_with("/upload.part")) {
      auto run = std::move(during);
      during = nullptr;
      run();
    }
    return FaultFs::write_all(file, bytes);
  }
};

TEST_F(Upload, TwoChunksAtOnceCannotBothAppend) {
  ASSERT_TRUE(write(chunk(0, 9, "abc")));
  SecondChunkDuringAppend faults;
  std::optional<Result<MediaResult>> second;
  // The second chunk runs before the first one's bytes are written, so the file is still 3 bytes
  // long and offset 3 matches it. The length check alone would let both append; the lock held by
  // the first chunk has to refuse the second.
  faults.during = [&] { second = write(chunk(3, 9, "XYZ")); };
  fs::ScopedFs scoped(faults);
  auto first = write(chunk(3, 9, "def"));
  ASSERT_TRUE(first) << first.error();
  // Without this check, a callback that never ran would go unnoticed.
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), "Local media transfer offset changed.");
  EXPECT_EQ(slurp(partial()), "abcdef");
}

TEST_F(Upload, AFailedAppendFlushOrRenameKeepsEveryEarlierChunk) {
  struct Case {
    const char* name;
    std::function<void(fs::FaultFs&)> arm;
    std::string error_tail;
  };
  const Case cases[] = {
      {"disk full mid-chunk", [](fs::FaultFs& f) { f.set_disk_full(true); }, ": No space left on device"},
      {"flush", [](fs::FaultFs& f) { f.fail_nth(fs::Op::fsync, 1, EIO, "upload.part"); }, ": Input/output error"},
      {"rename", [](fs::FaultFs& f) { f.fail_nth(fs::Op::rename, 1, EIO, "upload.part"); },
       ": Input/output error"},
  };
  // The failing chunk is the last one (4 + 4 = 8), so it gets as far as the flush and the rename.
  // A new id for each case keeps the finished file of the previous one out of the way.
  for (const Case& c : cases) {
    id = uuid::new_v4();
    ASSERT_TRUE(write(chunk(0, 8, "abcd")));
    {
      // The faults end with this block, so the checks and the repeated chunk below use the
      // ordinary file system.
      fs::FaultFs faults;
      c.arm(faults);
      fs::ScopedFs scoped(faults);
      auto r = write(chunk(4, 8, "efgh"));
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().ends_with(c.error_tail)) << c.name << ": " << r.error();
    }
    // What came before the failed chunk stays, and the failed chunk alone is sent again.
    EXPECT_EQ(slurp(partial()), "abcd") << c.name;
    EXPECT_FALSE(exists(folder(id) + "/Intro Clip.mp4")) << c.name;
    ASSERT_TRUE(write(chunk(4, 8, "efgh"))) << c.name;
    EXPECT_EQ(slurp(folder(id) + "/Intro Clip.mp4"), "abcdefgh") << c.name;
  }
}

TEST_F(Upload, APowerCutNeverLeavesTheIndexNamingAnIncompleteFile) {
  const std::string relative = "User Content/" + id + "/Intro Clip.mp4";
  const std::string finished = in_media(relative);
  testing::crash_at_every_change(
      [&] {
        // Each round reuses the same id, so the finished file and the data folder of the round
        // before must go, or the checks could pass on old results.
        testing::fsys::remove_all(in_media("User Content"));
        testing::fsys::remove_all(root_ + "/data");
        ASSERT_TRUE(write(chunk(0, 8, "abcd")));
      },
      [&] { (void)write(chunk(4, 8, "efgh")); },
      [&](int n) {
        // Both the file and its index entry may be absent after a crash. What may not happen is an
        // entry without the complete file, which is why the writer records the file only after the
        // rename.
        IndexMap index = read_map(app(), media());
        if (index.contains("url::corva-local://media/" + id + "/Intro Clip.mp4")) {
          EXPECT_EQ(slurp(finished), "abcdefgh") << n;
        }
        if (exists(finished)) {
          EXPECT_EQ(slurp(finished), "abcdefgh") << n;
        }
      });
}

TEST_F(Upload, APoisonedIndexLockStopsTheLastChunkAfterTheRename) {
  // The poisoned lock is shared by the whole process, so it is confined to a child. Exit code 1
  // means the first chunk failed although it needs no index, 2 a wrong reply to the last, 3 a
  // wrong state on disk, and 7 success.
  int code = testing::in_child([&] {
    MEDIA_MAP_LOCK.poison();
    if (!write(chunk(0, 6, "abc"))) return 1;
    auto r = write(chunk(3, 6, "def"));
    if (r || r.error() != "Media index lock unavailable.") return 2;
    return slurp(folder(id) + "/Intro Clip.mp4") == "abcdef" && !exists(index_path()) ? 7 : 3;
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace corvanta::media
