#pragma once
// The sample journal of the test copies: one small revisioned JSON document per test context, in
// which the web application saves "state", "pending" and "working" under optimistic concurrency.
//
// The journal folder lies in the application data folder of the running copy (never the
// recovery-aware data folder): `d1-matched-test-v1/<copyId>` for a context with a copy id,
// `d1-sample-test-v1` for the generic form. It holds:
//   journal.json  the document, compact, keys ascending, at most 4,000,000 bytes:
//                 {"context":<the caller's context>,"revision":N,"values":{...},"version":1}
//   journal.tmp   the next document while a save is under way
//   journal.bak   left by older releases mid-save; never written here
//   journal.lock  the flock(2) lock of one operation, removed when it ends
// A save writes journal.tmp, flushes it, renames it over journal.json in one step and flushes the
// folder, so a crash leaves the old document, the new one, or a journal.tmp. There is no automatic
// recovery: while journal.tmp or journal.bak lies in the folder every call answers
// "d1_journal_recovery_required", and someone removes it by hand.
//
// Every failure is one of the short codes below, which the web application maps to its own text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::d1_sample_journal {

namespace code {
inline constexpr std::string_view kRequestRefused = "d1_journal_request_refused";
inline constexpr std::string_view kLockFailed = "d1_journal_lock_failed";
inline constexpr std::string_view kStorageUnavailable = "d1_journal_storage_unavailable";
inline constexpr std::string_view kBusy = "d1_journal_busy_or_recovery_required";
inline constexpr std::string_view kRecoveryRequired = "d1_journal_recovery_required";
inline constexpr std::string_view kReadFailed = "d1_journal_read_failed";
inline constexpr std::string_view kInvalid = "d1_journal_invalid";
inline constexpr std::string_view kContextMismatch = "d1_journal_context_mismatch";
inline constexpr std::string_view kConflict = "d1_journal_conflict";
inline constexpr std::string_view kPatchRefused = "d1_journal_patch_refused";
inline constexpr std::string_view kPendingExists = "d1_pending_save_already_exists";
inline constexpr std::string_view kRevisionExhausted = "d1_journal_revision_exhausted";
inline constexpr std::string_view kBudgetExceeded = "d1_journal_budget_exceeded";
inline constexpr std::string_view kWriteFailed = "d1_journal_write_failed";
inline constexpr std::string_view kReadbackFailed = "d1_journal_readback_failed";
}  // namespace code

inline constexpr std::size_t kDocumentLimit = 4'000'000;
// The last revision a save may produce (2^53 - 1, the web application's largest exact integer).
inline constexpr std::uint64_t kLastRevision = 9007199254740991ull;
inline constexpr int kSafeDepth = 85;
inline constexpr std::string_view kChangedEvent = "kvx-d1-sample-changed";

// One of the twelve compiled-in contexts, or the generic form.
bool validate_context(const Json& context);

// Whether a copy with this application identifier may use `context`: a bound copy only its own
// context, every other copy none of the four bound ones.
bool binding_allows(std::string_view identifier, const Json& context);

// The journal folder below the application data folder, or "d1_journal_request_refused".
Result<std::string> relative_directory(const Json& context);

// The credential check: false for a credential field name as an object key (any case), at any
// depth, also inside a text that parses as JSON, and for nesting deeper than 85 levels.
bool safe(const Json& value, int depth = 0);

// The document of `folder` for `context`: journal.json as stored, or the empty document
// (revision 0, no values) when there is none.
Result<Json> read(const std::string& folder, const Json& context);

// Reads (no expected revision, no patch) or patches the journal of `folder` under its lock.
Result<Json> operate(const std::string& folder, const Json& context, std::optional<std::uint64_t> expected_revision,
                     const std::optional<Json>& patch);

}  // namespace corvanta::d1_sample_journal
