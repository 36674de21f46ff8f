/*
 * Turns a window label and a game id into an opened game with its two page URLs. The label and id
 * are checked first, without touching shared state. The opening then locks the active entry, reads
 * the registration, and either binds a file server or asks the installed game to prove itself.
 * Holding the lock until the entry is replaced keeps two openings from interleaving.
 */
#include "games/local_game_open.hpp"

#include <memory>
#include <variant>

#include "games/installed_game.hpp"
#include "games/local_games.hpp"
#include "platform/uuid.hpp"

namespace corvanta::local_games {

namespace {

constexpr std::string_view kWrongWindow = "Open a local game from Producer or its Viewer.";
constexpr std::string_view kNotUuid = "Select a registered local game.";
constexpr std::string_view kActiveBusy = "The game is unavailable.";
constexpr std::string_view kProducerFirst = "Select this game in Producer first.";
constexpr std::string_view kMismatchedFile = "The local game registration does not match.";
constexpr std::string_view kNoPort = "Re-register this game folder.";
constexpr std::string_view kIdentityChanged = "The installed game identity has changed. Choose its new descriptor.";

// The path-segment set of URL encoding: controls, space, non-ASCII bytes, the characters that
// would end or change a path ("#", "?", "/", "%"), and the ones browsers escape there.
bool escaped_in_segment(unsigned char c) {
  // Bytes from 0x80 up are escaped one by one, so a UTF-8 character becomes several escapes.
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/': case '%':
      return true;
    default:
      return false;
  }
}

// A space (0x20) becomes "%20" and "é" in UTF-8 becomes "%C3%A9". The loop variable must be
// unsigned: with a negative char the shift would index outside kHex.
std::string encode_segment(std::string_view part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : part) {
    if (escaped_in_segment(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Dot parts are dropped, not resolved: "a/../my page.html" ends in "/a/my%20page.html".
Result<std::string> page_url(std::uint16_t port, std::string_view page) {
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::size_t start = 0;
  bool any = false;
  // The bound includes the end position so that a final empty part counts: "docs/" keeps its last
  // slash and an empty page gives "/". After the last part start is size + 1, which ends the loop.
  while (start <= page.size()) {
    std::size_t end = page.find('/', start);
    if (end == std::string_view::npos) end = page.size();
    const std::string_view part = page.substr(start, end - start);
    start = end + 1;
    if (part == "." || part == "..") continue;
    url += '/';
    url += encode_segment(part);
    any = true;
  }
  // Reached when every part was a dot part, as with "..", so that the URL still has a path.
  if (!any) url += '/';
  return url;
}

Status open_caller(std::string_view window) {
  if (window == "main" || (window.size() >= 7 && window.starts_with("viewer-"))) return ok();
  return fail(std::string(kWrongWindow));
}

Result<OpenRequest> open_request(std::string_view window, std::string_view id) {
  OpenRequest request;
  // The window is checked before the id, so a wrong window gets its own message whatever the id
  // holds.
  TRY(open_caller(window));
  request.viewer = window != "main";
  const auto parsed = uuid::parse(id);
  if (!parsed) return fail(std::string(kNotUuid));
  // The parsed UUID's own text goes on instead of the caller's string, since open() puts it in a
  // file name and compares it with stored ids.
  request.id = parsed->str();
  return request;
}

Result<LocalGame> open(AppHandle& app, const OpenRequest& request) {
  // A poisoned lock ends the command here, before any registration is read or game contacted.
  auto active = TRY(app.state<LocalGameState>().active.lock(kActiveBusy));
  // The active folder game is answered as it is: its server is already running on its port.
  if (*active && (*active)->game.id == request.id && (*active)->files) return (*active)->game;
  // A viewer shows only what the producer opened; an active installed game is asked again.
  if (request.viewer && (!*active || (*active)->game.id != request.id)) return fail(std::string(kProducerFirst));

  const std::string registry = TRY(index_dir(app));
  const Registration registration = TRY(read_json(registry + "/" + request.id + ".json"));
  // The id inside the file must agree with the file's name, which catches a registration copied or
  // renamed to another id.
  if (registration.id != request.id) return fail(std::string(kMismatchedFile));
  const Endpoints found = TRY(endpoints(registration.descriptor));

  Active next;
  // The registration and the descriptor must agree on the kind of game. A folder game has no
  // registered key, and an installed one must still show the key it was registered with; other
  // combinations end in the identity error.
  if (const auto* folder = std::get_if<FolderGame>(&found); folder && !registration.public_key) {
    // Port 0 would be any free port, which no viewer could find again.
    if (!registration.port || *registration.port == 0) return fail(std::string(kNoPort));
    auto files = TRY(GameFiles::bind(folder->game_folder, *registration.port));
    auto producer = page_url(*registration.port, folder->folder.producer);
    if (!producer) return fail(std::move(producer).error());
    auto viewer = page_url(*registration.port, folder->folder.viewer);
    if (!viewer) return fail(std::move(viewer).error());
    next = Active{LocalGame{request.id, folder->folder.title, std::move(*producer), std::move(*viewer)},
                  std::move(files)};
  } else if (const auto* installed = std::get_if<InstalledDescriptor>(&found);
             installed && registration.public_key && *registration.public_key == installed->public_key) {
    // The handshake runs before the active entry is touched, so a game that has quit leaves the
    // earlier entry for the next viewer.
    auto resolved = TRY(installed_game::resolve(*installed));
    next = Active{LocalGame{request.id, std::move(resolved.title), std::move(resolved.producer_url),
                            std::move(resolved.viewer_url)},
                  nullptr};
  } else {
    return fail(std::string(kIdentityChanged));
  }
  // The new game is up; only now does the previous one (and its server) go.
  LocalGame reply = next.game;
  *active = std::move(next);
  // The reply was copied before next was moved into the active entry, so it stays whole.
  return reply;
}

}  // namespace corvanta::local_games
