/*
 * Checks the recovery image against real files in a store root and against images built in memory.
 * The file tests open a journal first, then read it back through recovery or replace the legacy
 * copy to reach each refusal. The in-memory tests run legacy_pair over small maps, where an empty
 * expected message means success, and check that a pending queue blocks it.
 */
#include "journal/replica_recovery.hpp"

#include <gtest/gtest.h>

#include "journal/journal_test_fixture.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"

namespace corvanta::store_replica_journal::testing {
namespace {

// Sized like SHA-256 hex digests; recovery copies both into the image without checking their form.
const std::string kLayout(64, 'a');
const std::string kTables(64, 'b');

TEST_F(StoreRoot, RecoveryImageOfTheJournal) {
  // Nothing has been opened yet, so the directory check fails before either file is looked at.
  EXPECT_EQ(error_of(recovery(root, kLayout, kTables)), "Missing or redirected retry directory.");
  const Legacy legacy{.queue = "[]", .map = R"({"T":{"a":"c1"}})"};
  ASSERT_TRUE(open(legacy));
  auto image = recovery(root, kLayout, kTables);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->original, legacy);
  EXPECT_EQ(image->journal.revision, 1u);
  const std::string bytes = encode(*image);
  // The same map appears twice: as an escaped string under original, and as a nested object under
  // journal.
  EXPECT_EQ(bytes, "{\"version\":1,\"layout\":\"" + kLayout + "\",\"tables\":\"" + kTables +
                       "\",\"original\":{\"queue\":\"[]\",\"map\":\"{\\\"T\\\":{\\\"a\\\":\\\"c1\\\"}}\"},"
                       "\"journal\":{\"revision\":1,\"queue\":[],\"id_map\":{\"T\":{\"a\":\"c1\"}}}}");
  EXPECT_EQ(recovery_hash(*image), hash::sha256_hex(bytes));
}

TEST_F(StoreRoot, RecoveryRefusesANoncanonicalLegacyCopy) {
  ASSERT_TRUE(open(Legacy{}));
  // Each text parses as a pair with both members absent, which encodes as
  // {"queue":null,"map":null}. Only the byte comparison can tell them apart from that: by a space,
  // by the member order, or by an extra member.
  for (const char* text : {R"({"queue": null,"map":null})", R"({"map":null,"queue":null})",
                           R"({"queue":null,"map":null,"x":1})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(fs::atomic_replace(legacy_path(root), text));
    EXPECT_EQ(error_of(recovery(root, kLayout, kTables)), "Legacy backup is incomplete or noncanonical.");
  }
  // These bytes are canonical, so they pass the byte comparison and fail one step later, where the
  // queue item 1 is not a usable mutation.
  ASSERT_TRUE(fs::atomic_replace(legacy_path(root), R"({"queue":"[1]","map":null})"));
  EXPECT_EQ(error_of(recovery(root, kLayout, kTables)), "Malformed legacy cloud retry item.");
  ASSERT_TRUE(fs::unlink(legacy_path(root)));
  EXPECT_EQ(error_of(recovery(root, kLayout, kTables)), "Missing or redirected retry data.");
}

// A null legacy_map stands for an absent map, not an empty one. The default queue is empty, so the
// image counts as synced unless a test passes entries.
Recovery image(const char* legacy_map, const char* journal_map, Json queue = Json::array()) {
  return Recovery{.layout = kLayout,
                  .tables = kTables,
                  .original = Legacy{.queue = std::nullopt,
                                     .map = legacy_map ? std::optional<std::string>(legacy_map) : std::nullopt},
                  .journal = ReplicaImage{.revision = 3, .queue = std::move(queue), .id_map = parse(journal_map)}};
}

TEST(RecoveryImage, LegacyPair) {
  struct Case {
    const char* legacy_map;
    const char* journal_map;
    std::string want;
  };
  // "lan" and "locale:1" are near misses of the refused "lan:1" and "local:1" and must pass. "c "
  // gets as far as the identifier check, while "" is stopped earlier by validate and so has a
  // different message.
  const Case cases[] = {
      {nullptr, R"({})", ""},
      {nullptr, R"({"A":{"l":"c"},"B":{"l":"c"}})", ""},
      {nullptr, R"({"A":{"l":"lan"},"B":{"m":"locale:1"}})", ""},
      {R"({"A":{"l":"c"}})", R"({"A":{"l":"c"},"B":{"m":"d"}})", ""},
      {R"({"A":{"l":"c"}})", R"({"A":{"l":"x"}})", "A migrated record changed identity. Keep both copies for review."},
      {R"({"A":{"l":"c"}})", R"({})", "A migrated record changed identity. Keep both copies for review."},
      {R"([])", R"({})", "Invalid legacy mapping."},
      {R"({"A":1})", R"({})", "Invalid legacy mapping bucket."},
      {nullptr, R"({"A":{"l":"c"},"B":{"l":"d"}})", "Ambiguous legacy record mapping."},
      {nullptr, R"({"A":{"l":"c"},"B":{"m":"c"}})", "Ambiguous legacy record mapping."},
      {nullptr, R"({"A":{"l":"local:1"}})", "Ambiguous legacy record mapping."},
      {nullptr, R"({"A":{"l":"lan:1"}})", "Ambiguous legacy record mapping."},
      {nullptr, R"({"A":{"l":"c "}})", "Ambiguous legacy record mapping."},
      {nullptr, R"({"A":{"l":""}})", "Retry ID mapping is malformed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal_map);
    Recovery r = image(c.legacy_map, c.journal_map);
    // Copied beforehand, because legacy_pair moves the original out of r.
    const Legacy original = r.original;
    auto got = std::move(r).legacy_pair();
    EXPECT_EQ(got ? std::string() : got.error(), c.want);
    if (got) {
      EXPECT_EQ(got->first, original);
      EXPECT_EQ(got->second.queue, "[]");
      EXPECT_EQ(got->second.map, canonical_bytes(parse(c.journal_map)));
    }
  }
  Recovery pending = image(nullptr, "{}", Json::array({create("m", 1, "l")}));
  // Asked before legacy_pair, which needs the image as an rvalue; both must give the same message.
  EXPECT_EQ(error_of(pending.require_synced()), std::string(kNotSynced));
  EXPECT_EQ(error_of(std::move(pending).legacy_pair()), std::string(kNotSynced));
  EXPECT_TRUE(image(nullptr, "{}").require_synced());
}

}  // namespace
}  // namespace corvanta::store_replica_journal::testing
