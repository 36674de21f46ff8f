#pragma once
// The two read-only views a producer reviews before show maintenance: the owner's show library
// (every show that may be archived, and how many rows stay) and the choices for one archive,
// delete or restore (completed live shows, then restorable archives). Protected shows are never
// offered. A begin computes these again and compares them with what the caller echoes back, so a
// change between the review and the action is caught.
//
// Owner match: the row's `owner_user_id` whenever the row has that key (a null or another type
// never falls back), else `created_by_id`; a string equal to the owner byte for byte. The owner is
// trimmed only to notice that it is blank.
//
// JSON forms, snake_case, in replies and when the web application sends them back (readers take
// an object or an array of the fields in order, and refuse unknown, repeated and missing keys;
// `archive_id` may be missing or null):
//   LibraryShow {"show_id","title","status","updated","fingerprint"}
//   library reply {"shows":[LibraryShow...],"staying":N}
//   Choice {"show_id","title","archive_id" (null for a live show),"fingerprint"}

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_records.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::archive_transaction {

inline constexpr std::string_view kNotSynced = "Finish syncing changes before managing local shows.";
inline constexpr std::string_view kSignIn = "Sign in before managing local shows.";

struct LibraryShow {
  std::string show_id;
  std::string title;
  std::string status;
  std::string updated;
  std::string fingerprint;
  friend bool operator==(const LibraryShow&, const LibraryShow&) = default;
};

struct LibraryReview {
  std::vector<LibraryShow> shows;
  std::uint64_t staying = 0;
};

struct Choice {
  std::string show_id;
  std::string title;
  std::optional<std::string> archive_id;
  std::string fingerprint;
  friend bool operator==(const Choice&, const Choice&) = default;
};

Json to_json(const LibraryShow& show);
Json to_json(const LibraryReview& review);
Json to_json(const Choice& choice);
Json to_json(const std::vector<Choice>& choices);
Result<LibraryShow> read_library_show(const Json& value);
Result<Choice> read_choice(const Json& value);

bool owner_matches(const Json& row, const std::string& owner);

Result<LibraryReview> library_locked(const std::string& store_dir, const ScopeTable& scopes,
                                     const std::string& owner);
Result<std::vector<Choice>> choices_locked(const std::string& store_dir, const ScopeTable& scopes,
                                           const std::string& owner);
Result<std::optional<Choice>> choice(const Json& row, const std::string& owner,
                                     const std::optional<std::string>& archive_id);

}  // namespace corvanta::archive_transaction
