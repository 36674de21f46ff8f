/*
 * Registers the local web games an operator picks and lists them again, with one JSON file per
 * game as the store. Choosing runs from the window check through the dialog to the registration
 * lock; under that lock the descriptor is checked, the known registrations are read, and a new one
 * is written if the path is not yet among them. Listing takes no lock, because a registration gets
 * its final name by a rename. Failures travel up through TRY and end as the text the command
 * answers with.
 */
#include "games/local_games.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <unordered_set>

#include "games/game_asset.hpp"
#include "games/installed_game.hpp"
#include "games/local_game_state.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

namespace corvanta::local_games {

// The records' fields, in the order they are written (layout in local_games.hpp).
constexpr auto json_fields(std::type_identity<GameSummary>) {
  return json::fields<GameSummary>("GameSummary", {}, json::field("id", &GameSummary::id),
                                   json::field("title", &GameSummary::title));
}

constexpr auto json_fields(std::type_identity<Registration>) {
  // An absent or null port or key reads as no value, but a port that does not fit 16 bits, such as
  // 65536 or -1, fails the whole record.
  return json::fields<Registration>(
      "Registration", {}, json::field("id", &Registration::id), json::field("title", &Registration::title),
      json::field("descriptor", &Registration::descriptor), json::field("port", &Registration::port, json::kOptional),
      json::field("public_key", &Registration::public_key, json::kOptional));
}

constexpr auto json_fields(std::type_identity<Folder>) {
  // Arrays are allowed here, so the field order is part of the format: title, producer page,
  // viewer page.
  return json::fields<Folder>("Folder", {.allow_array = true}, json::field("title", &Folder::title),
                              json::field("producer", &Folder::producer), json::field("viewer", &Folder::viewer));
}

namespace {

constexpr std::string_view kFolderName = "registered-local-games";
// Shared by descriptors, connection files and the registry's own files.
constexpr std::size_t kMaxFileBytes = 16384;
// Counted in UTF-8 bytes, not characters: 121 two-byte letters make 242 bytes and are refused.
constexpr std::size_t kMaxTitleBytes = 240;
constexpr int kPortDraws = 64;

// The tests compare several of these sentences word for word, so a new wording here needs the same
// change there.
constexpr std::string_view kChooseWindow = "Choose a game in Producer.";
constexpr std::string_view kListWindow = "Open the game list in Producer.";
constexpr std::string_view kRegistrationBusy = "Game registration is unavailable.";
constexpr std::string_view kMissing = "The local game file is missing. Locate it on this computer.";
constexpr std::string_view kTooLarge = "The local game descriptor is too large.";
constexpr std::string_view kInvalidJson = "The local game descriptor contains invalid JSON.";
constexpr std::string_view kMoved = "The game file moved. Choose it again on this computer.";
constexpr std::string_view kBadName = "Choose corva-game.json or a game’s .corva-game.json file.";
constexpr std::string_view kUnsupported = "This local game format is not supported.";
constexpr std::string_view kNotConnectionFile = "Choose the connection file exported by the installed game.";
constexpr std::string_view kConnectionUnopened = "Could not open the installed game connection file.";
constexpr std::string_view kFolderFields = "The game needs a title, producer page and viewer page.";
constexpr std::string_view kShortTitle = "The game needs a short title.";
constexpr std::string_view kNoFolder = "The game has no folder.";
constexpr std::string_view kNotPage = "Choose complete game pages ending in .html or .htm.";
constexpr std::string_view kInconsistent = "The computer’s local game registration is inconsistent.";
constexpr std::string_view kIdentityChanged =
    "The installed game identity changed. Select a new game descriptor to register it.";
constexpr std::string_view kNoPort = "No local game port is available.";
constexpr std::string_view kDialogTitle = "Choose the local game's corva-game.json";
constexpr std::string_view kDialogFilter = "Local game descriptor";

// Splits a path at "/" and drops empty and "." parts: "/a//b/./c" gives a, b, c. A ".." stays as
// an ordinary part, since resolving it would need the file system. The parts are views into the
// argument, so its text must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Equality is let through so that an empty path or one ending in "/" gets a last, empty part,
  // which is dropped; the step past the end then stops the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string_view file_name(std::string_view path) {
  const auto parts = components(path);
  return parts.empty() ? std::string_view{} : parts.back();
}

// The suffix includes its leading dot, so "quiz.corva-game.json" passes and "quizcorva-game.json"
// does not.
bool descriptor_name(std::string_view name) {
  return utf8::valid(name) && (name == "corva-game.json" || name.ends_with(".corva-game.json"));
}

// A page's extension after its links were followed: the part after the last dot, none for a name
// whose only dot is its first character.
bool page_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (!utf8::valid(extension)) return false;
  const std::string lower = text::ascii_lower(extension);
  return lower == "html" || lower == "htm";
}

// The sentences for one kind of file, so that descriptors, registrations and connection files
// share the reader and still fail in their own words.
struct CappedTexts {
  std::string_view unopened;
  std::optional<std::string_view> unreadable;  // none: the system's own text
  std::string_view too_large;
};

// At most kMaxFileBytes + 1 bytes; the one past the limit means the file is too large. Opened
// without blocking, so a FIFO put in a file's place cannot hang the reader.
Result<std::string> read_capped(const std::string& path, const CappedTexts& texts) {
  auto file = fs::current().open(path, O_RDONLY | O_NONBLOCK);
  if (!file) return fail(std::string(texts.unopened));
  // The buffer has one byte more than the limit. A file of 16384 bytes leaves that byte unused and
  // passes; a longer one fills it and is refused without reading the rest.
  std::string bytes(kMaxFileBytes + 1, '\0');
  std::size_t have = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the end of the file or
  // a full buffer.
  while (have < bytes.size()) {
    auto n = fs::current().read(*file, std::span<char>(bytes.data() + have, bytes.size() - have));
    if (!n) return fail(texts.unreadable ? std::string(*texts.unreadable) : std::move(n).error());
    if (*n == 0) break;
    have += *n;
  }
  if (have > kMaxFileBytes) return fail(std::string(texts.too_large));
  bytes.resize(have);
  return bytes;
}

// Opens the descriptor a second time, after endpoints() has seen its "installed" kind, and reports
// trouble in the connection file's own sentences. Text that is not JSON and JSON of the wrong
// shape get the same answer, while validate() supplies its own.
Result<InstalledDescriptor> read_connection(const std::string& path) {
  // The size is checked here and again by read_capped, since the file can grow between the two
  // calls.
  auto st = fs::stat(path);
  if (!st || st->kind != fs::Kind::file || st->size > kMaxFileBytes) return fail(std::string(kNotConnectionFile));
  const std::string bytes =
      TRY(read_capped(path, {kConnectionUnopened, kConnectionUnreadable, kConnectionTooLarge}));
  auto value = json::parse(bytes);
  if (!value) return fail(std::string(kConnectionFormat));
  auto descriptor = InstalledDescriptor::read(*value);
  if (!descriptor) return fail(std::string(kConnectionFormat));
  TRY(descriptor->validate());
  return std::move(*descriptor);
}

Result<Folder> read_folder(const Json& value) {
  auto folder = json::read_record<Folder>(value);
  if (!folder) return fail(std::string(kFolderFields));
  return std::move(*folder);
}

// The title shown in the list and stored: a folder title trimmed, an installed one as written.
std::string listed_title(const Endpoints& found) {
  if (const auto* folder = std::get_if<FolderGame>(&found))
    return std::string(utf8::trim_white_space(folder->folder.title));
  return std::get<InstalledDescriptor>(found).title;
}

// Closes the descriptor on every way out of free_port. The destructor runs after the return value
// is built, so strerror has read errno before close could change it.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// A port the system calls free right now on the loopback address; nothing holds it afterwards.
Result<std::uint16_t> free_port() {
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return fail(std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to pick a free port; getsockname below reads back which one it was.
  address.sin_port = 0;
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(std::strerror(errno));
  socklen_t length = sizeof address;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(std::strerror(errno));
  return ntohs(address.sin_port);
}

// Draws a port that no registration has stored, because a folder game whose server is stopped
// holds a port the system would still call free. Installed games store no port and do not count
// here.
Result<std::uint16_t> draw_port(const std::vector<Registration>& registrations) {
  std::unordered_set<std::uint16_t> taken;
  for (const auto& r : registrations)
    if (r.port) taken.insert(*r.port);
  if (taken.empty()) return free_port();
  // Each draw's socket is closed before the next, so the system may offer the same port again; the
  // limit keeps that from looping forever.
  for (int draw = 1; draw <= kPortDraws; ++draw) {
    const std::uint16_t port = TRY(free_port());
    if (!taken.contains(port)) return port;
  }
  return fail(std::string(kNoPort));
}

// The body of the choose command: answers null when the operator cancels, the existing id when the
// descriptor is already registered, and otherwise the game just written.
Result<Json> choose(AppHandle& app) {
  shell::DialogRequest dialog;
  dialog.kind = shell::DialogRequest::Kind::OpenFile;
  dialog.title = std::string(kDialogTitle);
  dialog.filters = {{std::string(kDialogFilter), {"json"}}};
  dialog.parent = "main";
  auto answer = TRY(app.shell().dialog(dialog));
  if (!answer || answer->empty()) return Json(nullptr);
  const std::string canonical = TRY(fs::canonical_path(answer->front()));

  // Taken after the dialog, so an operator who leaves it open holds up no other registration. It
  // is held until the return: two calls for one descriptor would otherwise both find it
  // unregistered, and two folder games could draw the same port.
  auto lock = TRY(app.state<LocalGameState>().registration.lock(kRegistrationBusy));
  const std::string registry = TRY(index_dir(app));
  // Checked under the lock, so a file that was moved while this call waited is refused.
  const Endpoints found = TRY(endpoints(canonical));
  const std::vector<Registration> registrations = TRY(all(registry));

  const auto* installed = std::get_if<InstalledDescriptor>(&found);
  for (const auto& existing : registrations) {
    if (!same_components(existing.descriptor, canonical)) continue;
    // The path alone does not identify a game. An installed one must still have the stored key,
    // and a folder game must match a registration without a key, so replacing one kind by the
    // other at the same path is refused too.
    const bool same_game = installed ? existing.public_key == installed->public_key : !existing.public_key;
    if (!same_game) return fail(std::string(kIdentityChanged));
    // The answer has the title the descriptor holds now; the stored registration is left as it
    // was, and the list goes on showing its title.
    return GameSummary{existing.id, listed_title(found)}.to_json();
  }

  Registration registration;
  // Drawn against the list read above, which stays current because the lock is still held.
  if (!installed) registration.port = TRY(draw_port(registrations));
  registration.id = uuid::new_v4();
  registration.title = listed_title(found);
  registration.descriptor = canonical;
  if (installed) registration.public_key = installed->public_key;
  TRY(write(registry, registration));
  return registration.summary().to_json();
}

}  // namespace

Json GameSummary::to_json() const { return json::record_value(*this); }

Result<Registration> Registration::read(const Json& value) { return json::read_record<Registration>(value); }

Json Registration::to_json() const { return json::record_value(*this); }

bool same_components(std::string_view a, std::string_view b) {
  // Relative paths are equal to nothing, not even to themselves, since what they name depends on
  // the working directory.
  if (!a.starts_with('/') || !b.starts_with('/')) return false;
  return components(a) == components(b);
}

Status write(const std::string& registry, const Registration& registration) {
  const std::string temporary = registry + "/" + registration.id + ".tmp";
  const std::string final_path = registry + "/" + registration.id + ".json";
  // Exclusive creation makes an existing .tmp file an error. That return comes before the cleanup
  // below, so a file this call did not create is not removed.
  auto file = fs::current().open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return fail(std::move(file).error());
  // The steps run inside a lambda so that a TRY leaves just the lambda, and any failed step
  // reaches the one cleanup below.
  auto written = [&]() -> Status {
    // JSON text must be UTF-8, while a file system path may hold other bytes.
    if (!utf8::valid(registration.descriptor))
      return fail(registration.descriptor + ": the path is not UTF-8 text");
    TRY(fs::current().write_all(*file, json::compact(registration.to_json())));
    // The contents must be on disk before the rename; otherwise a power cut could leave the final
    // name on an empty or partial file.
    TRY(fs::current().fsync(*file));
    TRY(file->close());
    TRY(fs::current().rename(temporary, final_path));
    // The registration is answered as made: it must outlive a power cut, not only a crash.
    return fs::sync_dir(registry);
  }();
  if (!written) {
    // The file is already closed when close or a later step was reached successfully, so it is
    // closed here just for the earlier failures.
    if (file->is_open()) (void)file->close();
    (void)fs::current().unlink(temporary);
  }
  return written;
}

Result<std::string> index_dir(AppHandle& app) {
  const std::string folder = paths::join(TRY(app.app_data_dir()), std::string(kFolderName));
  TRY(fs::make_dirs(folder, 0700));
  return folder;
}

// Checks the record's shape alone. Whether the id fits the file name is checked by all().
Result<Registration> read_json(const std::string& path) {
  const std::string bytes = TRY(read_capped(path, {kMissing, std::nullopt, kTooLarge}));
  auto value = json::parse(bytes);
  if (!value) return fail(std::string(kInvalidJson));
  auto registration = Registration::read(*value);
  if (!registration) return fail(std::string(kInvalidJson));
  return std::move(*registration);
}

Result<Endpoints> endpoints(const std::string& path) {
  // A path that now resolves elsewhere, for instance because a folder became a symbolic link, is
  // refused, and so is one that no longer resolves.
  auto canonical = fs::canonical_path(path);
  if (!canonical || !same_components(*canonical, path)) return fail(std::string(kMoved));
  if (!descriptor_name(file_name(*canonical))) return fail(std::string(kBadName));

  const std::string bytes = TRY(read_capped(*canonical, {kMissing, std::nullopt, kTooLarge}));
  auto value = json::parse(bytes);
  if (!value) return fail(std::string(kInvalidJson));

  // A missing kind means a folder game, as does "folder"; "installed" goes to the connection
  // reader, and other values, including ones that are not strings, are unsupported.
  const Json* kind = json::member(*value, "kind");
  if (kind && kind->is_string() && kind->get_ref<const std::string&>() == "installed")
    return Endpoints(TRY(read_connection(*canonical)));
  if (kind && !(kind->is_string() && kind->get_ref<const std::string&>() == "folder"))
    return fail(std::string(kUnsupported));

  Folder folder = TRY(read_folder(*value));
  // Emptiness is judged after trimming but length before it, so surrounding white space counts
  // towards the 240 bytes.
  if (utf8::trim_white_space(folder.title).empty() || folder.title.size() > kMaxTitleBytes)
    return fail(std::string(kShortTitle));
  const std::string game_folder = fs::parent_dir(*canonical);
  if (game_folder.empty() || game_folder == "." || *canonical == "/") return fail(std::string(kNoFolder));
  for (const std::string* page : {&folder.producer, &folder.viewer}) {
    // The extension is taken from the resolved path: a link named page.html that leads to
    // notes.txt is refused. The result keeps the pages as the descriptor wrote them.
    const std::string resolved = TRY(game_asset(game_folder, *page));
    if (!page_name(file_name(resolved))) return fail(std::string(kNotPage));
  }
  return Endpoints(FolderGame{std::move(folder), game_folder});
}

// Files whose names are not a UUID with ".json" are skipped, but one with such a name that cannot
// be read, or whose id differs from its name, fails the whole listing.
Result<std::vector<Registration>> all(const std::string& registry) {
  std::vector<Registration> out;
  for (const std::string& name : TRY(fs::list_dir(registry))) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view stem = std::string_view(name).substr(0, dot);
    if (std::string_view(name).substr(dot + 1) != "json" || !utf8::valid(stem) || !uuid::parse(stem)) continue;
    Registration registration = TRY(read_json(registry + "/" + name));
    if (registration.id != stem) return fail(std::string(kInconsistent));
    out.push_back(std::move(registration));
  }
  // Each title lower-cased once, by the full Unicode mapping, then compared as bytes.
  std::vector<std::pair<std::string, Registration>> keyed;
  keyed.reserve(out.size());
  // The move is just a cast at this point: lower() has read the title before the pair takes the
  // registration over.
  for (auto& registration : out) keyed.emplace_back(text::lower(registration.title), std::move(registration));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // "Quiz" and "quiz" have equal keys, so the id decides and the order does not depend on how
    // the folder is read.
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  out.clear();
  for (auto& [key, registration] : keyed) out.push_back(std::move(registration));
  return out;
}

Status choose_caller(std::string_view window) {
  if (window != "main") return fail(std::string(kChooseWindow));
  return ok();
}

Status list_caller(std::string_view window) {
  if (window != "main") return fail(std::string(kListWindow));
  return ok();
}

Result<Json> local_game_choose(AppHandle& app, std::string_view window) {
  // Comes first, so that another window is turned away before a dialog opens.
  TRY(choose_caller(window));
  return choose(app);
}

Result<Json> local_game_list(AppHandle& app, std::string_view window) {
  TRY(list_caller(window));
  const std::string registry = TRY(index_dir(app));
  Json list = Json::array();
  for (const auto& registration : TRY(all(registry))) list.push_back(registration.summary().to_json());
  return list;
}

}  // namespace corvanta::local_games
