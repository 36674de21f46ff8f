/*
 * Checks, on real files in a temporary folder, which selection files and recovery profiles are
 * accepted and which message each refusal gives. The expected text is put together by hand in
 * canonical, apart from the encoder under test, and most bad inputs are that text with one edit.
 * SelectionFile supplies an empty root; ProfileFolder adds a profile, its binding and a Broker,
 * but no selection, so each test there saves the one it needs. Several tests change the same
 * folder step by step, so the order of their statements matters.
 */
#include "recovery/store_recovery_broker.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "recovery/stage_test_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::store_recovery_broker {
namespace {

using store_split_stage::testing::error_of;
using store_split_stage::testing::put;
using store_split_stage::testing::slurp;
using store_split_stage::testing::tree;

// The upper-case and hyphenless literals further down are respellings of these UUIDs. Change them
// together, so that the form remains the only thing wrong in those cases.
const std::string kId = "0c7d2f3e-8a41-4b6a-9f10-2d5e6c7b8a90";
const std::string kBrowser = "5b1e9c20-3f4d-4e8a-b6c7-1a2b3c4d5e6f";
const std::string kProcess = "9a8b7c6d-5e4f-4321-8fed-cba987654321";
const std::string kProfileUuid = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
// 32 letters and 32 digits make the required 64 characters and touch both ranges that a receipt
// may draw on.
const std::string kReceipt = std::string(32, 'a') + std::string(32, '7');
const std::string kFolder = "local-first-profile-" + kProfileUuid;

// The defaults give a record that validate accepts, so a test names only what it wants to differ.
// The values follow the declaration order of Selection's fields.
Selection sample(std::string phase = "flat", std::optional<std::string> folder = kFolder) {
  return Selection{1, kId, kReceipt, kBrowser, std::move(folder), std::move(phase), kProcess};
}

// `folder` is inserted raw and must bring its own quotes. That lets a case put in null, a number
// or an escape: canonical("flat", "7") yields "folder":7.
std::string canonical(const std::string& phase = "flat", const std::string& folder = "\"" + kFolder + "\"") {
  return "{\"version\":1,\"id\":\"" + kId + "\",\"receipt\":\"" + kReceipt + "\",\"browser\":\"" + kBrowser +
         "\",\"folder\":" + folder + ",\"phase\":\"" + phase + "\",\"prepared_process\":\"" + kProcess + "\"}";
}

// A missing `from` marks the test as failed, so a mistyped edit cannot quietly leave the text as
// it was. EXPECT is used because the fatal ASSERT macros cannot stand in a function that returns a
// value.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class SelectionFile : public ::testing::Test {
 protected:
  std::string file() const { return root + "/" + std::string(kSelectionFile); }
  // Must stay above `root`, which is initialised from it; members are set up in declaration order.
  corvanta::testing::TempDir dir{"broker"};
  std::string root = dir.path();
};

TEST_F(SelectionFile, TheCanonicalBytesAreTheOneAcceptedFile) {
  EXPECT_EQ(canonical_bytes(sample()), canonical());
  EXPECT_EQ(canonical_bytes(sample("preparing", std::nullopt)), canonical("preparing", "null"));
  // The hand-written text goes on disk, not the encoder's output, so a mistake shared by writing
  // and reading would still show.
  put(file(), canonical());
  auto read_back = read(root);
  ASSERT_TRUE(read_back) << read_back.error();
  // Two layers are opened here: the Result says that reading worked, the optional inside it that a
  // selection was found.
  ASSERT_TRUE(*read_back);
  EXPECT_EQ(**read_back, sample());
}

// Absence is a success with an empty optional, not an error; begin and adopt_pending rely on that
// difference.
TEST_F(SelectionFile, NoFileIsNoSelection) {
  auto none = read(root);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

struct FileCase {
  std::string name;
  std::string bytes;
  std::string error;
};

// The rows are grouped by expected message: changed, oversized, unreadable, invalid. Since read
// stops at the first failing check, a row that starts to give another message can mean that the
// checks have changed places.
TEST_F(SelectionFile, EveryOtherFileIsRefusedWithItsMessage) {
  const std::string base = canonical();
  // The canonical record, padded inside the receipt's neighbour so that the size alone changes.
  const auto sized = [&](size_t size) {
    // The spaces go in right after the opening brace, where JSON allows them, so the record still
    // parses to the same values. `size` must not be below the length of `base`, or the unsigned
    // subtraction wraps round.
    std::string bytes = base;
    bytes.insert(1, std::string(size - base.size(), ' '));
    return bytes;
  };
  const std::vector<FileCase> cases{
      {"space after a colon", replace_once(base, "\"version\":1", "\"version\": 1"), std::string(kChanged)},
      {"trailing newline", base + "\n", std::string(kChanged)},
      {"other key order",
       replace_once(replace_once(base, "\"version\":1,", ""), "\"prepared_process\"", "\"version\":1,\"prepared_process\""),
       std::string(kChanged)},
      {"escaped character", replace_once(base, "\"phase\":\"flat\"", "\"phase\":\"fl\\u0061t\""), std::string(kChanged)},
      {"folder key left out (preparing)",
       replace_once(canonical("preparing", "null"), "\"folder\":null,", ""), std::string(kChanged)},
      {"positional form",
       "[1,\"" + kId + "\",\"" + kReceipt + "\",\"" + kBrowser + "\",\"" + kFolder + "\",\"flat\",\"" + kProcess + "\"]",
       std::string(kChanged)},
      {"2048 bytes, padded", sized(2048), std::string(kChanged)},
      {"2049 bytes", sized(2049), std::string(kOversized)},
      {"2049 bytes that are no JSON", std::string(2049, 'x'), std::string(kOversized)},
      {"not JSON", "{", std::string(kUnreadable)},
      {"empty", "", std::string(kUnreadable)},
      {"an unknown key", replace_once(base, "\"version\":1,", "\"version\":1,\"extra\":0,"), std::string(kUnreadable)},
      {"a repeated key", replace_once(base, "\"version\":1,", "\"version\":1,\"version\":1,"), std::string(kUnreadable)},
      {"a missing key", replace_once(base, ",\"phase\":\"flat\"", ""), std::string(kUnreadable)},
      {"version 256", replace_once(base, "\"version\":1", "\"version\":256"), std::string(kUnreadable)},
      {"version -1", replace_once(base, "\"version\":1", "\"version\":-1"), std::string(kUnreadable)},
      {"version as text", replace_once(base, "\"version\":1", "\"version\":\"1\""), std::string(kUnreadable)},
      {"folder as a number", canonical("flat", "7"), std::string(kUnreadable)},
      {"positional form, six values",
       "[1,\"" + kId + "\",\"" + kReceipt + "\",\"" + kBrowser + "\",null,\"preparing\"]", std::string(kUnreadable)},
      {"an array of eight", "[1,2,3,4,5,6,7,8]", std::string(kUnreadable)},
      {"version 2", replace_once(base, "\"version\":1", "\"version\":2"), std::string(kInvalid)},
      {"version 0", replace_once(base, "\"version\":1", "\"version\":0"), std::string(kInvalid)},
      {"upper-case id", replace_once(base, kId, "0C7D2F3E-8A41-4B6A-9F10-2D5E6C7B8A90"), std::string(kInvalid)},
      {"id in braces", replace_once(base, kId, "{" + kId + "}"), std::string(kInvalid)},
      {"browser without hyphens", replace_once(base, kBrowser, "5b1e9c203f4d4e8ab6c71a2b3c4d5e6f"), std::string(kInvalid)},
      {"process as URN", replace_once(base, kProcess, "urn:uuid:" + kProcess), std::string(kInvalid)},
      {"upper-case receipt", replace_once(base, kReceipt, std::string(64, 'A')), std::string(kInvalid)},
      {"receipt of 63", replace_once(base, kReceipt, std::string(63, 'a')), std::string(kInvalid)},
      {"receipt with g", replace_once(base, kReceipt, std::string(63, 'a') + "g"), std::string(kInvalid)},
      {"unknown phase", canonical("done"), std::string(kInvalid)},
      {"prepared without folder", canonical("prepared", "null"), std::string(kInvalid)},
      {"flat without folder", canonical("flat", "null"), std::string(kInvalid)},
      {"split without folder", canonical("split", "null"), std::string(kInvalid)},
      {"folder with a slash", canonical("flat", "\"local-first-profile-" + kProfileUuid + "/x\""), std::string(kInvalid)},
      {"folder of dots", canonical("flat", "\"..\""), std::string(kInvalid)},
      {"folder climbing", canonical("flat", "\"../" + kFolder + "\""), std::string(kInvalid)},
      {"folder with NUL", canonical("flat", "\"" + kFolder + "\\u0000\""), std::string(kInvalid)},
      {"folder upper-case", canonical("flat", "\"local-first-profile-1F2E3D4C-5B6A-4978-8A9B-0C1D2E3F4A5B\""),
       std::string(kInvalid)},
      {"folder other prefix", canonical("flat", "\"local-first-" + kProfileUuid + "\""), std::string(kInvalid)},
      {"folder bare uuid", canonical("flat", "\"" + kProfileUuid + "\""), std::string(kInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(file(), c.bytes);
    // Taken after the file is written, so the comparison below covers read alone: a refusal must
    // not repair, move or delete anything.
    const auto before = tree(root);
    EXPECT_EQ(error_of(read(root)), c.error);
    EXPECT_EQ(tree(root), before);
  }
}

TEST_F(SelectionFile, ALinkOrAFolderAtTheSelectionIsRefusedEvenWhenItLeadsToAValidOne) {
  // The target is a valid selection, which leaves the link itself as the only ground for refusal.
  put(root + "/elsewhere.json", canonical());
  ASSERT_EQ(::symlink((root + "/elsewhere.json").c_str(), file().c_str()), 0);
  EXPECT_EQ(error_of(read(root)), kUnexpectedPath);
  // The link has to go first, because the folder made next takes the same name.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  ASSERT_TRUE(fs::make_dirs(file()));
  EXPECT_EQ(error_of(read(root)), kUnexpectedPath);
}

TEST_F(SelectionFile, ValidateTakesFolderlessPreparingOnly) {
  EXPECT_TRUE(validate(sample("preparing", std::nullopt)));
  EXPECT_TRUE(validate(sample("preparing")));
  // Each phase is first accepted with a folder, so the refusal that follows can only come from its
  // absence.
  for (const char* phase : {"prepared", "flat", "split"}) {
    EXPECT_TRUE(validate(sample(phase))) << phase;
    EXPECT_EQ(error_of(validate(sample(phase, std::nullopt))), kInvalid) << phase;
  }
}

TEST_F(SelectionFile, UuidAcceptsOnlyTheCanonicalForm) {
  EXPECT_TRUE(uuid(kId));
  EXPECT_TRUE(uuid("00000000-0000-0000-0000-000000000000"));  // any version
  // The last two entries are one character short and one NUL too long. The NUL counts because a
  // string_view carries its length. The explicit std::string wrappers give the braced list a
  // single element type, which the loop needs.
  for (const std::string& text : {std::string("0C7D2F3E-8A41-4B6A-9F10-2D5E6C7B8A90"), "{" + kId + "}",
                                 "urn:uuid:" + kId, std::string("0c7d2f3e8a414b6a9f102d5e6c7b8a90"), kId + " ",
                                 std::string(""), kId.substr(0, 35), kId + std::string(1, '\0')})
    EXPECT_FALSE(uuid(text)) << text;
}

TEST_F(SelectionFile, SaveWritesTheCanonicalBytesAndRefusesAnInvalidRecordWithoutWriting) {
  ASSERT_TRUE(save(root, sample("preparing", std::nullopt)));
  EXPECT_EQ(slurp(file()), canonical("preparing", "null"));
  // Saving over an existing file also shows that the earlier content is replaced as a whole.
  ASSERT_TRUE(save(root, sample("prepared")));
  EXPECT_EQ(slurp(file()), canonical("prepared"));
  // Taken after the good saves, so the final comparison proves that the refused records left the
  // "prepared" file alone.
  const auto before = tree(root);
  Selection bad = sample("flat", std::nullopt);
  EXPECT_EQ(error_of(save(root, bad)), kInvalid);
  bad = sample();
  // Three characters are swapped for three others, so the length stays 64 and only the character
  // check can refuse it.
  bad.receipt = "../" + bad.receipt.substr(3);
  EXPECT_EQ(error_of(save(root, bad)), kInvalid);
  EXPECT_EQ(tree(root), before);
}

// A root with a profile and its binding, as preparation leaves them.
class ProfileFolder : public SelectionFile {
 protected:
  // Lays down the entries that profile_path looks for, with the receipt and UUID that sample()
  // uses, so saving a sample is enough to make the profile match.
  void SetUp() override {
    ASSERT_TRUE(fs::make_dirs(profile() + "/local-first"));
    put(profile() + "/binding.json", "{\"version\":1,\"receipt\":\"" + kReceipt + "\",\"folder\":\"" + kProfileUuid + "\"}");
    auto lock = store_files::try_instance_lock(root);
    ASSERT_TRUE(lock) << lock.error();
    // The lock is moved into the broker, which holds it for the rest of the test. No profile lock
    // is needed for the calls made here.
    broker.emplace(Broker{root, kProcess, std::move(*lock), std::nullopt});
  }
  std::string profile() const { return root + "/" + kFolder; }
  // Optional because the lock is obtained in SetUp and may fail there. Being a member of the
  // derived fixture, it is destroyed before the base's temporary folder object.
  std::optional<Broker> broker;
};

TEST_F(ProfileFolder, TheActiveRootFollowsThePhase) {
  // The profile is already on disk, but without a selection it is not looked at.
  auto none = broker->active_root();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // These selections name a sound profile, so the phase alone causes the refusal.
  for (const char* phase : {"preparing", "prepared"}) {
    ASSERT_TRUE(save(root, sample(phase)));
    EXPECT_EQ(error_of(broker->active_root()), kNeedsVerification) << phase;
  }
  ASSERT_TRUE(save(root, sample("preparing", std::nullopt)));
  EXPECT_EQ(error_of(broker->active_root()), kNeedsVerification);
  // "split" has to come last: the check after the loop relies on that selection still being on
  // disk.
  for (const char* phase : {"flat", "split"}) {
    ASSERT_TRUE(save(root, sample(phase)));
    auto active = broker->active_root();
    ASSERT_TRUE(active) << active.error();
    EXPECT_EQ(active->value_or("<none>"), profile()) << phase;
  }
  // Promotion has made the profile's partitioned store: a selection edited back to "flat" must not
  // reopen the older layout, while "split" goes on.
  ASSERT_TRUE(fs::make_dirs(profile() + "/local-first-v2"));
  EXPECT_EQ(broker->active_root().value_or(std::nullopt).value_or("<none>"), profile());
  ASSERT_TRUE(save(root, sample("flat")));
  EXPECT_EQ(error_of(broker->active_root()), kOptimizedExists);
}

struct BindingCase {
  std::string name;
  std::string bytes;
  std::string error;  // empty: accepted
};

TEST_F(ProfileFolder, TheBindingIsComparedAsAValue) {
  // The phase plays no part here; profile_path takes only the receipt from the selection.
  ASSERT_TRUE(save(root, sample("split")));
  const std::string r = "\"receipt\":\"" + kReceipt + "\"";
  const std::string f = "\"folder\":\"" + kProfileUuid + "\"";
  // Layout may vary but content may not. 1.0 does not pass for 1, the folder must be the bare UUID
  // and not the whole name, and a key repeated with the same value is still refused. Only text
  // that fails to parse gets the unreadable message.
  const std::vector<BindingCase> cases{
      {"extra white space", "{ \"version\" : 1,\n " + r + " , " + f + " }\n", ""},
      {"another key order", "{" + f + "," + r + ",\"version\":1}", ""},
      {"a fourth key", "{\"version\":1," + r + "," + f + ",\"x\":null}", std::string(kBindingDiffers)},
      {"version 2", "{\"version\":2," + r + "," + f + "}", std::string(kBindingDiffers)},
      {"version 1.0", "{\"version\":1.0," + r + "," + f + "}", std::string(kBindingDiffers)},
      {"version as text", "{\"version\":\"1\"," + r + "," + f + "}", std::string(kBindingDiffers)},
      {"another receipt", "{\"version\":1,\"receipt\":\"" + std::string(64, 'b') + "\"," + f + "}",
       std::string(kBindingDiffers)},
      {"the whole folder name", "{\"version\":1," + r + ",\"folder\":\"" + kFolder + "\"}", std::string(kBindingDiffers)},
      {"a repeated key", "{\"version\":1," + r + "," + f + "," + f + "}", std::string(kBindingDiffers)},
      {"missing folder", "{\"version\":1," + r + "}", std::string(kBindingDiffers)},
      {"an array", "[1]", std::string(kBindingDiffers)},
      {"not JSON", "{\"version\":1,", std::string(kUnreadableBinding)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(profile() + "/binding.json", c.bytes);
    auto path = broker->profile_path(kFolder);
    if (c.error.empty()) {
      // On failure the error text stands in the compared value, so the output tells why an
      // acceptable binding was refused.
      EXPECT_EQ(path.value_or("<" + error_of(path) + ">"), profile());
    } else {
      EXPECT_EQ(error_of(path), c.error);
    }
  }
}

TEST_F(ProfileFolder, TheProfilePathRefusesOddNamesAndEntries) {
  ASSERT_TRUE(save(root, sample("split")));
  // The profile itself is intact, so the spelling of the name is all that can be refused. The
  // first entries would lead out of the root or add a separator if they were joined to it.
  for (const std::string& name : {std::string("/"), std::string(".."), "../" + kFolder, kFolder + "/",
                                 kFolder + std::string(1, '\0'), std::string("local-first-profile-") + "X",
                                 std::string("local-first-profile-1F2E3D4C-5B6A-4978-8A9B-0C1D2E3F4A5B"), kProfileUuid})
    EXPECT_EQ(error_of(broker->profile_path(name)), kInvalidFolder) << name;

  // The profile's entries must be the plain kinds, not links to them.
  ASSERT_EQ(::rename((profile() + "/binding.json").c_str(), (root + "/binding.json").c_str()), 0);
  // The link leads to the genuine binding with matching content, so being a link is its only
  // fault.
  ASSERT_EQ(::symlink((root + "/binding.json").c_str(), (profile() + "/binding.json").c_str()), 0);
  EXPECT_EQ(error_of(broker->profile_path(kFolder)), kUnexpectedPath);
  ASSERT_EQ(::unlink((profile() + "/binding.json").c_str()), 0);
  // With the entry gone altogether the system's own wording is expected, not the message for a
  // wrong kind.
  EXPECT_NE(error_of(broker->profile_path(kFolder)).find("No such file"), std::string::npos);
  // The binding is put back before `local-first` is swapped, so one entry at a time is wrong.
  ASSERT_EQ(::rename((root + "/binding.json").c_str(), (profile() + "/binding.json").c_str()), 0);
  ASSERT_EQ(::rename((profile() + "/local-first").c_str(), (root + "/elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (profile() + "/local-first").c_str()), 0);
  EXPECT_EQ(error_of(broker->profile_path(kFolder)), kUnexpectedPath);
  ASSERT_EQ(::unlink((profile() + "/local-first").c_str()), 0);
  ASSERT_EQ(::rename((root + "/elsewhere").c_str(), (profile() + "/local-first").c_str()), 0);
  // Success after everything is restored confirms that the swapped entries caused the refusals
  // above.
  EXPECT_EQ(broker->profile_path(kFolder).value_or("<refused>"), profile());

  // The binding names the selection now on disk: without one there is nothing to bind.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  // The entries are all in place again, so the check gets as far as the selection and fails there.
  EXPECT_EQ(error_of(broker->profile_path(kFolder)), kMissingSelection);
}

}  // namespace
}  // namespace corvanta::store_recovery_broker
