#include "media/media_download.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "media/media_folder.hpp"
#include "media/media_index.hpp"
#include "media/media_lookup.hpp"
#include "media/media_names.hpp"
#include "media/media_namespace.hpp"
#include "media/media_provenance.hpp"
#include "media/media_resolve.hpp"
#include "media/media_stamp.hpp"
#include "media/playback_gate.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"
#include "platform/url.hpp"
#include "platform/uuid.hpp"

namespace corvanta::media {

namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kUuidChars = 36;
// The body arrives in the transfer library's small pieces; they reach the partial file in writes
// of this size, so a large video costs a few thousand writes rather than a few hundred thousand.
constexpr std::size_t kWriteBatch = std::size_t{1} << 20;

struct BuiltinSlot {
  std::mutex mutex;
  std::shared_ptr<const BuiltinFiles> lookup;
};

BuiltinSlot& builtin_slot() {
  static BuiltinSlot slot;
  return slot;
}

std::optional<shell::Asset> find_builtin(std::string_view path) {
  std::shared_ptr<const BuiltinFiles> lookup;
  {
    std::lock_guard lock(builtin_slot().mutex);
    lookup = builtin_slot().lookup;
  }
  if (!lookup || !*lookup) return std::nullopt;
  return (*lookup)(path);
}

bool is_builtin_path(std::string_view text) { return url::is_root_path(text); }

// Written in lower case, as the application writes its addresses: "HTTPS://" is refused.
bool is_web_address(std::string_view text) {
  return url::has_authority_scheme(text, "https") || url::has_authority_scheme(text, "http");
}

void remove_quietly(const std::string& path) { (void)fs::unlink(path); }

// One download's partial file: removed when the run fails, unless the failure is a body that
// broke off (kept, as the only trace of how far it got) or the file has become the target.
class Partial {
 public:
  explicit Partial(std::string path) : path_(std::move(path)) {}
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;
  ~Partial() {
    if (created_ && !keep_) remove_quietly(path_);
  }

  const std::string& path() const { return path_; }
  void created() { created_ = true; }
  bool exists() const { return created_; }
  // The run ends with the file where it is: placed, or an interrupted body left behind.
  void keep() { keep_ = true; }
  // Removed now, so the reply can say nothing is left.
  void discard() {
    if (created_ && !keep_) remove_quietly(path_);
    created_ = false;
  }

 private:
  std::string path_;
  bool created_ = false;
  bool keep_ = false;
};

struct Fetched {
  std::uint64_t received = 0;
  std::string sha256;  // of the body as it arrived, so the file need not be read back for its check
  std::optional<std::string> refusal;  // a reason code that ends the run as a failed result
};

Status write_builtin(const shell::Asset& asset, Partial& partial) {
  auto file = TRY(fs::current().open(partial.path(), O_WRONLY | O_CREAT | O_TRUNC, kPlacedFileMode));
  partial.created();
  TRY(fs::current().write_all(file, asset.bytes));
  TRY(file.close());
  return ok();
}

// Streams the answer into the partial file. Stops as soon as the answer cannot give the expected
// size: an announced length that differs, or more bytes than expected.
Result<Fetched> fetch_remote(const std::string& url, std::optional<std::uint64_t> expected_size,
                             Partial& partial) {
  auto client = http_client::Client::create(download_client_options());
  if (!client) return fail(std::string(kConnectionUnavailable) + " " + client.error());

  Fetched out;
  hash::Sha256 body_hash;
  std::optional<int> refused_status;
  std::optional<std::uint64_t> announced;
  bool announced_wrong = false;
  std::optional<std::string> create_error;
  fs::File file;

  http_client::Request request;
  request.url = url;
  if (expected_size) request.max_body_bytes = *expected_size;
  request.on_head = [&](const http_client::Head& head) {
    announced = head.content_length;
    if (head.status < 200 || head.status > 299) {
      refused_status = head.status;
      return false;
    }
    if (expected_size && head.content_length && *head.content_length != *expected_size) {
      announced_wrong = true;
      return false;
    }
    auto opened = fs::current().open(partial.path(), O_WRONLY | O_CREAT | O_TRUNC, kPlacedFileMode);
    if (!opened) {
      create_error = opened.error();
      return false;
    }
    file = std::move(*opened);
    partial.created();
    return true;
  };
  std::string batch;
  auto write_batch = [&]() -> Status {
    if (batch.empty()) return ok();
    TRY(fs::current().write_all(file, batch));
    batch.clear();
    return ok();
  };
  request.on_body = [&](std::string_view chunk) -> Status {
    if (batch.capacity() < kWriteBatch) batch.reserve(kWriteBatch);
    if (batch.size() + chunk.size() > kWriteBatch) TRY(write_batch());
    if (chunk.size() >= kWriteBatch) {
      TRY(fs::current().write_all(file, chunk));
    } else {
      batch.append(chunk);
    }
    body_hash.update(chunk);
    out.received += chunk.size();
    return ok();
  };

  auto response = client->send(request);
  // What arrived is on disk before anything below keeps or checks the partial file. A failure
  // here on an exchange that already failed changes nothing: its own error is the one reported.
  Status written = partial.exists() ? write_batch() : ok();
  if (!response) {
    const auto& error = response.error();
    using http_client::ErrorKind;
    switch (error.kind) {
      case ErrorKind::too_large:
        out.refusal = std::string(reason::size_mismatch);
        return out;
      case ErrorKind::length_mismatch:
        // Past its announced length the body is not the file it claimed to be; short of it, the
        // connection broke off and what arrived is kept.
        if (partial.exists() && announced && out.received < *announced) {
          partial.keep();
          return fail(error.message);
        }
        out.refusal = std::string(reason::size_mismatch);
        return out;
      case ErrorKind::write:
        return fail(error.message);
      default:
        if (partial.exists()) partial.keep();
        return fail(error.message);
    }
  }
  if (refused_status) {
    out.refusal = reason::http_status(static_cast<unsigned>(*refused_status));
    return out;
  }
  if (announced_wrong) {
    out.refusal = std::string(reason::size_mismatch);
    return out;
  }
  if (create_error) return fail(std::move(*create_error));
  TRY(std::move(written));
  TRY(fs::current().fsync(file));
  TRY(file.close());
  out.sha256 = body_hash.hex();
  return out;
}


// Where a remote download goes. With a subfolder and a file name the item has a readable place;
// a different file already there stays, and the download goes to the next free numbered folder
// of Alternate Copies beside it. Otherwise the place is content-addressed.
Result<Target> readable_cloud_target(const std::string& media_folder, const MediaDownloadRequest& request,
                                     const std::optional<std::string>& digest) {
  const bool readable = request.subfolder && !request.subfolder->empty() && request.filename &&
                        !request.filename->empty();
  if (!readable) return cloud_target(media_folder, request.url, digest);
  Target base = TRY(target_for(media_folder, request.subfolder, request.filename, request.url));
  auto folder = paths::parent_of(base.path);
  if (!folder) return fail(std::string(kInvalidMediaFolder));
  auto name = paths::file_name(base.path);
  if (!name) return fail(std::string(kInvalidMediaFilename));
  const std::string prefix = media_folder + "/";
  std::string candidate = base.path;
  for (std::uint64_t counter = 2;; ++counter) {
    auto st = fs::lstat(candidate);
    const bool free = st && !st->exists;
    if (free || (digest && checksum_matches(candidate, *digest))) break;
    candidate = paths::join(paths::join(paths::join(*folder, kAlternateCopies), std::to_string(counter)), *name);
  }
  std::string relative = candidate.starts_with(prefix) ? candidate.substr(prefix.size()) : candidate;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return Target{candidate, relative};
}

// The stamp of the file at the target when it is provably the expected file, checked before the
// index lock and confirmed under it.
std::optional<media_lookup::FileStamp> verified_existing(const std::string& target, std::uint64_t received,
                                                         const std::string& digest) {
  auto opened = fs::open_regular(target);
  if (!opened) return std::nullopt;
  auto first = media_lookup::file_stamp(opened->file);
  if (!first) return std::nullopt;
  if (!path_is_valid(target, received)) return std::nullopt;
  if (!checksum_open_file(opened->file, digest)) return std::nullopt;
  auto again = media_lookup::file_stamp(opened->file);
  if (!again || *again != *first) return std::nullopt;
  return first;
}

struct Placement {
  bool builtin = false;
  std::optional<media_lookup::FileStamp> verified;
};

// Under the index lock. Answers whether the file already at the target was kept.
Result<bool> place(const Target& target, Partial& partial, const Placement& how) {
  auto st = TRY(fs::lstat(target.path));
  if (!st.exists) {
    TRY(fs::rename(partial.path(), target.path));
    partial.keep();
    return false;
  }
  if (how.builtin) {
    // One rename: a reader (or a crash) sees the old file or the new one, never no file.
    TRY(fs::rename(partial.path(), target.path));
    partial.keep();
    return false;
  }
  if (how.verified && media_lookup::path_stamp(target.path) == how.verified) {
    partial.discard();
    return true;
  }
  const std::string aside = fs::fitted_with_extension(target.path, "unverified-" + uuid::new_v4());
  TRY(fs::rename_noreplace(target.path, aside));
  TRY(fs::rename(partial.path(), target.path));
  partial.keep();
  return false;
}

}  // namespace

Result<MediaDownloadRequest> MediaDownloadRequest::read(const Json& v) {
  auto r = TRY(json::RecordReader::open(
      v, "MediaDownloadRequest",
      {"url", "forceRefresh", "subfolder", "filename", "assetKey", "fileSizeBytes", "checksumSha256"},
      {.allow_array = true}));
  MediaDownloadRequest out;
  out.url = TRY(r.required<std::string>("url"));
  out.force_refresh = TRY(r.optional<bool>("forceRefresh")).value_or(false);
  out.subfolder = TRY(r.optional<std::string>("subfolder"));
  out.filename = TRY(r.optional<std::string>("filename"));
  out.asset_key = TRY(r.optional<std::string>("assetKey"));
  out.file_size_bytes = TRY(r.optional<std::uint64_t>("fileSizeBytes"));
  out.checksum_sha256 = TRY(r.optional<std::string>("checksumSha256"));
  return out;
}

void install_builtin_files(BuiltinFiles lookup) {
  auto shared = lookup ? std::make_shared<const BuiltinFiles>(std::move(lookup)) : nullptr;
  std::lock_guard lock(builtin_slot().mutex);
  builtin_slot().lookup = std::move(shared);
}

http_client::Options download_client_options() {
  http_client::Options options;
  options.connect_timeout = std::chrono::seconds(20);
  options.total_timeout = std::chrono::seconds(300);
  options.stall_bytes_per_second = 1024;
  options.stall_window = std::chrono::seconds(60);
  options.follow_redirects = true;
  options.max_redirects = 10;
#ifdef CORVANTA_FAILPOINTS
  if (const char* given = std::getenv("CORVANTA_TEST_MEDIA_STALL_SECONDS"); given && *given) {
    char* end = nullptr;
    const long seconds = std::strtol(given, &end, 10);
    if (end && *end == '\0' && seconds > 0) options.stall_window = std::chrono::seconds(seconds);
  }
#endif
  return options;
}

std::string partial_path_for(const std::string& target) {
  const auto name = paths::file_name(target).value_or("");
  const auto parts = paths::split_name(name);
  std::string ext = parts.extension && !parts.extension->empty() ? std::string(*parts.extension) : "download";
  ext = utf8::prefix_within(ext, fs::kMaxNameBytes / 2);
  // The target's extension stays in the name with the id, so a long name gives way in its stem.
  return fs::fitted_with_extension(target, ext + "." + uuid::new_v4() + std::string(kPartSuffix));
}

bool is_partial_name(std::string_view name) {
  if (!name.ends_with(kPartSuffix)) return false;
  name.remove_suffix(kPartSuffix.size());
  if (name.size() < kUuidChars + 2) return false;
  const std::string_view id = name.substr(name.size() - kUuidChars);
  if (name[name.size() - kUuidChars - 1] != '.') return false;
  auto parsed = uuid::parse(id);
  return parsed && parsed->str() == id;
}

std::uint64_t sweep_stale_partials(const std::string& media_folder, std::chrono::system_clock::time_point now,
                                   std::chrono::seconds age) {
  const std::int64_t cutoff =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
  std::uint64_t removed = 0;
  auto names = fs::list_dir(media_folder);
  if (!names) return 0;
  for (const std::string& name : *names) {
    const std::string path = paths::join(media_folder, name);
    auto st = fs::lstat(path);
    if (!st || !st->exists) continue;
    if (st->kind == fs::Kind::dir) {
      removed += sweep_stale_partials(path, now, age);
    } else if (st->kind == fs::Kind::file && is_partial_name(name) && st->mtime_ns < cutoff) {
      if (fs::unlink(path)) ++removed;
    }
  }
  return removed;
}

Result<MediaResult> native_media_download(AppHandle& app, const MediaDownloadRequest& request) {
  const std::string& url = request.url;
  std::optional<std::string> digest = request.checksum_sha256;
  if (!digest || digest->empty()) digest = media_cache::content_hash(url);
  const std::optional<std::uint64_t> expected_size =
      request.file_size_bytes && *request.file_size_bytes != 0 ? request.file_size_bytes : std::nullopt;

  MediaPathRequest item;
  item.file_size_bytes = request.file_size_bytes;
  item.subfolder = request.subfolder;
  item.url = url;
  item.filename = request.filename;
  item.asset_key = request.asset_key;
  item.checksum_sha256 = digest;

  const bool builtin = is_builtin_path(url);
  std::optional<playback_gate::Transfer> transfer;
  if (!builtin) {
    std::string marker = TRY(playback_marker(app));
    transfer.emplace(TRY(playback_gate::begin(marker)));
    if (!is_web_address(url)) return result_err(reason::unsupported_url);
  }

  const std::string media_folder = TRY(managed_media_root(app));
  TRY(fs::make_dirs(media_folder));

  if (!request.force_refresh) {
    if (auto found = TRY(reconcile_path(app, media_folder, item))) return result_ok(*found);
  }

  const Target target = builtin ? TRY(target_for(media_folder, request.subfolder, request.filename, url))
                                : TRY(readable_cloud_target(media_folder, request, digest));
  if (auto folder = paths::parent_of(target.path)) TRY(fs::make_dirs(*folder));

  if (builtin && !request.force_refresh) {
    auto st = TRY(fs::lstat(target.path));
    if (st.exists) {
      IndexMap index = read_map(app, media_folder);
      if (!media_provenance::unchanged(index, target.relative, target.path))
        return result_err(reason::local_file_changed);
    }
  }

  Partial partial(partial_path_for(target.path));
  std::uint64_t received = 0;
  std::string received_digest;
  if (builtin) {
    std::string asset_path = url.substr(0, url.find_first_of("?#"));
    std::string_view bare = asset_path;
    while (bare.starts_with('/')) bare.remove_prefix(1);
    if (!safe_relative(bare)) return result_err(reason::unsupported_url);
    auto asset = find_builtin(asset_path);
    if (!asset || asset->mime.starts_with("text/") || asset->bytes.empty())
      return result_err(reason::bundled_asset_missing);
    TRY(write_builtin(*asset, partial));
    received = asset->bytes.size();
    received_digest = hash::sha256_hex(asset->bytes);
  } else {
    Fetched fetched = TRY(fetch_remote(url, expected_size, partial));
    if (fetched.refusal) return result_err(*fetched.refusal);
    received = fetched.received;
    received_digest = std::move(fetched.sha256);
    if (received == 0) return result_err(reason::empty_download);
  }

  if (expected_size && *expected_size != received) return result_err(reason::size_mismatch);
  if (!digest_matches(received_digest, digest)) return result_err(reason::checksum_mismatch);

  Placement how{.builtin = builtin};
  if (digest) how.verified = verified_existing(target.path, received, *digest);

  {
    auto lock = TRY(MEDIA_MAP_LOCK.lock(kIndexLockUnavailable));
    IndexMap index = read_map(app, media_folder);
    auto placed = place(target, partial, how);
    // What was received and checked stays under its partial name when it cannot take its place.
    if (!placed) partial.keep();
    const bool kept = TRY(std::move(placed));
    const std::string source = canonical_url(url);
    if (kept) {
      media_provenance::record_verified_alias(index, target.relative, source, target.path);
    } else {
      std::erase_if(index, [&](const auto& member) { return member.second == target.relative; });
      media_provenance::record(index, target.relative, source, target.path);
    }
    add_aliases(index, url, request.asset_key, target.relative);
    TRY(write_map(app, std::move(index)));
  }
  media_repaired(app, target.path);
  return result_ok(target.path);
}

void register_download_commands(command::Catalogue& catalogue) {
  catalogue.add("native_media_download", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    auto request = TRY(call.arg<MediaDownloadRequest>("request"));
    auto result = native_media_download(call.app(), request);
    if (!result) return fail(std::move(result).error());
    return result->to_json();
  });
}

}  // namespace corvanta::media
