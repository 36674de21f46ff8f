#pragma once
// How both shells present a local file of the asset protocol: as data that the application's own
// pages read, never as a document that runs.
//
// A file served as a live page would have the origin asset://localhost, the same as every other
// file of the scope: framed by any page, it could read them all and send them anywhere. So a file
// of a type a browser runs as a document (HTML, XHTML, XML, SVG) is answered with a sandboxing
// content policy: no script runs in it, it gets an origin of its own that can read nothing, and
// it loads nothing. No answer lets the browser guess a type from the bytes, so a file of another
// type is never taken for a document either. Only pages of the application's origin may read an
// answer from a script (CORS).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::asset_answer {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kDocumentPolicy = "sandbox; default-src 'none'";

// Whether a browser would run a body of this content type (parameters ignored) as a document.
bool active_type(std::string_view mime);

// The headers of every answer of the asset protocol for a body of type `mime`, refusals
// included; byte-range headers are added by the shell that serves the range.
HeaderList headers(std::string_view mime);

}  // namespace corvanta::asset_answer
