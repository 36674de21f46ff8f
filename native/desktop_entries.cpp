/*
 * Turns .desktop files into startable entries and matches them with running processes.
 * describe_entry() does the reading: it takes the main group's keys, splits Exec into arguments,
 * finds the program and derives the id, and gives nothing if a required step fails. Matching
 * compares a process's arguments with the entry's, or the entry path recorded for the process with
 * the entry's path. Paths are made canonical before they are compared, so links to one file count
 * as the same. Nothing is cached here: environment variables, folders and files are read again on
 * each call.
 */
#include "native/desktop_entries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "native/processes.hpp"
#include "platform/fs.hpp"

namespace corvanta::native {

namespace {

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Empty pieces are dropped, so "/a::/b" split at ':' gives "/a" and "/b".
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (true) {
    const auto at = text.find(sep);
    if (!text.substr(0, at).empty()) out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// has_exec tells an entry without an Exec key from one whose Exec is empty.
struct Group {
  std::string type, name, exec;
  bool has_exec = false;
};

// The [Desktop Entry] group's keys that matter here; localized keys (Name[de]) are not the name.
Group main_group(std::string_view text) {
  Group group;
  bool inside = false;
  for (const auto& raw : split(text, '\n')) {
    std::string_view line(raw);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other header, such as an action's group, turns this off again, so that group's Name
      // and Exec do not replace the main ones.
      inside = line == "[Desktop Entry]";
      continue;
    }
    if (!inside) continue;
    // Only the first '=' separates: "Exec=env A=1 game" has the value "env A=1 game".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // When a key is repeated, the last one wins.
    if (key == "Type") group.type = value;
    else if (key == "Name") group.name = value;
    else if (key == "Exec") group.exec = value, group.has_exec = true;
  }
  return group;
}

bool executable_file(const std::string& path) {
  auto st = fs::stat(path);
  if (!st || !st->exists || st->kind != fs::Kind::file) return false;
  // access() alone lets root through without any execute bit; the session would refuse to run it.
  return (st->mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// The program as the session would start it: a name without a slash is looked up on PATH.
std::optional<std::string> resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    // A relative path with a slash is refused, since its meaning would depend on the working
    // directory.
    if (name[0] != '/' || !executable_file(name)) return std::nullopt;
    auto canonical = fs::canonical_path(name);
    return canonical ? std::optional(*canonical) : std::nullopt;
  }
  // The first executable match in PATH order wins; relative PATH folders are skipped for the same
  // reason as relative names.
  for (const auto& dir : split(env_or("PATH", "/usr/local/bin:/usr/bin:/bin"), ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = dir + "/" + name;
    if (executable_file(candidate)) {
      auto canonical = fs::canonical_path(candidate);
      if (canonical) return *canonical;
    }
  }
  return std::nullopt;
}

// The desktop-file id of an entry below one of the applications folders; else its file name.
std::string desktop_id(const std::string& path) {
  for (const auto& dir : application_dirs()) {
    auto root = fs::canonical_path(dir);
    // `path` is already canonical, so the folder must be too, or one reached through a link would
    // not match.
    if (!root || !fs::path_within(path, *root) || path.size() <= root->size() + 1) continue;
    // The extra 1 skips the slash: below /usr/share/applications, "kde/game.desktop" becomes
    // "kde-game.desktop".
    std::string rel = path.substr(root->size() + 1);
    for (char& c : rel)
      if (c == '/') c = '-';
    return rel;
  }
  return path.substr(path.rfind('/') + 1);
}

// The process's argument list is the entry's Exec: the same arguments after the first, and a first
// that names the entry's program as a launcher would find it (a bare name on PATH, or a path).
bool same_command(const DesktopEntry& entry, const std::vector<std::string>& args) {
  if (args.size() != entry.argv.size() || args.empty()) return false;
  // The size check above keeps this comparison in bounds, and the check for empty makes begin() +
  // 1 valid.
  if (!std::equal(args.begin() + 1, args.end(), entry.argv.begin() + 1)) return false;
  auto program = resolve_program(args[0]);
  return program && *program == entry.program;
}

}  // namespace

// Gives nothing for an unclosed quote or when no program name remains. The text "/opt/My Game/run"
// in quotes followed by --full %U becomes two arguments, /opt/My Game/run and --full.
std::optional<std::vector<std::string>> split_exec(const std::string& exec) {
  std::vector<std::string> args;
  std::string current;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      // A backslash escapes only inside quotes and only before a quote, backtick, dollar or
      // backslash; elsewhere it stays as an ordinary character.
      if (c == '"') quoted = false;
      else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos)
        current += exec[++i];
      else current += c;
      continue;
    }
    if (c == ' ' || c == '\t') {
      // in_word, not the length of the text, decides whether there is an argument, so a pair of
      // quotes with nothing between them yields an empty one.
      if (in_word) args.push_back(current), current.clear(), in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"') quoted = true;
    else current += c;
  }
  if (quoted) return std::nullopt;
  if (in_word) args.push_back(current);
  // Field codes stand for files, URLs, icons and names that a plain start does not pass; an
  // argument that is only a field code goes, "%%" inside any argument is a literal percent.
  std::vector<std::string> out;
  for (auto& arg : args) {
    if (arg.size() == 2 && arg[0] == '%' && arg[1] != '%') continue;
    std::string cleaned;
    for (size_t i = 0; i < arg.size(); ++i) {
      // Inside a longer argument the code is cut out and the rest stays: "--url=%u" becomes
      // "--url=" and "100%%" becomes "100%". A single percent at the very end is kept.
      if (arg[i] == '%' && i + 1 < arg.size()) {
        if (arg[i + 1] == '%') cleaned += '%';
        ++i;
        continue;
      }
      cleaned += arg[i];
    }
    out.push_back(cleaned);
  }
  if (out.empty() || out[0].empty()) return std::nullopt;
  return out;
}

// The user's folder comes before the system ones, and both desktop_id() and entry_of_process()
// take the first match in this order. Relative folders are left out.
std::vector<std::string> application_dirs() {
  std::vector<std::string> dirs;
  const std::string home = env_or("HOME", "");
  const std::string data_home = env_or("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  if (!data_home.empty() && data_home[0] == '/') dirs.push_back(data_home + "/applications");
  for (const auto& d : split(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':'))
    if (!d.empty() && d[0] == '/') dirs.push_back(d + "/applications");
  return dirs;
}

std::optional<DesktopEntry> describe_entry(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  // The suffix is tested on the canonical path, so a link is judged by the name of its target.
  auto canonical = fs::canonical_path(path);
  if (!canonical || !canonical->ends_with(".desktop")) return std::nullopt;
  auto text = fs::read_kept(*canonical, {.max_bytes = std::size_t{1} << 20, .follow_final_link = false});
  if (!text) return std::nullopt;
  const Group group = main_group(*text);
  if (group.type != "Application" || !group.has_exec) return std::nullopt;
  auto argv = split_exec(group.exec);
  if (!argv) return std::nullopt;
  // split_exec() never returns an empty list or an empty first argument, so this index is valid.
  auto program = resolve_program((*argv)[0]);
  if (!program) return std::nullopt;
  DesktopEntry entry;
  entry.path = *canonical;
  entry.id = desktop_id(*canonical);
  if (entry.id == kOwnDesktopId) return std::nullopt;
  const std::string file = canonical->substr(canonical->rfind('/') + 1);
  // Without a Name the file name serves, less the 8 characters of ".desktop": "game.desktop" gives
  // "game".
  entry.name = group.name.empty() ? file.substr(0, file.size() - 8) : group.name;
  entry.argv = std::move(*argv);
  // The resolved path replaces the name as written, so argv[0] and program agree; same_command()
  // therefore checks the first argument against program alone.
  entry.argv[0] = *program;
  entry.program = *program;
  return entry;
}

std::string launched_from(const DesktopEntry& entry) { return std::string(kLaunchedEntryVariable) + "=" + entry.path; }

bool started_from(const DesktopEntry& entry, int32_t pid) {
  // The arguments are compared first; the recorded entry path covers a process whose arguments no
  // longer look like the Exec line.
  if (auto args = process_arguments(pid); args && same_command(entry, *args)) return true;
  auto named = process_launched_entry(pid);
  if (!named) return false;
  auto canonical = fs::canonical_path(*named);
  return canonical && *canonical == entry.path;
}

std::optional<DesktopEntry> entry_of_process(int32_t pid) {
  if (auto named = process_launched_entry(pid)) {
    // A recorded path that no longer describes a usable entry is not final; the search by
    // arguments follows.
    if (auto entry = describe_entry(*named)) return entry;
  }
  auto args = process_arguments(pid);
  if (!args) return std::nullopt;
  for (const auto& dir : application_dirs()) {
    auto names = fs::list_dir(dir);
    if (!names) continue;
    // Only files directly in each folder are tried, each one read and parsed until one matches.
    for (const auto& name : *names) {
      if (!name.ends_with(".desktop")) continue;
      auto entry = describe_entry(dir + "/" + name);
      if (entry && same_command(*entry, *args)) return entry;
    }
  }
  return std::nullopt;
}

bool entry_running(const DesktopEntry& entry) {
  for (int32_t pid : all_processes())
    if (started_from(entry, pid) && process_alive(pid)) return true;
  return false;
}

}  // namespace corvanta::native
