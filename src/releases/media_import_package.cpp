#include "releases/media_import_package.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "media/media_game_folders.hpp"
#include "media/media_index.hpp"
#include "media/media_namespace.hpp"
#include "media/media_picker.hpp"
#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "platform/url.hpp"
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

// The index is written once per batch of installed files, not once per file: rewriting the whole
// index for every file made a large import cost the square of its size. A batch is bounded, so a
// package of 20,000 files rewrites the index a few dozen times and its plan stays small.
constexpr std::size_t kIndexBatch = 1000;
constexpr std::size_t kPlanLimit = std::size_t{64} << 20;
constexpr std::string_view kPlanFileName = ".corvanta-package-adoptions.json";

// The plan of one batch, written durably before its first file is installed and removed once the
// index holds the batch: a process that stops in between leaves it, and the next import adopts
// every file of it that was installed, so no installed file is left outside the index.
struct Planned {
  media_package::Entry entry;  // relative_path is the requested destination
};

Result<std::string> plan_path(const AppHandle& app) {
  return paths::join(fs::parent_dir(TRY(private_map_path(app))), kPlanFileName);
}

Status write_plan(const AppHandle& app, bool show, std::span<const Planned> batch) {
  Json files = Json::array();
  for (const Planned& p : batch)
    files.push_back(Json{{"bytes", p.entry.bytes},
                         {"destination", p.entry.relative_path},
                         {"references", p.entry.references},
                         {"sha256", p.entry.sha256}});
  const std::string path = TRY(plan_path(app));
  TRY(fs::make_dirs(fs::parent_dir(path)));
  return fs::durable_write(path, json::compact(Json{{"files", std::move(files)}, {"show", show}}));
}

Status drop_plan(const AppHandle& app) {
  const std::string path = TRY(plan_path(app));
  TRY(fs::unlink(path));
  return fs::sync_dir(fs::parent_dir(path));
}

// What the index records for one installed file: a show import records the file under its own
// local URL (one adoption), a media import each reference of it; a file without references of a
// media import is not recorded.
void adoptions_for(bool show, const media_package::Entry& entry, const std::string& relative,
                   std::vector<GameMediaAdoptRequest>& out) {
  if (show) {
    out.push_back({.relative_path = relative, .sha256 = entry.sha256, .original_url = {}});
    return;
  }
  for (const std::string& reference : entry.references)
    out.push_back({.relative_path = relative, .sha256 = entry.sha256, .original_url = reference});
}

std::optional<std::vector<Planned>> read_plan(const std::string& text, bool& show) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* flag = json::member(*parsed, "show");
  const Json* files = json::member(*parsed, "files");
  if (!flag || !flag->is_boolean() || !files || !files->is_array()) return std::nullopt;
  show = flag->get<bool>();
  std::vector<Planned> out;
  for (const Json& f : *files) {
    const Json* destination = f.is_object() ? json::member(f, "destination") : nullptr;
    const Json* sha = f.is_object() ? json::member(f, "sha256") : nullptr;
    const Json* bytes = f.is_object() ? json::member(f, "bytes") : nullptr;
    const Json* refs = f.is_object() ? json::member(f, "references") : nullptr;
    if (!destination || !destination->is_string() || !sha || !sha->is_string() || !bytes ||
        !bytes->is_number_unsigned() || !refs || !refs->is_array())
      return std::nullopt;
    Planned p;
    p.entry.relative_path = destination->get<std::string>();
    p.entry.sha256 = sha->get<std::string>();
    p.entry.bytes = bytes->get<std::uint64_t>();
    for (const Json& r : *refs)
      if (r.is_string()) p.entry.references.push_back(r.get<std::string>());
    out.push_back(std::move(p));
  }
  return out;
}

// Finishes the batch an earlier import left between installing and recording: every file of it
// found where install_at put it is adopted, then the plan goes. A plan that cannot be read is of
// no use and goes too; one whose index write fails stays for the next import.
void finish_left_plan(AppHandle& app, const std::string& media_root) {
  auto path = plan_path(app);
  if (!path) return;
  auto text = fs::read_kept_if_exists(*path, {.max_bytes = kPlanLimit});
  if (!text || !*text) return;
  bool show = false;
  std::vector<GameMediaAdoptRequest> adoptions;
  if (auto plan = read_plan(**text, show)) {
    for (const Planned& p : *plan) {
      auto found = media_package::find_installed(media_root, p.entry, p.entry.relative_path);
      if (found && *found) adoptions_for(show, p.entry, relative_to(media_root, **found), adoptions);
    }
  }
  if (!adoptions.empty() && !adopt_game_files(app, adoptions)) return;
  (void)drop_plan(app);
}

}  // namespace

bool accepted_reference(std::string_view r) {
  return url::has_authority_scheme(r, "https") || url::has_authority_scheme(r, "corva-local") || url::is_root_path(r);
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

  // Every destination is known, and every name usable, before the first file is installed.
  std::vector<Planned> planned;
  planned.reserve(manifest.files.size());
  for (const auto& entry : manifest.files) {
    Planned p{entry};
    if (show) {
      auto name = paths::file_name(entry.relative_path);
      if (!name || !utf8::valid(*name)) return fail(std::string(kInvalidMediaFilename));
      p.entry.relative_path = fmt::format("Show Media/Portable/{}/{}", entry.sha256, *name);
    }
    planned.push_back(std::move(p));
  }

  std::uint64_t added = 0, reused = 0;
  Json media_refs = Json::object();
  std::map<std::string, std::string, std::less<>> refs;  // ascending keys, the first file keeps one
  const std::uint64_t total = manifest.files.size();
  for (std::uint64_t start = 0; start < total; start += kIndexBatch) {
    const std::uint64_t end = std::min<std::uint64_t>(total, start + kIndexBatch);
    TRY(write_plan(app, show, std::span(planned).subspan(start, end - start)));
    // Installed first, then recorded together; a failure stops the installing, and what was
    // installed before it is still recorded before the failure is answered.
    std::vector<GameMediaAdoptRequest> adoptions;
    std::vector<std::uint64_t> owners;  // the entry of each adoption
    Status stopped = ok();
    for (std::uint64_t i = start; i < end; ++i) {
      const auto& entry = manifest.files[i];
      progress(app, "Installing", i, total, entry.relative_path);
      auto installed = media_package::install_at(stage, media_root, entry, planned[i].entry.relative_path);
      if (!installed) {
        stopped = fail(std::move(installed).error());
        break;
      }
      (installed->reused ? reused : added) += 1;
      adoptions_for(show, entry, relative_to(media_root, installed->path), adoptions);
      owners.resize(adoptions.size(), i);
    }
    failpoint::hit("package_import.installed");
    auto adopted = TRY(adopt_game_files(app, adoptions));
    TRY(drop_plan(app));
    // The first failure in inventory order is the answer: an adoption's comes before the
    // installation that stopped the batch.
    for (std::size_t k = 0; k < adopted.size(); ++k) {
      const Json reply = TRY(std::move(adopted[k]));
      if (!show) continue;
      const Json* url = reply.is_object() ? json::member(reply, "url") : nullptr;
      if (!url || !url->is_string()) return fail(std::string(kNoLocalUrl));
      for (const std::string& reference : manifest.files[owners[k]].references)
        refs.emplace(reference, url->get<std::string>());
    }
    TRY(std::move(stopped));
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
  finish_left_plan(app, root);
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
