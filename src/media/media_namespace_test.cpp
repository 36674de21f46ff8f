/*
 * Pins the profile table and the exact refusal sentences from the outside. The totals in the first
 * test catch a row that is added, lost or duplicated; the next ones send good and nearly good
 * identities through library_name and the marker checks. Messages are written out as literals in
 * most places, so a change to a constant's wording fails here. The last test needs the media
 * fixture, because it looks at the disk.
 */
#include "media/media_namespace.hpp"

#include <gtest/gtest.h>

#include <set>

#include "media/media_test_fixture.hpp"

namespace corvanta::media_namespace {
namespace {

// Forty lower-case hex digits, so it passes as a well-formed hash for the open profile but equals
// no entry in the pinned or matched tables.
constexpr std::string_view kSha = "0123456789abcdef0123456789abcdef01234567";

// The 18 rows are production, edition, 12 samples, rehearsal, QA, review and check. A new profile
// has to update these totals.
TEST(BuildProfiles, TableShape) {
  const auto& rows = profiles();
  ASSERT_EQ(rows.size(), 18u);
  std::size_t pairs = 0, samples = 0, rehearsals = 0, journals = 0;
  std::set<std::string> identifiers, test_folders;
  for (const auto& row : rows) {
    pairs += row.product_names.size();
    // The comparison adds 1 when true and 0 when false, as do the two counts after it.
    samples += row.marker == MarkerKind::sample;
    rehearsals += row.marker == MarkerKind::rehearsal;
    journals += row.journal_copy;
    // insert reports false in second for a value already in the set, so a repeated identifier
    // fails here and is named in the message.
    EXPECT_TRUE(identifiers.insert(row.identifier).second) << row.identifier;
    if (row.library_name != "Corvanta") {
      EXPECT_TRUE(test_folders.insert(row.library_name).second);
    }
  }
  // 1 production + 7 edition + 12 sample + 1 rehearsal + 2 QA + 3 review + 1 check = 27 accepted
  // pairs.
  EXPECT_EQ(pairs, 27u);
  EXPECT_EQ(samples, 12u);
  EXPECT_EQ(rehearsals, 1u);
  EXPECT_EQ(journals, 4u);
  // 18 rows less production and edition, which use "Corvanta", leave 16.
  EXPECT_EQ(test_folders.size(), 16u);  // every test copy has a folder of its own
}

TEST(BuildProfiles, LibraryName) {
  struct Case {
    std::string identifier;
    std::optional<std::string> product;
    std::optional<std::string> expected;
  };
  // The refused cases each differ from an accepted pair in one detail: letter case, a trailing
  // space, a missing or empty product name, or the name of another sample. They show that nothing
  // is trimmed or folded before comparing.
  const std::vector<Case> cases{
      {"com.corvanta.desktop", "Corvanta", "Corvanta"},
      {"com.corvanta.desktop", "corvanta", std::nullopt},
      {"com.corvanta.desktop", "Corvanta ", std::nullopt},
      {"com.corvanta.desktop", std::nullopt, std::nullopt},
      {"com.corvanta.desktop", "", std::nullopt},
      {"com.corvanta.desktop ", "Corvanta", std::nullopt},
      {"Com.corvanta.desktop", "Corvanta", std::nullopt},
      {"com.corvanta.desktop.sample-a", "Corvanta Sample A", "Corvanta Sample A"},
      {"com.corvanta.desktop.sample-a", "Corvanta Sample B", std::nullopt},
      {"com.corvanta.desktop.check", "Corvanta Check", "Corvanta Check"},
  };
  for (const Case& c : cases) {
    auto r = library_name(c.identifier, c.product);
    if (c.expected) {
      ASSERT_TRUE(r) << c.identifier;
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r) << c.identifier << " / " << c.product.value_or("(none)");
      EXPECT_EQ(r.error(), "Desktop application identity does not match its media namespace.");
    }
  }
  const BuildProfile* edition = nullptr;
  // Finds the edition row by its seven names and shared folder, not by its identifier; production
  // uses that folder too but has a single name.
  for (const auto& row : profiles())
    if (row.product_names.size() == 7 && row.library_name == "Corvanta") edition = &row;
  // Stops the test here if the row is gone, because the loop below dereferences the pointer.
  ASSERT_NE(edition, nullptr);
  for (const auto& name : edition->product_names) EXPECT_EQ(library_name(edition->identifier, name), "Corvanta");
}

TEST(BuildProfiles, Markers) {
  EXPECT_TRUE(require_marker(false, false));
  EXPECT_TRUE(require_marker(true, true));
  EXPECT_EQ(require_marker(false, true).error(),
            "Native application and embedded frontend profiles differ. Rebuild the matching desktop profile.");
  EXPECT_EQ(require_marker(true, false).error(), require_marker(false, true).error());

  const BuildProfile& open = *profile_for("com.corvanta.desktop.sample-a", "Corvanta Sample A");
  const std::string good_origin = "https://sample-corvanta-d1-pr42.corvanta-test.example";
  // Holds the four other values at what Sample A requires, so a refusal can only come from the
  // origin or the hash.
  auto check_open = [&](std::string_view origin, std::string_view sha) {
    return validate_d1_marker(open, "sample-open", open.identifier, open.product_names[0], "cvt1sampleopen0000000a01",
                              origin, sha);
  };
  EXPECT_TRUE(check_open(good_origin, kSha));
  std::string upper_sha(kSha);
  // Position 10 of kSha is 'a'. The length stays 40 and the text is still hexadecimal, so only the
  // lower-case rule can refuse it.
  upper_sha[10] = 'A';
  EXPECT_EQ(check_open(good_origin, upper_sha).error(), "Sample A frontend/native/service identity mismatch.");
  // Prefix, suffix and length are right here, so the capital letters in the name cause the
  // refusal; the next origin already fails at the prefix.
  EXPECT_FALSE(check_open("https://sample-corvanta-d1-PR42.corvanta-test.example", kSha));
  EXPECT_FALSE(check_open("https://elsewhere.corvanta-test.example", kSha));
  // An unknown profile word falls through to the last return, which uses Sample A's label whatever
  // the other values are.
  EXPECT_EQ(validate_d1_marker(open, "sample-other", open.identifier, "", "", "", "").error(),
            "Sample A frontend/native/service identity mismatch.");

  const BuildProfile& pinned = *profile_for("com.corvanta.desktop.sample-b", "Corvanta Sample B");
  // Every value is one that Sample A accepts. The refusal shows that the pinned row is consulted
  // before the profile word.
  EXPECT_EQ(validate_d1_marker(pinned, "sample-open", open.identifier, open.product_names[0],
                               "cvt1sampleopen0000000a01", good_origin, kSha)
                .error(),
            "Sample B frontend is not the build this copy is pinned to.");

  const BuildProfile& matched = *profile_for("com.corvanta.desktop.sample-k", "Corvanta Sample K");
  // Only the hash differs from the table entry, and the same call with the entry's own hash
  // succeeds below. Sample K also covers the second refusal wording.
  EXPECT_EQ(validate_d1_marker(matched, "sample-matched", matched.identifier, "Corvanta Sample K",
                               "cvt1samplematched0000m02", "https://sample-k.corvanta-test.example", kSha)
                .error(),
            "Sample K TEST frontend identity does not match its native application.");
  EXPECT_TRUE(validate_d1_marker(matched, "sample-matched", matched.identifier, "Corvanta Sample K",
                                 "cvt1samplematched0000m02", "https://sample-k.corvanta-test.example",
                                 "2d1e449f42469a07f7068348a21cf0a3397262eb"));
  // Sample A has no entry in the matched table, so the general sentence comes back without any
  // row's label.
  EXPECT_EQ(validate_d1_marker(open, "sample-matched", open.identifier, "", "", "", "").error(),
            "D1 sample frontend/native/service identity mismatch.");

  const BuildProfile& rehearsal = *profile_for("com.corvanta.desktop.rehearsal", "Corvanta Rehearsal");
  const auto& want = *rehearsal.rehearsal;
  EXPECT_TRUE(validate_marker(rehearsal, want.profile, want.app_id, want.origin, want.identifier, want.product_name,
                              want.build, want.version));
  // One version lower than the expected 0.2.496: versions are compared as text for equality, with
  // no notion of older or newer.
  EXPECT_EQ(validate_marker(rehearsal, want.profile, want.app_id, want.origin, want.identifier, want.product_name,
                            want.build, "0.2.495")
                .error(),
            "Rehearsal TEST frontend identity does not match this native application.");
}

class MediaRoot : public media::testing::MediaFixture {};

TEST_F(MediaRoot, ComputedAnewAndNeverCreated) {
  auto first = media::managed_media_root(app());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, documents() + "/Corvanta");
  EXPECT_FALSE(std::filesystem::exists(*first));
  // Creating and removing the folder between the two calls shows that the result does not depend
  // on what is on the disk.
  std::filesystem::create_directories(*first);
  std::filesystem::remove_all(*first);
  EXPECT_EQ(media::managed_media_root(app()), first);

  // The trailing space in the product name is enough to lose the row, and the lookup's own
  // sentence reaches the caller unchanged.
  AppHandle stranger(headless(), AppIdentity{"com.corvanta.desktop", "Corvanta ", "0"});
  EXPECT_EQ(media::managed_media_root(stranger).error(),
            "Desktop application identity does not match its media namespace.");
}

}  // namespace
}  // namespace corvanta::media_namespace
