#pragma once
// Text of web addresses shared by the shells and the servers: the parts of an address (scheme,
// origin, the path a handler is given), percent-decoding of paths and the one table of content
// types by file extension.

#include <optional>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace corvanta::web_text {

// The origin of the application's own pages in both shells: the one origin whose pages get the
// command channel and read the asset protocol's answers.
inline constexpr std::string_view kAppOrigin = "corvanta://localhost";

// The scheme of an absolute URL ("https", as written), or nothing for a relative reference.
using url::scheme_of;

// "scheme://host[:port]" in lower case, or "" for an address without an authority or a scheme.
using url::origin_of;

// What a custom scheme's handler is given for an address: everything after the authority with
// the fragment removed, query kept, "/" when empty.
std::string scheme_path(std::string_view uri);

// The path the embedded web application is asked for, for a path of its origin: without the
// leading "/", query or fragment ("index.html").
std::string app_asset_path(std::string_view uri_path);

// "%41" -> "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// One name or value of a form-encoded query ("a+b%2B" -> "a b+"): "+" is a space, then as
// percent_decode.
std::string form_decode(std::string_view s);

// Content types written into answers beside the table's own.
inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kHtmlUtf8 = "text/html; charset=utf-8";

// The servers that type files by the one table below: the shells' asset protocol and the phone
// server (`pages`), and the local game server (`games`), whose set of extensions differs a little.
enum class Server : unsigned char { pages, games };

// The content type of a file extension exactly as written ("js", no dot), or nothing for one the
// table does not hold for `server` (the table spells extensions in lower case). With `utf8_text`,
// a text type says its charset ("text/css; charset=utf-8"), for a server whose text files are all
// UTF-8.
std::optional<std::string_view> content_type_of(std::string_view extension, bool utf8_text = false,
                                                Server server = Server::pages);

// The MIME type of a path by its extension (case-insensitive); "application/octet-stream" otherwise.
std::string mime_of(std::string_view path);

}  // namespace corvanta::web_text
