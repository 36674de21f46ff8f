/*
 * Turns GameSession rows into what an owner may review and pick: library_locked lists the owner's
 * shows, choices_locked offers completed shows, both live and archived. Both run catalogue before
 * reading rows, so a contradictory archive history stops them, and both refuse while the journal
 * has queued entries. Nothing is kept between calls. Each item carries a hash of its row, by which
 * a later step can tell that the row has changed.
 */
#include "archive/archive_library.hpp"

#include "archive/archive_catalogue.hpp"
#include "journal/replica_engine.hpp"
#include "journal/store_replica_journal.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "store/store_files.hpp"

namespace corvanta::archive_transaction {

namespace {

using paths::join;


// A title of another type counts as missing, but an empty string is kept as it is.
std::string title_of(const Json& row) {
  const Json* title = json::member(row, "title");
  return title && title->is_string() ? title->get<std::string>() : std::string("Untitled show");
}

std::string text_of(const Json& row, std::string_view key) {
  const Json* value = json::member(row, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool blank(const std::string& owner) { return text::trim_white_space(owner).empty(); }

Status require_synced_journal(const std::string& store_dir) {
  auto image = TRY(store_replica_journal::snapshot(store_replica_journal::journal_path(store_dir)));
  if (!image.queue.empty()) return fail(std::string(kNotSynced));
  return ok();
}

Result<Json> show_rows(const std::string& store_dir) {
  return store_files::read(join(join(store_dir, "global"), "GameSession.json"));
}

}  // namespace

// Replies carry these, and the web application sends them back in either form; `archive_id` is
// null for a show still in the library.
constexpr auto json_fields(std::type_identity<LibraryShow>) {
  return json::fields<LibraryShow>("LibraryShow", {.allow_array = true, .deny_unknown = true},
                                   json::field("show_id", &LibraryShow::show_id),
                                   json::field("title", &LibraryShow::title),
                                   json::field("status", &LibraryShow::status),
                                   json::field("updated", &LibraryShow::updated),
                                   json::field("fingerprint", &LibraryShow::fingerprint));
}

constexpr auto json_fields(std::type_identity<LibraryReview>) {
  return json::fields<LibraryReview>("LibraryReview", {}, json::field("shows", &LibraryReview::shows),
                                     json::field("staying", &LibraryReview::staying));
}

constexpr auto json_fields(std::type_identity<Choice>) {
  return json::fields<Choice>("Choice", {.allow_array = true, .deny_unknown = true},
                              json::field("show_id", &Choice::show_id), json::field("title", &Choice::title),
                              json::field("archive_id", &Choice::archive_id, json::kOptional),
                              json::field("fingerprint", &Choice::fingerprint));
}

Json to_json(const LibraryShow& show) { return json::record_value(show); }

Json to_json(const LibraryReview& review) { return json::record_value(review); }

Json to_json(const Choice& choice) { return json::record_value(choice); }

// Starts from an explicit array so that an empty list is written as [] and not as null.
Json to_json(const std::vector<Choice>& choices) {
  Json out = Json::array();
  for (const Choice& choice : choices) out.push_back(to_json(choice));
  return out;
}

Result<LibraryShow> read_library_show(const Json& value) { return json::read_record<LibraryShow>(value); }

Result<Choice> read_choice(const Json& value) { return json::read_record<Choice>(value); }

// created_by_id counts only when owner_user_id is absent: a row with owner_user_id "u2" and
// created_by_id "u1" does not match "u1". A blank owner is not refused here, so choice and
// library_locked test for that themselves.
bool owner_matches(const Json& row, const std::string& owner) {
  if (!row.is_object()) return false;
  const Json* field = json::member(row, "owner_user_id");
  if (!field) field = json::member(row, "created_by_id");
  return field && field->is_string() && field->get_ref<const std::string&>() == owner;
}

// An empty optional means the row is not on offer, which is no error; a failure comes only from a
// row that passes the tests but yields no id. archive_id is copied into the result and tells an
// archived show from a live one.
Result<std::optional<Choice>> choice(const Json& row, const std::string& owner,
                                     const std::optional<std::string>& archive_id) {
  if (blank(owner) || !owner_matches(row, owner)) return std::optional<Choice>{};
  const Json* status = json::member(row, "status");
  if (!status || !status->is_string() || status->get_ref<const std::string&>() != "completed") {
    return std::optional<Choice>{};
  }
  // The reason guard_session gives is dropped; a row it refuses is simply not offered.
  if (!guard_session(row)) return std::optional<Choice>{};
  return std::optional<Choice>(Choice{.show_id = TRY(store_split_plan::row_id(row)),
                                      .title = title_of(row),
                                      .archive_id = archive_id,
                                      .fingerprint = hash(row)});
}

// Each row lands either in shows or in the staying count: with three rows, one of them another
// owner's, the result is two shows and staying 1 if the other two pass the checks. Unlike choice,
// this does not require the status "completed" but passes the status along.
Result<LibraryReview> library_locked(const std::string& store_dir, const ScopeTable& scopes,
                                     const std::string& owner) {
  // Run for its refusals alone; the list it returns is not used.
  TRY(catalogue(store_dir, scopes));
  TRY(require_synced_journal(store_dir));
  // A blank owner is an error here, whereas choices_locked returns an empty list for one.
  if (blank(owner)) return fail(std::string(kSignIn));
  Json rows = TRY(show_rows(store_dir));
  LibraryReview review;
  for (const Json& row : rows) {
    if (!owner_matches(row, owner) || !guard_session(row)) {
      ++review.staying;
      continue;
    }
    std::string id = TRY(store_split_plan::row_id(row));
    if (!store_split_scopes::show_folder(id)) {
      ++review.staying;
      continue;
    }
    review.shows.push_back(LibraryShow{.show_id = std::move(id),
                                       .title = title_of(row),
                                       .status = text_of(row, "status"),
                                       .updated = text_of(row, "updated_date"),
                                       .fingerprint = hash(row)});
  }
  return review;
}

// Live shows come first, in file order, then archives by ascending archive id.
Result<std::vector<Choice>> choices_locked(const std::string& store_dir, const ScopeTable& scopes,
                                           const std::string& owner) {
  auto data_dir = paths::parent_of(store_dir);
  if (!data_dir) return fail(std::string(kMissingParent));
  Catalogue found = TRY(catalogue(store_dir, scopes));
  TRY(require_synced_journal(store_dir));
  Json rows = TRY(show_rows(store_dir));
  std::vector<Choice> out;
  for (const Json& row : rows) {
    if (auto offered = TRY(choice(row, owner, std::nullopt))) out.push_back(std::move(*offered));
  }
  for (const ArchivedShow& entry : found.entries) {
    // The catalogue lists deletes as current too, but they must not be offered for restore.
    if (entry.deleted) continue;
    // The catalogue keeps ids and a title, while choice needs the whole row for owner, status and
    // fingerprint, so the folder is read and checked again. nullopt fits because a listed entry
    // has no restored.json.
    Archive archive = TRY(original_archive(*data_dir, entry.archive_id, std::nullopt));
    const Json& row = archive.records.at("GameSession").at(0);
    if (auto offered = TRY(choice(row, owner, entry.archive_id))) out.push_back(std::move(*offered));
  }
  return out;
}

}  // namespace corvanta::archive_transaction
