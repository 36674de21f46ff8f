#pragma once
// Content release preparation and commit.
//
// The release folder, "<application data>/relpack" (0700; every file in it owner-only):
//   <archive sha256>.zip, .part          the verified archive and its partial download
//   <file sha256>.<ext>, .media.part     a verified supplemental file and its partial download
//   user.json                            {"id": <the current user's id>} of the last preparation
//   prepared.json                        {archiveSha256, files, releaseId, showSha256}
//   ready.json                           {archiveSha256, installedAt, releaseId, sessionId, showSha256, userId}
//   <name>.pending, <name>.previous      the copy being written and the copy it replaced
// Records are compact JSON with their keys in ascending byte order, written by atomic_json:
// the new copy is written and synced under ".pending", the current one copied to ".previous",
// then the pending copy is renamed over the record and the folder synced. A crash at any step
// leaves the record old or new, never torn. user.json is written before prepared.json, so a
// commit that sees a preparation also sees its user.
//
// The release descriptor comes from GET <origin>/v1/releases/<releaseId> over the same verified
// TLS client as the downloads ({"release": descriptor, "user": user value}); the archive checksum
// that makes the download trustworthy comes from there. Every later address is built from the
// checked id, which must equal the descriptor's own.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"

namespace corvanta::relpack {

inline constexpr std::string_view kBusy = "Another content installation is already running";
inline constexpr std::string_view kStopped = "Content installation stopped";
inline constexpr std::string_view kConfigUnavailable = "Content service configuration is unavailable";
inline constexpr std::string_view kOriginMissing = "Content origin is missing";
inline constexpr std::string_view kChecksumMissing = "Archive checksum is missing";
inline constexpr std::string_view kChecksumInvalid = "Archive checksum is invalid";
inline constexpr std::string_view kSizeInvalid = "Archive size is invalid";
inline constexpr std::string_view kIdMissing = "Release ID is missing";
inline constexpr std::string_view kIdInvalid = "Release ID is invalid";
inline constexpr std::string_view kDetailsUnavailable = "Release details are unavailable";
inline constexpr std::string_view kAppDataUnavailable = "Application data is unavailable";
inline constexpr std::string_view kShowInterrupted = "Sample Show download interrupted";
inline constexpr std::string_view kShowRefused = "Sample Show download was refused";
inline constexpr std::string_view kShowChecksum = "Sample Show data failed checksum verification";
inline constexpr std::string_view kShowUnreadable = "Sample Show data is unreadable";
inline constexpr std::string_view kExtraChecksumMissing = "Supplemental checksum is missing";
inline constexpr std::string_view kExtraNameMissing = "Supplemental filename is missing";
inline constexpr std::string_view kExtraExtensionMissing = "Supplemental file extension is missing";
inline constexpr std::string_view kExtraSizeMissing = "Supplemental file size is missing";
inline constexpr std::string_view kExtraUnsupported = "Unsupported supplemental media type";
inline constexpr std::string_view kInventoryMissing = "Installed inventory is missing";
inline constexpr std::string_view kArchiveLabel = "Preparing assigned AV package";
inline constexpr std::string_view kExtractingLabel = "Verifying and installing local media";
inline constexpr std::string_view kIdentityRequired = "A new local event identity is required";
inline constexpr std::string_view kPreparationMissing = "Verified content preparation is missing";
inline constexpr std::string_view kPreparedUnreadable = "Prepared content is unreadable";
inline constexpr std::string_view kUserUnavailable = "Current user is unavailable";
inline constexpr std::string_view kEventNotFound = "Restored event was not found";
inline constexpr std::string_view kEventMismatch = "Restored event does not match the signed release";
inline constexpr std::string_view kClockInvalid = "System clock is not valid";

inline constexpr std::uint64_t kMaxArchiveSize = 53'687'091'199;
inline constexpr std::uint64_t kMaxShowBytes = 4'000'000;
inline constexpr std::uint64_t kMaxDescriptorBytes = 33'554'432;

// The right to prepare: tried once, never waited for.
extern std::mutex PREPARING;
// A pause request, read only by the downloads.
extern std::atomic<bool> CANCEL;

Result<std::string> directory(AppHandle& app);
Result<Json> config();
void progress(AppHandle& app, std::string_view stage, std::uint64_t bytes, std::uint64_t total,
              std::string_view label);
Status atomic_json(const std::string& path, const Json& value);

// Seconds since the Unix epoch. Tests may replace the clock.
Result<std::uint64_t> now();
using Clock = Result<std::uint64_t> (*)();
void set_clock_for_tests(Clock clock);

// The descriptor answer {"release", "user"} for a checked release id.
Result<Json> fetch_descriptor(const std::string& origin, const std::string& token, const std::string& release_id);

Result<Json> native_relpack_prepare(AppHandle& app, const std::string& token, const std::string& release_id);
Json native_relpack_cancel();
Result<Json> native_relpack_commit(AppHandle& app, const std::string& session_id);

void register_commands(command::Catalogue& catalogue);

}  // namespace corvanta::relpack
