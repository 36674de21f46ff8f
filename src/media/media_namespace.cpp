/*
 * Resolves an application identity to one row of a fixed table and compares the marker values of a
 * web application with compiled-in ones. A folder lookup runs from managed_media_root through
 * library_name and profile_for to profiles(), which builds the table on first use and afterwards
 * only hands out a reference. The marker checks receive a row the caller has already found and
 * refuse with a fixed sentence. Sample identities are written down twice, as generated rows and as
 * kPinned, kMatched or the kOpen constants, so a change to a sample's name has to be made in both
 * places.
 */
#include "media/media_namespace.hpp"

#include <algorithm>
#include <array>

#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace corvanta::media_namespace {

namespace {

// What a sample marker must carry, for the rows that accept exactly one identity.
struct D1Identity {
  // All six fields have one type and are filled by position, so two swapped values still compile.
  // The order differs from RehearsalIdentity, where app_id and origin come before identifier. The
  // views own nothing: table entries point at literals, while one built from arguments is valid
  // only as long as those arguments are.
  std::string_view profile, identifier, product_name, app_id, origin, source_sha;
};

// Two rows are pinned to one build of the web application: every value must match, and a
// difference gets the row's own message.
struct PinnedRow {
  D1Identity identity;
  std::string_view message;
};

// The rows checked under the matched profile word. Several share one application id.
struct MatchedRow {
  D1Identity identity;
  // Picks between two refusal sentences and has no part in deciding whether a marker is accepted.
  bool native_wording;  // "... TEST frontend identity does not match its native application."
};

constexpr std::string_view kOpenProfile = "sample-open";
constexpr std::string_view kMatchedProfile = "sample-matched";
constexpr std::string_view kOpenIdentifier = "com.corvanta.desktop.sample-a";
constexpr std::string_view kOpenProduct = "Corvanta Sample A";
constexpr std::string_view kOpenAppId = "cvt1sampleopen0000000a01";
constexpr std::string_view kOpenLabel = "Sample A";
// Review copies of the test service live at https://sample-corvanta-d1<name>.corvanta-test.example.
constexpr std::string_view kOpenOriginPrefix = "https://sample-corvanta-d1";
// The leading dot belongs to the check: without it a host such as
// sample-corvanta-d1xcorvanta-test.example would also end correctly.
constexpr std::string_view kOpenOriginSuffix = ".corvanta-test.example";
constexpr std::string_view kUnmatchedSample = "D1 sample frontend/native/service identity mismatch.";

constexpr std::array<PinnedRow, 2> kPinned{{
    {{"sample-pinned", "com.corvanta.desktop.sample-b", "Corvanta Sample B", "cvt1samplepinnedb0000b02",
      "https://sample-b.corvanta-test.example", "bbc754b63c7de83babe0a00341033c53a6708635"},
     "Sample B frontend is not the build this copy is pinned to."},
    {{"sample-pinned", "com.corvanta.desktop.sample-c", "Corvanta Sample C", "cvt1samplepinnedc0000c03",
      "https://sample-c.corvanta-test.example", "ab3b9c292c81f61192b7f98376be52f2c6f23d84"},
     "Sample C frontend is not the build this copy is pinned to."},
}};

// The first id serves samples D to G and the second H to L, so the application id alone cannot
// tell these copies apart.
constexpr std::string_view kSharedAppId1 = "cvt1samplematched0000m01";
constexpr std::string_view kSharedAppId2 = "cvt1samplematched0000m02";

// Identifiers must stay unique here, because validate_d1_marker lets the first row with the
// marker's identifier decide. The array size has to follow the number of rows: a surplus row does
// not compile, while a missing one leaves an entry of empty views.
constexpr std::array<MatchedRow, 9> kMatched{{
    {{kMatchedProfile, "com.corvanta.desktop.sample-d", "Corvanta Sample D", kSharedAppId1,
      "https://sample-d.corvanta-test.example", "053b55b25257ccfe35d61201c70f2e73d87271e3"}, false},
    {{kMatchedProfile, "com.corvanta.desktop.sample-e", "Corvanta Sample E", kSharedAppId1,
      "https://sample-e.corvanta-test.example", "fd54a2edb44e21344d8644dc28b9c26eb6a9762d"}, false},
    {{kMatchedProfile, "com.corvanta.desktop.sample-f", "Corvanta Sample F", kSharedAppId1,
      "https://sample-f.corvanta-test.example", "28c465c2bd5012ef783ac3c18c8638720e6aebdc"}, false},
    {{kMatchedProfile, "com.corvanta.desktop.sample-g", "Corvanta Sample G", kSharedAppId1,
      "https://sample-g.corvanta-test.example", "0b0e8d3e6692033de1e4b434f4ede86fbb9d576a"}, false},
    {{kMatchedProfile, "com.corvanta.desktop.sample-h", "Corvanta Sample H", kSharedAppId2,
      "https://sample-h.corvanta-test.example", "606c62f490ed7c7accf4aae5c36a471fe53b406a"}, false},
    {{kMatchedProfile, "com.corvanta.desktop.sample-i", "Corvanta Sample I", kSharedAppId2,
      "https://sample-i.corvanta-test.example", "5881cf3e9f484558c83c63fff3c053cb12c23378"}, false},
    {{kMatchedProfile, "com.corvanta.desktop.sample-j", "Corvanta Sample J", kSharedAppId2,
      "https://sample-j.corvanta-test.example", "e9a036bf57c51ebe0ee079ee68bef80bd09def3c"}, false},
    {{kMatchedProfile, "com.corvanta.desktop.sample-k", "Corvanta Sample K", kSharedAppId2,
      "https://sample-k.corvanta-test.example", "2d1e449f42469a07f7068348a21cf0a3397262eb"}, true},
    {{kMatchedProfile, "com.corvanta.desktop.sample-l", "Corvanta Sample L", kSharedAppId2,
      "https://sample-l.corvanta-test.example", "66e6e66a485c3a579c0738659a5f9fcb6dd723bd"}, true},
}};

// Derives every name from the letter: 'd' gives the identifier com.corvanta.desktop.sample-d, the
// label "Sample D", and "Corvanta Sample D" as both the one accepted product name and the folder
// name.
BuildProfile sample_row(char letter, bool journal_copy) {
  std::string upper(1, text::ascii_upper(letter));
  std::string product = "Corvanta Sample " + upper;
  return BuildProfile{"com.corvanta.desktop.sample-" + std::string(1, letter), {product}, product,
                      MarkerKind::sample, FolderRule::own_name, "Sample " + upper, journal_copy, std::nullopt};
}

// Rows are filled by position in BuildProfile's field order. Their order does not affect lookups
// as long as no identifier and product name pair occurs twice.
std::vector<BuildProfile> build_table() {
  std::vector<BuildProfile> rows;
  rows.push_back({std::string(kProductionIdentifier), {"Corvanta"}, "Corvanta", MarkerKind::none, FolderRule::any,
                  "", false, std::nullopt});
  // Any of the seven product names leads to the one folder: "Corvanta Stage" gives "Corvanta". The
  // plain name "Corvanta" is not in the list, so it is refused under this identifier.
  rows.push_back({"com.corvanta.desktop.edition",
                  {"Corvanta Studio", "Corvanta Venue", "Corvanta Quiz Night", "Corvanta Events",
                   "Corvanta Classroom", "Corvanta Stage", "Corvanta Home"},
                  "Corvanta", MarkerKind::none, FolderRule::any, "Corvanta Edition", false, std::nullopt});
  // Four sample copies keep a sample journal of their own (d..g).
  for (char letter = 'a'; letter <= 'l'; ++letter)
    rows.push_back(sample_row(letter, letter >= 'd' && letter <= 'g'));
  // validate_marker compares all seven rehearsal values exactly, so build and version here must
  // change together with those in the rehearsal web application's marker.
  rows.push_back({"com.corvanta.desktop.rehearsal", {"Corvanta Rehearsal"}, "Corvanta Rehearsal",
                  MarkerKind::rehearsal, FolderRule::own_name, "Rehearsal", false,
                  RehearsalIdentity{"rehearsal", "cvt1rehearsal00000000r01", "https://rehearsal.corvanta-test.example",
                                    "com.corvanta.desktop.rehearsal", "Corvanta Rehearsal", "rehearsal-7",
                                    "0.2.496"}});
  rows.push_back({"com.corvanta.desktop.qa", {"Corvanta QA", "Corvanta QA Nightly"}, "Corvanta QA",
                  MarkerKind::none, FolderRule::lookup, "QA", false, std::nullopt});
  rows.push_back({"com.corvanta.desktop.review",
                  {"Corvanta Review", "Corvanta Review Beta", "Corvanta Review Candidate"}, "Corvanta Review",
                  MarkerKind::none, FolderRule::lookup, "Review", false, std::nullopt});
  // The check copy runs the black-box tests on the flat layout.
  rows.push_back({"com.corvanta.desktop.check", {"Corvanta Check"}, "Corvanta Check", MarkerKind::none,
                  FolderRule::lookup, "Check", false, std::nullopt});
  return rows;
}

std::string mismatch(std::string_view label) {
  return std::string(label) + " frontend/native/service identity mismatch.";
}

bool open_origin_ok(std::string_view origin) {
  if (origin.size() < 26 || origin.size() > 255) return false;
  if (origin.substr(0, kOpenOriginPrefix.size()) != kOpenOriginPrefix) return false;
  // The length test must come before the substr: an origin shorter than the suffix would make the
  // unsigned subtraction wrap and substr throw. Requiring 26 + 22 = 48 characters also keeps
  // prefix and suffix from sharing any.
  if (origin.size() < kOpenOriginPrefix.size() + kOpenOriginSuffix.size() ||
      origin.substr(origin.size() - kOpenOriginSuffix.size()) != kOpenOriginSuffix)
    return false;
  // Starts after the prefix, whose ':' and '/' would fail this test. The suffix is scanned again
  // and passes, since it holds only lower-case letters, '-' and '.'.
  for (char c : origin.substr(kOpenOriginPrefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

// Wants the full 40 digits in lower case; a shortened hash or one with 'A' to 'F' is refused, not
// normalised.
bool lower_sha1_hex(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// The static local is initialised once, even when several threads call first, and is const
// afterwards. Row pointers from profile_for and views into a row's strings therefore stay valid
// until the program's static objects are destroyed.
const std::vector<BuildProfile>& profiles() {
  static const std::vector<BuildProfile> table = build_table();
  return table;
}

const BuildProfile* profile_for(std::string_view identifier, const std::optional<std::string>& product_name) {
  // An absent product name is the empty string, which no row accepts.
  std::string_view product = product_name ? std::string_view(*product_name) : std::string_view();
  // Both parts are compared byte for byte, so a different case or a trailing space finds nothing.
  // A row with the right identifier but another product name does not end the search; the loop
  // simply runs out.
  for (const BuildProfile& row : profiles()) {
    if (row.identifier != identifier) continue;
    if (std::find(row.product_names.begin(), row.product_names.end(), product) != row.product_names.end())
      return &row;
  }
  return nullptr;
}

Result<std::string> library_name(std::string_view identifier, const std::optional<std::string>& product_name) {
  const BuildProfile* row = profile_for(identifier, product_name);
  if (!row) return fail(std::string(kIdentityMismatch));
  return std::string(row->library_name);
}

// Both directions fail with the same sentence: a marker that is missing and one that should not be
// there.
Status require_marker(bool expected, bool present) {
  if (expected != present) return fail(std::string(kProfilesDiffer));
  return ok();
}

// The order of the checks decides which message a refusal carries: pinned rows first, then the
// open profile, then the matched table, and last the fallback for an unknown profile word.
Status validate_d1_marker(const BuildProfile& row, std::string_view profile, std::string_view identifier,
                          std::string_view product_name, std::string_view app_id, std::string_view origin,
                          std::string_view source_sha) {
  const D1Identity given{profile, identifier, product_name, app_id, origin, source_sha};
  auto same = [](const D1Identity& a, const D1Identity& b) {
    return a.profile == b.profile && a.identifier == b.identifier && a.product_name == b.product_name &&
           a.app_id == b.app_id && a.origin == b.origin && a.source_sha == b.source_sha;
  };
  // The search goes by the application's row, before the marker's profile word is looked at. A
  // marker that is complete and correct for Sample A is therefore still refused for Sample B, with
  // B's own message.
  for (const PinnedRow& pinned : kPinned) {
    if (pinned.identity.identifier != row.identifier) continue;
    if (!same(given, pinned.identity)) return fail(std::string(pinned.message));
    return ok();
  }
  // This profile is not tied to one build: origin and source hash need only have the right form,
  // while the other values must equal the constants.
  if (profile == kOpenProfile) {
    if (identifier == kOpenIdentifier && product_name == kOpenProduct && app_id == kOpenAppId &&
        open_origin_ok(origin) && lower_sha1_hex(source_sha))
      return ok();
    return fail(mismatch(kOpenLabel));
  }
  if (profile == kMatchedProfile) {
    for (const MatchedRow& matched : kMatched) {
      if (matched.identity.identifier != identifier) continue;
      if (same(given, matched.identity)) return ok();
      // Fetched only for its label, "Sample K" for sample-k. The view stays valid because the row
      // lives in the static table; if no row is found, the identifier itself stands in for the
      // label.
      const BuildProfile* owner = profile_for(identifier, std::string(matched.identity.product_name));
      std::string_view label = owner ? owner->label : identifier;
      if (matched.native_wording)
        return fail(std::string(label) + " TEST frontend identity does not match its native application.");
      return fail(mismatch(label));
    }
    // Reached when the profile word is the matched one but its identifier has no entry, as with
    // sample-a.
    return fail(std::string(kUnmatchedSample));
  }
  return fail(mismatch(kOpenLabel));
}

Status validate_marker(const BuildProfile& row, std::string_view profile, std::string_view app_id,
                       std::string_view origin, std::string_view identifier, std::string_view product_name,
                       std::string_view build, std::string_view version) {
  // A row without a rehearsal identity has nothing to compare with, so it refuses every marker.
  // The null test must stay first, since the comparisons after it dereference the optional.
  const auto& want = row.rehearsal;
  if (want && want->profile == profile && want->app_id == app_id && want->origin == origin &&
      want->identifier == identifier && want->product_name == product_name && want->build == build &&
      want->version == version)
    return ok();
  return fail(std::string(row.label) + " TEST frontend identity does not match this native application.");
}

}  // namespace corvanta::media_namespace

namespace corvanta::media {

Result<std::string> managed_media_root(const AppHandle& app) {
  const AppIdentity& id = app.identity();
  // The identity is resolved before Documents is asked for, so an unknown identity is reported as
  // such even when the Documents folder is unavailable too.
  std::string name = TRY(media_namespace::library_name(id.identifier, id.product_name));
  std::string documents = TRY(app.documents_dir());
  return paths::join(documents, name);
}

}  // namespace corvanta::media
