/*
 * Connects the media lookup to the running application. A request becomes a working copy, a list
 * of index keys and a set of callbacks, and `media_lookup::resolve` uses these to pick and check a
 * file. The command on top resolves links, checks that the file still lies under the media root
 * and only then grants the web view access. The hooks are process-wide and replaced as a whole
 * under a mutex.
 */
#include "media/media_resolve.hpp"

#include <memory>
#include <mutex>

#include "media/media_index.hpp"
#include "media/media_names.hpp"
#include "media/media_namespace.hpp"
#include "media/media_provenance.hpp"
#include "platform/fs.hpp"

namespace corvanta::media {

namespace {

struct Hooks {
  StartupHooks startup;
  std::function<bool(const std::string&)> dataless;
};

// Installed once at assembly (tests swap them); read on every candidate, so readers take a
// reference-counted copy and never call a hook under this mutex.
std::mutex g_hooks_mutex;
// Starts as an empty set of hooks, so readers test the single functions but never the pointer.
std::shared_ptr<const Hooks> g_hooks = std::make_shared<const Hooks>();

std::shared_ptr<const Hooks> hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

template <class F>
void update_hooks(F change) {
  // The lock is held from copy to swap, so two installers changing different members cannot undo
  // each other. `change` runs under it and must not call `hooks()`.
  std::lock_guard lock(g_hooks_mutex);
  auto next = std::make_shared<Hooks>(*g_hooks);
  change(*next);
  g_hooks = std::move(next);
}

}  // namespace

void install_startup_hooks(StartupHooks startup) {
  update_hooks([&](Hooks& h) { h.startup = std::move(startup); });
}

void set_dataless_probe(std::function<bool(const std::string& path)> probe) {
  update_hooks([&](Hooks& h) { h.dataless = std::move(probe); });
}

bool is_dataless(const std::string& path) {
  // The local pointer keeps the probe alive during the call even if another thread installs a new
  // one.
  auto h = hooks();
  return h->dataless && h->dataless(path);
}

void media_repaired(AppHandle& app, const std::string& path) {
  auto h = hooks();
  if (h->startup.media_repaired) h->startup.media_repaired(app, path);
}

bool file_usable(AppHandle& app, const std::string& path) {
  auto h = hooks();
  StartupVerdict verdict = h->startup.verdict ? h->startup.verdict(app, path) : StartupVerdict::running;
  switch (verdict) {
    case StartupVerdict::lock_failed:
    case StartupVerdict::warned:
      return false;
    case StartupVerdict::ready:
      return true;
    case StartupVerdict::running:
      break;
  }
  // While the check runs it has not looked at every file yet: at least do not open a placeholder
  // whose content would have to be downloaded first.
  auto st = fs::stat(path);
  // A failed stat and a missing file both count as not usable. Only the `running` verdict gets
  // this far; `ready` does not ask the probe.
  if (!st || !st->exists) return false;
  return !(h->dataless && h->dataless(path));
}

MediaPathRequest request_copy(const MediaPathRequest& request) {
  MediaPathRequest copy = request;
  // A checksum that is not empty stays as given, whatever digest the URL names.
  if ((!copy.checksum_sha256 || copy.checksum_sha256->empty()) && copy.url)
    copy.checksum_sha256 = media_cache::content_hash(*copy.url);
  return copy;
}

std::vector<std::string> request_aliases(const MediaPathRequest& request) {
  std::vector<std::string> aliases{url_alias(request.url.value_or(""))};
  if (request.asset_key && !is_blank(*request.asset_key)) aliases.push_back(asset_alias(*request.asset_key));
  return aliases;
}

media_lookup::Services resolve_services(AppHandle& app, const std::string& media_folder,
                                        const MediaPathRequest& copy) {
  media_lookup::Services services;
  // The folder is captured by value but `app` by reference, so the services must not outlive the
  // application handle.
  services.snapshot = [&app, media_folder] { return read_map_snapshot(app, media_folder); };
  services.usable = [&app](const std::string& path) { return file_usable(app, path); };
  // The source is made canonical once, when the services are built, to match the form in which
  // records store it.
  services.provenance = [source = canonical_url(copy.url.value_or(""))](
                            const IndexMap& first, const std::string& relative, const std::string& path) {
    return media_provenance::matches(first, relative, source, path);
  };
  services.record = [&app, url = copy.url.value_or(""), asset_key = copy.asset_key](
                        const IndexMap& second, const std::string& relative) -> Status {
    // The snapshot is shared and constant, so aliases go into a copy. When they are already in
    // place, nothing is written.
    IndexMap changed = second;
    if (!add_aliases(changed, url, asset_key, relative)) return ok();
    return write_map(app, std::move(changed));
  };
  return services;
}

Result<std::optional<std::string>> reconcile_path(AppHandle& app, const std::string& media_folder,
                                                  const MediaPathRequest& request) {
  MediaPathRequest copy = request_copy(request);
  if (!copy.url || is_blank(*copy.url)) return std::optional<std::string>();
  // Comes after the blank-URL check, so a request without a URL leaves no folder behind.
  TRY(fs::make_dirs(media_folder));
  return media_lookup::resolve(media_folder, request_aliases(copy), copy, resolve_services(app, media_folder, copy));
}

Result<MediaResult> native_media_resolve(AppHandle& app, const MediaPathRequest& request) {
  // Asked for first, so a failure to get the root is reported even when the URL is missing too.
  std::string root = TRY(managed_media_root(app));
  if (!request.url || is_blank(*request.url)) return result_err(reason::missing_url);
  auto found = TRY(reconcile_path(app, root, request));
  if (!found) return result_err(reason::missing);
  // Both paths are canonical before they are compared. Against the plain root, a documents folder
  // reached through a link would make every file look outside.
  std::string root_canonical = TRY(fs::canonical_path(root));
  std::string file_canonical = TRY(fs::canonical_path(*found));
  auto st = fs::stat(file_canonical);
  if (!fs::path_within(file_canonical, root_canonical) || !st || st->kind != fs::Kind::file)
    return result_err(reason::media_outside_library);
  // The shell's scope grant cannot fail: a path outside its rules is simply not served.
  app.shell().allow_asset_path(file_canonical, false);
  return result_ok(file_canonical);
}

}  // namespace corvanta::media
