// What holds a close: only accepted changes that cannot be written. A failed commit whose disk
// works again, a saved file that cannot be read and a folder that refuses every write hold
// nothing when nothing is unsaved; changes that wait are written once the disk takes them.

#include <fcntl.h>

#include <gtest/gtest.h>

#include "platform/fs_fault.hpp"
#include "store/store_writer.hpp"
#include "store/store_writer_test_fixture.hpp"

namespace corvanta::store_writer::testing {
namespace {

constexpr std::string_view kUnconfirmed =
    "Partition commit could not be confirmed; close and reopen before using this entity.";
constexpr std::string_view kWhatToDo =
    "Unsaved changes could not be written, so Corvanta stays open to keep them. Free disk space or "
    "make the data folder writable, then quit again. Cause: ";

Json parse(std::string_view text) { return json::parse(text).value(); }

// The manifest install of one entity fails once: at its rename (nothing replaced), or at the
// flush of the index folder after the rename (the new manifest is in place).
class ManifestFault : public fs::FaultFs {
 public:
  ManifestFault(std::string root, std::string entity, bool after_rename)
      : index_(root + "/index"), manifest_(index_ + "/" + entity + ".json"), after_rename_(after_rename) {}
  Status rename(const std::string& from, const std::string& to) override {
    if (!after_rename_ && to == manifest_ && armed_.exchange(false))
      return fail(from + " -> " + to + ": Input/output error");
    if (after_rename_ && to == manifest_) renamed_ = true;
    return FaultFs::rename(from, to);
  }
  Status fsync(const fs::File& file) override {
    if (after_rename_ && renamed_ && file.path() == index_ && armed_.exchange(false))
      return fail(file.path() + ": Input/output error");
    return FaultFs::fsync(file);
  }

 private:
  std::string index_, manifest_;
  bool after_rename_;
  bool renamed_ = false;
  std::atomic<bool> armed_{true};
};

// Every call that would change the disk is refused, as on a folder mounted read-only.
class ReadOnlyFs : public fs::FaultFs {
 public:
  Result<fs::File> open(const std::string& path, int flags, fs::Mode mode) override {
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC))) return refuse(path);
    return FaultFs::open(path, flags, mode);
  }
  Status rename(const std::string& from, const std::string&) override { return refuse(from); }
  Status link(const std::string& existing, const std::string&) override { return refuse(existing); }
  Status unlink(const std::string& path) override { return refuse(path); }
  Status mkdir(const std::string& path, fs::Mode) override { return refuse(path); }

 private:
  static std::unexpected<std::string> refuse(const std::string& path) {
    return std::unexpected(fs::errno_message(path, EROFS));
  }
};

class CloseTest : public WriterTest {};

// A failed immediate write leaves nothing pending: the entity is unusable until the store is
// reopened, and the close, which drops it from the cache, is that reopening.
TEST_F(CloseTest, ACleanEntityWhoseCommitWasNotConfirmedHoldsNoClose) {
  for (bool after_rename : {false, true}) {
    SCOPED_TRACE(after_rename ? "after the rename" : "at the rename");
    renew();
    auto store = partitioned();
    must(*store, "GameSession", put({parse(R"({"id":"s1"})")}));
    must(*store, "Team", put({parse(R"({"id":"t1","game_session_id":"s1"})")}));
    {
      ManifestFault fault(split_root, "Team", after_rename);
      fs::ScopedFs scoped(fault);
      ASSERT_FALSE(store->mutate("Team", put({parse(R"({"id":"t2"})")}), false, std::nullopt, {}));
    }
    EXPECT_TRUE(health_of(*store).pending_entities.empty());
    EXPECT_EQ(error_of(store->read_snapshot("Team")), kUnconfirmed);

    auto closed = store->close();
    ASSERT_TRUE(closed) << error_of(closed);
    EXPECT_EQ(closed->last_error, std::nullopt);
    // Read again as the disk holds it: the refused change landed only when the rename happened.
    EXPECT_EQ(rows(*store, "Team"), after_rename ? parse(R"([{"game_session_id":"s1","id":"t1"},{"id":"t2"}])")
                                                 : parse(R"([{"game_session_id":"s1","id":"t1"}])"));
  }
}

// A deferred change whose commit was not confirmed is still unsaved: the next write-back reads
// the entity again and writes what the writer holds, so a close succeeds once the disk works.
TEST_F(CloseTest, APendingEntityWhoseCommitWasNotConfirmedIsWrittenOnceTheDiskWorks) {
  for (bool after_rename : {false, true}) {
    SCOPED_TRACE(after_rename ? "after the rename" : "at the rename");
    renew();
    auto store = partitioned();
    must(*store, "GameSession", put({parse(R"({"id":"L"})")}));
    must(*store, "RoundState", put({parse(R"({"id":"r1","game_session_id":"L","phase":0})")}));
    ASSERT_TRUE(store->set_live("L", true));
    ASSERT_FALSE(must(*store, "RoundState", patch("r1", Json{{"phase", 1}})).durable);
    {
      ManifestFault fault(split_root, "RoundState", after_rename);
      fs::ScopedFs scoped(fault);
      ASSERT_FALSE(store->flush(false));
    }
    EXPECT_EQ(health_of(*store).pending_entities, (std::vector<std::string>{"RoundState"}));

    auto closed = store->close();
    ASSERT_TRUE(closed) << error_of(closed);
    EXPECT_TRUE(closed->pending_entities.empty());
    EXPECT_EQ(closed->last_error, std::nullopt);
    auto fresh = Store::partitioned(split_root, store_split_scopes::scopes(), {}, options());
    auto read = fresh->read_snapshot("RoundState");
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(rows_of(*read), parse(R"([{"game_session_id":"L","id":"r1","phase":1}])"));
  }
}

// A folder that refuses every write: with nothing unsaved the close succeeds (the cached
// entities whose backups cannot rotate leave the cache); with a change waiting it fails, says
// what to do, and succeeds once the folder takes writes again.
TEST_F(CloseTest, AReadOnlyFolderHoldsTheCloseOnlyWhileChangesWait) {
  for (bool is_partitioned : {false, true}) {
    for (bool waiting : {false, true}) {
      SCOPED_TRACE(std::string(is_partitioned ? "partitioned" : "flat") + (waiting ? ", waiting" : ", clean"));
      renew();
      auto store = is_partitioned ? partitioned() : flat();
      must(*store, "GameSession", put({parse(R"({"id":"L"})")}));
      must(*store, "RoundState", put({parse(R"({"id":"r1","game_session_id":"L","phase":0})")}));
      must(*store, "AppSettings", put({parse(R"({"id":"x"})")}));
      if (waiting) {
        ASSERT_TRUE(store->set_live("L", true));
        ASSERT_FALSE(must(*store, "RoundState", patch("r1", Json{{"phase", 1}})).durable);
      }
      {
        ReadOnlyFs read_only;
        fs::ScopedFs scoped(read_only);
        auto closed = store->close();
        if (!waiting) {
          ASSERT_TRUE(closed) << error_of(closed);
          EXPECT_EQ(closed->last_error, std::nullopt);
          continue;
        }
        ASSERT_FALSE(closed);
        EXPECT_TRUE(closed.error().starts_with(kWhatToDo)) << closed.error();
        EXPECT_NE(closed.error().find("Read-only file system"), std::string::npos) << closed.error();
        EXPECT_EQ(health_of(*store).last_error, closed.error());
        EXPECT_EQ(health_of(*store).pending_entities, (std::vector<std::string>{"RoundState"}));
      }
      auto closed = store->close();
      ASSERT_TRUE(closed) << error_of(closed);
      EXPECT_TRUE(closed->pending_entities.empty());
      EXPECT_EQ(closed->last_error, std::nullopt);
      EXPECT_EQ(rows(*store, "RoundState"), parse(R"([{"game_session_id":"L","id":"r1","phase":1}])"));
    }
  }
}

}  // namespace
}  // namespace corvanta::store_writer::testing
