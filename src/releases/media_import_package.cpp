#include "releases/media_import_package.hpp"

#include <map>

#include <fmt/format.h>

#include "media/media_game_folders.hpp"
#include "media/media_namespace.hpp"
#include "media/media_picker.hpp"
#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "releases/media_package_extract.hpp"
#include "releases/media_package_install.hpp"
#include "releases/media_package_lock.hpp"
#include "shell/shell.hpp"

namespace corvanta::media {
namespace {

bool show_import(const Json& request) {
  const Json* flag = request.is_object() ? json::member(request, "requireShow") : nullptr;
  return flag && flag->is_boolean() && flag->get<bool>();
}

void progress(AppHandle& app, std::string_view stage, std::uint64_t done, std::uint64_t total,
              std::string_view label) {
  Json payload = Json::object();
  payload["done"] = done;
  payload["label"] = label;
  payload["stage"] = stage;
  payload["total"] = total;
  (void)app.shell().emit(kPackageProgressEvent, payload);  // an undelivered event is no failure
}

std::string relative_to(const std::string& root, const std::string& path) {
  std::string rel = path.substr(std::min(path.size(), root.size()));
  while (rel.starts_with('/')) rel.erase(0, 1);
  for (char& c : rel)
    if (c == '\\') c = '/';
  return rel;
}

}  // namespace

bool accepted_reference(std::string_view r) {
  return r.starts_with("https://") || r.starts_with("corva-local://") || (r.starts_with('/') && !r.starts_with("//"));
}

Result<Json> native_media_import_package_install(AppHandle& app, const std::string& zip_path,
                                                 const std::string& stage, const Json& request,
                                                 const std::string& media_root) {
  progress(app, "Verifying ZIP", 0, 0, "Checking package inventory and file hashes");
  const media_package::Manifest manifest = TRY(media_package::extract(zip_path, stage));
  const bool show = show_import(request);
  if (show && !manifest.show_setup) return fail(std::string(kMediaOnly));

  std::map<std::string, std::string, std::less<>> assigned;
  for (const auto& entry : manifest.files)
    for (const std::string& reference : entry.references) {
      if (!accepted_reference(reference)) return fail(std::string(kUnsupportedReference));
      auto [it, fresh] = assigned.emplace(reference, entry.sha256);
      if (!fresh && it->second != entry.sha256)
        return fail(fmt::format("The archive assigns two recordings to {}", reference));
    }

  std::uint64_t added = 0, reused = 0;
  Json media_refs = Json::object();
  std::map<std::string, std::string, std::less<>> refs;  // ascending keys, the first file keeps one
  const std::uint64_t total = manifest.files.size();
  for (std::uint64_t i = 0; i < total; ++i) {
    const auto& entry = manifest.files[i];
    progress(app, "Installing", i, total, entry.relative_path);
    std::string destination = entry.relative_path;
    if (show) {
      auto name = paths::file_name(entry.relative_path);
      if (!name || !utf8::valid(*name)) return fail(std::string(kInvalidMediaFilename));
      destination = fmt::format("Show Media/Portable/{}/{}", entry.sha256, *name);
    }
    const auto installed = TRY(media_package::install_at(stage, media_root, entry, destination));
    (installed.reused ? reused : added) += 1;
    const std::string relative = relative_to(media_root, installed.path);
    if (show) {
      const Json reply = TRY(native_media_adopt_game_file(
          app, GameMediaAdoptRequest{.relative_path = relative, .sha256 = entry.sha256, .original_url = {}}));
      const Json* url = reply.is_object() ? json::member(reply, "url") : nullptr;
      if (!url || !url->is_string()) return fail(std::string(kNoLocalUrl));
      for (const std::string& reference : entry.references) refs.emplace(reference, url->get<std::string>());
    } else {
      for (const std::string& reference : entry.references)
        TRY(native_media_adopt_game_file(
            app, GameMediaAdoptRequest{.relative_path = relative, .sha256 = entry.sha256, .original_url = reference}));
    }
  }
  for (auto& [reference, url] : refs) media_refs[reference] = url;

  Json reply = Json::object();
  reply["added"] = added;
  reply["mediaRefs"] = std::move(media_refs);
  reply["message"] = kImportedMessage;
  reply["missing"] = manifest.missing;
  reply["ok"] = manifest.missing.empty();
  reply["reused"] = reused;
  reply["showSetup"] = manifest.show_setup.value_or(Json());
  return reply;
}

Result<Json> native_media_import_package(AppHandle& app, const Json& request) {
  auto lock = TRY(try_package_lock());
  auto chosen = TRY(mac_media_picker::choose(app, kImportPrompt, std::nullopt));
  if (!chosen) return Json{{"canceled", true}};
  const std::string root = TRY(managed_media_root(app));
  TRY(fs::make_dirs(root));
  sweep_staging(lock, root);
  const std::string stage = paths::join(root, std::string(kStagePrefix) + uuid::new_v4());
  TRY(fs::current().mkdir(stage, fs::owner_only_dir));
  failpoint::hit("package_import.staged");
  auto outcome = native_media_import_package_install(app, *chosen, stage, request, root);
  (void)fs::remove_all(stage);
  return outcome;
}

void register_package_commands(command::Catalogue& catalogue) {
  catalogue.add("native_media_import_package", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    const Json request = TRY(call.opt<Json>("request")).value_or(Json());
    return native_media_import_package(call.app(), request);
  });
}

}  // namespace corvanta::media
