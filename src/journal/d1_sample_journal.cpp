#include "journal/d1_sample_journal.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <utility>

#include "journal/sample_contexts.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace corvanta::d1_sample_journal {

namespace {

constexpr std::string_view kMatchedFolder = "d1-matched-test-v1";
constexpr std::string_view kGenericFolder = "d1-sample-test-v1";
constexpr std::string_view kDocumentName = "journal.json";
constexpr std::string_view kNextName = "journal.tmp";
constexpr std::string_view kPreviousName = "journal.bak";
constexpr std::string_view kLockName = "journal.lock";
constexpr std::array<std::string_view, 3> kValueKeys{"state", "pending", "working"};
constexpr std::array<std::string_view, 8> kCredentialNames{
    "access_token", "refresh_token", "authorization", "bearer_token",
    "api_key",      "private_key",   "secret_key",    "password"};

std::unexpected<std::string> fail_with(std::string_view code) { return fail(std::string(code)); }

std::string in(const std::string& folder, std::string_view name) { return paths::join(folder, std::string(name)); }

// Lower case as the web application's credential filter sees a key: ASCII letters, and the
// KELVIN SIGN, the one character beyond ASCII whose lower case is an ASCII letter ("k").
std::string credential_lower(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
      continue;
    }
    out += text::ascii_lower(key[i]);
  }
  return out;
}

bool credential_name(std::string_view key) {
  const std::string lower = credential_lower(key);
  for (auto name : kCredentialNames)
    if (lower == name) return true;
  return false;
}

bool value_key(std::string_view key) {
  for (auto k : kValueKeys)
    if (key == k) return true;
  return false;
}

std::optional<std::uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

Json empty_document(const Json& context) {
  return Json{{"context", context}, {"revision", 0u}, {"values", Json::object()}, {"version", 1u}};
}

// The rules a stored document must keep. A repeated key anywhere would let two readers see two
// different documents, so it makes the file invalid too.
bool valid_document(const Json& doc) {
  if (!doc.is_object() || json::has_duplicate_keys(doc) || doc.size() != 4) return false;
  const Json* context = json::member(doc, "context");
  const Json* revision = json::member(doc, "revision");
  const Json* values = json::member(doc, "values");
  const Json* version = json::member(doc, "version");
  if (!context || !revision || !values || !version) return false;
  if (!context->is_object() || !non_negative(*revision) || !values->is_object()) return false;
  if (!version->is_number_integer() || non_negative(*version) != 1u) return false;
  return safe(doc, 0);
}

// The flock(2) lock of one operation on journal.lock. A lock file that a dead process left behind
// holds no lock and is simply taken over; a living holder answers "busy" at once, never a wait.
// The file is removed while still locked, so a process that opened the old name before that
// finds, once it gets the lock, that the name no longer names its file, and tries again.
class JournalLock {
 public:
  static Result<JournalLock> take(const std::string& folder) {
    fs::Fs& files = fs::current();
    const std::string path = in(folder, kLockName);
    // Each retry means a holder released the name between our open and our lock; a few suffice.
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto opened = files.open(path, O_RDWR | O_CREAT | O_NOFOLLOW, fs::owner_only);
      if (!opened) return fail_with(code::kBusy);
      auto granted = files.flock(*opened, true, true);
      if (!granted || !*granted) return fail_with(code::kBusy);
      auto mine = files.fstat(*opened);
      auto named = files.lstat(path);
      if (!mine || !named) return fail_with(code::kBusy);
      if (named->exists && named->dev == mine->dev && named->ino == mine->ino)
        return JournalLock(path, std::move(*opened));
    }
    return fail_with(code::kBusy);
  }

  JournalLock(JournalLock&& other) noexcept : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)) {}
  JournalLock& operator=(JournalLock&&) = delete;
  ~JournalLock() {
    if (!file_.is_open()) return;
    // A failed removal only leaves a lock file that the next operation takes over.
    (void)fs::current().unlink(path_);
    (void)file_.close();
  }

 private:
  JournalLock(std::string path, fs::File file) : path_(std::move(path)), file_(std::move(file)) {}
  std::string path_;
  fs::File file_;
};

// journal.tmp, written and flushed, renamed over journal.json in one step, then the folder
// flushed so the new name survives a power cut. A failure before the rename takes journal.tmp
// away again when it can (journal.json was not touched); one that cannot leaves it, and the
// journal then asks for recovery.
Status save(const std::string& folder, std::string_view bytes) {
  fs::Fs& files = fs::current();
  const std::string next = in(folder, kNextName);
  auto file = files.open(next, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, fs::owner_only);
  if (!file) return fail_with(code::kWriteFailed);
  Status written = files.write_all(*file, bytes);
  if (written) written = files.fsync(*file);
  if (written) written = file->close();
  if (!written) {
    (void)file->close();
    (void)files.unlink(next);
    return fail_with(code::kWriteFailed);
  }
  if (!files.rename(next, in(folder, kDocumentName))) {
    (void)files.unlink(next);
    return fail_with(code::kWriteFailed);
  }
  if (!fs::sync_dir(folder)) return fail_with(code::kWriteFailed);
  return ok();
}

Result<Json> patched(const std::string& folder, const Json& context, Json doc, std::uint64_t expected,
                     const Json& patch) {
  if (non_negative(*json::member(doc, "revision")) != expected) return fail_with(code::kConflict);
  if (!patch.is_object() || patch.empty() || json::has_duplicate_keys(patch) || !safe(patch, 0))
    return fail_with(code::kPatchRefused);
  for (const auto& [key, value] : patch.items())
    if (!value_key(key)) return fail_with(code::kPatchRefused);

  Json& values = *json::member(doc, "values");
  const Json* wanted = json::member(patch, "pending");
  const Json* saved = json::member(values, "pending");
  if (wanted && !wanted->is_null() && saved && !saved->is_null() && !json::equal(*wanted, *saved))
    return fail_with(code::kPendingExists);

  for (auto key : kValueKeys) {
    const Json* value = json::member(patch, key);
    if (!value) continue;
    if (value->is_null())
      values.erase(std::string(key));
    else
      values[std::string(key)] = *value;
  }
  if (expected > kLastRevision - 1) return fail_with(code::kRevisionExhausted);
  *json::member(doc, "revision") = expected + 1;

  doc = json::canonical(std::move(doc));
  std::string bytes;
  try {
    bytes = json::compact(doc);
  } catch (const std::exception&) {
    return fail_with(code::kInvalid);
  }
  if (bytes.size() > kDocumentLimit) return fail_with(code::kBudgetExceeded);
  TRY(save(folder, bytes));

  Json back = TRY(read(folder, context));
  if (!json::equal(back, doc)) return fail_with(code::kReadbackFailed);
  return back;
}

}  // namespace

bool validate_context(const Json& context) {
  for (const auto& copy : bound_copies())
    if (copy.context(context)) return true;
  return unbound_context(context) || generic_context(context);
}

bool binding_allows(std::string_view identifier, const Json& context) {
  for (const auto& copy : bound_copies())
    if ((identifier == copy.identifier) != copy.context(context)) return false;
  return true;
}

Result<std::string> relative_directory(const Json& context) {
  if (!validate_context(context)) return fail_with(code::kRequestRefused);
  const Json* copy_id = json::member(context, "copyId");
  if (copy_id && copy_id->is_string())
    return paths::join(std::string(kMatchedFolder), copy_id->get<std::string>());
  return std::string(kGenericFolder);
}

bool safe(const Json& value, int depth) {
  if (depth > kSafeDepth) return false;
  if (value.is_object()) {
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (credential_name(key)) return false;
      if (!safe(member, depth + 1)) return false;
    }
    return true;
  }
  if (value.is_array()) {
    for (const Json& element : value.get_ref<const Json::array_t&>())
      if (!safe(element, depth + 1)) return false;
    return true;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty() || (s.front() != '{' && s.front() != '[')) return true;
    auto parsed = json::parse(s);
    return !parsed || safe(*parsed, depth + 1);
  }
  return true;
}

Result<Json> read(const std::string& folder, const Json& context) {
  // Only "not there" clears these: a probe that fails for any other reason may hide a half-done
  // save, and answering the empty document then would let a save at revision 0 replace the journal.
  for (auto name : {kPreviousName, kNextName}) {
    auto st = fs::lstat(in(folder, name));
    if (!st || st->exists) return fail_with(code::kRecoveryRequired);
  }
  const std::string path = in(folder, kDocumentName);
  auto bytes = fs::read_kept_if_exists(path, {.max_bytes = kDocumentLimit});
  if (!bytes) return fail_with(bytes.error() == fs::errno_message(path, EFBIG) ? code::kInvalid : code::kReadFailed);
  if (!*bytes) return empty_document(context);
  auto doc = json::parse(**bytes);
  if (!doc || !valid_document(*doc)) return fail_with(code::kInvalid);
  if (!json::equal(*json::member(*doc, "context"), context)) return fail_with(code::kContextMismatch);
  return std::move(*doc);
}

Result<Json> operate(const std::string& folder, const Json& context, std::optional<std::uint64_t> expected_revision,
                     const std::optional<Json>& patch) {
  if (!validate_context(context) || expected_revision.has_value() != patch.has_value())
    return fail_with(code::kRequestRefused);
  if (!fs::make_dirs(folder)) return fail_with(code::kStorageUnavailable);
  JournalLock lock = TRY(JournalLock::take(folder));
  Json doc = TRY(read(folder, context));
  if (!expected_revision) return doc;
  return patched(folder, context, std::move(doc), *expected_revision, *patch);
}

}  // namespace corvanta::d1_sample_journal
