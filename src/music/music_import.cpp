#include "music/music_import.hpp"

#include "media/media_namespace.hpp"
#include "music/blocking_task.hpp"
#include "music/music_copy.hpp"
#include "music/music_extensions.hpp"
#include "music/music_repair.hpp"
#include "music/music_scan.hpp"
#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace corvanta::music_library {

namespace {

constexpr std::string_view kManagedPrefix = "managed:";
constexpr std::size_t kNamePrefixDigits = 24;

Json failure(std::string error, std::string file_name) {
  Json j = Json::object();
  j["error"] = std::move(error);
  j["file_name"] = std::move(file_name);
  return j;
}

// The copy at `target`, made through its own working file; the failure's text on an error. The
// copy's digest is taken from the bytes as they are written, and the copy is synced before it
// takes its name: a copy left empty by a power loss under its content name would be refused as
// damaged at every later import of the same file.
Status copy_in(const std::string& source, const std::string& target, const std::string& digest) {
  const std::string working = paths::with_extension(target, uuid::new_v4() + ".importing");
  auto copied = [&]() -> Status {
    hash::Sha256 written;
    TRY(copy_file(source, working, {.sync = true, .digest = &written}));
    if (written.hex() != digest) return fail(std::string(kSourceChanged));
    return fs::rename(working, target);
  }();
  if (!copied) {
    (void)fs::unlink(working);
    return copied;
  }
  // The name is kept by the folder's sync; without it a power loss only costs the next import a
  // second copy.
  (void)fs::sync_dir(fs::parent_dir(target));
  return ok();
}

}  // namespace

std::string managed_name(std::string_view sha256_hex, std::string_view name) {
  std::string out(sha256_hex.substr(0, kNamePrefixDigits));
  out.push_back('-');
  for (char c : name) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        out.push_back('_');
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<Json> import_files(const std::string& music_videos, const std::vector<std::string>& paths) {
  Json out = Json::array();
  for (const std::string& path : paths) {
    auto component = paths::file_name(path);
    const std::string name = component ? text::lossy_utf8(*component) : std::string();
    if (!is_media_name(name)) {
      out.push_back(failure(std::string(kUnsupportedFormat), name));
      continue;
    }
    // A FIFO, a folder, a path holding NUL: all refused by the fingerprint before any read.
    auto digest = fingerprint(path, true);
    if (!digest) {
      out.push_back(failure(std::string(kUnreadableSource), name));
      continue;
    }
    const std::string target = paths::join(music_videos, managed_name(*digest, name));
    // A name too long for the file system fails here and in the copy: that file's error only.
    auto there = fs::stat(target);
    if (there && there->exists) {
      auto present = fingerprint(target, true);
      if (!present || *present != *digest) {
        out.push_back(failure(std::string(kDamagedCopy), name));
        continue;
      }
    } else if (auto copied = copy_in(path, target, *digest); !copied) {
      out.push_back(failure(std::move(copied).error(), name));
      continue;
    }
    const fs::Stat st = TRY(fs::stat(target));
    Json j = Json::object();
    j["availability"] = "ready";
    j["file_name"] = managed_name(*digest, name);
    j["file_size"] = st.size;
    j["id"] = std::string(kManagedPrefix) + *digest;
    j["local_path"] = text::lossy_utf8(target);
    j["offline_ready"] = true;
    j["offline_subfolder"] = std::string(kMusicVideos);
    j["sha256"] = *digest;
    j["source"] = std::string(kSource);
    j["title"] = std::string(paths::split_name(name).stem);
    out.push_back(std::move(j));
  }
  return out;
}

void register_import_command(command::Catalogue& catalogue) {
  catalogue.add("native_music_import", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    std::optional<std::vector<std::string>> given = TRY(call.opt<std::vector<std::string>>("paths"));
    AppHandle& app = call.app();
    return on_blocking_pool([&app, given = std::move(given)]() -> Result<Json> {
      std::vector<std::string> chosen;
      if (given) {
        chosen = *given;
      } else {
        shell::DialogRequest dialog;
        dialog.kind = shell::DialogRequest::Kind::OpenFiles;
        dialog.filters.emplace_back(std::string(kMediaFilterName),
                                    std::vector<std::string>(kMediaExtensions.begin(), kMediaExtensions.end()));
        auto answer = TRY(app.shell().dialog(dialog));
        if (answer) chosen = std::move(*answer);
      }
      const std::string root = TRY(media::managed_media_root(app));
      const std::string folder = paths::join(root, kMusicVideos);
      TRY(fs::make_dirs(folder));
      return import_files(folder, chosen);
    });
  });
}

}  // namespace corvanta::music_library
