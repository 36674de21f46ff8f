#pragma once
// What the web views may load, decided without GTK so it can be tested on any machine: how a
// window's page maps to the application's own origin, the path a scheme handler is given, byte
// ranges for media elements, MIME types of local files and the asset protocol's scope.
//
// The application's pages live at corvanta://localhost/<path>; that origin is the only one whose
// main-frame pages get the command channel and events. Local files are served as
// asset://localhost/<percent-encoded absolute path>, and only inside the scopes granted so far:
// the media folder at start, then single resolved files and music folders as they are found
// (platform/asset_scope.hpp decides and opens them, for both shells).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/web_text.hpp"

namespace corvanta::shell::webkit {

inline constexpr std::string_view kAppScheme = "corvanta";
inline constexpr std::string_view kAppHost = "localhost";
using web_text::kAppOrigin;
inline constexpr std::string_view kAssetScheme = "asset";

// The address a window loads for its configured url: a page of the web application ("index.html",
// "/producer?x=1") becomes an address of the app origin; an absolute URL stays as it is.
std::string page_address(std::string_view url);

// The address parts both shells read the same way (platform/web_text.hpp).
using web_text::app_asset_path;
using web_text::mime_of;
using web_text::origin_of;
using web_text::percent_decode;
using web_text::scheme_path;

// An https or http address with a host: a link the desktop's browser opens.
bool is_web_link(std::string_view url);

// Whether the main frame of a window opened on `home_origin` may show `uri`: a page of that very
// origin. An address of no origin (about:blank, data:, blob:) is never one: a window left there
// would have no page of its own and no way back.
bool stays_home(std::string_view uri, std::string_view home_origin);

// Whether a response with this Content-Disposition value asks to be saved rather than shown:
// any disposition but "inline" (an absent or empty one shows), as browsers read it.
bool is_attachment(std::string_view content_disposition);

// An inclusive byte range of a body of `size` bytes.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t length() const { return last - first + 1; }
};
enum class RangeKind { Whole, Partial, Unsatisfiable };
struct RangeAnswer {
  RangeKind kind = RangeKind::Whole;
  ByteRange range;
};
// Reads one "bytes=a-b", "bytes=a-" or "bytes=-n" range. Anything this cannot read (several
// ranges, another unit) answers the whole body, as a server that ignores the header would.
RangeAnswer read_range(std::string_view header, uint64_t size);

// A scope pattern of the configuration ("$DOCUMENT/Corvanta/**/*") as a folder or file and
// whether everything below it counts. "$DOCUMENT" and "$HOME" are replaced; a pattern ending in
// "/**" or "/**/*" covers the folder recursively. Nothing when a variable it needs is unknown or
// the result is not absolute.
std::optional<std::pair<std::string, bool>> expand_scope(std::string_view pattern,
                                                        std::optional<std::string> documents,
                                                        std::optional<std::string> home);

// An isolated web data store's name becomes a folder name: letters, digits, '-' and '_' only.
bool valid_store_name(std::string_view name);

}  // namespace corvanta::shell::webkit
