/*
 * Downloads a release, installs it and later ties it to a local session, leaving JSON records in
 * one folder between the steps. Prepare fetches the descriptor, then the archive, show data and
 * extras that it describes, and ends by writing user.json and prepared.json. Commit reads those
 * two files, compares them with the stored session row and writes ready.json, so it needs an
 * earlier prepare that finished. `PREPARING` admits one prepare at a time, and `CANCEL` carries a
 * stop request to its transfers.
 */
#include "releases/relpack.hpp"

#include <fcntl.h>

#include <chrono>
#include <future>

#include "local_store/local_store.hpp"
#include "platform/async.hpp"
#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/paths.hpp"
#include "platform/settings.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "releases/content_release_install.hpp"
#include "releases/relpack_transfer.hpp"
#include "shell/shell.hpp"
#include "store/store_writer.hpp"

namespace corvanta::relpack {

// Held for the whole of a prepare and taken with try_lock, so a second request is turned away at
// once and does not wait.
std::mutex PREPARING;
// Set by the cancel command and polled by the transfers. Relaxed order is enough because no other
// data is published through it.
std::atomic<bool> CANCEL{false};

namespace {

constexpr std::string_view kConfigText = R"({"origin":"https://content.corvanta.app"})";
constexpr std::size_t kRecordLimit = std::size_t{64} << 20;

// Null means the system clock.
std::atomic<Clock> g_clock{nullptr};

std::string s(std::string_view text) { return std::string(text); }

Result<std::string> origin_of(const Json& configuration) {
  const Json* origin = json::member(configuration, "origin");
  if (!origin || !origin->is_string()) return fail(s(kOriginMissing));
  return origin->get<std::string>();
}

// A missing key or a value that is not an object gives a shared null, so lookups can be chained:
// at(at(release, "archive"), "sha256") is null when either level is absent. The result refers into
// `v`, which must outlive it.
const Json& at(const Json& v, std::string_view key) {
  static const Json null;
  const Json* m = v.is_object() ? json::member(v, key) : nullptr;
  return m ? *m : null;
}

bool valid_release_id(std::string_view id) { return uuid::parse(id).has_value(); }

// Expects the extension in lower case and without its dot.
bool supported_extension(std::string_view ext) {
  for (std::string_view e : {"mp3", "wav", "ogg", "m4a", "aac", "flac", "mp4", "webm", "mov", "m4v"})
    if (ext == e) return true;
  return false;
}

// The show data: one small GET, held in memory and checked against the descriptor's digest.
Result<Json> fetch_show(const std::string& url, const std::string& token, const Json& expected) {
  const auto c = TRY(client());
  std::string body;
  bool refused = false;
  http_client::Request request;
  request.url = url;
  request.headers = {bearer(token)};
  request.max_body_bytes = kMaxShowBytes;
  request.on_head = [&](const http_client::Head& head) {
    // Remembered outside the handler, so that a refused status gets its own message once send() is
    // back.
    refused = head.status < 200 || head.status > 299;
    return !refused;
  };
  request.on_body = [&](std::string_view chunk) -> Status {
    body.append(chunk);
    return ok();
  };
  auto response = c.send(request);
  if (!response) {
    // A body over the size cap gets the same message as one whose digest differs.
    if (response.error().kind == http_client::ErrorKind::too_large) return fail(s(kShowChecksum));
    return fail(s(kShowInterrupted));
  }
  if (refused) return fail(s(kShowRefused));
  // The digest covers the body exactly as received, so it is compared before parsing. A descriptor
  // without a digest string fails here too; the check is not skipped.
  if (!expected.is_string() || hash::sha256_hex(body) != expected.get<std::string>()) return fail(s(kShowChecksum));
  auto parsed = json::parse(body);
  if (!parsed) return fail(s(kShowUnreadable));
  return *parsed;
}

// One supplemental file: checked, downloaded next to the archive, installed and recorded.
Result<Json> prepare_extra(AppHandle& app, const Json& extra, const std::string& origin, const std::string& token,
                           const std::string& release_id) {
  const Json& sha = at(extra, "sha256");
  if (!sha.is_string()) return fail(s(kExtraChecksumMissing));
  const Json& name = at(extra, "name");
  if (!name.is_string()) return fail(s(kExtraNameMissing));
  // Only the last path component counts: "clips/Intro.MP3" gives the extension "mp3" after
  // lowering.
  const auto last = paths::file_name(name.get<std::string>());
  const auto ext = last ? paths::split_name(*last).extension : std::nullopt;
  if (!ext) return fail(s(kExtraExtensionMissing));
  const std::string lower = text::ascii_lower(*ext);
  if (!supported_extension(lower)) return fail(s(kExtraUnsupported));
  const Json& size = at(extra, "size");
  // Refuses negative and fractional numbers as well as a missing size.
  if (!size.is_number_unsigned()) return fail(s(kExtraSizeMissing));
  const std::string checksum = sha.get<std::string>();
  const std::uint64_t bytes = size.get<std::uint64_t>();

  const std::string folder = TRY(directory(app));
  // Files on disk are named by checksum; the descriptor's name supplies just the extension and the
  // progress label.
  const std::string final_path = paths::join(folder, checksum + "." + lower);
  const std::string partial_path = paths::join(folder, checksum + ".media.part");
  const auto c = TRY(client());
  const std::string label = name.get<std::string>();
  // The cancel callback reads the shared flag on each call, so a request made on another thread is
  // seen while the transfer runs.
  TRY(relpack_transfer::transfer(
      c, origin + "/v1/releases/" + release_id + "/assets/" + checksum, token, final_path, partial_path, bytes,
      checksum, [] { return CANCEL.load(std::memory_order_relaxed); },
      [&](std::string_view stage, std::uint64_t b, std::uint64_t t) { progress(app, stage, b, t, label); }));
  return media::install_content_file(app, final_path, checksum, lower, bytes);
}

// The caller must hold `PREPARING`. The steps run in order and the first failure ends them; the
// records are written last, when everything is installed.
Result<Json> prepare_locked(AppHandle& app, const std::string& token, const std::string& release_id) {
  // Every address below carries the token, so it is built from an id that was checked first.
  if (!valid_release_id(release_id)) return fail(s(kIdInvalid));
  const Json answer = TRY(fetch_descriptor(TRY(origin_of(TRY(config()))), token, release_id));
  // `release` and `user` refer into `answer`, which is kept to the end of the function for that
  // reason.
  const Json& release = at(answer, "release");
  const Json& user = at(answer, "user");

  const std::string origin = TRY(origin_of(TRY(config())));
  const Json& archive_sha = at(at(release, "archive"), "sha256");
  if (!archive_sha.is_string()) return fail(s(kChecksumMissing));
  const Json& archive_size = at(at(release, "archive"), "size");
  // Zero and oversized archives are refused here, before a download starts.
  if (!archive_size.is_number_unsigned() || archive_size.get<std::uint64_t>() == 0 ||
      archive_size.get<std::uint64_t>() > kMaxArchiveSize)
    return fail(s(kSizeInvalid));
  const std::string checksum = archive_sha.get<std::string>();
  // The form is checked before the checksum becomes part of a file name.
  if (!relpack_transfer::checksum_form(checksum)) return fail(s(kChecksumInvalid));
  const Json& id = at(release, "id");
  if (!id.is_string()) return fail(s(kIdMissing));
  // The answer must name the very release that was asked for, not just some well-formed id.
  if (!valid_release_id(id.get<std::string>()) || id.get<std::string>() != release_id) return fail(s(kIdInvalid));

  const std::string folder = TRY(directory(app));
  {
    const auto c = TRY(client());
    TRY(relpack_transfer::transfer(
        c, origin + "/v1/releases/" + release_id + "/archive", token, paths::join(folder, checksum + ".zip"),
        paths::join(folder, checksum + ".part"), archive_size.get<std::uint64_t>(), checksum,
        [] { return CANCEL.load(std::memory_order_relaxed); },
        [&](std::string_view stage, std::uint64_t b, std::uint64_t t) { progress(app, stage, b, t, kArchiveLabel); }));
  }
  const std::string show_origin = TRY(origin_of(TRY(config())));
  const Json show =
      TRY(fetch_show(show_origin + "/v1/releases/" + release_id + "/show", token, at(at(release, "show"), "sha256")));

  progress(app, "extracting", 0, archive_size.get<std::uint64_t>(), kExtractingLabel);
  Json installed = TRY(media::install_content_archive(app, paths::join(folder, checksum + ".zip"), at(release, "manifest")));

  const Json& extras = at(release, "extras");
  // Extras are optional: a missing or non-array value simply adds nothing.
  if (extras.is_array()) {
    for (const Json& extra : extras) {
      Json record = TRY(prepare_extra(app, extra, show_origin, token, release_id));
      Json* files = json::member(installed, "files");
      if (!files || !files->is_array()) return fail(s(kInventoryMissing));
      // Extras join the archive's own list, so prepared.json and the reply show one inventory of
      // both.
      files->push_back(std::move(record));
    }
  }

  const std::string done_folder = TRY(directory(app));
  Json user_record = Json::object();
  user_record["id"] = at(user, "id");
  // user.json goes first: if a first prepare stops between the two writes, there is no
  // prepared.json and commit reports a missing preparation.
  TRY(atomic_json(paths::join(done_folder, "user.json"), user_record));
  Json prepared = Json::object();
  prepared["archiveSha256"] = checksum;
  prepared["files"] = at(installed, "files");
  prepared["releaseId"] = release_id;
  prepared["showSha256"] = at(at(release, "show"), "sha256");
  TRY(atomic_json(paths::join(done_folder, "prepared.json"), prepared));

  Json reply = Json::object();
  // Moved only now, since `prepared` had to copy the file list out of it above.
  reply["installed"] = std::move(installed);
  reply["release"] = release;
  reply["show"] = show;
  reply["user"] = user;
  return reply;
}

Result<Json> read_record(const std::string& path) {
  const std::string text = TRY(fs::read_kept(path, fs::KeptFile{.max_bytes = kRecordLimit}));
  return json::parse(text);
}

}  // namespace

// Creates the folder when needed, open to its owner only, so callers can write into the returned
// path directly.
Result<std::string> directory(AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return fail(s(kAppDataUnavailable));
  const std::string folder = paths::join(*data, "relpack");
  TRY(fs::make_dirs(folder, fs::owner_only_dir));
  return folder;
}

Result<Json> config() {
  auto parsed = json::parse(kConfigText);
  if (!parsed) return fail(s(kConfigUnavailable));
  // The test setting, when present, replaces the built-in origin for every caller, since all of
  // them read it through here.
  if (auto origin = settings::test_content_origin()) (*parsed)["origin"] = *origin;
  return parsed;
}

void progress(AppHandle& app, std::string_view stage, std::uint64_t bytes, std::uint64_t total,
              std::string_view label) {
  Json payload = Json::object();
  payload["bytes"] = bytes;
  payload["label"] = label;
  payload["stage"] = stage;
  payload["totalBytes"] = total;
  (void)app.shell().emit(media::kRelpackProgressEvent, payload);
}

// Replaces a record so that a reader finds either the old text or the new, never a part. The new
// text is completed in a pending file, the old one is copied aside, and a rename swaps them. The
// value is put in canonical form before it is written.
Status atomic_json(const std::string& path, const Json& value) {
  const std::string pending = paths::with_extension(path, "pending");
  {
    fs::File file = TRY(fs::current().open(pending, O_WRONLY | O_CREAT | O_TRUNC, fs::owner_only));
    failpoint::hit("relpack.atomic_json.pending_open");
    TRY(fs::current().write_all(file, json::compact(json::canonical(value))));
    failpoint::hit("relpack.atomic_json.pending_written");
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an incomplete file.
    TRY(fs::current().fsync(file));
    TRY(file.close());
  }
  failpoint::hit("relpack.atomic_json.pending_synced");
  // Three outcomes: a read error stops the replacement, an absent file means there is nothing to
  // keep, and existing text is saved. It is copied and not renamed, so `path` exists all the
  // while.
  if (auto current = fs::read_if_exists(path); !current) {
    return fail(current.error());
  } else if (*current) {
    const std::string previous = paths::with_extension(path, "previous");
    fs::File file = TRY(fs::current().open(previous, O_WRONLY | O_CREAT | O_TRUNC, fs::owner_only));
    TRY(fs::current().write_all(file, **current));
    TRY(fs::current().fsync(file));
    TRY(file.close());
    failpoint::hit("relpack.atomic_json.previous_copied");
  }
  TRY(fs::current().rename(pending, path));
  failpoint::hit("relpack.atomic_json.renamed");
  // The rename is an entry in the directory, so the directory is synced for it to survive a crash.
  return fs::sync_dir(fs::parent_dir(path));
}

Result<std::uint64_t> now() {
  if (Clock clock = g_clock.load()) return clock();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast below would turn into
  // a huge number.
  if (since.count() < 0) return fail(s(kClockInvalid));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void set_clock_for_tests(Clock clock) { g_clock.store(clock); }

// Failures after the client is made, from transport and status to unreadable JSON or a missing
// "release" or "user", share one message. `release_id` goes into the address as given, so the
// caller checks it first, as prepare_locked does.
Result<Json> fetch_descriptor(const std::string& origin, const std::string& token, const std::string& release_id) {
  auto c = client();
  if (!c) return fail(c.error());
  std::string body;
  bool accepted = false;
  http_client::Request request;
  request.url = origin + "/v1/releases/" + release_id;
  request.headers = {bearer(token)};
  request.max_body_bytes = kMaxDescriptorBytes;
  request.on_head = [&](const http_client::Head& head) {
    accepted = head.status >= 200 && head.status <= 299;
    return accepted;
  };
  request.on_body = [&](std::string_view chunk) -> Status {
    body.append(chunk);
    return ok();
  };
  auto response = c->send(request);
  if (!response || !accepted) return fail(s(kDetailsUnavailable));
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object() || !json::member(*parsed, "release") || !json::member(*parsed, "user"))
    return fail(s(kDetailsUnavailable));
  return *parsed;
}

Result<Json> native_relpack_prepare(AppHandle& app, const std::string& token, const std::string& release_id) {
  std::unique_lock lock(PREPARING, std::try_to_lock);
  if (!lock.owns_lock()) return fail(s(kBusy));
  // Cleared only once the lock is held, so a request refused as busy cannot wipe out a cancel
  // meant for the running prepare.
  CANCEL.store(false, std::memory_order_relaxed);
  return prepare_locked(app, token, release_id);
}

// Takes no lock, so it can be called while a prepare runs. It only raises the flag: the transfer
// stops when it next polls, and with no prepare running the next one clears it again.
Json native_relpack_cancel() {
  CANCEL.store(true, std::memory_order_relaxed);
  return Json();
}

Result<Json> native_relpack_commit(AppHandle& app, const std::string& session_id) {
  if (!session_id.starts_with("local:")) return fail(s(kIdentityRequired));
  const std::string folder = TRY(directory(app));
  auto text = fs::read_kept(paths::join(folder, "prepared.json"), fs::KeptFile{.max_bytes = kRecordLimit});
  if (!text) return fail(s(kPreparationMissing));
  auto prepared = json::parse(*text);
  if (!prepared) return fail(s(kPreparedUnreadable));
  auto user = read_record(paths::join(folder, "user.json"));
  // at() also gives null for a row without an owner, so a null id is refused here, before it could
  // equal such an owner below.
  if (!user || at(*user, "id").is_null()) return fail(s(kUserUnavailable));
  const Json user_id = at(*user, "id");

  const auto writer = TRY(local_store::store(app));
  // Queued writes are flushed before the sessions are read, so a session saved a moment ago can be
  // found.
  TRY(writer->flush(false));
  const auto sessions = TRY(local_store::read_content_sessions(app));
  // Points into `sessions`, which stays alive and unchanged until the function returns.
  const Json* row = nullptr;
  for (const Json& session : sessions) {
    const Json& id = at(session, "id");
    if (id.is_string() && id.get<std::string>() == session_id) {
      row = &session;
      break;
    }
  }
  if (!row) return fail(s(kEventNotFound));
  // The row must agree with the preparation on owner, release, archive and show; one difference is
  // enough to refuse, and then ready.json is not written.
  if (!json::equal(at(*row, "owner_user_id"), user_id) ||
      !json::equal(at(*row, "content_release_id"), at(*prepared, "releaseId")) ||
      !json::equal(at(*row, "content_archive_sha256"), at(*prepared, "archiveSha256")) ||
      !json::equal(at(*row, "content_show_sha256"), at(*prepared, "showSha256")))
    return fail(s(kEventMismatch));

  Json ready = Json::object();
  ready["archiveSha256"] = at(*prepared, "archiveSha256");
  // A clock failure ends the commit before the record is written.
  ready["installedAt"] = TRY(now());
  ready["releaseId"] = at(*prepared, "releaseId");
  ready["sessionId"] = session_id;
  ready["showSha256"] = at(*prepared, "showSha256");
  ready["userId"] = user_id;
  TRY(atomic_json(paths::join(folder, "ready.json"), ready));
  return ready;
}

void register_commands(command::Catalogue& catalogue) {
  catalogue.add("native_relpack_prepare", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    const std::string token = TRY(call.arg<std::string>("token"));
    const std::string release_id = TRY(call.arg<std::string>("releaseId"));
    AppHandle& app = call.app();
    // The strings are captured by value and `app` by reference, which holds because get() below
    // waits for the task within this call.
    auto pending = async::Runtime::get().blocking(
        [&app, token, release_id]() -> Result<Json> { return native_relpack_prepare(app, token, release_id); });
    try {
      return pending.get();
    } catch (const std::future_error&) {
      return fail(s(kStopped));
    }
  });
  catalogue.add("native_relpack_cancel", command::Kind::Sync,
                [](command::Call&) -> Result<Json> { return native_relpack_cancel(); });
  catalogue.add("native_relpack_commit", command::Kind::Sync, [](command::Call& call) -> Result<Json> {
    const std::string session_id = TRY(call.arg<std::string>("sessionId"));
    return native_relpack_commit(call.app(), session_id);
  });
}

}  // namespace corvanta::relpack
